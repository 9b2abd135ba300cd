/*
 * Alarm timers on the real-time and boot-time clocks.  With no
 * real-time-clock device to program for a wake-up, an alarm is an hrtimer
 * on its clock plus a place in the clock's ordered queue (what a suspend
 * would program the device from).  The POSIX clocks CLOCK_REALTIME_ALARM
 * and CLOCK_BOOTTIME_ALARM are registered but refuse all but timer_get:
 * alarms serve timer files only.  The "alarmtimer" platform driver and
 * device, whose suspend does nothing, join when the platform bus exists.
 */
#include <vexor/alarmtimer.h>

#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <asm/processor.h>
#include <vexor/posix-timers.h>
#include <vexor/spinlock.h>
#include <vexor/timekeeping.h>

namespace {

/* One per type.  lock guards timerqueue and the alarms' queued state. */
struct alarm_base {
	spinlock_t lock;
	struct timerqueue timerqueue;
	ktime_t (*gettime)(void);
	clockid_t base_clockid;
};

struct alarm_base alarm_bases[ALARM_NUMTYPE];

void alarmtimer_enqueue(struct alarm_base *base, struct alarm *alarm)
{
	if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
		(void)timerqueue_del(&base->timerqueue, &alarm->node);
	(void)timerqueue_add(&base->timerqueue, &alarm->node);
	alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(struct alarm_base *base, struct alarm *alarm)
{
	if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
		return;
	(void)timerqueue_del(&base->timerqueue, &alarm->node);
	alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
	struct alarm *alarm = container_of(timer, struct alarm, timer);
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;

	spin_lock_irqsave(&base->lock, flags);
	alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);

	int restart = ALARMTIMER_NORESTART;
	if (alarm->function)
		restart = alarm->function(alarm, base->gettime());

	enum hrtimer_restart ret = HRTIMER_NORESTART;
	spin_lock_irqsave(&base->lock, flags);
	if (restart != ALARMTIMER_NORESTART) {
		hrtimer_set_expires_range_ns(&alarm->timer, alarm->node.expires, 0);
		alarmtimer_enqueue(base, alarm);
		ret = HRTIMER_RESTART;
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int alarm_clock_getres(const clockid_t, struct timespec *)
{
	return -EINVAL;
}

int alarm_clock_get(const clockid_t, struct timespec *)
{
	return -EINVAL;
}

int alarm_timer_create(struct k_itimer *)
{
	return -ENOTSUPP;
}

int alarm_timer_nsleep(const clockid_t, int, struct timespec *, user_ptr<struct timespec>)
{
	return -ENOTSUPP;
}

int alarm_timer_set(struct k_itimer *, int, struct itimerspec *, struct itimerspec *)
{
	return -ENOTSUPP;
}

int alarm_timer_del(struct k_itimer *)
{
	return -ENOTSUPP;
}

/* Never reached while alarm_timer_create refuses; kept to the contract of the table. */
void alarm_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
	const ktime_t relative = hrtimer_get_expires(&timr->it.real.timer) - timr->it.real.timer.base->get_time();
	cur_setting->it_interval = ns_to_timespec(timr->it.real.interval);
	cur_setting->it_value = relative > 0 ? ns_to_timespec(relative) : timespec{ 0, 0 };
}

int __init alarmtimer_init()
{
	static constexpr struct k_clock alarm_clock = {
		.clock_getres = alarm_clock_getres,
		.clock_get = alarm_clock_get,
		.timer_create = alarm_timer_create,
		.nsleep = alarm_timer_nsleep,
		.timer_set = alarm_timer_set,
		.timer_del = alarm_timer_del,
		.timer_get = alarm_timer_get,
	};
	posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
	posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

	alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
	alarm_bases[ALARM_REALTIME].gettime = ktime_get_real;
	alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
	alarm_bases[ALARM_BOOTTIME].gettime = ktime_get_boottime;
	for (struct alarm_base &base : alarm_bases) {
		timerqueue_init_head(&base.timerqueue);
		spin_lock_init(&base.lock);
	}
	return 0;
}
device_initcall(alarmtimer_init);

} // namespace

extern "C" {

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
	timerqueue_init(&alarm->node);
	hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	alarm->timer.function = alarmtimer_fired;
	alarm->function = function;
	alarm->type = type;
	alarm->state = ALARMTIMER_STATE_INACTIVE;
}

void alarm_start(struct alarm *alarm, ktime_t start)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	spin_lock_irqsave(&base->lock, flags);
	alarm->node.expires = start;
	alarmtimer_enqueue(base, alarm);
	hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
	spin_unlock_irqrestore(&base->lock, flags);
}

void alarm_start_relative(struct alarm *alarm, ktime_t start)
{
	alarm_start(alarm, ktime_add_safe(start, alarm_bases[alarm->type].gettime()));
}

void alarm_restart(struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	spin_lock_irqsave(&base->lock, flags);
	hrtimer_set_expires_range_ns(&alarm->timer, alarm->node.expires, 0);
	hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
	alarmtimer_enqueue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
}

int alarm_try_to_cancel(struct alarm *alarm)
{
	struct alarm_base *base = &alarm_bases[alarm->type];
	unsigned long flags;
	spin_lock_irqsave(&base->lock, flags);
	const int ret = hrtimer_try_to_cancel(&alarm->timer);
	if (ret >= 0)
		alarmtimer_dequeue(base, alarm);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int alarm_cancel(struct alarm *alarm)
{
	for (;;) {
		const int ret = alarm_try_to_cancel(alarm);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
	const ktime_t delta = now - alarm->node.expires;
	if (delta < 0)
		return 0;
	u64 overrun = 1;
	if (delta >= interval) {
		overrun = static_cast<u64>(__ktime_divns(delta, interval));
		alarm->node.expires += static_cast<ktime_t>(overrun) * interval;
		if (alarm->node.expires > now)
			return overrun;
		/* Exactly on a period: one more, so that the expiry lies after now. */
		overrun++;
	}
	alarm->node.expires += interval;
	return overrun;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
	return alarm_forward(alarm, alarm_bases[alarm->type].gettime(), interval);
}

ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
	return alarm->node.expires - alarm_bases[alarm->type].gettime();
}

struct rtc_device *alarmtimer_get_rtcdev(void)
{
	return nullptr;
}

} // extern "C"
