/*
 * Tests of terminal open, release and hangup through the character-device
 * open: a registered test driver with a port per line, nodes made as
 * character-device inodes of its numbers, files opened through
 * def_chr_fops and closed with fput, as a path open and close would.
 */
#include <vexor/cdev.h>
#include <vexor/kdev_t.h>
#include <vexor/ktest.h>
#include <vexor/pid.h>
#include <vexor/poll.h>

#include "../../fs/test_file.h"
#include "tty_test.h"

using namespace tty_test;

namespace {

/* What the open test driver saw, in order: O open, C close, S shutdown, H hangup. */
struct open_log {
	char trace[32];
	unsigned int n;
	int open_ret;                   /* what open answers */
	int restarts;                   /* open answers -ERESTARTSYS this many times first */
	int ldisc_closes_at_shutdown;
};
open_log olog;

void step(char c)
{
	if (olog.n < sizeof(olog.trace) - 1)
		olog.trace[olog.n++] = c;
}

int od_open(struct tty_struct *, struct file *)
{
	step('O');
	if (olog.restarts > 0) {
		olog.restarts--;
		return -ERESTARTSYS;
	}
	return olog.open_ret;
}

void od_close(struct tty_struct *, struct file *) { step('C'); }

void od_shutdown(struct tty_struct *)
{
	step('S');
	olog.ldisc_closes_at_shutdown = log.closes[N_TTY];
}

void od_hangup(struct tty_struct *) { step('H'); }

constexpr unsigned int LINES = 2;
struct tty_port *od_ports[LINES];

/* Lines of a driver without a port table bring their port at install. */
int od_install(struct tty_driver *driver, struct tty_struct *tty)
{
	tty->port = od_ports[tty->index];
	return tty_standard_install(driver, tty);
}

constexpr struct tty_ops open_tty_ops = {
	.install = od_install,
	.open = od_open,
	.close = od_close,
	.shutdown = od_shutdown,
	.hangup = od_hangup,
};

/* The disciplines of tty_test's fixture, and a registered driver with a dynamic major and its cdev. */
class open_fixture {
public:
	explicit open_fixture(struct ktest *t) : base_(t, 1)
	{
		memset(&olog, 0, sizeof(olog));
		driver = tty_alloc_driver(LINES, TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DYNAMIC_ALLOC);
		if (IS_ERR(driver)) {
			driver = nullptr;
			return;
		}
		driver->name = "ttyO";
		driver->major = 0;
		driver->type = TTY_DRIVER_TYPE_SERIAL;
		driver->init_termios = tty_std_termios;
		tty_set_operations(driver, &open_tty_ops);
		for (unsigned int i = 0; i < LINES; i++) {
			ports[i] = make_port();
			od_ports[i] = ports[i];
		}
		ok_ = base_.ok() && ports[0] && ports[1] && tty_register_driver(driver) == 0;
	}

	~open_fixture()
	{
		if (driver) {
			if (ok_)
				(void)tty_unregister_driver(driver);
			tty_driver_kref_put(driver);
		}
		flush_scheduled_work();
		for (auto *p : ports)
			free_port(p);
	}

	bool ok() const { return ok_; }

	/* A node of line idx. */
	void node(testfile::memfile *mf, unsigned int idx)
	{
		testfile::mf_init(mf);
		mf->inode.i_rdev = MKDEV(driver->major, driver->minor_start + idx);
		mf->inode.i_fop = &def_chr_fops;
	}

	struct tty_driver *driver = nullptr;
	struct tty_port *ports[LINES] = {};

private:
	fixture base_;
	bool ok_ = false;
};

int open_node(testfile::memfile *mf, struct file **out)
{
	struct file *f = get_empty_filp();
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	f->f_inode = &mf->inode;
	f->f_op = mf->inode.i_fop;
	f->f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
	f->f_flags = O_RDWR;
	int ret = f->f_op->open(&mf->inode, f);
	if (ret) {
		put_filp(f);
		return ret;
	}
	*out = f;
	return 0;
}

void close_file(struct file *f)
{
	fput(f);
	flush_delayed_fput();
	flush_scheduled_work();
}

struct tty_struct *tty_of(struct file *f)
{
	return static_cast<struct tty_file_entry *>(f->private_data)->tty;
}

bool trace_is(const char *want) { return strcmp(olog.trace, want) == 0; }

} // namespace

KTEST(tty_open, open_installs_a_record_that_later_opens_share_and_the_last_release_tears_down,
      KTEST_STAGE_LATE)
{
	open_fixture fx(t);
	KT_ASSERT(t, fx.ok());
	static testfile::memfile mf;
	struct file *f1, *f2;

	fx.node(&mf, 1);
	KT_ASSERT(t, open_node(&mf, &f1) == 0);
	struct tty_struct *tty = tty_of(f1);
	KT_EXPECT(t, f1->f_op == &tty_fops);
	KT_EXPECT(t, !(f1->f_mode & (FM_LSEEK | FM_PREAD | FM_PWRITE)));
	KT_EXPECT(t, fx.driver->ttys[1] == tty && tty->index == 1 && tty->count == 1);
	KT_EXPECT(t, tty->port == fx.ports[1] && fx.ports[1]->internal_tty == tty);
	KT_EXPECT_EQ(t, log.opens[N_TTY], 1);
	KT_EXPECT(t, trace_is("O"));

	KT_ASSERT(t, open_node(&mf, &f2) == 0);
	KT_EXPECT(t, tty_of(f2) == tty && tty->count == 2);
	KT_EXPECT_EQ(t, log.opens[N_TTY], 1);
	KT_EXPECT_EQ(t, check_tty_count(tty, "test"), 0);
	KT_EXPECT(t, trace_is("OO"));

	close_file(f1);
	KT_EXPECT(t, fx.driver->ttys[1] == tty && tty->count == 1);
	KT_EXPECT_EQ(t, log.closes[N_TTY], 0);
	KT_EXPECT(t, trace_is("OOC"));

	/* The last close: the driver hears it, then the discipline goes, then the line shuts down. */
	close_file(f2);
	KT_EXPECT(t, trace_is("OOCCS"));
	KT_EXPECT_EQ(t, olog.ldisc_closes_at_shutdown, 1);
	KT_EXPECT(t, fx.driver->ttys[1] == nullptr);
	KT_EXPECT(t, fx.ports[1]->internal_tty == nullptr);
	/* The saved settings say the line was opened once. */
	KT_EXPECT(t, fx.driver->termios[1] != nullptr);

	/* The next open makes a new record. */
	KT_ASSERT(t, open_node(&mf, &f1) == 0);
	KT_EXPECT(t, tty_of(f1)->count == 1 && log.opens[N_TTY] == 2);
	close_file(f1);
	KT_EXPECT(t, fx.driver->ttys[1] == nullptr);
	cd_forget(&mf.inode);
}

KTEST(tty_open, a_failed_driver_open_releases_the_line_and_a_restart_without_signal_retries,
      KTEST_STAGE_LATE)
{
	open_fixture fx(t);
	KT_ASSERT(t, fx.ok());
	static testfile::memfile mf;
	struct file *f;

	fx.node(&mf, 0);
	olog.open_ret = -EIO;
	KT_EXPECT_EQ(t, open_node(&mf, &f), -EIO);
	flush_scheduled_work();
	KT_EXPECT(t, trace_is("OCS"));
	KT_EXPECT(t, fx.driver->ttys[0] == nullptr);
	KT_EXPECT_EQ(t, log.opens[N_TTY], 1);
	KT_EXPECT_EQ(t, log.closes[N_TTY], 1);

	/* Two restarts, then success: three driver opens, one file, one count. */
	olog = {};
	olog.restarts = 2;
	KT_ASSERT(t, open_node(&mf, &f) == 0);
	KT_EXPECT(t, trace_is("OCSOCSO"));
	KT_EXPECT(t, tty_of(f)->count == 1 && fx.driver->ttys[0] == tty_of(f));
	KT_EXPECT_EQ(t, check_tty_count(tty_of(f), "test"), 0);
	close_file(f);
	cd_forget(&mf.inode);

	/* A number of the driver's region past its lines has no cdev behind it. */
	testfile::mf_init(&mf);
	mf.inode.i_rdev = MKDEV(fx.driver->major, fx.driver->minor_start + LINES);
	mf.inode.i_fop = &def_chr_fops;
	KT_EXPECT_EQ(t, open_node(&mf, &f), -ENXIO);
}

namespace {

struct sleeper {
	struct file *file;
	struct waitqueue_head *queue;
	struct completion started;
	struct completion done;
	int woke_hung_up;
};

int sleep_until_hung_up(void *arg)
{
	auto *s = static_cast<sleeper *>(arg);
	complete(&s->started);
	/* As a reader or writer waits: woken, it looks at whether its file was hung up. */
	int ret = wait_event_interruptible(*s->queue, tty_hung_up_p(s->file));
	s->woke_hung_up = ret == 0 && tty_hung_up_p(s->file);
	complete(&s->done);
	return 0;
}

} // namespace

KTEST(tty_open, hangup_wakes_sleepers_and_gives_every_file_the_hung_up_operations, KTEST_STAGE_LATE)
{
	open_fixture fx(t);
	KT_ASSERT(t, fx.ok());
	static testfile::memfile mf;
	struct file *f1, *f2, *f3;

	fx.node(&mf, 0);
	KT_ASSERT(t, open_node(&mf, &f1) == 0);
	KT_ASSERT(t, open_node(&mf, &f2) == 0);
	struct tty_struct *tty = tty_of(f1);
	spin_lock_irq(&tty->ctrl_lock);
	tty->pgrp = get_pid(task_pgrp(current));
	spin_unlock_irq(&tty->ctrl_lock);

	static sleeper reader, writer;
	reader = { .file = f1, .queue = &tty->read_wait };
	writer = { .file = f2, .queue = &tty->write_wait };
	sleeper *const sleepers[] = { &reader, &writer };
	for (sleeper *s : sleepers) {
		init_completion(&s->started);
		init_completion(&s->done);
		KT_ASSERT(t, !IS_ERR(kthread_run(sleep_until_hung_up, s, "ktest-ttyhup")));
		wait_for_completion(&s->started);
	}
	msleep(20);

	tty_hangup(tty);
	flush_scheduled_work();
	for (sleeper *s : sleepers) {
		KT_EXPECT(t, wait_for_completion_timeout(&s->done, 5 * HZ) != 0);
		KT_EXPECT(t, s->woke_hung_up);
	}
	KT_EXPECT(t, trace_is("OOH"));
	KT_EXPECT(t, test_bit(TTY_HUPPED, &tty->flags));
	KT_EXPECT(t, tty->pgrp == nullptr && tty->session == nullptr);
	KT_EXPECT(t, tty->count == 2);

	/* The hung-up files: end of file, I/O errors, everything ready. */
	struct file *const hung[] = { f1, f2 };
	for (struct file *f : hung) {
		char c;
		loff_t pos = 0;
		KT_EXPECT(t, tty_hung_up_p(f));
		KT_EXPECT_EQ(t, f->f_op->read(f, user_ptr<>(reinterpret_cast<unsigned long>(&c)), 1, &pos), 0);
		KT_EXPECT_EQ(t, f->f_op->write(f, user_ptr<const void>(reinterpret_cast<unsigned long>(&c)), 1, &pos), -EIO);
		KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x5du);
		KT_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, TIOCSPGRP, 0), -ENOTTY);
		KT_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, TCGETS, 0), -EIO);
		KT_EXPECT(t, f->f_op->open == nullptr && f->f_op->release == tty_release);
	}

	/* A second hangup finds the work done. */
	tty_vhangup(tty);
	KT_EXPECT(t, trace_is("OOH"));

	/* A new open of the line is a live file again. */
	KT_ASSERT(t, open_node(&mf, &f3) == 0);
	KT_EXPECT(t, tty_of(f3) == tty && tty->count == 3);
	KT_EXPECT(t, f3->f_op == &tty_fops && !test_bit(TTY_HUPPED, &tty->flags));

	close_file(f1);
	close_file(f2);
	KT_EXPECT(t, fx.driver->ttys[0] == tty);
	close_file(f3);
	KT_EXPECT(t, trace_is("OOHOCCCS"));
	KT_EXPECT(t, fx.driver->ttys[0] == nullptr);
	cd_forget(&mf.inode);
}
