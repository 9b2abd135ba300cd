/*
 * Pipes and FIFOs: transfers through the calls with user buffers mapped
 * by the test (merging of small writes, message mode, the non-blocking
 * and partial rows, end of file and the broken pipe), readers and openers
 * woken by a kernel thread, the size control, and the FIFO open rules
 * with what poll reports on both ends.
 */
#include "namei_ops_test.h"
#include "test_file.h"

#include <vexor/cred.h>
#include <vexor/ktest.h>
#include <vexor/kthread.h>
#include <vexor/namei.h>
#include <vexor/pipe_fs_i.h>
#include <vexor/poll.h>
#include <vexor/signal.h>
#include <vexor/sysctl.h>
#include <vexor/uio.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>

using namespace testfile;

namespace {

struct user_area {
	int fds[2];
	int nread;
	char buf[3 * 4096];
};
constexpr unsigned long UAREA = 0x2b000000;
constexpr unsigned long UAREA_PAGES = 4;
static_assert(sizeof(user_area) <= UAREA_PAGES * 4096);
constinit user_area ua __aligned(4096) = {};

struct user_window : ktest_user_pages {
	user_window() : ktest_user_pages(UAREA, &ua, UAREA_PAGES) {}
};

unsigned long uaddr(const void *p)
{
	return UAREA + (unsigned long)(static_cast<const char *>(p) - reinterpret_cast<const char *>(&ua));
}

struct file *file_of(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	struct file *file = f.file;
	fdput(f);
	return file;
}

/* A transfer from kernel memory, for the helper threads, which have no user window. */
ssize_t kio(struct file *file, void *buf, size_t len, bool write)
{
	struct kvec kv = { buf, len };
	struct iov_iter it;
	(void)iov_iter_kvec(&it, ITER_KVEC | (write ? WRITE : READ), &kv, 1, len);
	loff_t pos = 0;
	return write ? vfs_iter_write(file, &it, &pos) : vfs_iter_read(file, &it, &pos);
}

long fionread(int fd)
{
	struct file *f = file_of(fd);
	long err = f->f_op->unlocked_ioctl(f, 0x467f, uaddr(&ua.nread));
	return err ? err : ua.nread;
}

void close_now(int fd)
{
	(void)sys_close((unsigned int)fd);
	flush_delayed_fput();
}

bool take_sigpipe()
{
	bool had = sigismember(&current->pending.signal, SIGPIPE);
	flush_signals(current);
	return had;
}

} // namespace

/*
 * Small writes merge into the last page and a read takes what is there;
 * in message mode each write is one buffer and a read returns one; the
 * processor's pipe call returns the write end in the second result
 * register.
 */
KTEST(pipe, merging_messages_and_the_register_pair, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	KT_EXPECT_EQ(t, sys_pipe2(uaddr(ua.fds), O_APPEND), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_pipe2(0x7ffff000, 0), (long)-EFAULT);
	KT_ASSERT(t, sys_pipe2(uaddr(ua.fds), 0) == 0);
	KT_EXPECT_EQ(t, ua.fds[0], 0);
	KT_EXPECT_EQ(t, ua.fds[1], 1);
	KT_EXPECT(t, file_of(0)->f_flags == O_RDONLY && file_of(1)->f_flags == O_WRONLY);

	memset(ua.buf, 'a', 100);
	memset(ua.buf + 100, 'b', 200);
	KT_EXPECT_EQ(t, sys_write(1, uaddr(ua.buf), 100), 100L);
	KT_EXPECT_EQ(t, sys_write(1, uaddr(ua.buf + 100), 200), 200L);
	struct pipe_inode_info *pipe = get_pipe_info(file_of(0));
	KT_ASSERT(t, pipe != nullptr);
	KT_EXPECT_EQ(t, pipe->nrbufs, 1u);
	KT_EXPECT_EQ(t, fionread(0), 300L);
	memset(ua.buf, 0, 300);
	KT_EXPECT_EQ(t, sys_read(0, uaddr(ua.buf), 1000), 300L);
	KT_EXPECT(t, ua.buf[0] == 'a' && ua.buf[99] == 'a' && ua.buf[100] == 'b' && ua.buf[299] == 'b');

	/* Message mode: the flag stays on the write end only. */
	KT_ASSERT(t, sys_pipe2(uaddr(ua.fds), O_DIRECT | O_CLOEXEC) == 0);
	KT_EXPECT(t, (file_of(ua.fds[1])->f_flags & O_DIRECT) && !(file_of(ua.fds[0])->f_flags & O_DIRECT));
	KT_EXPECT(t, get_close_on_exec((unsigned int)ua.fds[0]) && get_close_on_exec((unsigned int)ua.fds[1]));
	memcpy(ua.buf, "0123456789abcdefghijklmnopqrst", 30);
	KT_EXPECT_EQ(t, sys_write((unsigned int)ua.fds[1], uaddr(ua.buf), 10), 10L);
	KT_EXPECT_EQ(t, sys_write((unsigned int)ua.fds[1], uaddr(ua.buf + 10), 20), 20L);
	KT_EXPECT_EQ(t, sys_read((unsigned int)ua.fds[0], uaddr(ua.buf + 100), 1000), 10L);
	KT_EXPECT_EQ(t, sys_read((unsigned int)ua.fds[0], uaddr(ua.buf + 100), 5), 5L);
	/* The rest of a message read in part is gone. */
	KT_EXPECT_EQ(t, fionread(ua.fds[0]), 0L);

	struct pt_regs *regs = task_pt_regs(current);
	const unsigned long saved_v1 = regs->regs[3];
	const long rd = sysm_pipe();
	const long wr = (long)regs->regs[3];
	regs->regs[3] = saved_v1;
	KT_ASSERT(t, rd >= 0 && wr > rd);
	KT_EXPECT(t, file_of((int)rd)->f_mode & FM_READ);
	KT_EXPECT(t, file_of((int)wr)->f_mode & FM_WRITE);
	KT_EXPECT(t, get_pipe_info(file_of((int)rd)) == get_pipe_info(file_of((int)wr)));
}

/*
 * A non-blocking writer: 16 pages fill the ring, a write into a full ring
 * is -EAGAIN, a write of one page or less is placed whole or not at all,
 * a larger one moves what fits.  Writers see -EPIPE and SIGPIPE once the
 * reader is gone; readers see the end once the writer is gone.
 */
KTEST(pipe, nonblocking_partial_eof_and_broken_pipe, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	KT_ASSERT(t, sys_pipe2(uaddr(ua.fds), O_NONBLOCK) == 0);
	const unsigned int rd = (unsigned int)ua.fds[0], wr = (unsigned int)ua.fds[1];
	KT_EXPECT_EQ(t, sys_read(rd, uaddr(ua.buf), 10), (long)-EAGAIN);
	/* Process 1 drops signals it has no handler for; a blocked one stays pending for the check. */
	sigset_t saved_blocked = current->blocked, blocked = current->blocked;
	sigaddset(&blocked, SIGPIPE);
	set_current_blocked(&blocked);
	memset(ua.buf, 'x', sizeof(ua.buf));
	for (int i = 0; i < 15; i++)
		KT_EXPECT_EQ(t, sys_write(wr, uaddr(ua.buf), 4096), 4096L);
	KT_EXPECT_EQ(t, sys_write(wr, uaddr(ua.buf), 100), 100L);
	/* 100 + 4000 does not fit the last page and no slot is free: nothing is written. */
	KT_EXPECT_EQ(t, sys_write(wr, uaddr(ua.buf), 4000), (long)-EAGAIN);
	/* 3996 do fit behind the 100 bytes. */
	KT_EXPECT_EQ(t, sys_write(wr, uaddr(ua.buf), 3996), 3996L);
	KT_EXPECT_EQ(t, sys_write(wr, uaddr(ua.buf), 1), (long)-EAGAIN);
	KT_EXPECT_EQ(t, fionread((int)rd), 16L * 4096);
	KT_EXPECT_EQ(t, sys_read(rd, uaddr(ua.buf), 8192), 8192L);
	KT_EXPECT_EQ(t, sys_write(wr, uaddr(ua.buf), 3 * 4096), 8192L);
	KT_EXPECT(t, !take_sigpipe());

	close_now(rd);
	KT_EXPECT_EQ(t, sys_write(wr, uaddr(ua.buf), 1), (long)-EPIPE);
	KT_EXPECT(t, take_sigpipe());

	KT_ASSERT(t, sys_pipe2(uaddr(ua.fds), 0) == 0);
	KT_EXPECT_EQ(t, sys_write((unsigned int)ua.fds[1], uaddr(ua.buf), 7), 7L);
	close_now((unsigned int)ua.fds[1]);
	KT_EXPECT_EQ(t, sys_read((unsigned int)ua.fds[0], uaddr(ua.buf), 100), 7L);
	KT_EXPECT_EQ(t, sys_read((unsigned int)ua.fds[0], uaddr(ua.buf), 100), 0L);
	KT_EXPECT(t, !take_sigpipe());
	set_current_blocked(&saved_blocked);
}

namespace {

/* A helper thread's transfers: each step's result, and how many steps are done. */
struct io_job {
	struct file *file;	/* referenced; dropped by the thread */
	bool write;
	size_t len[2];
	ssize_t got[2];
	int done;
	char buf[4096];
};

int io_thread(void *arg)
{
	auto *job = static_cast<io_job *>(arg);
	for (int i = 0; i < 2 && job->len[i]; i++) {
		job->got[i] = kio(job->file, job->buf, job->len[i], job->write);
		__atomic_store_n(&job->done, i + 1, __ATOMIC_RELEASE);
	}
	fput(job->file);
	ktest_wait_for_stop();
	return 0;
}

int done_steps(const io_job &job)
{
	return __atomic_load_n(&job.done, __ATOMIC_ACQUIRE);
}

} // namespace

/*
 * A blocking reader sleeps until a writer writes, and wakes with the end
 * of the file when the last writer closes; a blocking writer into a full
 * ring sleeps until a reader makes room.
 */
KTEST(pipe, readers_and_writers_wait_for_each_other, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	static constinit io_job job = {};
	KT_ASSERT(t, sys_pipe2(uaddr(ua.fds), 0) == 0);
	unsigned int rd = (unsigned int)ua.fds[0], wr = (unsigned int)ua.fds[1];
	job = {};
	job.file = get_file(file_of((int)rd));
	job.len[0] = job.len[1] = 100;
	struct task_struct *k = ktest_kthread_on(io_thread, &job, 1, "pipe-reader");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT(t, ktest_wait_asleep(k, TASK_INTERRUPTIBLE));
	KT_EXPECT_EQ(t, done_steps(job), 0);
	memcpy(ua.buf, "hello", 5);
	KT_EXPECT_EQ(t, sys_write(wr, uaddr(ua.buf), 5), 5L);
	KT_EXPECT(t, ktest_wait_asleep(k, TASK_INTERRUPTIBLE));
	KT_EXPECT_EQ(t, done_steps(job), 1);
	KT_EXPECT_EQ(t, job.got[0], (ssize_t)5);
	KT_EXPECT(t, memcmp(job.buf, "hello", 5) == 0);
	close_now(wr);
	(void)kthread_stop(k);
	KT_EXPECT_EQ(t, done_steps(job), 2);
	KT_EXPECT_EQ(t, job.got[1], (ssize_t)0);
	close_now(rd);

	/* A full ring: the thread's 17th page waits until a read makes room. */
	KT_ASSERT(t, sys_pipe2(uaddr(ua.fds), 0) == 0);
	rd = (unsigned int)ua.fds[0], wr = (unsigned int)ua.fds[1];
	for (int i = 0; i < 16; i++)
		KT_EXPECT_EQ(t, sys_write(wr, uaddr(ua.buf), 4096), 4096L);
	job = {};
	job.file = get_file(file_of((int)wr));
	job.write = true;
	job.len[0] = 4096;
	memset(job.buf, 'z', sizeof(job.buf));
	k = ktest_kthread_on(io_thread, &job, 1, "pipe-writer");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT(t, ktest_wait_asleep(k, TASK_INTERRUPTIBLE));
	KT_EXPECT_EQ(t, done_steps(job), 0);
	KT_EXPECT_EQ(t, sys_read(rd, uaddr(ua.buf), 4096), 4096L);
	(void)kthread_stop(k);
	KT_EXPECT_EQ(t, job.got[0], (ssize_t)4096);
	KT_EXPECT_EQ(t, fionread((int)rd), 16L * 4096);
}

/*
 * The size control: sizes round up to a power-of-two number of pages,
 * 0 and shrinking below the occupied buffers are refused, and an
 * unprivileged caller stays within the limit; the limit's setting rounds
 * the same way, with a floor of one page and a ceiling of 2^30 bytes.
 */
KTEST(pipe, size_control_and_its_limit, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	KT_ASSERT(t, sys_pipe2(uaddr(ua.fds), 0) == 0);
	struct file *f = file_of(ua.fds[0]);
	static constexpr struct {
		unsigned long arg;
		long result;
	} rows[] = {
		{ 5000, 8192 },
		{ 3 * 4096, 16384 },
		{ 1, 4096 },
		{ 0, -EINVAL },
		{ 65536, 65536 },
		{ 0xffffffffUL, -EINVAL },
		{ 0x80000001UL, -EINVAL },
	};
	for (const auto &r : rows) {
		KT_EXPECT_EQ(t, pipe_fcntl(f, F_SETPIPE_SZ, r.arg), r.result);
		if (r.result > 0)
			KT_EXPECT_EQ(t, pipe_fcntl(f, F_GETPIPE_SZ, 0), r.result);
	}
	KT_EXPECT_EQ(t, pipe_fcntl(f, 0x406, 0), (long)-EINVAL);
	memset(ua.buf, 'y', 4096);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(t, sys_write((unsigned int)ua.fds[1], uaddr(ua.buf), 4096), 4096L);
	KT_EXPECT_EQ(t, pipe_fcntl(f, F_SETPIPE_SZ, 8192), (long)-EBUSY);
	KT_EXPECT_EQ(t, pipe_fcntl(f, F_SETPIPE_SZ, 4 * 4096), 16384L);
	KT_EXPECT_EQ(t, fionread(ua.fds[0]), 3L * 4096);

	struct cred *c = prepare_creds();
	KT_ASSERT(t, c != nullptr);
	c->cap_effective = {};
	const struct cred *old = override_creds(c);
	KT_EXPECT_EQ(t, pipe_fcntl(f, F_SETPIPE_SZ, pipe_max_size), (long)pipe_max_size);
	KT_EXPECT_EQ(t, pipe_fcntl(f, F_SETPIPE_SZ, pipe_max_size + 1), (long)-EPERM);
	revert_creds(old);
	put_cred(c);
	KT_EXPECT_EQ(t, sys_read((unsigned int)ua.fds[0], uaddr(ua.buf), sizeof(ua.buf)), 3L * 4096);

	/* The setting's handler, on a row like the table's. */
	const unsigned int saved = pipe_max_size;
	struct ctl_table row = {
		.procname = "pipe-max-size",
		.data = &pipe_max_size,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = pipe_proc_fn,
		.extra1 = &pipe_min_size,
		.extra2 = &pipe_max_size_limit,
	};
	static constexpr struct {
		const char *text;
		unsigned int value;
	} settings[] = {
		{ "8192\n", 8192 },
		{ "5000\n", 8192 },
		{ "100\n", 8192 },	/* below the floor: refused, unchanged */
		{ "12289\n", 16384 },
		{ "1073741824\n", 1073741824 },
		/* These would round to 2^31, past what the setting can show: refused. */
		{ "1073741825\n", 1073741824 },
		{ "2147483647\n", 1073741824 },
	};
	for (const auto &s : settings) {
		size_t len = strlen(s.text);
		memcpy(ua.buf, s.text, len);
		loff_t pos = 0;
		(void)pipe_proc_fn(&row, 1, user_ptr<>(uaddr(ua.buf)), &len, &pos);
		KT_EXPECT_EQ(t, pipe_max_size, s.value);
	}
	pipe_max_size = saved;
}

namespace {

struct fifo_fixture {
	nsops_test::mounted m;
	struct dentry *d = nullptr;

	fifo_fixture()
	{
		if (!m.ok())
			return;
		struct inode *dir = m.root()->d_inode;
		d = nsops_test::get(m.root(), "fifo");
		struct inode *inode = nsops_test::make_inode(m.sb(), dir, S_IFIFO | 0666, 0);
		init_special_inode(inode, S_IFIFO | 0666, 0);
		d_instantiate(d, inode);
	}
	~fifo_fixture()
	{
		flush_delayed_fput();
		dput(d);
	}

	struct file *open(int flags) const
	{
		struct path p = { m.mnt(), d };
		return dentry_open(&p, flags, current_cred());
	}
};

unsigned int poll_of(struct file *f)
{
	return f->f_op->poll(f, nullptr);
}

struct opener_job {
	const fifo_fixture *fx;
	int flags;
	struct file *result;
};

int opener(void *arg)
{
	auto *job = static_cast<opener_job *>(arg);
	job->result = job->fx->open(job->flags);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * The FIFO open rules: a non-blocking writer without a reader is refused,
 * a non-blocking reader is let in and sees no hang-up until a writer has
 * come and gone, a read-write open never waits, and a blocking open waits
 * for the other side.  The record goes with the last file, and its data
 * with it.
 */
KTEST(pipe, fifo_opens_and_poll, KTEST_STAGE_LATE)
{
	fifo_fixture fx;
	KT_ASSERT(t, fx.m.ok() && fx.d && fx.d->d_inode);
	struct inode *inode = fx.d->d_inode;

	struct file *f = fx.open(O_WRONLY | O_NONBLOCK);
	KT_EXPECT_EQ(t, PTR_ERR(f), (long)-ENXIO);
	KT_EXPECT(t, inode->i_special == nullptr);

	struct file *r = fx.open(O_RDONLY | O_NONBLOCK);
	KT_ASSERT(t, !IS_ERR(r));
	KT_EXPECT_EQ(t, poll_of(r), 0u);
	struct file *wf = fx.open(O_WRONLY | O_NONBLOCK);
	KT_ASSERT(t, !IS_ERR(wf));
	KT_EXPECT_EQ(t, poll_of(wf), (unsigned int)(POLLOUT | POLLWRNORM));
	KT_EXPECT_EQ(t, kio(wf, (void *)"ab", 2, true), (ssize_t)2);
	KT_EXPECT_EQ(t, poll_of(r), (unsigned int)(POLLIN | POLLRDNORM));
	fput(wf);
	flush_delayed_fput();
	KT_EXPECT_EQ(t, poll_of(r), (unsigned int)(POLLIN | POLLRDNORM | POLLHUP));

	struct file *rw = fx.open(O_RDWR);
	KT_ASSERT(t, !IS_ERR(rw));
	KT_EXPECT_EQ(t, poll_of(r), (unsigned int)(POLLIN | POLLRDNORM));
	fput(rw);
	fput(r);
	flush_delayed_fput();
	KT_EXPECT(t, inode->i_special == nullptr);

	/* A blocking reader waits for a writer; the data of before is gone. */
	static constinit opener_job job = {};
	job = { .fx = &fx, .flags = O_RDONLY, .result = nullptr };
	struct task_struct *k = ktest_kthread_on(opener, &job, 1, "fifo-reader");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT(t, ktest_wait_asleep(k, TASK_INTERRUPTIBLE));
	KT_EXPECT(t, job.result == nullptr);
	struct file *w = fx.open(O_WRONLY);
	KT_ASSERT(t, !IS_ERR(w));
	(void)kthread_stop(k);
	KT_ASSERT(t, job.result && !IS_ERR(job.result));
	KT_EXPECT_EQ(t, poll_of(job.result), 0u);
	KT_EXPECT_EQ(t, poll_of(w), (unsigned int)(POLLOUT | POLLWRNORM));
	fput(job.result);
	flush_delayed_fput();
	KT_EXPECT_EQ(t, poll_of(w), (unsigned int)(POLLOUT | POLLWRNORM | POLLERR));
	fput(w);
	flush_delayed_fput();
	KT_EXPECT(t, inode->i_special == nullptr);
}
