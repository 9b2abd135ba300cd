/*
 * Clock-event devices: programmable timers that raise an interrupt at a
 * requested time, registered by their drivers and chosen per CPU by the
 * tick layer.  The framework converts nanoseconds into device ticks,
 * programs the devices and moves them between their states.
 */
#pragma once

#include <vexor/ktime.h>
#include <vexor/list.h>
#include <vexor/types.h>

struct cpumask;
struct module;

/* Legacy modes set through set_mode. */
enum clock_event_mode {
	CLOCK_EVT_MODE_UNUSED = 0,
	CLOCK_EVT_MODE_SHUTDOWN = 1,
	CLOCK_EVT_MODE_PERIODIC = 2,
	CLOCK_EVT_MODE_ONESHOT = 3,
	CLOCK_EVT_MODE_RESUME = 4,
};

enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED = 0,
	CLOCK_EVT_STATE_SHUTDOWN = 1,
	CLOCK_EVT_STATE_PERIODIC = 2,
	CLOCK_EVT_STATE_ONESHOT = 3,
	CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

#define CLOCK_EVT_FEAT_PERIODIC 0x01
#define CLOCK_EVT_FEAT_ONESHOT  0x02
#define CLOCK_EVT_FEAT_KTIME    0x04
#define CLOCK_EVT_FEAT_C3STOP   0x08   /* stops in deep idle */
#define CLOCK_EVT_FEAT_DUMMY    0x10
#define CLOCK_EVT_FEAT_PERCPU   0x40

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *dev);
	int (*set_next_event)(unsigned long delta, struct clock_event_device *dev);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *dev);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	enum clock_event_mode mode;
	enum clock_event_state state;
	unsigned int features;
	unsigned long retries;
	void (*set_mode)(enum clock_event_mode mode, struct clock_event_device *dev);
	int (*set_state_periodic)(struct clock_event_device *dev);
	int (*set_state_oneshot)(struct clock_event_device *dev);
	int (*set_state_oneshot_stopped)(struct clock_event_device *dev);
	int (*set_state_shutdown)(struct clock_event_device *dev);
	int (*tick_resume)(struct clock_event_device *dev);
	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *dev);
	void (*resume)(struct clock_event_device *dev);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int bound_cpu;
	const struct cpumask *cpus;
	struct list_head list;
	struct module *owner;
};

#ifdef __cplusplus
extern "C" {
#endif

void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
void clockevents_config(struct clock_event_device *dev, u32 freq);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
/* Nanoseconds for a tick count, with the device's mult and shift, at least 1000. */
u64 clockevent_delta2ns(unsigned long ticks, struct clock_event_device *dev);
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
void clockevents_tick_resume(struct clock_event_device *dev);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev);
void clockevents_suspend(void);
void clockevents_resume(void);
void clockevents_handle_noop(struct clock_event_device *dev);
/* After a CPU died: its tick device is detached and its own devices forgotten, to be registered again at up. */
void tick_cleanup_dead_cpu(int cpu);
/* mult/shift converting counts at `from` Hz into units at `to` Hz, accurate for maxsec seconds. */
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);

#ifdef __cplusplus
}
#endif
