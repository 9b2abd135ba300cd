/*
 * Extended attributes: the twelve calls, the checks every access passes,
 * the dispatch to a file system's attribute operations or to the
 * per-prefix handlers on its super block, and the in-memory attribute
 * lists of in-memory file systems.
 */
#include <vexor/xattr.h>

#include <vexor/capability.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/kernel.h>
#include <vexor/mount.h>
#include <vexor/mutex.h>
#include <vexor/namei.h>
#include <vexor/path.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/vmalloc.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>

#include "internal.h"
#include "pending_fs.h"

namespace {

constexpr int MAY_WRITE_MASK = 2;
constexpr int MAY_READ_MASK = 4;

/* An attribute changed: the inode's watchers and its parent's are told. */
void fsnotify_xattr(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	u32 mask = FS_ATTRIB;
	if (S_ISDIR(inode->i_mode))
		mask |= FS_ISDIR;
	(void)__fsnotify_parent(nullptr, dentry, mask);
	(void)fsnotify(inode, mask, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

bool has_prefix(const char *name, const char *prefix, size_t len)
{
	return !strncmp(name, prefix, len);
}

/* The handler whose prefix begins name, and the rest of the name after it. */
const struct xattr_handler *xattr_resolve_name(const struct xattr_handler **handlers, const char **name)
{
	if (!*name)
		return nullptr;
	for (const struct xattr_handler *handler; handlers && (handler = *handlers); handlers++) {
		size_t n = strlen(handler->prefix);
		if (!strncmp(handler->prefix, *name, n)) {
			*name += n;
			return handler;
		}
	}
	return nullptr;
}

/* Values and lists go into a small allocation when one can be had quickly, else a virtual one. */
void *xattr_buffer_alloc(size_t size, bool zero)
{
	void *p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY | (zero ? __GFP_ZERO : 0));
	if (!p)
		p = zero ? vzalloc(size) : vmalloc(size);
	return p;
}

} // namespace

extern "C" {

int xattr_permission(struct inode *inode, const char *name, int mask)
{
	if (mask & MAY_WRITE_MASK) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
	}
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
	    has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
		return 0;
	if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
		if (!capable(CAP_SYS_ADMIN))
			return (mask & MAY_WRITE_MASK) ? -EPERM : -ENODATA;
		return 0;
	}
	if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return (mask & MAY_WRITE_MASK) ? -EPERM : -ENODATA;
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE_MASK) &&
		    !inode_owner_or_capable(inode))
			return -EPERM;
	}
	return inode_permission(inode, mask);
}

int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct inode *inode = d_inode(dentry);
	/* Later writes must look at the security attributes again. */
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		inode->i_flags &= ~S_NOSEC;
	if (!inode->i_op->setxattr)
		return -EOPNOTSUPP;
	int error = inode->i_op->setxattr(dentry, name, value, size, flags);
	if (!error)
		fsnotify_xattr(dentry);
	return error;
}

int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct inode *inode = d_inode(dentry);
	int error = xattr_permission(inode, name, MAY_WRITE_MASK);
	if (error)
		return error;
	mutex_lock(&inode->i_mutex);
	error = cap_inode_setxattr(dentry, name, value, size, flags);
	if (!error)
		error = __vfs_setxattr_noperm(dentry, name, value, size, flags);
	mutex_unlock(&inode->i_mutex);
	return error;
}

int xattr_getsecurity(struct inode *, const char *, void *, size_t)
{
	/* No security module keeps attributes of its own. */
	return -EOPNOTSUPP;
}

ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = d_inode(dentry);
	int error = xattr_permission(inode, name, MAY_READ_MASK);
	if (error)
		return error;
	if (!inode->i_op->getxattr)
		return -EOPNOTSUPP;
	return inode->i_op->getxattr(dentry, name, value, size);
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = d_inode(dentry);
	if (!inode->i_op->listxattr)
		return 0;
	return inode->i_op->listxattr(dentry, list, size);
}

int vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = d_inode(dentry);
	if (!inode->i_op->removexattr)
		return -EOPNOTSUPP;
	int error = xattr_permission(inode, name, MAY_WRITE_MASK);
	if (error)
		return error;
	mutex_lock(&inode->i_mutex);
	error = cap_inode_removexattr(dentry, name);
	if (!error)
		error = inode->i_op->removexattr(dentry, name);
	if (!error)
		fsnotify_xattr(dentry);
	mutex_unlock(&inode->i_mutex);
	return error;
}

ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value, size_t xattr_size,
			   gfp_t flags)
{
	struct inode *inode = d_inode(dentry);
	char *value = *xattr_value;
	int error = xattr_permission(inode, name, MAY_READ_MASK);
	if (error)
		return error;
	if (!inode->i_op->getxattr)
		return -EOPNOTSUPP;
	ssize_t size = inode->i_op->getxattr(dentry, name, nullptr, 0);
	if (size < 0)
		return size;
	if (!value || (size_t)size > xattr_size) {
		value = static_cast<char *>(krealloc(*xattr_value, (size_t)size + 1, flags));
		if (!value)
			return -ENOMEM;
		memset(value, 0, (size_t)size + 1);
	}
	ssize_t got = inode->i_op->getxattr(dentry, name, value, (size_t)size);
	*xattr_value = value;
	return got;
}

int vfs_xattr_cmp(struct dentry *dentry, const char *xattr_name, const char *value, size_t size, gfp_t flags)
{
	char *xattr_value = nullptr;
	ssize_t rc = vfs_getxattr_alloc(dentry, xattr_name, &xattr_value, 0, flags);
	if (rc < 0)
		return (int)rc;
	int ret = ((size_t)rc != size || memcmp(xattr_value, value, (size_t)rc)) ? -EINVAL : 0;
	kfree(xattr_value);
	return ret;
}

/* The handler dispatch of file systems that list these as their operations. */

ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
	const struct xattr_handler *handler = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	return handler->get(dentry, name, buffer, size, handler->flags);
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	const struct xattr_handler **handlers = dentry->d_sb->s_xattr;
	size_t size = 0;
	if (!handlers)
		return 0;
	if (!buffer) {
		for (const struct xattr_handler *handler; (handler = *handlers); handlers++)
			size += handler->list(dentry, nullptr, 0, nullptr, 0, handler->flags);
	} else {
		char *buf = buffer;
		for (const struct xattr_handler *handler; (handler = *handlers); handlers++) {
			size = handler->list(dentry, buf, buffer_size, nullptr, 0, handler->flags);
			if (size > buffer_size)
				return -ERANGE;
			buf += size;
			buffer_size -= size;
		}
		size = (size_t)(buf - buffer);
	}
	return (ssize_t)size;
}

int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	const struct xattr_handler *handler = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	/* An empty value is stored, not a removal. */
	if (size == 0)
		value = "";
	return handler->set(dentry, name, value, size, flags, handler->flags);
}

int generic_removexattr(struct dentry *dentry, const char *name)
{
	const struct xattr_handler *handler = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	return handler->set(dentry, name, nullptr, 0, XATTR_REPLACE, handler->flags);
}

/* In-memory attribute lists. */

void simple_xattrs_init(struct list_head *head)
{
	INIT_LIST_HEAD(head);
}

void simple_xattrs_free(struct list_head *head)
{
	struct simple_xattr *xattr, *node;
	list_for_each_entry_safe(xattr, node, head, list) {
		kfree(xattr->name);
		kfree(xattr);
	}
	INIT_LIST_HEAD(head);
}

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	size_t len = sizeof(struct simple_xattr) + size;
	if (len < sizeof(struct simple_xattr))
		return nullptr;
	auto *new_xattr = static_cast<struct simple_xattr *>(kmalloc(len, GFP_KERNEL));
	if (!new_xattr)
		return nullptr;
	new_xattr->name = nullptr;
	new_xattr->size = size;
	memcpy(new_xattr->value, value, size);
	return new_xattr;
}

ssize_t simple_xattr_get(struct list_head *head, spinlock_t *lock, const char *name, void *buffer, size_t size)
{
	ssize_t ret = -ENODATA;
	struct simple_xattr *xattr;
	spin_lock(lock);
	list_for_each_entry(xattr, head, list) {
		if (strcmp(name, xattr->name))
			continue;
		ret = (ssize_t)xattr->size;
		if (buffer) {
			if (size < xattr->size)
				ret = -ERANGE;
			else
				memcpy(buffer, xattr->value, xattr->size);
		}
		break;
	}
	spin_unlock(lock);
	return ret;
}

} // extern "C"

namespace {

/* A null value removes; the displaced entry is freed after the lock is dropped. */
int __simple_xattr_set(struct list_head *head, spinlock_t *lock, const char *name, const void *value, size_t size,
		       int flags)
{
	struct simple_xattr *xattr;
	struct simple_xattr *new_xattr = nullptr;
	int err = 0;

	if (value) {
		new_xattr = simple_xattr_alloc(value, size);
		if (!new_xattr)
			return -ENOMEM;
		new_xattr->name = kstrdup(name, GFP_KERNEL);
		if (!new_xattr->name) {
			kfree(new_xattr);
			return -ENOMEM;
		}
	}

	spin_lock(lock);
	list_for_each_entry(xattr, head, list) {
		if (!strcmp(name, xattr->name)) {
			if (flags & XATTR_CREATE) {
				xattr = new_xattr;
				err = -EEXIST;
			} else if (new_xattr) {
				list_replace(&xattr->list, &new_xattr->list);
			} else {
				list_del(&xattr->list);
			}
			goto out;
		}
	}
	if (flags & XATTR_REPLACE) {
		xattr = new_xattr;
		err = -ENODATA;
	} else {
		list_add(&new_xattr->list, head);
		xattr = nullptr;
	}
out:
	spin_unlock(lock);
	if (xattr) {
		kfree(xattr->name);
		kfree(xattr);
	}
	return err;
}

} // namespace

extern "C" {

int simple_xattr_set(struct list_head *head, spinlock_t *lock, const char *name, const void *value, size_t size,
		     int flags)
{
	if (size == 0)
		value = "";
	return __simple_xattr_set(head, lock, name, value, size, flags);
}

int simple_xattr_remove(struct list_head *head, spinlock_t *lock, const char *name)
{
	return __simple_xattr_set(head, lock, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t simple_xattr_list(struct list_head *head, spinlock_t *lock, char *buffer, size_t size)
{
	bool trusted = capable(CAP_SYS_ADMIN);
	struct simple_xattr *xattr;
	size_t used = 0;
	spin_lock(lock);
	list_for_each_entry(xattr, head, list) {
		if (!trusted && has_prefix(xattr->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
			continue;
		size_t len = strlen(xattr->name) + 1;
		used += len;
		if (buffer) {
			if (size < used) {
				used = (size_t)-ERANGE;
				break;
			}
			memcpy(buffer, xattr->name, len);
			buffer += len;
		}
	}
	spin_unlock(lock);
	return (ssize_t)used;
}

void simple_xattr_list_add(struct list_head *head, spinlock_t *lock, struct simple_xattr *new_xattr)
{
	spin_lock(lock);
	list_add(&new_xattr->list, head);
	spin_unlock(lock);
}

} // extern "C"

/* The calls. */
namespace {

/* The name into a 256-byte buffer: -ERANGE when empty or too long. */
int copy_xattr_name(char *kname, unsigned long name)
{
	long error = strncpy_from_user(kname, user_ptr<const char>(name), XATTR_NAME_MAX + 1);
	if (error == 0 || error == XATTR_NAME_MAX + 1)
		return -ERANGE;
	if (error < 0)
		return (int)error;
	return 0;
}

long setxattr(struct dentry *d, unsigned long name, unsigned long value, size_t size, int flags)
{
	char kname[XATTR_NAME_MAX + 1];
	void *kvalue = nullptr;

	if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	int error = copy_xattr_name(kname, name);
	if (error)
		return error;
	if (size) {
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		kvalue = xattr_buffer_alloc(size, false);
		if (!kvalue)
			return -ENOMEM;
		if (copy_from_user(kvalue, user_ptr<const void>(value), size)) {
			kvfree(kvalue);
			return -EFAULT;
		}
		/* The ACL values carry ids: with only the initial user namespace their translation is the identity. */
	}
	error = vfs_setxattr(d, kname, kvalue, size, flags);
	kvfree(kvalue);
	return error;
}

ssize_t getxattr(struct dentry *d, unsigned long name, unsigned long value, size_t size)
{
	char kname[XATTR_NAME_MAX + 1];
	void *kvalue = nullptr;

	int err = copy_xattr_name(kname, name);
	if (err)
		return err;
	if (size) {
		if (size > XATTR_SIZE_MAX)
			size = XATTR_SIZE_MAX;
		kvalue = xattr_buffer_alloc(size, true);
		if (!kvalue)
			return -ENOMEM;
	}
	ssize_t error = vfs_getxattr(d, kname, kvalue, size);
	if (error > 0) {
		if (size && copy_to_user(user_ptr<void>(value), kvalue, (unsigned long)error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_SIZE_MAX) {
		/* The value cannot fit any buffer the call allows. */
		error = -E2BIG;
	}
	kvfree(kvalue);
	return error;
}

ssize_t listxattr(struct dentry *d, unsigned long list, size_t size)
{
	char *klist = nullptr;
	if (size) {
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		klist = static_cast<char *>(xattr_buffer_alloc(size, false));
		if (!klist)
			return -ENOMEM;
	}
	ssize_t error = vfs_listxattr(d, klist, size);
	if (error > 0) {
		if (size && copy_to_user(user_ptr<void>(list), klist, (unsigned long)error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_LIST_MAX) {
		error = -E2BIG;
	}
	kvfree(klist);
	return error;
}

long removexattr(struct dentry *d, unsigned long name)
{
	char kname[XATTR_NAME_MAX + 1];
	int error = copy_xattr_name(kname, name);
	if (error)
		return error;
	return vfs_removexattr(d, kname);
}

/* A path form: the look-up, write access for changes, one retry with revalidation after -ESTALE. */
template <typename Op>
long path_xattr(unsigned long pathname, unsigned int lookup_flags, bool writes, Op op)
{
	struct path path;
	long error;
retry:
	error = user_path_at(AT_FDCWD, user_ptr<const char>(pathname), lookup_flags, &path);
	if (error)
		return error;
	if (writes) {
		error = mnt_want_write(path.mnt);
		if (!error) {
			error = op(path.dentry);
			mnt_drop_write(path.mnt);
		}
	} else {
		error = op(path.dentry);
	}
	path_put(&path);
	if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
	return error;
}

template <typename Op>
long fd_xattr(int fd, bool writes, Op op)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	long error;
	if (writes) {
		error = mnt_want_write_file(f.file);
		if (!error) {
			error = op(f.file->f_path.dentry);
			mnt_drop_write_file(f.file);
		}
	} else {
		error = op(f.file->f_path.dentry);
	}
	fdput(f);
	return error;
}

} // namespace

extern "C" {

long SyS_setxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size, int flags)
{
	return path_xattr(pathname, LK_FOLLOW, true,
			  [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long SyS_lsetxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size, int flags)
{
	return path_xattr(pathname, 0, true, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long SyS_fsetxattr(int fd, unsigned long name, unsigned long value, size_t size, int flags)
{
	return fd_xattr(fd, true, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long SyS_getxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size)
{
	return path_xattr(pathname, LK_FOLLOW, false,
			  [&](struct dentry *d) { return (long)getxattr(d, name, value, size); });
}

long SyS_lgetxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size)
{
	return path_xattr(pathname, 0, false, [&](struct dentry *d) { return (long)getxattr(d, name, value, size); });
}

long SyS_fgetxattr(int fd, unsigned long name, unsigned long value, size_t size)
{
	return fd_xattr(fd, false, [&](struct dentry *d) { return (long)getxattr(d, name, value, size); });
}

long SyS_listxattr(unsigned long pathname, unsigned long list, size_t size)
{
	return path_xattr(pathname, LK_FOLLOW, false, [&](struct dentry *d) { return (long)listxattr(d, list, size); });
}

long SyS_llistxattr(unsigned long pathname, unsigned long list, size_t size)
{
	return path_xattr(pathname, 0, false, [&](struct dentry *d) { return (long)listxattr(d, list, size); });
}

long SyS_flistxattr(int fd, unsigned long list, size_t size)
{
	return fd_xattr(fd, false, [&](struct dentry *d) { return (long)listxattr(d, list, size); });
}

long SyS_removexattr(unsigned long pathname, unsigned long name)
{
	return path_xattr(pathname, LK_FOLLOW, true, [&](struct dentry *d) { return removexattr(d, name); });
}

long SyS_lremovexattr(unsigned long pathname, unsigned long name)
{
	return path_xattr(pathname, 0, true, [&](struct dentry *d) { return removexattr(d, name); });
}

long SyS_fremovexattr(int fd, unsigned long name)
{
	return fd_xattr(fd, true, [&](struct dentry *d) { return removexattr(d, name); });
}

long sys_setxattr(unsigned long, unsigned long, unsigned long, size_t, int) __attribute__((alias("SyS_setxattr")));
long sys_lsetxattr(unsigned long, unsigned long, unsigned long, size_t, int) __attribute__((alias("SyS_lsetxattr")));
long sys_fsetxattr(int, unsigned long, unsigned long, size_t, int) __attribute__((alias("SyS_fsetxattr")));
long sys_getxattr(unsigned long, unsigned long, unsigned long, size_t) __attribute__((alias("SyS_getxattr")));
long sys_lgetxattr(unsigned long, unsigned long, unsigned long, size_t) __attribute__((alias("SyS_lgetxattr")));
long sys_fgetxattr(int, unsigned long, unsigned long, size_t) __attribute__((alias("SyS_fgetxattr")));
long sys_listxattr(unsigned long, unsigned long, size_t) __attribute__((alias("SyS_listxattr")));
long sys_llistxattr(unsigned long, unsigned long, size_t) __attribute__((alias("SyS_llistxattr")));
long sys_flistxattr(int, unsigned long, size_t) __attribute__((alias("SyS_flistxattr")));
long sys_removexattr(unsigned long, unsigned long) __attribute__((alias("SyS_removexattr")));
long sys_lremovexattr(unsigned long, unsigned long) __attribute__((alias("SyS_lremovexattr")));
long sys_fremovexattr(int, unsigned long) __attribute__((alias("SyS_fremovexattr")));

} // extern "C"
