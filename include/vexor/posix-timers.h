/*
 * POSIX interval timers and the clock table behind the clock and timer
 * system calls.  A timer (k_itimer) belongs to one thread group, is found
 * by (signal record, id) in a global hash and reports expiry with its own
 * preallocated sigqueue entry.  Clocks are k_clock operation tables indexed
 * by clock id; negative ids are CPU-time clocks, except those whose low
 * three bits are 3, which name a dynamic clock by file descriptor.
 */
#pragma once

#include <vexor/hrtimer_types.h>
#include <vexor/list.h>
#include <vexor/rcupdate.h>
#include <vexor/spinlock.h>
#include <vexor/time.h>
#include <uapi/time.h>
#include <asm/uaccess.h>

struct pid;
struct restart_block;
struct signal_struct;
struct sigqueue;
struct siginfo;
struct task_struct;
struct task_cputime;
struct timex;

typedef int timer_t;

#define CPUCLOCK_PROF		0
#define CPUCLOCK_VIRT		1
#define CPUCLOCK_SCHED		2
#define CPUCLOCK_MAX		3
#define CLOCKFD			CPUCLOCK_MAX
#define CLOCKFD_MASK		(CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK)
#define CPUCLOCK_CLOCK_MASK	3
#define CPUCLOCK_PERTHREAD_MASK	4

constexpr inline int CPUCLOCK_PID(clockid_t clock) { return ~(clock >> 3); }
constexpr inline bool CPUCLOCK_PERTHREAD(clockid_t clock) { return (clock & CPUCLOCK_PERTHREAD_MASK) != 0; }
constexpr inline int CPUCLOCK_WHICH(clockid_t clock) { return clock & CPUCLOCK_CLOCK_MASK; }
constexpr inline clockid_t MAKE_PROCESS_CPUCLOCK(int pid, int clock) { return (~pid << 3) | clock; }
constexpr inline clockid_t MAKE_THREAD_CPUCLOCK(int tid, int clock)
{
	return MAKE_PROCESS_CPUCLOCK(tid, clock) | CPUCLOCK_PERTHREAD_MASK;
}
static inline clockid_t FD_TO_CLOCKID(int fd) { return (~fd << 3) | CLOCKFD; }
static inline int CLOCKID_TO_FD(clockid_t clk) { return ~(clk >> 3); }

#define MAX_CLOCKS 16

/* Result of a timer_set or timer_del whose expiry runs on another CPU: look up again and retry. */
#define TIMER_RETRY 1

/*
 * The CPU-timer part of a timer.  entry and expires change under the
 * target's siglock; firing is 1 while the tick carries the timer on its
 * firing list, -1 when a set or delete gave way to that.
 */
struct cpu_timer_list {
	struct list_head entry;
	u64 expires, incr;	/* jiffies (PROF, VIRT) or ns (SCHED) */
	struct task_struct *task;	/* counted */
	int firing;
};

/*
 * A POSIX timer.  Key: (h) the id hash lock, (s) the owner's siglock,
 * (i) it_lock, taken with interrupts off (the expiry takes it in the tick).
 */
struct k_itimer {
	struct list_head list;		/* (s) in signal_struct::posix_timers */
	struct hlist_node t_hash;	/* (h) */
	spinlock_t it_lock;
	clockid_t it_clock;
	timer_t it_id;
	int it_overrun;			/* (i) since the last signal; -1 once queued */
	int it_overrun_last;		/* (i) reported with the last delivered signal */
	int it_requeue_pending;		/* (i) bit 0: a periodic signal is queued */
	int it_sigev_notify;
	struct signal_struct *it_signal;	/* (i) null once deleted */
	struct pid *it_pid;		/* the target, counted */
	struct sigqueue *sigq;		/* null for the stack timer of a CPU-clock sleep */
	struct task_struct *it_process;	/* that sleeper, woken at expiry */
	union {
		struct {
			struct hrtimer timer;
			ktime_t interval;
		} real;
		struct cpu_timer_list cpu;
	} it;
	struct rcu_head rcu;
};

/*
 * The operations of a clock.  A clock is valid when it has clock_getres;
 * a missing entry means the call is refused (-EINVAL for clock_set,
 * -EOPNOTSUPP for clock_adj, timer_create and nsleep).  All run in process
 * context; timer_set, timer_del and timer_get with the timer's it_lock
 * held and interrupts off, and timer_set and timer_del return TIMER_RETRY
 * when the expiry runs now.
 */
struct k_clock {
	int (*clock_getres)(const clockid_t which_clock, struct timespec *tp);
	int (*clock_set)(const clockid_t which_clock, const struct timespec *tp);
	int (*clock_get)(const clockid_t which_clock, struct timespec *tp);
	int (*clock_adj)(const clockid_t which_clock, struct timex *tx);
	int (*timer_create)(struct k_itimer *timer);
	int (*nsleep)(const clockid_t which_clock, int flags, struct timespec *rqtp, user_ptr<struct timespec> rmtp);
	long (*nsleep_restart)(struct restart_block *restart);
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
			 struct itimerspec *old_setting);
	int (*timer_del)(struct k_itimer *timr);
	void (*timer_get)(struct k_itimer *timr, struct itimerspec *cur_setting);
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct k_clock clock_posix_cpu;
extern const struct k_clock clock_posix_dynamic;

void posix_timers_register_clock(const clockid_t clock_id, const struct k_clock *new_clock);
/* Non-zero when the signal was not queued because it is ignored. */
int posix_timer_event(struct k_itimer *timr, int si_private);
void exit_itimers(struct signal_struct *sig);

/* CPU-time timers (kernel/time/posix-cpu-timers.cpp). */
void posix_cpu_timer_schedule(struct k_itimer *timer);
void run_posix_cpu_timers(struct task_struct *task);
void posix_cpu_timers_exit(struct task_struct *task);
void posix_cpu_timers_exit_group(struct task_struct *task);
/* Siglock held; kind PROF or VIRT; newval relative in, absolute out; oldval absolute in, remaining out. */
void set_process_cpu_timer(struct task_struct *task, unsigned int clock_idx, u64 *newval, u64 *oldval);
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times);

long sys_timer_create(clockid_t which_clock, unsigned long timer_event_spec, unsigned long created_timer_id);
long sys_timer_settime(timer_t timer_id, int flags, unsigned long new_setting, unsigned long old_setting);
long sys_timer_gettime(timer_t timer_id, unsigned long setting);
long sys_timer_getoverrun(timer_t timer_id);
long sys_timer_delete(timer_t timer_id);
long sys_clock_settime(clockid_t which_clock, unsigned long tp);
long sys_clock_gettime(clockid_t which_clock, unsigned long tp);
long sys_clock_getres(clockid_t which_clock, unsigned long tp);
long sys_clock_adjtime(clockid_t which_clock, unsigned long utx);
long sys_clock_nanosleep(clockid_t which_clock, int flags, unsigned long rqtp, unsigned long rmtp);
long clock_nanosleep_restart(struct restart_block *restart_block);

/* Interval timers and alarm (kernel/time/itimer.cpp). */
int do_getitimer(int which, struct itimerval *value);
int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
unsigned int alarm_setitimer(unsigned int seconds);
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
long sys_getitimer(int which, unsigned long value);
long sys_setitimer(int which, unsigned long value, unsigned long ovalue);
long sys_alarm(unsigned int seconds);

#ifdef __cplusplus
}
#endif
