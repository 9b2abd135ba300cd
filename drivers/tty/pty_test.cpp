/*
 * Tests of pseudo terminals through their files: masters opened through a
 * /dev/ptmx node (a character-device inode of 5:2 opened with
 * def_chr_fops, as a path open would), slaves through their nodes in
 * devpts, and bytes, ioctls and polls going through the file operations
 * with N_TTY on both sides.  The flip-buffer workers run in the system
 * work queues, so each step waits for them before looking.
 */
#include <vexor/cdev.h>
#include <vexor/devpts_fs.h>
#include <vexor/kdev_t.h>
#include <vexor/ktest.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/path.h>
#include <vexor/pid.h>
#include <vexor/poll.h>
#include <asm/ktest_user_window.h>

#include "../../fs/test_file.h"
#include "tty_test.h"

using namespace tty_test;

namespace {

alignas(8192) unsigned char ubuf[8192];

constexpr unsigned int NODES = 4;
testfile::memfile nodes[NODES];

/*
 * devpts mounted as user space mounts it (so that indices can be had),
 * N_TTY registered, and /dev/ptmx nodes; the nodes are let go of at the
 * end, after every file on them has been closed.
 */
class ptys {
public:
	explicit ptys(struct ktest *t) : t_(t)
	{
		/* In use means registered; otherwise (re)register it. */
		if (tty_unregister_ldisc(N_TTY) == 0)
			(void)tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);
		struct fs_type *type = get_fs_type("devpts");
		if (type) {
			mnt_ = vfs_kern_mount(type, 0, "devpts", opts_);
			put_filesystem(type);
		}
		for (unsigned int i = 0; i < NODES; i++) {
			testfile::mf_init(&nodes[i]);
			nodes[i].inode.i_rdev = MKDEV(TTYAUX_MAJOR, PTMX_MINOR);
			nodes[i].inode.i_fop = &def_chr_fops;
		}
		base = pty_count;
	}

	~ptys()
	{
		settle();
		for (auto &n : nodes)
			cd_forget(&n.inode);
		if (!IS_ERR_OR_NULL(mnt_))
			kern_unmount(mnt_);
		KT_EXPECT_EQ(t_, pty_count, base);
	}

	ptys(const ptys &) = delete;
	ptys &operator=(const ptys &) = delete;

	bool ok() const { return !IS_ERR_OR_NULL(mnt_); }

	/* A file on a character node, opened as a path open would. */
	static int open_inode(struct inode *inode, struct file **out)
	{
		struct file *f = get_empty_filp();
		if (IS_ERR(f))
			return (int)PTR_ERR(f);
		f->f_inode = inode;
		f->f_op = inode->i_fop;
		f->f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
		f->f_flags = O_RDWR | O_NOCTTY;
		int ret = f->f_op->open(inode, f);
		if (ret) {
			put_filp(f);
			return ret;
		}
		*out = f;
		return 0;
	}

	/* A new pair through /dev/ptmx node n: the master's file. */
	int open_master(unsigned int n, struct file **out) { return open_inode(&nodes[n].inode, out); }

	/* /dev/pts/idx: the file or an error pointer. */
	struct file *open_slave(int idx)
	{
		char name[12];
		snprintf(name, sizeof(name), "%d", idx);
		return file_open_root(devpts_mnt->mnt_root, devpts_mnt, name, O_RDWR | O_NOCTTY);
	}

	/* A master and its unlocked slave. */
	bool open_pair(unsigned int n, struct file **m, struct file **s)
	{
		if (open_master(n, m))
			return false;
		if (set_int(*m, TIOCSPTLCK, 0) == 0) {
			*s = open_slave(index(*m));
			if (!IS_ERR(*s))
				return true;
		}
		close(*m);
		return false;
	}

	static void close(struct file *f)
	{
		fput(f);
		flush_delayed_fput();
		settle();
	}

	/* Until the flip-buffer workers of both sides (which feed each other echoes) are idle. */
	static void settle()
	{
		for (int i = 0; i < 3; i++) {
			flush_scheduled_work();
			flush_workqueue(system_unbound_wq);
		}
	}

	static long ioctl(struct file *f, unsigned int cmd, unsigned long arg)
	{
		return f->f_op->unlocked_ioctl(f, cmd, arg);
	}

	static long set_int(struct file *f, unsigned int cmd, int val)
	{
		ktest_user_window w(ubuf, sizeof(ubuf));
		memcpy(ubuf, &val, sizeof(val));
		return ioctl(f, cmd, w.user_addr(ubuf));
	}

	/* The integer an ioctl stores, or its error. */
	static int get_int(struct file *f, unsigned int cmd)
	{
		ktest_user_window w(ubuf, sizeof(ubuf));
		int val = -1;
		long ret = ioctl(f, cmd, w.user_addr(ubuf));
		if (ret)
			return (int)ret;
		memcpy(&val, ubuf, sizeof(val));
		return val;
	}

	static int index(struct file *f) { return get_int(f, TIOCGPTN); }

	static ssize_t write(struct file *f, const void *data, size_t n, bool nonblock = false)
	{
		ktest_user_window w(ubuf, sizeof(ubuf));
		loff_t pos = 0;
		memcpy(ubuf, data, n);
		set_nonblock(f, nonblock);
		ssize_t ret = f->f_op->write(f, w.at<const void>(ubuf), n, &pos);
		settle();
		return ret;
	}
	static ssize_t write(struct file *f, const char *s) { return write(f, s, strlen(s)); }

	/* A read of up to n bytes without waiting; what came is in got. */
	ssize_t read(struct file *f, size_t n = 64)
	{
		ktest_user_window w(ubuf, sizeof(ubuf));
		loff_t pos = 0;
		set_nonblock(f, true);
		ssize_t ret = f->f_op->read(f, w.at<>(ubuf), n, &pos);
		memset(got, 0, sizeof(got));
		if (ret > 0)
			memcpy(got, ubuf, min((size_t)ret, sizeof(got) - 1));
		return ret;
	}

	/* A read that returns exactly want. */
	bool read_is(struct file *f, const void *want, size_t n)
	{
		return read(f) == (ssize_t)n && memcmp(got, want, n) == 0;
	}
	bool read_is(struct file *f, const char *want) { return read_is(f, want, strlen(want)); }

	static unsigned int poll(struct file *f) { return f->f_op->poll(f, nullptr); }

	static struct tty_struct *tty_of(struct file *f)
	{
		return static_cast<struct tty_file_entry *>(f->private_data)->tty;
	}

	int base = 0;                   /* pairs open before the test */
	static inline char got[8192];   /* what the last read brought; too big for a stack */

private:
	static void set_nonblock(struct file *f, bool on)
	{
		if (on)
			f->f_flags |= O_NONBLOCK;
		else
			f->f_flags &= ~O_NONBLOCK;
	}

	struct ktest *t_;
	char opts_[8] = "";
	struct vfsmount *mnt_ = nullptr;
};

/* A node's path in devpts: 0 when it exists, else the walk's error. */
int lookup_node(int idx, struct inode **inode = nullptr)
{
	char name[12];
	struct path p;
	snprintf(name, sizeof(name), "%d", idx);
	int err = vfs_path_lookup(devpts_mnt->mnt_root, devpts_mnt, name, 0, &p);
	if (err)
		return err;
	if (inode)
		*inode = p.dentry->d_inode;
	path_put(&p);
	return 0;
}

} // namespace

KTEST(pty, each_ptmx_open_makes_a_pair_with_its_own_number_reused_lowest_first, KTEST_STAGE_LATE)
{
	ptys p(t);
	KT_ASSERT(t, p.ok());
	struct file *m[3];
	int idx[3];

	for (int i = 0; i < 3; i++) {
		KT_ASSERT(t, p.open_master(i, &m[i]) == 0);
		idx[i] = ptys::index(m[i]);
		KT_EXPECT(t, idx[i] >= 0);
		KT_EXPECT(t, i == 0 || idx[i] > idx[i - 1]);
		struct tty_struct *tty = ptys::tty_of(m[i]);
		KT_EXPECT(t, tty->index == idx[i] && tty->link && tty->link->link == tty);
		KT_EXPECT(t, tty->link->index == idx[i]);
		KT_EXPECT_EQ(t, tty->port->buf.mem_limit, 8192);
		KT_EXPECT_EQ(t, tty->link->port->buf.mem_limit, 8192);
		/* The master is raw; the slave is a normal line; both at 38400 with CS8 and CREAD. */
		KT_EXPECT(t, tty->termios.c_lflag == 0 && tty->termios.c_iflag == 0 && tty->termios.c_oflag == 0);
		KT_EXPECT_EQ(t, tty->termios.c_cflag, (tcflag_t)0xbf);
		KT_EXPECT(t, (tty->link->termios.c_lflag & ICANON) && tty->link->termios.c_cflag == 0xbf);
		KT_EXPECT(t, tty->link->termios.c_ospeed == 38400 && tty->termios.c_ispeed == 38400);

		struct inode *node;
		KT_EXPECT_EQ(t, lookup_node(idx[i], &node), 0);
		KT_EXPECT(t, node == tty->link->driver_data);
		KT_EXPECT_EQ(t, node->i_rdev, MKDEV(136, idx[i]));
		KT_EXPECT_EQ(t, node->i_mode, (umode_t)(S_IFCHR | 0600));
	}
	KT_EXPECT_EQ(t, pty_count, p.base + 3);

	/* The first pair goes with its node; the next pair gets its number. */
	ptys::close(m[0]);
	KT_EXPECT_EQ(t, pty_count, p.base + 2);
	KT_EXPECT_EQ(t, lookup_node(idx[0]), -ENOENT);
	KT_ASSERT(t, p.open_master(3, &m[0]) == 0);
	KT_EXPECT_EQ(t, ptys::index(m[0]), idx[0]);

	for (auto *f : m)
		ptys::close(f);
	KT_EXPECT_EQ(t, pty_count, p.base);
}

KTEST(pty, the_slave_opens_only_unlocked_and_while_its_master_is_open, KTEST_STAGE_LATE)
{
	ptys p(t);
	KT_ASSERT(t, p.ok());
	struct file *m, *s1, *s2;

	KT_ASSERT(t, p.open_master(0, &m) == 0);
	int idx = ptys::index(m);
	KT_EXPECT_EQ(t, ptys::get_int(m, TIOCGPTLCK), 1);
	KT_EXPECT_EQ(t, PTR_ERR(p.open_slave(idx)), -EIO);

	KT_EXPECT_EQ(t, ptys::set_int(m, TIOCSPTLCK, 0), 0L);
	KT_EXPECT_EQ(t, ptys::get_int(m, TIOCGPTLCK), 0);
	s1 = p.open_slave(idx);
	KT_ASSERT(t, !IS_ERR(s1));
	s2 = p.open_slave(idx);
	KT_ASSERT(t, !IS_ERR(s2));
	KT_EXPECT(t, ptys::tty_of(s1) == ptys::tty_of(m)->link && ptys::tty_of(s2) == ptys::tty_of(s1));
	/* Every open of the master's and one for the master itself. */
	KT_EXPECT_EQ(t, ptys::tty_of(s1)->count, 3);

	/* Any non-zero value locks it again, for later opens only. */
	KT_EXPECT_EQ(t, ptys::set_int(m, TIOCSPTLCK, 7), 0L);
	KT_EXPECT_EQ(t, ptys::get_int(m, TIOCGPTLCK), 1);
	KT_EXPECT_EQ(t, PTR_ERR(p.open_slave(idx)), -EIO);
	/* The refused open leaves the slave's open files working. */
	KT_EXPECT_EQ(t, ptys::write(s1, "x"), (ssize_t)1);
	KT_EXPECT(t, p.read_is(m, "x"));
	KT_EXPECT_EQ(t, ptys::write(m, "y\n"), (ssize_t)2);
	KT_EXPECT(t, p.read_is(s2, "y\n"));

	/* The master's own number and a slave number outside devpts reach no terminal. */
	static testfile::memfile other;
	struct file *f;
	static const dev_t numbers[] = { MKDEV(128, 0), MKDEV(128, 0) + idx, MKDEV(136, 0) + idx };
	for (dev_t dev : numbers) {
		testfile::mf_init(&other);
		other.inode.i_rdev = dev;
		other.inode.i_fop = &def_chr_fops;
		KT_EXPECT_MSG(t, ptys::open_inode(&other.inode, &f) == -EIO, "%u:%u", MAJOR(dev), MINOR(dev));
		cd_forget(&other.inode);
	}

	/* Unknown requests pass on to the discipline, which refuses them. */
	KT_EXPECT_EQ(t, ptys::ioctl(m, 0x5499, 0), (long)-ENOTTY);

	ptys::close(s1);
	ptys::close(s2);
	ptys::close(m);
}

KTEST(pty, bytes_written_on_one_side_are_input_of_the_other, KTEST_STAGE_LATE)
{
	ptys p(t);
	KT_ASSERT(t, p.ok());
	struct file *m, *s;
	KT_ASSERT(t, p.open_pair(0, &m, &s));

	/* The slave's line edits and echoes (with CR-LF); the raw master hands over what it gets. */
	KT_EXPECT_EQ(t, ptys::write(m, "hellp\x7fo\n"), (ssize_t)8);
	KT_EXPECT(t, p.read_is(s, "hello\n"));
	KT_EXPECT(t, p.read_is(m, "hellp\b \bo\r\n"));
	KT_EXPECT_EQ(t, ptys::write(s, "a\nb"), (ssize_t)3);
	KT_EXPECT(t, p.read_is(m, "a\r\nb"));
	KT_EXPECT_EQ(t, p.read(m), (ssize_t)-EAGAIN);
	KT_EXPECT_EQ(t, p.read(s), (ssize_t)-EAGAIN);

	/* The slave's settings keep 8 data bits and the receiver on, whatever is asked for. */
	struct tty_struct *slave = ptys::tty_of(s);
	set_modes(slave, [](struct ktermios &k) { k.c_cflag = (k.c_cflag & ~(CSIZE | CREAD)) | CS7 | PARENB; });
	KT_EXPECT_EQ(t, slave->termios.c_cflag & (CSIZE | CREAD | PARENB), (tcflag_t)(CS8 | CREAD));

	ptys::close(s);
	ptys::close(m);
}

KTEST(pty, a_writer_without_a_reader_stops_at_the_slave_buffer_limit, KTEST_STAGE_LATE)
{
	ptys p(t);
	KT_ASSERT(t, p.ok());
	struct file *m, *s;
	KT_ASSERT(t, p.open_pair(0, &m, &s));
	set_modes(ptys::tty_of(s), [](struct ktermios &k) {
		k.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
		k.c_iflag &= ~(IXON | ICRNL);
	});

	static unsigned char chunk[4096];
	size_t total = 0;
	ssize_t n = 0;
	for (int i = 0; i < 32; i++) {
		for (size_t j = 0; j < sizeof(chunk); j++)
			chunk[j] = (unsigned char)((total + j) % 251);
		n = ptys::write(m, chunk, sizeof(chunk), true);
		if (n <= 0)
			break;
		total += (size_t)n;
	}
	/* The slave's read buffer and its port's flip-buffer memory, then nothing more. */
	KT_EXPECT_EQ(t, n, (ssize_t)-EAGAIN);
	KT_EXPECT_MSG(t, total >= 8192 && total < 32768, "%u", (unsigned int)total);

	/* Reading makes room: the writer may go on, and every byte arrives in order. */
	size_t seen = 0;
	bool in_order = true;
	ssize_t r;
	while ((r = p.read(s, sizeof(p.got) - 1)) > 0) {
		for (ssize_t j = 0; j < r; j++)
			in_order &= (unsigned char)p.got[j] == (seen + j) % 251;
		seen += (size_t)r;
		ptys::settle();
	}
	KT_EXPECT(t, in_order);
	KT_EXPECT_MSG(t, seen == total, "%u of %u", (unsigned int)seen, (unsigned int)total);
	KT_EXPECT(t, ptys::poll(m) & POLLOUT);
	KT_EXPECT_EQ(t, ptys::write(m, "z", 1, true), (ssize_t)1);

	ptys::close(s);
	ptys::close(m);
}

KTEST(pty, closing_the_master_hangs_the_slave_up_and_removes_its_node, KTEST_STAGE_LATE)
{
	ptys p(t);
	KT_ASSERT(t, p.ok());
	struct file *m, *s;
	KT_ASSERT(t, p.open_pair(0, &m, &s));
	int idx = ptys::index(m);
	struct inode *node = file_inode(s);

	ptys::close(m);
	KT_EXPECT(t, tty_hung_up_p(s));
	KT_EXPECT_EQ(t, p.read(s), (ssize_t)0);
	KT_EXPECT_EQ(t, ptys::write(s, "x"), (ssize_t)-EIO);
	KT_EXPECT_EQ(t, ptys::poll(s), 0x5du);
	KT_EXPECT_EQ(t, lookup_node(idx), -ENOENT);
	KT_EXPECT(t, devpts_get_priv(node) == nullptr);
	/* The number stays taken until the slave's last file goes. */
	KT_EXPECT_EQ(t, pty_count, p.base + 1);
	ptys::close(s);
	KT_EXPECT_EQ(t, pty_count, p.base);
}

KTEST(pty, the_last_slave_close_leaves_the_master_its_data_then_eio, KTEST_STAGE_LATE)
{
	ptys p(t);
	KT_ASSERT(t, p.ok());
	struct file *m, *s1, *s2;
	KT_ASSERT(t, p.open_pair(0, &m, &s1));
	s2 = p.open_slave(ptys::index(m));
	KT_ASSERT(t, !IS_ERR(s2));

	KT_EXPECT_EQ(t, ptys::write(s1, "xyz"), (ssize_t)3);
	ptys::close(s1);
	KT_EXPECT_EQ(t, ptys::poll(m) & POLLHUP, 0u);
	ptys::close(s2);
	KT_EXPECT(t, ptys::poll(m) & POLLHUP);
	KT_EXPECT(t, p.read_is(m, "xyz"));
	KT_EXPECT_EQ(t, p.read(m), (ssize_t)-EIO);
	KT_EXPECT(t, ptys::poll(m) & POLLHUP);

	/* A slave opened again makes the pair whole. */
	s1 = p.open_slave(ptys::index(m));
	KT_ASSERT(t, !IS_ERR(s1));
	KT_EXPECT_EQ(t, p.read(m), (ssize_t)-EAGAIN);
	KT_EXPECT_EQ(t, ptys::poll(m) & POLLHUP, 0u);
	ptys::close(s1);
	ptys::close(m);
}

KTEST(pty, packet_mode_reports_the_slave_flow_and_flushes_in_a_status_byte, KTEST_STAGE_LATE)
{
	ptys p(t);
	KT_ASSERT(t, p.ok());
	struct file *m, *s;
	KT_ASSERT(t, p.open_pair(0, &m, &s));
	struct tty_struct *slave = ptys::tty_of(s);

	KT_EXPECT_EQ(t, ptys::get_int(m, TIOCGPKT), 0);
	KT_EXPECT_EQ(t, ptys::set_int(m, TIOCPKT, 1), 0L);
	KT_EXPECT_EQ(t, ptys::get_int(m, TIOCGPKT), 1);

	static const struct {
		const char *what;
		int action;     /* 0 write to the master, 1 flush the slave, 2 the slave's IXON, 3 its EXTPROC */
		int arg;
		unsigned char status;
	} rows[] = {
		{ "^S", 0, '\023', 0x04 },
		{ "^Q", 0, '\021', 0x08 },
		{ "output flush", 1, TCOFLUSH, 0x02 },
		{ "input flush", 1, TCIFLUSH, 0x01 },
		{ "flow control off", 2, 0, 0x10 },
		{ "flow control on", 2, 1, 0x20 },
		{ "extended processing", 3, 1, 0x40 },
	};
	for (const auto &r : rows) {
		switch (r.action) {
		case 0: {
			char c = (char)r.arg;
			KT_EXPECT_EQ(t, ptys::write(m, &c, 1), (ssize_t)1);
			break;
		}
		case 1:
			KT_EXPECT_EQ(t, ptys::ioctl(s, TCFLSH, (unsigned long)r.arg), 0L);
			ptys::settle();
			break;
		case 2:
			set_modes(slave, [&](struct ktermios &k) {
				k.c_iflag = r.arg ? (k.c_iflag | IXON) : (k.c_iflag & ~IXON);
			});
			break;
		case 3:
			set_modes(slave, [](struct ktermios &k) { k.c_lflag |= EXTPROC; });
			break;
		}
		KT_EXPECT_MSG(t, ptys::poll(m) & POLLPRI, "%s", r.what);
		KT_EXPECT_MSG(t, p.read(m) == 1 && (unsigned char)p.got[0] == r.status, "%s: %#x", r.what,
			      (unsigned char)p.got[0]);
	}

	/* Plain data comes behind a zero byte, and without it once packet mode is off. */
	KT_EXPECT_EQ(t, ptys::write(s, "d"), (ssize_t)1);
	KT_EXPECT(t, p.read_is(m, "\0d", 2));
	KT_EXPECT_EQ(t, ptys::set_int(m, TIOCPKT, 0), 0L);
	KT_EXPECT_EQ(t, ptys::write(s, "e"), (ssize_t)1);
	KT_EXPECT(t, p.read_is(m, "e"));

	ptys::close(s);
	ptys::close(m);
}

KTEST(pty, signals_and_window_sizes_reach_the_slave_foreground_group, KTEST_STAGE_LATE)
{
	ptys p(t);
	KT_ASSERT(t, p.ok());
	struct file *m, *s;
	KT_ASSERT(t, p.open_pair(0, &m, &s));
	struct tty_struct *master = ptys::tty_of(m), *slave = ptys::tty_of(s);
	static target g;
	KT_ASSERT(t, start_target(&g));
	spin_lock_irq(&slave->ctrl_lock);
	slave->pgrp = get_pid(g.pgrp);
	spin_unlock_irq(&slave->ctrl_lock);

	static const struct {
		int sig;
		long result;
	} sigs[] = {
		{ SIGINT, 0 }, { SIGQUIT, 0 }, { SIGTSTP, 0 }, { SIGKILL, -EINVAL }, { SIGHUP, -EINVAL }, { 0, -EINVAL },
	};
	for (const auto &c : sigs) {
		KT_EXPECT_MSG(t, ptys::ioctl(m, TIOCSIG, (unsigned long)c.sig) == c.result, "signal %d", c.sig);
		if (c.sig)
			KT_EXPECT_MSG(t, pending(&g, c.sig) == (c.result == 0), "signal %d", c.sig);
	}

	/* A new size reaches both sides and the group hears of it; the same size again is no news. */
	static const struct winsize ws = { .ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0 };
	for (int round = 0; round < 2; round++) {
		{
			ktest_user_window w(ubuf, sizeof(ubuf));
			memcpy(ubuf, &ws, sizeof(ws));
			KT_EXPECT_EQ(t, ptys::ioctl(m, TIOCSWINSZ, w.user_addr(ubuf)), 0L);
		}
		KT_EXPECT_EQ(t, pending(&g, SIGWINCH), round == 0);
		struct file *both[] = { m, s };
		for (struct file *f : both) {
			ktest_user_window w(ubuf, sizeof(ubuf));
			memset(ubuf, 0, sizeof(ws));
			KT_EXPECT_EQ(t, ptys::ioctl(f, TIOCGWINSZ, w.user_addr(ubuf)), 0L);
			KT_EXPECT(t, memcmp(ubuf, &ws, sizeof(ws)) == 0);
		}
	}

	/* The master's resize stores the size in both records and signals a group shared by both once. */
	spin_lock_irq(&master->ctrl_lock);
	master->pgrp = get_pid(g.pgrp);
	spin_unlock_irq(&master->ctrl_lock);
	struct winsize bigger = { .ws_row = 50, .ws_col = 132, .ws_xpixel = 0, .ws_ypixel = 0 };
	KT_EXPECT_EQ(t, master->ops->resize(master, &bigger), 0);
	KT_EXPECT(t, master->winsize.ws_row == 50 && slave->winsize.ws_col == 132);
	KT_EXPECT(t, pending(&g, SIGWINCH));

	/* Groups of their own on each side both hear of it. */
	static target g2;
	KT_ASSERT(t, start_target(&g2));
	spin_lock_irq(&master->ctrl_lock);
	put_pid(master->pgrp);
	master->pgrp = get_pid(g2.pgrp);
	spin_unlock_irq(&master->ctrl_lock);
	bigger.ws_row = 51;
	KT_EXPECT_EQ(t, master->ops->resize(master, &bigger), 0);
	KT_EXPECT(t, pending(&g, SIGWINCH) && pending(&g2, SIGWINCH));

	spin_lock_irq(&master->ctrl_lock);
	put_pid(master->pgrp);
	master->pgrp = nullptr;
	spin_unlock_irq(&master->ctrl_lock);
	spin_lock_irq(&slave->ctrl_lock);
	put_pid(slave->pgrp);
	slave->pgrp = nullptr;
	spin_unlock_irq(&slave->ctrl_lock);
	stop_target(&g2);
	stop_target(&g);
	ptys::close(s);
	ptys::close(m);
}

KTEST(pty, a_pair_whose_discipline_cannot_open_gives_its_number_back_once, KTEST_STAGE_LATE)
{
	ptys p(t);
	KT_ASSERT(t, p.ok());
	struct file *m;

	KT_ASSERT(t, p.open_master(0, &m) == 0);
	int first = ptys::index(m);
	ptys::close(m);

	KT_ASSERT(t, tty_unregister_ldisc(N_TTY) == 0);
	KT_EXPECT_EQ(t, tty_register_ldisc(N_TTY, &failing_ops), 0);
	KT_EXPECT_EQ(t, p.open_master(0, &m), -ENOMEM);
	KT_EXPECT_EQ(t, pty_count, p.base);
	/* The failed pair put both its instances back: the failing table is unused. */
	ptys::settle();
	KT_EXPECT_EQ(t, failing_ops.refcount, 0);
	KT_EXPECT_EQ(t, tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY), 0);

	KT_ASSERT(t, p.open_master(0, &m) == 0);
	KT_EXPECT_EQ(t, ptys::index(m), first);
	KT_EXPECT_EQ(t, pty_count, p.base + 1);
	ptys::close(m);
}
