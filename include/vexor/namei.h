/*
 * Path names copied into the kernel and the path walk (fs/namei.cpp): a
 * filename record per system call, used by one task and released when the
 * walk ends, and the walk that turns it into a referenced path.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/path.h>
#include <vexor/dcache.h>
#include <asm/uaccess.h>

/* Lookup flags: what a caller asks of a walk, and the walk's own state bits. */
#define LK_FOLLOW		0x1	/* follow a symbolic link in the last component */
#define LK_DIRECTORY		0x2	/* the result must be a directory */
#define LK_AUTOMOUNT		0x4	/* trigger an automount on the last component */
#define LK_PARENT		0x10	/* set while the body of the name is walked */
#define LK_REVAL		0x20	/* revalidate entries: the retry after ESTALE */
#define LK_RCU			0x40	/* the walk is lockless */
#define LK_OPEN			0x100	/* the walk is for an open */
#define LK_CREATE		0x200	/* ... for a create */
#define LK_EXCL			0x400	/* ... for an exclusive create */
#define LK_RENAME_TARGET	0x800	/* the entry is a rename target */
#define LK_JUMPED		0x1000	/* the position jumped since the last ordinary component */
#define LK_ROOT			0x2000	/* the caller gave the root of the walk */
/* The walk accepts an empty name (the lookup flag of getname_flags). */
#define LK_EMPTY		0x4000

/* Type of the last component of a walk. */
#define COMP_NORMAL	0
#define COMP_ROOT	1	/* only slashes, or empty */
#define COMP_DOT	2
#define COMP_DOTDOT	3
#define COMP_LINK	4	/* the walk ended by following a link */

/* Links (and automount points) one walk may traverse. */
#define MAXSYMLINKS	40

/* The longest path name with its NUL. */
#define PATH_MAX	4096

/*
 * A copied path name.  Names that fit live in iname, in the same 4096-byte
 * "names_cache" object as the header; a longer one takes a whole object
 * of its own and the header is a separate allocation.
 */
struct filename {
	const char *name;		/* the NUL-terminated copy */
	unsigned long uptr;		/* the user address it came from; 0 for a kernel name */
	int refcnt;			/* plain: one task uses it */
	char iname[];
};

/* Characters (with the NUL) that fit beside the header. */
#define EMBEDDED_NAME_MAX	(PATH_MAX - 16)

#ifdef __cplusplus
extern "C" {
#endif

/* A filename with count 1, or an error pointer (-ENOMEM, -EFAULT, -ENAMETOOLONG, -ENOENT). */
struct filename *getname_flags(user_ptr<const char> filename, int flags, int *empty);
struct filename *getname(user_ptr<const char> filename);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);

/*
 * The walk.  Each returns 0 with path holding a mount and a dentry
 * reference, or a negative error.  filename_lookup consumes name, also
 * when it is an error pointer; with root given the walk starts there and
 * cannot climb above it.
 */
[[nodiscard]] int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct path *path,
				  const struct path *root);
[[nodiscard]] int kern_path(const char *name, unsigned int flags, struct path *path);
[[nodiscard]] int user_path_at_empty(int dfd, user_ptr<const char> name, unsigned int flags, struct path *path,
				     int *empty);
[[nodiscard]] int user_path_at(int dfd, user_ptr<const char> name, unsigned int flags, struct path *path);
[[nodiscard]] int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
				  struct path *path);
/*
 * All but the last component: returns name (still referenced) with parent
 * held and *last pointing into name, or an error pointer (name dropped).
 */
struct filename *filename_parentat(int dfd, struct filename *name, unsigned int flags, struct path *parent,
				   struct hashed_name *last, int *type);
/* The top of the mount stack at the last component, which is not revalidated: for unmounting. */
[[nodiscard]] int filename_mountpoint(int dfd, struct filename *name, struct path *path, unsigned int flags);
[[nodiscard]] int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags);
[[nodiscard]] int user_path_mountpoint_at(int dfd, user_ptr<const char> name, unsigned int flags, struct path *path);

/*
 * One component below base, whose i_mutex the caller holds: a referenced
 * dentry, possibly negative, or an error pointer (-EACCES for an empty
 * name, ".", ".." or a name with "/" or NUL).  The unlocked form takes the
 * mutex itself when the cache misses.
 */
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
/* Cache lookup, revalidation and the file system's lookup; base's i_mutex held. */
struct dentry *__lookup_hash(const struct hashed_name *name, struct dentry *base, unsigned int flags);

/*
 * A negative dentry for the last component, ready to create: returned with
 * the parent's i_mutex held, mount write access taken and path holding the
 * parent; done_path_create releases all of it.  -EEXIST when the name
 * exists, -ENOENT for a trailing "/" unless LK_DIRECTORY, -EROFS from the
 * mount.
 */
struct dentry *kern_path_create(int dfd, const char *name, struct path *path, unsigned int flags);
struct dentry *user_path_create(int dfd, user_ptr<const char> name, struct path *path, unsigned int flags);
struct dentry *filename_create(int dfd, struct filename *name, struct path *path, unsigned int flags);
void done_path_create(struct path *path, struct dentry *dentry);

/* Mount crossing: 1 when follow_up or follow_down_one moved, 0 at the top or bottom. */
int follow_up(struct path *path);
int follow_down_one(struct path *path);
/* Down through all mounts at path, asking the manage operation; 0 or its error. */
[[nodiscard]] int follow_down(struct path *path);

/* From a follow_link operation: the walk continues at path, whose references pass to it. */
void nd_jump_link(struct path *path);

/* fs.protected_symlinks: refuse links in sticky world-writable directories owned by others. */
extern int sysctl_protected_symlinks;

/* The mount layer's part of an automount: graft m at path (0, -EBUSY when beaten to it, or an error). */
int finish_automount(struct vfsmount *m, struct path *path);
/* Invalidate a dentry a revalidation refused: unhash it so that the next lookup asks the file system. */
void d_invalidate(struct dentry *dentry);
/* Whether reading through path would update its inode's access time. */
bool atime_needs_update(const struct path *path, struct inode *inode);
void touch_atime(const struct path *path);

#ifdef __cplusplus
}
#endif
