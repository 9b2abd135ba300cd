/*
 * A place in the name space: the mount and the dentry under it.  Whoever
 * stores one holds a reference on both (mntget/dget) unless it says
 * otherwise.
 */
#pragma once

struct vfsmount;
struct dentry;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};
