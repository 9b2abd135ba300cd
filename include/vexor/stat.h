/*
 * A file's attributes as getattr operations give them, the generic way of
 * filling them from an inode, the stat and readlink calls, and the helpers
 * that keep an inode's used space (512-byte blocks plus a byte remainder).
 */
#pragma once

#include <vexor/types.h>
#include <vexor/time.h>
#include <vexor/kernel.h>

struct inode;
struct path;

struct file_stat {
	u64 ino;
	dev_t dev;		/* the super block's device: major in the top 12 bits */
	u16 mode;
	u32 nlink;
	u32 uid;
	u32 gid;
	dev_t rdev;
	loff_t size;
	struct timespec atime;
	struct timespec mtime;
	struct timespec ctime;
	u32 blksize;
	u64 blocks;		/* 512-byte units */
};

#ifdef __cplusplus
extern "C" {
#endif

void generic_fillattr(struct inode *inode, struct file_stat *stat);
/* The file system's getattr or generic_fillattr: 0 or its error. */
[[nodiscard]] int vfs_getattr_nosec(const struct path *path, struct file_stat *stat);
[[nodiscard]] int vfs_getattr(const struct path *path, struct file_stat *stat);
[[nodiscard]] int vfs_fstat(unsigned int fd, struct file_stat *stat);
/* flags: AT_SYMLINK_NOFOLLOW, AT_NO_AUTOMOUNT, AT_EMPTY_PATH; others are EINVAL. */
[[nodiscard]] int vfs_fstatat(int dfd, user_ptr<const char> name, struct file_stat *stat, int flags);
[[nodiscard]] int vfs_stat(user_ptr<const char> name, struct file_stat *stat);
[[nodiscard]] int vfs_lstat(user_ptr<const char> name, struct file_stat *stat);

void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);

long sys_newstat(unsigned long name, unsigned long statbuf);
long sys_newlstat(unsigned long name, unsigned long statbuf);
long sys_newfstat(unsigned int fd, unsigned long statbuf);
long sys_stat64(unsigned long name, unsigned long statbuf);
long sys_lstat64(unsigned long name, unsigned long statbuf);
long sys_fstat64(unsigned long fd, unsigned long statbuf);
long sys_fstatat64(int dfd, unsigned long name, unsigned long statbuf, int flag);
long sys_readlinkat(int dfd, unsigned long name, unsigned long buf, int bufsiz);
long sys_readlink(unsigned long name, unsigned long buf, int bufsiz);
long SyS_newstat(unsigned long name, unsigned long statbuf);
long SyS_newlstat(unsigned long name, unsigned long statbuf);
long SyS_newfstat(unsigned int fd, unsigned long statbuf);
long SyS_stat64(unsigned long name, unsigned long statbuf);
long SyS_lstat64(unsigned long name, unsigned long statbuf);
long SyS_fstat64(unsigned long fd, unsigned long statbuf);
long SyS_fstatat64(int dfd, unsigned long name, unsigned long statbuf, int flag);
long SyS_readlinkat(int dfd, unsigned long name, unsigned long buf, int bufsiz);
long SyS_readlink(unsigned long name, unsigned long buf, int bufsiz);

#ifdef __cplusplus
}
#endif
