/*
 * Tests only: a terminal to test the core with, before open exists.  A
 * recording discipline stands in at number 0 (N_TTY, which every new
 * record starts with) and at a second number; the test driver makes its
 * own devices and has no ports unless a test gives one.
 */
#pragma once

#include <vexor/completion.h>
#include <vexor/fork.h>
#include <vexor/pid.h>
#include <vexor/signal.h>
#include <vexor/delay.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/tty.h>
#include <vexor/tty_flip.h>

#include "tty.h"

/* A failed expectation with the case that failed it. */
#define KT_EXPECT_MSG(t, cond, fmt, ...)                                                   \
	do {                                                                               \
		if (!(cond))                                                               \
			ktest_fail(t, __FILE__, __LINE__, "expected %s: " fmt, #cond, ##__VA_ARGS__); \
	} while (0)

namespace tty_test {

constexpr int TEST_DISC = 27;           /* the second recording discipline */
constexpr int FAILING_DISC = 28;        /* one whose open fails */

/* What the recording disciplines saw; one terminal at a time. */
struct ldisc_log {
	int opens[NR_LDISCS];
	int closes[NR_LDISCS];
	int set_termios;
	struct ktermios old;                /* the last set_termios's old record */
	int flushes;
	unsigned char rx[12288];
	char rx_flags[12288];
	int received;
	int over_space;                     /* receive_buf calls past receive_space */
	int take;                           /* receive_buf2 takes at most this many; -1 all */
	bool use_receive_buf;               /* the table without receive_buf2 */
	struct completion *block;           /* receive_buf2 waits for it once */
	struct completion *blocked;         /* ... after completing this one */
};
inline ldisc_log log;

inline int rec_open(struct tty_struct *tty)
{
	log.opens[tty->ldisc->ops->num]++;
	/* The instance that is open: a reader checks it holds this one. */
	tty->ldisc_data = tty->ldisc;
	return 0;
}

inline void rec_close(struct tty_struct *tty)
{
	log.closes[tty->ldisc->ops->num]++;
	tty->ldisc_data = nullptr;
}

inline int failing_open(struct tty_struct *tty)
{
	log.opens[FAILING_DISC]++;
	return -ENOMEM;
}

inline void rec_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	log.set_termios++;
	log.old = *old;
}

inline void rec_flush(struct tty_struct *tty)
{
	log.flushes++;
}

inline void rec_store(const unsigned char *cp, char *fp, int count)
{
	for (int i = 0; i < count && log.received < (int)sizeof(log.rx); i++) {
		log.rx[log.received] = cp[i];
		log.rx_flags[log.received] = fp ? fp[i] : TTY_NORMAL;
		log.received++;
	}
}

inline int rec_receive_buf2(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
	if (log.block) {
		struct completion *c = log.block;

		log.block = nullptr;
		complete(log.blocked);
		wait_for_completion(c);
	}
	if (log.take >= 0)
		count = min(count, log.take);
	rec_store(cp, fp, count);
	return count;
}

inline void rec_receive_buf(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
	if (count > (int)tty->receive_space)
		log.over_space++;
	rec_store(cp, fp, count);
}

inline constinit struct tty_ldisc_ops rec_ops0 = {
	.magic = TTY_LDISC_MAGIC,
	.name = "rec0",
	.open = rec_open,
	.close = rec_close,
	.flush_buffer = rec_flush,
	.set_termios = rec_set_termios,
	.receive_buf2 = rec_receive_buf2,
};
inline constinit struct tty_ldisc_ops rec_ops_plain = {
	.magic = TTY_LDISC_MAGIC,
	.name = "rec0-plain",
	.open = rec_open,
	.close = rec_close,
	.flush_buffer = rec_flush,
	.set_termios = rec_set_termios,
	.receive_buf = rec_receive_buf,
};
inline constinit struct tty_ldisc_ops rec_ops1 = {
	.magic = TTY_LDISC_MAGIC,
	.name = "rec1",
	.open = rec_open,
	.close = rec_close,
	.receive_buf2 = rec_receive_buf2,
};
inline constinit struct tty_ldisc_ops failing_ops = {
	.magic = TTY_LDISC_MAGIC,
	.name = "failing",
	.open = failing_open,
};

/* The driver side: what the core called. */
struct driver_log {
	int set_termios;
	int set_ldisc;
	int cleanups;
	int throttles, unthrottles;
	int wait_until_sent;
	int wait_timeout;
	int queued;                 /* chars_in_buffer */
	bool refuse_clocal;         /* set_termios clears CLOCAL again */
};
inline driver_log dlog;

inline void drv_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	dlog.set_termios++;
	if (dlog.refuse_clocal)
		tty->termios.c_cflag &= ~CLOCAL;
}
inline void drv_set_ldisc(struct tty_struct *tty) { dlog.set_ldisc++; }
inline void drv_cleanup(struct tty_struct *tty) { dlog.cleanups++; }
inline void drv_throttle(struct tty_struct *tty) { dlog.throttles++; }
inline void drv_unthrottle(struct tty_struct *tty) { dlog.unthrottles++; }
inline int drv_chars_in_buffer(struct tty_struct *tty) { return __atomic_load_n(&dlog.queued, __ATOMIC_ACQUIRE); }
inline void drv_wait_until_sent(struct tty_struct *tty, int timeout)
{
	dlog.wait_until_sent++;
	dlog.wait_timeout = timeout;
}

inline constexpr struct tty_ops test_tty_ops = {
	.cleanup = drv_cleanup,
	.chars_in_buffer = drv_chars_in_buffer,
	.set_termios = drv_set_termios,
	.throttle = drv_throttle,
	.unthrottle = drv_unthrottle,
	.set_ldisc = drv_set_ldisc,
	.wait_until_sent = drv_wait_until_sent,
};
/* No set_termios: the hardware settings cannot change. */
inline constexpr struct tty_ops plain_tty_ops = {
	.cleanup = drv_cleanup,
};

/*
 * A driver of lines lines and a discipline table at 0 for the test's
 * terminals; undone by the destructor, after every terminal is released.
 */
class fixture {
public:
	explicit fixture(struct ktest *t, unsigned int lines = 2, const struct tty_ops *ops = &test_tty_ops,
			 struct tty_ldisc_ops *disc0 = &rec_ops0)
		: t_(t)
	{
		memset(&log, 0, sizeof(log));
		memset(&dlog, 0, sizeof(dlog));
		log.take = -1;
		ok_ = tty_register_ldisc(N_TTY, disc0) == 0 && tty_register_ldisc(TEST_DISC, &rec_ops1) == 0 &&
		      tty_register_ldisc(FAILING_DISC, &failing_ops) == 0;
		driver = tty_alloc_driver(lines, TTY_DRIVER_DYNAMIC_DEV);
		if (IS_ERR(driver)) {
			driver = nullptr;
			ok_ = false;
			return;
		}
		driver->name = "ttyT";
		driver->major = 250;
		driver->minor_start = 0;
		driver->type = TTY_DRIVER_TYPE_SERIAL;
		driver->init_termios = tty_std_termios;
		tty_set_operations(driver, ops);
		ok_ = ok_ && tty_driver_publish(driver) == 0;
	}

	~fixture()
	{
		if (driver) {
			tty_driver_unpublish(driver);
			tty_driver_kref_put(driver);
		}
		flush_scheduled_work();
		KT_EXPECT(t_, tty_unregister_ldisc(FAILING_DISC) == 0);
		KT_EXPECT(t_, tty_unregister_ldisc(TEST_DISC) == 0);
		KT_EXPECT(t_, tty_unregister_ldisc(N_TTY) == 0);
		/* Every later open needs discipline 0 back. */
		tty_ldisc_begin();
	}

	fixture(const fixture &) = delete;
	fixture &operator=(const fixture &) = delete;

	bool ok() const { return ok_; }

	/* A line's terminal as open makes it: allocated, installed, its discipline opened. */
	struct tty_struct *make_tty(int idx, struct tty_port *port = nullptr)
	{
		struct tty_struct *tty = alloc_tty_struct(driver, idx);

		if (!tty)
			return nullptr;
		tty->port = port;
		if (tty_standard_install(driver, tty)) {
			tty_ldisc_deinit(tty);
			free_tty_struct(tty);
			return nullptr;
		}
		if (port)
			port->internal_tty = tty;
		if (tty_ldisc_setup(tty, nullptr)) {
			tty_driver_remove_tty(driver, tty);
			tty_ldisc_deinit(tty);
			tty_kref_put(tty);
			return nullptr;
		}
		return tty;
	}

	/* As the final release does: the discipline goes, the line is saved and freed in the work. */
	void release_tty(struct tty_struct *tty)
	{
		tty_ldisc_release(tty);
		tty_free_termios(tty);
		tty_driver_remove_tty(driver, tty);
		if (tty->port) {
			tty->port->internal_tty = nullptr;
			(void)tty_buffer_cancel_work(tty->port);
		}
		tty_kref_put(tty);
		flush_scheduled_work();
	}

	struct tty_driver *driver = nullptr;

private:
	struct ktest *t_;
	bool ok_ = false;
};

/* A port with flip buffers only. */
inline struct tty_port *make_port()
{
	auto *port = static_cast<struct tty_port *>(kzalloc(sizeof(struct tty_port), GFP_KERNEL));

	if (port)
		tty_buffer_init(port);
	return port;
}

inline void free_port(struct tty_port *port)
{
	if (!port)
		return;
	(void)tty_buffer_cancel_work(port);
	tty_buffer_free_all(port);
	kfree(port);
}

/*
 * A software terminal for the tests of N_TTY and the dispatcher: what the
 * line writes lands in out, as much as room lets through (-1: always
 * 4096 free); flow, flushes, breaks and modem-line changes are counted.
 */
struct sw_log {
	unsigned char out[8192];
	int n;
	int room;
	int stops, starts, flushes;
	int queued;                 /* chars_in_buffer */
	int breaks[8];              /* break_ctl states in order */
	unsigned long break_at[8];  /* ... and their jiffies */
	int nbreaks;
	unsigned int mset, mclear;
};
inline sw_log swlog;

inline int sw_write(struct tty_struct *, const unsigned char *buf, int count)
{
	if (swlog.room >= 0) {
		count = min(count, swlog.room);
		swlog.room -= count;
	}
	for (int i = 0; i < count && swlog.n < (int)sizeof(swlog.out); i++)
		swlog.out[swlog.n++] = buf[i];
	return count;
}
inline int sw_write_room(struct tty_struct *) { return swlog.room < 0 ? 4096 : swlog.room; }
inline int sw_chars_in_buffer(struct tty_struct *) { return swlog.queued; }
inline void sw_stop(struct tty_struct *) { swlog.stops++; }
inline void sw_start(struct tty_struct *) { swlog.starts++; }
inline void sw_flush_buffer(struct tty_struct *) { swlog.flushes++; }
inline void sw_set_termios(struct tty_struct *, struct ktermios *) {}
inline int sw_break_ctl(struct tty_struct *, int state)
{
	if (swlog.nbreaks < 8) {
		swlog.breaks[swlog.nbreaks] = state;
		swlog.break_at[swlog.nbreaks++] = jiffies;
	}
	return 0;
}
inline int sw_tiocmset(struct tty_struct *, unsigned int set, unsigned int clear)
{
	swlog.mset = set;
	swlog.mclear = clear;
	return 0;
}

inline constexpr struct tty_ops sw_tty_ops = {
	.cleanup = drv_cleanup,
	.write = sw_write,
	.write_room = sw_write_room,
	.chars_in_buffer = sw_chars_in_buffer,
	.set_termios = sw_set_termios,
	.stop = sw_stop,
	.start = sw_start,
	.break_ctl = sw_break_ctl,
	.flush_buffer = sw_flush_buffer,
	.tiocmset = sw_tiocmset,
};

inline void sw_reset()
{
	memset(&swlog, 0, sizeof(swlog));
	swlog.room = -1;
}

inline bool sw_out_is(const void *want, int len)
{
	return swlog.n == len && memcmp(swlog.out, want, len) == 0;
}

/* New settings through the terminal core, as TCSETS makes them. */
template <typename F> void set_modes(struct tty_struct *tty, F change)
{
	struct ktermios k = tty->termios;
	change(k);
	(void)tty_set_termios(tty, &k);
}

/* A process in a group of its own that blocks the job-control signals, so they stay pending. */
struct target {
	struct completion ready, done;
	struct task_struct *task;
	struct pid *pgrp;
};

inline int target_fn(void *arg)
{
	auto *g = static_cast<target *>(arg);
	sigset_t block;
	sigemptyset(&block);
	static constexpr int held[] = { SIGINT, SIGQUIT, SIGTSTP, SIGWINCH, SIGTTIN, SIGTTOU, SIGHUP, SIGCONT };
	for (int sig : held)
		sigaddset(&block, sig);
	set_current_blocked(&block);
	write_lock_irq(&tasklist_lock);
	change_pid(current, PIDTYPE_PGID, current->pids[PIDTYPE_PID].pid);
	write_unlock_irq(&tasklist_lock);
	g->task = current;
	g->pgrp = task_pgrp(current);
	complete(&g->ready);
	wait_for_completion(&g->done);
	do_exit(0);
}

inline bool start_target(target *g)
{
	init_completion(&g->ready);
	init_completion(&g->done);
	if (kernel_thread(target_fn, g, SIGCHLD) <= 0)
		return false;
	wait_for_completion(&g->ready);
	return true;
}

inline void stop_target(target *g)
{
	int pid = g->task->pid;
	complete(&g->done);
	(void)SyS_wait4(pid, 0, 0, 0);
}

inline bool pending(target *g, int sig)
{
	spin_lock_irq(&g->task->sighand->siglock);
	bool p = sigismember(&g->task->signal->shared_pending.signal, sig);
	sigdelset(&g->task->signal->shared_pending.signal, sig);
	spin_unlock_irq(&g->task->sighand->siglock);
	return p;
}

} // namespace tty_test
