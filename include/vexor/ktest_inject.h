/*
 * Test-image allocation failure: a test arms it for one task, and the Nth
 * object or page allocation that task makes from then on (outside
 * interrupts, without __GFP_NOFAIL) fails once, as under memory pressure.
 * Other images compile the check to nothing.
 */
#pragma once

#ifdef CONFIG_KTEST
#include <vexor/compiler.h>
#include <vexor/gfp.h>
#include <vexor/preempt.h>
#include <vexor/sched.h>

namespace ktest_inject {
inline struct task_struct *task; /* armed for this task only; cleared when it fires */
inline int countdown;            /* 1: the next allocation fails */
inline int fired;                /* allocations made to fail so far */

inline void arm(struct task_struct *tsk, int nth)
{
	countdown = nth;
	__atomic_store_n(&task, tsk, __ATOMIC_RELAXED);
}

inline void disarm()
{
	__atomic_store_n(&task, nullptr, __ATOMIC_RELAXED);
}

/* Only the armed task changes the count, so no lock is needed. */
inline bool should_fail(gfp_t gfp)
{
	if (__atomic_load_n(&task, __ATOMIC_RELAXED) != get_current() || in_interrupt() ||
	    (gfp & __GFP_NOFAIL))
		return false;
	if (--countdown > 0)
		return false;
	disarm();
	fired++;
	return true;
}
} // namespace ktest_inject

#define ktest_alloc_fails(gfp) (unlikely(ktest_inject::task != nullptr) && ktest_inject::should_fail(gfp))
#else
#define ktest_alloc_fails(gfp) false
#endif
