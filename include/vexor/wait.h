/*
 * Wait queues: a list of entries behind a spin lock, each naming a sleeping
 * task and the function that wakes it.  The sleeper queues itself, sets its
 * sleep state, tests its condition and calls schedule; a waker changes the
 * condition and then walks the queue.  Exclusive entries sit behind the
 * non-exclusive ones, so a wake-up with a count hands off to that many
 * exclusive sleepers while every non-exclusive one is woken.
 *
 * Also the hashed waits on one bit of a word and on an atomic counter
 * reaching zero (vexor/wait_bit.h), and the wait-event forms that callers
 * expand in place.  Relies on the spin lock and the scheduler's sleep and
 * wake-up calls (vexor/sched.h).
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/spinlock.h>

struct task_struct;
struct wait_queue_entry;

/* Called with the queue lock held and interrupts off; returns non-zero when it woke a task. */
typedef int (*wait_queue_func_t)(struct wait_queue_entry *entry, unsigned int mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01u
#define WQ_FLAG_WOKEN     0x02u

/*
 * One sleeper, normally on its own stack.  An entry whose link points to
 * itself is on no queue.  Fields are guarded by the lock of the queue the
 * entry is on; flags' woken bit is also set by woken_wake_function.
 */
struct wait_queue_entry {
	unsigned int flags;
	struct task_struct *task;
	wait_queue_func_t func;
	struct list_head entry;
};

/* lock guards task_list and is always taken with interrupts saved and disabled. */
struct waitqueue_head {
	spinlock_t lock;
	struct list_head task_list;
};

typedef struct waitqueue_head wait_queue_head_t;
typedef struct wait_queue_entry wait_queue_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) \
	{ .lock = __SPIN_LOCK_UNLOCKED(name.lock), .task_list = LIST_HEAD_INIT((name).task_list) }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct waitqueue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

/* Modes: the sleep states a wake-up wakes. */
#define __WAKE_INTERRUPTIBLE   1u
#define __WAKE_NORMAL          3u	/* interruptible and uninterruptible */

/* The value a wait gives back when a signal cut it short: restart the system call. */
#define __WAIT_RESTARTSYS (-512)

#ifdef __cplusplus
extern "C" {
#endif

void __init_waitqueue_head(struct waitqueue_head *head, const char *name, void *key);
void add_wait_queue(struct waitqueue_head *head, struct wait_queue_entry *entry);
void add_wait_queue_exclusive(struct waitqueue_head *head, struct wait_queue_entry *entry);
void remove_wait_queue(struct waitqueue_head *head, struct wait_queue_entry *entry);

void prepare_to_wait(struct waitqueue_head *head, struct wait_queue_entry *entry, int state);
void prepare_to_wait_exclusive(struct waitqueue_head *head, struct wait_queue_entry *entry, int state);
[[nodiscard]] long prepare_to_wait_event(struct waitqueue_head *head, struct wait_queue_entry *entry, int state);
void finish_wait(struct waitqueue_head *head, struct wait_queue_entry *entry);
void abort_exclusive_wait(struct waitqueue_head *head, struct wait_queue_entry *entry, unsigned int mode,
			  void *key);
long wait_woken(struct wait_queue_entry *entry, unsigned int mode, long timeout);

void __wake_up(struct waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key);
/* Called with head->lock held. */
void __wake_up_locked(struct waitqueue_head *head, unsigned int mode, int nr);
void __wake_up_locked_key(struct waitqueue_head *head, unsigned int mode, void *key);
void __wake_up_sync_key(struct waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync(struct waitqueue_head *head, unsigned int mode, int nr_exclusive);

/* The scheduler's wake function: wakes entry's task if its state is in mode. */
int default_wake_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *key);
int woken_wake_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *key);

#ifdef __cplusplus
}
#endif

#define init_waitqueue_head(head) __init_waitqueue_head((head), #head, nullptr)

static inline void init_waitqueue_entry(struct wait_queue_entry *entry, struct task_struct *task)
{
	entry->flags = 0;
	entry->task = task;
	entry->func = default_wake_function;
	INIT_LIST_HEAD(&entry->entry);
}

static inline void init_waitqueue_func_entry(struct wait_queue_entry *entry, wait_queue_func_t func)
{
	entry->flags = 0;
	entry->task = nullptr;
	entry->func = func;
	INIT_LIST_HEAD(&entry->entry);
}

/* Unlocked: the caller must order its condition change before this test. */
static inline bool waitqueue_active(const struct waitqueue_head *head)
{
	return !list_empty(&head->task_list);
}

/* Called with head->lock held. */
static inline void __add_wait_queue(struct waitqueue_head *head, struct wait_queue_entry *entry)
{
	list_add(&entry->entry, &head->task_list);
}

static inline void __add_wait_queue_tail(struct waitqueue_head *head, struct wait_queue_entry *entry)
{
	list_add_tail(&entry->entry, &head->task_list);
}

static inline void __remove_wait_queue(struct waitqueue_head *, struct wait_queue_entry *entry)
{
	list_del(&entry->entry);
}

#define wake_up(head)                    __wake_up((head), __WAKE_NORMAL, 1, nullptr)
#define wake_up_nr(head, nr)             __wake_up((head), __WAKE_NORMAL, (nr), nullptr)
#define wake_up_all(head)                __wake_up((head), __WAKE_NORMAL, 0, nullptr)
#define wake_up_locked(head)             __wake_up_locked((head), __WAKE_NORMAL, 1)
#define wake_up_all_locked(head)         __wake_up_locked((head), __WAKE_NORMAL, 0)
#define wake_up_interruptible(head)      __wake_up((head), __WAKE_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(head, nr) __wake_up((head), __WAKE_INTERRUPTIBLE, (nr), nullptr)
#define wake_up_interruptible_all(head)  __wake_up((head), __WAKE_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(head) __wake_up_sync((head), __WAKE_INTERRUPTIBLE, 1)
/* Poll waiters receive the event mask as the key. */
#define wake_up_poll(head, events) \
	__wake_up((head), __WAKE_NORMAL, 1, (void *)(unsigned long)(events))
#define wake_up_interruptible_poll(head, events) \
	__wake_up((head), __WAKE_INTERRUPTIBLE, 1, (void *)(unsigned long)(events))
#define wake_up_interruptible_sync_poll(head, events) \
	__wake_up_sync_key((head), __WAKE_INTERRUPTIBLE, 1, (void *)(unsigned long)(events))

#define DEFINE_WAIT_FUNC(name, function)                                        \
	struct wait_queue_entry name = {                                        \
		.flags = 0,                                                     \
		.task = get_current(),                                          \
		.func = (function),                                             \
		.entry = LIST_HEAD_INIT((name).entry),                          \
	}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define DECLARE_WAITQUEUE(name, tsk)                                            \
	struct wait_queue_entry name = {                                        \
		.flags = 0,                                                     \
		.task = (tsk),                                                  \
		.func = default_wake_function,                                  \
		.entry = { nullptr, nullptr },                                  \
	}

/*
 * The wait-event forms: sleep in state until condition holds.  cmd sleeps
 * and may update __ret (the time left).  A signal that would interrupt a
 * sleep in state stops the wait with -512; an exclusive waiter that stops
 * that way passes a wake-up meant for it on.  Expanded by the callers,
 * which include vexor/sched.h for schedule and friends.
 */
#define ___wait_event(head, condition, state, exclusive, ret, cmd)              \
	({                                                                      \
		struct wait_queue_entry __wait = {                              \
			.flags = (exclusive) ? WQ_FLAG_EXCLUSIVE : 0u,          \
			.task = get_current(),                                  \
			.func = autoremove_wake_function,                       \
			.entry = LIST_HEAD_INIT(__wait.entry),                  \
		};                                                              \
		long __ret = (ret);                                             \
		bool __aborted = false;                                         \
		for (;;) {                                                      \
			long __int = prepare_to_wait_event(&(head), &__wait, (state)); \
			if (condition)                                          \
				break;                                          \
			if (__int) {                                            \
				__ret = __int;                                  \
				__aborted = (exclusive);                        \
				break;                                          \
			}                                                       \
			cmd;                                                    \
		}                                                               \
		if (__aborted)                                                  \
			abort_exclusive_wait(&(head), &__wait, (state), nullptr); \
		else                                                            \
			finish_wait(&(head), &__wait);                          \
		__ret;                                                          \
	})

/*
 * For the timed forms: true when the wait is over, turning a condition
 * met just as the time ran out into 1 left.
 */
#define ___wait_cond_timeout(condition, left)                                   \
	({                                                                      \
		bool __cond = (condition);                                      \
		if (__cond && !(left))                                          \
			(left) = 1;                                             \
		__cond || !(left);                                              \
	})

#define ___wait_event_timed(head, condition, state, timeout)                    \
	({                                                                      \
		long __r = (timeout);                                           \
		if (!___wait_cond_timeout(condition, __r))                      \
			__r = ___wait_event(head, ___wait_cond_timeout(condition, __ret), \
					    state, 0, __r,                      \
					    __ret = schedule_timeout(__ret));   \
		__r;                                                            \
	})

#define ___wait_event_untimed(head, condition, state, exclusive)                \
	({                                                                      \
		long __r = 0;                                                   \
		if (!(condition))                                               \
			__r = ___wait_event(head, condition, state, exclusive, 0, schedule()); \
		(int)__r;                                                       \
	})

#define wait_event(head, condition) ((void)___wait_event_untimed(head, condition, 2, 0))
/* 0 on time-out, else the jiffies left (at least 1). */
#define wait_event_timeout(head, condition, timeout) ___wait_event_timed(head, condition, 2, timeout)
/* 0, or -512 when a signal arrived. */
#define wait_event_interruptible(head, condition) ___wait_event_untimed(head, condition, 1, 0)
#define wait_event_interruptible_exclusive(head, condition) ___wait_event_untimed(head, condition, 1, 1)
/* -512 on a signal, 0 on time-out, else the jiffies left (at least 1). */
#define wait_event_interruptible_timeout(head, condition, timeout) \
	___wait_event_timed(head, condition, 1, timeout)
/* 0, or -512 when a fatal signal arrived. */
#define wait_event_killable(head, condition) ___wait_event_untimed(head, condition, 130, 0)

#include <vexor/wait_bit.h>
