/*
 * High-resolution timers in low-resolution mode, and the sleeps built on
 * them.
 *
 * Each CPU has a record with one ordered queue (a timerqueue keyed by the
 * hard expiry) per clock; one raw spin lock per record guards all four.
 * The tick runs every timer whose soft expiry has passed, in hard-interrupt
 * context, without the lock held during the callback.  A timer moving
 * between CPUs points at the migration base meanwhile, which makes lockers
 * wait; a timer whose callback runs never moves.
 *
 * Relies on the timekeeping clocks and offsets, the tick layer's one-shot
 * switch, the scheduler's nohz target and wake-ups, and the timer queue
 * of the core library.
 */
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/hrtimer.h>
#include <vexor/irqflags.h>
#include <vexor/math64.h>
#include <vexor/notifier.h>
#include <vexor/percpu.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/spinlock.h>
#include <vexor/tick.h>
#include <vexor/time.h>
#include <vexor/timekeeping.h>
#include <asm/uaccess.h>
#include "pending_time.h"
#include <vexor/timerfd.h>

#define HRTIMER_CPU_BASE_INIT                                                                  \
	{                                                                                      \
		.lock = __RAW_SPIN_LOCK_UNLOCKED(lock), .seq = 0, .running = nullptr, .cpu = 0,  \
		.active_bases = 0, .clock_was_set_seq = 0, .migration_enabled = false,           \
		.nohz_active = false,                                                            \
		.clock_base = {                                                                  \
			{ .cpu_base = nullptr, .index = HRTIMER_BASE_MONOTONIC,                  \
			  .clockid = CLOCK_MONOTONIC, .head = {}, .get_time = ktime_get, .offset = 0 }, \
			{ .cpu_base = nullptr, .index = HRTIMER_BASE_REALTIME,                   \
			  .clockid = CLOCK_REALTIME, .head = {}, .get_time = ktime_get_real, .offset = 0 }, \
			{ .cpu_base = nullptr, .index = HRTIMER_BASE_BOOTTIME,                   \
			  .clockid = CLOCK_BOOTTIME, .head = {}, .get_time = ktime_get_boottime, .offset = 0 }, \
			{ .cpu_base = nullptr, .index = HRTIMER_BASE_TAI,                        \
			  .clockid = CLOCK_TAI, .head = {}, .get_time = ktime_get_clocktai, .offset = 0 }, \
		},                                                                               \
	}

extern "C" {

DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases) = HRTIMER_CPU_BASE_INIT;

} // extern "C"

namespace {

constexpr ktime_t hrtimer_resolution = NSEC_PER_MSEC;	/* one tick */

/* Stands in a moving timer's base pointer; nobody ever locks it. */
hrtimer_cpu_base migration_cpu_base;
hrtimer_clock_base migration_base = {
	.cpu_base = &migration_cpu_base, .index = 0, .clockid = 0, .head = {}, .get_time = nullptr, .offset = 0,
};

void hrtimer_warn(int line)
{
	warn_slowpath_null("kernel/time/hrtimer", line);
}

int hrtimer_clockid_to_base(clockid_t clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return HRTIMER_BASE_REALTIME;
	case CLOCK_BOOTTIME:
		return HRTIMER_BASE_BOOTTIME;
	case CLOCK_TAI:
		return HRTIMER_BASE_TAI;
	default:
		return HRTIMER_BASE_MONOTONIC;
	}
}

hrtimer_clock_base *read_base(const hrtimer *timer)
{
	return __atomic_load_n(&timer->base, __ATOMIC_ACQUIRE);
}

bool hrtimer_callback_running(const hrtimer *timer)
{
	return timer->base->cpu_base->running == timer;
}

/* The sequence count around changes of running: even when stable. */
void seq_bump(hrtimer_cpu_base *cpu_base)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&cpu_base->seq, cpu_base->seq + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&cpu_base->seq, cpu_base->seq + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

hrtimer_clock_base *lock_hrtimer_base(const hrtimer *timer, unsigned long *flags)
	__acquires(timer->base->cpu_base->lock)
	__no_thread_safety_because("locks whichever base timer->base names once it stops changing")
{
	for (;;) {
		hrtimer_clock_base *base = read_base(timer);
		if (base != &migration_base) {
			raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (base == read_base(timer))
				return base;
			raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		__atomic_signal_fence(__ATOMIC_SEQ_CST);
	}
}

void unlock_hrtimer_base(const hrtimer *timer, unsigned long flags) __releases(timer->base->cpu_base->lock)
{
	raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, flags);
}

/* True when the timer became the earliest of its base. Lock held. */
bool enqueue_hrtimer(hrtimer *timer, hrtimer_clock_base *base)
{
	base->cpu_base->active_bases |= 1u << base->index;
	timer->state = HRTIMER_STATE_ENQUEUED;
	return timerqueue_add(&base->head, &timer->node);
}

void __remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, u8 newstate)
{
	const u8 state = timer->state;
	timer->state = newstate;
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	if (!timerqueue_del(&base->head, &timer->node))
		base->cpu_base->active_bases &= ~(1u << base->index);
}

/* restart keeps the enqueued state, so the timer counts as active throughout a re-arm. */
int remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, bool restart)
{
	if (!hrtimer_is_queued(timer))
		return 0;
	__remove_hrtimer(timer, base, restart ? timer->state : HRTIMER_STATE_INACTIVE);
	return 1;
}

/* Called with the old base's lock held; returns with the chosen base's lock held. */
hrtimer_clock_base *switch_hrtimer_base(hrtimer *timer, hrtimer_clock_base *base, bool pinned)
	__requires(timer->base->cpu_base->lock)
	__no_thread_safety_because("hands timer->base over from the old base's lock to the new base's")
{
	hrtimer_cpu_base *this_cpu_base = this_cpu_ptr(&hrtimer_bases);
	hrtimer_cpu_base *new_cpu_base = this_cpu_base;
	if (!pinned && this_cpu_base->migration_enabled)
		new_cpu_base = per_cpu_ptr(&hrtimer_bases, get_nohz_timer_target());

	hrtimer_clock_base *new_base = &new_cpu_base->clock_base[base->index];
	if (base == new_base)
		return base;
	/* A running callback may re-arm its timer: it stays where it runs. */
	if (hrtimer_callback_running(timer))
		return base;

	__atomic_store_n(&timer->base, &migration_base, __ATOMIC_RELEASE);
	raw_spin_unlock(&base->cpu_base->lock);
	raw_spin_lock(&new_base->cpu_base->lock);
	__atomic_store_n(&timer->base, new_base, __ATOMIC_RELEASE);
	return new_base;
}

void __run_hrtimer(hrtimer_cpu_base *cpu_base, hrtimer_clock_base *base, hrtimer *timer) __requires(cpu_base->lock)
{
	static bool running_warned;

	cpu_base->running = timer;
	seq_bump(cpu_base);
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE);
	enum hrtimer_restart (*fn)(hrtimer *) = timer->function;

	raw_spin_unlock(&cpu_base->lock);
	const enum hrtimer_restart restart = fn(timer);
	raw_spin_lock(&cpu_base->lock);

	/* The callback may have re-armed the timer itself: never queue it twice. */
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue_hrtimer(timer, base);

	seq_bump(cpu_base);
	if (cpu_base->running != timer && !running_warned) {
		running_warned = true;
		hrtimer_warn(1247);
	}
	cpu_base->running = nullptr;
}

void init_hrtimers_cpu(unsigned int cpu)
{
	hrtimer_cpu_base *cpu_base = per_cpu_ptr(&hrtimer_bases, cpu);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		cpu_base->clock_base[i].cpu_base = cpu_base;
		timerqueue_init_head(&cpu_base->clock_base[i].head);
	}
	cpu_base->cpu = cpu;
}

/* A dead CPU's timers move to this CPU's bases of the same clocks. This CPU's lock first. */
void migrate_hrtimers(unsigned int scpu)
{
	BUG_ON(cpumask_test_cpu(scpu, cpu_online_mask));
	tick_cancel_sched_timer(static_cast<int>(scpu));

	local_irq_disable();
	hrtimer_cpu_base *old_base = per_cpu_ptr(&hrtimer_bases, scpu);
	hrtimer_cpu_base *new_base = this_cpu_ptr(&hrtimer_bases);
	raw_spin_lock(&new_base->lock);
	/* A subclass for the lock validator: the dead CPU's lock is taken nowhere else meanwhile. */
	raw_spin_lock_nested(&old_base->lock, SINGLE_DEPTH_NESTING);

	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		hrtimer_clock_base *from = &old_base->clock_base[i];
		hrtimer_clock_base *to = &new_base->clock_base[i];
		while (timerqueue_entry *node = timerqueue_getnext(&from->head)) {
			hrtimer *timer = container_of(node, hrtimer, node);
			BUG_ON(hrtimer_callback_running(timer));
			__remove_hrtimer(timer, from, HRTIMER_STATE_ENQUEUED);
			timer->base = to;
			enqueue_hrtimer(timer, to);
		}
	}

	raw_spin_unlock(&old_base->lock);
	raw_spin_unlock(&new_base->lock);
	local_irq_enable();
}

int hrtimer_cpu_notify(notifier *, unsigned long action, void *hcpu)
{
	const unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		init_hrtimers_cpu(cpu);
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		migrate_hrtimers(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

notifier hrtimers_nb = { .callback = hrtimer_cpu_notify, .next = nullptr, .priority = 0 };

enum hrtimer_restart hrtimer_wakeup(hrtimer *timer)
{
	hrtimer_sleeper *t = container_of(timer, hrtimer_sleeper, timer);
	task_struct *task = t->task;
	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void hrtimer_start_expires(hrtimer *timer, enum hrtimer_mode mode)
{
	const ktime_t soft = hrtimer_get_softexpires(timer);
	hrtimer_start_range_ns(timer, soft, static_cast<u32>(hrtimer_get_expires(timer) - soft), mode);
}

/*
 * Sleeps on an armed-to-be sleeper until it fires or a signal comes; true
 * when the time passed.  The freezer need not wait for a task asleep here.
 */
bool do_nanosleep(hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	hrtimer_init_sleeper(t, current);
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_start_expires(&t->timer, mode);
		if (likely(__atomic_load_n(&t->task, __ATOMIC_ACQUIRE))) {
			current->flags |= PF_FREEZER_SKIP;
			schedule();
			current->flags &= ~PF_FREEZER_SKIP;
			/* FIXME: enter the refrigerator here when the system freezes, once the freezer exists. */
		}
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (__atomic_load_n(&t->task, __ATOMIC_ACQUIRE) && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	return !__atomic_load_n(&t->task, __ATOMIC_ACQUIRE);
}

/* 1 when the time left was stored, 0 when none is left, -EFAULT. */
long update_rmtp(const hrtimer *timer, user_ptr<timespec> rmtp)
{
	const ktime_t rem = hrtimer_get_expires(timer) - timer->base->get_time();
	if (rem <= 0)
		return 0;
	const timespec ts = ns_to_timespec(rem);
	if (copy_to_user(rmtp, &ts, sizeof(ts)))
		return -EFAULT;
	return 1;
}

void save_restart(restart_block *restart, const hrtimer *timer, user_ptr<timespec> rmtp)
{
	const u64 expires = static_cast<u64>(hrtimer_get_expires(timer));
	restart->fn = hrtimer_nanosleep_restart;
	restart->arg[0] = static_cast<unsigned long>(timer->base->clockid);
	restart->arg[1] = rmtp.uaddr();
	restart->arg[2] = static_cast<u32>(expires);
	restart->arg[3] = static_cast<u32>(expires >> 32);
}

} // namespace

extern "C" {

ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
	const ktime_t res = static_cast<ktime_t>(static_cast<u64>(lhs) + static_cast<u64>(rhs));
	if (res < 0 || res < lhs || res < rhs)
		return KTIME_MAX;
	return res;
}

s64 __ktime_divns(ktime_t kt, s64 div)
{
	const bool negative = kt < 0;
	u64 dclc = negative ? 0 - static_cast<u64>(kt) : static_cast<u64>(kt);
	u64 d = static_cast<u64>(div);
	/* Shift both until the divisor fits the 64-by-32 division. */
	while (d >> 32) {
		d >>= 1;
		dclc >>= 1;
	}
	const u64 q = div_u64(dclc, static_cast<u32>(d));
	return static_cast<s64>(negative ? 0 - q : q);
}

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	*timer = hrtimer{};
	hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	/* Relative realtime timers must not follow wall-clock jumps. */
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	timer->base = &cpu_base->clock_base[hrtimer_clockid_to_base(clock_id)];
	timerqueue_init(&timer->node);
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u32 range_ns, enum hrtimer_mode mode)
{
	unsigned long flags;
	hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);

	remove_hrtimer(timer, base, true);
	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, range_ns);

	hrtimer_clock_base *new_base = switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
	/* A new earliest timer on a tickless CPU: let it look at its next event again. */
	if (enqueue_hrtimer(timer, new_base) && new_base->cpu_base->nohz_active)
		wake_up_nohz_cpu(static_cast<int>(new_base->cpu_base->cpu));

	unlock_hrtimer_base(timer, flags);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	if (!hrtimer_active(timer))
		return 0;

	unsigned long flags;
	hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	int ret = -1;
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, base, false);
	unlock_hrtimer_base(timer, flags);
	return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);
		if (ret >= 0)
			return ret;
		__atomic_signal_fence(__ATOMIC_SEQ_CST);
	}
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	const ktime_t delta = now - hrtimer_get_expires(timer);
	if (delta < 0)
		return 0;
	if (hrtimer_is_queued(timer)) {
		hrtimer_warn(835);
		return 0;
	}
	if (interval < hrtimer_resolution)
		interval = hrtimer_resolution;

	u64 orun = 1;
	if (delta >= interval) {
		orun = static_cast<u64>(__ktime_divns(delta, interval));
		const ktime_t incr = static_cast<ktime_t>(orun) * interval;
		timer->node.expires = ktime_add_safe(timer->node.expires, incr);
		timer->_softexpires = ktime_add_safe(timer->_softexpires, incr);
		if (hrtimer_get_expires(timer) > now)
			return orun;
		/* Exactly on a period: one more, so the expiry lies after now. */
		orun++;
	}
	timer->node.expires = ktime_add_safe(timer->node.expires, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return orun;
}

ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	unsigned long flags;
	hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
	const ktime_t rem = hrtimer_get_expires(timer) - base->get_time();
	unlock_hrtimer_base(timer, flags);
	return rem;
}

bool hrtimer_active(const struct hrtimer *timer)
{
	const hrtimer_cpu_base *cpu_base;
	unsigned int seq;
	do {
		cpu_base = __atomic_load_n(&read_base(timer)->cpu_base, __ATOMIC_ACQUIRE);
		while ((seq = __atomic_load_n(&cpu_base->seq, __ATOMIC_ACQUIRE)) & 1)
			__atomic_signal_fence(__ATOMIC_SEQ_CST);
		if (__atomic_load_n(&timer->state, __ATOMIC_ACQUIRE) != HRTIMER_STATE_INACTIVE ||
		    __atomic_load_n(&cpu_base->running, __ATOMIC_ACQUIRE) == timer)
			return true;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (__atomic_load_n(&cpu_base->seq, __ATOMIC_RELAXED) != seq ||
		 cpu_base != __atomic_load_n(&read_base(timer)->cpu_base, __ATOMIC_ACQUIRE));
	return false;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
	sl->timer.function = hrtimer_wakeup;
	sl->task = task;
}

ktime_t hrtimer_get_next_event(void)
{
	hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
	ktime_t expires_next = KTIME_MAX;
	unsigned long flags;

	raw_spin_lock_irqsave(&cpu_base->lock, flags);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		if (!(cpu_base->active_bases & (1u << i)))
			continue;
		const hrtimer_clock_base *base = &cpu_base->clock_base[i];
		const timerqueue_entry *next = base->head.next;
		const ktime_t expires = next->expires - base->offset;
		if (expires < expires_next)
			expires_next = expires;
	}
	raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	/* A wall-clock change may have moved an offset past a realtime timer. */
	return expires_next < 0 ? 0 : expires_next;
}

void hrtimer_run_queues(void)
{
	hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);

	if (tick_check_oneshot_change(1))
		return;

	raw_spin_lock(&cpu_base->lock);
	const ktime_t now = ktime_get_update_offsets_now(&cpu_base->clock_was_set_seq,
							  &cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset,
							  &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset,
							  &cpu_base->clock_base[HRTIMER_BASE_TAI].offset);

	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		if (!(cpu_base->active_bases & (1u << i)))
			continue;
		hrtimer_clock_base *base = &cpu_base->clock_base[i];
		const ktime_t basenow = now + base->offset;
		while (timerqueue_entry *node = timerqueue_getnext(&base->head)) {
			hrtimer *timer = container_of(node, hrtimer, node);
			if (basenow < hrtimer_get_softexpires(timer))
				break;
			__run_hrtimer(cpu_base, base, timer);
		}
	}
	raw_spin_unlock(&cpu_base->lock);
}

void clock_was_set(void)
{
	/* Absolute realtime timers follow by themselves: their offset is refreshed every tick. */
	timerfd_clock_was_set();
}

void hrtimers_resume(void)
{
	static bool warned;
	if (!irqs_disabled() && !warned) {
		warned = true;
		warn_slowpath_fmt("kernel/time/hrtimer", 763, "hrtimers_resume() called with IRQs enabled!");
	}
}

void hrtimers_init(void)
{
	init_hrtimers_cpu(smp_processor_id());
	register_cpu_notifier(&hrtimers_nb);
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u32 range_ns, enum hrtimer_mode mode, clockid_t clock)
{
	if (!expires) {
		schedule();
		return -EINTR;
	}
	if (!*expires) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	hrtimer_sleeper t;
	hrtimer_init(&t.timer, clock, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, range_ns);
	hrtimer_init_sleeper(&t, current);
	hrtimer_start_range_ns(&t.timer, hrtimer_get_softexpires(&t.timer), range_ns, mode);

	if (likely(__atomic_load_n(&t.task, __ATOMIC_ACQUIRE)))
		schedule();

	hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return __atomic_load_n(&t.task, __ATOMIC_ACQUIRE) ? -EINTR : 0;
}

int schedule_hrtimeout_range(ktime_t *expires, u32 range_ns, enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, range_ns, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

long hrtimer_nanosleep(const struct timespec *rqtp, user_ptr<struct timespec> rmtp, enum hrtimer_mode mode,
		       clockid_t clockid)
{
	/* Real-time and deadline tasks get no slack. */
	u32 slack = static_cast<u32>(current->timer_slack_ns);
	if (current->prio < MAX_RT_PRIO)
		slack = 0;

	hrtimer_sleeper t;
	hrtimer_init(&t.timer, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, timespec_to_ns(rqtp), slack);
	if (do_nanosleep(&t, mode))
		return 0;

	/* Restarted with the same absolute time, or EINTR when a handler ran. */
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;

	if (rmtp.uaddr()) {
		long ret = update_rmtp(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}
	save_restart(&current->restart_block, &t.timer, rmtp);
	return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
	hrtimer_sleeper t;
	hrtimer_init(&t.timer, static_cast<clockid_t>(restart->arg[0]), HRTIMER_MODE_ABS);
	const ktime_t expires = static_cast<ktime_t>(static_cast<u64>(static_cast<u32>(restart->arg[2])) |
						     static_cast<u64>(static_cast<u32>(restart->arg[3])) << 32);
	hrtimer_set_expires_range_ns(&t.timer, expires, 0);
	if (do_nanosleep(&t, HRTIMER_MODE_ABS))
		return 0;

	const user_ptr<timespec> rmtp(restart->arg[1]);
	if (rmtp.uaddr()) {
		long ret = update_rmtp(&t.timer, rmtp);
		if (ret <= 0)
			return ret;
	}
	/* The block still holds the same expiry. */
	return -ERESTART_RESTARTBLOCK;
}

long sys_nanosleep(unsigned long rqtp, unsigned long rmtp)
{
	struct timespec tu;
	if (copy_from_user(&tu, user_ptr<timespec>(rqtp), sizeof(tu)))
		return -EFAULT;
	if (tu.tv_sec < 0 || static_cast<u32>(tu.tv_nsec) >= static_cast<u32>(NSEC_PER_SEC))
		return -EINVAL;
	return hrtimer_nanosleep(&tu, user_ptr<timespec>(rmtp), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

void usleep_range(unsigned long min, unsigned long max)
{
	/* Both in 32-bit arithmetic, as on the processor. */
	ktime_t expires = static_cast<u32>(min * 1000u);
	const u32 range = static_cast<u32>((max - min) * 1000u);
	__set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout_range(&expires, range, HRTIMER_MODE_REL);
}

} // extern "C"
