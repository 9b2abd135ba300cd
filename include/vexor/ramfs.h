/*
 * ramfs, the in-memory file system (fs/ramfs/): its type, its inode maker
 * and the operation tables the start-up root shares with it.
 */
#pragma once

#include <vexor/fs.h>

#define RAMFS_MAGIC 0x858458f6u
/* Largest ramfs file: 8 TiB less one byte. */
#define RAMFS_MAX_FILESIZE ((loff_t)((1ULL << 43) - 1))

#ifdef __cplusplus
extern "C" {
#endif

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev);
[[nodiscard]] int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
[[nodiscard]] int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
[[nodiscard]] int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
[[nodiscard]] int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname);
/* Fills a new super block; data is the option text, cut apart while parsing. */
[[nodiscard]] int ramfs_fill_super(struct super_block *sb, void *data, int silent);
struct dentry *ramfs_mount(struct fs_type *fs_type, int flags, const char *dev_name, void *data);
void ramfs_kill_sb(struct super_block *sb);
/* Registers "ramfs" once; later calls return 0. */
int init_ramfs_fs(void);

extern struct fs_type ramfs_fs_type;
extern const struct inode_operations ramfs_dir_inode_operations;
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;

#ifdef __cplusplus
}
#endif
