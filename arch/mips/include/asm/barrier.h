/*
 * Memory barriers of the processor.  SYNC orders all loads and stores; the
 * cores of this SoC have no lighter forms, so every barrier is a full one.
 * The atomic operations place smp_mb__before_llsc/smp_llsc_mb around their
 * load-linked/store-conditional loops where they must order.
 */
#pragma once

#include <vexor/compiler.h>

#define __sync() __asm__ __volatile__("sync" ::: "memory")

#define mb()  __sync()
#define rmb() __sync()
#define wmb() __sync()

#define smp_mb()  __sync()
#define smp_rmb() __sync()
#define smp_wmb() __sync()

#define smp_llsc_mb()         __sync()
#define smp_mb__before_llsc() __sync()

#define smp_mb__before_atomic() smp_mb__before_llsc()
#define smp_mb__after_atomic()  smp_llsc_mb()

#define smp_store_mb(var, value) \
	do { *(volatile __typeof__(var) *)&(var) = (value); smp_mb(); } while (0)
