/*
 * Tickless idle.  Once the clock source runs by itself and the tick
 * device can be programmed for single events, a CPU switches to nohz
 * mode: its tick is then a one-shot event re-armed one period ahead on
 * every tick, and the idle loop may stop it until the next timer,
 * high-resolution timer, RCU or clock-source deadline.  Jiffies are then
 * counted from the monotonic clock (whole periods since the last update)
 * by whichever CPU ticks or wakes first; the CPU with the jiffies duty
 * gives it up when it stops its tick.  Idle and I/O-wait time is measured
 * from idle entry to the first interrupt or idle exit, and the ticks
 * skipped while idle are charged as idle time on the way out.
 *
 * Relies on the tick devices of tick-common.cpp, timekeeping, the timer
 * wheel's and hrtimers' next-event search, RCU's and irq-work's demands,
 * and the scheduler's load and balancing hooks.
 */
#include "tick-internal.h"

#include <vexor/bug.h>
#include <vexor/clockchips.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/irq_work.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/kernel_stat.h>
#include <vexor/loadavg.h>
#include <vexor/math64.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/softirq.h>
#include <vexor/string.h>
#include <vexor/timekeeping.h>
#include <vexor/timer.h>

#include "../sched/fair.h"

namespace {

/* Pending softirqs other than RCU's keep a CPU from going idle noisily. */
constexpr unsigned int SOFTIRQ_STOP_IDLE_MASK = ~(1u << RCU_SOFTIRQ);

int nohz_softirq_reports;

struct tick_sched *this_tick_sched()
{
	return this_cpu_ptr(&tick_cpu_sched);
}

void hrtimer_set_expires(struct hrtimer *timer, ktime_t t)
{
	hrtimer_set_expires_range_ns(timer, t, 0);
}

/* Called with interrupts off: idle time up to now goes to idle or I/O wait. */
void update_ts_time_stats(int cpu, struct tick_sched *ts, ktime_t now, u64 *last_update_time)
{
	if (ts->idle_accounting) {
		const ktime_t delta = now - ts->idle_entrytime;
		if (nr_iowait_cpu(cpu) > 0)
			ts->iowait_sleeptime += delta;
		else
			ts->idle_sleeptime += delta;
		ts->idle_entrytime = now;
	}
	if (last_update_time)
		*last_update_time = div_u64((u64)now, NSEC_PER_USEC);
}

void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
	update_ts_time_stats((int)smp_processor_id(), ts, now, nullptr);
	ts->idle_accounting = 0;
}

ktime_t tick_nohz_start_idle(struct tick_sched *ts)
{
	const ktime_t now = ktime_get();
	ts->idle_entrytime = now;
	ts->idle_accounting = 1;
	return now;
}

/* The next period after the one the stopped tick would have run. */
void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
	(void)hrtimer_cancel(&ts->period_timer);
	hrtimer_set_expires(&ts->period_timer, ts->last_tick);
	(void)hrtimer_forward(&ts->period_timer, now, tick_period);
	(void)tick_program_event(hrtimer_get_expires(&ts->period_timer), 1);
}

/* Brings jiffies up to date for an interrupt that woke the stopped tick. */
void tick_nohz_update_jiffies(ktime_t now)
{
	this_tick_sched()->idle_waketime = now;
	unsigned long flags;
	local_irq_save(flags);
	tick_do_update_jiffies64(now);
	local_irq_restore(flags);
}

bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
	if (unlikely(!cpu_online((unsigned int)cpu))) {
		if (cpu == tick_do_timer_cpu)
			tick_do_timer_cpu = TICK_DO_TIMER_NONE;
		return false;
	}
	if (unlikely(ts->nohz_mode == NOHZ_MODE_INACTIVE)) {
		ts->sleep_length = (ktime_t)NSEC_PER_MSEC;
		return false;
	}
	if (need_resched())
		return false;
	if (unlikely(local_softirq_pending())) {
		const unsigned int pending = local_softirq_pending();
		if (nohz_softirq_reports < 10 && (pending & SOFTIRQ_STOP_IDLE_MASK)) {
			pr_warn("NOHZ: local_softirq_pending %02x\n", pending);
			nohz_softirq_reports++;
		}
		return false;
	}
	return true;
}

/*
 * Decides how long this idle CPU may sleep and programs its device for
 * that.  Returns the programmed expiry, or 0 when the tick keeps running
 * (or was restarted).  Called with interrupts off.
 */
ktime_t tick_nohz_stop_sched_tick(struct tick_sched *ts, ktime_t now, int cpu)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->event_device;
	u64 basemono;
	unsigned long basejiff;
	unsigned int seq;
	do {
		seq = read_seqbegin(&jiffies_lock);
		basemono = (u64)last_jiffies_update;
		basejiff = jiffies;
	} while (read_seqretry(&jiffies_lock, seq));
	ts->last_jiffies = basejiff;

	u64 next_tick;
	u64 next_rcu = (u64)KTIME_MAX;
	if (rcu_needs_cpu(basemono, &next_rcu) || irq_work_needs_cpu()) {
		next_tick = basemono + (u64)NSEC_PER_MSEC;
	} else {
		const u64 next_tmr = get_next_timer_interrupt(basejiff, basemono);
		ts->next_timer = next_tmr;
		next_tick = next_rcu < next_tmr ? next_rcu : next_tmr;
	}

	ktime_t tick = 0;
	u64 delta = next_tick - basemono;
	if (delta <= (u64)NSEC_PER_MSEC) {
		/* Due within a period: keep ticking, or restart a stopped tick due now. */
		if (!ts->tick_stopped)
			goto out;
		if (delta == 0) {
			tick_nohz_restart(ts, now);
			goto out;
		}
	}

	/*
	 * The duty CPU must not sleep past the clock source's wrap; giving
	 * the duty up lets whichever CPU ticks next take it.  A CPU that
	 * gave it up and finds nobody took it keeps the limit.
	 */
	delta = timekeeping_max_deferment();
	if (cpu == tick_do_timer_cpu) {
		tick_do_timer_cpu = TICK_DO_TIMER_NONE;
		ts->had_jiffies_duty = 1;
	} else if (tick_do_timer_cpu != TICK_DO_TIMER_NONE) {
		delta = (u64)KTIME_MAX;
		ts->had_jiffies_duty = 0;
	} else if (!ts->had_jiffies_duty) {
		delta = (u64)KTIME_MAX;
	}

	u64 expires;
	if (delta < (u64)KTIME_MAX - basemono)
		expires = basemono + delta;
	else
		expires = (u64)KTIME_MAX;
	if (next_tick < expires)
		expires = next_tick;
	tick = (ktime_t)expires;

	if (ts->tick_stopped && tick == dev->next_event)
		goto out;

	if (!ts->tick_stopped) {
		nohz_balance_enter_idle(cpu);
		calc_load_enter_idle();
		ts->last_tick = hrtimer_get_expires(&ts->period_timer);
		ts->tick_stopped = 1;
	}

	/* Nothing to wait for: leave the device as it is (one more event at most). */
	if (unlikely(tick == KTIME_MAX))
		goto out;
	(void)tick_program_event(tick, 1);
out:
	ts->sleep_length = dev->next_event - now;
	return tick;
}

void __tick_nohz_idle_enter(struct tick_sched *ts)
{
	const int cpu = (int)smp_processor_id();
	const ktime_t now = tick_nohz_start_idle(ts);

	if (!can_stop_idle_tick(cpu, ts))
		return;
	const int was_stopped = ts->tick_stopped;
	ts->idle_calls++;
	const ktime_t expires = tick_nohz_stop_sched_tick(ts, now, cpu);
	if (expires > 0) {
		ts->idle_sleeps++;
		ts->idle_expires = expires;
	}
	if (!was_stopped && ts->tick_stopped)
		ts->idle_jiffies = ts->last_jiffies;
}

void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	update_cpu_load_nohz();
	calc_load_exit_idle();
	ts->tick_stopped = 0;
	ts->idle_exittime = now;
	tick_nohz_restart(ts, now);
}

void tick_nohz_account_idle_ticks(struct tick_sched *ts)
{
	const unsigned long ticks = jiffies - ts->idle_jiffies;
	if (ticks && ticks < 0x7fffffffUL)
		account_idle_ticks(ticks);
}

/* The tick in nohz mode: re-armed one period ahead unless the tick is stopped. */
void tick_nohz_handler(struct clock_event_device *dev)
{
	struct tick_sched *ts = this_tick_sched();
	const int cpu = (int)smp_processor_id();
	const ktime_t now = ktime_get();

	dev->next_event = KTIME_MAX;

	if (unlikely(tick_do_timer_cpu == TICK_DO_TIMER_NONE))
		tick_do_timer_cpu = cpu;
	if (tick_do_timer_cpu == cpu)
		tick_do_update_jiffies64(now);

	/* A tick taken idle with the tick stopped is charged idle now, not again on exit. */
	if (ts->tick_stopped && is_idle_task(current))
		ts->idle_jiffies++;
	update_process_times(tick_user_tick());

	if (unlikely(ts->tick_stopped))
		return;
	(void)hrtimer_forward(&ts->period_timer, now, tick_period);
	(void)tick_program_event(hrtimer_get_expires(&ts->period_timer), 1);
}

/* The first nohz period: from where jiffies were last counted. */
ktime_t tick_init_jiffy_update()
{
	write_seqlock(&jiffies_lock);
	if (last_jiffies_update == 0)
		last_jiffies_update = tick_next_period;
	const ktime_t period = last_jiffies_update;
	write_sequnlock(&jiffies_lock);
	return period;
}

void tick_nohz_switch_to_nohz()
{
	struct tick_sched *ts = this_tick_sched();
	if (!tick_nohz_enabled)
		return;
	if (tick_switch_to_oneshot(tick_nohz_handler))
		return;

	hrtimer_init(&ts->period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	const ktime_t next = tick_init_jiffy_update();
	(void)hrtimer_forward(&ts->period_timer, ktime_get(), tick_period);
	hrtimer_set_expires(&ts->period_timer, next);
	(void)tick_program_event(next, 1);

	ts->nohz_mode = NOHZ_MODE_LOWRES;
	if (!__atomic_fetch_or(&tick_nohz_active, 1ul, __ATOMIC_SEQ_CST))
		timers_update_migration(true);
}

u64 get_cpu_sleep_time_us(int cpu, u64 *last_update_time, bool iowait)
{
	if (!(__atomic_load_n(&tick_nohz_active, __ATOMIC_RELAXED) & 1))
		return ~0ull;
	struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
	const ktime_t now = ktime_get();
	ktime_t total;
	if (last_update_time) {
		update_ts_time_stats(cpu, ts, now, last_update_time);
		total = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
	} else {
		const bool waiting = nr_iowait_cpu(cpu) > 0;
		total = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
		if (ts->idle_accounting && waiting == iowait)
			total += now - ts->idle_entrytime;
	}
	return div_u64((u64)total, NSEC_PER_USEC);
}

int __init setup_tick_nohz(char *str)
{
	if (!strcmp(str, "off"))
		tick_nohz_enabled = 0;
	else if (!strcmp(str, "on"))
		tick_nohz_enabled = 1;
	else
		return 0;
	return 1;
}
__setup("nohz=", setup_tick_nohz);

} // namespace

extern "C" {

DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);
ktime_t last_jiffies_update;
/* Tickless idle unless "nohz=off" asks for the periodic tick. */
int tick_nohz_enabled = 1;
unsigned long tick_nohz_active;

void tick_do_update_jiffies64(ktime_t now)
{
	/* Unlocked first look: most interrupts find nothing to count. */
	if (now - last_jiffies_update < tick_period)
		return;

	write_seqlock(&jiffies_lock);
	ktime_t delta = now - last_jiffies_update;
	if (delta < tick_period) {
		write_sequnlock(&jiffies_lock);
		return;
	}
	delta -= tick_period;
	last_jiffies_update += tick_period;
	unsigned long ticks = 0;
	if (unlikely(delta >= tick_period)) {
		/* After a long idle: one division instead of a loop. */
		ticks = (unsigned long)div64_u64((u64)delta, (u64)tick_period);
		last_jiffies_update += (ktime_t)ticks * tick_period;
	}
	do_timer(ticks + 1);
	tick_next_period = last_jiffies_update + tick_period;
	write_sequnlock(&jiffies_lock);
	update_wall_time();
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *dev = td->event_device;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}
	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	return 0;
}

int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = this_tick_sched();

	if (!(__atomic_fetch_and(&ts->clocks_changed, ~1ul, __ATOMIC_SEQ_CST) & 1))
		return 0;
	if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;
	tick_nohz_switch_to_nohz();
	return 0;
}

bool tick_nohz_tick_stopped(void)
{
	return this_tick_sched()->tick_stopped != 0;
}

void tick_nohz_idle_enter(void)
{
	WARN_ON_ONCE(irqs_disabled());
	set_cpu_sd_state_idle();

	local_irq_disable();
	struct tick_sched *ts = this_tick_sched();
	ts->in_idle_loop = 1;
	__tick_nohz_idle_enter(ts);
	local_irq_enable();
}

/* Called from irq_exit with interrupts off, when the CPU stays idle. */
void tick_nohz_irq_exit(void)
{
	struct tick_sched *ts = this_tick_sched();
	if (ts->in_idle_loop)
		__tick_nohz_idle_enter(ts);
}

void tick_nohz_idle_exit(void)
{
	struct tick_sched *ts = this_tick_sched();

	local_irq_disable();
	WARN_ON_ONCE(!ts->in_idle_loop);
	ts->in_idle_loop = 0;

	ktime_t now = 0;
	if (ts->idle_accounting || ts->tick_stopped)
		now = ktime_get();
	if (ts->idle_accounting)
		tick_nohz_stop_idle(ts, now);
	if (ts->tick_stopped) {
		tick_nohz_restart_sched_tick(ts, now);
		tick_nohz_account_idle_ticks(ts);
	}
	local_irq_enable();
}

/* Interrupt entry on an idle CPU: stop measuring idle time, catch jiffies up. */
void tick_irq_enter(void)
{
	struct tick_sched *ts = this_tick_sched();
	if (!ts->idle_accounting && !ts->tick_stopped)
		return;
	const ktime_t now = ktime_get();
	if (ts->idle_accounting)
		tick_nohz_stop_idle(ts, now);
	if (ts->tick_stopped)
		tick_nohz_update_jiffies(now);
}

ktime_t tick_nohz_get_sleep_length(void)
{
	return this_tick_sched()->sleep_length;
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us(cpu, last_update_time, false);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us(cpu, last_update_time, true);
}

struct tick_sched *tick_get_tick_sched(int cpu)
{
	return &per_cpu(tick_cpu_sched, cpu);
}

/* A dead CPU's record starts over when the CPU comes back. */
void tick_cancel_sched_timer(int cpu)
{
	memset(&per_cpu(tick_cpu_sched, cpu), 0, sizeof(struct tick_sched));
}

} // extern "C"
