/*
 * Forced programming of a clock-event device that refuses deltas, on a
 * stand-alone device record that is never registered: the event is
 * retried until the device takes it, with a growing delta, and a device
 * that refuses everything ends the retries at its maximum delta.
 */
#include <vexor/clockchips.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/timekeeping.h>

namespace {

struct refusing {
	unsigned int refusals;	/* how many calls to refuse */
	unsigned int calls;
	unsigned long first, last;
};

refusing refuse;

int refuse_then_take(unsigned long delta, struct clock_event_device *)
{
	if (!refuse.calls++)
		refuse.first = delta;
	refuse.last = delta;
	return refuse.calls <= refuse.refusals ? -ETIME : 0;
}

/* Counts nanoseconds one to one, between 1 us and 1 ms. */
clock_event_device refusing_device()
{
	clock_event_device dev = {};
	dev.set_next_event = refuse_then_take;
	dev.min_delta_ns = 1000;
	dev.max_delta_ns = 1000000;
	dev.mult = 1;
	dev.shift = 0;
	dev.state = CLOCK_EVT_STATE_ONESHOT;
	dev.features = CLOCK_EVT_FEAT_ONESHOT;
	dev.name = "refusing";
	return dev;
}

} // namespace

/* Regression: a forced event refused once was dropped, leaving the device silent until its counter wrapped. */
KTEST(clockevents, forced_event_is_retried_until_the_device_takes_it, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned int refusals;
		bool grows;	/* refused often enough that the delta was raised */
	} cases[] = { { 1, false }, { 2, false }, { 7, true } };
	for (const auto &c : cases) {
		clock_event_device dev = refusing_device();
		refuse = { .refusals = c.refusals, .calls = 0, .first = 0, .last = 0 };
		/*
		 * Already due: the minimum delta is programmed, and retried.  The
		 * event moves from the past expiry to a time from the clock; no
		 * bound from above, as the host may stop this CPU at any point.
		 */
		const ktime_t before = ktime_get();
		KT_EXPECT_EQ(t, clockevents_program_event(&dev, before - 1000, true), 0);
		KT_EXPECT_EQ(t, refuse.calls, c.refusals + 1);
		KT_EXPECT_EQ(t, refuse.first, 1000ul);
		KT_EXPECT_EQ(t, refuse.last > refuse.first, c.grows);
		KT_EXPECT(t, dev.next_event >= before);
	}

	/* Without force a refusal is the caller's to handle. */
	clock_event_device dev = refusing_device();
	refuse = { .refusals = 1, .calls = 0, .first = 0, .last = 0 };
	KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() - 1, false), -ETIME);
	KT_EXPECT_EQ(t, refuse.calls, 0u);

	/* A device that refuses everything: the retries end, at the maximum delta. */
	refuse = { .refusals = ~0u, .calls = 0, .first = 0, .last = 0 };
	KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() - 1, true), -ETIME);
	KT_EXPECT_EQ(t, refuse.last, 1000000ul);
	KT_EXPECT(t, refuse.calls < 100u);
}
