/*
 * Per-CPU reference counts.  While the object is live a get or put is an
 * increment or decrement of this CPU's word with interrupts off; none of
 * the words means anything alone.  When the owner kills the reference it
 * switches to one atomic count: the atomic bit is set, an RCU-sched grace
 * period lets every CPU see it (an interrupts-off section is a reader), and
 * then the per-CPU words are summed into the count, which the gets and
 * puts after the switch act on directly.  In per-CPU mode the count holds
 * PERCPU_COUNT_BIAS on top of what it counts, so it cannot reach 0 before
 * the words are added in; the put that brings it to 0 calls release.
 *
 * Only one switch runs at a time per reference; the others wait on
 * percpu_ref_switch_waitq.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>
#include <vexor/atomic.h>
#include <vexor/gfp.h>
#include <vexor/irqflags.h>
#include <vexor/percpu.h>
#include <vexor/rcupdate.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

/* Low bits of percpu_count_ptr. */
#define __PERCPU_REF_ATOMIC 1UL
#define __PERCPU_REF_DEAD 2UL
#define __PERCPU_REF_ATOMIC_DEAD (__PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD)
#define __PERCPU_REF_FLAG_BITS 2

/* Flags of percpu_ref_init. */
#define PERCPU_REF_INIT_ATOMIC 1	/* start (and stay, across reinit) in atomic mode */
#define PERCPU_REF_INIT_DEAD 2		/* start dead, count 0, ready for reinit */

#define PERCPU_COUNT_BIAS (1UL << 31)

struct percpu_ref {
	atomic_t count;
	/* The per-CPU words' address with the ATOMIC and DEAD bits in its low bits. */
	unsigned long percpu_count_ptr;
	percpu_ref_func_t *release;
	percpu_ref_func_t *confirm_switch;	/* set while a switch to atomic mode runs */
	bool force_atomic : 1;
	struct rcu_head rcu;
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
				  gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_reinit(struct percpu_ref *ref);
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);

#ifdef __cplusplus
}
#endif

/* Drops the initial reference; release runs once the last other one is put. */
static inline void percpu_ref_kill(struct percpu_ref *ref)
{
	percpu_ref_kill_and_confirm(ref, nullptr);
}

/*
 * Called with interrupts off: true and this CPU's word in *countp when
 * the reference is in per-CPU mode.
 */
static inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long **countp)
{
	unsigned long ptr = *static_cast<volatile unsigned long *>(&ref->percpu_count_ptr);
	if (unlikely(ptr & __PERCPU_REF_ATOMIC_DEAD))
		return false;
	*countp = this_cpu_ptr(reinterpret_cast<unsigned long *>(ptr));
	return true;
}

static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long flags, *pc;
	local_irq_save(flags);
	if (__ref_is_percpu(ref, &pc))
		*pc += nr;
	else
		atomic_add_return(static_cast<int>(nr), &ref->count);
	local_irq_restore(flags);
}

static inline void percpu_ref_get(struct percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

/* A reference unless the count is already 0. */
static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
	unsigned long flags, *pc;
	bool ret;
	local_irq_save(flags);
	if (__ref_is_percpu(ref, &pc)) {
		(*pc)++;
		ret = true;
	} else {
		ret = atomic_inc_not_zero(&ref->count);
	}
	local_irq_restore(flags);
	return ret;
}

/* A reference unless the reference has been killed. */
static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	unsigned long flags, *pc;
	bool ret = false;
	local_irq_save(flags);
	if (__ref_is_percpu(ref, &pc)) {
		(*pc)++;
		ret = true;
	} else if (!(*static_cast<volatile unsigned long *>(&ref->percpu_count_ptr) & __PERCPU_REF_DEAD)) {
		ret = atomic_inc_not_zero(&ref->count);
	}
	local_irq_restore(flags);
	return ret;
}

static inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long flags, *pc;
	local_irq_save(flags);
	if (__ref_is_percpu(ref, &pc))
		*pc -= nr;
	else if (unlikely(atomic_sub_and_test(static_cast<int>(nr), &ref->count)))
		ref->release(ref);
	local_irq_restore(flags);
}

static inline void percpu_ref_put(struct percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

/* True when the reference is dead and nothing holds it. */
static inline bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long flags, *pc;
	local_irq_save(flags);
	bool percpu = __ref_is_percpu(ref, &pc);
	local_irq_restore(flags);
	return !percpu && !atomic_read(&ref->count);
}

static inline bool percpu_ref_is_dying(struct percpu_ref *ref)
{
	return ref->percpu_count_ptr & __PERCPU_REF_DEAD;
}
