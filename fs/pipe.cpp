/*
 * Pipes and FIFOs: one record, a ring of page buffers with a mutex and a
 * wait queue.  Anonymous pipes live on the internal pipe file system; a
 * FIFO's record hangs off its inode and is made by the first open.
 */
#include <vexor/pipe_fs_i.h>

#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fasync.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/libfs.h>
#include <vexor/mm.h>
#include <vexor/mount.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/path.h>
#include <vexor/poll.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/swap.h>
#include <vexor/sysctl.h>
#include <vexor/uio.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>

namespace {

constexpr unsigned long PIPEFS_MAGIC = 0x50495045;
constexpr unsigned int PIPE_PAGE = 4096;
constexpr long FIONREAD = 0x467f;

constinit struct vfsmount *pipe_mnt = nullptr;

} // namespace

extern "C" {

unsigned int pipe_max_size = 1048576;
unsigned int pipe_min_size = PIPE_PAGE;
/* The largest limit whose rounding to a power of two of pages still fits the setting's int. */
unsigned int pipe_max_size_limit = 1u << 30;

void pipe_lock(struct pipe_inode_info *pipe) __no_thread_safety_because("the caller pairs it with pipe_unlock")
{
	mutex_lock(&pipe->mutex);
}

void pipe_unlock(struct pipe_inode_info *pipe) __no_thread_safety_because("the caller pairs it with pipe_lock")
{
	mutex_unlock(&pipe->mutex);
}

void pipe_double_lock(struct pipe_inode_info *p1, struct pipe_inode_info *p2)
	__no_thread_safety_because("the caller unlocks both")
{
	BUG_ON(p1 == p2);
	if (p1 < p2) {
		mutex_lock_nested(&p1->mutex, 1);
		mutex_lock_nested(&p2->mutex, 2);
	} else {
		mutex_lock_nested(&p2->mutex, 1);
		mutex_lock_nested(&p1->mutex, 2);
	}
}

/* Sleeps once on the pipe's queue with the lock dropped; the caller rechecks. */
void pipe_wait(struct pipe_inode_info *pipe) __no_thread_safety_because("entered and left with the pipe lock")
{
	DEFINE_WAIT(wait);
	prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	pipe_unlock(pipe);
	schedule();
	finish_wait(&pipe->wait, &wait);
	pipe_lock(pipe);
}

int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 0;
}

void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	get_page(buf->page);
}

void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
}

/* Only a page nobody else holds may be taken over. */
int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (page_count(page) == 1) {
		lock_page(page);
		return 0;
	}
	return 1;
}

int generic_pipe_buf_nosteal(struct pipe_inode_info *, struct pipe_buffer *)
{
	return 1;
}

} // extern "C"

namespace {

/* An emptied page is kept as the spare for the next write when nobody else holds it. */
void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (page_count(page) == 1 && !pipe->tmp_page)
		pipe->tmp_page = page;
	else
		put_page(page);
}

} // namespace

extern "C" {

constinit const struct pipe_buf_operations anon_pipe_buf_ops = {
	.can_merge = 1,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

/* Anonymous pages that another pipe's buffer shares: appending would write into the other's bytes. */
constinit const struct pipe_buf_operations anon_pipe_buf_nomerge_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

constinit const struct pipe_buf_operations packet_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = anon_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

constinit const struct pipe_buf_operations default_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

constinit const struct pipe_buf_operations nosteal_pipe_buf_ops = {
	.can_merge = 0,
	.confirm = generic_pipe_buf_confirm,
	.release = generic_pipe_buf_release,
	.steal = generic_pipe_buf_nosteal,
	.get = generic_pipe_buf_get,
};

struct pipe_inode_info *alloc_pipe_info(void)
{
	auto *pipe = static_cast<struct pipe_inode_info *>(kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL));
	if (!pipe)
		return nullptr;
	pipe->bufs = static_cast<struct pipe_buffer *>(kzalloc(PIPE_DEF_BUFFERS * sizeof(struct pipe_buffer), GFP_KERNEL));
	if (!pipe->bufs) {
		kfree(pipe);
		return nullptr;
	}
	init_waitqueue_head(&pipe->wait);
	pipe->r_counter = pipe->w_counter = 1;
	pipe->buffers = PIPE_DEF_BUFFERS;
	mutex_init(&pipe->mutex);
	return pipe;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
	for (unsigned int i = 0; i < pipe->buffers; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			buf->ops->release(pipe, buf);
	}
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

} // extern "C"

namespace {

/* Drops the file's share of the record; the last one detaches it from the inode and frees it. */
void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
	bool kill = false;
	spin_lock(&inode->i_lock);
	if (!--pipe->files) {
		inode->i_special = nullptr;
		kill = true;
	}
	spin_unlock(&inode->i_lock);
	if (kill)
		free_pipe_info(pipe);
}

ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
	size_t total_len = iov_iter_count(to);
	struct file *filp = iocb->ki_filp;
	auto *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	bool do_wakeup = false;
	ssize_t ret = 0;

	if (!total_len)
		return 0;
	pipe_lock(pipe);
	for (;;) {
		unsigned int bufs = pipe->nrbufs;
		if (bufs) {
			unsigned int curbuf = pipe->curbuf;
			struct pipe_buffer *buf = pipe->bufs + curbuf;
			size_t chars = buf->len < total_len ? buf->len : total_len;
			int error = buf->ops->confirm(pipe, buf);
			if (error) {
				if (!ret)
					ret = error;
				break;
			}
			size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
			if (written < chars) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)chars;
			buf->offset += (unsigned int)chars;
			buf->len -= (unsigned int)chars;
			/* A message is read whole or its rest is lost. */
			if (buf->flags & PIPE_BUF_FLAG_PACKET) {
				total_len = chars;
				buf->len = 0;
			}
			if (!buf->len) {
				const struct pipe_buf_operations *ops = buf->ops;
				buf->ops = nullptr;
				ops->release(pipe, buf);
				curbuf = (curbuf + 1) & (pipe->buffers - 1);
				pipe->curbuf = curbuf;
				pipe->nrbufs = --bufs;
				do_wakeup = true;
			}
			total_len -= chars;
			if (!total_len)
				break;
			if (bufs)
				continue;
		}
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers) {
			/* A reader with data does not wait for more unless a writer sleeps. */
			if (ret)
				break;
			if (filp->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT | POLLWRNORM);
			kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
			do_wakeup = false;
		}
		pipe_wait(pipe);
	}
	pipe_unlock(pipe);

	if (do_wakeup) {
		wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT | POLLWRNORM);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	if (ret > 0 && !(filp->f_flags & O_NOATIME))
		touch_atime(&filp->f_path);
	return ret;
}

bool is_packetized(const struct file *file)
{
	return (file->f_flags & O_DIRECT) != 0;
}

ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *filp = iocb->ki_filp;
	auto *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	size_t total_len = iov_iter_count(from);
	ssize_t ret = 0;
	bool do_wakeup = false;

	if (!total_len)
		return 0;
	pipe_lock(pipe);
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}

	{
		/* Small writes append to the last page, so they stay whole. */
		size_t chars = total_len & (PIPE_PAGE - 1);
		if (pipe->nrbufs && chars) {
			unsigned int lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
			struct pipe_buffer *buf = pipe->bufs + lastbuf;
			unsigned int offset = buf->offset + buf->len;
			if (buf->ops->can_merge && offset + chars <= PIPE_PAGE) {
				int error = buf->ops->confirm(pipe, buf);
				if (error) {
					ret = error;
					goto out;
				}
				size_t copied = copy_page_from_iter(buf->page, offset, chars, from);
				if (copied < chars) {
					ret = -EFAULT;
					goto out;
				}
				do_wakeup = true;
				buf->len += (unsigned int)copied;
				ret = (ssize_t)copied;
				if (!iov_iter_count(from))
					goto out;
			}
		}
	}

	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		unsigned int bufs = pipe->nrbufs;
		if (bufs < pipe->buffers) {
			unsigned int newbuf = (pipe->curbuf + bufs) & (pipe->buffers - 1);
			struct pipe_buffer *buf = pipe->bufs + newbuf;
			struct page *page = pipe->tmp_page;
			if (!page) {
				page = alloc_page(GFP_USER);
				if (!page) {
					if (!ret)
						ret = -ENOMEM;
					break;
				}
				pipe->tmp_page = page;
			}
			do_wakeup = true;
			size_t want = iov_iter_count(from);
			if (want > PIPE_PAGE)
				want = PIPE_PAGE;
			size_t copied = copy_page_from_iter(page, 0, PIPE_PAGE, from);
			if (copied < want) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)copied;
			buf->page = page;
			buf->offset = 0;
			buf->len = (unsigned int)copied;
			buf->flags = 0;
			if (is_packetized(filp)) {
				buf->ops = &packet_pipe_buf_ops;
				buf->flags = PIPE_BUF_FLAG_PACKET;
			} else {
				buf->ops = &anon_pipe_buf_ops;
			}
			pipe->nrbufs = ++bufs;
			pipe->tmp_page = nullptr;
			if (!iov_iter_count(from))
				break;
		}
		if (bufs < pipe->buffers)
			continue;
		if (filp->f_flags & O_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
			kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
			do_wakeup = false;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
out:
	pipe_unlock(pipe);
	if (do_wakeup) {
		wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
	}
	if (ret > 0 && sb_start_write_trylock(file_inode(filp)->i_sb)) {
		int err = file_update_time(filp);
		if (err)
			ret = err;
		sb_end_write(file_inode(filp)->i_sb);
	}
	return ret;
}

long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	auto *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;
	pipe_lock(pipe);
	unsigned int count = 0;
	unsigned int buf = pipe->curbuf;
	for (unsigned int nrbufs = pipe->nrbufs; nrbufs; nrbufs--) {
		count += pipe->bufs[buf].len;
		buf = (buf + 1) & (pipe->buffers - 1);
	}
	pipe_unlock(pipe);
	int v = (int)count;
	return copy_to_user(user_ptr<int>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

unsigned int pipe_poll(struct file *filp, poll_table *wait)
{
	auto *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	poll_wait(filp, &pipe->wait, wait);
	unsigned int nrbufs = __atomic_load_n(&pipe->nrbufs, __ATOMIC_RELAXED);
	unsigned int mask = 0;
	if (filp->f_mode & FM_READ) {
		mask = nrbufs ? POLLIN | POLLRDNORM : 0;
		/* No hang-up before a writer has come to a FIFO opened without one. */
		if (!__atomic_load_n(&pipe->writers, __ATOMIC_RELAXED) &&
		    filp->f_version != __atomic_load_n(&pipe->w_counter, __ATOMIC_RELAXED))
			mask |= POLLHUP;
	}
	if (filp->f_mode & FM_WRITE) {
		mask |= nrbufs < __atomic_load_n(&pipe->buffers, __ATOMIC_RELAXED) ? POLLOUT | POLLWRNORM : 0;
		if (!__atomic_load_n(&pipe->readers, __ATOMIC_RELAXED))
			mask |= POLLERR;
	}
	return mask;
}

int pipe_release(struct inode *inode, struct file *file)
{
	auto *pipe = static_cast<struct pipe_inode_info *>(file->private_data);
	pipe_lock(pipe);
	if (file->f_mode & FM_READ)
		pipe->readers--;
	if (file->f_mode & FM_WRITE)
		pipe->writers--;
	if (pipe->readers || pipe->writers) {
		wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM | POLLERR | POLLHUP);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	pipe_unlock(pipe);
	put_pipe_info(inode, pipe);
	return 0;
}

int pipe_fasync(int fd, struct file *filp, int on)
{
	auto *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	int retval = 0;
	pipe_lock(pipe);
	if (filp->f_mode & FM_READ)
		retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
	if ((filp->f_mode & FM_WRITE) && retval >= 0) {
		retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
		/* Both lists or neither. */
		if (retval < 0 && (filp->f_mode & FM_READ))
			(void)fasync_helper(-1, filp, 0, &pipe->fasync_readers);
	}
	pipe_unlock(pipe);
	return retval;
}

void wake_up_partner(struct pipe_inode_info *pipe)
{
	wake_up_interruptible(&pipe->wait);
}

/* Waits until the counter moves: a partner opened.  0, or -ERESTARTSYS on a signal. */
int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
	unsigned int cur = *cnt;
	while (cur == *cnt) {
		pipe_wait(pipe);
		if (signal_pending(current))
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

bool is_pipefs_inode(const struct inode *inode)
{
	return pipe_mnt && inode->i_sb == pipe_mnt->mnt_sb;
}

int fifo_open(struct inode *inode, struct file *filp)
{
	struct pipe_inode_info *pipe;
	const bool is_pipe = is_pipefs_inode(inode);
	int ret;

	filp->f_version = 0;
	spin_lock(&inode->i_lock);
	pipe = static_cast<struct pipe_inode_info *>(inode->i_special);
	if (pipe) {
		pipe->files++;
		spin_unlock(&inode->i_lock);
	} else {
		spin_unlock(&inode->i_lock);
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->files = 1;
		spin_lock(&inode->i_lock);
		if (unlikely(inode->i_special)) {
			auto *other = static_cast<struct pipe_inode_info *>(inode->i_special);
			other->files++;
			spin_unlock(&inode->i_lock);
			free_pipe_info(pipe);
			pipe = other;
		} else {
			inode->i_special = pipe;
			spin_unlock(&inode->i_lock);
		}
	}
	filp->private_data = pipe;

	pipe_lock(pipe);
	/* No positions on a pipe. */
	filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS);
	switch (filp->f_mode & (FM_READ | FM_WRITE)) {
	case FM_READ:
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				/* Poll reports no hang-up until a writer has come and gone. */
				filp->f_version = pipe->w_counter;
			} else if (wait_for_partner(pipe, &pipe->w_counter)) {
				goto err_rd;
			}
		}
		break;
	case FM_WRITE:
		ret = -ENXIO;
		if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
			goto err;
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->readers) {
			if (wait_for_partner(pipe, &pipe->r_counter))
				goto err_wr;
		}
		break;
	case FM_READ | FM_WRITE:
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(pipe);
		break;
	default:
		ret = -EINVAL;
		goto err;
	}
	pipe_unlock(pipe);
	return 0;

err_rd:
	if (!--pipe->readers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
	goto err;
err_wr:
	if (!--pipe->writers)
		wake_up_interruptible(&pipe->wait);
	ret = -ERESTARTSYS;
err:
	pipe_unlock(pipe);
	put_pipe_info(inode, pipe);
	return ret;
}

} // namespace

extern "C" {

constinit const struct file_operations pipefifo_fops = {
	.llseek = no_llseek,
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = fifo_open,
	.release = pipe_release,
	.fasync = pipe_fasync,
};

struct pipe_inode_info *get_pipe_info(struct file *file)
{
	return file->f_op == &pipefifo_fops ? static_cast<struct pipe_inode_info *>(file->private_data) : nullptr;
}

} // extern "C"

namespace {

char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	char temp[32];
	int sz = snprintf(temp, sizeof(temp), "pipe:[%lu]", d_inode(dentry)->i_ino);
	if (sz < 0 || (size_t)sz >= sizeof(temp) || sz + 1 > buflen)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	buffer += buflen - sz - 1;
	memcpy(buffer, temp, (size_t)sz + 1);
	return buffer;
}

constexpr struct dentry_operations pipefs_dentry_operations = {
	.d_dname = pipefs_dname,
};

struct inode *get_pipe_inode(void)
{
	struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	struct pipe_inode_info *pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_special = pipe;
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipefifo_fops;
	/* Dirty from the start, so the inode never joins a dirty list. */
	spin_lock(&inode->i_lock);
	inode->i_state = ISTATE_DIRTY;
	spin_unlock(&inode->i_lock);
	inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_cred()->fsgid;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	return inode;
}

} // namespace

extern "C" {

int create_pipe_files(struct file **res, int flags)
{
	struct inode *inode = get_pipe_inode();
	if (!inode)
		return -ENFILE;
	const struct hashed_name name = HASHED_NAME_INIT("", 0);
	struct path path;
	path.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &name);
	if (!path.dentry) {
		free_pipe_info(static_cast<struct pipe_inode_info *>(inode->i_special));
		inode->i_special = nullptr;
		iput(inode);
		return -ENOMEM;
	}
	path.mnt = mntget(pipe_mnt);
	d_instantiate(path.dentry, inode);

	struct file *f = alloc_file(&path, FM_WRITE, &pipefifo_fops);
	if (IS_ERR(f)) {
		free_pipe_info(static_cast<struct pipe_inode_info *>(inode->i_special));
		inode->i_special = nullptr;
		path_put(&path);
		return -ENFILE;
	}
	f->f_flags = O_WRONLY | ((unsigned int)flags & (O_NONBLOCK | O_DIRECT));
	f->private_data = inode->i_special;

	struct file *r = alloc_file(&path, FM_READ, &pipefifo_fops);
	if (IS_ERR(r)) {
		put_filp(f);
		free_pipe_info(static_cast<struct pipe_inode_info *>(inode->i_special));
		inode->i_special = nullptr;
		path_put(&path);
		return -ENFILE;
	}
	path_get(&path);
	r->f_flags = O_RDONLY | ((unsigned int)flags & O_NONBLOCK);
	r->private_data = inode->i_special;
	res[0] = r;
	res[1] = f;
	return 0;
}

} // extern "C"

namespace {

[[nodiscard]] int __do_pipe_flags(int *fd, struct file **files, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
		return -EINVAL;
	int error = create_pipe_files(files, flags);
	if (error)
		return error;
	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_read_pipe;
	fd[0] = error;
	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_fdr;
	fd[1] = error;
	return 0;

err_fdr:
	put_unused_fd((unsigned int)fd[0]);
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

} // namespace

extern "C" {

int do_pipe_flags(int *fd, int flags)
{
	struct file *files[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		fd_install((unsigned int)fd[0], files[0]);
		fd_install((unsigned int)fd[1], files[1]);
	}
	return error;
}

long sys_pipe2(unsigned long fildes, int flags)
{
	struct file *files[2];
	int fd[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		if (unlikely(copy_to_user(user_ptr<int>(fildes), fd, sizeof(fd)))) {
			fput(files[0]);
			fput(files[1]);
			put_unused_fd((unsigned int)fd[0]);
			put_unused_fd((unsigned int)fd[1]);
			error = -EFAULT;
		} else {
			fd_install((unsigned int)fd[0], files[0]);
			fd_install((unsigned int)fd[1], files[1]);
		}
	}
	return error;
}

long sys_pipe(unsigned long fildes)
{
	return sys_pipe2(fildes, 0);
}

/* This processor's pipe: the read end in v0, the write end in v1. */
long sysm_pipe(void)
{
	int fd[2];
	int error = do_pipe_flags(fd, 0);
	if (error)
		return error;
	task_pt_regs(current)->regs[3] = (unsigned long)fd[1];
	return fd[0];
}

} // extern "C"

namespace {

/* The pages for a size: rounded up to whole pages, then to a power of two; 0 when too large. */
unsigned int round_pipe_size(unsigned long size)
{
	unsigned long nr_pages = size / PIPE_PAGE + (size % PIPE_PAGE != 0);
	if (nr_pages == 0)
		nr_pages = 1;
	/* The byte size must fit in 31 bits: F_GETPIPE_SZ returns it as a count. */
	if (nr_pages > (1ul << 19))
		return 0;
	unsigned long p = 1;
	while (p < nr_pages)
		p <<= 1;
	return (unsigned int)p;
}

long pipe_set_size(struct pipe_inode_info *pipe, unsigned int nr_pages)
{
	if (nr_pages < pipe->nrbufs)
		return -EBUSY;
	auto *bufs = static_cast<struct pipe_buffer *>(kzalloc(nr_pages * sizeof(struct pipe_buffer), GFP_KERNEL | __GFP_NOWARN));
	if (unlikely(!bufs))
		return -ENOMEM;
	/* The occupied buffers move to the front in ring order. */
	for (unsigned int i = 0; i < pipe->nrbufs; i++)
		bufs[i] = pipe->bufs[(pipe->curbuf + i) & (pipe->buffers - 1)];
	pipe->curbuf = 0;
	kfree(pipe->bufs);
	pipe->bufs = bufs;
	pipe->buffers = nr_pages;
	return (long)nr_pages * PIPE_PAGE;
}

} // namespace

extern "C" {

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct pipe_inode_info *pipe = get_pipe_info(file);
	if (!pipe)
		return -EBADF;
	long ret;
	pipe_lock(pipe);
	switch (cmd) {
	case F_SETPIPE_SZ: {
		/* A size of 0 would ask for a ring without slots. */
		unsigned int nr_pages = arg ? round_pipe_size(arg) : 0;
		ret = -EINVAL;
		if (!nr_pages)
			break;
		ret = -EPERM;
		if ((unsigned long)nr_pages * PIPE_PAGE > pipe_max_size && !capable(CAP_SYS_RESOURCE))
			break;
		ret = pipe_set_size(pipe, nr_pages);
		break;
	}
	case F_GETPIPE_SZ:
		ret = (long)pipe->buffers * PIPE_PAGE;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	pipe_unlock(pipe);
	return ret;
}

/* After a change the limit is a power-of-two number of pages. */
int pipe_proc_fn(struct ctl_table *table, int write, user_ptr<> buf, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);
	if (ret < 0 || !write)
		return ret;
	pipe_max_size = round_pipe_size(pipe_max_size) * PIPE_PAGE;
	return ret;
}

} // extern "C"

namespace {

struct dentry *pipefs_mount(struct fs_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "pipe:", nullptr, &pipefs_dentry_operations, PIPEFS_MAGIC);
}

constinit struct fs_type pipe_fs_type = {
	.name = "pipefs",
	.mount = pipefs_mount,
	.kill_sb = kill_anon_super,
};

int __init init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);
	if (err)
		return err;
	struct vfsmount *mnt = kern_mount(&pipe_fs_type);
	if (IS_ERR(mnt)) {
		(void)unregister_filesystem(&pipe_fs_type);
		return (int)PTR_ERR(mnt);
	}
	pipe_mnt = mnt;
	return 0;
}

} // namespace

fs_initcall(init_pipe_fs);
