/*
 * Attribute files of kernfs: creating their nodes, and what removal asks
 * of the open-file side.
 * FIXME: opening, reading, writing, mapping, polling and notification
 * come with open files; until then no file of kernfs can be open or
 * mapped, which is what the least paths here rely on.
 */
#include "kernfs-internal.h"

#include <vexor/errno.h>

extern "C" {

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, u16 mode, loff_t size,
					 const struct kernfs_ops *ops, void *priv, const void *ns, void *)
{
	struct kernfs_node *kn =
		kernfs_new_node(parent, name, static_cast<u16>((mode & S_IALLUGO) | S_IFREG), KERNFS_FILE);
	if (!kn)
		return ERR_PTR<struct kernfs_node>(-ENOMEM);
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	/* Tested without an active reference, so taken from ops now. */
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	int rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return ERR_PTR<struct kernfs_node>(rc);
}

/* No file can be open, so none is mapped: nothing to take away. */
void kernfs_unmap_bin_file(struct kernfs_node *kn)
{
	(void)kn;
}

} // extern "C"
