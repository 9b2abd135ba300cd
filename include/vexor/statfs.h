/* File-system statistics as a super block's statfs gives them, and the calls that copy them out. */
#pragma once

#include <vexor/types.h>
#include <vexor/kernel.h>

struct dentry;
struct path;

struct statfs_info {
	s32 f_type;		/* the type's magic number */
	s32 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;		/* free to unprivileged users */
	u64 f_files;		/* all ones: unknown */
	u64 f_ffree;
	u32 f_fsid[2];
	s32 f_namelen;
	s32 f_frsize;		/* 0 from the file system: the block size */
	s32 f_flags;
	s32 f_spare[4];
};

#ifdef __cplusplus
extern "C" {
#endif

/* ENOSYS when the super block has no statfs. */
[[nodiscard]] int statfs_by_dentry(struct dentry *dentry, struct statfs_info *buf);
[[nodiscard]] int vfs_statfs(const struct path *path, struct statfs_info *buf);
[[nodiscard]] int user_statfs(user_ptr<const char> name, struct statfs_info *buf);
[[nodiscard]] int fd_statfs(int fd, struct statfs_info *buf);
[[nodiscard]] int vfs_ustat(dev_t dev, struct statfs_info *buf);

long sys_statfs(unsigned long name, unsigned long buf);
long sys_fstatfs(unsigned int fd, unsigned long buf);
long sys_statfs64(unsigned long name, unsigned long sz, unsigned long buf);
long sys_fstatfs64(unsigned int fd, unsigned long sz, unsigned long buf);
long sys_ustat(unsigned int dev, unsigned long ubuf);
long SyS_statfs(unsigned long name, unsigned long buf);
long SyS_fstatfs(unsigned int fd, unsigned long buf);
long SyS_statfs64(unsigned long name, unsigned long sz, unsigned long buf);
long SyS_fstatfs64(unsigned int fd, unsigned long sz, unsigned long buf);
long SyS_ustat(unsigned int dev, unsigned long ubuf);

#ifdef __cplusplus
}
#endif
