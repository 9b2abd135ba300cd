/*
 * Tests only: open files without a file system.  A memfile is an inode of
 * the test's own (a character-device inode on a super block of the test's
 * own, so that no writer level and no device record is involved) whose
 * bytes live in a kernel array; files on it are made with get_empty_filp
 * and an operation table of the test, and have no mount and no dentry, so
 * their final release drops neither.  own_table gives the running task a
 * fresh descriptor table for one test and puts the old one back.
 */
#pragma once

#include <vexor/bug.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/fork.h>
#include <vexor/file.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/uio.h>

namespace testfile {

constexpr size_t DATA = 4096;

struct memfile {
	struct super_block sb;
	struct inode inode;
	char data[DATA];
	atomic_t releases;
	atomic_t flushes;
	atomic_t fasyncs;
	int flush_ret;			/* what flush answers */
	void *flush_owner;		/* the owner flush was last given */
	char trace[32];			/* F flush, A fasync(-1, off), R release */
	unsigned int ntrace;
	size_t last_count;		/* the recording tables' view of the last call */
	loff_t last_pos;
	unsigned int calls;
};

inline memfile *mf_of(struct file *f) { return container_of(file_inode(f), memfile, inode); }

inline void mf_step(memfile *mf, char c)
{
	if (mf->ntrace < sizeof(mf->trace) - 1)
		mf->trace[mf->ntrace++] = c;
}

inline void mf_init(memfile *mf, loff_t size = 0)
{
	memset(mf, 0, sizeof(*mf));
	mf->sb.s_maxbytes = 0x7fffffffffffffffLL;
	struct inode *inode = &mf->inode;
	inode_init_once(inode);
	spin_lock_init(&inode->i_lock);
	__mutex_init(&inode->i_mutex, "&inode->i_mutex", nullptr);
	inode->i_mode = S_IFCHR | 0600;
	inode->i_sb = &mf->sb;
	inode->i_size = size;
}

inline int mf_release(struct inode *, struct file *f)
{
	memfile *mf = mf_of(f);
	mf_step(mf, 'R');
	/* Seen by a racing lookup only if it took a reference on a released file. */
	f->f_version = 0xdead;
	atomic_inc(&mf->releases);
	return -EIO;	/* ignored */
}

inline int mf_flush(struct file *f, void *owner)
{
	memfile *mf = mf_of(f);
	mf_step(mf, 'F');
	mf->flush_owner = owner;
	atomic_inc(&mf->flushes);
	return mf->flush_ret;
}

inline int mf_fasync(int fd, struct file *f, int on)
{
	memfile *mf = mf_of(f);
	if (fd == -1 && on == 0)
		mf_step(mf, 'A');
	atomic_inc(&mf->fasyncs);
	return 0;
}

inline ssize_t mf_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	memfile *mf = mf_of(iocb->ki_filp);
	loff_t pos = iocb->ki_pos;
	if (pos >= (loff_t)DATA)
		return 0;
	size_t want = min(iov_iter_count(to), (size_t)(DATA - pos));
	if (!want)
		return 0;
	size_t n = copy_to_iter(mf->data + pos, want, to);
	iocb->ki_pos += n;
	return n ? (ssize_t)n : -EFAULT;
}

inline ssize_t mf_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	memfile *mf = mf_of(iocb->ki_filp);
	loff_t pos = iocb->ki_pos;
	if (pos >= (loff_t)DATA)
		return -ENOSPC;
	size_t want = min(iov_iter_count(from), (size_t)(DATA - pos));
	if (!want)
		return 0;
	size_t n = copy_from_iter(mf->data + pos, want, from);
	iocb->ki_pos += n;
	if (iocb->ki_pos > mf->inode.i_size)
		mf->inode.i_size = iocb->ki_pos;
	return n ? (ssize_t)n : -EFAULT;
}

/* The plain slots over the same bytes, through a one-segment iterator. */
inline ssize_t mf_read(struct file *f, user_ptr<> buf, size_t count, loff_t *pos)
{
	struct iovec iov = { buf, count };
	struct iov_iter it;
	iov_iter_init(&it, READ, &iov, 1, count);
	struct kiocb k;
	init_sync_kiocb(&k, f);
	k.ki_pos = *pos;
	ssize_t r = mf_read_iter(&k, &it);
	*pos = k.ki_pos;
	mf_of(f)->calls++;
	return r;
}

inline ssize_t mf_write(struct file *f, user_ptr<const void> buf, size_t count, loff_t *pos)
{
	struct iovec iov = { buf.cast<void>(), count };
	struct iov_iter it;
	iov_iter_init(&it, WRITE, &iov, 1, count);
	struct kiocb k;
	init_sync_kiocb(&k, f);
	k.ki_pos = *pos;
	ssize_t r = mf_write_iter(&k, &it);
	*pos = k.ki_pos;
	mf_of(f)->calls++;
	return r;
}

/* Records where and how much it was asked for, moves nothing and reports all of it done. */
inline ssize_t rec_iter(struct kiocb *iocb, struct iov_iter *it)
{
	memfile *mf = mf_of(iocb->ki_filp);
	mf->last_pos = iocb->ki_pos;
	mf->last_count = iov_iter_count(it);
	mf->calls++;
	iocb->ki_pos += (loff_t)mf->last_count;
	return (ssize_t)mf->last_count;
}

/* Through the iterator slots, seekable by the generic routine. */
constexpr file_operations mf_iter_ops = {
	.llseek = generic_file_llseek,
	.read_iter = mf_read_iter,
	.write_iter = mf_write_iter,
	.flush = mf_flush,
	.release = mf_release,
	.fasync = mf_fasync,
};

/* Through the plain slots only: vectors go segment by segment. */
constexpr file_operations mf_plain_ops = {
	.llseek = generic_file_llseek,
	.read = mf_read,
	.write = mf_write,
	.release = mf_release,
};

constexpr file_operations mf_record_ops = {
	.llseek = generic_file_llseek,
	.read_iter = rec_iter,
	.write_iter = rec_iter,
	.release = mf_release,
};

constexpr fmode_t SEEKABLE = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;

/* A file on mf; an error pointer if it could not be made. */
inline struct file *mf_open(memfile *mf, const file_operations *fop, fmode_t mode = SEEKABLE,
			    unsigned int flags = O_RDWR)
{
	struct file *f = get_empty_filp();
	if (IS_ERR(f))
		return f;
	f->f_inode = &mf->inode;
	f->f_op = fop;
	f->f_mode = file_can_rw_mode(mode, fop);
	f->f_flags = flags;
	return f;
}

/* A descriptor for a new file on mf, or a negative error. */
inline int mf_open_fd(memfile *mf, const file_operations *fop, fmode_t mode = SEEKABLE)
{
	struct file *f = mf_open(mf, fop, mode);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

/* Releases queued on the work item run now; then waits until mf saw n releases (false after 5 s). */
inline bool mf_wait_releases(memfile *mf, int n)
{
	flush_delayed_fput();
	const unsigned long give_up = jiffies + 5 * HZ;
	while (atomic_read(&mf->releases) < n) {
		if (time_after(jiffies, give_up))
			return false;
		msleep(1);
	}
	return atomic_read(&mf->releases) == n;
}

/* A fresh, empty descriptor table for the running task while it lives. */
class own_table {
public:
	own_table()
	{
		int err;
		files_ = dup_fd(&init_files, &err);
		BUG_ON(!files_);
		task_lock(current);
		saved_ = current->files;
		current->files = files_;
		task_unlock(current);
	}

	~own_table()
	{
		task_lock(current);
		current->files = saved_;
		task_unlock(current);
		put_files_struct(files_);
		flush_delayed_fput();
	}

	struct files_struct *files() const { return files_; }

	own_table(const own_table &) = delete;
	own_table &operator=(const own_table &) = delete;

private:
	struct files_struct *files_;
	struct files_struct *saved_;
};

/* The task's RLIMIT_NOFILE soft limit changed while it lives. */
class nofile_limit {
public:
	explicit nofile_limit(unsigned long cur)
	{
		saved_ = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
		__atomic_store_n(&current->signal->rlim[RLIMIT_NOFILE].rlim_cur, cur, __ATOMIC_RELAXED);
	}
	~nofile_limit() { __atomic_store_n(&current->signal->rlim[RLIMIT_NOFILE].rlim_cur, saved_, __ATOMIC_RELAXED); }

	nofile_limit(const nofile_limit &) = delete;
	nofile_limit &operator=(const nofile_limit &) = delete;

private:
	unsigned long saved_;
};

} // namespace testfile
