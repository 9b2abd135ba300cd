/*
 * The timer wheel, the per-tick work of each CPU, and sleeping for a number
 * of ticks.
 *
 * Each CPU owns a timer base with five levels of buckets: level 1 has 256
 * buckets, one per jiffy of the next 256; levels 2-5 have 64 buckets each,
 * covering 2^14, 2^20, 2^26 jiffies and everything further.  A timer is
 * placed by its distance from the base's timer_jiffies; every 256 ticks one
 * bucket of the next level is cascaded back down.  Expired timers run in
 * the TIMER softirq of the base's CPU.  Adding and deleting are constant
 * time; a tick costs one level-1 bucket.
 *
 * Tick values are handled as 32-bit words whatever the width of long, and
 * ordered only by the sign of their difference.
 *
 * Relies on the softirq core, spin locks, the scheduler's nohz target and
 * wake-up calls, and the hrtimer and irq-work tick hooks.
 */
#include <vexor/mutex.h>
#ifndef VEXOR_HOST_TEST
#include <vexor/sysctl.h>
#endif
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/delay.h>
#include <vexor/dump_stack.h>
#include <vexor/hrtimer.h>
#include <vexor/irq_work.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/kernel_stat.h>
#include <vexor/math64.h>
#include <vexor/notifier.h>
#include <vexor/percpu.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/softirq.h>
#include <vexor/spinlock.h>
#include <vexor/time.h>
#include <vexor/timer.h>
#include "pending_time.h"

namespace {

constexpr unsigned int tvr_bits = 8;
constexpr unsigned int tvn_bits = 6;
constexpr unsigned int tvr_size = 1u << tvr_bits;
constexpr unsigned int tvn_size = 1u << tvn_bits;
constexpr u32 tvr_mask = tvr_size - 1;
constexpr u32 tvn_mask = tvn_size - 1;
constexpr u32 max_tvec_idx = 1u << (tvr_bits + 3 * tvn_bits);	/* beyond level 4 */
/* The default answer of the next-expiry search: as far as it looks. */
constexpr u32 next_timer_max_delta = (1u << 30) - 1;
constexpr u64 ktime_max = 0x7FFFFFFFFFFFFFFFull;

/*
 * One CPU's wheel.  lock guards every field; it is always taken with
 * interrupts disabled.  next_timer is valid only while after timer_jiffies.
 */
struct alignas(32) tvec_base {
	spinlock_t lock;
	timer_list *running_timer;	/* whose callback runs now, or null */
	u32 timer_jiffies;		/* next tick to process */
	u32 next_timer;			/* earliest non-deferrable expiry, cached */
	u32 active_timers;		/* pending non-deferrable timers */
	u32 all_timers;			/* all pending timers */
	unsigned int cpu;
	bool migration_enabled;
	bool nohz_active;
	hlist_head tv1[tvr_size];
	hlist_head tvn[4][tvn_size];	/* levels 2-5 */
};

/* Each CPU's wheel; other CPUs reach it only under its lock. */
DEFINE_PER_CPU(tvec_base, tvec_bases);

/* Set once the tick layer reported tickless mode (timers_update_migration(true)). */
bool timers_nohz_on;

bool timer_deferrable(const timer_list *timer)
{
	return timer->flags & TIMER_DEFERRABLE;
}

u32 now_jiffies()
{
	return static_cast<u32>(jiffies);
}

/* Warnings that name this file as the system names it, with the line its reports carry. */
void timer_warn(int line)
{
	warn_slowpath_null("kernel/time/timer", line);
}

void restore_preempt_count(unsigned int count)
{
	unsigned int now = preempt_count();
	if (now > count)
		__preempt_count_sub(now - count);
	else
		__preempt_count_add(count - now);
}

/* Puts the timer on the bucket its expiry selects; the counts are the caller's. */
void __internal_add_timer(tvec_base *base, timer_list *timer)
{
	const u32 expires = static_cast<u32>(timer->expires);
	const u32 idx = expires - base->timer_jiffies;
	hlist_head *vec;

	if (idx < tvr_size) {
		vec = &base->tv1[expires & tvr_mask];
	} else if (idx < 1u << (tvr_bits + tvn_bits)) {
		vec = &base->tvn[0][(expires >> tvr_bits) & tvn_mask];
	} else if (idx < 1u << (tvr_bits + 2 * tvn_bits)) {
		vec = &base->tvn[1][(expires >> (tvr_bits + tvn_bits)) & tvn_mask];
	} else if (idx < max_tvec_idx) {
		vec = &base->tvn[2][(expires >> (tvr_bits + 2 * tvn_bits)) & tvn_mask];
	} else if (static_cast<s32>(idx) < 0) {
		/* Due in the past: run at the next processing step. */
		vec = &base->tv1[base->timer_jiffies & tvr_mask];
	} else {
		vec = &base->tvn[3][(expires >> (tvr_bits + 3 * tvn_bits)) & tvn_mask];
	}
	hlist_add_head(&timer->entry, vec);
}

void internal_add_timer(tvec_base *base, timer_list *timer)
{
	/* An empty base's timer_jiffies may be stale: bring it up to now first. */
	if (!base->all_timers++)
		base->timer_jiffies = now_jiffies();

	__internal_add_timer(base, timer);

	if (!timer_deferrable(timer)) {
		const u32 expires = static_cast<u32>(timer->expires);
		if (!base->active_timers++ || time_before(expires, base->next_timer))
			base->next_timer = expires;
	}

	/* A tickless idle CPU must look at its next event again. */
	if (base->nohz_active && !timer_deferrable(timer) && base->cpu != smp_processor_id())
		wake_up_nohz_cpu(static_cast<int>(base->cpu));
}

void detach_timer(timer_list *timer, bool clear_pending)
{
	__hlist_del(&timer->entry);
	if (clear_pending)
		timer->entry.pprev = nullptr;
	timer->entry.next = reinterpret_cast<hlist_node *>(LIST_POISON2);
}

void detach_expired_timer(timer_list *timer, tvec_base *base)
{
	detach_timer(timer, true);
	if (!timer_deferrable(timer))
		base->active_timers--;
	base->all_timers--;
}

int detach_if_pending(timer_list *timer, tvec_base *base, bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;
	detach_timer(timer, clear_pending);
	if (!timer_deferrable(timer)) {
		base->active_timers--;
		/* Force a new search the next time the earliest expiry is asked for. */
		if (static_cast<u32>(timer->expires) == base->next_timer)
			base->next_timer = base->timer_jiffies;
	}
	if (!--base->all_timers)
		base->timer_jiffies = now_jiffies();
	return 1;
}

/*
 * Locks the base the timer's flags name.  The migrating bit means a requeue
 * is moving it: wait until it names its new base.
 */
tvec_base *lock_timer_base(timer_list *timer, unsigned long *flags)
	__no_thread_safety_because("returns with the lock of the base it returns, which has no name at the call")
{
	for (;;) {
		const u32 tf = __atomic_load_n(&timer->flags, __ATOMIC_ACQUIRE);
		if (!(tf & TIMER_MIGRATING)) {
			tvec_base *base = per_cpu_ptr(&tvec_bases, tf & TIMER_CPUMASK);
			spin_lock_irqsave(&base->lock, *flags);
			if (__atomic_load_n(&timer->flags, __ATOMIC_RELAXED) == tf)
				return base;
			spin_unlock_irqrestore(&base->lock, *flags);
		}
		__atomic_signal_fence(__ATOMIC_SEQ_CST);
	}
}

tvec_base *get_target_base(const tvec_base *base, bool pinned)
{
	if (pinned || !base->migration_enabled)
		return this_cpu_ptr(&tvec_bases);
	return per_cpu_ptr(&tvec_bases, get_nohz_timer_target());
}

int __mod_timer(timer_list *timer, u32 expires, bool pending_only, bool pinned)
	__no_thread_safety_because("holds the lock of the base lock_timer_base returned")
{
	BUG_ON(!timer->function);

	unsigned long flags;
	tvec_base *base = lock_timer_base(timer, &flags);

	int ret = detach_if_pending(timer, base, false);
	if (!ret && pending_only) {
		spin_unlock_irqrestore(&base->lock, flags);
		return 0;
	}

	tvec_base *new_base = get_target_base(base, pinned);
	/* A timer never leaves the base that runs its callback, so del_timer_sync finds it. */
	if (base != new_base && base->running_timer != timer) {
		__atomic_fetch_or(&timer->flags, TIMER_MIGRATING, __ATOMIC_RELEASE);
		spin_unlock(&base->lock);
		base = new_base;
		spin_lock(&base->lock);
		__atomic_store_n(&timer->flags, (timer->flags & ~TIMER_BASEMASK) | base->cpu, __ATOMIC_RELEASE);
	}

	timer->expires = expires;
	internal_add_timer(base, timer);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

/*
 * Lets the expiry slip by the slack, rounded to a value with the low bits
 * clear, so that nearby timers expire together and a re-armed timer often
 * keeps its expiry.
 */
u32 apply_slack(const timer_list *timer, u32 expires)
{
	u32 limit;
	if (timer->slack >= 0) {
		limit = expires + static_cast<u32>(timer->slack);
	} else {
		const s32 delta = static_cast<s32>(expires - now_jiffies());
		if (delta < 256)
			return expires;
		limit = expires + static_cast<u32>(delta >> 8);
	}
	const u32 mask = expires ^ limit;
	if (!mask)
		return expires;
	const unsigned int bit = 31u - static_cast<unsigned int>(__builtin_clz(mask));
	return limit & ~((1u << bit) - 1);
}

/* Moves one bucket of a higher level back down; returns its index. */
u32 cascade(tvec_base *base, hlist_head *tv, u32 index)
{
	hlist_head tv_list;
	hlist_move_list(&tv[index], &tv_list);

	timer_list *timer;
	hlist_node *tmp;
	hlist_for_each_entry_safe(timer, tmp, &tv_list, entry)
		__internal_add_timer(base, timer);
	return index;
}

u32 cascade_index(const tvec_base *base, unsigned int level)
{
	return (base->timer_jiffies >> (tvr_bits + level * tvn_bits)) & tvn_mask;
}

void call_timer_fn(void (*fn)(unsigned long), unsigned long data)
{
	static bool leak_warned;
	const unsigned int count = preempt_count();

	fn(data);

	if (count != preempt_count()) {
		if (!leak_warned) {
			leak_warned = true;
			warn_slowpath_fmt("kernel/time/timer", 1162, "timer: %pF preempt leak: %08x -> %08x\n",
					  reinterpret_cast<void *>(fn), count, preempt_count());
		}
		/* Repair it, or every later softirq runs with a wrong count. */
		restore_preempt_count(count);
	}
}

void __run_timers(tvec_base *base)
{
	if (time_before(now_jiffies(), base->timer_jiffies))
		return;

	local_irq_disable();
	spin_lock(&base->lock);
	while (time_after_eq(now_jiffies(), base->timer_jiffies)) {
		if (!base->all_timers) {
			base->timer_jiffies = now_jiffies();
			break;
		}

		const u32 index = base->timer_jiffies & tvr_mask;
		if (!index && !cascade(base, base->tvn[0], cascade_index(base, 0)) &&
		    !cascade(base, base->tvn[1], cascade_index(base, 1)) &&
		    !cascade(base, base->tvn[2], cascade_index(base, 2)))
			cascade(base, base->tvn[3], cascade_index(base, 3));

		++base->timer_jiffies;
		hlist_head work_list;
		hlist_move_list(&base->tv1[index], &work_list);

		while (!hlist_empty(&work_list)) {
			timer_list *timer = hlist_entry(work_list.first, timer_list, entry);
			void (*fn)(unsigned long) = timer->function;
			const unsigned long data = timer->data;
			const bool irqsafe = timer->flags & TIMER_IRQSAFE;

			base->running_timer = timer;
			detach_expired_timer(timer, base);

			if (irqsafe) {
				spin_unlock(&base->lock);
				call_timer_fn(fn, data);
				spin_lock(&base->lock);
			} else {
				spin_unlock(&base->lock);
				local_irq_enable();
				call_timer_fn(fn, data);
				local_irq_disable();
				spin_lock(&base->lock);
			}
		}
	}
	base->running_timer = nullptr;
	spin_unlock(&base->lock);
	local_irq_enable();
}

void run_timer_softirq(softirq_action *)
{
	__run_timers(this_cpu_ptr(&tvec_bases));
}

/*
 * The earliest non-deferrable expiry, from timer_jiffies on.  Level 1 is
 * exact; a bucket of a higher level holds timers of a whole range, so the
 * search goes on to the next level whenever the range found may still
 * contain something earlier.  Called with the base lock held.
 */
u32 __next_timer_interrupt(tvec_base *base)
{
	u32 timer_jiffies = base->timer_jiffies;
	u32 expires = timer_jiffies + next_timer_max_delta;
	bool found = false;
	timer_list *nte;

	u32 index = timer_jiffies & tvr_mask, slot = index;
	do {
		hlist_for_each_entry(nte, &base->tv1[slot], entry) {
			if (timer_deferrable(nte))
				continue;
			found = true;
			expires = static_cast<u32>(nte->expires);
			/* Wrapped round: the cascade buckets may hold an earlier one. */
			if (!index || slot < index)
				goto cascade;
			return expires;
		}
		slot = (slot + 1) & tvr_mask;
	} while (slot != index);

cascade:
	if (index)
		timer_jiffies += tvr_size - index;
	timer_jiffies >>= tvr_bits;

	for (unsigned int level = 0; level < 4; level++) {
		index = slot = timer_jiffies & tvn_mask;
		do {
			hlist_for_each_entry(nte, &base->tvn[level][slot], entry) {
				if (timer_deferrable(nte))
					continue;
				found = true;
				if (time_before(static_cast<u32>(nte->expires), expires))
					expires = static_cast<u32>(nte->expires);
			}
			if (found) {
				if (!index || slot < index)
					break;
				return expires;
			}
			slot = (slot + 1) & tvn_mask;
		} while (slot != index);

		if (index)
			timer_jiffies += tvn_size - index;
		timer_jiffies >>= tvn_bits;
	}
	return expires;
}

u64 cmp_next_hrtimer_event(u64 basem, u64 expires)
{
	const u64 nextevt = static_cast<u64>(hrtimer_get_next_event());
	if (expires <= nextevt)
		return expires;
	if (nextevt <= basem)
		return basem;
	/* The tick that expires it must really be due: round up to a whole tick. */
	return div_u64(nextevt + NSEC_PER_MSEC - 1, NSEC_PER_MSEC) * NSEC_PER_MSEC;
}

u32 round_jiffies_common(u32 j, int cpu, bool force_up)
{
	const u32 original = j;
	/* Spread the CPUs' whole seconds by 3 ticks each, so they do not all wake at once. */
	const u32 skew = static_cast<u32>(cpu) * 3;
	j += skew;
	const u32 rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= skew;
	return time_is_after_jiffies(j) ? j : original;
}

void init_timer_cpu(unsigned int cpu, u32 now)
{
	tvec_base *base = per_cpu_ptr(&tvec_bases, cpu);
	spin_lock_init(&base->lock);
	base->cpu = cpu;
	base->timer_jiffies = now;
	base->next_timer = now;
}

/*
 * A dead CPU's timers move to this CPU, keeping their expiry.  Only here
 * are two base locks held: this CPU's first.
 */
void migrate_timers(unsigned int cpu)
{
	BUG_ON(cpumask_test_cpu(cpu, cpu_online_mask));
	tvec_base *old_base = per_cpu_ptr(&tvec_bases, cpu);
	tvec_base *new_base = this_cpu_ptr(&tvec_bases);

	local_irq_disable();
	spin_lock(&new_base->lock);
	/* A subclass for the lock validator: the dead CPU's lock is taken nowhere else meanwhile. */
	spin_lock_nested(&old_base->lock, SINGLE_DEPTH_NESTING);
	BUG_ON(old_base->running_timer);

	auto move_list = [&](hlist_head *head) {
		while (!hlist_empty(head)) {
			timer_list *timer = hlist_entry(head->first, timer_list, entry);
			detach_timer(timer, false);
			timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
			internal_add_timer(new_base, timer);
		}
	};
	for (unsigned int i = 0; i < tvr_size; i++)
		move_list(&old_base->tv1[i]);
	for (unsigned int level = 0; level < 4; level++)
		for (unsigned int i = 0; i < tvn_size; i++)
			move_list(&old_base->tvn[level][i]);

	old_base->active_timers = 0;
	old_base->all_timers = 0;
	spin_unlock(&old_base->lock);
	spin_unlock(&new_base->lock);
	local_irq_enable();
}

int timer_cpu_notify(notifier *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN)
		migrate_timers(static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu)));
	return NOTIFY_OK;
}

notifier timers_nb = { .callback = timer_cpu_notify, .next = nullptr, .priority = 0 };

void process_timeout(unsigned long data)
{
	wake_up_process(reinterpret_cast<task_struct *>(data));
}

} // namespace

#ifndef VEXOR_HOST_TEST
namespace {

/* Serialises the row's writers with the migration update each of them makes. */
DEFINE_MUTEX(timer_keys_mutex);

} // namespace
#endif

extern "C" {

unsigned int sysctl_timer_migration = 1;

/* The host tests of the timer wheel have no sysctl layer. */
#ifndef VEXOR_HOST_TEST
int timer_migration_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&timer_keys_mutex);
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write)
		timers_update_migration(false);
	mutex_unlock(&timer_keys_mutex);
	return ret;
}
#endif

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name, void *key)
{
	(void)name;
	(void)key;
	timer->entry.pprev = nullptr;
	timer->flags = flags | smp_processor_id();
	timer->slack = -1;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	const u32 e = apply_slack(timer, static_cast<u32>(expires));
	/* Re-arming with the same expiry is common (network timers): no lock for it. */
	if (timer_pending(timer) && static_cast<u32>(timer->expires) == e)
		return 1;
	return __mod_timer(timer, e, false, false);
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, static_cast<u32>(expires), true, false);
}

int mod_timer_pinned(struct timer_list *timer, unsigned long expires)
{
	if (static_cast<u32>(timer->expires) == static_cast<u32>(expires) && timer_pending(timer))
		return 1;
	return __mod_timer(timer, static_cast<u32>(expires), false, true);
}

void add_timer(struct timer_list *timer)
{
	BUG_ON(timer_pending(timer));
	mod_timer(timer, timer->expires);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	BUG_ON(timer_pending(timer) || !timer->function);
	tvec_base *base = per_cpu_ptr(&tvec_bases, cpu);
	unsigned long flags;
	spin_lock_irqsave(&base->lock, flags);
	timer->flags = (timer->flags & ~TIMER_BASEMASK) | static_cast<u32>(cpu);
	internal_add_timer(base, timer);
	spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(struct timer_list *timer)
	__no_thread_safety_because("holds the lock of the base lock_timer_base returned")
{
	if (!timer_pending(timer))
		return 0;
	unsigned long flags;
	tvec_base *base = lock_timer_base(timer, &flags);
	int ret = detach_if_pending(timer, base, true);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int try_to_del_timer_sync(struct timer_list *timer)
	__no_thread_safety_because("holds the lock of the base lock_timer_base returned")
{
	unsigned long flags;
	tvec_base *base = lock_timer_base(timer, &flags);
	int ret = -1;
	if (base->running_timer != timer)
		ret = detach_if_pending(timer, base, true);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int del_timer_sync(struct timer_list *timer)
{
	/* Waiting in hard interrupt for a callback that runs with interrupts on can deadlock. */
	if (in_irq() && !(timer->flags & TIMER_IRQSAFE))
		timer_warn(1098);
	for (;;) {
		int ret = try_to_del_timer_sync(timer);
		if (ret >= 0)
			return ret;
		__atomic_signal_fence(__ATOMIC_SEQ_CST);
	}
}

void set_timer_slack(struct timer_list *timer, int slack_hz)
{
	timer->slack = slack_hz;
}

unsigned long __round_jiffies(unsigned long j, int cpu)
{
	return round_jiffies_common(static_cast<u32>(j), cpu, false);
}

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	const u32 j0 = now_jiffies();
	return round_jiffies_common(static_cast<u32>(j) + j0, cpu, false) - j0;
}

unsigned long round_jiffies(unsigned long j)
{
	return __round_jiffies(j, static_cast<int>(raw_smp_processor_id()));
}

unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, static_cast<int>(raw_smp_processor_id()));
}

unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
	return round_jiffies_common(static_cast<u32>(j), cpu, true);
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	const u32 j0 = now_jiffies();
	return round_jiffies_common(static_cast<u32>(j) + j0, cpu, true) - j0;
}

unsigned long round_jiffies_up(unsigned long j)
{
	return __round_jiffies_up(j, static_cast<int>(raw_smp_processor_id()));
}

unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, static_cast<int>(raw_smp_processor_id()));
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
	const unsigned int cpu = smp_processor_id();
	if (!cpumask_test_cpu(cpu, cpu_online_mask))
		return ktime_max;

	tvec_base *base = per_cpu_ptr(&tvec_bases, cpu);
	u64 expires = ktime_max;
	spin_lock(&base->lock);
	if (base->active_timers) {
		if (time_before_eq(base->next_timer, base->timer_jiffies))
			base->next_timer = __next_timer_interrupt(base);
		const u32 nextevt = base->next_timer;
		if (time_before(static_cast<u32>(basej), nextevt))
			expires = basem + static_cast<u64>(nextevt - static_cast<u32>(basej)) * NSEC_PER_MSEC;
		else
			expires = basem;
	}
	spin_unlock(&base->lock);
	return cmp_next_hrtimer_event(basem, expires);
}

void run_local_timers(void)
{
	hrtimer_run_queues();
	raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick)
{
	task_struct *p = current;
	account_process_tick(p, user_tick);
	run_local_timers();
	rcu_check_callbacks(user_tick);
	if (in_irq())
		irq_work_tick();
	scheduler_tick();
	run_posix_cpu_timers(p);
}

void init_timers(void)
{
	const u32 now = now_jiffies();
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		init_timer_cpu(cpu, now);
	register_cpu_notifier(&timers_nb);
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

void timers_update_migration(bool update_nohz)
{
	if (update_nohz)
		timers_nohz_on = true;
	const bool on = sysctl_timer_migration && timers_nohz_on;
	/*
	 * Nothing to change, unless tickless mode just began: nohz_active must
	 * be set even when migration stays off, or idle CPUs are never nudged.
	 */
	if (!update_nohz && this_cpu_ptr(&tvec_bases)->migration_enabled == on)
		return;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		per_cpu(tvec_bases, cpu).migration_enabled = on;
		per_cpu(hrtimer_bases, cpu).migration_enabled = on;
		if (!update_nohz)
			continue;
		per_cpu(tvec_bases, cpu).nohz_active = true;
		per_cpu(hrtimer_bases, cpu).nohz_active = true;
	}
}

long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		/* No time-out: the state the caller set decides whether this sleeps. */
		schedule();
		return MAX_SCHEDULE_TIMEOUT;
	}
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", static_cast<unsigned long>(timeout));
		dump_stack();
		current->state = TASK_RUNNING;
		return 0;
	}

	const u32 expire = static_cast<u32>(timeout) + now_jiffies();
	timer_list timer;
	setup_timer(&timer, process_timeout, reinterpret_cast<unsigned long>(current));
	__mod_timer(&timer, expire, false, false);
	schedule();
	del_timer_sync(&timer);

	const s32 left = static_cast<s32>(expire - now_jiffies());
	return left < 0 ? 0 : left;
}

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

void msleep(unsigned int msecs)
{
	/* One tick more: the current tick is partly over already. */
	long timeout = static_cast<long>(__msecs_to_jiffies(msecs)) + 1;
	while (timeout)
		timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	long timeout = static_cast<long>(__msecs_to_jiffies(msecs)) + 1;
	while (timeout && !signal_pending(current))
		timeout = schedule_timeout_interruptible(timeout);
	return jiffies_to_msecs(static_cast<unsigned long>(timeout));
}

} // extern "C"
