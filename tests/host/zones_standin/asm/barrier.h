/*
 * Host stand-in for the processor's memory barriers: the compiler's full
 * fence in place of SYNC, for the page allocator's start-up tests.
 */
#pragma once

#define __sync() __atomic_thread_fence(__ATOMIC_SEQ_CST)

#define mb()  __sync()
#define rmb() __sync()
#define wmb() __sync()

#define smp_mb()  __sync()
#define smp_rmb() __sync()
#define smp_wmb() __sync()

#define smp_llsc_mb()         __sync()
#define smp_mb__before_llsc() __sync()
#define smp_mb__before_atomic() __sync()
#define smp_mb__after_atomic()  __sync()
