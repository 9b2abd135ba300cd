/*
 * Tests of process-number allocation on a namespace of the test's own,
 * whose number map the test fills: where the search starts after the
 * last number handed out, how it wraps past the reserved numbers, and that
 * a full map is refused; an allocated record is found until it is freed.
 */
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

constinit struct pid_namespace test_ns = {};

/* A namespace like the initial one with an empty map; false without memory. */
bool reset_test_ns(int last_pid)
{
	void *page = test_ns.pidmap[0].page;
	memcpy(&test_ns, &init_pid_ns, sizeof(test_ns));
	if (!page)
		page = kzalloc(BITS_PER_PAGE / 8, GFP_KERNEL);
	if (!page)
		return false;
	memset(page, 0, BITS_PER_PAGE / 8);
	test_ns.pidmap[0].page = page;
	atomic_set(&test_ns.pidmap[0].nr_free, BITS_PER_PAGE);
	test_ns.last_pid = last_pid;
	/* Hashed records counted well clear of the values that wake the reaper or end the namespace. */
	test_ns.nr_hashed = PIDNS_HASH_ADDING + 8;
	test_ns.child_reaper = current;
	test_ns.parent = nullptr;
	test_ns.level = 0;
	return true;
}

void mark_used(int first, int last)
{
	auto *bits = static_cast<unsigned long *>(test_ns.pidmap[0].page);
	for (int nr = first; nr <= last; nr++)
		set_bit((unsigned long)nr, bits);
	atomic_sub(last - first + 1, &test_ns.pidmap[0].nr_free);
}

} // namespace

KTEST(pid, allocation_starts_after_the_last_and_wraps_past_the_reserved, KTEST_STAGE_LATE)
{
	static const struct {
		int last;              /* the last number handed out */
		int used_from, used_to;   /* numbers already taken (none when used_to < used_from) */
		int expect;
	} cases[] = {
		{ 32767, 0, -1, 300 },        /* wraps to the first unreserved number */
		{ 299, 0, -1, 300 },          /* no wrap needed */
		{ 5, 0, -1, 6 },              /* low numbers on the first pass */
		{ 32767, 300, 305, 306 },     /* the wrap skips what is taken */
		{ 1000, 1001, 32767, 300 },   /* the search goes round to the start */
		{ 1000, 300, 32767, -EAGAIN },   /* every unreserved number in use */
		{ 300, 300, 32767, -EAGAIN },
	};
	for (const auto &c : cases) {
		KT_ASSERT(t, reset_test_ns(c.last));
		if (c.used_to >= c.used_from)
			mark_used(c.used_from, c.used_to);
		struct pid *p = alloc_pid(&test_ns);
		const int got = IS_ERR(p) ? (int)PTR_ERR(p) : p->numbers[0].nr;
		if (got != c.expect)
			ktest_printf("ktest: last %d, used %d-%d: got %d\n", c.last, c.used_from, c.used_to, got);
		KT_EXPECT_EQ(t, got, c.expect);
		if (IS_ERR(p)) {
			KT_EXPECT_EQ(t, test_ns.nr_hashed, PIDNS_HASH_ADDING + 8);
			continue;
		}
		KT_EXPECT_EQ(t, test_ns.last_pid, c.expect);
		KT_EXPECT(t, test_bit((unsigned long)got, static_cast<unsigned long *>(test_ns.pidmap[0].page)));
		rcu_read_lock();
		KT_EXPECT(t, find_pid_ns(got, &test_ns) == p);
		rcu_read_unlock();
		KT_EXPECT_EQ(t, pid_nr_ns(p, &test_ns), got);

		free_pid(p);
		rcu_read_lock();
		KT_EXPECT(t, find_pid_ns(got, &test_ns) == nullptr);
		rcu_read_unlock();
		KT_EXPECT(t, !test_bit((unsigned long)got, static_cast<unsigned long *>(test_ns.pidmap[0].page)));
		KT_EXPECT_EQ(t, test_ns.nr_hashed, PIDNS_HASH_ADDING + 8);
	}
	KT_EXPECT_EQ(t, pid_nr_ns(nullptr, &test_ns), 0);
	/* The records freed above still go back to the cache through the namespace: keep its map. */
}
