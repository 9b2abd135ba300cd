/*
 * Changing the directory tree: the generic rules every file system gets
 * (existence, permission on the directory, sticky directories,
 * append-only and immutable inodes, link limits, mount points), the call
 * into the file system, and the notification events after it.
 *
 * Lock order: the super block's rename mutex, the parent directories
 * (ancestor first), then the inodes of victim, source and target.  The
 * create family sends its event under the parent's i_mutex; the others
 * after dropping the inode locks they took.
 */
#include <vexor/namei_ops.h>
#include <vexor/fs.h>
#include <vexor/dcache.h>
#include <vexor/atomic.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/pagemap.h>
#include <vexor/page-flags.h>
#include <asm/cacheflush.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <uapi/stat.h>

#include "mount.h"
#include "pending_fs.h"

extern "C" {
/* Break the inode's leases of the type before a change (file leases): 0, -EWOULDBLOCK or an error. */
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
}

namespace {

/* Notification events these operations send. */
constexpr u32 EV_ATTRIB = 0x4;
constexpr u32 EV_MOVED_FROM = 0x40;
constexpr u32 EV_MOVED_TO = 0x80;
constexpr u32 EV_CREATE = 0x100;
constexpr u32 EV_MOVE_SELF = 0x800;
constexpr u32 EV_ON_CHILD = 0x08000000;
constexpr u32 EV_DN_RENAME = 0x10000000;
constexpr u32 EV_ISDIR = 0x40000000;
constexpr int EVENT_INODE = 2;

atomic_t move_cookie = ATOMIC_INIT(0);

unsigned int dflags(const struct dentry *d) __no_thread_safety_because("a type or flag read that races only with its own setter")
{
	return __atomic_load_n(&d->d_flags, __ATOMIC_RELAXED);
}

bool d_is_dir(const struct dentry *d)
{
	unsigned int type = dflags(d) & DENTRY_TYPE_MASK;
	return type == DENTRY_TYPE_DIR || type == DENTRY_TYPE_AUTODIR;
}

bool d_mountpoint(const struct dentry *d) { return dflags(d) & DENTRY_MOUNTED; }

bool is_deaddir(const struct inode *inode) { return inode->i_flags & S_DEAD; }

void dont_mount(struct dentry *d)
{
	raw_spin_lock(&d->d_lockref.lock);
	d->d_flags |= DENTRY_CANT_MOUNT;
	raw_spin_unlock(&d->d_lockref.lock);
}

void detach_mounts(struct dentry *d)
{
	if (d_mountpoint(d))
		__detach_mounts(d);
}

void notify_create(struct inode *dir, struct dentry *d, u32 isdir)
{
	(void)fsnotify(dir, EV_CREATE | isdir, d->d_inode, EVENT_INODE, d->d_name.name, 0);
}

void notify_attrib(struct inode *inode)
{
	(void)fsnotify(inode, EV_ATTRIB, inode, EVENT_INODE, nullptr, 0);
}

/*
 * A delegation on the inode must end before its name changes.  Without
 * leases nothing has a lock context; a context asks the lease layer.
 */
int try_break_deleg(struct inode *inode, struct inode **delegated)
{
	if (!inode->i_flctx)
		return 0;
	constexpr unsigned int o_wronly_nonblock = 0x1 | 0x80, fl_deleg = 0x4;
	int error = __break_lease(inode, o_wronly_nonblock, fl_deleg);
	if (error == -EWOULDBLOCK && delegated) {
		*delegated = inode;
		ihold(inode);
	}
	return error == -EWOULDBLOCK ? -EAGAIN : error;
}

/* The check every create makes: a free name in a live directory the caller may write and search. */
int may_create(struct inode *dir, struct dentry *child)
{
	if (child->d_inode)
		return -EEXIST;
	if (is_deaddir(dir))
		return -ENOENT;
	return inode_permission(dir, PERM_WRITE | PERM_EXEC);
}

/* A copy of a name that stays valid when the dentry is renamed; short names stay inline. */
class name_copy {
public:
	bool take(const struct dentry *d)
	{
		len_ = d->d_name.len;
		char *buf = len_ < sizeof(inline_) ? inline_ : static_cast<char *>(kmalloc(len_ + 1, GFP_KERNEL));
		if (!buf)
			return false;
		memcpy(buf, d->d_name.name, len_);
		buf[len_] = 0;
		name_ = buf;
		return true;
	}
	~name_copy()
	{
		if (name_ && name_ != inline_)
			kfree(name_);
	}
	const unsigned char *name() const { return reinterpret_cast<const unsigned char *>(name_); }

private:
	char inline_[DENTRY_INLINE_NAME_LEN];
	char *name_ = nullptr;
	size_t len_ = 0;
};

/* The events of one side of a move: from old_dir to new_dir, of the entry now named new_name. */
void notify_move(struct inode *old_dir, struct inode *new_dir, const unsigned char *old_name, struct dentry *moved,
		 bool isdir, struct inode *target, struct inode *source)
{
	u32 cookie = (u32)atomic_inc_return(&move_cookie);
	u32 old_mask = EV_MOVED_FROM, new_mask = EV_MOVED_TO;
	if (old_dir == new_dir)
		old_mask |= EV_DN_RENAME;
	if (isdir) {
		old_mask |= EV_ISDIR;
		new_mask |= EV_ISDIR;
	}
	(void)fsnotify(old_dir, old_mask | EV_ON_CHILD, source, EVENT_INODE, old_name, cookie);
	(void)fsnotify(new_dir, new_mask | EV_ON_CHILD, source, EVENT_INODE, moved->d_name.name, cookie);
	if (target)
		notify_attrib(target);
	(void)fsnotify(source, EV_MOVE_SELF, source, EVENT_INODE, nullptr, 0);
}

} // namespace

extern "C" {

int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = victim->d_inode;
	if (!inode)
		return -ENOENT;
	BUG_ON(victim->d_parent->d_inode != dir);

	int error = inode_permission(dir, PERM_WRITE | PERM_EXEC);
	if (error)
		return error;
	if (IS_APPEND(dir))
		return -EPERM;
	if (((dir->i_mode & S_ISVTX) && __check_sticky(dir, inode)) || IS_APPEND(inode) || IS_IMMUTABLE(inode) ||
	    IS_SWAPFILE(inode))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (is_deaddir(dir))
		return -ENOENT;
	if (dflags(victim) & DENTRY_NFSFS_RENAMED)
		return -EBUSY;
	return 0;
}

int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;
	mode = (umode_t)((mode & 07777) | S_IFREG);
	error = dir->i_op->create(dir, dentry, mode, want_excl);
	if (!error)
		notify_create(dir, dentry, 0);
	return error;
}

int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	mode &= 01777;
	unsigned int max_links = dir->i_sb->s_max_links;
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(dir, dentry, mode);
	if (!error)
		notify_create(dir, dentry, EV_ISDIR);
	return error;
}

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	error = dir->i_op->mknod(dir, dentry, mode, dev);
	if (!error)
		notify_create(dir, dentry, 0);
	return error;
}

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	error = dir->i_op->symlink(dir, dentry, oldname);
	if (!error)
		notify_create(dir, dentry, 0);
	return error;
}

int vfs_whiteout(struct inode *dir, struct dentry *dentry)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->mknod)
		return -EPERM;
	return dir->i_op->mknod(dir, dentry, S_IFCHR, 0);
}

int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry, struct inode **delegated_inode)
	__no_thread_safety_because("the state word is read under i_lock, taken in between")
{
	struct inode *inode = old_dentry->d_inode;
	if (!inode)
		return -ENOENT;
	int error = may_create(dir, new_dentry);
	if (error)
		return error;
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;

	mutex_lock_nested(&inode->i_mutex, I_MUTEX_CHILD);
	spin_lock(&inode->i_lock);
	bool linkable = inode->i_state & ISTATE_LINKABLE;
	spin_unlock(&inode->i_lock);
	unsigned int max_links = inode->i_sb->s_max_links;
	if (inode->i_nlink == 0 && !linkable)
		error = -ENOENT;
	else if (max_links && inode->i_nlink >= max_links)
		error = -EMLINK;
	else {
		error = try_break_deleg(inode, delegated_inode);
		if (!error)
			error = dir->i_op->link(old_dentry, dir, new_dentry);
	}
	if (!error && linkable) {
		/* A temporary file that got a name is an ordinary file from now on. */
		spin_lock(&inode->i_lock);
		inode->i_state &= ~ISTATE_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	mutex_unlock(&inode->i_mutex);
	if (!error) {
		notify_attrib(inode);
		notify_create(dir, new_dentry, 0);
	}
	return error;
}

int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
	struct inode *target = dentry->d_inode;
	int error = may_delete(dir, dentry, false);
	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;

	mutex_lock_nested(&target->i_mutex, I_MUTEX_CHILD);
	if (__is_local_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		error = try_break_deleg(target, delegated_inode);
		if (!error)
			error = dir->i_op->unlink(dir, dentry);
		if (!error) {
			dont_mount(dentry);
			detach_mounts(dentry);
		}
	}
	mutex_unlock(&target->i_mutex);

	if (!error && !(dflags(dentry) & DENTRY_NFSFS_RENAMED)) {
		notify_attrib(target);
		d_delete(dentry);
	}
	return error;
}

int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(dir, dentry, true);
	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;

	struct inode *victim = dentry->d_inode;
	dget(dentry);
	mutex_lock_nested(&victim->i_mutex, I_MUTEX_CHILD);
	if (__is_local_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		shrink_dcache_parent(dentry);
		error = dir->i_op->rmdir(dir, dentry);
		if (!error) {
			victim->i_flags |= S_DEAD;
			dont_mount(dentry);
			detach_mounts(dentry);
		}
	}
	mutex_unlock(&victim->i_mutex);
	if (!error)
		d_delete(dentry);
	dput(dentry);
	return error;
}

int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
	       struct inode **delegated_inode, unsigned int flags)
	__no_thread_safety_because("which inode mutexes are taken depends on the kinds of the entries")
{
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	bool is_dir = d_is_dir(old_dentry);
	bool exchange = flags & RENAME_EXCHANGE;

	if (source == target)
		return 0;

	int error = may_delete(old_dir, old_dentry, is_dir);
	if (error)
		return error;
	bool new_is_dir = false;
	if (!target) {
		error = may_create(new_dir, new_dentry);
	} else {
		new_is_dir = d_is_dir(new_dentry);
		error = may_delete(new_dir, new_dentry, exchange ? new_is_dir : is_dir);
	}
	if (error)
		return error;

	if (!old_dir->i_op->rename && !old_dir->i_op->rename2)
		return -EPERM;
	if (flags && !old_dir->i_op->rename2)
		return -EINVAL;

	/* A directory changing parent rewrites its own "..". */
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(source, PERM_WRITE);
			if (error)
				return error;
		}
		if (exchange && new_is_dir) {
			error = inode_permission(target, PERM_WRITE);
			if (error)
				return error;
		}
	}

	name_copy old_name;
	if (!old_name.take(old_dentry))
		return -ENOMEM;

	dget(new_dentry);
	if (!is_dir || exchange)
		lock_two_nondirectories(source, target);
	else if (target)
		mutex_lock_nested(&target->i_mutex, I_MUTEX_CHILD);

	unsigned int max_links = new_dir->i_sb->s_max_links;
	if (__is_local_mountpoint(old_dentry) || __is_local_mountpoint(new_dentry)) {
		error = -EBUSY;
		goto out;
	}
	if (max_links && new_dir != old_dir) {
		if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links) {
			error = -EMLINK;
			goto out;
		}
		if (exchange && !is_dir && new_is_dir && old_dir->i_nlink >= max_links) {
			error = -EMLINK;
			goto out;
		}
	}
	if (is_dir && !exchange && target)
		shrink_dcache_parent(new_dentry);
	if (!is_dir) {
		error = try_break_deleg(source, delegated_inode);
		if (error)
			goto out;
	}
	if (target && !new_is_dir) {
		error = try_break_deleg(target, delegated_inode);
		if (error)
			goto out;
	}

	if (old_dir->i_op->rename2) {
		WARN_ON_ONCE(old_dir->i_op->rename);
		error = old_dir->i_op->rename2(old_dir, old_dentry, new_dir, new_dentry, flags);
	} else {
		error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
	}
	if (error)
		goto out;

	if (!exchange && target) {
		if (is_dir)
			target->i_flags |= S_DEAD;
		dont_mount(new_dentry);
		detach_mounts(new_dentry);
	}
	if (!(old_dir->i_sb->s_type && (old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))) {
		if (!exchange)
			d_move(old_dentry, new_dentry);
		else
			d_exchange(old_dentry, new_dentry);
	}
out:
	if (!is_dir || exchange)
		unlock_two_nondirectories(source, target);
	else if (target)
		mutex_unlock(&target->i_mutex);
	dput(new_dentry);
	if (!error) {
		/* The moved entry carries its new name now; under exchange the target took the old one. */
		notify_move(old_dir, new_dir, old_name.name(), old_dentry, is_dir, exchange ? nullptr : target, source);
		if (exchange)
			notify_move(new_dir, old_dir, old_dentry->d_name.name, new_dentry, new_is_dir, nullptr, target);
	}
	return error;
}

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
	__no_thread_safety_because("the locks taken depend on how the two directories are related")
{
	if (p1 == p2) {
		mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_PARENT);
		return nullptr;
	}

	/* The rename mutex keeps the relation of the two stable while they are locked. */
	mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);

	struct dentry *p = d_ancestor(p2, p1);
	if (p) {
		mutex_lock_nested(&p2->d_inode->i_mutex, I_MUTEX_PARENT);
		mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_PARENT2);
		return p;
	}
	p = d_ancestor(p1, p2);
	if (p) {
		mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_PARENT);
		mutex_lock_nested(&p2->d_inode->i_mutex, I_MUTEX_PARENT2);
		return p;
	}
	mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_PARENT);
	mutex_lock_nested(&p2->d_inode->i_mutex, I_MUTEX_PARENT2);
	return nullptr;
}

void unlock_rename(struct dentry *p1, struct dentry *p2)
	__no_thread_safety_because("releases what lock_rename took")
{
	mutex_unlock(&p1->d_inode->i_mutex);
	if (p1 != p2) {
		mutex_unlock(&p2->d_inode->i_mutex);
		mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	}
}

void dentry_unhash(struct dentry *dentry)
{
	shrink_dcache_parent(dentry);
	raw_spin_lock(&dentry->d_lockref.lock);
	if (dentry->d_lockref.count == 1)
		__d_drop(dentry);
	raw_spin_unlock(&dentry->d_lockref.lock);
}

int generic_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	/* A link body kept in memory needs no follow_link. */
	const char *link = S_ISLNK(inode->i_mode) ? static_cast<const char *>(inode->i_special) : nullptr;
	void *cookie = nullptr;
	bool followed = false;
	if (!link) {
		if (!inode->i_op->follow_link)
			return -EINVAL;
		link = inode->i_op->follow_link(dentry, &cookie);
		if (IS_ERR(link))
			return (int)PTR_ERR(link);
		followed = true;
	}
	int res = readlink_copy(buffer, buflen, link);
	if (followed && inode->i_op->put_link)
		inode->i_op->put_link(inode, cookie);
	return res;
}

int readlink_copy(user_ptr<char> buffer, int buflen, const char *link)
{
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	size_t len = strlen(link);
	if (len > (unsigned int)buflen)
		len = (unsigned int)buflen;
	if (copy_to_user(buffer, link, len))
		return -EFAULT;
	return (int)len;
}

/*
 * Links whose text lies in page 0 of the inode's page cache, terminated
 * within the page.  The page reference is the follow_link cookie.
 */
static const char *page_getlink(struct dentry *dentry, struct page **ppage)
{
	struct address_space *mapping = d_inode(dentry)->i_mapping;
	struct page *page = read_cache_page_gfp(mapping, 0, mapping_gfp_mask(mapping));
	if (IS_ERR(page))
		return ERR_CAST<const char>(page);
	*ppage = page;
	char *kaddr = static_cast<char *>(page_address(page));
	loff_t size = i_size_read(mapping->host);
	kaddr[size < (loff_t)PAGE_SIZE - 1 ? size : (loff_t)PAGE_SIZE - 1] = '\0';
	return kaddr;
}

const char *page_follow_link_light(struct dentry *dentry, void **cookie)
{
	struct page *page = nullptr;
	const char *res = page_getlink(dentry, &page);
	if (!IS_ERR(res))
		*cookie = page;
	return res;
}

void page_put_link(struct inode *, void *cookie)
{
	page_cache_release(static_cast<struct page *>(cookie));
}

int page_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
	struct page *page = nullptr;
	int res = readlink_copy(buffer, buflen, page_getlink(dentry, &page));
	if (page)
		page_cache_release(page);
	return res;
}

int __page_symlink(struct inode *inode, const char *symname, int len, int nofs)
{
	struct address_space *mapping = inode->i_mapping;
	unsigned int flags = AOP_FLAG_UNINTERRUPTIBLE | (nofs ? AOP_FLAG_NOFS : 0);
	unsigned int n = (unsigned int)len - 1;
	int err;
	do {
		struct page *page;
		void *fsdata = nullptr;
		err = pagecache_write_begin(nullptr, mapping, 0, n, flags, &page, &fsdata);
		if (err)
			return err;
		char *kaddr = static_cast<char *>(page_address(page));
		memcpy(kaddr, symname, n);
		/* The text is read back through the kernel mapping: no stale cache lines behind it. */
		flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
		err = pagecache_write_end(nullptr, mapping, 0, n, n, page, fsdata);
		if (err < 0)
			return err;
	} while ((unsigned int)err < n);
	__mark_inode_dirty(inode, ISTATE_DIRTY);
	return 0;
}

int page_symlink(struct inode *inode, const char *symname, int len)
{
	return __page_symlink(inode, symname, len, !(mapping_gfp_mask(inode->i_mapping) & __GFP_FS));
}

constinit const struct inode_operations page_symlink_inode_operations = {
	.follow_link = page_follow_link_light,
	.readlink = generic_readlink,
	.put_link = page_put_link,
};

} // extern "C"

/*
 * The name-space calls.  Each finds the parent of its last component,
 * locks the parent, looks the name up and calls the operation above.  A
 * call that fails with -ESTALE without having revalidated is repeated
 * once with LK_REVAL; one that meets a delegation breaks it, waits and
 * repeats its locked part.
 */
#include <vexor/fs_struct.h>
#include <vexor/namei.h>
#include <vexor/sched.h>
#include <uapi/fcntl.h>

extern "C" {
/* fs.protected_hardlinks: only owners, or callers who could read and write it, may link a file. */
constinit int sysctl_protected_hardlinks = 0;
}

/* Waits for the delegation on *delegated to end and drops the reference vfs_* stored. */
extern "C" int break_deleg_wait(struct inode **delegated)
{
	constexpr unsigned int o_wronly = 0x1, fl_deleg = 0x4;
	int error = __break_lease(*delegated, o_wronly, fl_deleg);
	iput(*delegated);
	*delegated = nullptr;
	return error;
}

namespace {

bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & LK_REVAL); }

bool trailing_slash(const struct hashed_name &last) { return last.name[last.len] != 0; }


/* The user encoding of a device number: major in bits 8-19, minor in bits 0-7 and 20-31. */
dev_t decode_user_dev(unsigned int dev)
{
	unsigned int major = (dev & 0xfff00) >> 8;
	unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return MKDEV(major, minor);
}

int may_mknod(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
	case 0:
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

umode_t apply_umask(const struct path *parent, umode_t mode)
{
	if (IS_POSIXACL(parent->dentry->d_inode))
		return mode;
	return (umode_t)(mode & ~current_umask());
}

/* A regular file (not set-id-executable) the caller may read and write: safe to link under protection. */
bool safe_hardlink_source(struct inode *inode)
{
	umode_t mode = inode->i_mode;
	if (!S_ISREG(mode))
		return false;
	if (mode & S_ISUID)
		return false;
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
		return false;
	return inode_permission(inode, PERM_READ | PERM_WRITE) == 0;
}

int may_linkat(const struct path *link)
{
	if (!__atomic_load_n(&sysctl_protected_hardlinks, __ATOMIC_RELAXED))
		return 0;
	struct inode *inode = link->dentry->d_inode;
	if (uid_eq(current_fsuid(), inode->i_uid) || safe_hardlink_source(inode) || capable(CAP_FOWNER))
		return 0;
	return -EPERM;
}

long do_rmdir(int dfd, user_ptr<const char> pathname)
	__no_thread_safety_because("the parent's i_mutex is held across the lookup and the operation")
{
	unsigned int lookup_flags = 0;
	long error;
retry:
	struct path path;
	struct hashed_name last;
	int type;
	struct filename *name = filename_parentat(dfd, getname(pathname), lookup_flags, &path, &last, &type);
	if (IS_ERR(name))
		return PTR_ERR(name);

	switch (type) {
	case COMP_DOTDOT:
		error = -ENOTEMPTY;
		goto exit1;
	case COMP_DOT:
		error = -EINVAL;
		goto exit1;
	case COMP_ROOT:
		error = -EBUSY;
		goto exit1;
	default:
		break;
	}
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit1;
	{
		struct inode *dir = path.dentry->d_inode;
		mutex_lock(&dir->i_mutex);
		struct dentry *dentry = __lookup_hash(&last, path.dentry, lookup_flags);
		error = PTR_ERR(dentry);
		if (!IS_ERR(dentry)) {
			error = dentry->d_inode ? vfs_rmdir(dir, dentry) : -ENOENT;
			dput(dentry);
		}
		mutex_unlock(&dir->i_mutex);
	}
	mnt_drop_write(path.mnt);
exit1:
	path_put(&path);
	putname(name);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
	return error;
}

long do_unlinkat(int dfd, user_ptr<const char> pathname)
	__no_thread_safety_because("the parent's i_mutex is held across the lookup and the operation")
{
	unsigned int lookup_flags = 0;
	struct inode *delegated_inode = nullptr;
	long error;
retry:
	struct path path;
	struct hashed_name last;
	int type;
	struct filename *name = filename_parentat(dfd, getname(pathname), lookup_flags, &path, &last, &type);
	if (IS_ERR(name))
		return PTR_ERR(name);

	error = -EISDIR;
	if (type != COMP_NORMAL)
		goto exit1;
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit1;
	for (;;) {
		struct inode *dir = path.dentry->d_inode;
		struct inode *inode = nullptr;
		mutex_lock(&dir->i_mutex);
		struct dentry *dentry = __lookup_hash(&last, path.dentry, lookup_flags);
		error = PTR_ERR(dentry);
		if (!IS_ERR(dentry)) {
			if (!dentry->d_inode || trailing_slash(last)) {
				/* "name/" must be a directory, which unlink refuses anyway. */
				error = !dentry->d_inode ? -ENOENT : d_is_dir(dentry) ? -EISDIR : -ENOTDIR;
			} else {
				inode = dentry->d_inode;
				ihold(inode);
				error = vfs_unlink(dir, dentry, &delegated_inode);
			}
			dput(dentry);
		}
		mutex_unlock(&dir->i_mutex);
		/* A last unlink frees the file here, outside the directory's lock. */
		if (inode)
			iput(inode);
		if (!delegated_inode)
			break;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			break;
	}
	mnt_drop_write(path.mnt);
exit1:
	path_put(&path);
	putname(name);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
	return error;
}

} // namespace

extern "C" {

struct dentry *kern_path_locked(const char *name, struct path *path)
	__no_thread_safety_because("returns with the parent's i_mutex held on success")
{
	struct hashed_name last;
	int type;
	struct filename *filename = filename_parentat(AT_FDCWD, getname_kernel(name), 0, path, &last, &type);
	if (IS_ERR(filename))
		return ERR_PTR<struct dentry>(PTR_ERR(filename));
	if (unlikely(type != COMP_NORMAL)) {
		path_put(path);
		putname(filename);
		return ERR_PTR<struct dentry>(-EINVAL);
	}
	mutex_lock(&path->dentry->d_inode->i_mutex);
	struct dentry *d = __lookup_hash(&last, path->dentry, 0);
	if (IS_ERR(d)) {
		mutex_unlock(&path->dentry->d_inode->i_mutex);
		path_put(path);
	}
	putname(filename);
	return d;
}

long sys_mknodat(int dfd, unsigned long filename, unsigned int mode, unsigned int dev)
{
	umode_t m = (umode_t)mode;
	int error = may_mknod(m);
	if (error)
		return error;
	unsigned int lookup_flags = 0;
	for (;;) {
		struct path path;
		struct dentry *dentry = user_path_create(dfd, user_ptr<const char>(filename), &path, lookup_flags);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
		umode_t mm = apply_umask(&path, m);
		struct inode *dir = path.dentry->d_inode;
		switch (mm & S_IFMT) {
		case 0:
		case S_IFREG:
			error = vfs_create(dir, dentry, mm, true);
			break;
		case S_IFCHR:
		case S_IFBLK:
			error = vfs_mknod(dir, dentry, mm, decode_user_dev(dev));
			break;
		default:
			error = vfs_mknod(dir, dentry, mm, 0);
			break;
		}
		done_path_create(&path, dentry);
		if (!retry_estale(error, lookup_flags))
			return error;
		lookup_flags |= LK_REVAL;
	}
}

long sys_mknod(unsigned long filename, unsigned int mode, unsigned int dev)
{
	return sys_mknodat(AT_FDCWD, filename, mode, dev);
}

long sys_mkdirat(int dfd, unsigned long pathname, unsigned int mode)
{
	unsigned int lookup_flags = LK_DIRECTORY;
	for (;;) {
		struct path path;
		struct dentry *dentry = user_path_create(dfd, user_ptr<const char>(pathname), &path, lookup_flags);
		if (IS_ERR(dentry))
			return PTR_ERR(dentry);
		int error = vfs_mkdir(path.dentry->d_inode, dentry, apply_umask(&path, (umode_t)mode));
		done_path_create(&path, dentry);
		if (!retry_estale(error, lookup_flags))
			return error;
		lookup_flags |= LK_REVAL;
	}
}

long sys_mkdir(unsigned long pathname, unsigned int mode) { return sys_mkdirat(AT_FDCWD, pathname, mode); }

long sys_rmdir(unsigned long pathname) { return do_rmdir(AT_FDCWD, user_ptr<const char>(pathname)); }

long sys_unlinkat(int dfd, unsigned long pathname, int flag)
{
	if (flag & ~AT_REMOVEDIR)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, user_ptr<const char>(pathname));
	return do_unlinkat(dfd, user_ptr<const char>(pathname));
}

long sys_unlink(unsigned long pathname) { return do_unlinkat(AT_FDCWD, user_ptr<const char>(pathname)); }

long sys_symlinkat(unsigned long oldname, int newdfd, unsigned long newname)
{
	struct filename *from = getname(user_ptr<const char>(oldname));
	if (IS_ERR(from))
		return PTR_ERR(from);
	unsigned int lookup_flags = 0;
	int error;
	for (;;) {
		struct path path;
		struct dentry *dentry = user_path_create(newdfd, user_ptr<const char>(newname), &path, lookup_flags);
		if (IS_ERR(dentry)) {
			error = (int)PTR_ERR(dentry);
			break;
		}
		error = vfs_symlink(path.dentry->d_inode, dentry, from->name);
		done_path_create(&path, dentry);
		if (!retry_estale(error, lookup_flags))
			break;
		lookup_flags |= LK_REVAL;
	}
	putname(from);
	return error;
}

long sys_symlink(unsigned long oldname, unsigned long newname) { return sys_symlinkat(oldname, AT_FDCWD, newname); }

long sys_linkat(int olddfd, unsigned long oldname, int newdfd, unsigned long newname, int flags)
{
	if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned int how = 0;
	/* Linking an open file by its descriptor could give a name to a file opened elsewhere. */
	if (flags & AT_EMPTY_PATH) {
		if (!capable(CAP_DAC_READ_SEARCH))
			return -ENOENT;
		how = LK_EMPTY;
	}
	if (flags & AT_SYMLINK_FOLLOW)
		how |= LK_FOLLOW;

	struct inode *delegated_inode = nullptr;
	for (;;) {
		struct path old_path;
		int error = user_path_at(olddfd, user_ptr<const char>(oldname), how, &old_path);
		if (error)
			return error;
		struct path new_path;
		struct dentry *new_dentry =
			user_path_create(newdfd, user_ptr<const char>(newname), &new_path, how & LK_REVAL);
		if (IS_ERR(new_dentry)) {
			error = (int)PTR_ERR(new_dentry);
		} else {
			error = -EXDEV;
			if (old_path.mnt == new_path.mnt) {
				error = may_linkat(&old_path);
				if (!error)
					error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry,
							 &delegated_inode);
			}
			done_path_create(&new_path, new_dentry);
		}
		path_put(&old_path);
		if (delegated_inode) {
			error = break_deleg_wait(&delegated_inode);
			if (!error)
				continue;
		}
		if (!retry_estale(error, how))
			return error;
		how |= LK_REVAL;
	}
}

long sys_link(unsigned long oldname, unsigned long newname)
{
	return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

long sys_renameat2(int olddfd, unsigned long oldname, int newdfd, unsigned long newname, unsigned int flags)
	__no_thread_safety_because("lock_rename's locks are held across the lookups and the operation")
{
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
		return -EINVAL;
	if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD))
		return -EPERM;
	unsigned int target_flags = (flags & RENAME_EXCHANGE) ? 0 : LK_RENAME_TARGET;
	unsigned int lookup_flags = 0;
	struct inode *delegated_inode = nullptr;
	long error;

retry:
	struct path old_path, new_path;
	struct hashed_name old_last, new_last;
	int old_type, new_type;
	bool should_retry = false;
	struct filename *from =
		filename_parentat(olddfd, getname(user_ptr<const char>(oldname)), lookup_flags, &old_path, &old_last, &old_type);
	if (IS_ERR(from))
		return PTR_ERR(from);
	struct filename *to =
		filename_parentat(newdfd, getname(user_ptr<const char>(newname)), lookup_flags, &new_path, &new_last, &new_type);
	if (IS_ERR(to)) {
		error = PTR_ERR(to);
		goto exit1;
	}

	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto exit2;
	error = -EBUSY;
	if (old_type != COMP_NORMAL)
		goto exit2;
	if (flags & RENAME_NOREPLACE)
		error = -EEXIST;
	if (new_type != COMP_NORMAL)
		goto exit2;
	error = mnt_want_write(old_path.mnt);
	if (error)
		goto exit2;

	for (;;) {
		struct dentry *trap = lock_rename(new_path.dentry, old_path.dentry);
		struct dentry *old_dentry = __lookup_hash(&old_last, old_path.dentry, lookup_flags);
		struct dentry *new_dentry = nullptr;
		error = PTR_ERR(old_dentry);
		if (IS_ERR(old_dentry)) {
			old_dentry = nullptr;
			goto unlock;
		}
		error = -ENOENT;
		if (!old_dentry->d_inode)
			goto unlock;
		new_dentry = __lookup_hash(&new_last, new_path.dentry, lookup_flags | target_flags);
		error = PTR_ERR(new_dentry);
		if (IS_ERR(new_dentry)) {
			new_dentry = nullptr;
			goto unlock;
		}
		error = -EEXIST;
		if ((flags & RENAME_NOREPLACE) && new_dentry->d_inode)
			goto unlock;
		if (flags & RENAME_EXCHANGE) {
			error = -ENOENT;
			if (!new_dentry->d_inode)
				goto unlock;
			error = -ENOTDIR;
			if (!d_is_dir(new_dentry) && trailing_slash(new_last))
				goto unlock;
		}
		if (!d_is_dir(old_dentry)) {
			error = -ENOTDIR;
			if (trailing_slash(old_last))
				goto unlock;
			if (!(flags & RENAME_EXCHANGE) && trailing_slash(new_last))
				goto unlock;
		}
		/* A directory into its own subtree, or onto one of its ancestors. */
		error = -EINVAL;
		if (old_dentry == trap)
			goto unlock;
		if (!(flags & RENAME_EXCHANGE))
			error = -ENOTEMPTY;
		if (new_dentry == trap)
			goto unlock;
		error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode, new_dentry,
				   &delegated_inode, flags);
unlock:
		dput(new_dentry);
		dput(old_dentry);
		unlock_rename(new_path.dentry, old_path.dentry);
		if (!delegated_inode)
			break;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			break;
	}
	mnt_drop_write(old_path.mnt);
exit2:
	should_retry = retry_estale(error, lookup_flags);
	path_put(&new_path);
	putname(to);
exit1:
	path_put(&old_path);
	putname(from);
	if (should_retry) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
	return error;
}

long sys_renameat(int olddfd, unsigned long oldname, int newdfd, unsigned long newname)
{
	return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}

long sys_rename(unsigned long oldname, unsigned long newname)
{
	return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

} // extern "C"
