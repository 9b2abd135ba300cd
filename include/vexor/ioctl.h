/* The ioctl call: the generic commands, then the file's own; the extent-report state of FIEMAP. */
#pragma once

#include <vexor/types.h>
#include <vexor/kernel.h>

struct file;

/* The state of one FIEMAP request, handed to the inode's fiemap. */
struct fiemap_info {
	u32 fi_flags;		/* the request's; the refused ones on EBADR */
	u32 fi_extents_mapped;
	u32 fi_extents_max;	/* 0: only count */
	unsigned long fi_extents_start;	/* user address of the first record */
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
/* EBADR with the refused flags in fi_flags, or 0. */
[[nodiscard]] int fiemap_check_flags(struct fiemap_info *fieinfo, u32 fs_flags);
/* 1: stop (array full or last extent), 0: go on, or -EFAULT. */
[[nodiscard]] int fiemap_fill_next_extent(struct fiemap_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags);

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long SyS_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

#ifdef __cplusplus
}
#endif
