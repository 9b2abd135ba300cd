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

/* Open flags the open machinery uses beside the user's (uapi/fcntl.h). */
#define __O_SYNC	0x4000		/* with O_DSYNC: O_SYNC */
#define __O_TMPFILE	0x400000	/* with O_DIRECTORY: O_TMPFILE */
#define O_TMPFILE_MASK	(__O_TMPFILE | 0x10000 | 0x100)	/* O_TMPFILE and O_CREAT */
#define O_NONOTIFY	0x4000000	/* internal: no notification events (FM_NONOTIFY) */

/* What an open asks, built once from the flags and mode and read by every run of the walk. */
struct open_request {
	int open_flag;		/* the filtered open flags */
	u16 mode;		/* S_IFREG and permission bits when creating, else 0 */
	int acc_mode;		/* PERM_ bits the open needs */
	int intent;		/* LK_OPEN, LK_CREATE, LK_EXCL for the last component */
	int lookup_flags;	/* LK_DIRECTORY, LK_FOLLOW */
};

/* The open state passed through the last component's steps and to atomic_open. */
#define OPEN_STATE_CREATED	0x1	/* this open created the file */
#define OPEN_STATE_OPENED	0x2	/* the file record was opened: its release is due */

/* A file system's open found its entry stale: never reaches a caller (retried or turned into ESTALE). */
#define EOPENSTALE	518

struct file;
struct cred;
struct inode;
struct file_ra_state;
struct address_space;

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

/*
 * Opening.  build_open_flags: 0 or -EINVAL.  The others return an opened
 * file or an error pointer; do_filp_open leaves name to the caller.
 */
[[nodiscard]] int build_open_flags(int flags, u16 mode, struct open_request *op);
struct file *do_filp_open(int dfd, struct filename *name, const struct open_request *op);
struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_request *op);
struct file *file_open_name(struct filename *name, int flags, u16 mode);
struct file *filp_open(const char *filename, int flags, u16 mode);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename, int flags);
struct file *dentry_open(const struct path *path, int flags, const struct cred *cred);
/* Fills file (f_flags set, not opened) from path; 0 or an error, the record then still for put_filp. */
[[nodiscard]] int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
/* For a file system's atomic_open: open file on dentry (0, OPEN_STATE_OPENED set) or only name it (1). */
[[nodiscard]] int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
			      int *opened);
int finish_no_open(struct file *file, struct dentry *dentry);
[[nodiscard]] int open_check_o_direct(struct file *file);
/* Type, mount and permission checks before an open with access acc_mode (PERM_ bits). */
[[nodiscard]] int may_open(const struct path *path, int acc_mode, int flag);

/* The name-space operation the open's create calls (fs/namei_ops.cpp). */
[[nodiscard]] int vfs_create(struct inode *dir, struct dentry *dentry, u16 mode, bool want_excl);
/* Sets an inode's size through notify_change (fs/open.cpp); time_attrs are ATTR_ bits to add. */
[[nodiscard]] int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp);
/* The readahead state of a new open file. */
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);

/* The open, close and attribute-change calls' engines and services (fs/open.cpp). */
long do_sys_open(int dfd, user_ptr<const char> filename, int flags, u16 mode);
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
long do_faccessat(int dfd, user_ptr<const char> filename, int mode);
[[nodiscard]] int vfs_truncate(const struct path *path, loff_t length);
[[nodiscard]] int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
/* Open operations for tables: EOVERFLOW for a file past 2 GiB opened without O_LARGEFILE; no seeking. */
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);

/* The calls, each also under its SyS_ name. */
long sys_open(unsigned long filename, int flags, unsigned int mode);
long sys_openat(int dfd, unsigned long filename, int flags, unsigned int mode);
long sys_creat(unsigned long pathname, unsigned int mode);
long sys_truncate(unsigned long path, long length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_truncate64(unsigned long path, unsigned long pad, unsigned long len_lo, unsigned long len_hi);
long sys_ftruncate64(unsigned int fd, unsigned long pad, unsigned long len_lo, unsigned long len_hi);
long sys_fallocate(int fd, int mode, unsigned long off_lo, unsigned long off_hi, unsigned long len_lo,
		   unsigned long len_hi);
long sys_faccessat(int dfd, unsigned long filename, int mode);
long sys_access(unsigned long filename, int mode);
long sys_chdir(unsigned long filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(unsigned long filename);
long sys_chmod(unsigned long filename, unsigned int mode);
long sys_fchmodat(int dfd, unsigned long filename, unsigned int mode);
long sys_fchmod(unsigned int fd, unsigned int mode);
long sys_fchownat(int dfd, unsigned long filename, u32 user, u32 group, int flag);
long sys_chown(unsigned long filename, u32 user, u32 group);
long sys_lchown(unsigned long filename, u32 user, u32 group);
long sys_fchown(unsigned int fd, u32 user, u32 group);
long sys_vhangup(void);
long SyS_open(unsigned long filename, int flags, unsigned int mode);
long SyS_openat(int dfd, unsigned long filename, int flags, unsigned int mode);
long SyS_creat(unsigned long pathname, unsigned int mode);
long SyS_truncate(unsigned long path, long length);
long SyS_ftruncate(unsigned int fd, unsigned long length);
long SyS_truncate64(unsigned long path, unsigned long pad, unsigned long len_lo, unsigned long len_hi);
long SyS_ftruncate64(unsigned int fd, unsigned long pad, unsigned long len_lo, unsigned long len_hi);
long SyS_fallocate(int fd, int mode, unsigned long off_lo, unsigned long off_hi, unsigned long len_lo,
		   unsigned long len_hi);
long SyS_faccessat(int dfd, unsigned long filename, int mode);
long SyS_access(unsigned long filename, int mode);
long SyS_chdir(unsigned long filename);
long SyS_fchdir(unsigned int fd);
long SyS_chroot(unsigned long filename);
long SyS_chmod(unsigned long filename, unsigned int mode);
long SyS_fchmodat(int dfd, unsigned long filename, unsigned int mode);
long SyS_fchmod(unsigned int fd, unsigned int mode);
long SyS_fchownat(int dfd, unsigned long filename, u32 user, u32 group, int flag);
long SyS_chown(unsigned long filename, u32 user, u32 group);
long SyS_lchown(unsigned long filename, u32 user, u32 group);
long SyS_fchown(unsigned int fd, u32 user, u32 group);
long SyS_vhangup(void);

#ifdef __cplusplus
}
#endif
