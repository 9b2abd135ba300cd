/*
 * The three interval timers of a process and alarm.  ITIMER_REAL runs on
 * the group's hrtimer and sends SIGALRM; its interval is applied when the
 * signal is taken (the signal layer restarts the timer then), so a
 * periodic real timer never runs ahead of its signals.  ITIMER_VIRTUAL and
 * ITIMER_PROF are kept in jiffies and checked by the CPU-time timers from
 * the tick.  The group's siglock guards all three.
 */
#include <vexor/posix-timers.h>

#include <vexor/errno.h>
#include <vexor/hrtimer.h>
#include <vexor/pid.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/time.h>

namespace {

constexpr int cpuclock_of(int which)
{
	return which == ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT;
}

/* The index of a CPU interval timer in signal_struct::it. */
constexpr int it_index(int which)
{
	return which == ITIMER_PROF ? 0 : 1;
}

struct timeval itimer_get_remtime(struct hrtimer *timer)
{
	ktime_t rem = hrtimer_get_remaining(timer);
	/* Still queued but due: about to fire, so not disarmed. */
	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		rem = 0;
	}
	return ns_to_timeval(rem);
}

void get_cpu_itimer(struct task_struct *tsk, int which, struct itimerval *const value)
{
	struct cpu_itimer *it = &tsk->signal->it[it_index(which)];
	spin_lock_irq(&tsk->sighand->siglock);
	u64 cval = it->expires;
	const u64 cinterval = it->incr;
	if (cval) {
		struct task_cputime cputime;
		thread_group_cputimer(tsk, &cputime);
		const u64 t = which == ITIMER_PROF ? static_cast<u64>(cputime.utime) + cputime.stime : cputime.utime;
		/* Due but not yet seen by the tick: one tick left. */
		cval = cval < t ? 1 : cval - t;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	jiffies_to_timeval(static_cast<unsigned long>(cval), &value->it_value);
	jiffies_to_timeval(static_cast<unsigned long>(cinterval), &value->it_interval);
}

u32 ns_of(const struct timeval *tv)
{
	return static_cast<u32>(tv->tv_usec) * NSEC_PER_USEC;
}

/* How much the tick-rounded value exceeds the asked-for one, in ns. */
u32 rounding_error(unsigned long jiffies_val, const struct timeval *tv)
{
	if (!jiffies_val)
		return 0;
	struct timeval back;
	jiffies_to_timeval(jiffies_val, &back);
	const s64 err = (static_cast<s64>(back.tv_sec) - tv->tv_sec) * NSEC_PER_SEC +
			(static_cast<s64>(ns_of(&back)) - ns_of(tv));
	return err > 0 ? static_cast<u32>(err) : 0;
}

void set_cpu_itimer(struct task_struct *tsk, int which, const struct itimerval *nval, struct itimerval *ovalue)
{
	struct cpu_itimer *it = &tsk->signal->it[it_index(which)];
	u64 nv = timeval_to_jiffies(&nval->it_value);
	const u64 ninterval = timeval_to_jiffies(&nval->it_interval);
	const u32 error = rounding_error(static_cast<unsigned long>(nv), &nval->it_value);
	const u32 incr_error = rounding_error(static_cast<unsigned long>(ninterval), &nval->it_interval);

	spin_lock_irq(&tsk->sighand->siglock);
	u64 oval = it->expires;
	const u64 ointerval = it->incr;
	if (oval || nv) {
		/* Started in the middle of a tick: one more, so that it never fires early. */
		if (nv > 0)
			nv += 1;
		set_process_cpu_timer(tsk, static_cast<unsigned int>(cpuclock_of(which)), &nv, &oval);
	}
	it->expires = static_cast<cputime_t>(nv);
	it->incr = static_cast<cputime_t>(ninterval);
	it->error = error;
	it->incr_error = incr_error;
	spin_unlock_irq(&tsk->sighand->siglock);

	if (ovalue) {
		jiffies_to_timeval(static_cast<unsigned long>(oval), &ovalue->it_value);
		jiffies_to_timeval(static_cast<unsigned long>(ointerval), &ovalue->it_interval);
	}
}

bool timeval_valid(const struct timeval *tv)
{
	return tv->tv_sec >= 0 && static_cast<u32>(tv->tv_usec) < static_cast<u32>(USEC_PER_SEC);
}

ktime_t timeval_to_ktime(const struct timeval &tv)
{
	return static_cast<s64>(tv.tv_sec) * NSEC_PER_SEC + static_cast<s64>(tv.tv_usec) * NSEC_PER_USEC;
}

bool warned_null_setitimer;

} // namespace

extern "C" {

int do_getitimer(int which, struct itimerval *value)
{
	struct task_struct *tsk = current;
	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&tsk->sighand->siglock);
		value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
		value->it_interval = ns_to_timeval(tsk->signal->it_real_incr);
		spin_unlock_irq(&tsk->sighand->siglock);
		return 0;
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		get_cpu_itimer(tsk, which, value);
		return 0;
	default:
		return -EINVAL;
	}
}

int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
	struct task_struct *tsk = current;
	if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval))
		return -EINVAL;

	switch (which) {
	case ITIMER_REAL: {
		struct hrtimer *timer = &tsk->signal->real_timer;
		for (;;) {
			spin_lock_irq(&tsk->sighand->siglock);
			if (ovalue) {
				ovalue->it_value = itimer_get_remtime(timer);
				ovalue->it_interval = ns_to_timeval(tsk->signal->it_real_incr);
			}
			if (hrtimer_try_to_cancel(timer) >= 0)
				break;
			/* it_real_fn runs on the other CPU: let it finish. */
			spin_unlock_irq(&tsk->sighand->siglock);
		}
		const ktime_t expires = timeval_to_ktime(value->it_value);
		if (expires != 0) {
			tsk->signal->it_real_incr = timeval_to_ktime(value->it_interval);
			hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			tsk->signal->it_real_incr = 0;
		}
		spin_unlock_irq(&tsk->sighand->siglock);
		return 0;
	}
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		set_cpu_itimer(tsk, which, value, ovalue);
		return 0;
	default:
		return -EINVAL;
	}
}

enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
	(void)kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
	return HRTIMER_NORESTART;
}

unsigned int alarm_setitimer(unsigned int seconds)
{
	struct itimerval it_new, it_old;
	if (seconds > 0x7FFFFFFFu)
		seconds = 0x7FFFFFFFu;
	memset(&it_new, 0, sizeof(it_new));
	it_new.it_value.tv_sec = static_cast<s32>(seconds);
	(void)do_setitimer(ITIMER_REAL, &it_new, &it_old);

	/* A pending alarm never reads as 0; otherwise the nearest second. */
	if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
		it_old.it_value.tv_sec++;
	return static_cast<unsigned int>(it_old.it_value.tv_sec);
}

long sys_alarm(unsigned int seconds)
{
	return static_cast<long>(alarm_setitimer(seconds));
}

long sys_getitimer(int which, unsigned long value)
{
	if (!value)
		return -EFAULT;
	struct itimerval get_buffer;
	int error = do_getitimer(which, &get_buffer);
	if (!error && copy_to_user(user_ptr<struct itimerval>(value), &get_buffer, sizeof(get_buffer)))
		error = -EFAULT;
	return error;
}

long sys_setitimer(int which, unsigned long value, unsigned long ovalue)
{
	struct itimerval set_buffer, get_buffer;
	if (value) {
		if (copy_from_user(&set_buffer, user_ptr<struct itimerval>(value), sizeof(set_buffer)))
			return -EFAULT;
	} else {
		memset(&set_buffer, 0, sizeof(set_buffer));
		if (!warned_null_setitimer) {
			warned_null_setitimer = true;
			printk(KERN_WARNING
			       "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
			       current->comm);
		}
	}
	int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
	if (error || !ovalue)
		return error;
	if (copy_to_user(user_ptr<struct itimerval>(ovalue), &get_buffer, sizeof(get_buffer)))
		return -EFAULT;
	return 0;
}

} // extern "C"
