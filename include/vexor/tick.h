/*
 * The tick layer: each CPU's clock-event device driven as the 1000 Hz
 * tick, the jiffies duty and the jiffies sequence lock, the tickless mode
 * that stops an idle CPU's tick, and the hooks the idle loop and interrupt
 * entry call.
 */
#pragma once

#include <vexor/hrtimer.h>
#include <vexor/ktime.h>
#include <vexor/seqlock.h>
#include <vexor/types.h>

struct clock_event_device;

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
	struct clock_event_device *event_device;
	enum tick_device_mode mode;
};

#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2

enum tick_nohz_mode {
	NOHZ_MODE_INACTIVE = 0,
	NOHZ_MODE_LOWRES = 1,
	NOHZ_MODE_HIGHRES = 2,	/* a timer-queued mode this system never enters */
};

/*
 * A CPU's tickless state.  Touched only by its own CPU with interrupts
 * off, except bit 0 of clocks_changed (set from any CPU atomically) and the
 * idle statistics, which /proc readers take as they find them.
 */
struct tick_sched {
	struct hrtimer period_timer;	/* never queued: its expiry is the next period */
	unsigned long clocks_changed;	/* bit 0: re-check whether nohz mode is possible */
	int nohz_mode;			/* enum tick_nohz_mode */
	ktime_t last_tick;		/* period expiry when the tick stopped */
	int in_idle_loop;
	int tick_stopped;
	unsigned long idle_jiffies;	/* jiffies at the stop, plus ticks taken idle */
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	int idle_accounting;		/* idle time runs from idle_entrytime */
	ktime_t idle_entrytime;
	ktime_t idle_waketime;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	ktime_t sleep_length;
	unsigned long last_jiffies;
	u64 next_timer;
	ktime_t idle_expires;
	int had_jiffies_duty;
};

#ifdef __cplusplus
extern "C" {
#endif

extern seqlock_t jiffies_lock;
extern ktime_t tick_period;
extern ktime_t tick_next_period;
extern int tick_do_timer_cpu;
extern int tick_nohz_enabled;
extern unsigned long tick_nohz_active;

void tick_init(void);
void tick_check_new_device(struct clock_event_device *dev);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *dev);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_clock_notify(void);
void tick_oneshot_notify(void);
int tick_check_oneshot_change(int allow_nohz);
bool tick_nohz_tick_stopped(void);
void tick_suspend(void);
void tick_resume(void);
void tick_shutdown(unsigned int cpu);
void tick_handover_do_timer(void);
int tick_program_event(ktime_t expires, int force);
int tick_is_oneshot_available(void);
int tick_oneshot_mode_active(void);
struct tick_device *tick_get_device(int cpu);
u64 get_jiffies_64(void);
int tick_broadcast_oneshot_control(int state);
void tick_freeze(void);
void tick_unfreeze(void);

/* Tickless idle. */
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
ktime_t tick_nohz_get_sleep_length(void);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
struct tick_sched *tick_get_tick_sched(int cpu);
void tick_cancel_sched_timer(int cpu);

#ifdef __cplusplus
}
#endif
