/*
 * Tests only: a super block of the test's own for inodes and dentries,
 * inodes of a chosen mode and owner on it, and the credentials of a
 * chosen user, group list and capability set for the running task.
 */
#pragma once

#include <vexor/fs.h>
#include <vexor/dcache.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/string.h>

struct vfs_test_sb {
	struct super_block sb;

	/* A live, writable super block with 1 ns time stamps; false if its LRUs could not be made. */
	bool init(unsigned long flags = 0)
	{
		memset(&sb, 0, sizeof(sb));
		sb.s_flags = MS_ACTIVE | flags;
		sb.s_maxbytes = 0x7fffffffLL;
		sb.s_time_gran = 1;
		strcpy(sb.s_id, "vfstest");
		INIT_LIST_HEAD(&sb.s_inodes);
		INIT_HLIST_BL_HEAD(&sb.s_anon);
		init_rwsem(&sb.s_umount);
		mutex_init(&sb.s_vfs_rename_mutex);
		if (list_lru_init(&sb.s_inode_lru))
			return false;
		if (list_lru_init(&sb.s_dentry_lru)) {
			list_lru_destroy(&sb.s_inode_lru);
			return false;
		}
		return true;
	}

	/* Frees what is unused; false if an inode was still there. */
	bool done()
	{
		shrink_dcache_sb(&sb);
		sb.s_flags &= ~MS_ACTIVE;
		evict_inodes(&sb);
		spin_lock(&inode_sb_list_lock);
		bool empty = list_empty(&sb.s_inodes);
		spin_unlock(&inode_sb_list_lock);
		list_lru_destroy(&sb.s_inode_lru);
		list_lru_destroy(&sb.s_dentry_lru);
		rcu_barrier_sched();
		return empty;
	}

	/* A new unhashed inode, referenced once: the last iput evicts it. */
	struct inode *inode(umode_t mode, kuid_t uid = 0, kgid_t gid = 0)
	{
		struct inode *inode = new_inode(&sb);
		if (inode) {
			inode->i_ino = get_next_ino();
			inode->i_mode = mode;
			inode->i_uid = uid;
			inode->i_gid = gid;
		}
		return inode;
	}
};

static inline kernel_cap_t vfs_test_caps(int a = -1, int b = -1)
{
	kernel_cap_t c = CAP_EMPTY_SET;
	if (a >= 0)
		cap_raise(&c, a);
	if (b >= 0)
		cap_raise(&c, b);
	return c;
}

/* The running task acts as uid/gid with the groups and capabilities given, until destroyed. */
class vfs_test_creds {
public:
	vfs_test_creds(kuid_t uid, kgid_t gid, kernel_cap_t caps, const kgid_t *groups = nullptr, int ngroups = 0)
	{
		struct cred *c = prepare_creds();
		if (!c)
			return;
		struct group_info *gi = groups_alloc(ngroups);
		if (!gi) {
			abort_creds(c);
			return;
		}
		for (int i = 0; i < ngroups; i++)
			GROUP_AT(gi, i) = groups[i];
		set_groups(c, gi);
		put_group_info(gi);
		c->uid = c->euid = c->fsuid = uid;
		c->gid = c->egid = c->fsgid = gid;
		c->cap_effective = caps;
		old_ = override_creds(c);
		put_cred(c);
	}
	~vfs_test_creds()
	{
		if (old_)
			revert_creds(old_);
	}
	bool ok() const { return old_ != nullptr; }

	vfs_test_creds(const vfs_test_creds &) = delete;
	vfs_test_creds &operator=(const vfs_test_creds &) = delete;

private:
	const struct cred *old_ = nullptr;
};
