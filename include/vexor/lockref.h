/*
 * lockref: a spin lock and a reference count side by side, so that the
 * count can be changed under the lock in one place.  Every operation takes
 * the lock (there is no lock-free fast path).  A count of -128 marks the
 * lockref dead.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/spinlock.h>

#define LOCKREF_DEAD (-128)

/* Lock key: count is guarded by lock. */
struct lockref {
	raw_spinlock_t lock;
	int count __guarded_by(lock);
};

#ifdef __cplusplus
extern "C" {
#endif
void lockref_get(struct lockref *l) __excludes(l->lock);
int lockref_get_not_zero(struct lockref *l) __excludes(l->lock);
int lockref_get_not_dead(struct lockref *l) __excludes(l->lock);
/* 1 after incrementing a positive count; 0 with the lock held otherwise. */
int lockref_get_or_lock(struct lockref *l)
	__no_thread_safety_because("returns with the lock held only when it answers 0");
/* 1 after decrementing a count above 1; 0 with the lock held otherwise. */
int lockref_put_or_lock(struct lockref *l)
	__no_thread_safety_because("returns with the lock held only when it answers 0");
/* Always -1: the caller takes the lock and decrements itself. */
int lockref_put_return(struct lockref *l);
/* Called with the lock held. */
void lockref_mark_dead(struct lockref *l) __requires(l->lock);
#ifdef __cplusplus
}
#endif
