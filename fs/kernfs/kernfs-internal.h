/*
 * What the files of kernfs share among themselves: the node cache, the
 * rename lock, the attribute record of a node and small node helpers.
 */
#pragma once

#include <vexor/kernfs.h>
#include <vexor/spinlock.h>
#include <vexor/time.h>
#include <vexor/uidgid.h>

struct kmem_cache;

/*
 * Attributes that user space may change on a node, kept apart from any
 * inode so that they outlive it.  Made on first use by the inode side;
 * the tree only stamps a directory's times when its children change.
 * FIXME: the times only; the mode, owner and extended attributes come
 * with the inode side.
 */
struct kernfs_iattrs {
	struct timespec ia_atime;
	struct timespec ia_mtime;
	struct timespec ia_ctime;
};

extern "C" {

extern struct kmem_cache *kernfs_node_cache;
extern raw_spinlock_t kernfs_rename_lock;

/* Allocates a node of root (count 1, inactive, unlinked); null on failure. */
struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, u16 mode, unsigned int flags);

} // extern "C"

static inline bool kernfs_active(const struct kernfs_node *kn)
{
	return atomic_read(&kn->active) >= 0;
}

static inline struct kernfs_root *kernfs_root_of(struct kernfs_node *kn)
{
	/* A root node has no parent and its directory names the root. */
	if (kn->parent)
		kn = kn->parent;
	return kn->dir.root;
}
