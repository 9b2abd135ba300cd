/*
 * POSIX interval timers and the clock system calls.  Each clock id has an
 * operation table; the ordinary clocks keep their timers on hrtimers, and
 * the CPU-time, alarm and dynamic clocks bring tables of their own.  A
 * timer's expiry queues its preallocated signal; the signal layer calls
 * do_schedule_next_timer when it takes a periodic timer's signal, which
 * re-arms the timer and hands the overruns over.  Timers are found lock-free
 * under RCU and freed after a sched-RCU grace period.
 */
#include <vexor/posix-timers.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/hrtimer.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/pid.h>
#include <vexor/printk.h>
#include <vexor/rculist.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/timekeeping.h>
#include <vexor/timex.h>
#include <uapi/timex.h>


namespace {

constexpr unsigned int hash_bits = 9;
constexpr s32 low_res_nsec = 1000000;	/* the hrtimer resolution: timers run from the tick */

struct kmem_cache *posix_timers_cache;
struct hlist_head posix_timers_hashtable[1u << hash_bits];
DEFINE_SPINLOCK(hash_lock);
struct k_clock posix_clocks[MAX_CLOCKS];

unsigned int hash(const struct signal_struct *sig, unsigned int nr)
{
	return ((static_cast<u32>(reinterpret_cast<unsigned long>(sig)) ^ nr) * 0x9E370001u) >> (32 - hash_bits);
}

struct k_itimer *__posix_timers_find(struct hlist_head *head, const struct signal_struct *sig, timer_t id)
{
	struct k_itimer *timer;
	hlist_for_each_entry_rcu(timer, head, t_hash) {
		if (timer->it_signal == sig && timer->it_id == id)
			return timer;
	}
	return nullptr;
}

struct k_itimer *posix_timer_by_id(timer_t id)
{
	struct signal_struct *sig = current->signal;
	return __posix_timers_find(&posix_timers_hashtable[hash(sig, static_cast<u32>(id))], sig, id);
}

/*
 * The next free id of the caller's process, inserted under the hash lock.
 * The counter lives in the signal record's posix_timer_id.
 */
int posix_timer_add(struct k_itimer *timer)
{
	struct signal_struct *sig = current->signal;
	int first_free_id = sig->posix_timer_id;
	int id;
	do {
		spin_lock(&hash_lock);
		struct hlist_head *head = &posix_timers_hashtable[hash(sig, static_cast<u32>(sig->posix_timer_id))];
		if (!__posix_timers_find(head, sig, sig->posix_timer_id)) {
			timer->it_id = sig->posix_timer_id;
			hlist_add_head_rcu(&timer->t_hash, head);
			id = sig->posix_timer_id;
			sig->posix_timer_id = (sig->posix_timer_id + 1) & 0x7FFFFFFF;
			spin_unlock(&hash_lock);
			return id;
		}
		sig->posix_timer_id = (sig->posix_timer_id + 1) & 0x7FFFFFFF;
		spin_unlock(&hash_lock);
	} while (sig->posix_timer_id != first_free_id);
	return -EAGAIN;
}

void k_itimer_rcu_free(struct rcu_head *head)
{
	struct k_itimer *tmr = container_of(head, struct k_itimer, rcu);
	kmem_cache_free(posix_timers_cache, tmr);
}

constexpr int it_id_set = 1;
constexpr int it_id_not_set = 0;

void release_posix_timer(struct k_itimer *tmr, int it_id_set_flag)
{
	if (it_id_set_flag) {
		unsigned long flags;
		spin_lock_irqsave(&hash_lock, flags);
		hlist_del_rcu(&tmr->t_hash);
		spin_unlock_irqrestore(&hash_lock, flags);
	}
	put_pid(tmr->it_pid);
	sigqueue_free(tmr->sigq);
	call_rcu_sched(&tmr->rcu, k_itimer_rcu_free);
}

struct k_itimer *alloc_posix_timer()
{
	auto *tmr = static_cast<struct k_itimer *>(kmem_cache_alloc(posix_timers_cache, GFP_KERNEL | __GFP_ZERO));
	if (!tmr)
		return nullptr;
	tmr->sigq = sigqueue_alloc();
	if (!tmr->sigq) {
		kmem_cache_free(posix_timers_cache, tmr);
		return nullptr;
	}
	memset(&tmr->sigq->info, 0, sizeof(siginfo_t));
	return tmr;
}

const struct k_clock *clockid_to_kclock(const clockid_t id)
{
	const struct k_clock *kc;
	if (id < 0)
		kc = (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
	else if (id >= MAX_CLOCKS)
		return nullptr;
	else
		kc = &posix_clocks[id];
	return kc->clock_getres ? kc : nullptr;
}

/* The timer of the caller's process with that id, locked with interrupts saved; null when none. */
struct k_itimer *__lock_timer(timer_t timer_id, unsigned long *flags) __no_thread_safety_because("the siglock and it_lock are taken and dropped as the timer code says")
{
	if (timer_id < 0)
		return nullptr;
	rcu_read_lock();
	struct k_itimer *timr = posix_timer_by_id(timer_id);
	if (timr) {
		spin_lock_irqsave(&timr->it_lock, *flags);
		if (timr->it_signal == current->signal) {
			rcu_read_unlock();
			return timr;
		}
		spin_unlock_irqrestore(&timr->it_lock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

void unlock_timer(struct k_itimer *timr, unsigned long flags) __no_thread_safety_because("the siglock and it_lock are taken and dropped as the timer code says")
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

bool timespec_valid(const struct timespec *ts)
{
	return ts->tv_sec >= 0 && static_cast<u32>(ts->tv_nsec) < static_cast<u32>(NSEC_PER_SEC);
}

struct timespec to_timespec(const struct timespec64 &ts)
{
	return { static_cast<s32>(ts.tv_sec), ts.tv_nsec };
}

/* ---- The ordinary clocks ---- */

int posix_clock_realtime_get(clockid_t, struct timespec *tp)
{
	struct timespec64 ts;
	getnstimeofday64(&ts);
	*tp = to_timespec(ts);
	return 0;
}

int posix_clock_realtime_set(clockid_t, const struct timespec *tp)
{
	return do_sys_settimeofday(tp, nullptr);
}

int posix_clock_realtime_adj(clockid_t, struct timex *t)
{
	return do_adjtimex(t);
}

int posix_ktime_get_ts(clockid_t, struct timespec *tp)
{
	struct timespec64 ts;
	ktime_get_ts64(&ts);
	*tp = to_timespec(ts);
	return 0;
}

int posix_get_monotonic_raw(clockid_t, struct timespec *tp)
{
	struct timespec64 ts;
	getrawmonotonic64(&ts);
	*tp = to_timespec(ts);
	return 0;
}

int posix_get_realtime_coarse(clockid_t, struct timespec *tp)
{
	*tp = current_kernel_time();
	return 0;
}

int posix_get_monotonic_coarse(clockid_t, struct timespec *tp)
{
	*tp = to_timespec(get_monotonic_coarse64());
	return 0;
}

int posix_get_boottime(clockid_t, struct timespec *tp)
{
	*tp = ns_to_timespec(ktime_get_boottime());
	return 0;
}

int posix_get_tai(clockid_t, struct timespec *tp)
{
	*tp = ns_to_timespec(ktime_get_clocktai());
	return 0;
}

int posix_get_hrtimer_res(clockid_t, struct timespec *tp)
{
	*tp = { 0, low_res_nsec };
	return 0;
}

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer) __no_thread_safety_because("the siglock and it_lock are taken and dropped as the timer code says")
{
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	unsigned long flags;
	spin_lock_irqsave(&timr->it_lock, flags);

	int si_private = 0;
	if (timr->it.real.interval != 0)
		si_private = ++timr->it_requeue_pending;

	if (posix_timer_event(timr, si_private) && timr->it.real.interval != 0) {
		/*
		 * Ignored: no dequeue will re-arm it, so it keeps running here and
		 * counts what it would have sent.
		 */
		const ktime_t now = timer->base->get_time();
		timr->it_overrun += static_cast<int>(hrtimer_forward(timer, now, timr->it.real.interval));
		ret = HRTIMER_RESTART;
		++timr->it_requeue_pending;
	}
	unlock_timer(timr, flags);
	return ret;
}

int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

void common_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
	struct hrtimer *timer = &timr->it.real.timer;
	const ktime_t iv = timr->it.real.interval;
	const int notify = timr->it_sigev_notify & ~SIGEV_THREAD_ID;

	memset(cur_setting, 0, sizeof(*cur_setting));
	if (iv)
		cur_setting->it_interval = ns_to_timespec(iv);
	else if (!hrtimer_active(timer) && notify != SIGEV_NONE)
		return;

	const ktime_t now = timer->base->get_time();
	/* A periodic timer whose signal waits (or that sends none) has moved on meanwhile. */
	if (iv && ((timr->it_requeue_pending & 1) || notify == SIGEV_NONE))
		timr->it_overrun += static_cast<int>(hrtimer_forward(timer, now, iv));

	const ktime_t remaining = hrtimer_get_expires(timer) - now;
	if (remaining <= 0) {
		/* An expired one-shot SIGEV_NONE timer reads as disarmed; others as about to fire. */
		if (notify != SIGEV_NONE)
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = ns_to_timespec(remaining);
	}
}

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
		     struct itimerspec *old_setting)
{
	struct hrtimer *timer = &timr->it.real.timer;
	if (old_setting)
		common_timer_get(timr, old_setting);

	timr->it.real.interval = 0;
	if (hrtimer_try_to_cancel(timer) < 0)
		return TIMER_RETRY;

	timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~1;
	timr->it_overrun_last = 0;

	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
		return 0;

	const enum hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	hrtimer_init(timer, timr->it_clock, mode);
	timer->function = posix_timer_fn;
	hrtimer_set_expires_range_ns(timer, timespec_to_ns(&new_setting->it_value), 0);
	timr->it.real.interval = timespec_to_ns(&new_setting->it_interval);

	if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		/* Never queued: made absolute so that reading it measures against the clock. */
		if (mode == HRTIMER_MODE_REL) {
			const ktime_t now = timer->base->get_time();
			timer->node.expires = ktime_add_safe(timer->node.expires, now);
			timer->_softexpires = ktime_add_safe(timer->_softexpires, now);
		}
		return 0;
	}
	hrtimer_start_range_ns(timer, hrtimer_get_softexpires(timer), 0, mode);
	return 0;
}

int common_timer_del(struct k_itimer *timer)
{
	timer->it.real.interval = 0;
	if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0)
		return TIMER_RETRY;
	return 0;
}

int common_nsleep(const clockid_t which_clock, int flags, struct timespec *tsave, user_ptr<struct timespec> rmtp)
{
	return static_cast<int>(
		hrtimer_nanosleep(tsave, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
				  which_clock));
}

bool warned_get, warned_del, warned_restart;

void warn_missing(bool *warned, int line)
{
	if (!*warned) {
		*warned = true;
		warn_slowpath_null("kernel/time/posix-timers", line);
	}
}

/* Timer deletion with the timer locked; the lock is dropped in any case. */
int timer_delete_hook(struct k_itimer *timer)
{
	const struct k_clock *kc = clockid_to_kclock(timer->it_clock);
	if (!kc || !kc->timer_del) {
		warn_missing(&warned_del, 938);
		return 0;
	}
	return kc->timer_del(timer);
}

/* Unlinks and releases a timer of the exiting process; its it_lock is taken here. */
void itimer_delete(struct k_itimer *timer) __no_thread_safety_because("the siglock and it_lock are taken and dropped as the timer code says")
{
	unsigned long flags;
retry_delete:
	spin_lock_irqsave(&timer->it_lock, flags);
	if (timer_delete_hook(timer) == TIMER_RETRY) {
		spin_unlock_irqrestore(&timer->it_lock, flags);
		goto retry_delete;
	}
	list_del(&timer->list);
	timer->it_signal = nullptr;
	spin_unlock_irqrestore(&timer->it_lock, flags);
	release_posix_timer(timer, it_id_set);
}

int __init init_posix_timers()
{
	static constexpr struct k_clock clock_realtime = {
		.clock_getres = posix_get_hrtimer_res,
		.clock_set = posix_clock_realtime_set,
		.clock_get = posix_clock_realtime_get,
		.clock_adj = posix_clock_realtime_adj,
		.timer_create = common_timer_create,
		.nsleep = common_nsleep,
		.nsleep_restart = hrtimer_nanosleep_restart,
		.timer_set = common_timer_set,
		.timer_del = common_timer_del,
		.timer_get = common_timer_get,
	};
	static constexpr struct k_clock clock_monotonic = {
		.clock_getres = posix_get_hrtimer_res,
		.clock_get = posix_ktime_get_ts,
		.timer_create = common_timer_create,
		.nsleep = common_nsleep,
		.nsleep_restart = hrtimer_nanosleep_restart,
		.timer_set = common_timer_set,
		.timer_del = common_timer_del,
		.timer_get = common_timer_get,
	};
	static constexpr struct k_clock clock_monotonic_raw = {
		.clock_getres = posix_get_hrtimer_res,
		.clock_get = posix_get_monotonic_raw,
	};
	static constexpr struct k_clock clock_realtime_coarse = {
		.clock_getres = posix_get_hrtimer_res,
		.clock_get = posix_get_realtime_coarse,
	};
	static constexpr struct k_clock clock_monotonic_coarse = {
		.clock_getres = posix_get_hrtimer_res,
		.clock_get = posix_get_monotonic_coarse,
	};
	static constexpr struct k_clock clock_tai = {
		.clock_getres = posix_get_hrtimer_res,
		.clock_get = posix_get_tai,
		.timer_create = common_timer_create,
		.nsleep = common_nsleep,
		.nsleep_restart = hrtimer_nanosleep_restart,
		.timer_set = common_timer_set,
		.timer_del = common_timer_del,
		.timer_get = common_timer_get,
	};
	static constexpr struct k_clock clock_boottime = {
		.clock_getres = posix_get_hrtimer_res,
		.clock_get = posix_get_boottime,
		.timer_create = common_timer_create,
		.nsleep = common_nsleep,
		.nsleep_restart = hrtimer_nanosleep_restart,
		.timer_set = common_timer_set,
		.timer_del = common_timer_del,
		.timer_get = common_timer_get,
	};

	posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
	posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
	posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
	posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
	posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
	posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
	posix_timers_register_clock(CLOCK_TAI, &clock_tai);

	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0, SLAB_PANIC,
					       nullptr);
	return 0;
}
core_initcall(init_posix_timers);

} // namespace

extern "C" {

void posix_timers_register_clock(const clockid_t clock_id, const struct k_clock *new_clock)
{
	if (static_cast<unsigned int>(clock_id) >= MAX_CLOCKS) {
		printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
		return;
	}
	if (!new_clock->clock_get) {
		printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
		return;
	}
	if (!new_clock->clock_getres) {
		printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
		return;
	}
	posix_clocks[clock_id] = *new_clock;
}

int posix_timer_event(struct k_itimer *timr, int si_private)
{
	timr->sigq->info.si_sys_private = si_private;
	int ret = 0;
	rcu_read_lock();
	struct task_struct *task = pid_task(timr->it_pid, PIDTYPE_PID);
	if (task) {
		const int shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
		ret = send_sigqueue(timr->sigq, task, shared);
	}
	rcu_read_unlock();
	/* 1 ignored; 0 queued (or counted), -1 the task is gone: neither is "ignored". */
	return ret > 0;
}

void do_schedule_next_timer(struct siginfo *info)
{
	unsigned long flags;
	struct k_itimer *timr = __lock_timer(info->si_tid, &flags);
	if (!timr)
		return;
	if (timr->it_requeue_pending == info->si_sys_private) {
		if (timr->it_clock < 0) {
			posix_cpu_timer_schedule(timr);
		} else if (timr->it.real.interval) {
			struct hrtimer *timer = &timr->it.real.timer;
			const ktime_t now = timer->base->get_time();
			timr->it_overrun += static_cast<int>(hrtimer_forward(timer, now, timr->it.real.interval));
			timr->it_overrun_last = timr->it_overrun;
			timr->it_overrun = -1;
			++timr->it_requeue_pending;
			hrtimer_start_range_ns(timer, hrtimer_get_softexpires(timer),
					       static_cast<u32>(hrtimer_get_expires(timer) - hrtimer_get_softexpires(timer)),
					       HRTIMER_MODE_ABS);
		}
		info->si_overrun += timr->it_overrun_last;
	}
	unlock_timer(timr, flags);
}

void exit_itimers(struct signal_struct *sig)
{
	while (!list_empty(&sig->posix_timers)) {
		struct k_itimer *tmr = list_entry(sig->posix_timers.next, struct k_itimer, list);
		itimer_delete(tmr);
	}
}

long sys_timer_create(clockid_t which_clock, unsigned long timer_event_spec, unsigned long created_timer_id)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->timer_create)
		return -EOPNOTSUPP;

	struct k_itimer *new_timer = alloc_posix_timer();
	if (unlikely(!new_timer))
		return -EAGAIN;
	spin_lock_init(&new_timer->it_lock);

	int new_timer_id = posix_timer_add(new_timer);
	if (new_timer_id < 0) {
		release_posix_timer(new_timer, it_id_not_set);
		return new_timer_id;
	}
	/* it_signal stays null until the timer is on the list: lookups do not find it half made. */
	new_timer->it_id = new_timer_id;
	new_timer->it_clock = which_clock;
	new_timer->it_overrun = -1;

	int error = 0;
	struct sigevent event;
	if (timer_event_spec) {
		if (copy_from_user(&event, user_ptr<struct sigevent>(timer_event_spec), sizeof(event))) {
			error = -EFAULT;
			goto out;
		}
		rcu_read_lock();
		struct task_struct *rtn = current->group_leader;
		if (event.sigev_notify & SIGEV_THREAD_ID) {
			rtn = find_task_by_vpid(event._sigev_un._tid);
			if (!rtn || rtn->signal != current->signal ||
			    (event.sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL)
				rtn = nullptr;
		}
		if (rtn && (event.sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE &&
		    (event.sigev_signo <= 0 || event.sigev_signo > _NSIG))
			rtn = nullptr;
		new_timer->it_pid = rtn ? get_task_pid(rtn, PIDTYPE_PID) : nullptr;
		rcu_read_unlock();
		if (!new_timer->it_pid) {
			error = -EINVAL;
			goto out;
		}
	} else {
		memset(&event, 0, sizeof(event));
		event.sigev_notify = SIGEV_SIGNAL;
		event.sigev_signo = SIGALRM;
		event.sigev_value = new_timer->it_id;
		new_timer->it_pid = get_task_pid(current->group_leader, PIDTYPE_PID);
	}

	new_timer->it_sigev_notify = event.sigev_notify;
	new_timer->sigq->info.si_signo = event.sigev_signo;
	new_timer->sigq->info.si_value.sival_int = event.sigev_value;
	new_timer->sigq->info.si_tid = new_timer->it_id;
	new_timer->sigq->info.si_code = SI_TIMER;

	if (copy_to_user(user_ptr<int>(created_timer_id), &new_timer_id, sizeof(new_timer_id))) {
		error = -EFAULT;
		goto out;
	}

	error = kc->timer_create(new_timer);
	if (error)
		goto out;

	spin_lock_irq(&current->sighand->siglock);
	new_timer->it_signal = current->signal;
	list_add(&new_timer->list, &current->signal->posix_timers);
	spin_unlock_irq(&current->sighand->siglock);
	return 0;

out:
	release_posix_timer(new_timer, it_id_set);
	return error;
}

long sys_timer_gettime(timer_t timer_id, unsigned long setting)
{
	unsigned long flags;
	struct k_itimer *timr = __lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;

	struct itimerspec cur_setting;
	int ret = 0;
	const struct k_clock *kc = clockid_to_kclock(timr->it_clock);
	if (!kc || !kc->timer_get) {
		warn_missing(&warned_get, 791);
		ret = -EINVAL;
	} else
		kc->timer_get(timr, &cur_setting);
	unlock_timer(timr, flags);

	if (!ret && copy_to_user(user_ptr<struct itimerspec>(setting), &cur_setting, sizeof(cur_setting)))
		return -EFAULT;
	return ret;
}

long sys_timer_getoverrun(timer_t timer_id)
{
	unsigned long flags;
	struct k_itimer *timr = __lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	const int overrun = timr->it_overrun_last;
	unlock_timer(timr, flags);
	return overrun;
}

long sys_timer_settime(timer_t timer_id, int flags, unsigned long new_setting, unsigned long old_setting)
{
	if (!new_setting)
		return -EINVAL;
	struct itimerspec new_spec, old_spec;
	if (copy_from_user(&new_spec, user_ptr<struct itimerspec>(new_setting), sizeof(new_spec)))
		return -EFAULT;
	if (!timespec_valid(&new_spec.it_interval) || !timespec_valid(&new_spec.it_value))
		return -EINVAL;

	struct itimerspec *rtn = old_setting ? &old_spec : nullptr;
	int error;
	for (;;) {
		unsigned long lflags;
		struct k_itimer *timr = __lock_timer(timer_id, &lflags);
		if (!timr)
			return -EINVAL;
		const struct k_clock *kc = clockid_to_kclock(timr->it_clock);
		if (WARN_ON_ONCE(!kc || !kc->timer_set))
			error = -EINVAL;
		else
			error = kc->timer_set(timr, flags, &new_spec, rtn);
		unlock_timer(timr, lflags);
		if (error != TIMER_RETRY)
			break;
		/* The old setting was read on the first pass. */
		rtn = nullptr;
	}
	if (old_setting && !error &&
	    copy_to_user(user_ptr<struct itimerspec>(old_setting), &old_spec, sizeof(old_spec)))
		error = -EFAULT;
	return error;
}

long sys_timer_delete(timer_t timer_id)
{
	struct k_itimer *timer;
	unsigned long flags;
	for (;;) {
		timer = __lock_timer(timer_id, &flags);
		if (!timer)
			return -EINVAL;
		if (timer_delete_hook(timer) != TIMER_RETRY)
			break;
		unlock_timer(timer, flags);
	}
	spin_lock(&current->sighand->siglock);
	list_del(&timer->list);
	spin_unlock(&current->sighand->siglock);
	timer->it_signal = nullptr;
	unlock_timer(timer, flags);
	release_posix_timer(timer, it_id_set);
	return 0;
}

long sys_clock_settime(clockid_t which_clock, unsigned long tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc || !kc->clock_set)
		return -EINVAL;
	struct timespec new_tp;
	if (copy_from_user(&new_tp, user_ptr<struct timespec>(tp), sizeof(new_tp)))
		return -EFAULT;
	return kc->clock_set(which_clock, &new_tp);
}

long sys_clock_gettime(clockid_t which_clock, unsigned long tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	struct timespec kernel_tp;
	int error = kc->clock_get(which_clock, &kernel_tp);
	if (!error && copy_to_user(user_ptr<struct timespec>(tp), &kernel_tp, sizeof(kernel_tp)))
		error = -EFAULT;
	return error;
}

long sys_clock_adjtime(clockid_t which_clock, unsigned long utx)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->clock_adj)
		return -EOPNOTSUPP;
	struct timex ktx;
	if (copy_from_user(&ktx, user_ptr<struct timex>(utx), sizeof(ktx)))
		return -EFAULT;
	int err = kc->clock_adj(which_clock, &ktx);
	if (err >= 0 && copy_to_user(user_ptr<struct timex>(utx), &ktx, sizeof(ktx)))
		return -EFAULT;
	return err;
}

long sys_clock_getres(clockid_t which_clock, unsigned long tp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	struct timespec rtn_tp;
	int error = kc->clock_getres(which_clock, &rtn_tp);
	if (!error && tp && copy_to_user(user_ptr<struct timespec>(tp), &rtn_tp, sizeof(rtn_tp)))
		error = -EFAULT;
	return error;
}

long sys_clock_nanosleep(clockid_t which_clock, int flags, unsigned long rqtp, unsigned long rmtp)
{
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc)
		return -EINVAL;
	if (!kc->nsleep)
		return -EOPNOTSUPP;
	struct timespec t;
	if (copy_from_user(&t, user_ptr<struct timespec>(rqtp), sizeof(t)))
		return -EFAULT;
	if (!timespec_valid(&t))
		return -EINVAL;
	return kc->nsleep(which_clock, flags, &t, user_ptr<struct timespec>(rmtp));
}

long clock_nanosleep_restart(struct restart_block *restart_block)
{
	const clockid_t which_clock = static_cast<clockid_t>(restart_block->arg[0]);
	const struct k_clock *kc = clockid_to_kclock(which_clock);
	if (!kc || !kc->nsleep_restart) {
		warn_missing(&warned_restart, 1127);
		return -EINVAL;
	}
	return kc->nsleep_restart(restart_block);
}

} // extern "C"
