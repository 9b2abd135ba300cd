/*
 * Completions: a counted event.  One side waits until the event has
 * happened, the other signals it, in either order: complete adds one to
 * the count, complete_all adds half the range so that every waiter passes
 * until the completion is re-initialised, and each successful wait takes
 * one.  Waiters queue exclusively in arrival order.  Built on a wait queue
 * whose lock also guards the count.
 */
#pragma once

#include <vexor/wait.h>

/* done is guarded by wait.lock. */
struct completion {
	unsigned int done;
	struct waitqueue_head wait;
};

#define COMPLETION_INITIALIZER(work) { .done = 0, .wait = __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

static inline void reinit_completion(struct completion *x)
{
	x->done = 0;
}

#ifdef __cplusplus
extern "C" {
#endif

void complete(struct completion *x);
void complete_all(struct completion *x);

void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
/* 0 on time-out, else the jiffies left (at least 1). */
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
/* 0, or -512 when a signal (killable: a fatal signal) arrived. */
[[nodiscard]] int wait_for_completion_interruptible(struct completion *x);
[[nodiscard]] int wait_for_completion_killable(struct completion *x);
/* -512, 0 on time-out, else the jiffies left (at least 1). */
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);

[[nodiscard]] bool try_wait_for_completion(struct completion *x);
[[nodiscard]] bool completion_done(struct completion *x);

#ifdef __cplusplus
}
#endif
