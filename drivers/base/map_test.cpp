/*
 * In-kernel tests of device-number maps: the narrowest range holding a
 * number is asked first, and when it declines only ranges narrower still
 * (registered meanwhile) would be asked again; a number no
 * range holds reaches the default, a range over many majors takes one
 * record per bucket, and unmapping takes a range away again.
 */
#include <vexor/kobj_map.h>

#include <vexor/kdev_t.h>
#include <vexor/kobject.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/mutex.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

constinit DEFINE_MUTEX(map_lock);
struct kobject narrow_obj, wide_obj, base_obj, big_obj;
char asked[64];
bool narrow_declines;

void note(char c)
{
	size_t n = strlen(asked);
	if (n + 1 < sizeof(asked)) {
		asked[n] = c;
		asked[n + 1] = 0;
	}
}

struct kobject *narrow_get(dev_t, int *, void *)
{
	note('n');
	return narrow_declines ? nullptr : &narrow_obj;
}

struct kobject *wide_get(dev_t, int *, void *)
{
	note('w');
	return &wide_obj;
}

struct kobject *base_get(dev_t, int *, void *)
{
	note('b');
	return &base_obj;
}

struct kobject *big_get(dev_t, int *, void *)
{
	note('g');
	return &big_obj;
}

} // namespace

KTEST(kobj_map, narrowest_range_first_and_fallbacks, KTEST_STAGE_LATE)
{
	struct kobj_map *map = kobj_map_init(base_get, &map_lock);
	KT_ASSERT(t, map);
	KT_ASSERT(t, kobj_map(map, MKDEV(8, 0), 256, nullptr, wide_get, nullptr, nullptr) == 0);
	KT_ASSERT(t, kobj_map(map, MKDEV(8, 0), 16, nullptr, narrow_get, nullptr, nullptr) == 0);

	struct {
		dev_t dev;
		bool declines;
		struct kobject *want;
		int index;
		const char *asked;
	} const cases[] = {
		{ MKDEV(8, 5), false, &narrow_obj, 5, "n" },
		{ MKDEV(8, 5), true, nullptr, 5, "n" },   /* a retry tries only narrower ranges */
		{ MKDEV(8, 20), false, &wide_obj, 20, "w" },
		{ MKDEV(9, 1), false, &base_obj, (int)(MKDEV(9, 1) - 1), "b" },
	};
	for (const auto &c : cases) {
		asked[0] = 0;
		narrow_declines = c.declines;
		int index = -1;
		struct kobject *got = kobj_lookup(map, c.dev, &index);
		if (got != c.want || index != c.index || strcmp(asked, c.asked))
			ktest_fail(t, __FILE__, __LINE__, "%u:%u asked %s index %d", MAJOR(c.dev), MINOR(c.dev), asked,
				   index);
	}

	/* 300 majors from 10: one record in every bucket, so major 10 + 255 = 265 wraps onto 10's bucket. */
	KT_ASSERT(t, kobj_map(map, MKDEV(10, 0), 300UL << MINORBITS, nullptr, big_get, nullptr, nullptr) == 0);
	int index;
	asked[0] = 0;
	KT_EXPECT(t, kobj_lookup(map, MKDEV(200, 3), &index) == &big_obj);
	KT_EXPECT_EQ(t, index, (int)(MKDEV(190, 3)));
	KT_EXPECT(t, kobj_lookup(map, MKDEV(8, 1), &index) == &narrow_obj);   /* 8 shares no range with it */
	kobj_unmap(map, MKDEV(10, 0), 300UL << MINORBITS);
	KT_EXPECT(t, kobj_lookup(map, MKDEV(200, 3), &index) == &base_obj);

	kobj_unmap(map, MKDEV(8, 0), 16);
	narrow_declines = false;
	asked[0] = 0;
	KT_EXPECT(t, kobj_lookup(map, MKDEV(8, 5), &index) == &wide_obj);
	KT_EXPECT_STREQ(t, asked, "w");
	kobj_unmap(map, MKDEV(8, 0), 256);
}
