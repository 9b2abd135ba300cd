/*
 * Tests of the terminal and driver records: driver allocation, the driver
 * list and lookup by device number, line names, the record's life from
 * allocation to the release work, and the record checks.
 */
#include <vexor/fs.h>
#include <vexor/ktest.h>

#include "tty_test.h"

using namespace tty_test;

KTEST(tty_io, alloc_driver_checks_lines_and_sizes_its_tables, KTEST_STAGE_LATE)
{
	static constexpr struct {
		unsigned int lines;
		unsigned long flags;
		int error;
		bool ttys, ports;
	} cases[] = {
		{ 0, 0, -EINVAL, false, false },
		{ 2, TTY_DRIVER_UNNUMBERED_NODE, -EINVAL, false, false },
		{ 1, TTY_DRIVER_UNNUMBERED_NODE, 0, true, true },
		{ 4, 0, 0, true, true },
		{ 4, TTY_DRIVER_DEVPTS_MEM, 0, false, true },
		{ 4, TTY_DRIVER_DYNAMIC_ALLOC, 0, true, false },
	};

	for (const auto &c : cases) {
		struct tty_driver *d = tty_alloc_driver(c.lines, c.flags);

		if (c.error) {
			KT_EXPECT_EQ(t, PTR_ERR(d), c.error);
			continue;
		}
		KT_ASSERT(t, !IS_ERR(d));
		KT_EXPECT_EQ(t, d->magic, TTY_DRIVER_MAGIC);
		KT_EXPECT_EQ(t, atomic_read(&d->refcount), 1);
		KT_EXPECT_EQ(t, d->num, c.lines);
		KT_EXPECT_EQ(t, d->flags, c.flags);
		KT_EXPECT_EQ(t, d->ttys != nullptr, c.ttys);
		KT_EXPECT_EQ(t, d->termios != nullptr, c.ttys);
		KT_EXPECT_EQ(t, d->ports != nullptr, c.ports);
		KT_EXPECT(t, d->cdevs != nullptr);
		for (unsigned int i = 0; c.ttys && i < c.lines; i++)
			KT_EXPECT(t, d->ttys[i] == nullptr && d->termios[i] == nullptr);
		tty_driver_kref_put(d);
	}
}

KTEST(tty_io, drivers_are_found_by_device_number_newest_first, KTEST_STAGE_LATE)
{
	struct tty_driver *a = tty_alloc_driver(4, TTY_DRIVER_DYNAMIC_DEV);
	struct tty_driver *b = tty_alloc_driver(2, TTY_DRIVER_DYNAMIC_DEV);
	struct tty_driver *c = tty_alloc_driver(1, TTY_DRIVER_DYNAMIC_DEV);
	KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
	a->major = 240, a->minor_start = 10, a->name = "ttyA";
	b->major = 241, b->minor_start = 0, b->name = "ttyB";
	c->major = 240, c->minor_start = 12, c->name = "ttyC";   /* inside a's range, listed later */
	KT_ASSERT(t, tty_driver_publish(a) == 0);
	KT_ASSERT(t, tty_driver_publish(b) == 0);
	KT_EXPECT(t, a->flags & TTY_DRIVER_INSTALLED);

	struct {
		dev_t dev;
		struct tty_driver *driver;
		int index;
	} cases[] = {
		{ MKDEV(240, 10), a, 0 }, { MKDEV(240, 13), a, 3 }, { MKDEV(240, 9), nullptr, 0 },
		{ MKDEV(240, 14), nullptr, 0 }, { MKDEV(241, 1), b, 1 }, { MKDEV(241, 2), nullptr, 0 },
		{ MKDEV(242, 0), nullptr, 0 },
	};
	for (const auto &k : cases) {
		int index = -1;
		struct tty_driver *found = tty_lookup_driver_by_devnum(k.dev, &index);

		KT_EXPECT(t, found == k.driver);
		if (!found)
			continue;
		KT_EXPECT_EQ(t, index, k.index);
		KT_EXPECT_EQ(t, atomic_read(&found->refcount), 2);
		tty_driver_kref_put(found);
	}

	/* The newer driver shadows the older one where their ranges meet. */
	KT_ASSERT(t, tty_driver_publish(c) == 0);
	int index = -1;
	struct tty_driver *found = tty_lookup_driver_by_devnum(MKDEV(240, 12), &index);
	KT_EXPECT(t, found == c && index == 0);
	if (found)
		tty_driver_kref_put(found);

	tty_driver_unpublish(c);
	found = tty_lookup_driver_by_devnum(MKDEV(240, 12), &index);
	KT_EXPECT(t, found == a && index == 2);
	if (found)
		tty_driver_kref_put(found);

	tty_driver_unpublish(a);
	tty_driver_unpublish(b);
	KT_EXPECT(t, tty_lookup_driver_by_devnum(MKDEV(241, 0), &index) == nullptr);
	tty_driver_kref_put(a);
	tty_driver_kref_put(b);
	tty_driver_kref_put(c);
}

KTEST(tty_io, line_names_and_register_device_past_the_last_line, KTEST_STAGE_LATE)
{
	struct tty_driver *d = tty_alloc_driver(4, TTY_DRIVER_DYNAMIC_DEV);
	struct tty_driver *u = tty_alloc_driver(1, TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_UNNUMBERED_NODE);
	char name[TTY_NAME_LEN];
	KT_ASSERT(t, !IS_ERR(d) && !IS_ERR(u));
	d->name = "ttyS";
	u->name = "console";

	tty_line_name(d, 3, name);
	KT_EXPECT_STREQ(t, name, "ttyS3");
	d->name_base = 64;
	tty_line_name(d, 3, name);
	KT_EXPECT_STREQ(t, name, "ttyS67");
	tty_line_name(u, 0, name);
	KT_EXPECT_STREQ(t, name, "console");
	KT_EXPECT_STREQ(t, tty_name(nullptr), "NULL tty");

	/* Checked before anything is made. */
	struct device *dev = tty_register_device(d, 4, nullptr);
	KT_EXPECT_EQ(t, PTR_ERR(dev), -EINVAL);
	KT_EXPECT(t, ktest_log_contains("Attempt to register invalid tty line number  (4)."));
	tty_driver_kref_put(d);
	tty_driver_kref_put(u);
}

KTEST(tty_io, record_life_from_install_to_the_release_work, KTEST_STAGE_LATE)
{
	fixture f(t);
	KT_ASSERT(t, f.ok());
	f.driver->init_termios.c_cflag = (f.driver->init_termios.c_cflag & ~CBAUD) | B115200;

	struct tty_struct *tty = f.make_tty(1);
	KT_ASSERT(t, tty);
	KT_EXPECT_EQ(t, tty->magic, TTY_MAGIC);
	KT_EXPECT_STREQ(t, tty->name, "ttyT1");
	KT_EXPECT(t, tty->driver == f.driver && tty->ops == &test_tty_ops && tty->index == 1);
	KT_EXPECT(t, f.driver->ttys[1] == tty);
	KT_EXPECT_EQ(t, tty->count, 1);
	KT_EXPECT_EQ(t, atomic_read(&f.driver->refcount), 2);
	/* The speed fields follow the codes. */
	KT_EXPECT_EQ(t, tty->termios.c_ospeed, 115200u);
	KT_EXPECT_EQ(t, tty->termios.c_ispeed, 115200u);
	KT_EXPECT_EQ(t, tty_devnum(tty), (dev_t)MKDEV(250, 1));
	KT_EXPECT_EQ(t, log.opens[N_TTY], 1);

	/* The line's settings outlive the record and come back at the next open. */
	tty->termios.c_lflag &= ~ECHO;
	f.release_tty(tty);
	KT_EXPECT_EQ(t, log.closes[N_TTY], 1);
	KT_EXPECT_EQ(t, dlog.cleanups, 1);
	KT_EXPECT(t, f.driver->ttys[1] == nullptr);
	KT_EXPECT_EQ(t, atomic_read(&f.driver->refcount), 1);
	KT_ASSERT(t, f.driver->termios[1] != nullptr);

	tty = f.make_tty(1);
	KT_ASSERT(t, tty);
	KT_EXPECT_EQ(t, tty->termios.c_lflag & ECHO, 0u);
	/* A driver that resets its lines starts each open from init_termios. */
	f.driver->flags |= TTY_DRIVER_RESET_TERMIOS;
	f.release_tty(tty);
	tty = f.make_tty(1);
	KT_ASSERT(t, tty);
	KT_EXPECT(t, tty->termios.c_lflag & ECHO);
	f.release_tty(tty);
	f.driver->flags &= ~TTY_DRIVER_RESET_TERMIOS;

	/* A reference outlives the release: the record stays until the last put. */
	tty = f.make_tty(0);
	KT_ASSERT(t, tty);
	tty_kref_get(tty);
	f.release_tty(tty);
	KT_EXPECT_EQ(t, dlog.cleanups, 3);
	KT_EXPECT_EQ(t, tty->magic, TTY_MAGIC);
	tty_kref_put(tty);
	flush_scheduled_work();
	KT_EXPECT_EQ(t, dlog.cleanups, 4);
}

KTEST(tty_io, paranoia_check_refuses_missing_and_dead_records, KTEST_STAGE_LATE)
{
	fixture f(t);
	KT_ASSERT(t, f.ok());
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	KT_ASSERT(t, inode);
	inode->i_rdev = MKDEV(250, 1);

	KT_EXPECT_EQ(t, tty_paranoia_check(nullptr, inode, "tty_test"), 1);
	KT_EXPECT(t, ktest_log_contains("null TTY for (250:1) in tty_test"));

	struct tty_struct *tty = f.make_tty(1);
	KT_ASSERT(t, tty);
	KT_EXPECT_EQ(t, tty_paranoia_check(tty, inode, "tty_test"), 0);
	tty->magic = 0;
	KT_EXPECT_EQ(t, tty_paranoia_check(tty, inode, "tty_test"), 1);
	KT_EXPECT(t, ktest_log_contains("bad magic number for tty struct (250:1) in tty_test"));
	tty->magic = TTY_MAGIC;
	f.release_tty(tty);
	kfree(inode);
}
