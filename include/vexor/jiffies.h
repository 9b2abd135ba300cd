/*
 * The tick counter and the conversions between ticks and other time units.
 * The tick runs at 1000 Hz, so one jiffy is one millisecond; user space sees
 * clock ticks at 100 per second.  jiffies_64 counts ticks since boot from
 * INITIAL_JIFFIES, so its low word jiffies wraps 300 s after boot: compare
 * tick values only through time_after and friends, which look at the sign
 * of the 32-bit difference.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

#define HZ 1000
#define USER_HZ 100

/* 2^32 - 300000: the low word wraps five minutes after boot. */
#define INITIAL_JIFFIES 0xFFFB6C20ul
/* The longest time-out the millisecond and microsecond conversions return. */
#define MAX_JIFFY_OFFSET 0x3FFFFFFEul

#ifdef __cplusplus
extern "C" {
#endif

/* Written by the tick CPU only; jiffies is the low word of jiffies_64. */
extern u64 jiffies_64;
extern volatile unsigned long jiffies;

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
u64 nsecs_to_jiffies64(s64 n);
unsigned long nsecs_to_jiffies(s64 n);

#ifdef __cplusplus
}
#endif

static inline unsigned long msecs_to_jiffies(unsigned int m)
{
	return __msecs_to_jiffies(m);
}

static inline unsigned long usecs_to_jiffies(unsigned int u)
{
	return __usecs_to_jiffies(u);
}

/* Tick values wrap at 2^32: order them by the sign of their difference. */
#define time_after(a, b)     (static_cast<s32>(static_cast<u32>(b) - static_cast<u32>(a)) < 0)
#define time_before(a, b)    time_after(b, a)
#define time_after_eq(a, b)  (static_cast<s32>(static_cast<u32>(a) - static_cast<u32>(b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))

#define time_after64(a, b)     (static_cast<s64>(static_cast<u64>(b) - static_cast<u64>(a)) < 0)
#define time_before64(a, b)    time_after64(b, a)
#define time_after_eq64(a, b)  (static_cast<s64>(static_cast<u64>(a) - static_cast<u64>(b)) >= 0)
#define time_before_eq64(a, b) time_after_eq64(b, a)

#define time_is_before_jiffies(a)    time_after(jiffies, a)
#define time_is_after_jiffies(a)     time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a)  time_before_eq(jiffies, a)
