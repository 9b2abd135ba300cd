/*
 * Mount propagation: peer groups (a ring of mounts that see each other's
 * mounts and unmounts), slaves (which receive a group's events but send
 * none back) and unbindable mounts.  Everything here runs with
 * namespace_sem held for writing, which also serialises the state of one
 * propagation run kept below; the tree and the marks change under
 * mount_lock, whose exclusive reader form (the spin lock without a
 * sequence bump) is enough where only marks and copies nobody can see yet
 * change.
 */
#include "mount.h"

#include <vexor/bug.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/list.h>

namespace {

struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }
struct mount *first_slave(struct mount *p) { return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave); }
struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }
/* Just made, not committed to a namespace yet: its slaves are not walked. */
bool is_new(const struct mount *m) { return !m->mnt_ns; }
bool peers(const struct mount *m1, const struct mount *m2)
{
	return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

/* Flag words are read without the lock elsewhere: whole-word stores. */
void flags_or(struct mount *m, int bits)
{
	__atomic_store_n(&m->mnt.mnt_flags, m->mnt.mnt_flags | bits, __ATOMIC_RELAXED);
}
void flags_clear(struct mount *m, int bits)
{
	__atomic_store_n(&m->mnt.mnt_flags, m->mnt.mnt_flags & ~bits, __ATOMIC_RELAXED);
}

/* mount_lock's exclusive reader form: the spin lock without moving the sequence. */
void lock_mount_excl(void) __acquires(mount_lock.lock) { raw_spin_lock(&mount_lock.lock); }
void unlock_mount_excl(void) __releases(mount_lock.lock) { raw_spin_unlock(&mount_lock.lock); }

/* The state of one propagate_mnt run (namespace_sem). */
struct mount *last_dest, *last_source, *dest_master;
struct mountpoint *mp;
struct hlist_head *list;

struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns, const struct path *root)
{
	struct mount *m = mnt;
	do {
		if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
			return m;
		m = next_peer(m);
	} while (m != mnt);
	return nullptr;
}

/* Leaves the peer group and becomes a slave of a peer (one with the same root if any) or the old master. */
void do_make_slave(struct mount *mnt)
{
	struct mount *peer = mnt;
	struct mount *master = mnt->mnt_master;
	while ((peer = next_peer(peer)) != mnt && peer->mnt.mnt_root != mnt->mnt.mnt_root)
		;
	if (peer == mnt) {
		peer = next_peer(mnt);
		if (peer == mnt)
			peer = nullptr;
	}
	if (mnt->mnt_group_id && IS_MNT_SHARED(mnt) && list_empty(&mnt->mnt_share))
		mnt_release_group_id(mnt);
	list_del_init(&mnt->mnt_share);
	mnt->mnt_group_id = 0;

	if (peer)
		master = peer;
	struct mount *slave;
	if (master) {
		list_for_each_entry(slave, &mnt->mnt_slave_list, mnt_slave)
			slave->mnt_master = master;
		list_move(&mnt->mnt_slave, &master->mnt_slave_list);
		list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
		INIT_LIST_HEAD(&mnt->mnt_slave_list);
	} else {
		while (!list_empty(&mnt->mnt_slave_list)) {
			slave = list_first_entry(&mnt->mnt_slave_list, struct mount, mnt_slave);
			list_del_init(&slave->mnt_slave);
			slave->mnt_master = nullptr;
		}
	}
	mnt->mnt_master = master;
	flags_clear(mnt, MNT_SHARED);
}

/*
 * Pre-order over every mount that receives from origin's group, origin
 * left out: down into slaves, along peers, and back up through masters.
 */
struct mount *propagation_next(struct mount *m, struct mount *origin)
{
	if (!is_new(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);
	for (;;) {
		struct mount *master = m->mnt_master;
		if (master == origin->mnt_master) {
			struct mount *next = next_peer(m);
			return next == origin ? nullptr : next;
		}
		if (m->mnt_slave.next != &master->mnt_slave_list)
			return next_slave(m);
		m = master;
	}
}

/* One member of the next slave group below origin's group, in pre-order; null at the end. */
struct mount *next_group(struct mount *m, struct mount *origin)
{
	for (;;) {
		for (;;) {
			if (!is_new(m) && !list_empty(&m->mnt_slave_list))
				return first_slave(m);
			struct mount *next = next_peer(m);
			if (m->mnt_group_id == origin->mnt_group_id) {
				if (next == origin)
					return nullptr;
			} else if (m->mnt_slave.next != &next->mnt_slave) {
				break;
			}
			m = next;
		}
		/* m is the last member of its group: climb. */
		for (;;) {
			struct mount *master = m->mnt_master;
			if (m->mnt_slave.next != &master->mnt_slave_list)
				return next_slave(m);
			m = next_peer(master);
			if (master->mnt_group_id == origin->mnt_group_id)
				break;
			if (master->mnt_slave.next == &m->mnt_slave)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

/*
 * Copies the source for receiver m: a peer of the last copy when m is in
 * the destination's group, else a slave of the copy made for the group m
 * receives from (found by climbing the masters already marked as copied).
 */
int propagate_one(struct mount *m)
{
	if (is_new(m))
		return 0;
	if (!is_subdir(mp->m_dentry, m->mnt.mnt_root))
		return 0;
	int type;
	if (peers(m, last_dest)) {
		type = CL_MAKE_SHARED;
	} else {
		struct mount *n, *p;
		for (n = m;; n = p) {
			p = n->mnt_master;
			if (p == dest_master || IS_MNT_MARKED(p))
				break;
		}
		while (last_dest->mnt_master != p) {
			last_source = last_source->mnt_master;
			last_dest = last_source->mnt_parent;
		}
		if (!peers(n, last_dest)) {
			last_source = last_source->mnt_master;
			last_dest = last_source->mnt_parent;
		}
		type = CL_SLAVE;
		if (IS_MNT_SHARED(m))
			type |= CL_MAKE_SHARED;
	}

	struct mount *child = copy_tree(last_source, last_source->mnt.mnt_root, type);
	if (IS_ERR(child))
		return PTR_ERR(child);
	lock_mount_excl();
	flags_clear(child, MNT_LOCKED);
	mnt_set_mountpoint(m, mp, child);
	unlock_mount_excl();
	last_dest = m;
	last_source = child;
	if (m->mnt_master != dest_master) {
		lock_mount_excl();
		flags_or(m->mnt_master, MNT_MARKED);
		unlock_mount_excl();
	}
	hlist_add_head(&child->mnt_hash, list);
	return 0;
}

bool refcount_above(struct mount *mnt, int count) __requires(mount_lock.lock)
{
	return mnt_get_count(mnt) > count;
}

/* Marks the copies on receivers of mnt's parent that may go with it: not locked, or their parent goes too. */
void mark_umount_candidates(struct mount *mnt) __requires(mount_lock.lock)
{
	struct mount *parent = mnt->mnt_parent;
	if (parent == mnt)
		return;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
		if (child && (!IS_MNT_LOCKED(child) || IS_MNT_MARKED(m)))
			flags_or(child, MNT_MARKED);
	}
}

/* Unmounts the marked copies that nothing is mounted on, with the same umount_tree run. */
void __propagate_umount(struct mount *mnt, struct list_head *umount_list) __requires(mount_lock.lock)
{
	struct mount *parent = mnt->mnt_parent;
	if (parent == mnt)
		return;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
		if (!child || !IS_MNT_MARKED(child))
			continue;
		flags_clear(child, MNT_MARKED);
		if (list_empty(&child->mnt_mounts)) {
			list_del_init(&child->mnt_child);
			flags_or(child, MNT_UMOUNT);
			list_move_tail(&child->mnt_list, umount_list);
		}
	}
}

} // namespace

extern "C" {

int get_dominating_id(struct mount *mnt, const struct path *root)
{
	for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
		struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
		if (d)
			return d->mnt_group_id;
	}
	return 0;
}

void change_mnt_propagation(struct mount *mnt, int type)
{
	if (type == MS_SHARED) {
		__atomic_store_n(&mnt->mnt.mnt_flags, (mnt->mnt.mnt_flags & ~MNT_UNBINDABLE) | MNT_SHARED,
				 __ATOMIC_RELAXED);
		return;
	}
	do_make_slave(mnt);
	if (type != MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == MS_UNBINDABLE)
			flags_or(mnt, MNT_UNBINDABLE);
		else
			flags_clear(mnt, MNT_UNBINDABLE);
	}
}

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list)
{
	int ret = 0;
	last_source = source_mnt;
	last_dest = dest_mnt;
	mp = dest_mp;
	list = tree_list;
	dest_master = dest_mnt->mnt_master;

	struct mount *n, *m;
	for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
		ret = propagate_one(n);
		if (ret)
			goto out;
	}
	for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
		n = m;
		do {
			ret = propagate_one(n);
			if (ret)
				goto out;
			n = next_peer(n);
		} while (n != m);
	}
out:
	lock_mount_excl();
	hlist_for_each_entry(n, tree_list, mnt_hash) {
		m = n->mnt_parent;
		if (m->mnt_master != dest_mnt->mnt_master)
			flags_clear(m->mnt_master, MNT_MARKED);
	}
	unlock_mount_excl();
	return ret;
}

int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	struct mount *parent = mnt->mnt_parent;
	if (mnt == parent)
		return refcount_above(mnt, refcnt);
	if (!list_empty(&mnt->mnt_mounts) || refcount_above(mnt, refcnt))
		return 1;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
		if (child && list_empty(&child->mnt_mounts) && refcount_above(child, 1))
			return 1;
	}
	return 0;
}

void propagate_mount_unlock(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	if (parent == mnt)
		return;
	for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
		if (child)
			flags_clear(child, MNT_LOCKED);
	}
}

int propagate_umount(struct list_head *umount_list)
{
	struct mount *mnt;
	list_for_each_entry_reverse(mnt, umount_list, mnt_list)
		mark_umount_candidates(mnt);
	list_for_each_entry(mnt, umount_list, mnt_list)
		__propagate_umount(mnt, umount_list);
	return 0;
}

} // extern "C"
