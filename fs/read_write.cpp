/*
 * The gate between user programs and a file's read, write and seek
 * operations: the mode and range checks every transfer passes, the
 * plain-buffer and vectored forms on top of the iterator operations, the
 * system calls with their position handling, and the generic seek
 * routines that file systems put in their tables.
 *
 * The vectored calls start from the checked copy of the user's segment
 * vector (rw_uvector.cpp, through import_iovec).  sendfile hands its data
 * movement to the direct splice (splice.cpp).
 *
 * Lock order on the write path: the file's f_pos_lock (shared files),
 * the super block's writer level 1 (regular files), then whatever the
 * file system takes.
 */
#include <vexor/file.h>

#include <vexor/binfmts.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/kernel.h>
#include <vexor/mutex.h>
#include <vexor/seqlock.h>
#include <vexor/slab.h>
#include <vexor/splice.h>
#include <vexor/uio.h>
#include <asm/uaccess.h>
#include "pending_fs.h"

namespace {

bool unsigned_offsets(const struct file *file) { return file->f_mode & FM_UNSIGNED_OFFSET; }

/* Wrapping sums: an overflow gives a negative position, which the callers refuse. */
loff_t pos_add(loff_t a, loff_t b) { return (loff_t)((u64)a + (u64)b); }

bool mandatory_lock(const struct inode *inode)
{
	return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

void notify(struct file *file, u32 mask)
{
	if (file->f_mode & FM_NONOTIFY)
		return;
	struct inode *inode = file_inode(file);
	if (S_ISDIR(inode->i_mode))
		mask |= FS_ISDIR;
	__fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
	fsnotify(inode, mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

void fsnotify_access(struct file *file) { notify(file, FS_ACCESS); }
void fsnotify_modify(struct file *file) { notify(file, FS_MODIFY); }

/* Writes to regular files hold the super block's writer level 1, so that a freeze waits for them. */
void file_start_write(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (S_ISREG(inode->i_mode))
		(void)__sb_start_write(inode->i_sb, SB_FREEZE_WRITE, true);
}

void file_end_write(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (S_ISREG(inode->i_mode))
		__sb_end_write(inode->i_sb, SB_FREEZE_WRITE);
}

loff_t file_pos_read(const struct file *file) { return file->f_pos; }
void file_pos_write(struct file *file, loff_t pos) { file->f_pos = pos; }

loff_t pos_from_hilo(unsigned long high, unsigned long low) { return (loff_t)(((u64)high << 32) | low); }

ssize_t new_sync_read(struct file *filp, user_ptr<> buf, size_t len, loff_t *ppos)
{
	struct iovec iov = { .iov_base = buf, .iov_len = len };
	struct kiocb kiocb;
	struct iov_iter iter;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = *ppos;
	iov_iter_init(&iter, READ, &iov, 1, len);
	ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
	BUG_ON(ret == -EIOCBQUEUED);
	*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t new_sync_write(struct file *filp, user_ptr<const void> buf, size_t len, loff_t *ppos)
{
	struct iovec iov = { .iov_base = buf.cast<void>(), .iov_len = len };
	struct kiocb kiocb;
	struct iov_iter iter;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = *ppos;
	iov_iter_init(&iter, WRITE, &iov, 1, len);
	ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

typedef ssize_t (*iter_fn_t)(struct kiocb *, struct iov_iter *);

ssize_t do_iter_readv_writev(struct file *filp, struct iov_iter *iter, loff_t *ppos, iter_fn_t fn)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = *ppos;
	ssize_t ret = fn(&kiocb, iter);
	BUG_ON(ret == -EIOCBQUEUED);
	*ppos = kiocb.ki_pos;
	return ret;
}

/* One plain call per segment; stops at the first short one. */
template <typename Fn>
ssize_t do_loop_readv_writev(struct iov_iter *iter, Fn &&fn)
{
	ssize_t ret = 0;
	size_t left = iov_iter_count(iter);
	const struct iovec *v = iter->iov;
	size_t skip = iter->iov_offset;
	for (unsigned long segs = iter->nr_segs; segs && left; segs--, v++, skip = 0) {
		size_t len = min(v->iov_len - skip, left);
		if (!len)
			continue;
		ssize_t nr = fn(v->iov_base + skip, len);
		if (nr < 0) {
			if (!ret)
				ret = nr;
			break;
		}
		ret += nr;
		left -= (size_t)nr;
		if ((size_t)nr != len)
			break;
	}
	return ret;
}

ssize_t do_readv_writev(int type, struct file *file, user_ptr<const struct iovec> uvector, unsigned long nr_segs,
			loff_t *pos)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;

	ssize_t ret = import_iovec(type, uvector, (unsigned int)min(nr_segs, (unsigned long)UIO_MAXIOV + 1),
				   ARRAY_SIZE(iovstack), &iov, &iter);
	if (ret < 0)
		return ret;

	size_t tot_len = iov_iter_count(&iter);
	if (!tot_len)
		goto out;
	ret = rw_verify_area(type, file, pos, tot_len);
	if (ret < 0)
		goto out;

	if (type == READ) {
		if (file->f_op->read_iter)
			ret = do_iter_readv_writev(file, &iter, pos, file->f_op->read_iter);
		else
			ret = do_loop_readv_writev(&iter, [&](user_ptr<> base, size_t len) {
				return file->f_op->read(file, base, len, pos);
			});
	} else {
		file_start_write(file);
		if (file->f_op->write_iter)
			ret = do_iter_readv_writev(file, &iter, pos, file->f_op->write_iter);
		else
			ret = do_loop_readv_writev(&iter, [&](user_ptr<> base, size_t len) {
				return file->f_op->write(file, base.cast<const void>(), len, pos);
			});
		file_end_write(file);
	}

out:
	kfree(iov);
	/* A read of nothing is still an access. */
	if (ret + (type == READ) > 0) {
		if (type == READ)
			fsnotify_access(file);
		else
			fsnotify_modify(file);
	}
	return ret;
}

/* The position and the lookups of the calls that use the file position. */
ssize_t do_rw_at_pos(unsigned int fd, auto &&op)
{
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	loff_t pos = file_pos_read(f.file);
	ssize_t ret = op(f.file, &pos);
	if (ret >= 0)
		file_pos_write(f.file, pos);
	fdput_pos(f);
	return ret;
}

/* The positioned calls: the file position is neither read nor written. */
ssize_t do_rw_positioned(unsigned int fd, loff_t pos, fmode_t need, auto &&op)
{
	if (pos < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	ssize_t ret = -ESPIPE;
	if (f.file->f_mode & need)
		ret = op(f.file, &pos);
	fdput(f);
	return ret;
}

} // namespace

extern "C" {

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
	if (unlikely((ssize_t)count < 0))
		return -EINVAL;
	loff_t pos = *ppos;
	if (unlikely(pos < 0)) {
		if (!unsigned_offsets(file))
			return -EINVAL;
		/* The range would wrap past 0. */
		if (count >= (u64)0 - (u64)pos)
			return -EOVERFLOW;
	} else if (unlikely((u64)pos + count > (u64)0x7fffffffffffffffLL)) {
		if (!unsigned_offsets(file))
			return -EINVAL;
	}

	struct inode *inode = file_inode(file);
	if (unlikely(inode->i_flctx && mandatory_lock(inode))) {
		int ret = locks_mandatory_area(read_write == READ ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE, inode,
					       file, pos, count);
		if (ret < 0)
			return ret;
	}
	return count > MAX_RW_COUNT ? (int)MAX_RW_COUNT : (int)count;
}

ssize_t __vfs_read(struct file *file, user_ptr<> buf, size_t count, loff_t *pos)
{
	if (file->f_op->read)
		return file->f_op->read(file, buf, count, pos);
	if (file->f_op->read_iter)
		return new_sync_read(file, buf, count, pos);
	return -EINVAL;
}

ssize_t vfs_read(struct file *file, user_ptr<> buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FM_READ))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_READ))
		return -EINVAL;
	if (unlikely(!access_ok(buf, count)))
		return -EFAULT;
	ssize_t ret = rw_verify_area(READ, file, pos, count);
	if (ret >= 0) {
		ret = __vfs_read(file, buf, (size_t)ret, pos);
		if (ret > 0)
			fsnotify_access(file);
	}
	return ret;
}

ssize_t __vfs_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *pos)
{
	if (file->f_op->write)
		return file->f_op->write(file, buf, count, pos);
	if (file->f_op->write_iter)
		return new_sync_write(file, buf, count, pos);
	return -EINVAL;
}

ssize_t vfs_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	if (unlikely(!access_ok(buf, count)))
		return -EFAULT;
	ssize_t ret = rw_verify_area(WRITE, file, pos, count);
	if (ret >= 0) {
		file_start_write(file);
		ret = __vfs_write(file, buf, (size_t)ret, pos);
		if (ret > 0)
			fsnotify_modify(file);
		file_end_write(file);
	}
	return ret;
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
	if (!file->f_op->read_iter)
		return -EINVAL;
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *ppos;
	ssize_t ret = file->f_op->read_iter(&kiocb, iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

/* A read into a kernel buffer, through the file's read_iter: what the loaders read headers with. */
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count)
{
	struct kvec kv = { .iov_base = addr, .iov_len = count };
	struct iov_iter iter;
	iov_iter_kvec(&iter, READ | ITER_KVEC, &kv, 1, count);
	loff_t pos = offset;
	return (int)vfs_iter_read(file, &iter, &pos);
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
	if (!file->f_op->write_iter)
		return -EINVAL;
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *ppos;
	iter->type |= WRITE;
	ssize_t ret = file->f_op->write_iter(&kiocb, iter);
	BUG_ON(ret == -EIOCBQUEUED);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

/* A kernel buffer through the file's iterator write, without the access checks of vfs_write. */
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	if (count > MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	struct kvec kv = { .iov_base = const_cast<char *>(buf), .iov_len = count };
	struct iov_iter iter;
	(void)iov_iter_kvec(&iter, WRITE | ITER_KVEC, &kv, 1, count);
	ssize_t ret = vfs_iter_write(file, &iter, pos);
	if (ret > 0)
		fsnotify_modify(file);
	return ret;
}

/* A kernel buffer through the whole write path: the mode and range checks and the writer level. */
ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos)
{
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	ssize_t ret = rw_verify_area(WRITE, file, &pos, count);
	if (ret < 0)
		return ret;
	file_start_write(file);
	ret = __kernel_write(file, buf, (size_t)ret, &pos);
	file_end_write(file);
	return ret;
}

ssize_t vfs_readv(struct file *file, user_ptr<const struct iovec> vec, unsigned long vlen, loff_t *pos)
{
	if (!(file->f_mode & FM_READ))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_READ))
		return -EINVAL;
	return do_readv_writev(READ, file, vec, vlen, pos);
}

ssize_t vfs_writev(struct file *file, user_ptr<const struct iovec> vec, unsigned long vlen, loff_t *pos)
{
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	return do_readv_writev(WRITE, file, vec, vlen, pos);
}

unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to)
{
	unsigned long seg = 0;
	size_t len = 0;
	while (seg < nr_segs) {
		seg++;
		if (len + iov->iov_len >= to) {
			iov->iov_len = to - len;
			break;
		}
		len += iov->iov_len;
		iov++;
	}
	return seg;
}

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
	if (offset < 0 && !unsigned_offsets(file))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset = pos_add(offset, eof);
		break;
	case SEEK_CUR:
		/* A plain position query: no lock, no change. */
		if (offset == 0)
			return file->f_pos;
		/* Concurrent relative seeks must not lose each other's moves. */
		spin_lock(&file->f_lock);
		offset = vfs_setpos(file, pos_add(file->f_pos, offset), maxsize);
		spin_unlock(&file->f_lock);
		return offset;
	case SEEK_DATA:
		if ((u64)offset >= (u64)eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if ((u64)offset >= (u64)eof)
			return -ENXIO;
		offset = eof;
		break;
	}
	return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	/* The size is the mapping owner's: a block device's file sees the device's. */
	struct inode *inode = file->f_mapping ? file->f_mapping->host : file_inode(file);
	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
	switch (whence) {
	case SEEK_SET:
	case SEEK_CUR:
	case SEEK_END:
		return generic_file_llseek_size(file, offset, whence, size, size);
	default:
		return -EINVAL;
	}
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t retval;
	mutex_lock(&inode->i_mutex);
	switch (whence) {
	case SEEK_END:
		offset = pos_add(offset, i_size_read(inode));
		break;
	case SEEK_CUR:
		if (offset == 0) {
			retval = file->f_pos;
			goto out;
		}
		offset = pos_add(offset, file->f_pos);
		break;
	case SEEK_DATA:
		if ((u64)offset >= (u64)inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		break;
	case SEEK_HOLE:
		if ((u64)offset >= (u64)inode->i_size) {
			retval = -ENXIO;
			goto out;
		}
		offset = inode->i_size;
		break;
	}
	retval = -EINVAL;
	if (offset >= 0 || unsigned_offsets(file)) {
		if (offset != file->f_pos) {
			file->f_pos = offset;
			file->f_version = 0;
		}
		retval = offset;
	}
out:
	mutex_unlock(&inode->i_mutex);
	return retval;
}

loff_t no_llseek(struct file *, loff_t, int)
{
	return -ESPIPE;
}

loff_t noop_llseek(struct file *file, loff_t, int)
{
	return file->f_pos;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	if ((file->f_mode & FM_LSEEK) && file->f_op->llseek)
		return file->f_op->llseek(file, offset, whence);
	return no_llseek(file, offset, whence);
}

long SyS_read(unsigned int fd, unsigned long buf, size_t count)
{
	return do_rw_at_pos(fd, [&](struct file *file, loff_t *pos) {
		return vfs_read(file, user_ptr<>(buf), count, pos);
	});
}

long SyS_write(unsigned int fd, unsigned long buf, size_t count)
{
	return do_rw_at_pos(fd, [&](struct file *file, loff_t *pos) {
		return vfs_write(file, user_ptr<const void>(buf), count, pos);
	});
}

long SyS_readv(unsigned long fd, unsigned long vec, unsigned long vlen)
{
	return do_rw_at_pos((unsigned int)fd, [&](struct file *file, loff_t *pos) {
		return vfs_readv(file, user_ptr<const struct iovec>(vec), vlen, pos);
	});
}

long SyS_writev(unsigned long fd, unsigned long vec, unsigned long vlen)
{
	return do_rw_at_pos((unsigned int)fd, [&](struct file *file, loff_t *pos) {
		return vfs_writev(file, user_ptr<const struct iovec>(vec), vlen, pos);
	});
}

/* o32 passes the 64-bit position in an aligned pair after a padding word, low word first. */
long SyS_pread64(unsigned int fd, unsigned long buf, size_t count, unsigned long, unsigned long pos_lo,
		 unsigned long pos_hi)
{
	return do_rw_positioned(fd, pos_from_hilo(pos_hi, pos_lo), FM_PREAD, [&](struct file *file, loff_t *pos) {
		return vfs_read(file, user_ptr<>(buf), count, pos);
	});
}

long SyS_pwrite64(unsigned int fd, unsigned long buf, size_t count, unsigned long, unsigned long pos_lo,
		  unsigned long pos_hi)
{
	return do_rw_positioned(fd, pos_from_hilo(pos_hi, pos_lo), FM_PWRITE, [&](struct file *file, loff_t *pos) {
		return vfs_write(file, user_ptr<const void>(buf), count, pos);
	});
}

long SyS_preadv(unsigned long fd, unsigned long vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h)
{
	return do_rw_positioned((unsigned int)fd, pos_from_hilo(pos_h, pos_l), FM_PREAD,
				[&](struct file *file, loff_t *pos) {
					return vfs_readv(file, user_ptr<const struct iovec>(vec), vlen, pos);
				});
}

long SyS_pwritev(unsigned long fd, unsigned long vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h)
{
	return do_rw_positioned((unsigned int)fd, pos_from_hilo(pos_h, pos_l), FM_PWRITE,
				[&](struct file *file, loff_t *pos) {
					return vfs_writev(file, user_ptr<const struct iovec>(vec), vlen, pos);
				});
}

long SyS_lseek(unsigned int fd, long offset, unsigned int whence)
{
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	long retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		loff_t res = vfs_llseek(f.file, offset, (int)whence);
		retval = (long)res;
		/* The position has moved already; only the answer does not fit. */
		if (res != (loff_t)retval)
			retval = -EOVERFLOW;
	}
	fdput_pos(f);
	return retval;
}

long SyS_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, unsigned long result,
		unsigned int whence)
{
	struct fd f = fdget_pos(fd);
	if (!f.file)
		return -EBADF;
	long retval = -EINVAL;
	if (whence <= SEEK_MAX) {
		loff_t offset = vfs_llseek(f.file, pos_from_hilo(offset_high, offset_low), (int)whence);
		retval = (long)offset;
		if (offset >= 0) {
			retval = -EFAULT;
			if (!copy_to_user(user_ptr<loff_t>(result), &offset, sizeof(offset)))
				retval = 0;
		}
	}
	fdput_pos(f);
	return retval;
}

} // extern "C"

namespace {

/* Moves count bytes from in_fd to out_fd through the direct splice; max 0: the file systems' limit. */
ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	ssize_t retval = -EBADF;
	loff_t pos, out_pos;
	struct fd in = fdget((unsigned int)in_fd);
	if (!in.file)
		return retval;
	if (!(in.file->f_mode & FM_READ))
		goto fput_in;
	retval = -ESPIPE;
	if (!ppos) {
		pos = in.file->f_pos;
	} else {
		pos = *ppos;
		if (!(in.file->f_mode & FM_PREAD))
			goto fput_in;
	}
	retval = rw_verify_area(READ, in.file, &pos, count);
	if (retval < 0)
		goto fput_in;
	count = (size_t)retval;

	{
		retval = -EBADF;
		struct fd out = fdget((unsigned int)out_fd);
		if (!out.file)
			goto fput_in;
		if (!(out.file->f_mode & FM_WRITE))
			goto fput_out;
		{
			struct inode *in_inode = file_inode(in.file);
			struct inode *out_inode = file_inode(out.file);
			out_pos = out.file->f_pos;
			retval = rw_verify_area(WRITE, out.file, &out_pos, count);
			if (retval < 0)
				goto fput_out;
			count = (size_t)retval;
			if (!max)
				max = min(in_inode->i_sb->s_maxbytes, out_inode->i_sb->s_maxbytes);
			if (unlikely(pos + (loff_t)count > max)) {
				retval = -EOVERFLOW;
				if (pos >= max)
					goto fput_out;
				count = (size_t)(max - pos);
			}

			file_start_write(out.file);
			retval = do_splice_direct(in.file, &pos, out.file, &out_pos, count, 0);
			file_end_write(out.file);
			if (retval > 0) {
				fsnotify_access(in.file);
				fsnotify_modify(out.file);
				out.file->f_pos = out_pos;
				if (ppos)
					*ppos = pos;
				else
					in.file->f_pos = pos;
			}
			if (pos > max)
				retval = -EOVERFLOW;
		}
fput_out:
		fdput(out);
	}
fput_in:
	fdput(in);
	return retval;
}

} // namespace

extern "C" {

long sys_sendfile(int out_fd, int in_fd, unsigned long offset, size_t count)
{
	if (!offset)
		return do_sendfile(out_fd, in_fd, nullptr, count, 0);
	s32 off;
	if (copy_from_user(&off, user_ptr<const s32>(offset), sizeof(off)))
		return -EFAULT;
	loff_t pos = off;
	ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0x7fffffff);
	off = (s32)pos;
	if (copy_to_user(user_ptr<s32>(offset), &off, sizeof(off)))
		return -EFAULT;
	return ret;
}

long sys_sendfile64(int out_fd, int in_fd, unsigned long offset, size_t count)
{
	if (!offset)
		return do_sendfile(out_fd, in_fd, nullptr, count, 0);
	loff_t pos;
	if (copy_from_user(&pos, user_ptr<const loff_t>(offset), sizeof(pos)))
		return -EFAULT;
	ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
	if (copy_to_user(user_ptr<loff_t>(offset), &pos, sizeof(pos)))
		return -EFAULT;
	return ret;
}

} // extern "C"

extern "C" {

/* The names the system-call table uses. */
long sys_read(unsigned int fd, unsigned long buf, size_t count) __attribute__((alias("SyS_read")));
long sys_write(unsigned int fd, unsigned long buf, size_t count) __attribute__((alias("SyS_write")));
long sys_readv(unsigned long fd, unsigned long vec, unsigned long vlen) __attribute__((alias("SyS_readv")));
long sys_writev(unsigned long fd, unsigned long vec, unsigned long vlen) __attribute__((alias("SyS_writev")));
long sys_pread64(unsigned int fd, unsigned long buf, size_t count, unsigned long pad, unsigned long pos_lo,
		 unsigned long pos_hi) __attribute__((alias("SyS_pread64")));
long sys_pwrite64(unsigned int fd, unsigned long buf, size_t count, unsigned long pad, unsigned long pos_lo,
		  unsigned long pos_hi) __attribute__((alias("SyS_pwrite64")));
long sys_preadv(unsigned long fd, unsigned long vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h)
	__attribute__((alias("SyS_preadv")));
long sys_pwritev(unsigned long fd, unsigned long vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h)
	__attribute__((alias("SyS_pwritev")));
long sys_lseek(unsigned int fd, long offset, unsigned int whence) __attribute__((alias("SyS_lseek")));
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, unsigned long result,
		unsigned int whence) __attribute__((alias("SyS_llseek")));

} // extern "C"
