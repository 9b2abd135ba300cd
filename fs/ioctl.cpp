/*
 * The ioctl call: the generic commands that work on any file are handled
 * here, regular files also get block mapping, the readable count and
 * preallocation, and everything else goes to the file's unlocked_ioctl.
 * FIEMAP checks its request and hands it to the inode's fiemap.
 */
#include <vexor/ioctl.h>
#include <vexor/capability.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/namei.h>
#include <vexor/pagemap.h>
#include <vexor/spinlock.h>
#include <vexor/stat.h>
#include <vexor/string.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>
#include <uapi/fiemap.h>

namespace {

constexpr int FALLOC_FL_KEEP_SIZE = 0x1;

u64 w64(const uint32_t (&w)[2]) { return ((u64)w[1] << 32) | w[0]; }
void split(uint32_t (&w)[2], u64 v)
{
	w[0] = (u32)v;
	w[1] = (u32)(v >> 32);
}

template <typename T> int get_int(unsigned long arg, T *v)
{
	return copy_from_user(v, user_ptr<const void>(arg), sizeof(*v)) ? -EFAULT : 0;
}

template <typename T> int put_int(unsigned long arg, const T &v)
{
	return copy_to_user(user_ptr<void>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

int ioctl_fionbio(struct file *filp, unsigned long arg)
{
	int on;
	if (get_int(arg, &on))
		return -EFAULT;
	spin_lock(&filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	spin_unlock(&filp->f_lock);
	return 0;
}

int ioctl_fioasync(unsigned int fd, struct file *filp, unsigned long arg)
{
	int on;
	if (get_int(arg, &on))
		return -EFAULT;
	unsigned int flag = on ? FASYNC : 0;
	/* Only a change reaches the file, whose fasync updates the flag. */
	if ((flag ^ filp->f_flags) & FASYNC) {
		if (!filp->f_op->fasync)
			return -ENOTTY;
		int error = filp->f_op->fasync((int)fd, filp, on);
		return error < 0 ? error : 0;
	}
	return 0;
}

int ioctl_fsfreeze(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super)
		return -EOPNOTSUPP;
	if (sb->s_op->freeze_super)
		return sb->s_op->freeze_super(sb);
	return freeze_super(sb);
}

int ioctl_fsthaw(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_op->thaw_super)
		return sb->s_op->thaw_super(sb);
	return thaw_super(sb);
}

int ioctl_fiemap(struct file *filp, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	if (!inode->i_op->fiemap)
		return -EOPNOTSUPP;
	struct fiemap req;
	if (copy_from_user(&req, user_ptr<const void>(arg), sizeof(req)))
		return -EFAULT;
	if (req.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	u64 start = w64(req.fm_start), len = w64(req.fm_length);
	u64 maxbytes = (u64)inode->i_sb->s_maxbytes;
	if (len == 0)
		return -EINVAL;
	if (start > maxbytes)
		return -EFBIG;
	/* Cut the range at the largest file size, without overflowing the sum. */
	if (len > maxbytes || maxbytes - len < start)
		len = maxbytes - start;

	struct fiemap_info fieinfo = {
		.fi_flags = req.fm_flags,
		.fi_extents_mapped = 0,
		.fi_extents_max = req.fm_extent_count,
		.fi_extents_start = arg + sizeof(struct fiemap),
	};
	if (fieinfo.fi_extents_max &&
	    !access_ok(user_ptr<void>(fieinfo.fi_extents_start),
		       (unsigned long)fieinfo.fi_extents_max * sizeof(struct fiemap_extent)))
		return -EFAULT;
	if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC) {
		int err = filemap_write_and_wait(inode->i_mapping);
		if (err)
			return err;
	}
	int error = inode->i_op->fiemap(inode, &fieinfo, start, len);
	req.fm_flags = fieinfo.fi_flags;
	req.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(user_ptr<void>(arg), &req, sizeof(req)))
		error = -EFAULT;
	return error;
}

int ioctl_fibmap(struct file *filp, unsigned long arg)
{
	struct address_space *mapping = filp->f_mapping;
	if (!mapping->a_ops->bmap)
		return -EINVAL;
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	int block;
	if (get_int(arg, &block))
		return -EFAULT;
	int res = (int)mapping->a_ops->bmap(mapping, (sector_t)block);
	return put_int(arg, res);
}

/* The 48-byte space reservation record: whence at 2, start at 8, length at 16. */
struct space_resv {
	s16 l_type;
	s16 l_whence;
	u32 pad;
	u32 l_start[2];
	u32 l_len[2];
	u32 l_sysid;
	u32 l_pid;
	u32 l_pad[4];
};
static_assert(sizeof(space_resv) == 48 && offsetof(space_resv, l_start) == 8 && offsetof(space_resv, l_len) == 16,
	      "space reservation record");

int ioctl_preallocate(struct file *filp, unsigned long arg)
{
	struct space_resv sr;
	if (copy_from_user(&sr, user_ptr<const void>(arg), sizeof(sr)))
		return -EFAULT;
	loff_t start = (loff_t)w64(sr.l_start);
	switch (sr.l_whence) {
	case 0:
		break;
	case 1:
		start += filp->f_pos;
		break;
	case 2:
		start += i_size_read(file_inode(filp));
		break;
	default:
		return -EINVAL;
	}
	return vfs_fallocate(filp, FALLOC_FL_KEEP_SIZE, start, (loff_t)w64(sr.l_len));
}

long file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case FIBMAP:
		return ioctl_fibmap(filp, arg);
	case FIONREAD: {
		int avail = (int)((u32)i_size_read(file_inode(filp)) - (u32)filp->f_pos);
		return put_int(arg, avail);
	}
	case FS_IOC_RESVSP:
	case FS_IOC_RESVSP64:
		return ioctl_preallocate(filp, arg);
	}
	return vfs_ioctl(filp, cmd, arg);
}

} // namespace

extern "C" {

int fiemap_check_flags(struct fiemap_info *fieinfo, u32 fs_flags)
{
	u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
	if (incompat) {
		fieinfo->fi_flags = incompat;
		return -EBADR;
	}
	return 0;
}

int fiemap_fill_next_extent(struct fiemap_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
	if (fieinfo->fi_extents_max == 0) {
		fieinfo->fi_extents_mapped++;
		return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
	}
	if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
		return 1;
	if (flags & FIEMAP_EXTENT_DELALLOC)
		flags |= FIEMAP_EXTENT_UNKNOWN;
	if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
		flags |= FIEMAP_EXTENT_ENCODED;
	if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
		flags |= FIEMAP_EXTENT_NOT_ALIGNED;
	struct fiemap_extent extent;
	memset(&extent, 0, sizeof(extent));
	split(extent.fe_logical, logical);
	split(extent.fe_physical, phys);
	split(extent.fe_length, len);
	extent.fe_flags = flags;
	unsigned long dest = fieinfo->fi_extents_start + fieinfo->fi_extents_mapped * sizeof(extent);
	if (copy_to_user(user_ptr<void>(dest), &extent, sizeof(extent)))
		return -EFAULT;
	fieinfo->fi_extents_mapped++;
	if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
		return 1;
	return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, arg);
	case FIOASYNC:
		return ioctl_fioasync(fd, filp, arg);
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode))
			return put_int(arg, (loff_t)inode_get_bytes(inode));
		return -ENOTTY;
	case FIFREEZE:
		return ioctl_fsfreeze(filp);
	case FITHAW:
		return ioctl_fsthaw(filp);
	case FS_IOC_FIEMAP:
		return ioctl_fiemap(filp, arg);
	case FIGETBSZ:
		return put_int(arg, (int)inode->i_sb->s_blocksize);
	}
	if (S_ISREG(inode->i_mode))
		return (int)file_ioctl(filp, cmd, arg);
	return (int)vfs_ioctl(filp, cmd, arg);
}

long SyS_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = do_vfs_ioctl(f.file, fd, cmd, arg);
	fdput(f);
	return error;
}

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) __attribute__((alias("SyS_ioctl")));

} // extern "C"
