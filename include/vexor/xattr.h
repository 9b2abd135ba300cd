/*
 * Extended attributes (fs/xattr.cpp): the VFS checks and dispatch, the
 * per-prefix handler tables that super blocks carry, and the in-memory
 * attribute lists of in-memory file systems.
 */
#pragma once

#include <vexor/fs.h>
#include <vexor/list.h>
#include <vexor/spinlock.h>

#define XATTR_CREATE	0x1	/* fail with -EEXIST when the name exists */
#define XATTR_REPLACE	0x2	/* fail with -ENODATA when it does not */

#define XATTR_NAME_MAX	255
#define XATTR_SIZE_MAX	65536
#define XATTR_LIST_MAX	65536

#define XATTR_SECURITY_PREFIX	"security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX	"system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX	"trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX	"user."
#define XATTR_USER_PREFIX_LEN	(sizeof(XATTR_USER_PREFIX) - 1)
#define XATTR_NAME_POSIX_ACL_ACCESS	"system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT	"system.posix_acl_default"

/*
 * One handled prefix of a super block's null-terminated s_xattr array.
 * The operations may sleep; set and remove run under the inode's
 * i_mutex, get and list without it.
 */
struct xattr_handler {
	const char *prefix;		/* with its final dot, or a whole name */
	int flags;			/* handler-private, passed back to each operation */
	/* Bytes the handler's names need, written when size suffices. */
	size_t (*list)(struct dentry *dentry, char *list, size_t list_size, const char *name, size_t name_len,
		       int handler_flags);
	/* The value size or a negative error; name is the rest after the prefix. */
	int (*get)(struct dentry *dentry, const char *name, void *buffer, size_t size, int handler_flags);
	/* A null value removes. */
	int (*set)(struct dentry *dentry, const char *name, const void *buffer, size_t size, int flags,
		   int handler_flags);
};

/* One attribute of an in-memory list; the value follows the header in the same allocation. */
struct simple_xattr {
	struct list_head list;
	char *name;			/* owned copy */
	size_t size;
	char value[];
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int xattr_permission(struct inode *inode, const char *name, int mask);
ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
[[nodiscard]] int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
[[nodiscard]] int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size,
					int flags);
[[nodiscard]] int vfs_removexattr(struct dentry *dentry, const char *name);
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value, size_t xattr_size,
			   gfp_t flags);
[[nodiscard]] int vfs_xattr_cmp(struct dentry *dentry, const char *xattr_name, const char *value, size_t size,
				gfp_t flags);
[[nodiscard]] int xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size);

ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
[[nodiscard]] int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				   int flags);
[[nodiscard]] int generic_removexattr(struct dentry *dentry, const char *name);

void simple_xattrs_init(struct list_head *head);
/* Frees every entry of a list nobody else can reach any more. */
void simple_xattrs_free(struct list_head *head);
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
ssize_t simple_xattr_get(struct list_head *head, spinlock_t *lock, const char *name, void *buffer, size_t size);
[[nodiscard]] int simple_xattr_set(struct list_head *head, spinlock_t *lock, const char *name, const void *value,
				   size_t size, int flags);
[[nodiscard]] int simple_xattr_remove(struct list_head *head, spinlock_t *lock, const char *name);
ssize_t simple_xattr_list(struct list_head *head, spinlock_t *lock, char *buffer, size_t size);
void simple_xattr_list_add(struct list_head *head, spinlock_t *lock, struct simple_xattr *new_xattr);

long sys_setxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size, int flags);
long sys_lsetxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size, int flags);
long sys_fsetxattr(int fd, unsigned long name, unsigned long value, size_t size, int flags);
long sys_getxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size);
long sys_lgetxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size);
long sys_fgetxattr(int fd, unsigned long name, unsigned long value, size_t size);
long sys_listxattr(unsigned long pathname, unsigned long list, size_t size);
long sys_llistxattr(unsigned long pathname, unsigned long list, size_t size);
long sys_flistxattr(int fd, unsigned long list, size_t size);
long sys_removexattr(unsigned long pathname, unsigned long name);
long sys_lremovexattr(unsigned long pathname, unsigned long name);
long sys_fremovexattr(int fd, unsigned long name);

#ifdef __cplusplus
}
#endif
