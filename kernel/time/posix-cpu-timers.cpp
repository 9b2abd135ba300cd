/*
 * CPU-time clocks and timers: the PROF (user + system), VIRT (user) and
 * SCHED (exact runtime) clocks of a thread or of a whole process, the
 * POSIX timers on them, the CPU interval timers and the RLIMIT_CPU and
 * RLIMIT_RTTIME checks.  The tick calls run_posix_cpu_timers for the task
 * it interrupted; its fast path compares cached expiries only.  PROF and
 * VIRT samples are in jiffies, SCHED samples in nanoseconds.
 *
 * Lock order: the target's siglock, then (after it was released) a timer's
 * it_lock; the tick carries due timers from one to the other on a firing
 * list, and firing = -1 tells it that a set or delete gave way meanwhile.
 */
#include "pending_time.h"

#ifndef VEXOR_HOST_TEST

#include <vexor/posix-timers.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>
#include <vexor/math64.h>
#include <vexor/pid.h>
#include <vexor/printk.h>
#include <vexor/random.h>
#include <vexor/sched.h>
#include <vexor/cputime.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/time.h>

namespace {

constexpr unsigned int rlimit_rttime = 15;
constexpr u64 onecputick_ns = NSEC_PER_SEC / HZ;

/* Cached expiry of one kind; PROF and VIRT are tick counts, which fit the field. */
void set_cached(struct task_cputime *c, int which, u64 v)
{
	if (which == CPUCLOCK_PROF)
		c->stime = static_cast<cputime_t>(v);
	else if (which == CPUCLOCK_VIRT)
		c->utime = static_cast<cputime_t>(v);
	else
		c->sum_exec_runtime = v;
}

u64 get_cached(const struct task_cputime *c, int which)
{
	if (which == CPUCLOCK_PROF)
		return c->stime;
	if (which == CPUCLOCK_VIRT)
		return c->utime;
	return c->sum_exec_runtime;
}

bool same_group(const struct task_struct *a, const struct task_struct *b)
{
	return a->signal == b->signal;
}

int check_clock(const clockid_t which_clock)
{
	const int pid = CPUCLOCK_PID(which_clock);
	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	if (pid == 0)
		return 0;
	int error = 0;
	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? same_group(p, current) : thread_group_leader(p)))
		error = -EINVAL;
	rcu_read_unlock();
	return error;
}

u64 timespec_to_sample(const clockid_t which_clock, const struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
		return static_cast<u64>(tp->tv_sec) * NSEC_PER_SEC + static_cast<u64>(tp->tv_nsec);
	return timespec_to_jiffies(tp);
}

void sample_to_timespec(const clockid_t which_clock, u64 expires, struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
		*tp = ns_to_timespec(static_cast<s64>(expires));
	else
		jiffies_to_timespec(static_cast<unsigned long>(expires), tp);
}

u64 prof_ticks(const struct task_struct *p)
{
	return static_cast<u64>(p->utime) + p->stime;
}

u64 virt_ticks(const struct task_struct *p)
{
	return p->utime;
}

u64 cpu_clock_sample(const clockid_t which_clock, struct task_struct *p)
{
	switch (CPUCLOCK_WHICH(which_clock)) {
	case CPUCLOCK_PROF:
		return prof_ticks(p);
	case CPUCLOCK_VIRT:
		return virt_ticks(p);
	default:
		return task_sched_runtime(p);
	}
}

u64 sample_of(int which, const struct task_cputime &t)
{
	switch (which) {
	case CPUCLOCK_PROF:
		return static_cast<u64>(t.utime) + t.stime;
	case CPUCLOCK_VIRT:
		return t.utime;
	default:
		return t.sum_exec_runtime;
	}
}

/* Raises an atomic total to at least sum, never lowering it. */
void update_gt_cputime(atomic64_t *cputime, u64 sum)
{
	s64 curr = atomic64_read(cputime);
	while (static_cast<u64>(curr) < sum) {
		const s64 old = atomic64_cmpxchg(cputime, curr, static_cast<s64>(sum));
		if (old == curr)
			break;
		curr = old;
	}
}

void sample_cputime_atomic(struct task_cputime *times, struct task_cputime_atomic *atomic_times)
{
	times->utime = static_cast<cputime_t>(atomic64_read(&atomic_times->utime));
	times->stime = static_cast<cputime_t>(atomic64_read(&atomic_times->stime));
	times->sum_exec_runtime = static_cast<u64>(atomic64_read(&atomic_times->sum_exec_runtime));
}

/* Process clocks are sampled from the group totals, which this starts. */
u64 cpu_clock_sample_group(const clockid_t which_clock, struct task_struct *p)
{
	struct task_cputime cputime;
	thread_group_cputimer(p, &cputime);
	return sample_of(CPUCLOCK_WHICH(which_clock), cputime);
}

int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
	int error = check_clock(which_clock);
	if (!error) {
		tp->tv_sec = 0;
		tp->tv_nsec = static_cast<s32>(NSEC_PER_SEC / HZ);
		if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
			tp->tv_nsec = 1;
	}
	return error;
}

int posix_cpu_clock_set(const clockid_t which_clock, const struct timespec *)
{
	int error = check_clock(which_clock);
	return error ? error : -EPERM;
}

int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp)
{
	const int pid = CPUCLOCK_PID(which_clock);
	int err = -EINVAL;
	u64 rtn = 0;
	if (pid == 0) {
		if (CPUCLOCK_PERTHREAD(which_clock)) {
			rtn = cpu_clock_sample(which_clock, current);
		} else {
			struct task_cputime t;
			thread_group_cputime(current, &t);
			rtn = sample_of(CPUCLOCK_WHICH(which_clock), t);
		}
		err = 0;
	} else {
		rcu_read_lock();
		struct task_struct *p = find_task_by_vpid(pid);
		if (p) {
			if (CPUCLOCK_PERTHREAD(which_clock)) {
				if (same_group(p, current)) {
					rtn = cpu_clock_sample(which_clock, p);
					err = 0;
				}
			} else if (p == current || thread_group_leader(p)) {
				struct task_cputime t;
				thread_group_cputime(p, &t);
				rtn = sample_of(CPUCLOCK_WHICH(which_clock), t);
				err = 0;
			}
		}
		rcu_read_unlock();
	}
	if (!err)
		sample_to_timespec(which_clock, rtn, tp);
	return err;
}

int posix_cpu_timer_create(struct k_itimer *new_timer)
{
	const int pid = CPUCLOCK_PID(new_timer->it_clock);
	if (CPUCLOCK_WHICH(new_timer->it_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	INIT_LIST_HEAD(&new_timer->it.cpu.entry);

	struct task_struct *p;
	rcu_read_lock();
	if (CPUCLOCK_PERTHREAD(new_timer->it_clock)) {
		if (pid == 0) {
			p = current;
		} else {
			p = find_task_by_vpid(pid);
			if (p && !same_group(p, current))
				p = nullptr;
		}
	} else {
		if (pid == 0) {
			p = current->group_leader;
		} else {
			p = find_task_by_vpid(pid);
			if (p && !thread_group_leader(p))
				p = nullptr;
		}
	}
	new_timer->it.cpu.task = p;
	int ret = -EINVAL;
	if (p) {
		get_task_struct(p);
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

/* Siglock of the target held: drop a timer from its list. */
void cpu_timer_unlink(struct k_itimer *timer)
{
	list_del_init(&timer->it.cpu.entry);
}

void arm_timer(struct k_itimer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	struct cpu_timer_list *const nt = &timer->it.cpu;
	const int which = CPUCLOCK_WHICH(timer->it_clock);
	struct list_head *head;
	struct task_cputime *cexp;
	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		head = &p->cpu_timers[which];
		cexp = &p->cputime_expires;
	} else {
		head = &p->signal->cpu_timers[which];
		cexp = &p->signal->cputime_expires;
	}
	struct list_head *listpos = head;
	struct cpu_timer_list *next;
	list_for_each_entry(next, head, entry) {
		if (nt->expires < next->expires)
			break;
		listpos = &next->entry;
	}
	list_add(&nt->entry, listpos);

	if (listpos == head) {
		/* The new earliest: the tick's fast check must see it. */
		const u64 cur = get_cached(cexp, which);
		if (cur == 0 || cur > nt->expires)
			set_cached(cexp, which, nt->expires);
	}
}

void bump_cpu_timer(struct k_itimer *timer, u64 now)
{
	if (timer->it.cpu.incr == 0 || now < timer->it.cpu.expires)
		return;
	u64 incr = timer->it.cpu.incr;
	u64 delta = now + incr - timer->it.cpu.expires;
	int i;
	/* Doubling and halving instead of a 64-bit division. */
	for (i = 0; incr < delta - incr; i++)
		incr = incr << 1;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		timer->it.cpu.expires += incr;
		timer->it_overrun += 1 << i;
		delta -= incr;
	}
}

void cpu_timer_fire(struct k_itimer *timer)
{
	if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		timer->it.cpu.expires = 0;
	} else if (unlikely(timer->sigq == nullptr)) {
		/* The stack timer of a clock_nanosleep: wake the sleeper. */
		wake_up_process(timer->it_process);
		timer->it.cpu.expires = 0;
	} else if (timer->it.cpu.incr == 0) {
		(void)posix_timer_event(timer, 0);
		timer->it.cpu.expires = 0;
	} else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
		/* Ignored: no dequeue will re-arm it. */
		posix_cpu_timer_schedule(timer);
	}
}

u64 sample_timer(struct k_itimer *timer, struct task_struct *p)
{
	if (CPUCLOCK_PERTHREAD(timer->it_clock))
		return cpu_clock_sample(timer->it_clock, p);
	return cpu_clock_sample_group(timer->it_clock, p);
}

int posix_cpu_timer_del(struct k_itimer *timer) __no_thread_safety_because("the siglock and it_lock are taken and dropped as the timer code says")
{
	struct task_struct *p = timer->it.cpu.task;
	int ret = 0;
	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
	if (unlikely(sighand == nullptr)) {
		/* Reaped: its exit unlinked every timer. */
		WARN_ON_ONCE(!list_empty(&timer->it.cpu.entry));
	} else {
		if (timer->it.cpu.firing)
			ret = TIMER_RETRY;
		else
			cpu_timer_unlink(timer);
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
	if (!ret)
		put_task_struct(p);
	return ret;
}

int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec *new_setting,
			struct itimerspec *old) __no_thread_safety_because("the siglock and it_lock are taken and dropped as the timer code says")
{
	struct task_struct *p = timer->it.cpu.task;
	u64 new_expires = timespec_to_sample(timer->it_clock, &new_setting->it_value);

	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
	if (unlikely(sighand == nullptr))
		return -ESRCH;

	const u64 old_incr = timer->it.cpu.incr;
	u64 old_expires = timer->it.cpu.expires;
	int ret = 0;
	if (unlikely(timer->it.cpu.firing)) {
		timer->it.cpu.firing = -1;
		ret = TIMER_RETRY;
	} else {
		cpu_timer_unlink(timer);
	}

	const u64 val = sample_timer(timer, p);

	if (old) {
		if (old_expires == 0) {
			old->it_value = { 0, 0 };
		} else {
			bump_cpu_timer(timer, val);
			old_expires = timer->it.cpu.expires;
			if (val < old_expires)
				sample_to_timespec(timer->it_clock, old_expires - val, &old->it_value);
			else
				old->it_value = { 0, 1 };
		}
	}

	if (unlikely(ret)) {
		spin_unlock_irqrestore(&sighand->siglock, flags);
		goto out;
	}

	if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
		new_expires += val;

	timer->it.cpu.expires = new_expires;
	if (new_expires != 0 && val < new_expires)
		arm_timer(timer);
	spin_unlock_irqrestore(&sighand->siglock, flags);

	timer->it.cpu.incr = timespec_to_sample(timer->it_clock, &new_setting->it_interval);
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~1;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1;

	if (new_expires != 0 && !(val < new_expires)) {
		/* Already due: fire now, the thread may never run again to see it. */
		cpu_timer_fire(timer);
	}
	ret = 0;
out:
	if (old)
		sample_to_timespec(timer->it_clock, old_incr, &old->it_interval);
	return ret;
}

void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec *itp) __no_thread_safety_because("the siglock and it_lock are taken and dropped as the timer code says")
{
	struct task_struct *p = timer->it.cpu.task;
	sample_to_timespec(timer->it_clock, timer->it.cpu.incr, &itp->it_interval);
	if (timer->it.cpu.expires == 0) {
		itp->it_value = { 0, 0 };
		return;
	}
	u64 now;
	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		now = cpu_clock_sample(timer->it_clock, p);
	} else {
		unsigned long flags;
		struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
		if (unlikely(sighand == nullptr)) {
			/* The process was reaped: the timer is gone with it. */
			timer->it.cpu.expires = 0;
			sample_to_timespec(timer->it_clock, 0, &itp->it_value);
			return;
		}
		now = cpu_clock_sample_group(timer->it_clock, p);
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
	if (now < timer->it.cpu.expires)
		sample_to_timespec(timer->it_clock, timer->it.cpu.expires - now, &itp->it_value);
	else
		itp->it_value = { 0, 1 };
}

u64 check_timers_list(struct list_head *timers, struct list_head *firing, u64 curr)
{
	int maxfire = 20;
	while (!list_empty(timers)) {
		struct cpu_timer_list *t = list_first_entry(timers, struct cpu_timer_list, entry);
		if (!--maxfire || curr < t->expires)
			return t->expires;
		t->firing = 1;
		list_move_tail(&t->entry, firing);
	}
	return 0;
}

void send_group(int sig, struct task_struct *tsk)
{
	(void)__group_send_sig_info(sig, SEND_SIG_PRIV, tsk);
}

/* Siglock held. */
void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct list_head *timers = tsk->cpu_timers;
	struct task_cputime *tsk_expires = &tsk->cputime_expires;

	set_cached(tsk_expires, CPUCLOCK_PROF, check_timers_list(timers, firing, prof_ticks(tsk)));
	set_cached(tsk_expires, CPUCLOCK_VIRT, check_timers_list(++timers, firing, virt_ticks(tsk)));
	set_cached(tsk_expires, CPUCLOCK_SCHED, check_timers_list(++timers, firing, tsk->se.sum_exec_runtime));

	const unsigned long soft = __atomic_load_n(&tsk->signal->rlim[rlimit_rttime].rlim_cur, __ATOMIC_RELAXED);
	if (soft != RLIM_INFINITY) {
		const unsigned long hard = __atomic_load_n(&tsk->signal->rlim[rlimit_rttime].rlim_max, __ATOMIC_RELAXED);
		/* The limits are in microseconds, the watchdog counts ticks. */
		if (hard != RLIM_INFINITY && tsk->rt.timeout > DIV_ROUND_UP(hard, USEC_PER_SEC / HZ)) {
			send_group(SIGKILL, tsk);
			return;
		}
		if (tsk->rt.timeout > DIV_ROUND_UP(soft, USEC_PER_SEC / HZ)) {
			if (soft < hard) {
				tsk->signal->rlim[rlimit_rttime].rlim_cur = soft + USEC_PER_SEC;
			}
			printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, tsk->pid);
			send_group(SIGXCPU, tsk);
		}
	}
}

void stop_process_timers(struct signal_struct *sig)
{
	__atomic_store_n(&sig->cputimer.running, 0, __ATOMIC_RELAXED);
}

void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, u64 *expires, u64 cur_time, int signo)
{
	if (!it->expires)
		return;
	if (cur_time >= it->expires) {
		if (it->incr) {
			it->expires += it->incr;
			it->error += it->incr_error;
			/* The rounding errors add up to a whole tick now and then: take it back. */
			if (it->error >= onecputick_ns) {
				it->expires -= 1;
				it->error -= static_cast<u32>(onecputick_ns);
			}
		} else {
			it->expires = 0;
		}
		send_group(signo, tsk);
	}
	if (it->expires && (!*expires || it->expires < *expires))
		*expires = it->expires;
}

/* Siglock held. */
void check_process_timers(struct task_struct *tsk, struct list_head *firing)
{
	struct signal_struct *const sig = tsk->signal;
	struct list_head *timers = sig->cpu_timers;

	if (!__atomic_load_n(&sig->cputimer.running, __ATOMIC_RELAXED))
		return;

	struct task_cputime cputime;
	sample_cputime_atomic(&cputime, &sig->cputimer.cputime_atomic);
	const u64 utime = cputime.utime;
	const u64 ptime = utime + cputime.stime;
	const u64 sum_sched_runtime = cputime.sum_exec_runtime;

	u64 prof_expires = check_timers_list(timers, firing, ptime);
	u64 virt_expires = check_timers_list(++timers, firing, utime);
	const u64 sched_expires = check_timers_list(++timers, firing, sum_sched_runtime);

	check_cpu_itimer(tsk, &sig->it[0], &prof_expires, ptime, SIGPROF);
	check_cpu_itimer(tsk, &sig->it[1], &virt_expires, utime, SIGVTALRM);

	const unsigned long soft = __atomic_load_n(&sig->rlim[RLIMIT_CPU].rlim_cur, __ATOMIC_RELAXED);
	if (soft != RLIM_INFINITY) {
		const unsigned long psecs = static_cast<unsigned long>(div_u64(ptime, HZ));
		const unsigned long hard = __atomic_load_n(&sig->rlim[RLIMIT_CPU].rlim_max, __ATOMIC_RELAXED);
		if (psecs >= hard) {
			send_group(SIGKILL, tsk);
			return;
		}
		unsigned long cur_soft = soft;
		if (psecs >= soft) {
			send_group(SIGXCPU, tsk);
			if (soft < hard) {
				cur_soft = soft + 1;
				sig->rlim[RLIMIT_CPU].rlim_cur = cur_soft;
			}
		}
		const u64 x = static_cast<u64>(cur_soft) * HZ;
		if (!prof_expires || x < prof_expires)
			prof_expires = x;
	}

	set_cached(&sig->cputime_expires, CPUCLOCK_PROF, prof_expires);
	set_cached(&sig->cputime_expires, CPUCLOCK_VIRT, virt_expires);
	set_cached(&sig->cputime_expires, CPUCLOCK_SCHED, sched_expires);
	if (!prof_expires && !virt_expires && !sched_expires)
		stop_process_timers(sig);
}

bool expires_gt(u64 expires, u64 now)
{
	return expires != 0 && now >= expires;
}

bool task_cputime_expired(const struct task_cputime *sample, const struct task_cputime *expires)
{
	return expires_gt(expires->utime, sample->utime) ||
	       expires_gt(expires->stime, static_cast<u64>(sample->utime) + sample->stime) ||
	       expires_gt(expires->sum_exec_runtime, sample->sum_exec_runtime);
}

bool fastpath_timer_check(struct task_struct *tsk)
{
	const struct task_cputime *texp = &tsk->cputime_expires;
	if (texp->utime || texp->stime || texp->sum_exec_runtime) {
		const struct task_cputime task_sample = {
			.utime = tsk->utime,
			.stime = tsk->stime,
			.sum_exec_runtime = tsk->se.sum_exec_runtime,
		};
		if (task_cputime_expired(&task_sample, texp))
			return true;
	}
	struct signal_struct *sig = tsk->signal;
	if (__atomic_load_n(&sig->cputimer.running, __ATOMIC_RELAXED)) {
		struct task_cputime group_sample;
		sample_cputime_atomic(&group_sample, &sig->cputimer.cputime_atomic);
		if (task_cputime_expired(&group_sample, &sig->cputime_expires))
			return true;
	}
	return false;
}

/* ---- Sleeping on a CPU clock ---- */

int do_cpu_nanosleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct itimerspec *it)
	__no_thread_safety_because("it_lock is dropped around the sleep")
{
	struct k_itimer timer;
	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	int error = posix_cpu_timer_create(&timer);
	timer.it_process = current;
	if (error)
		return error;

	static struct itimerspec zero_it;
	memset(it, 0, sizeof(*it));
	it->it_value = *rqtp;

	spin_lock_irq(&timer.it_lock);
	error = posix_cpu_timer_set(&timer, flags, it, nullptr);
	if (error) {
		spin_unlock_irq(&timer.it_lock);
		put_task_struct(timer.it.cpu.task);
		return error;
	}
	while (!signal_pending(current)) {
		if (timer.it.cpu.expires == 0) {
			/* Fired: the timer is already off its list. */
			(void)posix_cpu_timer_del(&timer);
			spin_unlock_irq(&timer.it_lock);
			return 0;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.it_lock);
		schedule();
		spin_lock_irq(&timer.it_lock);
	}

	/* Interrupted: read the time left while disarming it. */
	sample_to_timespec(which_clock, timer.it.cpu.expires, rqtp);
	error = posix_cpu_timer_set(&timer, 0, &zero_it, it);
	if (!error)
		(void)posix_cpu_timer_del(&timer);
	spin_unlock_irq(&timer.it_lock);

	while (error == TIMER_RETRY) {
		/* The tick holds it on its firing list: wait it out. */
		spin_lock_irq(&timer.it_lock);
		error = posix_cpu_timer_del(&timer);
		spin_unlock_irq(&timer.it_lock);
	}
	if (it->it_value.tv_sec == 0 && it->it_value.tv_nsec == 0)
		return 0;	/* it fired after all */
	return -ERESTART_RESTARTBLOCK;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block);

int posix_cpu_nsleep(const clockid_t which_clock, int flags, struct timespec *rqtp, user_ptr<struct timespec> rmtp)
{
	struct restart_block *restart_block = &current->restart_block;
	/* A thread cannot wait for its own CPU time. */
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == current->pid))
		return -EINVAL;

	struct itimerspec it;
	int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		if (rmtp.uaddr() && copy_to_user(rmtp, &it.it_value, sizeof(it.it_value)))
			return -EFAULT;
		const u64 expires = timespec_to_ns(rqtp);
		restart_block->fn = posix_cpu_nsleep_restart;
		restart_block->arg[0] = static_cast<unsigned long>(which_clock);
		restart_block->arg[1] = rmtp.uaddr();
		restart_block->arg[2] = static_cast<u32>(expires);
		restart_block->arg[3] = static_cast<u32>(expires >> 32);
	}
	return error;
}

long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
	const clockid_t which_clock = static_cast<clockid_t>(restart_block->arg[0]);
	const user_ptr<struct timespec> rmtp(restart_block->arg[1]);
	const u64 expires = static_cast<u64>(static_cast<u32>(restart_block->arg[2])) |
			    static_cast<u64>(static_cast<u32>(restart_block->arg[3])) << 32;
	struct timespec t = ns_to_timespec(static_cast<s64>(expires));
	struct itimerspec it;
	int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		if (rmtp.uaddr() && copy_to_user(rmtp, &it.it_value, sizeof(it.it_value)))
			return -EFAULT;
		const u64 e = timespec_to_ns(&t);
		restart_block->arg[2] = static_cast<u32>(e);
		restart_block->arg[3] = static_cast<u32>(e >> 32);
	}
	return error;
}

/* ---- The standard process and thread clocks, ids 2 and 3 ---- */

constexpr clockid_t process_clock = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
constexpr clockid_t thread_clock = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);

int process_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(process_clock, tp);
}
int process_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(process_clock, tp);
}
int process_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = process_clock;
	return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(const clockid_t, int flags, struct timespec *rqtp, user_ptr<struct timespec> rmtp)
{
	return posix_cpu_nsleep(process_clock, flags, rqtp, rmtp);
}
long process_cpu_nsleep_restart(struct restart_block *)
{
	return -EINVAL;
}
int thread_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(thread_clock, tp);
}
int thread_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(thread_clock, tp);
}
int thread_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = thread_clock;
	return posix_cpu_timer_create(timer);
}

int __init init_posix_cpu_timers()
{
	static constexpr struct k_clock process = {
		.clock_getres = process_cpu_clock_getres,
		.clock_get = process_cpu_clock_get,
		.timer_create = process_cpu_timer_create,
		.nsleep = process_cpu_nsleep,
		.nsleep_restart = process_cpu_nsleep_restart,
	};
	static constexpr struct k_clock thread = {
		.clock_getres = thread_cpu_clock_getres,
		.clock_get = thread_cpu_clock_get,
		.timer_create = thread_cpu_timer_create,
	};
	posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
	posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);

	struct timespec ts;
	jiffies_to_timespec(1, &ts);
	if (ts.tv_sec != 0)
		warn_slowpath_null("kernel/time/posix-cpu-timers", 1492);
	return 0;
}
device_initcall(init_posix_cpu_timers);

bool warned_irqs_on, warned_sched_kind;

} // namespace

extern "C" {

const struct k_clock clock_posix_cpu = {
	.clock_getres = posix_cpu_clock_getres,
	.clock_set = posix_cpu_clock_set,
	.clock_get = posix_cpu_clock_get,
	.timer_create = posix_cpu_timer_create,
	.nsleep = posix_cpu_nsleep,
	.nsleep_restart = posix_cpu_nsleep_restart,
	.timer_set = posix_cpu_timer_set,
	.timer_del = posix_cpu_timer_del,
	.timer_get = posix_cpu_timer_get,
};

void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times)
{
	struct thread_group_cputimer *cputimer = &tsk->signal->cputimer;
	if (!__atomic_load_n(&cputimer->running, __ATOMIC_RELAXED)) {
		/* Start from the present totals; the scheduler adds to them from here on. */
		struct task_cputime sum;
		thread_group_cputime(tsk, &sum);
		update_gt_cputime(&cputimer->cputime_atomic.utime, sum.utime);
		update_gt_cputime(&cputimer->cputime_atomic.stime, sum.stime);
		update_gt_cputime(&cputimer->cputime_atomic.sum_exec_runtime, sum.sum_exec_runtime);
		__atomic_store_n(&cputimer->running, 1, __ATOMIC_RELAXED);
	}
	sample_cputime_atomic(times, &cputimer->cputime_atomic);
}

void posix_cpu_timer_schedule(struct k_itimer *timer) __no_thread_safety_because("the siglock and it_lock are taken and dropped as the timer code says")
{
	struct task_struct *p = timer->it.cpu.task;
	unsigned long flags;
	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		const u64 now = cpu_clock_sample(timer->it_clock, p);
		bump_cpu_timer(timer, now);
		if (unlikely(p->exit_state))
			goto out;
		struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
		if (!sighand)
			goto out;
		arm_timer(timer);
		spin_unlock_irqrestore(&sighand->siglock, flags);
	} else {
		struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
		if (unlikely(sighand == nullptr)) {
			timer->it.cpu.expires = 0;
			goto out;
		}
		if (unlikely(p->exit_state) && thread_group_empty(p)) {
			spin_unlock_irqrestore(&sighand->siglock, flags);
			goto out;
		}
		const u64 now = cpu_clock_sample_group(timer->it_clock, p);
		bump_cpu_timer(timer, now);
		arm_timer(timer);
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
out:
	timer->it_overrun_last = timer->it_overrun;
	timer->it_overrun = -1;
	++timer->it_requeue_pending;
}

void run_posix_cpu_timers(struct task_struct *tsk) __no_thread_safety_because("the siglock and it_lock are taken and dropped as the timer code says")
{
	if (!irqs_disabled() && !warned_irqs_on) {
		warned_irqs_on = true;
		warn_slowpath_null("kernel/time/posix-cpu-timers", 1160);
	}
	if (!fastpath_timer_check(tsk))
		return;

	LIST_HEAD(firing);
	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(tsk, &flags);
	if (!sighand)
		return;
	check_thread_timers(tsk, &firing);
	check_process_timers(tsk, &firing);
	spin_unlock_irqrestore(&sighand->siglock, flags);

	struct cpu_timer_list *t, *next;
	list_for_each_entry_safe(t, next, &firing, entry) {
		struct k_itimer *timer = container_of(t, struct k_itimer, it.cpu);
		spin_lock(&timer->it_lock);
		list_del_init(&timer->it.cpu.entry);
		const int cpu_firing = timer->it.cpu.firing;
		timer->it.cpu.firing = 0;
		/* -1: a set or delete came meanwhile and owns the timer now. */
		if (likely(cpu_firing >= 0))
			cpu_timer_fire(timer);
		spin_unlock(&timer->it_lock);
	}
}

void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval)
{
	if (clock_idx == CPUCLOCK_SCHED) {
		if (!warned_sched_kind) {
			warned_sched_kind = true;
			warn_slowpath_null("kernel/time/posix-cpu-timers", 1227);
		}
		return;
	}
	const u64 now = cpu_clock_sample_group(static_cast<clockid_t>(clock_idx), tsk);
	if (oldval) {
		/* Setting an interval timer: report the old one as remaining time. */
		if (*oldval) {
			if (*oldval <= now)
				*oldval = 1;	/* just about to fire */
			else
				*oldval -= now;
		}
		if (!*newval)
			return;
		*newval += now;
	}
	const u64 cur = get_cached(&tsk->signal->cputime_expires, static_cast<int>(clock_idx));
	if (cur == 0 || *newval < cur)
		set_cached(&tsk->signal->cputime_expires, static_cast<int>(clock_idx), *newval);
}

void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new)
{
	u64 cputime = static_cast<u64>(rlim_new) * HZ;
	spin_lock_irq(&task->sighand->siglock);
	set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, nullptr);
	spin_unlock_irq(&task->sighand->siglock);
}

void posix_cpu_timers_exit(struct task_struct *tsk)
{
	add_device_randomness(&tsk->se.sum_exec_runtime, sizeof(unsigned long long));
	for (struct list_head &head : tsk->cpu_timers) {
		struct cpu_timer_list *t, *next;
		list_for_each_entry_safe(t, next, &head, entry)
			list_del_init(&t->entry);
	}
}

void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
	for (struct list_head &head : tsk->signal->cpu_timers) {
		struct cpu_timer_list *t, *next;
		list_for_each_entry_safe(t, next, &head, entry)
			list_del_init(&t->entry);
	}
}

} // extern "C"

#else

/* Host builds of the tick: no task has CPU timers. */
extern "C" void run_posix_cpu_timers(struct task_struct *)
{
}

#endif
