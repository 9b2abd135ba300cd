/*
 * File notification as an attribute change reaches it on every change.
 * No watch can be placed yet, so neither the inode nor its parent has a
 * watcher: this is the fast path of an object nobody watches.  The
 * notification core fills this file in with the events of the change.
 */
#include <vexor/fs.h>

extern "C" {

void fsnotify_change(struct dentry *, unsigned int) {}

} // extern "C"
