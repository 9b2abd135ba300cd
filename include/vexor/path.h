/*
 * A place in the name space: a dentry as seen through one mount.  Both
 * halves are counted references while a path is held (path_get/path_put).
 */
#pragma once

struct vfsmount;
struct dentry;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

#ifdef __cplusplus
extern "C" {
#endif

void path_get(const struct path *path);
void path_put(const struct path *path);

#ifdef __cplusplus
}
#endif

static inline bool path_equal(const struct path *a, const struct path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}
