/*
 * The mount tree: mount records, their IDs and peer-group IDs, the mount
 * and mountpoint hashes, attaching and detaching under namespace_sem and
 * mount_lock, cloning mounts and subtrees, umount_tree with its deferred
 * releases; mount references with their final teardown, and write access
 * against read-only switches.
 *
 * Path walks find a mount with one probe of the mount hash under RCU and
 * check mount_lock's sequence afterwards (legitimize_mnt); records are
 * freed only after a grace period.  A mount in a namespace always holds
 * the reference it was created with, so mntput of such a mount is one
 * per-CPU decrement.  Final puts and pin kills never run under
 * namespace_sem or mount_lock: namespace_unlock, task work and the
 * delayed work run them.
 */
#include "mount.h"
#include "../init/do_mounts.h"

#include <vexor/bug.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/fs_struct.h>
#include <vexor/fork.h>
#include <vexor/namei.h>
#include <vexor/nsproxy.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/mm_init.h>
#include <vexor/mutex.h>
#include <vexor/panic.h>
#include <vexor/path.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/rculist.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/idr.h>
#include <vexor/kernfs.h>
#include <vexor/sysfs.h>
#include <vexor/user_namespace.h>
#include <vexor/workqueue.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/proc_fs.h>
#include <vexor/gfp.h>
#include <vexor/mm.h>
#include <uapi/fcntl.h>
#include <uapi/mount.h>

extern "C" {

/* Written whenever the hash, children lists, mountpoint lists or propagation marks change. */
constinit DEFINE_SEQLOCK(mount_lock);
/* Written across every change of topology. */
constinit DECLARE_RWSEM(namespace_sem);
constinit u64 event;	/* (n) */

} // extern "C"

namespace {

unsigned long mhash_entries;
unsigned long mphash_entries;
unsigned int m_hash_mask, m_hash_shift;
unsigned int mp_hash_mask, mp_hash_shift;
struct hlist_head *mount_hashtable;	/* (m), read under RCU */
struct hlist_head *mountpoint_hashtable;	/* (n) */
struct kmem_cache *mnt_cache;

struct ida mnt_id_ida;			/* mnt_id_lock */
constinit DEFINE_SPINLOCK(mnt_id_lock);
int mnt_id_start;			/* mnt_id_lock: the lowest ID that may be free */
struct ida mnt_group_ida;		/* (n) */
int mnt_group_start = 1;		/* (n) */
u64 mnt_ns_seq = 1;			/* mnt_id_lock */

/* Umount pins of disconnected mounts, killed once namespace_sem is released. */
struct hlist_head unmounted;		/* (n)(m) */

struct llist_head delayed_mntput_list;
struct delayed_work delayed_mntput_work;

/* Mount flags are read without the lock by writers' checks; changes are whole-word stores. */
int mnt_flags_of(const struct mount *mnt) { return __atomic_load_n(&mnt->mnt.mnt_flags, __ATOMIC_RELAXED); }
void mnt_flags_set(struct mount *mnt, int flags) { __atomic_store_n(&mnt->mnt.mnt_flags, flags, __ATOMIC_RELAXED); }

struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = (unsigned long)mnt / 64;
	tmp += (unsigned long)dentry / 64;
	tmp = tmp + (tmp >> m_hash_shift);
	return &mount_hashtable[tmp & m_hash_mask];
}

struct hlist_head *mp_hash(struct dentry *dentry)
{
	unsigned long tmp = (unsigned long)dentry / 64;
	tmp = tmp + (tmp >> mp_hash_shift);
	return &mountpoint_hashtable[tmp & mp_hash_mask];
}

int mhash_entries_setup(char *str)
{
	return str && !_kstrtoul(str, 0, &mhash_entries);
}

int mphash_entries_setup(char *str)
{
	return str && !_kstrtoul(str, 0, &mphash_entries);
}

/* Hash insertion behind a node, published to RCU readers with a release store. */
void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev)
{
	n->next = prev->next;
	n->pprev = &prev->next;
	__atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
	if (n->next)
		n->next->pprev = &n->next;
}

void hlist_del_init_rcu(struct hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		n->pprev = nullptr;
	}
}

unsigned int dentry_flags(struct dentry *dentry)
	__no_thread_safety_because("a racy look at the type and mount bits, as the path walk takes them")
{
	return __atomic_load_n(&dentry->d_flags, __ATOMIC_RELAXED);
}

bool d_is_dir(struct dentry *dentry)
{
	unsigned int type = dentry_flags(dentry) & DENTRY_TYPE_MASK;
	return type == DENTRY_TYPE_DIR || type == DENTRY_TYPE_AUTODIR;
}

bool cant_mount(struct dentry *dentry) { return dentry_flags(dentry) & DENTRY_CANT_MOUNT; }
bool d_unlinked(struct dentry *dentry) { return d_unhashed(dentry) && !IS_ROOT(dentry); }

bool is_mnt_ns_file(struct dentry *dentry) { return mnt_ns_of_file(dentry) != nullptr; }

int count_of_mount(struct mount *mnt)
{
	lock_mount_hash();
	int n = mnt_get_count(mnt);
	unlock_mount_hash();
	return n;
}

void mnt_add_count(struct mount *mnt, int n) { this_cpu_add(mnt->mnt_pcp->mnt_count, n); }
void mnt_inc_writers(struct mount *mnt) { this_cpu_add(mnt->mnt_pcp->mnt_writers, 1); }
void mnt_dec_writers(struct mount *mnt) { this_cpu_add(mnt->mnt_pcp->mnt_writers, -1); }

/* Mount IDs: the lowest free one at or above the hint, retried while the allocator races. */
int mnt_alloc_id(struct mount *mnt)
{
	for (;;) {
		if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL))
			return -ENOMEM;
		spin_lock(&mnt_id_lock);
		int res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
		if (!res)
			mnt_id_start = mnt->mnt_id + 1;
		spin_unlock(&mnt_id_lock);
		if (res != -EAGAIN)
			return res;
	}
}

void mnt_free_id(struct mount *mnt)
{
	int id = mnt->mnt_id;
	spin_lock(&mnt_id_lock);
	ida_remove(&mnt_id_ida, id);
	if (mnt_id_start > id)
		mnt_id_start = id;
	spin_unlock(&mnt_id_lock);
}

/* The umount pin's kill: the former mountpoint and the reference the tree held go now. */
void drop_mountpoint(struct fs_pin *p)
{
	struct mount *m = container_of(p, struct mount, mnt_umount);
	dput(m->mnt_ex_mountpoint);
	pin_remove(p);
	mntput(&m->mnt);
}

struct mount *alloc_vfsmnt(const char *name)
{
	auto *mnt = static_cast<struct mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
	if (!mnt)
		return nullptr;
	if (mnt_alloc_id(mnt))
		goto out_free_cache;
	if (name) {
		mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
		if (!mnt->mnt_devname)
			goto out_free_id;
	}
	mnt->mnt_pcp = alloc_percpu(struct mnt_pcp);
	if (!mnt->mnt_pcp)
		goto out_free_devname;
	this_cpu_add(mnt->mnt_pcp->mnt_count, 1);

	INIT_HLIST_NODE(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	INIT_LIST_HEAD(&mnt->mnt_instance);
	INIT_HLIST_NODE(&mnt->mnt_mp_list);
	INIT_HLIST_HEAD(&mnt->mnt_fsnotify_marks);
	INIT_HLIST_HEAD(&mnt->mnt_pins);
	init_fs_pin(&mnt->mnt_umount, drop_mountpoint);
	return mnt;

out_free_devname:
	kfree_const(mnt->mnt_devname);
out_free_id:
	mnt_free_id(mnt);
out_free_cache:
	kmem_cache_free(mnt_cache, mnt);
	return nullptr;
}

void free_vfsmnt(struct mount *mnt)
{
	kfree_const(mnt->mnt_devname);
	free_percpu(mnt->mnt_pcp);
	kmem_cache_free(mnt_cache, mnt);
}

void delayed_free_vfsmnt(struct rcu_head *head)
{
	free_vfsmnt(container_of(head, struct mount, mnt_rcu));
}

/* The final teardown of a mount no one holds any more: outside every lock of the tree. */
void cleanup_mnt(struct mount *mnt) __no_thread_safety_because("no one else can reach the mount any more")
{
	WARN_ON(mnt_get_writers(mnt));
	if (mnt->mnt_pins.first)
		mnt_pin_kill(mnt);
	/* Notification marks join with the notification core; none can be attached yet. */
	dput(mnt->mnt.mnt_root);
	deactivate_super(mnt->mnt.mnt_sb);
	mnt_free_id(mnt);
	call_rcu_sched(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

void __cleanup_mnt(struct callback_head *head)
{
	cleanup_mnt(container_of(head, struct mount, mnt_twork));
}

void delayed_mntput(struct work_item *)
{
	struct llist_node *node = llist_del_all(&delayed_mntput_list);
	while (node) {
		struct llist_node *next = node->next;
		cleanup_mnt(container_of(node, struct mount, mnt_llist));
		node = next;
	}
}

/* Parent = itself, mountpoint = own root; off the children, the hash and the mountpoint record. */
void unhash_mnt(struct mount *mnt) __requires(mount_lock.lock)
{
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	list_del_init(&mnt->mnt_child);
	hlist_del_init_rcu(&mnt->mnt_hash);
	hlist_del_init(&mnt->mnt_mp_list);
	put_mountpoint(mnt->mnt_mp);
	mnt->mnt_mp = nullptr;
}

/* Detached for good: the old mountpoint dentry stays referenced until the umount pin drops it. */
void umount_mnt(struct mount *mnt) __requires(mount_lock.lock)
{
	mnt->mnt_ex_mountpoint = mnt->mnt_mountpoint;
	unhash_mnt(mnt);
}

void detach_mnt(struct mount *mnt, struct path *old_path) __requires(mount_lock.lock)
{
	old_path->dentry = mnt->mnt_mountpoint;
	old_path->mnt = &mnt->mnt_parent->mnt;
	unhash_mnt(mnt);
}

void mntput_no_expire(struct mount *mnt)
{
	rcu_read_lock();
	mnt_add_count(mnt, -1);
	if (__atomic_load_n(&mnt->mnt_ns, __ATOMIC_ACQUIRE)) {
		/* Still in a namespace (or internal): the namespace's reference keeps it. */
		rcu_read_unlock();
		return;
	}
	lock_mount_hash();
	if (mnt_get_count(mnt) || (mnt->mnt.mnt_flags & MNT_DOOMED)) {
		rcu_read_unlock();
		unlock_mount_hash();
		return;
	}
	mnt_flags_set(mnt, mnt->mnt.mnt_flags | MNT_DOOMED);
	rcu_read_unlock();
	list_del(&mnt->mnt_instance);
	struct mount *p, *tmp;
	list_for_each_entry_safe(p, tmp, &mnt->mnt_mounts, mnt_child)
		umount_mnt(p);
	unlock_mount_hash();

	if (!(mnt->mnt.mnt_flags & MNT_INTERNAL)) {
		struct task_struct *task = current;
		if (!in_interrupt() && !(task->flags & PF_KTHREAD)) {
			init_task_work(&mnt->mnt_twork, __cleanup_mnt);
			if (!task_work_add(task, &mnt->mnt_twork, true))
				return;
		}
		if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
			schedule_delayed_work(&delayed_mntput_work, 1);
		return;
	}
	cleanup_mnt(mnt);
}

/* 0: counted (or null); 1: the sequence moved, nothing held; -1: moved, and a reference to drop. */
int __legitimize_mnt(struct vfsmount *bastard, unsigned int seq)
{
	if (read_seqretry(&mount_lock, seq))
		return 1;
	if (!bastard)
		return 0;
	struct mount *mnt = real_mount(bastard);
	mnt_add_count(mnt, 1);
	if (!read_seqretry(&mount_lock, seq))
		return 0;
	if (mnt_flags_of(mnt) & MNT_SYNC_UMOUNT) {
		/* Its teardown waits for a grace period we are inside: giving back is enough. */
		mnt_add_count(mnt, -1);
		return 1;
	}
	/*
	 * A teardown that has started may free the record once we leave the
	 * read section, so the caller's mntput must not touch it.
	 */
	lock_mount_hash();
	if (mnt->mnt.mnt_flags & MNT_DOOMED) {
		mnt_add_count(mnt, -1);
		unlock_mount_hash();
		return 1;
	}
	unlock_mount_hash();
	return -1;
}

struct mountpoint *lookup_mountpoint(struct dentry *dentry) __requires(namespace_sem)
{
	struct mountpoint *mp;
	hlist_for_each_entry(mp, mp_hash(dentry), m_hash) {
		if (mp->m_dentry == dentry) {
			if (d_unlinked(dentry))
				return static_cast<struct mountpoint *>(ERR_PTR(-ENOENT));
			mp->m_count++;
			return mp;
		}
	}
	return nullptr;
}

struct mountpoint *new_mountpoint(struct dentry *dentry) __requires(namespace_sem)
{
	auto *mp = static_cast<struct mountpoint *>(kmalloc(sizeof(struct mountpoint), GFP_KERNEL));
	if (!mp)
		return static_cast<struct mountpoint *>(ERR_PTR(-ENOMEM));
	int ret = d_set_mounted(dentry);
	if (ret) {
		kfree(mp);
		return static_cast<struct mountpoint *>(ERR_PTR(ret));
	}
	mp->m_dentry = dentry;
	mp->m_count = 1;
	INIT_HLIST_HEAD(&mp->m_list);
	hlist_add_head(&mp->m_hash, mp_hash(dentry));
	return mp;
}

void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp) __requires(mount_lock.lock)
{
	mnt_set_mountpoint(parent, mp, mnt);
	hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mp->m_dentry));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

/* Hash and child links; behind shadows when it sits on the same spot, so the earlier mount stays first. */
void attach_shadowed(struct mount *mnt, struct mount *parent, struct mount *shadows) __requires(mount_lock.lock)
{
	if (shadows) {
		hlist_add_behind_rcu(&mnt->mnt_hash, &shadows->mnt_hash);
		list_add(&mnt->mnt_child, &shadows->mnt_child);
	} else {
		hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
		list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
	}
}

void __touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns && ns->event != event) {
		ns->event = event;
		wake_up_interruptible(&ns->poll);
	}
}

/* The new subtree of mnt joins its parent's namespace and becomes visible. */
void commit_tree(struct mount *mnt, struct mount *shadows) __requires(mount_lock.lock)
{
	struct mount *parent = mnt->mnt_parent;
	struct mnt_namespace *n = parent->mnt_ns;
	LIST_HEAD(head);
	BUG_ON(parent == mnt);

	list_add_tail(&head, &mnt->mnt_list);
	struct mount *m;
	list_for_each_entry(m, &head, mnt_list)
		m->mnt_ns = n;
	list_splice(&head, n->list.prev);
	attach_shadowed(mnt, parent, shadows);
	touch_mnt_namespace(n);
}

struct mount *skip_mnt_tree(struct mount *p)
{
	struct list_head *prev = p->mnt_mounts.prev;
	while (prev != &p->mnt_mounts) {
		p = list_entry(prev, struct mount, mnt_child);
		prev = p->mnt_mounts.prev;
	}
	return p;
}

void set_mnt_shared(struct mount *mnt) __requires(mount_lock.lock)
{
	mnt_flags_set(mnt, (mnt->mnt.mnt_flags & ~MNT_UNBINDABLE) | MNT_SHARED);
}

bool disconnect_mount(struct mount *mnt, int how)
{
	if (how & UMOUNT_SYNC)
		return true;
	if (!mnt_has_parent(mnt))
		return true;
	/* A parent that stays mounted must not keep a child that is going away. */
	if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
		return true;
	if (how & UMOUNT_CONNECTED)
		return false;
	if (IS_MNT_LOCKED(mnt))
		return false;
	return true;
}

struct mnt_namespace *alloc_mnt_ns(void)
{
	auto *ns = static_cast<struct mnt_namespace *>(kzalloc(sizeof(struct mnt_namespace), GFP_KERNEL));
	if (!ns)
		return static_cast<struct mnt_namespace *>(ERR_PTR(-ENOMEM));
	int err = proc_alloc_inum(&ns->ns.inum);
	if (err) {
		kfree(ns);
		return static_cast<struct mnt_namespace *>(ERR_PTR(err));
	}
	ns->ns.ops = &mntns_operations;
	spin_lock(&mnt_id_lock);
	ns->seq = mnt_ns_seq++;
	spin_unlock(&mnt_id_lock);
	atomic_set(&ns->count, 1);
	INIT_LIST_HEAD(&ns->list);
	init_waitqueue_head(&ns->poll);
	ns->user_ns = &init_user_ns;
	return ns;
}

void free_mnt_ns(struct mnt_namespace *ns)
{
	proc_free_inum(ns->ns.inum);
	kfree(ns);
}

} // namespace

__setup("mhash_entries=", mhash_entries_setup);
__setup("mphash_entries=", mphash_entries_setup);

extern "C" {

void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

void namespace_lock(void) { down_write(&namespace_sem); }

/* Releases namespace_sem, then (after a grace period) kills the pins umount_tree queued. */
void namespace_unlock(void)
{
	struct hlist_head head;
	hlist_move_list(&unmounted, &head);
	up_write(&namespace_sem);
	if (hlist_empty(&head))
		return;
	/* Lock-free walkers may still stand on the detached mounts. */
	synchronize_sched();
	group_pin_kill(&head);
}

int mnt_get_count(struct mount *mnt)
{
	int count = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count;
	return count;
}

int mnt_get_writers(struct mount *mnt)
{
	int count = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers;
	return count;
}

struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		mnt_add_count(real_mount(mnt), 1);
	return mnt;
}

void mntput(struct vfsmount *m)
{
	if (!m)
		return;
	struct mount *mnt = real_mount(m);
	if (mnt->mnt_expiry_mark)
		mnt->mnt_expiry_mark = 0;
	mntput_no_expire(mnt);
}

void mnt_flush_delayed(void)
{
	flush_delayed_work(&delayed_mntput_work);
}

/* Read-only for writers: the mount, its super block, or a read-only remount under way. */
int __mnt_is_readonly(struct vfsmount *mnt)
{
	if (__atomic_load_n(&mnt->mnt_flags, __ATOMIC_RELAXED) & MNT_READONLY)
		return 1;
	return (mnt->mnt_sb->s_flags & MS_RDONLY) != 0;
}

int __mnt_want_write(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	mnt_inc_writers(mnt);
	/* The increment is seen before we look at the hold; a switch sets the hold before it sums. */
	smp_mb();
	while (mnt_flags_of(mnt) & MNT_WRITE_HOLD)
		cpu_relax();
	/* The switch's read-only store happened before it cleared the hold. */
	smp_rmb();
	if (__atomic_load_n(&m->mnt_sb->s_readonly_remount, __ATOMIC_RELAXED) || __mnt_is_readonly(m)) {
		mnt_dec_writers(mnt);
		return -EROFS;
	}
	return 0;
}

int mnt_want_write(struct vfsmount *m)
{
	(void)__sb_start_write(m->mnt_sb, 1, true);
	int ret = __mnt_want_write(m);
	if (ret)
		__sb_end_write(m->mnt_sb, 1);
	return ret;
}

/* A second write access for a holder of one: no hold to wait for, only read-only refuses. */
int mnt_clone_write(struct vfsmount *mnt)
{
	if (__mnt_is_readonly(mnt))
		return -EROFS;
	mnt_inc_writers(real_mount(mnt));
	return 0;
}

void __mnt_drop_write(struct vfsmount *mnt)
{
	mnt_dec_writers(real_mount(mnt));
}

void mnt_drop_write(struct vfsmount *mnt)
{
	__mnt_drop_write(mnt);
	__sb_end_write(mnt->mnt_sb, 1);
}

int __mnt_want_write_file(struct file *file)
{
	if (!(file->f_mode & FM_WRITER))
		return __mnt_want_write(file->f_path.mnt);
	return mnt_clone_write(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file)
{
	struct super_block *sb = file->f_path.mnt->mnt_sb;
	(void)__sb_start_write(sb, 1, true);
	int ret = __mnt_want_write_file(file);
	if (ret)
		__sb_end_write(sb, 1);
	return ret;
}

void __mnt_drop_write_file(struct file *file) { __mnt_drop_write(file->f_path.mnt); }

void mnt_drop_write_file(struct file *file) { mnt_drop_write(file->f_path.mnt); }

int mnt_make_readonly(struct mount *mnt)
{
	int ret = 0;
	lock_mount_hash();
	mnt_flags_set(mnt, mnt->mnt.mnt_flags | MNT_WRITE_HOLD);
	/* The hold is seen before we sum: a writer after this waits, one before it is counted. */
	smp_mb();
	if (mnt_get_writers(mnt) > 0)
		ret = -EBUSY;
	else
		mnt_flags_set(mnt, mnt->mnt.mnt_flags | MNT_READONLY);
	/* Read-only is seen before the hold clears. */
	smp_wmb();
	mnt_flags_set(mnt, mnt->mnt.mnt_flags & ~MNT_WRITE_HOLD);
	unlock_mount_hash();
	return ret;
}

void mnt_make_writable(struct mount *mnt)
{
	lock_mount_hash();
	mnt_flags_set(mnt, mnt->mnt.mnt_flags & ~MNT_READONLY);
	unlock_mount_hash();
}

int sb_prepare_remount_readonly(struct super_block *sb)
{
	/* Unlinked files still open would be written when they are closed. */
	if (atomic_read(&sb->s_remove_count))
		return -EBUSY;

	int err = 0;
	struct mount *mnt;
	lock_mount_hash();
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
			mnt_flags_set(mnt, mnt->mnt.mnt_flags | MNT_WRITE_HOLD);
			smp_mb();
			if (mnt_get_writers(mnt) > 0) {
				err = -EBUSY;
				break;
			}
		}
	}
	if (!err && atomic_read(&sb->s_remove_count))
		err = -EBUSY;
	if (!err) {
		__atomic_store_n(&sb->s_readonly_remount, 1, __ATOMIC_RELAXED);
		smp_wmb();
	}
	list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
		if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
			mnt_flags_set(mnt, mnt->mnt.mnt_flags & ~MNT_WRITE_HOLD);
	}
	unlock_mount_hash();
	return err;
}

struct vfsmount *vfs_create_mount(struct dentry *root, int flags, const char *name)
{
	struct mount *mnt = alloc_vfsmnt(name);
	if (!mnt)
		return static_cast<struct vfsmount *>(ERR_PTR(-ENOMEM));
	if (flags & MS_KERNMOUNT)
		mnt->mnt.mnt_flags = MNT_INTERNAL;
	mnt->mnt.mnt_root = root;
	mnt->mnt.mnt_sb = root->d_sb;
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
	unlock_mount_hash();
	return &mnt->mnt;
}

struct vfsmount *vfs_kern_mount(struct fs_type *type, int flags, const char *name, void *data)
{
	if (!type)
		return static_cast<struct vfsmount *>(ERR_PTR(-ENODEV));
	/* The root comes with an active reference on its super block, s_umount released. */
	struct dentry *root = mount_fs(type, flags, name, data);
	if (IS_ERR(root))
		return static_cast<struct vfsmount *>(static_cast<void *>(root));
	struct super_block *sb = root->d_sb;
	struct vfsmount *mnt = vfs_create_mount(root, flags, name);
	if (IS_ERR(mnt)) {
		dput(root);
		deactivate_super(sb);
	}
	return mnt;
}

struct vfsmount *kern_mount_data(struct fs_type *type, void *data)
{
	struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
	if (!IS_ERR(mnt))
		real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
	return mnt;
}

void kern_unmount(struct vfsmount *mnt)
{
	if (!IS_ERR_OR_NULL(mnt)) {
		__atomic_store_n(&real_mount(mnt)->mnt_ns, nullptr, __ATOMIC_RELEASE);
		/* Walkers that found it under RCU give their references back first. */
		synchronize_sched();
		mntput(mnt);
	}
}

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
	struct mount *p;
	hlist_for_each_entry_rcu(p, m_hash(mnt, dentry), mnt_hash)
		if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
			return p;
	return nullptr;
}

struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry)
{
	struct mount *p = __lookup_mnt(mnt, dentry);
	struct mount *res = nullptr;
	for (; p; p = hlist_entry_safe(hlist_next_rcu(&p->mnt_hash), struct mount, mnt_hash)) {
		if (&p->mnt_parent->mnt != mnt || p->mnt_mountpoint != dentry)
			break;
		if (!(p->mnt.mnt_flags & MNT_UMOUNT))
			res = p;
	}
	return res;
}

bool legitimize_mnt(struct vfsmount *bastard, unsigned int seq)
{
	int res = __legitimize_mnt(bastard, seq);
	if (!res)
		return true;
	if (res < 0) {
		rcu_read_unlock();
		mntput(bastard);
		rcu_read_lock();
	}
	return false;
}

struct vfsmount *lookup_mnt(struct path *path)
{
	struct vfsmount *m;
	rcu_read_lock();
	unsigned int seq;
	do {
		seq = read_seqbegin(&mount_lock);
		struct mount *child = __lookup_mnt(path->mnt, path->dentry);
		m = child ? &child->mnt : nullptr;
	} while (!legitimize_mnt(m, seq));
	rcu_read_unlock();
	return m;
}

void put_mountpoint(struct mountpoint *mp)
{
	if (--mp->m_count)
		return;
	struct dentry *dentry = mp->m_dentry;
	BUG_ON(!hlist_empty(&mp->m_list));
	raw_spin_lock(&dentry->d_lockref.lock);
	dentry->d_flags &= ~DENTRY_MOUNTED;
	raw_spin_unlock(&dentry->d_lockref.lock);
	hlist_del(&mp->m_hash);
	kfree(mp);
}

struct mountpoint *lock_mount(struct path *path)
	__no_thread_safety_because("returns with i_mutex and namespace_sem held on success only")
{
	struct dentry *dentry = path->dentry;
	for (;;) {
		mutex_lock(&dentry->d_inode->i_mutex);
		if (cant_mount(dentry)) {
			mutex_unlock(&dentry->d_inode->i_mutex);
			return static_cast<struct mountpoint *>(ERR_PTR(-ENOENT));
		}
		namespace_lock();
		struct vfsmount *mnt = lookup_mnt(path);
		if (!mnt) {
			struct mountpoint *mp = lookup_mountpoint(dentry);
			if (!mp)
				mp = new_mountpoint(dentry);
			if (IS_ERR(mp)) {
				namespace_unlock();
				mutex_unlock(&dentry->d_inode->i_mutex);
			}
			return mp;
		}
		/* Something is mounted here already: stack on top of it. */
		namespace_unlock();
		mutex_unlock(&path->dentry->d_inode->i_mutex);
		path_put(path);
		path->mnt = mnt;
		dentry = path->dentry = dget(mnt->mnt_root);
	}
}

void unlock_mount(struct mountpoint *mp)
	__no_thread_safety_because("releases what lock_mount returned with")
{
	struct dentry *dentry = mp->m_dentry;
	put_mountpoint(mp);
	namespace_unlock();
	mutex_unlock(&dentry->d_inode->i_mutex);
}

void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child)
{
	mp->m_count++;
	mnt_add_count(mnt, 1);	/* the child's hold on its parent */
	child->mnt_mountpoint = dget(mp->m_dentry);
	child->mnt_parent = mnt;
	child->mnt_mp = mp;
	hlist_add_head(&child->mnt_mp_list, &mp->m_list);
}

void touch_mnt_namespace(struct mnt_namespace *ns)
{
	if (ns) {
		ns->event = ++event;
		wake_up_interruptible(&ns->poll);
	}
}

struct mount *next_mnt(struct mount *p, struct mount *root)
{
	struct list_head *next = p->mnt_mounts.next;
	if (next == &p->mnt_mounts) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, struct mount, mnt_child);
}

int mnt_alloc_group_id(struct mount *mnt)
{
	if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
		return -ENOMEM;
	int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
	if (!res)
		mnt_group_start = mnt->mnt_group_id + 1;
	return res;
}

void mnt_release_group_id(struct mount *mnt)
{
	int id = mnt->mnt_group_id;
	ida_remove(&mnt_group_ida, id);
	if (mnt_group_start > id)
		mnt_group_start = id;
	mnt->mnt_group_id = 0;
}

void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
	for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt))
		if (p->mnt_group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
}

int invent_group_ids(struct mount *mnt, bool recurse)
{
	for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
		if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
			int err = mnt_alloc_group_id(p);
			if (err) {
				cleanup_group_ids(mnt, p);
				return err;
			}
		}
	}
	return 0;
}

int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt, struct mountpoint *dest_mp,
			 struct path *parent_path)
	__no_thread_safety_because("mount_lock is taken on either branch of the propagation test")
{
	struct hlist_head tree_list = HLIST_HEAD_INIT;
	int err;
	if (IS_MNT_SHARED(dest_mnt)) {
		err = invent_group_ids(source_mnt, true);
		if (err)
			return err;
		err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
		lock_mount_hash();
		if (err) {
			while (!hlist_empty(&tree_list)) {
				struct mount *child = hlist_entry(tree_list.first, struct mount, mnt_hash);
				umount_tree(child, UMOUNT_SYNC);
			}
			unlock_mount_hash();
			cleanup_group_ids(source_mnt, nullptr);
			return err;
		}
		for (struct mount *p = source_mnt; p; p = next_mnt(p, source_mnt))
			set_mnt_shared(p);
	} else {
		lock_mount_hash();
	}
	if (parent_path) {
		detach_mnt(source_mnt, parent_path);
		attach_mnt(source_mnt, dest_mnt, dest_mp);
		touch_mnt_namespace(source_mnt->mnt_ns);
	} else {
		mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
		commit_tree(source_mnt, nullptr);
	}
	struct hlist_node *n;
	struct mount *child;
	hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
		hlist_del_init(&child->mnt_hash);
		struct mount *q = __lookup_mnt_last(&child->mnt_parent->mnt, child->mnt_mountpoint);
		commit_tree(child, q);
	}
	unlock_mount_hash();
	return 0;
}

int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp)
{
	if (mnt->mnt.mnt_sb->s_flags & MS_NOUSER)
		return -EINVAL;
	if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
		return -ENOTDIR;
	return attach_recursive_mnt(mnt, p, mp, nullptr);
}

void umount_tree(struct mount *mnt, int how)
{
	LIST_HEAD(tmp_list);
	struct mount *p;

	if (how & UMOUNT_PROPAGATE)
		propagate_mount_unlock(mnt);

	/* Gather the subtree, then hide it from the children lists. */
	for (p = mnt; p; p = next_mnt(p, mnt)) {
		mnt_flags_set(p, p->mnt.mnt_flags | MNT_UMOUNT);
		list_move(&p->mnt_list, &tmp_list);
	}
	list_for_each_entry(p, &tmp_list, mnt_list)
		list_del_init(&p->mnt_child);

	if (how & UMOUNT_PROPAGATE)
		(void)propagate_umount(&tmp_list);

	while (!list_empty(&tmp_list)) {
		p = list_first_entry(&tmp_list, struct mount, mnt_list);
		list_del_init(&p->mnt_expire);
		list_del_init(&p->mnt_list);
		__touch_mnt_namespace(p->mnt_ns);
		__atomic_store_n(&p->mnt_ns, nullptr, __ATOMIC_RELEASE);
		if (how & UMOUNT_SYNC)
			mnt_flags_set(p, p->mnt.mnt_flags | MNT_SYNC_UMOUNT);

		bool disconnect = disconnect_mount(p, how);
		pin_insert_group(&p->mnt_umount, &p->mnt_parent->mnt, disconnect ? &unmounted : nullptr);
		if (mnt_has_parent(p)) {
			mnt_add_count(p->mnt_parent, -1);
			if (!disconnect)
				list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
			else
				umount_mnt(p);
		}
		change_mnt_propagation(p, MS_PRIVATE);
	}
}

void __detach_mounts(struct dentry *dentry)
{
	namespace_lock();
	struct mountpoint *mp = lookup_mountpoint(dentry);
	if (IS_ERR_OR_NULL(mp)) {
		namespace_unlock();
		return;
	}
	lock_mount_hash();
	while (!hlist_empty(&mp->m_list)) {
		struct mount *mnt = hlist_entry(mp->m_list.first, struct mount, mnt_mp_list);
		if (mnt->mnt.mnt_flags & MNT_UMOUNT) {
			/* Left connected under a parent that is going away: let it go now. */
			pin_insert_group(&mnt->mnt_umount, nullptr, &unmounted);
			umount_mnt(mnt);
		} else {
			umount_tree(mnt, UMOUNT_CONNECTED);
		}
	}
	unlock_mount_hash();
	put_mountpoint(mp);
	namespace_unlock();
}

struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
	struct super_block *sb = old->mnt.mnt_sb;
	struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return static_cast<struct mount *>(ERR_PTR(-ENOMEM));

	if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
		mnt->mnt_group_id = 0;	/* not a peer of the original */
	else
		mnt->mnt_group_id = old->mnt_group_id;
	if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
		int err = mnt_alloc_group_id(mnt);
		if (err) {
			mnt_free_id(mnt);
			free_vfsmnt(mnt);
			return static_cast<struct mount *>(ERR_PTR(err));
		}
	}

	int flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED);
	if (flag & CL_UNPRIVILEGED) {
		/* An unprivileged copy may not loosen what it was given. */
		flags |= MNT_LOCK_ATIME;
		if (flags & MNT_READONLY)
			flags |= MNT_LOCK_READONLY;
		if (flags & MNT_NODEV)
			flags |= MNT_LOCK_NODEV;
		if (flags & MNT_NOSUID)
			flags |= MNT_LOCK_NOSUID;
		if (flags & MNT_NOEXEC)
			flags |= MNT_LOCK_NOEXEC;
		/* Nor reveal what lies under it. */
		if (!(flag & CL_EXPIRE) || list_empty(&old->mnt_expire))
			flags |= MNT_LOCKED;
	}
	mnt->mnt.mnt_flags = flags;

	atomic_inc(&sb->s_active);
	mnt->mnt.mnt_sb = sb;
	mnt->mnt.mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt.mnt_root;
	mnt->mnt_parent = mnt;
	lock_mount_hash();
	list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
	unlock_mount_hash();

	if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (IS_MNT_SLAVE(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	}
	if (flag & CL_MAKE_SHARED)
		mnt->mnt.mnt_flags = (mnt->mnt.mnt_flags & ~MNT_UNBINDABLE) | MNT_SHARED;

	if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
		list_add(&mnt->mnt_expire, &old->mnt_expire);
	return mnt;
}

struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag)
{
	if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
		return static_cast<struct mount *>(ERR_PTR(-EINVAL));
	if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
		return static_cast<struct mount *>(ERR_PTR(-EINVAL));

	struct mount *res, *q;
	res = q = clone_mnt(mnt, dentry, flag);
	if (IS_ERR(q))
		return q;
	q->mnt_mountpoint = mnt->mnt_mountpoint;

	struct mount *p = mnt;
	struct mount *r;
	list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(r->mnt_mountpoint, dentry))
			continue;
		for (struct mount *s = r; s; s = next_mnt(s, r)) {
			if ((!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) ||
			    (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root))) {
				s = skip_mnt_tree(s);
				continue;
			}
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			struct mount *parent = q;
			q = clone_mnt(p, p->mnt.mnt_root, flag);
			if (IS_ERR(q)) {
				lock_mount_hash();
				umount_tree(res, UMOUNT_SYNC);
				unlock_mount_hash();
				return q;
			}
			lock_mount_hash();
			list_add_tail(&q->mnt_list, &res->mnt_list);
			mnt_set_mountpoint(parent, p->mnt_mp, q);
			struct mount *t = nullptr;
			if (!list_empty(&parent->mnt_mounts)) {
				t = list_last_entry(&parent->mnt_mounts, struct mount, mnt_child);
				if (t->mnt_mp != p->mnt_mp)
					t = nullptr;
			}
			attach_shadowed(q, parent, t);
			unlock_mount_hash();
		}
	}
	return res;
}

struct mnt_namespace *create_mnt_ns(struct vfsmount *m)
{
	struct mnt_namespace *ns = alloc_mnt_ns();
	if (IS_ERR(ns)) {
		/* The caller handed mnt over: without a namespace to hold it, it goes. */
		mntput(m);
		return ns;
	}
	struct mount *mnt = real_mount(m);
	mnt->mnt_ns = ns;
	ns->root = mnt;
	list_add(&mnt->mnt_list, &ns->list);
	return ns;
}

struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *,
				  struct fs_struct *new_fs)
{
	get_mnt_ns(ns);
	if (!(flags & CLONE_NEWNS))
		return ns;
	struct mnt_namespace *old_ns = ns;
	struct mnt_namespace *new_ns = alloc_mnt_ns();
	if (IS_ERR(new_ns)) {
		put_mnt_ns(old_ns);
		return new_ns;
	}

	namespace_lock();
	struct mount *old = old_ns->root;
	struct mount *new_root = copy_tree(old, old->mnt.mnt_root, CL_COPY_UNBINDABLE | CL_EXPIRE);
	if (IS_ERR(new_root)) {
		namespace_unlock();
		free_mnt_ns(new_ns);
		put_mnt_ns(old_ns);
		return ERR_CAST<struct mnt_namespace>(new_root);
	}
	new_ns->root = new_root;
	list_add_tail(&new_ns->list, &new_root->mnt_list);

	/*
	 * The copy has the old tree's shape, less the mounts copy_tree
	 * skipped: walk both in step, moving the new task's root and
	 * directory onto the copies of their mounts.
	 */
	struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	struct mount *p = old, *q = new_root;
	while (p) {
		q->mnt_ns = new_ns;
		if (new_fs) {
			if (&p->mnt == new_fs->root.mnt) {
				new_fs->root.mnt = mntget(&q->mnt);
				rootmnt = &p->mnt;
			}
			if (&p->mnt == new_fs->pwd.mnt) {
				new_fs->pwd.mnt = mntget(&q->mnt);
				pwdmnt = &p->mnt;
			}
		}
		p = next_mnt(p, old);
		q = next_mnt(q, new_root);
		if (!q)
			break;
		while (p && p->mnt.mnt_root != q->mnt.mnt_root)
			p = next_mnt(p, old);
	}
	namespace_unlock();

	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	put_mnt_ns(old_ns);
	return new_ns;
}

bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
	while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
	lock_mount_hash();
	bool res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
	unlock_mount_hash();
	return res;
}

bool current_chrooted(void)
{
	struct mnt_namespace *ns = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
	if (!ns)
		return false;
	struct path ns_root = { .mnt = &ns->root->mnt, .dentry = ns->root->mnt.mnt_root };
	path_get(&ns_root);
	while ((dentry_flags(ns_root.dentry) & DENTRY_MOUNTED) && follow_down_one(&ns_root))
		;
	struct path fs_root;
	get_fs_root(current->fs, &fs_root);
	bool chrooted = !path_equal(&fs_root, &ns_root);
	path_put(&fs_root);
	path_put(&ns_root);
	return chrooted;
}

int may_umount_tree(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);
	int actual_refs = 0, minimum_refs = 0;
	lock_mount_hash();
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
		actual_refs += mnt_get_count(p);
		minimum_refs += 2;
	}
	unlock_mount_hash();
	return actual_refs <= minimum_refs;
}

void put_mnt_ns(struct mnt_namespace *ns)
{
	if (!atomic_dec_and_test(&ns->count))
		return;
	namespace_lock();
	lock_mount_hash();
	umount_tree(ns->root, UMOUNT_SYNC);
	unlock_mount_hash();
	namespace_unlock();
	free_mnt_ns(ns);
}

/*
 * The first mount is rootfs, the root of the first namespace and of the
 * initial task, whose root and working directory every later task
 * inherits.  It may never be unmounted or moved from under the namespace.
 */
static void __init init_mount_tree(void)
{
	struct fs_type *type = get_fs_type("rootfs");
	if (!type)
		panic("Can't find rootfs type");
	struct vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
	put_filesystem(type);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	struct mnt_namespace *ns = create_mnt_ns(mnt);
	if (IS_ERR(ns))
		panic("Can't allocate initial namespace");
	init_task.nsproxy->mnt_ns = ns;
	get_mnt_ns(ns);
	mnt->mnt_flags |= MNT_LOCKED;
	struct path root = { .mnt = mnt, .dentry = mnt->mnt_root };
	set_fs_pwd(current->fs, &root);
	set_fs_root(current->fs, &root);
}

void __init mnt_init(void)
{
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
	mount_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
		"Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, 0, &m_hash_shift, &m_hash_mask, 0, 0));
	mountpoint_hashtable = static_cast<struct hlist_head *>(
		alloc_large_system_hash("Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, 0,
					&mp_hash_shift, &mp_hash_mask, 0, 0));
	if (!mount_hashtable || !mountpoint_hashtable)
		panic("Failed to allocate mount hash table\n");
	for (unsigned int u = 0; u <= m_hash_mask; u++)
		INIT_HLIST_HEAD(&mount_hashtable[u]);
	for (unsigned int u = 0; u <= mp_hash_mask; u++)
		INIT_HLIST_HEAD(&mountpoint_hashtable[u]);
	ida_init(&mnt_id_ida);
	ida_init(&mnt_group_ida);
	INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
	/* The tree behind sysfs: kobjects are added from the first initcalls on. */
	kernfs_init();
	if (int err = sysfs_init())
		panic("%s: sysfs_init error: %d\n", __func__, err);
	/* FIXME: the "fs" sysfs object comes with its layer. */
	if (int err = init_rootfs())
		panic("%s: init_rootfs error: %d\n", __func__, err);
	init_mount_tree();
	nsfs_init();
}

} // extern "C"

/*
 * The calls that change the tree: mount(2) with its five operations,
 * the umount calls, pivot_root, adding a new mount (also for automounts)
 * and the expiry of automounted mounts.
 */
namespace {

struct mnt_namespace *current_mnt_ns(void)
{
	struct nsproxy *nsp = current->nsproxy;
	return nsp ? nsp->mnt_ns : nullptr;
}

/* The mount is in the caller's namespace. */
bool check_mnt(struct mount *mnt) { return mnt->mnt_ns && mnt->mnt_ns == current_mnt_ns(); }

bool may_mount(void)
{
	struct mnt_namespace *ns = current_mnt_ns();
	return ns_capable(ns ? ns->user_ns : &init_user_ns, CAP_SYS_ADMIN);
}

bool d_is_symlink(struct dentry *dentry) { return (dentry_flags(dentry) & DENTRY_TYPE_MASK) == DENTRY_TYPE_SYMLINK; }

/* A mount-namespace file of a namespace not newer than the caller's: binding it would make a loop. */
bool mnt_ns_loop(struct dentry *dentry)
{
	struct mnt_namespace *ns = mnt_ns_of_file(dentry);
	struct mnt_namespace *own = current_mnt_ns();
	return ns && own && own->seq >= ns->seq;
}

/* namespace_sem held (lock_mount took it). */
bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
	struct mount *child;
	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(child->mnt_mountpoint, dentry))
			continue;
		if (child->mnt.mnt_flags & MNT_LOCKED)
			return true;
	}
	return false;
}

bool tree_contains_unbindable(struct mount *mnt)
{
	for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
		if (IS_MNT_UNBINDABLE(p))
			return true;
	return false;
}

/* The mount's own read-only state; the super block's stays as it is. */
int change_mount_flags(struct vfsmount *mnt, unsigned long ms_flags)
{
	bool readonly_request = ms_flags & MS_RDONLY;
	if (readonly_request == ((mnt_flags_of(real_mount(mnt)) & MNT_READONLY) != 0))
		return 0;
	if (readonly_request)
		return mnt_make_readonly(real_mount(mnt));
	mnt_make_writable(real_mount(mnt));
	return 0;
}

int do_remount(struct path *path, unsigned long flags, int mnt_flags, void *data)
{
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount *mnt = real_mount(path->mnt);
	if (!check_mnt(mnt))
		return -EINVAL;
	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	/* What a less privileged copy was given may not be taken back. */
	int old = mnt_flags_of(mnt);
	if ((old & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return -EPERM;
	if ((old & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
		return -EPERM;
	if ((old & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return -EPERM;
	if ((old & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return -EPERM;
	if ((old & MNT_LOCK_ATIME) && (old & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK))
		return -EPERM;

	int err;
	down_write(&sb->s_umount);
	if (flags & MS_BIND)
		err = change_mount_flags(path->mnt, flags);
	else if (!ns_capable(mnt->mnt_ns->user_ns, CAP_SYS_ADMIN))
		err = -EPERM;
	else
		err = do_remount_sb(sb, (int)flags, data, 0);
	if (!err) {
		lock_mount_hash();
		mnt_flags_set(mnt, (mnt_flags & MNT_USER_SETTABLE_MASK) | (mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK));
		touch_mnt_namespace(mnt->mnt_ns);
		unlock_mount_hash();
	}
	up_write(&sb->s_umount);
	return err;
}

int do_loopback(struct path *path, const char *old_name, bool recurse)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path;
	int err = kern_path(old_name, LK_FOLLOW | LK_AUTOMOUNT, &old_path);
	if (err)
		return err;
	err = -EINVAL;
	if (mnt_ns_loop(old_path.dentry))
		goto out;

	{
		struct mountpoint *mp = lock_mount(path);
		if (IS_ERR(mp)) {
			err = PTR_ERR(mp);
			goto out;
		}
		struct mount *old = real_mount(old_path.mnt);
		struct mount *parent = real_mount(path->mnt);
		struct mount *mnt;
		err = -EINVAL;
		if (IS_MNT_UNBINDABLE(old))
			goto out2;
		if (!check_mnt(parent))
			goto out2;
		if (!check_mnt(old) && !mnt_ns_of_file(old_path.dentry))
			goto out2;
		/* A plain bind would uncover what locked mounts hide. */
		if (!recurse && has_locked_children(old, old_path.dentry))
			goto out2;
		if (recurse)
			mnt = copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE);
		else
			mnt = clone_mnt(old, old_path.dentry, 0);
		if (IS_ERR(mnt)) {
			err = PTR_ERR(mnt);
			goto out2;
		}
		lock_mount_hash();
		mnt_flags_set(mnt, mnt->mnt.mnt_flags & ~MNT_LOCKED);
		unlock_mount_hash();
		err = graft_tree(mnt, parent, mp);
		if (err) {
			lock_mount_hash();
			umount_tree(mnt, UMOUNT_SYNC);
			unlock_mount_hash();
		}
out2:
		unlock_mount(mp);
	}
out:
	path_put(&old_path);
	return err;
}

/* The one propagation type a change names, or 0. */
int flags_to_propagation_type(unsigned long ms_flags)
{
	unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);
	if (!type || (type & (type - 1)) || (type & ~(unsigned long)(MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)))
		return 0;
	return (int)type;
}

int do_change_type(struct path *path, unsigned long ms_flags)
{
	struct mount *mnt = real_mount(path->mnt);
	bool recurse = ms_flags & MS_REC;
	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	int type = flags_to_propagation_type(ms_flags);
	if (!type)
		return -EINVAL;
	namespace_lock();
	int err = 0;
	if (type == MS_SHARED)
		err = invent_group_ids(mnt, recurse);
	if (!err) {
		lock_mount_hash();
		for (struct mount *m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
			change_mnt_propagation(m, type);
		unlock_mount_hash();
	}
	namespace_unlock();
	return err;
}

int do_move_mount(struct path *path, const char *old_name)
{
	if (!old_name || !*old_name)
		return -EINVAL;
	struct path old_path, parent_path;
	int err = kern_path(old_name, LK_FOLLOW, &old_path);
	if (err)
		return err;
	struct mountpoint *mp = lock_mount(path);
	if (IS_ERR(mp)) {
		err = PTR_ERR(mp);
		goto out;
	}
	{
		struct mount *old = real_mount(old_path.mnt);
		struct mount *p = real_mount(path->mnt);
		err = -EINVAL;
		if (!check_mnt(p) || !check_mnt(old))
			goto out1;
		if (old->mnt.mnt_flags & MNT_LOCKED)
			goto out1;
		if (old_path.dentry != old_path.mnt->mnt_root)
			goto out1;
		if (!mnt_has_parent(old))
			goto out1;
		if (d_is_dir(path->dentry) != d_is_dir(old_path.dentry))
			goto out1;
		/* Moving out of a shared parent would have to be propagated as an unmount. */
		if (IS_MNT_SHARED(old->mnt_parent))
			goto out1;
		if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
			goto out1;
		err = -ELOOP;
		for (; mnt_has_parent(p); p = p->mnt_parent)
			if (p == old)
				goto out1;
		err = attach_recursive_mnt(old, real_mount(path->mnt), mp, &parent_path);
		if (err)
			goto out1;
		/* A mount moved by hand is no longer the automounter's to expire. */
		list_del_init(&old->mnt_expire);
	}
out1:
	unlock_mount(mp);
	if (!err)
		path_put(&parent_path);
out:
	path_put(&old_path);
	return err;
}

/* "type.subtype": the part after the first dot names the instance's subtype. */
struct vfsmount *fs_set_subtype(struct vfsmount *mnt, const char *fstype)
{
	const char *subtype = strchr(fstype, '.');
	int err = -EINVAL;
	if (subtype) {
		subtype++;
		if (!subtype[0])
			goto err;
	} else {
		subtype = "";
	}
	mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
	err = -ENOMEM;
	if (!mnt->mnt_sb->s_subtype)
		goto err;
	return mnt;
err:
	mntput(mnt);
	return static_cast<struct vfsmount *>(ERR_PTR(err));
}

int do_add_mount_locked(struct mount *newmnt, struct path *path, int mnt_flags)
{
	mnt_flags &= ~MNT_INTERNAL_FLAGS;
	struct mountpoint *mp = lock_mount(path);
	if (IS_ERR(mp))
		return PTR_ERR(mp);
	struct mount *parent = real_mount(path->mnt);
	int err = -EINVAL;
	if (!check_mnt(parent)) {
		/* Only an automount may go below a mount of another namespace, one still mounted. */
		if (!(mnt_flags & MNT_SHRINKABLE))
			goto unlock;
		if (!parent->mnt_ns)
			goto unlock;
	}
	err = -EBUSY;
	if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
		goto unlock;
	err = -EINVAL;
	if (d_is_symlink(newmnt->mnt.mnt_root))
		goto unlock;
	lock_mount_hash();
	mnt_flags_set(newmnt, mnt_flags);
	unlock_mount_hash();
	err = graft_tree(newmnt, parent, mp);
unlock:
	unlock_mount(mp);
	return err;
}

int do_new_mount(struct path *path, const char *fstype, unsigned long flags, int mnt_flags, const char *name,
		 void *data)
{
	if (!fstype)
		return -EINVAL;
	struct fs_type *type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;
	struct vfsmount *mnt = vfs_kern_mount(type, (int)flags, name, data);
	if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
		mnt = fs_set_subtype(mnt, fstype);
	put_filesystem(type);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	int err = do_add_mount_locked(real_mount(mnt), path, mnt_flags);
	if (err)
		mntput(mnt);
	return err;
}

/*
 * Shrinkable mounts of parent's subtree without children and unused,
 * moved to graveyard; a shrinkable mount with children is searched first.
 */
int select_submounts(struct mount *parent, struct list_head *graveyard) __requires(mount_lock.lock)
{
	struct mount *this_parent = parent;
	struct list_head *next;
	int found = 0;
repeat:
	next = this_parent->mnt_mounts.next;
resume:
	while (next != &this_parent->mnt_mounts) {
		struct list_head *tmp = next;
		struct mount *mnt = list_entry(tmp, struct mount, mnt_child);
		next = tmp->next;
		if (!(mnt->mnt.mnt_flags & MNT_SHRINKABLE))
			continue;
		if (!list_empty(&mnt->mnt_mounts)) {
			this_parent = mnt;
			goto repeat;
		}
		if (!propagate_mount_busy(mnt, 1)) {
			list_move_tail(&mnt->mnt_expire, graveyard);
			found++;
		}
	}
	if (this_parent != parent) {
		next = this_parent->mnt_child.next;
		this_parent = this_parent->mnt_parent;
		goto resume;
	}
	return found;
}

void shrink_submounts(struct mount *mnt) __requires(mount_lock.lock)
{
	LIST_HEAD(graveyard);
	while (select_submounts(mnt, &graveyard)) {
		while (!list_empty(&graveyard)) {
			struct mount *m = list_first_entry(&graveyard, struct mount, mnt_expire);
			touch_mnt_namespace(m->mnt_ns);
			umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
		}
	}
}

bool is_caller_root(struct mount *mnt)
{
	struct path root;
	get_fs_root(current->fs, &root);
	bool res = root.mnt == &mnt->mnt;
	path_put(&root);
	return res;
}

int do_umount(struct mount *mnt, int flags)
{
	struct super_block *sb = mnt->mnt.mnt_sb;
	int retval;

	if (flags & MNT_EXPIRE) {
		if (is_caller_root(mnt) || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		/* Its parent's hold and ours: anything more is a user. */
		lock_mount_hash();
		bool busy = mnt_get_count(mnt) != 2;
		unlock_mount_hash();
		if (busy)
			return -EBUSY;
		if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST))
			return -EAGAIN;
	}

	if ((flags & MNT_FORCE) && sb->s_op && sb->s_op->umount_begin)
		sb->s_op->umount_begin(sb);

	/* The caller's own root is only made read-only, unless it asked to detach it. */
	if (is_caller_root(mnt) && !(flags & MNT_DETACH)) {
		if (!ns_capable(mnt->mnt_ns->user_ns, CAP_SYS_ADMIN))
			return -EPERM;
		retval = 0;
		down_write(&sb->s_umount);
		if (!(sb->s_flags & MS_RDONLY))
			retval = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
		up_write(&sb->s_umount);
		return retval;
	}

	namespace_lock();
	lock_mount_hash();
	event++;
	if (flags & MNT_DETACH) {
		if (!list_empty(&mnt->mnt_list))
			umount_tree(mnt, UMOUNT_PROPAGATE);
		retval = 0;
	} else {
		shrink_submounts(mnt);
		retval = -EBUSY;
		if (!propagate_mount_busy(mnt, 2)) {
			if (!list_empty(&mnt->mnt_list))
				umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
			retval = 0;
		}
	}
	unlock_mount_hash();
	namespace_unlock();
	return retval;
}

/* The option page: up to one page, shorter when user space ends or a byte faults first; zero-filled. */
int copy_mount_options(user_ptr<> data, char **where)
{
	*where = nullptr;
	if (!data.uaddr())
		return 0;
	char *copy = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
	if (!copy)
		return -ENOMEM;
	unsigned long size = data.uaddr() < TASK_SIZE ? TASK_SIZE - data.uaddr() : 0;
	if (size > PAGE_SIZE)
		size = PAGE_SIZE;
	unsigned long i = size ? size - copy_from_user(copy, data, size) : 0;
	/* A short copy may stop before the first byte that faults: finish byte by byte. */
	while (i < size && !copy_from_user(copy + i, data + i, 1))
		i++;
	if (!i) {
		free_page(reinterpret_cast<unsigned long>(copy));
		return -EFAULT;
	}
	if (i != PAGE_SIZE)
		memset(copy + i, 0, PAGE_SIZE - i);
	copy[PAGE_SIZE - 1] = 0;
	*where = copy;
	return 0;
}

/* A string argument of at most one page with its NUL; none for a null pointer. */
int copy_mount_string(user_ptr<const char> data, char **where)
{
	*where = nullptr;
	if (!data.uaddr())
		return 0;
	char *s = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	long len = strncpy_from_user(s, data, PAGE_SIZE);
	if (len < 0 || len >= (long)PAGE_SIZE) {
		kfree(s);
		return len < 0 ? (int)len : -EINVAL;
	}
	*where = s;
	return 0;
}

} // namespace

extern "C" {

long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
	      void *data_page)
{
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;

	struct path path;
	int retval = kern_path(dir_name, LK_FOLLOW, &path);
	if (retval)
		return retval;
	if (!may_mount()) {
		path_put(&path);
		return -EPERM;
	}

	int mnt_flags = 0;
	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;
	/* A remount that names no access-time mode keeps the mount's. */
	if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= mnt_flags_of(real_mount(path.mnt)) & MNT_ATIME_MASK;
	}

	flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_BORN | MS_NOATIME | MS_NODIRATIME |
		   MS_RELATIME | MS_KERNMOUNT | MS_STRICTATIME);

	if (flags & MS_REMOUNT)
		retval = do_remount(&path, flags & ~MS_REMOUNT, mnt_flags, data_page);
	else if (flags & MS_BIND)
		retval = do_loopback(&path, dev_name, flags & MS_REC);
	else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		retval = do_change_type(&path, flags);
	else if (flags & MS_MOVE)
		retval = do_move_mount(&path, dev_name);
	else
		retval = do_new_mount(&path, type_page, flags, mnt_flags, dev_name, data_page);
	path_put(&path);
	return retval;
}

long SyS_mount(unsigned long dev_name, unsigned long dir_name, unsigned long type, unsigned long flags,
	       unsigned long data)
{
	char *kernel_type, *kernel_dev, *options;
	int ret = copy_mount_string(user_ptr<const char>(type), &kernel_type);
	if (ret < 0)
		return ret;
	ret = copy_mount_string(user_ptr<const char>(dev_name), &kernel_dev);
	if (ret < 0)
		goto out_dev;
	ret = copy_mount_options(user_ptr<>(data), &options);
	if (ret < 0)
		goto out_data;
	{
		struct filename *dir = getname(user_ptr<const char>(dir_name));
		if (IS_ERR(dir)) {
			ret = PTR_ERR(dir);
		} else {
			ret = (int)do_mount(kernel_dev, dir->name, kernel_type, flags, options);
			putname(dir);
		}
	}
	free_page(reinterpret_cast<unsigned long>(options));
out_data:
	kfree(kernel_dev);
out_dev:
	kfree(kernel_type);
	return ret;
}

long SyS_umount(unsigned long name, int flags)
{
	if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
		return -EINVAL;
	if (!may_mount())
		return -EPERM;
	unsigned int lookup_flags = (flags & UMOUNT_NOFOLLOW) ? 0 : LK_FOLLOW;
	struct path path;
	int retval = user_path_mountpoint_at(AT_FDCWD, user_ptr<const char>(name), lookup_flags, &path);
	if (retval)
		return retval;
	struct mount *mnt = real_mount(path.mnt);
	retval = -EINVAL;
	if (path.dentry != path.mnt->mnt_root)
		goto dput_and_out;
	if (!check_mnt(mnt))
		goto dput_and_out;
	if (mnt->mnt.mnt_flags & MNT_LOCKED)
		goto dput_and_out;
	retval = -EPERM;
	if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
		goto dput_and_out;
	retval = do_umount(mnt, flags);
dput_and_out:
	dput(path.dentry);
	/* Our look-up is not a use: the expiry mark stays. */
	mntput_no_expire(mnt);
	return retval;
}

long SyS_oldumount(unsigned long name)
{
	return SyS_umount(name, 0);
}

long SyS_pivot_root(unsigned long new_root, unsigned long put_old)
{
	if (!may_mount())
		return -EPERM;
	struct path newp, old, root, parent_path, root_parent;
	struct mountpoint *old_mp, *root_mp;
	struct mount *new_mnt, *root_mnt, *old_mnt;
	int error = user_path_at(AT_FDCWD, user_ptr<const char>(new_root), LK_FOLLOW | LK_DIRECTORY, &newp);
	if (error)
		return error;
	error = user_path_at(AT_FDCWD, user_ptr<const char>(put_old), LK_FOLLOW | LK_DIRECTORY, &old);
	if (error)
		goto out1;
	get_fs_root(current->fs, &root);
	old_mp = lock_mount(&old);
	error = PTR_ERR(old_mp);
	if (IS_ERR(old_mp))
		goto out2;

	error = -EINVAL;
	new_mnt = real_mount(newp.mnt);
	root_mnt = real_mount(root.mnt);
	old_mnt = real_mount(old.mnt);
	if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) || IS_MNT_SHARED(root_mnt->mnt_parent))
		goto out4;
	if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
		goto out4;
	if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out4;
	error = -ENOENT;
	if (d_unlinked(newp.dentry))
		goto out4;
	error = -EBUSY;
	if (new_mnt == root_mnt || old_mnt == root_mnt)
		goto out4;
	error = -EINVAL;
	if (root.mnt->mnt_root != root.dentry)
		goto out4;
	if (!mnt_has_parent(root_mnt))
		goto out4;
	if (newp.mnt->mnt_root != newp.dentry)
		goto out4;
	if (!mnt_has_parent(new_mnt))
		goto out4;
	if (!is_path_reachable(old_mnt, old.dentry, &newp))
		goto out4;
	if (!is_path_reachable(new_mnt, newp.dentry, &root))
		goto out4;

	/* The old root's place outlives its detaching: the new root goes there. */
	root_mp = root_mnt->mnt_mp;
	root_mp->m_count++;
	lock_mount_hash();
	detach_mnt(new_mnt, &parent_path);
	detach_mnt(root_mnt, &root_parent);
	if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
		mnt_flags_set(new_mnt, new_mnt->mnt.mnt_flags | MNT_LOCKED);
		mnt_flags_set(root_mnt, root_mnt->mnt.mnt_flags & ~MNT_LOCKED);
	}
	attach_mnt(root_mnt, old_mnt, old_mp);
	attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
	touch_mnt_namespace(current_mnt_ns());
	list_del_init(&new_mnt->mnt_expire);
	unlock_mount_hash();
	chroot_fs_refs(&root, &newp);
	put_mountpoint(root_mp);
	error = 0;
out4:
	unlock_mount(old_mp);
	if (!error) {
		path_put(&root_parent);
		path_put(&parent_path);
	}
out2:
	path_put(&root);
	path_put(&old);
out1:
	path_put(&newp);
	return error;
}

long sys_mount(unsigned long dev_name, unsigned long dir_name, unsigned long type, unsigned long flags,
	       unsigned long data) __attribute__((alias("SyS_mount")));
long sys_umount(unsigned long name, int flags) __attribute__((alias("SyS_umount")));
long sys_oldumount(unsigned long name) __attribute__((alias("SyS_oldumount")));
long sys_pivot_root(unsigned long new_root, unsigned long put_old) __attribute__((alias("SyS_pivot_root")));

int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags)
{
	return do_add_mount_locked(newmnt, path, mnt_flags);
}

int finish_automount(struct vfsmount *m, struct path *path)
{
	struct mount *mnt = real_mount(m);
	int err;
	/* The automounter's reference and the one the walk gives back. */
	BUG_ON(count_of_mount(mnt) < 2);
	if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry) {
		err = -ELOOP;
		goto fail;
	}
	err = do_add_mount_locked(mnt, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
	if (!err)
		return 0;
fail:
	if (!list_empty(&mnt->mnt_expire)) {
		namespace_lock();
		list_del_init(&mnt->mnt_expire);
		namespace_unlock();
	}
	mntput(m);
	mntput(m);
	return err;
}

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
	namespace_lock();
	list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
	namespace_unlock();
}

void mark_mounts_for_expiry(struct list_head *mounts)
{
	if (list_empty(mounts))
		return;
	LIST_HEAD(graveyard);
	namespace_lock();
	lock_mount_hash();
	struct mount *mnt, *next;
	/* The first pass only marks; a mount still marked at the next one was not used between. */
	list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
		if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST) || propagate_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
		touch_mnt_namespace(mnt->mnt_ns);
		umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
	}
	unlock_mount_hash();
	namespace_unlock();
}

} // extern "C"

/*
 * Mount namespaces as namespace files, joining one (setns), and the
 * small services other subsystems use on mounts.
 */
namespace {

struct mnt_namespace *to_mnt_ns(struct ns_common *ns) { return container_of(ns, struct mnt_namespace, ns); }

struct ns_common *mntns_get(struct task_struct *task)
{
	struct mnt_namespace *ns = nullptr;
	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = nsproxy->mnt_ns;
		get_mnt_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

void mntns_put(struct ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

int mntns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct fs_struct *fs = current->fs;
	struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
	struct user_namespace *own = current->cred->user_ns;
	if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(own, CAP_SYS_CHROOT) ||
	    !ns_capable(own, CAP_SYS_ADMIN))
		return -EPERM;
	/* Tasks sharing our root and directory would be moved into it unasked. */
	if (fs->users != 1)
		return -EINVAL;

	get_mnt_ns(mnt_ns);
	struct mnt_namespace *old = nsproxy->mnt_ns;
	nsproxy->mnt_ns = mnt_ns;
	if (old)
		put_mnt_ns(old);

	struct path root = { .mnt = &mnt_ns->root->mnt, .dentry = mnt_ns->root->mnt.mnt_root };
	path_get(&root);
	while ((dentry_flags(root.dentry) & DENTRY_MOUNTED) && follow_down_one(&root))
		;
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

} // namespace

extern "C" {

constinit const struct proc_ns_operations mntns_operations = {
	.name = "mnt",
	.type = CLONE_NEWNS,
	.get = mntns_get,
	.put = mntns_put,
	.install = mntns_install,
};

struct mnt_namespace *mnt_ns_of_file(struct dentry *dentry)
{
	struct ns_common *ns = ns_of_dentry(dentry);
	return ns && ns->ops == &mntns_operations ? to_mnt_ns(ns) : nullptr;
}

bool our_mnt(struct vfsmount *mnt) { return check_mnt(real_mount(mnt)); }

bool __is_local_mountpoint(struct dentry *dentry)
{
	if (!(dentry_flags(dentry) & DENTRY_MOUNTED))
		return false;
	struct mnt_namespace *ns = current_mnt_ns();
	if (!ns)
		return false;
	bool found = false;
	down_read(&namespace_sem);
	struct mount *mnt;
	list_for_each_entry(mnt, &ns->list, mnt_list) {
		if (mnt->mnt_mountpoint == dentry) {
			found = true;
			break;
		}
	}
	up_read(&namespace_sem);
	return found;
}

struct vfsmount *collect_mounts(struct path *path)
{
	struct mount *tree;
	namespace_lock();
	if (!check_mnt(real_mount(path->mnt)))
		tree = static_cast<struct mount *>(ERR_PTR(-EINVAL));
	else
		tree = copy_tree(real_mount(path->mnt), path->dentry, CL_COPY_ALL | CL_PRIVATE);
	namespace_unlock();
	if (IS_ERR(tree))
		return ERR_CAST<struct vfsmount>(tree);
	return &tree->mnt;
}

void drop_collected_mounts(struct vfsmount *mnt)
{
	namespace_lock();
	lock_mount_hash();
	umount_tree(real_mount(mnt), UMOUNT_SYNC);
	unlock_mount_hash();
	namespace_unlock();
}

int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root)
{
	int res = f(root, arg);
	if (res)
		return res;
	struct mount *mnt;
	list_for_each_entry(mnt, &real_mount(root)->mnt_list, mnt_list) {
		res = f(&mnt->mnt, arg);
		if (res)
			return res;
	}
	return 0;
}

struct vfsmount *clone_private_mount(const struct path *path)
{
	struct mount *old_mnt = real_mount(path->mnt);
	if (IS_MNT_UNBINDABLE(old_mnt))
		return static_cast<struct vfsmount *>(ERR_PTR(-EINVAL));
	down_read(&namespace_sem);
	struct mount *new_mnt = clone_mnt(old_mnt, path->dentry, CL_PRIVATE);
	up_read(&namespace_sem);
	if (IS_ERR(new_mnt))
		return ERR_CAST<struct vfsmount>(new_mnt);
	return &new_mnt->mnt;
}

struct vfsmount *mnt_clone_internal(const struct path *path)
{
	struct mount *p = clone_mnt(real_mount(path->mnt), path->dentry, CL_PRIVATE);
	if (IS_ERR(p))
		return ERR_CAST<struct vfsmount>(p);
	lock_mount_hash();
	mnt_flags_set(p, p->mnt.mnt_flags | MNT_INTERNAL);
	unlock_mount_hash();
	return &p->mnt;
}

struct dentry *mount_subtree(struct vfsmount *mnt, const char *name)
	__no_thread_safety_because("returns with the super block's s_umount held, as a type's mount does")
{
	struct mnt_namespace *ns = create_mnt_ns(mnt);
	if (IS_ERR(ns))
		return ERR_CAST<struct dentry>(ns);
	struct path path;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, name, LK_FOLLOW | LK_AUTOMOUNT, &path);
	put_mnt_ns(ns);
	if (err)
		return static_cast<struct dentry *>(ERR_PTR(err));
	struct super_block *s = path.mnt->mnt_sb;
	atomic_inc(&s->s_active);
	mntput(path.mnt);
	down_write(&s->s_umount);
	return path.dentry;
}

int may_umount(struct vfsmount *mnt)
{
	down_read(&namespace_sem);
	lock_mount_hash();
	int ret = !propagate_mount_busy(real_mount(mnt), 2);
	unlock_mount_hash();
	up_read(&namespace_sem);
	return ret;
}

} // extern "C"
