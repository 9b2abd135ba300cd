/*
 * Atomic counters: 32-bit atomic_t with the processor's operations
 * (asm/atomic.h), and the 64-bit atomic64_t that this processor can only
 * provide with locks (lib/atomic64.cpp: each counter is guarded by one of
 * 16 hashed spin locks, taken with interrupts disabled).
 */
#pragma once

#include <vexor/types.h>
#include <asm/atomic.h>

/* A signed 64-bit counter, low word first; touched only under its hashed lock. */
typedef struct {
	s64 counter;
} atomic64_t;

#define ATOMIC64_INIT(i) { (i) }

#ifdef __cplusplus
extern "C" {
#endif
s64 atomic64_read(const atomic64_t *v);
void atomic64_set(atomic64_t *v, s64 i);
void atomic64_add(s64 a, atomic64_t *v);
void atomic64_sub(s64 a, atomic64_t *v);
s64 atomic64_add_return(s64 a, atomic64_t *v);
s64 atomic64_sub_return(s64 a, atomic64_t *v);
s64 atomic64_dec_if_positive(atomic64_t *v);
s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n);
s64 atomic64_xchg(atomic64_t *v, s64 n);
int atomic64_add_unless(atomic64_t *v, s64 a, s64 u);
#ifdef __cplusplus
}
#endif

static inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }
static inline s64 atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static inline s64 atomic64_dec_return(atomic64_t *v) { return atomic64_sub_return(1, v); }
static inline bool atomic64_dec_and_test(atomic64_t *v) { return atomic64_sub_return(1, v) == 0; }
static inline bool atomic64_inc_not_zero(atomic64_t *v) { return atomic64_add_unless(v, 1, 0); }
