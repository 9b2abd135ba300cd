/*
 * Alarm timers: timers on the real-time or boot-time clock meant to wake
 * the system from suspend.  No real-time-clock device is attached to them
 * here, so they run as hrtimers on those clocks, kept besides in one
 * ordered queue per clock.  Any context; alarm_cancel spins, never sleeps.
 */
#pragma once

#include <vexor/hrtimer.h>
#include <vexor/timerqueue.h>
#include <vexor/types.h>

enum alarmtimer_type {
	ALARM_REALTIME,
	ALARM_BOOTTIME,
	ALARM_NUMTYPE,
};

enum alarmtimer_restart {
	ALARMTIMER_NORESTART,
	ALARMTIMER_RESTART,
};

#define ALARMTIMER_STATE_INACTIVE	0x00
#define ALARMTIMER_STATE_ENQUEUED	0x01

/* Embedded by its user; node and state change under the base lock of its type. */
struct alarm {
	struct timerqueue_entry node;	/* the expiry, absolute on the type's clock */
	struct hrtimer timer;
	enum alarmtimer_restart (*function)(struct alarm *, ktime_t now);
	enum alarmtimer_type type;
	int state;
	void *data;
};

struct rtc_device;

#ifdef __cplusplus
extern "C" {
#endif

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
void alarm_start(struct alarm *alarm, ktime_t start);
void alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
/* 1 removed, 0 not queued, -1 its callback runs. */
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);
struct rtc_device *alarmtimer_get_rtcdev(void);

#ifdef __cplusplus
}
#endif
