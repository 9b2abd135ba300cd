/*
 * Tests of character-device regions and cdevs: dynamic majors and their
 * exhaustion, overlapping ranges, ranges across a major, the map's
 * narrowest match, and the open that connects an inode to its cdev and
 * keeps the cdev while a file of it is open.  Files are made by hand on a
 * test inode and opened through def_chr_fops, as a path open would.
 */
#include <vexor/cdev.h>
#include <vexor/kdev_t.h>
#include <vexor/ktest.h>

#include "test_file.h"

using namespace testfile;

namespace {

/* Far above the majors drivers ask for by number, and in chains 1 and 2 (mod 255). */
constexpr unsigned int TMAJOR = 256;
constexpr unsigned int TMAJOR2 = 257;

struct opener {
	atomic_t opens;
	int ret;
	struct cdev *last;	/* the cdev connected to the inode at the driver's open */
};

opener op_state;

int counting_open(struct inode *inode, struct file *)
{
	atomic_inc(&op_state.opens);
	op_state.last = static_cast<struct cdev *>(inode->i_special);
	return op_state.ret;
}

constexpr file_operations counting_ops = {
	.llseek = no_llseek,
	.open = counting_open,
};

constexpr file_operations other_ops = {
	.llseek = no_llseek,
	.open = counting_open,
};

/* A character-device inode of number dev, made as init_special_inode makes one. */
void make_node(memfile *mf, dev_t dev)
{
	mf_init(mf);
	mf->inode.i_rdev = dev;
	mf->inode.i_fop = &def_chr_fops;
}

/* Opens the node as the open engine would: a file with the inode's table whose open slot is called. */
int open_node(memfile *mf, struct file **out)
{
	struct file *f = get_empty_filp();
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	f->f_inode = &mf->inode;
	f->f_op = mf->inode.i_fop;
	f->f_mode = FM_READ | FM_WRITE;
	int ret = f->f_op->open(&mf->inode, f);
	if (ret) {
		/* A failed open leaves the file unopened: no release, no cdev put. */
		put_filp(f);
		return ret;
	}
	*out = f;
	return 0;
}

void close_node(struct file *f)
{
	fput(f);
	flush_delayed_fput();
}

unsigned int kref_of(struct cdev *c) { return kref_read(&c->kobj.refcount); }

} // namespace

KTEST(char_dev, dynamic_majors_go_down_from_254_until_every_chain_is_used, KTEST_STAGE_LATE)
{
	/* Every dynamic major the registry gives before it runs out. */
	static unsigned int got[CHRDEV_MAJOR_HASH_SIZE];
	unsigned int n = 0;
	int err;
	dev_t dev;

	while ((err = alloc_chrdev_region(&dev, 3, 2, "dyn")) == 0) {
		KT_ASSERT(t, n < CHRDEV_MAJOR_HASH_SIZE - 1);
		KT_EXPECT_EQ(t, MINOR(dev), 3u);
		got[n++] = MAJOR(dev);
	}
	KT_EXPECT_EQ(t, err, -EBUSY);
	KT_EXPECT(t, n > 0);
	for (unsigned int i = 0; i < n; i++) {
		KT_EXPECT(t, got[i] >= 1 && got[i] <= 254);
		if (i)
			KT_EXPECT(t, got[i] < got[i - 1]);
	}

	/* A freed chain is the one handed out next. */
	unsigned int mid = got[n / 2];
	unregister_chrdev_region(MKDEV(mid, 3), 2);
	KT_EXPECT_EQ(t, alloc_chrdev_region(&dev, 0, 1, "again"), 0);
	KT_EXPECT_EQ(t, MAJOR(dev), mid);
	unregister_chrdev_region(dev, 1);
	KT_ASSERT(t, register_chrdev_region(MKDEV(mid, 3), 2, "dyn") == 0);

	/* A number with different bounds releases nothing. */
	unregister_chrdev_region(MKDEV(got[0], 3), 1);
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(got[0], 4), 1, "x"), -EBUSY);

	for (unsigned int i = 0; i < n; i++)
		unregister_chrdev_region(MKDEV(got[i], 3), 2);
	KT_EXPECT_EQ(t, alloc_chrdev_region(&dev, 0, 1, "first"), 0);
	KT_EXPECT_EQ(t, MAJOR(dev), got[0]);
	unregister_chrdev_region(dev, 1);
}

KTEST(char_dev, ranges_sharing_a_minor_are_refused, KTEST_STAGE_LATE)
{
	/* Applied in order on one major; all that succeeded are released at the end. */
	static constexpr struct {
		unsigned int first, count;
		int result;
	} steps[] = {
		{ 0, 10, 0 },		/* 0-9 */
		{ 5, 10, -EBUSY },	/* 5-14 over the end of 0-9 */
		{ 10, 10, 0 },		/* 10-19 right after it */
		{ 9, 1, -EBUSY },	/* the last minor of 0-9 */
		{ 40, 10, 0 },		/* 40-49 */
		{ 25, 30, -EBUSY },	/* 25-54 covers all of 40-49 */
		{ 20, 40, -EBUSY },	/* 20-59: the first candidate is free, a later one is not */
		{ 30, 5, 0 },		/* 30-34 between them */
		{ 35, 5, 0 },		/* 35-39 fills the gap */
		{ 0, 100, -EBUSY },	/* everything */
		{ 50, 1, 0 },
	};
	bool ok[sizeof(steps) / sizeof(steps[0])] = {};

	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		int r = register_chrdev_region(MKDEV(TMAJOR, steps[i].first), steps[i].count, "ovl");
		KT_EXPECT_EQ(t, r, steps[i].result);
		ok[i] = r == 0;
	}
	/* Another major in the same chain is not in the way. */
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(TMAJOR + CHRDEV_MAJOR_HASH_SIZE, 0), 100, "ovl"), 0);
	unregister_chrdev_region(MKDEV(TMAJOR + CHRDEV_MAJOR_HASH_SIZE, 0), 100);
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++)
		if (ok[i])
			unregister_chrdev_region(MKDEV(TMAJOR, steps[i].first), steps[i].count);
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(TMAJOR, 0), 100, "ovl"), 0);
	unregister_chrdev_region(MKDEV(TMAJOR, 0), 100);
}

KTEST(char_dev, a_range_across_a_major_is_kept_whole_or_not_at_all, KTEST_STAGE_LATE)
{
	const dev_t from = MKDEV(TMAJOR, MINORMASK - 1);

	/* Two minors of each major. */
	KT_ASSERT(t, register_chrdev_region(from, 4, "cross") == 0);
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(TMAJOR, MINORMASK), 1, "x"), -EBUSY);
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(TMAJOR2, 1), 1, "x"), -EBUSY);
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(TMAJOR2, 2), 1, "x"), 0);
	unregister_chrdev_region(MKDEV(TMAJOR2, 2), 1);
	unregister_chrdev_region(from, 4);

	/* The second major's part is taken: the first major's part is given back. */
	KT_ASSERT(t, register_chrdev_region(MKDEV(TMAJOR2, 1), 1, "block") == 0);
	KT_EXPECT_EQ(t, register_chrdev_region(from, 4, "cross"), -EBUSY);
	KT_EXPECT_EQ(t, register_chrdev_region(from, 2, "x"), 0);
	unregister_chrdev_region(from, 2);
	unregister_chrdev_region(MKDEV(TMAJOR2, 1), 1);
}

KTEST(char_dev, open_connects_the_inode_to_the_narrowest_cdev_and_keeps_it, KTEST_STAGE_LATE)
{
	static struct cdev wide, narrow;
	static memfile in_wide, in_narrow, in_none;
	struct file *f1, *f2, *f3;

	cdev_init(&wide, &counting_ops);
	cdev_init(&narrow, &other_ops);
	KT_ASSERT(t, cdev_add(&wide, MKDEV(TMAJOR, 0), 16) == 0);
	KT_ASSERT(t, cdev_add(&narrow, MKDEV(TMAJOR, 4), 2) == 0);
	make_node(&in_wide, MKDEV(TMAJOR, 8));
	make_node(&in_narrow, MKDEV(TMAJOR, 5));
	make_node(&in_none, MKDEV(TMAJOR, 16));
	op_state = {};

	unsigned int base = kref_of(&wide);
	KT_ASSERT(t, open_node(&in_wide, &f1) == 0);
	KT_EXPECT(t, f1->f_op == &counting_ops);
	KT_EXPECT(t, in_wide.inode.i_special == &wide && op_state.last == &wide);
	KT_EXPECT(t, wide.list.next == &in_wide.inode.i_devices);
	KT_EXPECT_EQ(t, kref_of(&wide), base + 1);

	KT_ASSERT(t, open_node(&in_narrow, &f2) == 0);
	KT_EXPECT(t, f2->f_op == &other_ops);
	KT_EXPECT(t, in_narrow.inode.i_special == &narrow);

	/* Nothing serves 16: the probe asks for a module, none comes. */
	KT_EXPECT_EQ(t, open_node(&in_none, &f3), -ENXIO);
	KT_EXPECT_EQ(t, atomic_read(&op_state.opens), 2);

	/*
	 * Out of the map, the cdev still serves the inode connected to it (a
	 * second open needs no look-up), not a fresh inode of its numbers.
	 */
	cdev_del(&narrow);
	KT_ASSERT(t, open_node(&in_narrow, &f3) == 0);
	KT_EXPECT(t, f3->f_op == &other_ops);
	static memfile fresh;
	struct file *f4;
	make_node(&fresh, MKDEV(TMAJOR, 5));
	KT_ASSERT(t, open_node(&fresh, &f4) == 0);
	KT_EXPECT(t, fresh.inode.i_special == &wide);
	close_node(f4);
	cd_forget(&fresh.inode);

	/* The last file closed releases the cdev, which lets its inode go. */
	close_node(f2);
	KT_EXPECT(t, in_narrow.inode.i_special == &narrow);
	close_node(f3);
	KT_EXPECT(t, in_narrow.inode.i_special == nullptr);
	KT_EXPECT(t, list_empty(&in_narrow.inode.i_devices));

	/* A failing driver open gives its reference back. */
	op_state.ret = -EIO;
	KT_EXPECT_EQ(t, open_node(&in_wide, &f2), -EIO);
	KT_EXPECT_EQ(t, kref_of(&wide), base + 1);
	op_state.ret = 0;

	close_node(f1);
	KT_EXPECT_EQ(t, kref_of(&wide), base);
	cd_forget(&in_wide.inode);
	KT_EXPECT(t, list_empty(&wide.list));
	cdev_del(&wide);
}

KTEST(char_dev, register_chrdev_serves_its_region_until_unregistered, KTEST_STAGE_LATE)
{
	static memfile node;
	struct file *f;

	int major = __register_chrdev(0, 2, 3, "regdev", &counting_ops);
	KT_ASSERT(t, major > 0 && major <= 254);
	KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(major, 4), 1, "x"), -EBUSY);
	KT_EXPECT_EQ(t, __register_chrdev(major, 0, 3, "x", &counting_ops), -EBUSY);

	op_state = {};
	make_node(&node, MKDEV(major, 4));
	KT_ASSERT(t, open_node(&node, &f) == 0);
	KT_EXPECT_EQ(t, atomic_read(&op_state.opens), 1);
	KT_EXPECT_STREQ(t, kobject_name(&op_state.last->kobj), "regdev");

	/* Unregistered while open: the file keeps the dynamic record until it closes. */
	__unregister_chrdev(major, 2, 3, "regdev");
	KT_EXPECT(t, node.inode.i_special == op_state.last);
	close_node(f);
	KT_EXPECT(t, node.inode.i_special == nullptr);

	make_node(&node, MKDEV(major, 4));
	KT_EXPECT_EQ(t, open_node(&node, &f), -ENXIO);
	KT_EXPECT_EQ(t, __register_chrdev(major, 0, 1, "fixed", &counting_ops), 0);
	__unregister_chrdev(major, 0, 1, "fixed");
}
