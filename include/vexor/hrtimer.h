/*
 * High-resolution timers: expiries in nanoseconds (ktime_t) on the
 * monotonic, realtime, boottime and TAI clocks.  This system runs them in
 * low-resolution mode: every tick runs, in hard-interrupt context, the
 * timers whose soft expiry has passed, so a timer fires at the first tick
 * at or after it.  A timer runs by its soft expiry and must have run by its
 * hard expiry (soft + range); each CPU keeps its timers in one ordered
 * queue per clock.  Also the sleeps built on them.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/hrtimer_types.h>
#include <vexor/cpumask.h>
#include <vexor/softirq.h>
#include <vexor/ktime.h>
#include <vexor/percpu.h>
#include <vexor/spinlock.h>
#include <vexor/time.h>
#include <vexor/timerqueue.h>
#include <vexor/types.h>

struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct restart_block;
struct task_struct;
template <typename T> class user_ptr;

/* Modes: bit 0 relative (else absolute), bit 1 pinned to the current CPU. */
enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0x0,
	HRTIMER_MODE_REL = 0x1,
	HRTIMER_MODE_PINNED = 0x2,
	HRTIMER_MODE_ABS_PINNED = 0x2,
	HRTIMER_MODE_REL_PINNED = 0x3,
};


#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

#define KTIME_MAX static_cast<ktime_t>(0x7FFFFFFFFFFFFFFFll)


/* A timer that wakes a task: hrtimer_wakeup clears task and wakes it. */
struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task;
};

enum hrtimer_base_type {
	HRTIMER_BASE_MONOTONIC,
	HRTIMER_BASE_REALTIME,
	HRTIMER_BASE_BOOTTIME,
	HRTIMER_BASE_TAI,
	HRTIMER_MAX_CLOCK_BASES,
};

/* One clock's queue on one CPU; offset from monotonic time is refreshed before each run. */
struct hrtimer_clock_base {
	struct hrtimer_cpu_base *cpu_base;
	int index;
	clockid_t clockid;
	struct timerqueue head;
	ktime_t (*get_time)(void);
	ktime_t offset;
};

/*
 * A CPU's record.  lock guards all four clock bases and the fields here;
 * seq is bumped around every change of running so that hrtimer_active can
 * read without the lock.
 */
struct __aligned(32) hrtimer_cpu_base {
	raw_spinlock_t lock;
	unsigned int seq;
	struct hrtimer *running;	/* whose callback runs now, or null */
	unsigned int cpu;
	unsigned int active_bases;	/* bit i: clock base i has queued timers */
	unsigned int clock_was_set_seq;
	bool migration_enabled;
	bool nohz_active;
	struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

/*
 * A high-resolution timer whose expiry runs function in the HI softirq
 * instead of hard-interrupt context; a restart result starts the timer
 * again with its stored expiry.
 */
struct tasklet_hrtimer {
	struct hrtimer timer;
	struct tasklet tasklet;
	enum hrtimer_restart (*function)(struct hrtimer *timer);
};

#ifdef __cplusplus
extern "C" {
#endif

/* A per-CPU variable: each CPU's timer bases; other CPUs reach them only under their lock. */
DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

/* Realtime with a relative mode becomes monotonic. */
void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
/* (Re)arms; any context, also from the timer's own callback. */
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u32 range_ns, enum hrtimer_mode mode);
/* 1 removed, 0 was not active, -1 its callback runs. */
int hrtimer_try_to_cancel(struct hrtimer *timer);
/* Waits for a running callback; not from the callback itself. */
int hrtimer_cancel(struct hrtimer *timer);
/* Moves a non-queued timer's expiry past now; returns the intervals added. */
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
/* Queued or its callback runs; lock-free. */
bool hrtimer_active(const struct hrtimer *timer);
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);
/* The earliest hard expiry of this CPU's timers, monotonic ns. */
ktime_t hrtimer_get_next_event(void);
/* The tick, hard-interrupt context: runs the due timers. */
void hrtimer_run_queues(void);
/* Timekeeping, after the wall clock jumped. */
void clock_was_set(void);
void hrtimers_resume(void);
void hrtimers_init(void);

/* The sum, or KTIME_MAX when it overflows. */
ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs);
s64 __ktime_divns(ktime_t kt, s64 div);

/* Sleeps of the current task; 0 when the time expired, -EINTR when woken earlier. */
int schedule_hrtimeout_range_clock(ktime_t *expires, u32 range_ns, enum hrtimer_mode mode, clockid_t clock);
int schedule_hrtimeout_range(ktime_t *expires, u32 range_ns, enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode);

/*
 * Sleeps interruptibly until *rqtp on the clock: 0 when the time passed.
 * Interrupted, a relative sleep stores the time left at rmtp (unless null)
 * and the absolute hard expiry in the task's restart block and returns
 * -ERESTART_RESTARTBLOCK; an absolute one returns -ERESTARTNOHAND.
 */
long hrtimer_nanosleep(const struct timespec *rqtp, user_ptr<struct timespec> rmtp, enum hrtimer_mode mode,
		       clockid_t clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);
long sys_nanosleep(unsigned long rqtp, unsigned long rmtp);

void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer, enum hrtimer_restart (*function)(struct hrtimer *),
			  clockid_t which_clock, enum hrtimer_mode mode);

#ifdef __cplusplus
}
#endif

static inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}

static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t tim, u32 range_ns)
{
	timer->_softexpires = tim;
	timer->node.expires = ktime_add_safe(tim, static_cast<ktime_t>(range_ns));
}

static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer)
{
	return timer->node.expires;
}

static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer)
{
	return timer->_softexpires;
}

static inline bool hrtimer_is_queued(const struct hrtimer *timer)
{
	return timer->state & HRTIMER_STATE_ENQUEUED;
}
