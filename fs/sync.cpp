/*
 * The calls that force data to storage: sync of every file system,
 * syncfs of one, fsync and fdatasync of a file and sync_file_range of a
 * byte range, the emergency sync of the reboot paths, and
 * sync_filesystem for unmount, freeze and remount.
 * Each pass writes the file systems' dirty inodes through their backing
 * devices' writeback, then runs their sync_fs, first without and then
 * with waiting.  There are no block-device caches yet, so the device
 * walks of each pass join when the block layer does.
 */
#include <vexor/sync.h>
#include <vexor/bug.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/pagemap.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/workqueue.h>
#include <vexor/rwsem.h>
#include <vexor/backing-dev.h>
#include <vexor/writeback.h>
#include <uapi/stat.h>

namespace {

constexpr unsigned int SYNC_FILE_RANGE_WAIT_BEFORE = 0x1;
constexpr unsigned int SYNC_FILE_RANGE_WRITE = 0x2;
constexpr unsigned int SYNC_FILE_RANGE_WAIT_AFTER = 0x4;
constexpr loff_t LLONG_MAX_OFF = 0x7fffffffffffffffLL;
/* The page cache of this 32-bit system reaches 2^32 pages of 4 KiB. */
constexpr loff_t CACHE_REACH = 1LL << 44;

loff_t hilo(unsigned long low, unsigned long high) { return (loff_t)(((u64)high << 32) | low); }

void sync_inodes_one_sb(struct super_block *sb, void *)
{
	if (!(sb->s_flags & MS_RDONLY))
		sync_inodes_sb(sb);
}

void sync_fs_one_sb(struct super_block *sb, void *arg)
{
	if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs)
		(void)sb->s_op->sync_fs(sb, *static_cast<int *>(arg));
}

/*
 * The emergency pass, in a worker: every writable file system's inodes,
 * then its sync_fs without waiting, twice over; nothing is waited for.
 */
void do_sync_work(struct work_item *work)
{
	int nowait = 0;
	for (int pass = 0; pass < 2; pass++) {
		iterate_supers(sync_inodes_one_sb, nullptr);
		iterate_supers(sync_fs_one_sb, &nowait);
	}
	printk(KERN_DEFAULT "Emergency Sync complete\n");
	kfree(work);
}

long do_fsync(unsigned int fd, int datasync)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long ret = vfs_fsync(f.file, datasync);
	fdput(f);
	return ret;
}

long do_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	if (flags & ~(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
		return -EINVAL;
	/* The sum is formed unsigned: a signed overflow would be undefined. */
	loff_t endbyte = (loff_t)((u64)offset + (u64)nbytes);
	if (offset < 0 || endbyte < 0 || endbyte < offset)
		return -EINVAL;
	if (offset >= CACHE_REACH)
		return 0;
	if (endbyte >= CACHE_REACH)
		nbytes = 0;
	if (nbytes == 0)
		endbyte = LLONG_MAX_OFF;
	else
		endbyte--;

	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	long ret;
	umode_t mode = file_inode(f.file)->i_mode;
	struct address_space *mapping = f.file->f_mapping;
	if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISBLK(mode) && !S_ISLNK(mode)) {
		ret = -ESPIPE;
	} else if (!mapping) {
		ret = -EINVAL;
	} else {
		ret = 0;
		if (flags & SYNC_FILE_RANGE_WAIT_BEFORE)
			ret = filemap_fdatawait_range(mapping, offset, endbyte);
		if (ret >= 0 && (flags & SYNC_FILE_RANGE_WRITE))
			ret = filemap_fdatawrite_range(mapping, offset, endbyte);
		if (ret >= 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER))
			ret = filemap_fdatawait_range(mapping, offset, endbyte);
	}
	fdput(f);
	return ret;
}

} // namespace

extern "C" {

void emergency_sync(void)
{
	/* Callable where sleeping is not allowed: without memory there is no pass. */
	auto *work = static_cast<struct work_item *>(kmalloc(sizeof(struct work_item), GFP_ATOMIC));
	if (work) {
		INIT_WORK(work, do_sync_work);
		schedule_work(work);
	}
}

int sync_filesystem(struct super_block *sb)
{
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (sb->s_flags & MS_RDONLY)
		return 0;
	/* First start everything without waiting, then wait. */
	writeback_inodes_sb(sb, WB_REASON_SYNC);
	if (sb->s_op->sync_fs) {
		int ret = sb->s_op->sync_fs(sb, 0);
		if (ret < 0)
			return ret;
	}
	sync_inodes_sb(sb);
	if (sb->s_op->sync_fs)
		return sb->s_op->sync_fs(sb, 1);
	return 0;
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	if (!file->f_op->fsync)
		return -EINVAL;
	struct inode *inode = file->f_mapping ? file->f_mapping->host : file_inode(file);
	if (!datasync && inode) {
		/* Lazily kept times go to the file system with a full sync. */
		spin_lock(&inode->i_lock);
		bool lazy = inode->i_state & ISTATE_DIRTY_TIME;
		inode->i_state &= ~ISTATE_DIRTY_TIME;
		spin_unlock(&inode->i_lock);
		if (lazy)
			__mark_inode_dirty(inode, ISTATE_DIRTY_SYNC);
	}
	return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX_OFF, datasync); }

/* The calls, each also under its SyS_ name. */

long SyS_sync(void)
{
	/* Without waiting first, so that every file system starts before any is waited for. */
	int nowait = 0, wait = 1;
	wakeup_flusher_threads(0, WB_REASON_SYNC);
	iterate_supers(sync_inodes_one_sb, nullptr);
	iterate_supers(sync_fs_one_sb, &nowait);
	iterate_supers(sync_fs_one_sb, &wait);
	if (laptop_mode)
		laptop_sync_completion();
	return 0;
}

long SyS_syncfs(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	struct super_block *sb = f.file->f_path.dentry->d_sb;
	down_read(&sb->s_umount);
	long ret = sync_filesystem(sb);
	up_read(&sb->s_umount);
	fdput(f);
	return ret;
}

long SyS_fsync(unsigned int fd) { return do_fsync(fd, 0); }

long SyS_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

long SyS_sync_file_range(int fd, unsigned long, unsigned long off_lo, unsigned long off_hi, unsigned long len_lo,
			 unsigned long len_hi, unsigned int flags)
{
	return do_sync_file_range(fd, hilo(off_lo, off_hi), hilo(len_lo, len_hi), flags);
}

long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes)
{
	return do_sync_file_range(fd, offset, nbytes, flags);
}

long sys_sync(void) __attribute__((alias("SyS_sync")));
long sys_syncfs(int fd) __attribute__((alias("SyS_syncfs")));
long sys_fsync(unsigned int fd) __attribute__((alias("SyS_fsync")));
long sys_fdatasync(unsigned int fd) __attribute__((alias("SyS_fdatasync")));
long sys_sync_file_range(int fd, unsigned long pad, unsigned long off_lo, unsigned long off_hi, unsigned long len_lo,
			 unsigned long len_hi, unsigned int flags) __attribute__((alias("SyS_sync_file_range")));

} // extern "C"
