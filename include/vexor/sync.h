/* The calls that force data to storage, and the range sync of one file. */
#pragma once

#include <vexor/types.h>

struct file;

#ifdef __cplusplus
extern "C" {
#endif

/* The file's fsync over start..end (inclusive): EINVAL when it has none. */
[[nodiscard]] int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
[[nodiscard]] int vfs_fsync(struct file *file, int datasync);

long sys_sync(void);
long sys_syncfs(int fd);
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);
long sys_sync_file_range(int fd, unsigned long pad, unsigned long off_lo, unsigned long off_hi, unsigned long len_lo,
			 unsigned long len_hi, unsigned int flags);
long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes);
long SyS_sync(void);
long SyS_syncfs(int fd);
long SyS_fsync(unsigned int fd);
long SyS_fdatasync(unsigned int fd);
long SyS_sync_file_range(int fd, unsigned long pad, unsigned long off_lo, unsigned long off_hi, unsigned long len_lo,
			 unsigned long len_hi, unsigned int flags);

#ifdef __cplusplus
}
#endif
