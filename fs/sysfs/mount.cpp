/*
 * The "sysfs" file-system type: every mount shows the one sysfs
 * hierarchy, with one super block per network namespace tag, so a task
 * sees the network devices of its own namespace.
 */
#include "sysfs.h"

#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/kobject_ns.h>
#include <vexor/mount.h>

namespace {

/* "beer": what statfs reports for sysfs. */
constexpr unsigned long sysfs_magic = 0x62656572;

struct dentry *sysfs_mount(struct fs_type *fs_type, int flags, const char *, void *)
{
	if (!(flags & MS_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
		return ERR_PTR<struct dentry>(-EPERM);

	void *ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
	bool new_sb = false;
	struct dentry *root = kernfs_mount_ns(fs_type, flags, sysfs_root, sysfs_magic, &new_sb, ns);
	/* Only a new super block keeps the tag's reference. */
	if (IS_ERR(root) || !new_sb)
		kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
	return root;
}

void sysfs_kill_sb(struct super_block *sb)
{
	void *ns = const_cast<void *>(kernfs_super_ns(sb));
	kernfs_kill_sb(sb);
	kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

} // namespace

extern "C" {

constinit struct fs_type sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = FS_USERNS_VISIBLE | FS_USERNS_MOUNT,
	.mount = sysfs_mount,
	.kill_sb = sysfs_kill_sb,
};

int sysfs_init(void)
{
	sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(sysfs_root))
		return static_cast<int>(PTR_ERR(sysfs_root));
	sysfs_root_kn = sysfs_root->kn;

	int err = register_filesystem(&sysfs_fs_type);
	if (err) {
		kernfs_destroy_root(sysfs_root);
		sysfs_root = nullptr;
		sysfs_root_kn = nullptr;
	}
	return err;
}

} // extern "C"
