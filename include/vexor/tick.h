/*
 * The tick layer: each CPU's clock-event device driven as the 1000 Hz
 * tick, the jiffies duty and the jiffies sequence lock, and the hooks the
 * idle loop and interrupt entry call.
 */
#pragma once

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

#ifdef __cplusplus
extern "C" {
#endif

extern seqlock_t jiffies_lock;
extern ktime_t tick_period;
extern ktime_t tick_next_period;
extern int tick_do_timer_cpu;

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

#ifdef __cplusplus
}
#endif
