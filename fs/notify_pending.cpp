/*
 * File notification as the open, read, write and close paths reach it on
 * every operation.  No watch can be placed yet (the calls that place them
 * come with the notification core), so no inode, mount or parent
 * directory has a watcher: these are the fast paths of an object nobody
 * watches.  The notification core fills this file in.
 */
#include "pending_fs.h"

extern "C" {

int fsnotify(struct inode *, u32, const void *, int, const unsigned char *, u32)
{
	return 0;
}

int __fsnotify_parent(const struct path *, struct dentry *, u32)
{
	return 0;
}

void dnotify_flush(struct file *, void *)
{
}

} // extern "C"
