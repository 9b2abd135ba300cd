/*
 * A bare reference count for records that free themselves when the last
 * user lets go: kref_put calls release exactly once, in the context of
 * the caller that dropped the count to zero.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/bug.h>

struct kref {
	atomic_t refcount;
};

#define KREF_INIT(n) { .refcount = ATOMIC_INIT(n) }

static inline void kref_init(struct kref *kref)
{
	atomic_set(&kref->refcount, 1);
}

static inline unsigned int kref_read(const struct kref *kref)
{
	return static_cast<unsigned int>(atomic_read(&kref->refcount));
}

/* The count after the increment, so a caller can tell a revived object (below 2). */
static inline int kref_get_return(struct kref *kref)
{
	return atomic_inc_return(&kref->refcount);
}

static inline void kref_get(struct kref *kref)
{
	WARN_ON_ONCE(kref_get_return(kref) < 2);
}

/* True when this put released the object. */
static inline bool kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	if (atomic_dec_and_test(&kref->refcount)) {
		release(kref);
		return true;
	}
	return false;
}

/* Takes a reference unless the count is already zero (the object is going). */
[[nodiscard]] static inline bool kref_get_unless_zero(struct kref *kref)
{
	return atomic_add_unless(&kref->refcount, 1, 0);
}
