/*
 * Open files with no name in any file system (event files, some
 * drivers): each gets its own dentry, named only for the descriptor's
 * path ("anon_inode:<name>"), on one shared inode of an internal
 * pseudo file system.
 */
#pragma once

struct file;
struct file_operations;

#ifdef __cplusplus
extern "C" {
#endif

/* flags: O_ACCMODE, O_NONBLOCK and FM_NONOTIFY count; a new file or an error pointer. */
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
/* The same installed at a new descriptor (O_CLOEXEC applies); the descriptor or a negative error. */
[[nodiscard]] int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);

/* The shared inode, for tests and for whoever must recognise such files. */
extern struct inode *anon_inode_inode;

#ifdef __cplusplus
}
#endif
