/*
 * Tests of terminal open, release and hangup through the character-device
 * open, and of the port sequences a driver runs inside them: a registered
 * test driver with a port per line, nodes made as
 * character-device inodes of its numbers, files opened through
 * def_chr_fops and closed with fput, as a path open and close would.
 */
#include <vexor/cdev.h>
#include <vexor/fdtable.h>
#include <vexor/kdev_t.h>
#include <vexor/ktest.h>
#include <vexor/pid.h>
#include <vexor/poll.h>
#include <vexor/tty_port.h>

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
	explicit open_fixture(struct ktest *t, const struct tty_ops *ops = &open_tty_ops,
			      struct tty_ldisc_ops *disc0 = &rec_ops0)
		: base_(t, 1, &test_tty_ops, disc0)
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
		tty_set_operations(driver, ops);
		for (unsigned int i = 0; i < LINES; i++) {
			ports[i] = static_cast<struct tty_port *>(kzalloc(sizeof(struct tty_port), GFP_KERNEL));
			if (ports[i])
				tty_port_init(ports[i]);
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

int open_node(testfile::memfile *mf, struct file **out, unsigned int flags = O_RDWR)
{
	struct file *f = get_empty_filp();
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	f->f_inode = &mf->inode;
	f->f_op = mf->inode.i_fop;
	f->f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
	f->f_flags = flags;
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

/* A discipline 0 whose every open fails. */
constinit struct tty_ldisc_ops failing_ops0 = {
	.magic = TTY_LDISC_MAGIC,
	.name = "failing0",
	.open = failing_open,
};

} // namespace

/* The instance a failed discipline open leaves must go with the record, or its discipline stays busy. */
KTEST(tty_open, a_failed_discipline_open_clears_the_slot_and_puts_the_instance, KTEST_STAGE_LATE)
{
	open_fixture fx(t, &open_tty_ops, &failing_ops0);
	KT_ASSERT(t, fx.ok());
	static testfile::memfile mf;
	struct file *f;

	fx.node(&mf, 0);
	KT_EXPECT_EQ(t, open_node(&mf, &f), -ENOMEM);
	flush_scheduled_work();
	KT_EXPECT_EQ(t, log.opens[FAILING_DISC], 1);
	KT_EXPECT(t, fx.driver->ttys[0] == nullptr);
	KT_EXPECT_EQ(t, failing_ops0.refcount, 0);
	cd_forget(&mf.inode);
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

namespace {

/* The port side of a driver whose open, close and hangup are the port's: a carrier, and what was called. */
struct port_log {
	bool carrier;
	int activates, shutdowns, destructs;
	char dtr[16];               /* '1' raised, '0' lowered */
	unsigned int ndtr;
};
port_log plog;

int pd_carrier(struct tty_port *) { return __atomic_load_n(&plog.carrier, __ATOMIC_ACQUIRE); }

void pd_dtr_rts(struct tty_port *, int on)
{
	if (plog.ndtr < sizeof(plog.dtr) - 1)
		plog.dtr[plog.ndtr++] = on ? '1' : '0';
}

int pd_activate(struct tty_port *, struct tty_struct *)
{
	plog.activates++;
	return 0;
}

void pd_shutdown(struct tty_port *) { plog.shutdowns++; }
void pd_destruct(struct tty_port *) { plog.destructs++; }

constexpr struct tty_port_ops test_port_ops = {
	.carrier_raised = pd_carrier,
	.dtr_rts = pd_dtr_rts,
	.shutdown = pd_shutdown,
	.activate = pd_activate,
	.destruct = pd_destruct,
};

int pt_open(struct tty_struct *tty, struct file *filp) { return tty_port_open(tty->port, tty, filp); }
void pt_close(struct tty_struct *tty, struct file *filp) { tty_port_close(tty->port, tty, filp); }
void pt_hangup(struct tty_struct *tty) { tty_port_hangup(tty->port); }

constexpr struct tty_ops port_tty_ops = {
	.install = od_install,
	.open = pt_open,
	.close = pt_close,
	.hangup = pt_hangup,
};

/* An open on another thread, which may block. */
struct opener_thread {
	testfile::memfile *mf;
	struct file *file;
	int ret;
	struct completion done;
};

int open_in_thread(void *arg)
{
	auto *o = static_cast<opener_thread *>(arg);
	o->ret = open_node(o->mf, &o->file);
	complete(&o->done);
	return 0;
}

void start_opener(opener_thread *o, testfile::memfile *mf)
{
	o->mf = mf;
	o->file = nullptr;
	o->ret = 1;
	init_completion(&o->done);
	BUG_ON(IS_ERR(kthread_run(open_in_thread, o, "ktest-ttyopen")));
}

/* Waits until the port has n blocked openers; false after 5 s. */
bool wait_blocked(struct tty_port *port, int n)
{
	for (int i = 0; i < 5000; i++) {
		if (__atomic_load_n(&port->blocked_open, __ATOMIC_ACQUIRE) == n)
			return true;
		msleep(1);
	}
	return false;
}

} // namespace

KTEST(tty_port, an_open_without_carrier_blocks_until_it_rises_unless_nonblocking, KTEST_STAGE_LATE)
{
	open_fixture fx(t, &port_tty_ops);
	KT_ASSERT(t, fx.ok());
	plog = {};
	struct tty_port *port = fx.ports[0];
	port->ops = &test_port_ops;
	static testfile::memfile mf;
	fx.node(&mf, 0);

	static opener_thread o;
	start_opener(&o, &mf);
	KT_ASSERT(t, wait_blocked(port, 1));
	msleep(20);
	KT_EXPECT_EQ(t, o.ret, 1);
	KT_EXPECT_EQ(t, port->count, 0);
	KT_EXPECT_EQ(t, plog.activates, 1);
	KT_EXPECT(t, test_bit(ASYNCB_INITIALIZED, &port->flags) && !test_bit(ASYNCB_NORMAL_ACTIVE, &port->flags));
	/* The waiting open raises DTR and RTS to ask the other end for a carrier. */
	KT_EXPECT(t, plog.dtr[0] == '1');

	/* A non-blocking open of the same line goes through at once. */
	struct file *nb = get_empty_filp();
	KT_ASSERT(t, !IS_ERR(nb));
	nb->f_inode = &mf.inode;
	nb->f_op = &def_chr_fops;
	nb->f_mode = FM_READ | FM_WRITE;
	nb->f_flags = O_RDWR | O_NONBLOCK;
	KT_ASSERT(t, nb->f_op->open(&mf.inode, nb) == 0);
	KT_EXPECT_EQ(t, port->count, 1);
	KT_EXPECT(t, test_bit(ASYNCB_NORMAL_ACTIVE, &port->flags));
	KT_EXPECT_EQ(t, o.ret, 1);

	__atomic_store_n(&plog.carrier, true, __ATOMIC_RELEASE);
	wake_up_interruptible(&port->open_wait);
	KT_ASSERT(t, wait_for_completion_timeout(&o.done, 5 * HZ) != 0);
	KT_EXPECT_EQ(t, o.ret, 0);
	KT_EXPECT_EQ(t, port->count, 2);
	KT_EXPECT_EQ(t, port->blocked_open, 0);
	KT_EXPECT(t, port->tty == tty_of(nb));
	KT_EXPECT_EQ(t, plog.activates, 1);

	close_file(nb);
	KT_EXPECT_EQ(t, plog.shutdowns, 0);
	KT_EXPECT_EQ(t, port->count, 1);
	/* The last close shuts the line down once and drops DTR, since HUPCL is set. */
	close_file(o.file);
	KT_EXPECT_EQ(t, plog.shutdowns, 1);
	KT_EXPECT(t, plog.ndtr > 0 && plog.dtr[plog.ndtr - 1] == '0');
	KT_EXPECT_EQ(t, port->count, 0);
	KT_EXPECT(t, !(port->flags & (ASYNC_INITIALIZED | ASYNC_NORMAL_ACTIVE | ASYNC_CLOSING)));
	KT_EXPECT(t, port->tty == nullptr);
	cd_forget(&mf.inode);
}

KTEST(tty_port, a_hangup_ends_a_blocked_open_with_eagain_under_hup_notify, KTEST_STAGE_LATE)
{
	open_fixture fx(t, &port_tty_ops);
	KT_ASSERT(t, fx.ok());
	plog = {};
	struct tty_port *port = fx.ports[0];
	port->ops = &test_port_ops;
	set_bit(ASYNCB_HUP_NOTIFY, &port->flags);
	static testfile::memfile mf;
	fx.node(&mf, 0);

	/* Another file keeps the line while the blocked opener is hung up. */
	__atomic_store_n(&plog.carrier, true, __ATOMIC_RELEASE);
	struct file *held;
	KT_ASSERT(t, open_node(&mf, &held) == 0);
	struct tty_struct *tty = tty_of(held);
	__atomic_store_n(&plog.carrier, false, __ATOMIC_RELEASE);
	/* The line is active; a second blocking open waits for the carrier again. */
	clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);

	static opener_thread o;
	start_opener(&o, &mf);
	KT_ASSERT(t, wait_blocked(port, 1));

	tty_hangup(tty);
	flush_scheduled_work();
	KT_ASSERT(t, wait_for_completion_timeout(&o.done, 5 * HZ) != 0);
	KT_EXPECT_EQ(t, o.ret, -EAGAIN);
	KT_EXPECT_EQ(t, port->blocked_open, 0);
	/* The hangup emptied the count, and the woken opener did not count itself back in. */
	KT_EXPECT_EQ(t, port->count, 0);
	KT_EXPECT_EQ(t, plog.shutdowns, 1);
	KT_EXPECT(t, port->tty == nullptr && test_bit(TTY_IO_ERROR, &tty->flags));
	KT_EXPECT(t, tty_hung_up_p(held));

	close_file(held);
	KT_EXPECT_EQ(t, plog.shutdowns, 1);
	KT_EXPECT(t, fx.driver->ttys[0] == nullptr);
	cd_forget(&mf.inode);
}

KTEST(tty_port, the_last_put_of_a_port_still_attached_frees_nothing, KTEST_STAGE_LATE)
{
	plog = {};
	auto *port = static_cast<struct tty_port *>(kzalloc(sizeof(struct tty_port), GFP_KERNEL));
	KT_ASSERT(t, port);
	tty_port_init(port);
	port->ops = &test_port_ops;
	KT_EXPECT_EQ(t, tty_port_alloc_xmit_buf(port), 0);
	KT_EXPECT(t, port->xmit_buf != nullptr);
	KT_EXPECT(t, tty_port_get(port) == port);

	static struct tty_struct fake;
	port->internal_tty = &fake;
	tty_port_put(port);
	KT_EXPECT_EQ(t, plog.destructs, 0);
	tty_port_put(port);     /* the last: warns and leaks */
	KT_EXPECT_EQ(t, plog.destructs, 0);
	KT_EXPECT(t, port->xmit_buf != nullptr);

	port->internal_tty = nullptr;
	atomic_set(&port->refcount, 1);
	tty_port_put(port);
	KT_EXPECT_EQ(t, plog.destructs, 1);
	KT_EXPECT(t, port->xmit_buf == nullptr);
	kfree(port);            /* destruct owns the memory */
}

namespace {

/* How a process of the secure-attention test is tied to the terminal. */
enum class tie { none, session, controlling, open_file };

struct sak_target {
	struct completion ready, done;
	struct task_struct *task;
	tie how;
	struct tty_struct *tty;
	struct file *file;
};

/* A process in a session of its own, tied to the terminal as asked, waiting to be let go. */
int sak_target_fn(void *arg)
{
	auto *g = static_cast<sak_target *>(arg);
	write_lock_irq(&tasklist_lock);
	change_pid(current, PIDTYPE_SID, current->pids[PIDTYPE_PID].pid);
	change_pid(current, PIDTYPE_PGID, current->pids[PIDTYPE_PID].pid);
	write_unlock_irq(&tasklist_lock);
	if (g->how == tie::controlling)
		current->signal->tty = tty_kref_get(g->tty);
	if (g->how == tie::open_file) {
		int fd = get_unused_fd_flags(0);
		if (fd >= 0)
			fd_install((unsigned int)fd, get_file(g->file));
	}
	g->task = current;
	complete(&g->ready);
	wait_for_completion(&g->done);
	if (g->how == tie::controlling) {
		struct tty_struct *tty = current->signal->tty;
		current->signal->tty = nullptr;
		tty_kref_put(tty);
	}
	do_exit(0);
}

bool killed(struct task_struct *p)
{
	spin_lock_irq(&p->sighand->siglock);
	bool k = sigismember(&p->pending.signal, SIGKILL) || sigismember(&p->signal->shared_pending.signal, SIGKILL);
	spin_unlock_irq(&p->sighand->siglock);
	return k;
}

} // namespace

/*
 * Secure attention reaches the terminal's session, a process that has it
 * as controlling terminal, and one that only holds it open; a process
 * with no tie to it is spared.  The walk runs from the terminal's work.
 */
KTEST(tty_open, secure_attention_kills_the_session_and_every_holder_of_the_terminal, KTEST_STAGE_LATE)
{
	open_fixture fx(t);
	KT_ASSERT(t, fx.ok());
	static testfile::memfile mf;
	struct file *f;

	fx.node(&mf, 0);
	KT_ASSERT(t, open_node(&mf, &f, O_RDWR | O_NOCTTY) == 0);
	struct tty_struct *tty = tty_of(f);
	KT_ASSERT(t, current->signal->tty != tty);

	static sak_target g[4];
	static constexpr tie ties[] = { tie::none, tie::session, tie::controlling, tie::open_file };
	int started = 0;
	for (int i = 0; i < 4; i++) {
		g[i].how = ties[i];
		g[i].tty = tty;
		g[i].file = f;
		init_completion(&g[i].ready);
		init_completion(&g[i].done);
		if (kernel_thread(sak_target_fn, &g[i], SIGCHLD) <= 0)
			break;
		wait_for_completion(&g[i].ready);
		started++;
	}
	KT_EXPECT_EQ(t, started, 4);
	if (started == 4) {
		tty->session = get_pid(task_session(g[1].task));
		do_SAK(tty);
		flush_work(&tty->sak_work);
		for (int i = 0; i < 4; i++)
			KT_EXPECT_MSG(t, killed(g[i].task) == (ties[i] != tie::none), "process %d", i);
		KT_EXPECT(t, !killed(current));
		put_pid(tty->session);
		tty->session = nullptr;
	}
	for (int i = 0; i < started; i++) {
		int pid = g[i].task->pid;
		complete(&g[i].done);
		(void)SyS_wait4(pid, 0, 0, 0);
	}
	close_file(f);
	cd_forget(&mf.inode);
}
