/*
 * Services the open-file layer and the read and write paths call whose
 * owners are not in the tree yet, declared as their owners will declare
 * them.  Two kinds:
 *
 * - calls that must not happen yet reach a stand-in in pending_fs.cpp
 *   (module and character-device references and mandatory-lock checks):
 *   each reports the call and stops;
 * - calls made on every operation reach the least path of their facility,
 *   which has nothing to do while the facility cannot be used: file
 *   notification (notify_pending.cpp) and file locks (locks_pending.cpp).
 *
 * The owner's header replaces each declaration when it lands.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/fs.h>
#include <vexor/mount.h>

struct vfsmount;
struct super_block;
struct module;
struct cdev;
struct file;
struct inode;
struct path;
struct dentry;

#ifdef __cplusplus
extern "C" {
#endif

void module_put(struct module *module);
void cdev_put(struct cdev *p);
/* The mandatory-lock check of a transfer (read_write 1 read, 2 write): 0 or a negative error. */
int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset, size_t count);
#define FLOCK_VERIFY_READ 1
#define FLOCK_VERIFY_WRITE 2

/* File locks: drop every lock and lease held through filp; drop owner's POSIX locks on it. */
void locks_remove_file(struct file *filp);
void locks_remove_posix(struct file *filp, void *owner);

/* File notification: report mask on inode (and to the parent's watchers of a path's dentry). */
int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is, const unsigned char *name,
	     u32 cookie);
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask);
/* Dentry cache: delete a name after its inode was unlinked. */
void d_delete(struct dentry *dentry);
/* Mount namespaces: whether a mount of the caller's namespace sits on dentry. */
bool __is_local_mountpoint(struct dentry *dentry);

/* Directory notification: drop owner's entries for filp. */
void dnotify_flush(struct file *filp, void *owner);

#ifdef __cplusplus
}
#endif

#define FS_ACCESS		0x00000001u
#define FS_MODIFY		0x00000002u
#define FS_CLOSE_WRITE		0x00000008u
#define FS_CLOSE_NOWRITE	0x00000010u
#define FS_ISDIR		0x40000000u
#define FSNOTIFY_EVENT_PATH	1
