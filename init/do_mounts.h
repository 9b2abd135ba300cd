/*
 * The start-up root and the root mount (init/): the "rootfs" instance that
 * is the first mount, its content from the built-in archive, the initial
 * RAM disk or the defaults, and the mount of the real root.
 */
#pragma once

#include <vexor/init.h>
#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Root options, as the command line left them (init/do_mounts.cpp). */
extern char saved_root_name[64];
extern const char *root_device_name;
extern dev_t ROOT_DEV;
extern int root_mountflags;
extern char *root_fs_names;
extern char *root_mount_data;
extern int root_wait;
extern unsigned int root_delay;
extern int rd_doload;

/* The device number a root name stands for, or 0 when it cannot be resolved now. */
dev_t name_to_dev_t(const char *name);
/* Registers "rootfs" and the file system behind it; 0 or an error.  Called by mnt_init. */
int init_rootfs(void);
/* Mounts the root named by the options and makes it process 1's root; panics when impossible. */
void prepare_namespace(void);
void mount_root(void);
void mount_block_root(const char *name, int flags);

/* "/dev", "/dev/console" and "/root" in the current root; 0 or the first error (init/noinitramfs.cpp). */
int default_rootfs(void);

/*
 * Unpacks a newc archive (several may follow each other, with zero
 * padding between them) relative to the current directory.  Null on
 * success, else a message saying why the archive was refused; what came
 * before the fault stays.  Names that are absolute, hold "..", or lead
 * through a symbolic link are refused.
 */
const char *unpack_to_rootfs(const char *buf, unsigned long len);
/* The initial RAM disk handed over by the boot loader, or 0 (init/initramfs.cpp). */
extern unsigned long initrd_start, initrd_end;

#ifdef __cplusplus
}
#endif
