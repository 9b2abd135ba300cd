/*
 * What the periodic tick (tick-common.cpp) and the tickless layer
 * (tick-sched.cpp) share: the per-CPU tick devices and tickless records,
 * the jiffies catch-up, and the per-tick work both handlers run.
 */
#pragma once

#include <vexor/percpu.h>
#include <vexor/tick.h>

struct clock_event_device;

#ifdef __cplusplus
extern "C" {
#endif

DECLARE_PER_CPU(struct tick_device, tick_cpu_device);
DECLARE_PER_CPU(struct tick_sched, tick_cpu_sched);

/* ktime up to which ticks are counted into jiffies_64 in nohz mode (jiffies_lock). */
extern ktime_t last_jiffies_update;

/* Counts the whole periods between last_jiffies_update and now; takes jiffies_lock. */
void tick_do_update_jiffies64(ktime_t now);
/* One tick's accounting: whether the interrupted context was user mode. */
int tick_user_tick(void);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
void tick_setup_periodic(struct clock_event_device *dev);

#ifdef __cplusplus
}
#endif
