/*
 * A free-running hardware counter (a cycle counter, as network devices
 * that time-stamp packets have) turned into a running nanosecond time.
 * The driver fills the cycle counter and serialises calls on one time
 * counter; read it more often than half the counter's wrap period.
 */
#pragma once

#include <vexor/types.h>

struct cyclecounter {
	u64 (*read)(const struct cyclecounter *cc);
	u64 mask;	/* of the counter's valid bits */
	u32 mult;	/* ns = cycles * mult >> shift */
	u32 shift;
};

struct timecounter {
	const struct cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	u64 mask;	/* of the fractional nanoseconds, 2^shift - 1 */
	u64 frac;	/* fractional nanoseconds carried between reads */
};

#ifdef __cplusplus
extern "C" {
#endif

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
/* The time now; advances tc. */
u64 timecounter_read(struct timecounter *tc);
/* The time of a counter value near the last read (before or after it); tc unchanged. */
u64 timecounter_cyc2time(struct timecounter *tc, u64 cycle_tstamp);

#ifdef __cplusplus
}
#endif
