/*
 * Directory reading: iterate_dir serialises a listing on the directory's
 * i_mutex and keeps the file position, and three emitters turn the
 * entries a file system reports into the o32 user records of readdir,
 * getdents and getdents64.  A record's position field is where the
 * listing resumes after it, which is known only when the next entry
 * comes (or the listing ends), so it is written one record late.
 */
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/mutex.h>
#include <vexor/string.h>
#include <uapi/fcntl.h>

#include <asm/uaccess.h>

#include "pending_fs.h"

extern "C" {

/* The access time of a listed directory (its owner's; a stand-in does nothing until then). */
void touch_atime(const struct path *path);

int iterate_dir(struct file *file, struct readdir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (!file->f_op->iterate)
		return -ENOTDIR;
	int res = mutex_lock_killable(&inode->i_mutex);
	if (res)
		return res;
	res = -ENOENT;
	if (!(inode->i_flags & S_DEAD)) {
		ctx->pos = file->f_pos;
		res = file->f_op->iterate(file, ctx);
		file->f_pos = ctx->pos;
		if (!(file->f_mode & FM_NONOTIFY)) {
			u32 mask = FS_ACCESS | (S_ISDIR(inode->i_mode) ? FS_ISDIR : 0);
			__fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
			fsnotify(inode, mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
		}
		if (!(file->f_flags & O_NOATIME))
			touch_atime(&file->f_path);
	}
	mutex_unlock(&inode->i_mutex);
	return res;
}

} // extern "C"

namespace {

/* The o32 records, as user space lays them out. */
struct old_linux_dirent {
	u32 d_ino;
	u32 d_offset;
	u16 d_namlen;
	char d_name[1];
} __attribute__((packed));
static_assert(offsetof(old_linux_dirent, d_name) == 10);

struct linux_dirent {
	u32 d_ino;
	u32 d_off;
	u16 d_reclen;
	char d_name[1];
} __attribute__((packed));
static_assert(offsetof(linux_dirent, d_name) == 10);

struct linux_dirent64 {
	u64 d_ino;
	s64 d_off;
	u16 d_reclen;
	u8 d_type;
	char d_name[1];
} __attribute__((packed));
static_assert(offsetof(linux_dirent64, d_name) == 19);

/* Stores a header, then the name with its NUL; false at a fault. */
bool put_record(user_ptr<> at, const void *head, size_t headlen, const char *name, int namelen)
{
	static const char nul = 0;
	return !copy_to_user(at, head, headlen) && !copy_to_user(at + headlen, name, (unsigned long)namelen) &&
	       !copy_to_user(at + headlen + (unsigned long)namelen, &nul, 1);
}

struct readdir_callback {
	struct readdir_context ctx;
	user_ptr<> dirent;
	int result;
};

int fillonedir(struct readdir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int)
{
	auto *buf = container_of(ctx, struct readdir_callback, ctx);
	if (buf->result)
		return -EINVAL;
	if ((u32)ino != ino) {
		buf->result = -EOVERFLOW;
		return -EOVERFLOW;
	}
	buf->result++;
	const unsigned long end = offsetof(old_linux_dirent, d_name) + (unsigned long)namlen + 1;
	struct {
		u32 ino, off;
		u16 namlen;
	} __attribute__((packed)) head = { (u32)ino, (u32)offset, (u16)namlen };
	if (!access_ok(buf->dirent, end) || !put_record(buf->dirent, &head, sizeof(head), name, namlen)) {
		buf->result = -EFAULT;
		return -EFAULT;
	}
	return 0;
}

/* getdents and getdents64 share the state; previous is the record whose position is still open. */
struct getdents_callback {
	struct readdir_context ctx;
	user_ptr<> current_dir;
	user_ptr<> previous;
	bool have_previous;
	int count;
	int error;
};

constexpr unsigned long align_up(unsigned long x, unsigned long a) { return (x + a - 1) & ~(a - 1); }

int filldir(struct readdir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
	auto *buf = container_of(ctx, struct getdents_callback, ctx);
	const int reclen = (int)align_up(offsetof(linux_dirent, d_name) + (unsigned long)namlen + 2, 4);
	buf->error = -EINVAL;	/* only if nothing fits */
	if (reclen > buf->count)
		return -EINVAL;
	if ((u32)ino != ino) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	if (buf->have_previous) {
		u32 off = (u32)offset;
		if (copy_to_user(buf->previous + offsetof(linux_dirent, d_off), &off, sizeof(off)))
			goto efault;
	}
	{
		struct {
			u32 ino, off;
			u16 reclen;
		} __attribute__((packed)) head = { (u32)ino, 0, (u16)reclen };
		/* The position stays as the buffer had it until the next entry or the end tells it. */
		user_ptr<> d = buf->current_dir;
		u8 type = (u8)d_type;
		if (copy_to_user(d, &head.ino, sizeof(head.ino)) ||
		    copy_to_user(d + offsetof(linux_dirent, d_reclen), &head.reclen, sizeof(head.reclen)) ||
		    !put_record(d + offsetof(linux_dirent, d_name), nullptr, 0, name, namlen) ||
		    copy_to_user(d + (unsigned long)(reclen - 1), &type, 1))
			goto efault;
	}
	buf->previous = buf->current_dir;
	buf->have_previous = true;
	buf->current_dir = buf->current_dir + (unsigned long)reclen;
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

int filldir64(struct readdir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
	      unsigned int d_type)
{
	auto *buf = container_of(ctx, struct getdents_callback, ctx);
	const int reclen = (int)align_up(offsetof(linux_dirent64, d_name) + (unsigned long)namlen + 1, 8);
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	if (buf->have_previous) {
		s64 off = offset;
		if (copy_to_user(buf->previous + offsetof(linux_dirent64, d_off), &off, sizeof(off)))
			goto efault;
	}
	{
		struct {
			u64 ino;
			s64 off;
			u16 reclen;
			u8 type;
		} __attribute__((packed)) head = { ino, 0, (u16)reclen, (u8)d_type };
		if (!put_record(buf->current_dir, &head, sizeof(head), name, namlen))
			goto efault;
	}
	buf->previous = buf->current_dir;
	buf->have_previous = true;
	buf->current_dir = buf->current_dir + (unsigned long)reclen;
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

template <typename Dirent, typename Off>
long getdents_common(unsigned int fd, unsigned long dirent, unsigned int count, filldir_t actor)
{
	user_ptr<> u(dirent);
	if (!access_ok(u, count))
		return -EFAULT;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	struct getdents_callback buf = {
		.ctx = { .actor = actor, .pos = 0 },
		.current_dir = u,
		.previous = {},
		.have_previous = false,
		.count = (int)count,
		.error = 0,
	};
	long error = iterate_dir(f.file, &buf.ctx);
	if (error >= 0)
		error = buf.error;
	if (buf.have_previous) {
		Off off = (Off)buf.ctx.pos;
		if (copy_to_user(buf.previous + offsetof(Dirent, d_off), &off, sizeof(off)))
			error = -EFAULT;
		else
			error = (long)count - buf.count;
	}
	fdput(f);
	return error;
}

} // namespace

extern "C" {

long sys_old_readdir(unsigned int fd, unsigned long dirent, unsigned int)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	struct readdir_callback buf = {
		.ctx = { .actor = fillonedir, .pos = 0 },
		.dirent = user_ptr<>(dirent),
		.result = 0,
	};
	long error = iterate_dir(f.file, &buf.ctx);
	if (buf.result)
		error = buf.result;
	fdput(f);
	return error;
}

long sys_getdents(unsigned int fd, unsigned long dirent, unsigned int count)
{
	return getdents_common<linux_dirent, u32>(fd, dirent, count, filldir);
}

long sys_getdents64(unsigned int fd, unsigned long dirent, unsigned int count)
{
	return getdents_common<linux_dirent64, s64>(fd, dirent, count, filldir64);
}

} // extern "C"
