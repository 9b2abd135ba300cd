/*
 * Time counters: nanoseconds from a cycle counter, accumulated at each
 * read with the fractional nanoseconds carried over, so that many short
 * reads add up to what one long read would give.
 */
#include <vexor/timecounter.h>

namespace {

/* Cycles to ns, carrying the fraction in *frac. */
u64 cyc2ns(const struct cyclecounter *cc, u64 cycles, u64 mask, u64 *frac)
{
	const u64 ns = cycles * cc->mult + *frac;
	*frac = ns & mask;
	return ns >> cc->shift;
}

} // namespace

extern "C" {

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ull << cc->shift) - 1;
	tc->frac = 0;
}

u64 timecounter_read(struct timecounter *tc)
{
	const u64 now = tc->cc->read(tc->cc);
	const u64 delta = (now - tc->cycle_last) & tc->cc->mask;
	tc->nsec += cyc2ns(tc->cc, delta, tc->mask, &tc->frac);
	tc->cycle_last = now;
	return tc->nsec;
}

u64 timecounter_cyc2time(struct timecounter *tc, u64 cycle_tstamp)
{
	const struct cyclecounter *cc = tc->cc;
	u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;
	u64 frac = tc->frac;

	if (delta <= cc->mask / 2)
		return tc->nsec + cyc2ns(cc, delta, tc->mask, &frac);

	/*
	 * Before the last read.  On a counter faster than 1 GHz a value a
	 * few cycles back can lie within the carried fraction: then it is
	 * still at or after nsec, and the difference must not wrap.
	 */
	delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
	const u64 back = delta * cc->mult;
	if (back < frac)
		return tc->nsec + ((frac - back) >> cc->shift);
	return tc->nsec - ((back - frac) >> cc->shift);
}

} // extern "C"
