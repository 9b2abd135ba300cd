/*
 * Tests of the terminal file operations after open and of job control:
 * writes cut into chunks through the bounce buffer, the write lock, the
 * ioctl dispatcher's own requests and its fall-through, and controlling
 * terminals as session leaders and background groups of kernel-thread
 * processes see them.
 */
#include <vexor/cpumask.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/ktest.h>
#include <vexor/pid.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <asm/ktest_user_window.h>

#include "../../fs/test_file.h"
#include "tty_test.h"

using namespace tty_test;

namespace {

alignas(8192) unsigned char ubuf[8192];

/* What the chunk-recording discipline was handed. */
struct chunk_log {
	int sizes[8];
	int n;
};
chunk_log clog;

ssize_t chunk_write(struct tty_struct *, struct file *, const unsigned char *, size_t nr)
{
	if (clog.n < 8)
		clog.sizes[clog.n++] = (int)nr;
	return (ssize_t)nr;
}

constinit struct tty_ldisc_ops chunk_ops = {
	.magic = TTY_LDISC_MAGIC,
	.name = "chunks",
	.open = rec_open,
	.close = rec_close,
	.write = chunk_write,
	.receive_buf2 = rec_receive_buf2,
};

/* A line of the software driver with a file on it, as open leaves them. */
class line {
public:
	line(struct ktest *t, struct tty_ldisc_ops *disc) : fx_(t, 1, &sw_tty_ops, disc)
	{
		sw_reset();
		testfile::mf_init(&mf_);
		port_ = make_port();
		if (fx_.ok() && port_)
			tty = fx_.make_tty(0, port_);
		struct file *f = get_empty_filp();
		if (tty && !IS_ERR(f)) {
			file = f;
			file->f_op = &tty_fops;
			file->f_flags = O_RDWR;
			file->f_inode = &mf_.inode;
			entry_.tty = tty;
			entry_.file = file;
			file->private_data = &entry_;
			spin_lock(&tty_files_lock);
			list_add(&entry_.list, &tty->files);
			spin_unlock(&tty_files_lock);
			tty->count = 1;
		}
	}

	~line()
	{
		if (file) {
			spin_lock(&tty_files_lock);
			list_del(&entry_.list);
			spin_unlock(&tty_files_lock);
			file->private_data = nullptr;
			put_filp(file);
		}
		if (tty) {
			/* What a session or a test left on the line goes with it. */
			put_pid(tty->session);
			put_pid(tty->pgrp);
			tty->session = tty->pgrp = nullptr;
			tty->count = 0;
			fx_.release_tty(tty);
		}
		free_port(port_);
	}

	line(const line &) = delete;
	line &operator=(const line &) = delete;

	bool ok() const { return tty && file; }

	long ioctl(unsigned int cmd, unsigned long arg) { return tty_ioctl(file, cmd, arg); }

	struct tty_struct *tty = nullptr;
	struct file *file = nullptr;

private:
	fixture fx_;
	static inline testfile::memfile mf_;   /* one line at a time */
	struct tty_port *port_ = nullptr;
	struct tty_file_entry entry_ = {};
};

} // namespace

KTEST(tty_dispatch, writes_reach_the_discipline_in_chunks_through_one_bounce_buffer, KTEST_STAGE_LATE)
{
	static const struct {
		size_t count;
		bool unsplit;
		int chunks[3];
		int nchunks;
		int bounce;
	} cases[] = {
		{ 5000, false, { 2048, 2048, 904 }, 3, 2048 },
		{ 10, false, { 10 }, 1, 1024 },
		{ 5000, true, { 5000 }, 1, 5000 },
	};

	for (const auto &c : cases) {
		line l(t, &chunk_ops);
		KT_ASSERT(t, l.ok());
		clog = {};
		if (c.unsplit)
			set_bit(TTY_NO_WRITE_SPLIT, &l.tty->flags);
		loff_t pos = 0;
		{
			ktest_user_window w(ubuf, sizeof(ubuf));
			KT_EXPECT_EQ(t, tty_write(l.file, w.at<const void>(ubuf), c.count, &pos), (ssize_t)c.count);
		}
		KT_EXPECT_EQ(t, clog.n, c.nchunks);
		for (int i = 0; i < c.nchunks; i++)
			KT_EXPECT_EQ(t, clog.sizes[i], c.chunks[i]);
		KT_EXPECT_EQ(t, l.tty->write_cnt, c.bounce);
	}

	/* A non-blocking writer does not wait for another's write lock. */
	line l(t, &chunk_ops);
	KT_ASSERT(t, l.ok());
	mutex_lock(&l.tty->atomic_write_lock);
	l.file->f_flags |= O_NONBLOCK;
	loff_t pos = 0;
	{
		ktest_user_window w(ubuf, sizeof(ubuf));
		KT_EXPECT_EQ(t, tty_write(l.file, w.at<const void>(ubuf), 1, &pos), (ssize_t)-EAGAIN);
	}
	mutex_unlock(&l.tty->atomic_write_lock);
}

KTEST(tty_dispatch, ioctls_the_dispatcher_handles_and_the_rest_fall_through, KTEST_STAGE_LATE)
{
	line l(t, &tty_ldisc_N_TTY);
	KT_ASSERT(t, l.ok());
	static int val;
	static struct winsize ws;
	ktest_user_window w(ubuf, sizeof(ubuf));
	unsigned long uval = w.user_addr(ubuf), uws = w.user_addr(ubuf + 64);

	/* Modem lines: the masks are cut to what software may set. */
	static const struct {
		unsigned int cmd, value, set, clear;
	} modem[] = {
		{ TIOCMSET, 0xffffffff, 0xe006, 0 },
		{ TIOCMSET, 0, 0, 0xe006 },
		{ TIOCMBIS, TIOCM_DTR | TIOCM_CAR, TIOCM_DTR, 0 },
		{ TIOCMBIC, TIOCM_RTS, 0, TIOCM_RTS },
	};
	for (const auto &m : modem) {
		memcpy(ubuf, &m.value, sizeof(m.value));
		KT_EXPECT_EQ(t, l.ioctl(m.cmd, uval), 0L);
		KT_EXPECT_MSG(t, swlog.mset == m.set && swlog.mclear == m.clear, "%#x %#x: %#x %#x", m.cmd, m.value,
			      swlog.mset, swlog.mclear);
	}

	/* Exclusive mode and the discipline's number. */
	KT_EXPECT_EQ(t, l.ioctl(TIOCEXCL, 0), 0L);
	KT_EXPECT_EQ(t, l.ioctl(TIOCGEXCL, uval), 0L);
	memcpy(&val, ubuf, sizeof(val));
	KT_EXPECT_EQ(t, val, 1);
	KT_EXPECT_EQ(t, l.ioctl(TIOCNXCL, 0), 0L);
	KT_EXPECT_EQ(t, l.ioctl(TIOCGEXCL, uval), 0L);
	memcpy(&val, ubuf, sizeof(val));
	KT_EXPECT_EQ(t, val, 0);
	KT_EXPECT_EQ(t, l.ioctl(TIOCGETD, uval), 0L);
	memcpy(&val, ubuf, sizeof(val));
	KT_EXPECT_EQ(t, val, N_TTY);

	/* Nobody knows it: ENOTTY; a bad pointer: EFAULT; no controlling terminal: ENOTTY. */
	KT_EXPECT_EQ(t, l.ioctl(0x5499, 0), (long)-ENOTTY);
	KT_EXPECT_EQ(t, l.ioctl(TIOCGWINSZ, 0x7ffff000), (long)-EFAULT);
	KT_EXPECT_EQ(t, l.ioctl(TIOCGPGRP, uval), (long)-ENOTTY);
	KT_EXPECT_EQ(t, l.ioctl(TIOCSPGRP, uval), (long)-ENOTTY);
	KT_EXPECT_EQ(t, l.ioctl(TIOCNOTTY, 0), (long)-ENOTTY);

	/* A window size change signals the foreground group once; the same size again does not. */
	static target g;
	KT_ASSERT(t, start_target(&g));
	l.tty->pgrp = get_pid(g.pgrp);
	struct winsize big = { .ws_row = 50, .ws_col = 132, .ws_xpixel = 0, .ws_ypixel = 0 };
	memcpy(ubuf + 64, &big, sizeof(big));
	KT_EXPECT_EQ(t, l.ioctl(TIOCSWINSZ, uws), 0L);
	KT_EXPECT(t, pending(&g, SIGWINCH));
	KT_EXPECT_EQ(t, l.ioctl(TIOCSWINSZ, uws), 0L);
	KT_EXPECT(t, !pending(&g, SIGWINCH));
	memset(ubuf + 64, 0, sizeof(ws));
	KT_EXPECT_EQ(t, l.ioctl(TIOCGWINSZ, uws), 0L);
	memcpy(&ws, ubuf + 64, sizeof(ws));
	KT_EXPECT(t, ws.ws_row == 50 && ws.ws_col == 132);
	stop_target(&g);

	/* Breaks: TCSBRK 0 for 250 ms, TCSBRKP in tenths, TCSBRK with an argument only drains. */
	static const struct {
		unsigned int cmd;
		unsigned long arg;
		int nbreaks;
		unsigned long min_ms;
	} breaks[] = {
		{ TCSBRK, 1, 0, 0 },
		{ TCSBRK, 0, 2, 250 },
		{ TCSBRKP, 3, 2, 300 },
		{ TIOCSBRK, 0, 1, 0 },
	};
	for (const auto &b : breaks) {
		swlog.nbreaks = 0;
		KT_EXPECT_EQ(t, l.ioctl(b.cmd, b.arg), 0L);
		KT_EXPECT_EQ(t, swlog.nbreaks, b.nbreaks);
		if (b.nbreaks == 2) {
			KT_EXPECT(t, swlog.breaks[0] == -1 && swlog.breaks[1] == 0);
			KT_EXPECT(t, jiffies_to_msecs(swlog.break_at[1] - swlog.break_at[0]) >= b.min_ms);
		}
	}
}

KTEST(tty_dispatch, one_console_redirection_at_a_time_until_the_console_or_a_hangup_clears_it, KTEST_STAGE_LATE)
{
	line l(t, &tty_ldisc_N_TTY);
	KT_ASSERT(t, l.ok());
	struct file *second = get_empty_filp();
	struct file *console = get_empty_filp();
	KT_ASSERT(t, !IS_ERR(second) && !IS_ERR(console));
	static struct tty_file_entry second_entry, console_entry;
	second_entry = { .tty = l.tty, .file = second };
	console_entry = { .tty = l.tty, .file = console };
	second->private_data = &second_entry;
	second->f_op = &tty_fops;
	second->f_inode = l.file->f_inode;
	console->private_data = &console_entry;
	console->f_op = &console_fops;
	console->f_inode = l.file->f_inode;

	KT_EXPECT_EQ(t, l.ioctl(TIOCCONS, 0), 0L);
	KT_EXPECT(t, redirect == l.file);
	KT_EXPECT_EQ(t, tty_ioctl(second, TIOCCONS, 0), (long)-EBUSY);
	KT_EXPECT_EQ(t, tty_ioctl(console, TIOCCONS, 0), 0L);
	KT_EXPECT(t, redirect == nullptr);
	KT_EXPECT_EQ(t, tty_ioctl(second, TIOCCONS, 0), 0L);
	KT_EXPECT(t, redirect == second);

	/* The hangup of the target's line takes the redirection away. */
	tty_vhangup(l.tty);
	KT_EXPECT(t, redirect == nullptr);
	put_filp(console);
	put_filp(second);
}

namespace {

/*
 * A session of its own: the leader takes the line as its controlling
 * terminal and runs a background group beside its own.  Results are
 * kept for the test to check after the processes are gone.
 */
struct session_ctl {
	line *l;
	struct completion bg_ready, bg_go, bg_done;
	struct task_struct *bg;
	int bg_pgid;
	long sctty, sctty_again, gpgrp, gsid, spgrp_none, spgrp_other, spgrp_negative, spgrp_bg;
	int leader_pid;
	bool ctty_set;
	long bg_read, bg_read_ignored, bg_write_tostop, bg_write, bg_check_ignored, leader_read_orphaned;
	bool sigttin, sigttou, sighup;
	long notty;
	bool ctty_gone;
	int step;                   /* what the background process is to do */
};

long user_int_ioctl(line *l, unsigned int cmd, int in, int *out)
{
	ktest_user_window w(ubuf, sizeof(ubuf));
	memcpy(ubuf, &in, sizeof(in));
	long ret = l->ioctl(cmd, w.user_addr(ubuf));
	if (out)
		memcpy(out, ubuf, sizeof(*out));
	return ret;
}

bool group_pending(struct task_struct *p, int sig)
{
	spin_lock_irq(&p->sighand->siglock);
	bool ret = sigismember(&p->signal->shared_pending.signal, sig);
	sigdelset(&p->signal->shared_pending.signal, sig);
	recalc_sigpending();
	spin_unlock_irq(&p->sighand->siglock);
	return ret;
}

void ignore(int sig)
{
	struct k_sigaction ka = {};
	ka.sa_handler = SIG_IGN;
	(void)do_sigaction(sig, &ka, nullptr);
}

int background_fn(void *arg)
{
	auto *s = static_cast<session_ctl *>(arg);
	line *l = s->l;

	write_lock_irq(&tasklist_lock);
	change_pid(current, PIDTYPE_PGID, current->pids[PIDTYPE_PID].pid);
	write_unlock_irq(&tasklist_lock);
	s->bg = current;
	s->bg_pgid = current->pid;
	complete(&s->bg_ready);
	wait_for_completion(&s->bg_go);

	/* A background reader is stopped with SIGTTIN; one that ignores it gets EIO. */
	s->bg_read = l->tty->ldisc->ops->read(l->tty, l->file, user_ptr<unsigned char>(0x1000), 10);
	s->sigttin = group_pending(current, SIGTTIN);
	ignore(SIGTTIN);
	s->bg_read_ignored = l->tty->ldisc->ops->read(l->tty, l->file, user_ptr<unsigned char>(0x1000), 10);

	/* With TOSTOP a background writer gets SIGTTOU; without, it writes. */
	l->tty->termios.c_lflag |= TOSTOP;
	s->bg_write_tostop = l->tty->ldisc->ops->write(l->tty, l->file, reinterpret_cast<const unsigned char *>("x"), 1);
	s->sigttou = group_pending(current, SIGTTOU);
	l->tty->termios.c_lflag &= ~TOSTOP;
	s->bg_write = l->tty->ldisc->ops->write(l->tty, l->file, reinterpret_cast<const unsigned char *>("y"), 1);
	ignore(SIGTTOU);
	s->bg_check_ignored = tty_check_change(l->tty);
	complete(&s->bg_done);

	/* The leader lets go of the terminal: the foreground group, this one by then, hears SIGHUP. */
	wait_for_completion(&s->bg_go);
	s->sighup = group_pending(current, SIGHUP);
	do_exit(0);
}

int leader_fn(void *arg)
{
	auto *s = static_cast<session_ctl *>(arg);
	line *l = s->l;

	/* The user window is this CPU's. */
	(void)set_cpus_allowed_ptr(current, cpumask_of(0));
	write_lock_irq(&tasklist_lock);
	change_pid(current, PIDTYPE_SID, current->pids[PIDTYPE_PID].pid);
	change_pid(current, PIDTYPE_PGID, current->pids[PIDTYPE_PID].pid);
	write_unlock_irq(&tasklist_lock);
	current->signal->leader = 1;
	s->leader_pid = current->pid;

	s->sctty = l->ioctl(TIOCSCTTY, 0);
	s->ctty_set = current->signal->tty == l->tty && l->tty->session == task_session(current) &&
		      l->tty->pgrp == task_pgrp(current);
	s->sctty_again = l->ioctl(TIOCSCTTY, 0);
	int nr = 0;
	s->gpgrp = user_int_ioctl(l, TIOCGPGRP, 0, &nr);
	if (!s->gpgrp)
		s->gpgrp = nr;
	s->gsid = user_int_ioctl(l, TIOCGSID, 0, &nr);
	if (!s->gsid)
		s->gsid = nr;
	s->spgrp_none = user_int_ioctl(l, TIOCSPGRP, 30000, nullptr);
	s->spgrp_other = user_int_ioctl(l, TIOCSPGRP, 1, nullptr);
	s->spgrp_negative = user_int_ioctl(l, TIOCSPGRP, -1, nullptr);

	if (kernel_thread(background_fn, s, SIGCHLD) > 0) {
		wait_for_completion(&s->bg_ready);
		complete(&s->bg_go);
		wait_for_completion(&s->bg_done);

		/* Now the leader's group is the background, and orphaned: its parent is in another session. */
		s->spgrp_bg = user_int_ioctl(l, TIOCSPGRP, s->bg_pgid, nullptr);
		s->leader_read_orphaned = l->tty->ldisc->ops->read(l->tty, l->file, user_ptr<unsigned char>(0x1000), 10);

		s->notty = l->ioctl(TIOCNOTTY, 0);
		s->ctty_gone = !current->signal->tty && !l->tty->session && !l->tty->pgrp;
		complete(&s->bg_go);
		(void)SyS_wait4(s->bg_pgid, 0, 0, 0);
	}
	do_exit(0);
}

int exiting_leader_fn(void *arg)
{
	auto *l = static_cast<line *>(arg);

	write_lock_irq(&tasklist_lock);
	change_pid(current, PIDTYPE_SID, current->pids[PIDTYPE_PID].pid);
	change_pid(current, PIDTYPE_PGID, current->pids[PIDTYPE_PID].pid);
	write_unlock_irq(&tasklist_lock);
	current->signal->leader = 1;
	read_lock(&tasklist_lock);
	spin_lock_irq(&current->sighand->siglock);
	__proc_set_tty(l->tty);
	spin_unlock_irq(&current->sighand->siglock);
	read_unlock(&tasklist_lock);
	do_exit(0);
}

} // namespace

KTEST(tty_dispatch, controlling_terminal_and_background_groups, KTEST_STAGE_LATE)
{
	line l(t, &tty_ldisc_N_TTY);
	KT_ASSERT(t, l.ok());
	static session_ctl s;
	memset(&s, 0, sizeof(s));
	s.l = &l;
	init_completion(&s.bg_ready);
	init_completion(&s.bg_go);
	init_completion(&s.bg_done);

	long pid = kernel_thread(leader_fn, &s, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, 0, 0, 0), pid);

	KT_EXPECT_EQ(t, s.sctty, 0L);
	KT_EXPECT(t, s.ctty_set);
	KT_EXPECT_EQ(t, s.sctty_again, 0L);         /* already this session's */
	KT_EXPECT_EQ(t, s.gpgrp, (long)s.leader_pid);
	KT_EXPECT_EQ(t, s.gsid, (long)s.leader_pid);
	KT_EXPECT_EQ(t, s.spgrp_none, (long)-ESRCH);
	KT_EXPECT_EQ(t, s.spgrp_other, (long)-EPERM);
	KT_EXPECT_EQ(t, s.spgrp_negative, (long)-EINVAL);

	KT_EXPECT_EQ(t, s.bg_read, (long)-ERESTARTSYS);
	KT_EXPECT(t, s.sigttin);
	KT_EXPECT_EQ(t, s.bg_read_ignored, (long)-EIO);
	KT_EXPECT_EQ(t, s.bg_write_tostop, (long)-ERESTARTSYS);
	KT_EXPECT(t, s.sigttou);
	KT_EXPECT_EQ(t, s.bg_write, 1L);
	KT_EXPECT_EQ(t, s.bg_check_ignored, 0L);

	KT_EXPECT_EQ(t, s.spgrp_bg, 0L);
	KT_EXPECT_EQ(t, s.leader_read_orphaned, (long)-EIO);
	KT_EXPECT_EQ(t, s.notty, 0L);
	KT_EXPECT(t, s.ctty_gone);
	KT_EXPECT(t, s.sighup);

	/* A session leader's exit hangs its serial line up. */
	pid = kernel_thread(exiting_leader_fn, &l, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, 0, 0, 0), pid);
	KT_EXPECT(t, tty_hung_up_p(l.file));
	KT_EXPECT(t, !l.tty->session && test_bit(TTY_HUPPED, &l.tty->flags));
}
