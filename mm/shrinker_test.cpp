/*
 * Tests of the shrinker walk with a shrinker of the test's own, whose
 * count is set by the test and whose scans are recorded, against the
 * batching and carry-over rules.
 */
#include <vexor/shrinker.h>
#include <vexor/gfp.h>
#include <vexor/ktest.h>
#include <vexor/string.h>

namespace {

struct test_shrinker {
	struct shrinker s;
	unsigned long freeable;
	unsigned long scans[4];	/* nr_to_scan of each scan call */
	unsigned int nr_scans;
	bool stop;		/* the scan refuses */
};

struct test_shrinker ts;

unsigned long ts_count(struct shrinker *, struct shrink_control *) { return ts.freeable; }

unsigned long ts_scan(struct shrinker *, struct shrink_control *sc)
{
	if (ts.nr_scans < 4)
		ts.scans[ts.nr_scans] = sc->nr_to_scan;
	ts.nr_scans++;
	if (ts.stop)
		return SHRINK_STOP;
	ts.freeable -= sc->nr_to_scan;
	return sc->nr_to_scan;
}

} // namespace

/*
 * With 100 freeable objects and batch 128, a request worth 100 scans them
 * all in one call; one worth 99 scans nothing and carries 99 over; a
 * refusing scan carries the rest over; carried work without a fresh
 * request of its own never asks for more than half; an empty cache is
 * not scanned and its carried work stays.
 */
KTEST(shrinker, batches_and_carries_work_over, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		unsigned long freeable, scanned, eligible;
		int deferred_before;
		bool stop;
		unsigned int nr_scans;
		unsigned long first_scan;
		int deferred_after;
	} cases[] = {
		/* delta = (4 * scanned / seeks) * freeable / (eligible + 1) */
		{ "whole cache", 100, 50, 99, 0, false, 1, 100, 0 },
		{ "one short of the cache", 100, 99, 199, 0, false, 0, 0, 99 },
		{ "carried work adds up", 100, 99, 199, 1, false, 1, 100, 0 },
		{ "carried work alone is capped at half", 100, 1, 999, 300, false, 0, 0, 50 },
		{ "refused", 100, 50, 99, 0, true, 1, 100, 100 },
		{ "empty cache", 0, 50, 99, 7, false, 0, 0, 7 },
	};
	for (const auto &c : cases) {
		memset(&ts, 0, sizeof(ts));
		ts.s.count_objects = ts_count;
		ts.s.scan_objects = ts_scan;
		ts.s.seeks = DEFAULT_SEEKS;
		ts.s.batch = 0;
		ts.freeable = c.freeable;
		ts.stop = c.stop;
		KT_ASSERT(t, register_shrinker(&ts.s) == 0);
		atomic_set(&ts.s.nr_deferred[0], c.deferred_before);
		(void)shrink_slab(GFP_KERNEL, 0, c.scanned, c.eligible);
		int deferred = atomic_read(&ts.s.nr_deferred[0]);
		unregister_shrinker(&ts.s);
		if (ts.nr_scans != c.nr_scans || (c.nr_scans && ts.scans[0] != c.first_scan) ||
		    deferred != c.deferred_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u scans, first %lu, %d deferred", c.what, ts.nr_scans,
				   ts.scans[0], deferred);
		KT_EXPECT(t, ts.s.nr_deferred == nullptr);
	}
}
