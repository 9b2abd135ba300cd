/*
 * Super blocks: the search-or-create routine sget with which every
 * file-system type finds or makes its instance, the two reference counts
 * (active: mounted; passive: the record's memory), the mount and kill
 * helpers, the look-ups and walks over all instances, the shrinker that
 * trims each instance's dentry and inode LRUs, remounting and the
 * emergency read-only remount, anonymous device numbers, and freezing
 * with the writer levels.
 *
 * Locks: s_umount (a read-write semaphore) serialises mount, remount,
 * freeze and unmount of one instance, and is held shared by those who
 * need it alive; sb_lock (a spin lock, innermost) guards super_blocks,
 * every type's fs_supers, the passive counts and the hashed state.
 * Nothing sleeps under sb_lock: walkers pin their place with a passive
 * reference and drop it only after they moved on.  A new record's
 * s_umount is taken when the record is published, not when it is
 * allocated, so that sget never holds one instance's s_umount while it
 * waits for another's.
 *
 * Block-device instances (mount_bdev, kill_block_super and their sget
 * callbacks) wait for the block layer.  A new instance is on the no-op
 * backing device until its file system names another.
 */
#include <vexor/fs.h>
#include <vexor/backing-dev.h>
#include <vexor/bug.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/idr.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/workqueue.h>

extern "C" {
/* Services of the layers around super blocks (their owners' headers declare them too). */
void fsnotify_unmount_inodes(struct list_head *list);
void group_pin_kill(struct hlist_head *p);
int bdev_read_only(struct bdev *bdev);
void invalidate_bdev(struct bdev *bdev);

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);
int sysctl_vfs_cache_pressure = 100;
}

namespace {

constexpr super_operations default_op = {};

/* Guards the anonymous device numbers' allocator and its hint. */
DEFINE_SPINLOCK(unnamed_dev_lock);
constinit struct ida unnamed_dev_ida = {
	.idr = { .lock = __RAW_SPIN_LOCK_UNLOCKED(unnamed_dev_ida.idr.lock) },
};
/* The lowest number that may be free. */
int unnamed_dev_start = 1;

constexpr loff_t MAX_NON_LFS = 0x7fffffff;
/* How many objects the super-block shrinker asks for per call. */
constexpr long SUPER_SHRINK_BATCH = 1024;

int frozen_level(const struct super_block *sb)
{
	return __atomic_load_n(&sb->s_writers.frozen, __ATOMIC_RELAXED);
}

void set_frozen_level(struct super_block *sb, int level)
{
	__atomic_store_n(&sb->s_writers.frozen, level, __ATOMIC_RELAXED);
	smp_wmb();
}

/* (x / d) * n + ((x % d) * n) / d: x * n / d without the overflow of x * n. */
unsigned long mult_frac(unsigned long x, unsigned long n, unsigned long d)
{
	return (x / d) * n + ((x % d) * n) / d;
}

unsigned long vfs_pressure_ratio(unsigned long val)
{
	return mult_frac(val, (unsigned long)sysctl_vfs_cache_pressure, 100);
}

/*
 * The shrinker's count: the instance's LRUs and the file system's own
 * cached objects.  Takes no lock of the super block: the shrinker is
 * registered only while the LRUs exist.
 */
unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	unsigned long total = 0;
	if (sb->s_op && sb->s_op->nr_cached_objects)
		total = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
	total += list_lru_count_node(&sb->s_dentry_lru, sc->nid);
	total += list_lru_count_node(&sb->s_inode_lru, sc->nid);
	return vfs_pressure_ratio(total);
}

/*
 * The shrinker's scan: dentries first (they pin inodes), then inodes,
 * then the file system's objects, each in proportion to its share.
 * Never waits for s_umount, and never enters a file system for an
 * allocation that forbids it.
 */
unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
	if (!(sc->gfp_mask & __GFP_FS))
		return SHRINK_STOP;
	if (!trylock_super(sb))
		return SHRINK_STOP;

	unsigned long fs_objects = 0;
	if (sb->s_op->nr_cached_objects)
		fs_objects = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
	unsigned long inodes = list_lru_count_node(&sb->s_inode_lru, sc->nid);
	unsigned long dentries = list_lru_count_node(&sb->s_dentry_lru, sc->nid);
	unsigned long total_objects = dentries + inodes + fs_objects + 1;
	if (!total_objects)
		total_objects = 1;

	const unsigned long nr = sc->nr_to_scan;
	dentries = mult_frac(nr, dentries, total_objects);
	inodes = mult_frac(nr, inodes, total_objects);
	fs_objects = mult_frac(nr, fs_objects, total_objects);

	/* Pruning dentries releases their inodes onto the inode LRU. */
	sc->nr_to_scan = dentries + 1;
	unsigned long freed = (unsigned long)prune_dcache_sb(sb, sc);
	sc->nr_to_scan = inodes + 1;
	freed += (unsigned long)prune_icache_sb(sb, sc);
	if (fs_objects) {
		sc->nr_to_scan = fs_objects + 1;
		freed += (unsigned long)sb->s_op->free_cached_objects(sb, sc);
	}
	up_read(&sb->s_umount);
	return freed;
}

void destroy_super_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct super_block, rcu));
}

/* Frees a record that nobody can reach any more (it is on no list); never sleeps. */
void destroy_super(struct super_block *s)
{
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		percpu_counter_destroy(&s->s_writers.counter[i]);
	WARN_ON(!list_empty(&s->s_mounts));
	kfree(s->s_subtype);
	kfree(s->s_options);
	call_rcu_sched(&s->rcu, destroy_super_rcu);
}

/* A new record, unlocked and on no list; null when memory is short. */
struct super_block *alloc_super(int flags)
{
	auto *s = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_USER));
	if (!s)
		return nullptr;
	INIT_LIST_HEAD(&s->s_list);
	INIT_LIST_HEAD(&s->s_mounts);
	for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
		if (percpu_counter_init(&s->s_writers.counter[i], 0, GFP_KERNEL) < 0)
			goto fail;
	}
	init_waitqueue_head(&s->s_writers.wait);
	init_waitqueue_head(&s->s_writers.wait_unfrozen);
	s->s_flags = (unsigned long)(unsigned int)flags;
	INIT_HLIST_NODE(&s->s_instances);
	INIT_HLIST_BL_HEAD(&s->s_anon);
	s->s_bdi = &noop_backing_dev_info;
	INIT_LIST_HEAD(&s->s_inodes);
	if (list_lru_init(&s->s_dentry_lru))
		goto fail;
	if (list_lru_init(&s->s_inode_lru))
		goto fail;
	init_rwsem(&s->s_umount);
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	mutex_init(&s->s_vfs_rename_mutex);
	mutex_init(&s->s_dquot.dqio_mutex);
	mutex_init(&s->s_dquot.dqonoff_mutex);
	s->s_maxbytes = MAX_NON_LFS;
	s->s_op = &default_op;
	s->s_time_gran = 1000000000;
	s->cleancache_poolid = -1;
	s->s_shrink.count_objects = super_cache_count;
	s->s_shrink.scan_objects = super_cache_scan;
	s->s_shrink.seeks = DEFAULT_SEEKS;
	s->s_shrink.batch = SUPER_SHRINK_BATCH;
	s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
	INIT_LIST_HEAD(&s->s_shrink.list);
	return s;
fail:
	destroy_super(s);
	return nullptr;
}

/* Walks all instances as iterate_supers does, with s_umount taken as excl says. */
template <typename Fn>
void walk_supers(struct fs_type *type, bool excl, Fn &&fn)
	__no_thread_safety_because("the walk drops and retakes sb_lock around each instance")
{
	struct super_block *p = nullptr;
	spin_lock(&sb_lock);
	struct list_head *head = &super_blocks;
	for (struct list_head *pos = head->next; pos != head; pos = pos->next) {
		struct super_block *sb = list_entry(pos, struct super_block, s_list);
		if (hlist_unhashed(&sb->s_instances))
			continue;
		if (type && sb->s_type != type)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);

		if (excl)
			down_write(&sb->s_umount);
		else
			down_read(&sb->s_umount);
		if (sb->s_root && (sb->s_flags & MS_BORN))
			fn(sb);
		if (excl)
			up_write(&sb->s_umount);
		else
			up_read(&sb->s_umount);

		spin_lock(&sb_lock);
		/* Only now may the previous one go: sb keeps the walk's place. */
		if (p)
			__put_super(p);
		p = sb;
	}
	if (p)
		__put_super(p);
	spin_unlock(&sb_lock);
}

void do_emergency_remount(struct work_item *work)
{
	walk_supers(nullptr, true, [](struct super_block *sb) {
		if (sb->s_bdev && !(sb->s_flags & MS_RDONLY))
			(void)do_remount_sb(sb, MS_RDONLY, nullptr, 1);
	});
	kfree(work);
	printk(KERN_DEFAULT "Emergency Remount complete\n");
}

/* Waits until no writer of the level is left; its new writers are blocked already. */
void sb_wait_write(struct super_block *sb, int level)
{
	s64 writers;
	do {
		DEFINE_WAIT(wait);
		prepare_to_wait(&sb->s_writers.wait, &wait, TASK_UNINTERRUPTIBLE);
		writers = percpu_counter_sum(&sb->s_writers.counter[level - 1]);
		if (writers)
			schedule();
		finish_wait(&sb->s_writers.wait, &wait);
	} while (writers);
}


/* The first hashed, born instance with a root that match accepts: s_umount shared, passive reference. */
template <typename Match>
struct super_block *find_super_locked(Match &&match)
	__no_thread_safety_because("returns with s_umount held shared")
{
	spin_lock(&sb_lock);
rescan:
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (hlist_unhashed(&sb->s_instances) || !match(sb))
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		if (sb->s_root && (sb->s_flags & MS_BORN))
			return sb;
		up_read(&sb->s_umount);
		spin_lock(&sb_lock);
		/* It was dying: the list may have changed under us. */
		__put_super(sb);
		goto rescan;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

} // namespace

extern "C" {

/* Anonymous device numbers. */

int get_anon_bdev(dev_t *p)
{
	int dev;
	int error;
retry:
	if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0)
		return -ENOMEM;
	spin_lock(&unnamed_dev_lock);
	error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
	if (!error)
		unnamed_dev_start = dev + 1;
	spin_unlock(&unnamed_dev_lock);
	if (error == -EAGAIN)
		goto retry;		/* another user took the preloaded leaf */
	if (error)
		return -EAGAIN;
	if ((unsigned int)dev > MINORMASK) {
		spin_lock(&unnamed_dev_lock);
		ida_remove(&unnamed_dev_ida, dev);
		if (unnamed_dev_start > dev)
			unnamed_dev_start = dev;
		spin_unlock(&unnamed_dev_lock);
		return -EMFILE;
	}
	*p = MKDEV(0, dev);
	return 0;
}

void free_anon_bdev(dev_t dev)
{
	int slot = (int)MINOR(dev);
	spin_lock(&unnamed_dev_lock);
	ida_remove(&unnamed_dev_ida, slot);
	if (slot < unnamed_dev_start)
		unnamed_dev_start = slot;
	spin_unlock(&unnamed_dev_lock);
}

int set_anon_super(struct super_block *s, void *)
{
	return get_anon_bdev(&s->s_dev);
}

int compare_single(struct super_block *, void *) { return 1; }

int ns_test_super(struct super_block *sb, void *data) { return sb->s_fs_info == data; }

int ns_set_super(struct super_block *sb, void *data)
{
	sb->s_fs_info = data;
	return set_anon_super(sb, nullptr);
}

/* References. */

void __put_super(struct super_block *sb)
{
	if (!--sb->s_count) {
		list_del_init(&sb->s_list);
		destroy_super(sb);
	}
}

void put_super(struct super_block *sb)
{
	spin_lock(&sb_lock);
	__put_super(sb);
	spin_unlock(&sb_lock);
}

void deactivate_locked_super(struct super_block *s)
	__no_thread_safety_because("kill_sb releases s_umount on the last reference")
{
	struct fs_type *fs = s->s_type;
	if (atomic_dec_and_test(&s->s_active)) {
		unregister_shrinker(&s->s_shrink);
		fs->kill_sb(s);
		/* The shrinker is gone, so nothing walks the LRUs any more. */
		list_lru_destroy(&s->s_dentry_lru);
		list_lru_destroy(&s->s_inode_lru);
		put_filesystem(fs);
		put_super(s);
	} else {
		up_write(&s->s_umount);
	}
}

void deactivate_super(struct super_block *s)
	__no_thread_safety_because("deactivate_locked_super releases the s_umount taken here")
{
	if (!atomic_add_unless(&s->s_active, -1, 1)) {
		down_write(&s->s_umount);
		deactivate_locked_super(s);
	}
}

int grab_super(struct super_block *s)
	__no_thread_safety_because("returns with s_umount held only when it succeeds")
{
	s->s_count++;
	spin_unlock(&sb_lock);
	down_write(&s->s_umount);
	if ((s->s_flags & MS_BORN) && atomic_inc_not_zero(&s->s_active)) {
		put_super(s);
		return 1;
	}
	up_write(&s->s_umount);
	put_super(s);
	return 0;
}

int trylock_super(struct super_block *sb)
	__no_thread_safety_because("keeps s_umount only when it returns 1")
{
	if (down_read_trylock(&sb->s_umount)) {
		if (!hlist_unhashed(&sb->s_instances) && sb->s_root && (sb->s_flags & MS_BORN))
			return 1;
		up_read(&sb->s_umount);
	}
	return 0;
}

/* Finding or making an instance. */

struct super_block *sget(struct fs_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data)
	__no_thread_safety_because("returns the instance with s_umount held for writing")
{
	struct super_block *s = nullptr;
	int err;
retry:
	spin_lock(&sb_lock);
	if (test) {
		struct super_block *old;
		hlist_for_each_entry(old, &type->fs_supers, s_instances) {
			if (!test(old, data))
				continue;
			/* grab_super drops sb_lock; a dying instance means looking again. */
			if (!grab_super(old))
				goto retry;
			if (s)
				destroy_super(s);
			return old;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(flags);
		if (!s)
			return ERR_PTR<struct super_block>(-ENOMEM);
		goto retry;
	}

	err = set(s, data);
	if (err) {
		spin_unlock(&sb_lock);
		destroy_super(s);
		return ERR_PTR<struct super_block>(err);
	}
	s->s_type = type;
	strlcpy(s->s_id, type->name, sizeof(s->s_id));
	/* Nobody can see the record yet, so this never waits. */
	BUG_ON(!down_write_trylock(&s->s_umount));
	list_add_tail(&s->s_list, &super_blocks);
	hlist_add_head(&s->s_instances, &type->fs_supers);
	spin_unlock(&sb_lock);
	get_filesystem(type);
	err = register_shrinker(&s->s_shrink);
	if (err) {
		deactivate_locked_super(s);
		return ERR_PTR<struct super_block>(err);
	}
	return s;
}

/* Mount and kill helpers. */

struct dentry *mount_nodev(struct fs_type *type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int))
	__no_thread_safety_because("returns the root with s_umount held for writing")
{
	struct super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return ERR_CAST<struct dentry>(s);
	int error = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return ERR_PTR<struct dentry>(error);
	}
	s->s_flags |= MS_ACTIVE;
	return dget(s->s_root);
}

struct dentry *mount_single(struct fs_type *type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int))
	__no_thread_safety_because("returns the root with s_umount held for writing")
{
	struct super_block *s = sget(type, compare_single, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return ERR_CAST<struct dentry>(s);
	if (!s->s_root) {
		int error = fill_super(s, data, (flags & MS_SILENT) ? 1 : 0);
		if (error) {
			deactivate_locked_super(s);
			return ERR_PTR<struct dentry>(error);
		}
		s->s_flags |= MS_ACTIVE;
	} else {
		/* The one instance takes the new options; a refusal leaves the old ones. */
		(void)do_remount_sb(s, flags, data, 0);
	}
	return dget(s->s_root);
}

struct dentry *mount_ns(struct fs_type *type, int flags, void *ns,
			int (*fill_super)(struct super_block *, void *, int))
	__no_thread_safety_because("returns the root with s_umount held for writing")
{
	struct super_block *sb = sget(type, ns_test_super, ns_set_super, flags, ns);
	if (IS_ERR(sb))
		return ERR_CAST<struct dentry>(sb);
	if (!sb->s_root) {
		int err = fill_super(sb, ns, (flags & MS_SILENT) ? 1 : 0);
		if (err) {
			deactivate_locked_super(sb);
			return ERR_PTR<struct dentry>(err);
		}
		sb->s_flags |= MS_ACTIVE;
	}
	return dget(sb->s_root);
}

struct dentry *mount_fs(struct fs_type *type, int flags, const char *name, void *data)
	__no_thread_safety_because("releases the s_umount that the type's mount returned held")
{
	struct dentry *root = type->mount(type, flags, name, data);
	if (IS_ERR(root))
		return root;
	struct super_block *sb = root->d_sb;
	BUG_ON(!sb);
	sb->s_flags |= MS_BORN;
	WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
	     sb->s_maxbytes);
	up_write(&sb->s_umount);
	return root;
}

void generic_shutdown_super(struct super_block *sb)
	__no_thread_safety_because("called with s_umount held for writing, which it releases")
{
	const struct super_operations *sop = sb->s_op;
	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		(void)sync_filesystem(sb);
		sb->s_flags &= ~MS_ACTIVE;
		fsnotify_unmount_inodes(&sb->s_inodes);
		evict_inodes(sb);
		if (sb->s_dio_done_wq) {
			destroy_workqueue(sb->s_dio_done_wq);
			sb->s_dio_done_wq = nullptr;
		}
		if (sop->put_super)
			sop->put_super(sb);
		spin_lock(&inode_sb_list_lock);
		bool busy = !list_empty(&sb->s_inodes);
		spin_unlock(&inode_sb_list_lock);
		if (busy)
			printk(KERN_DEFAULT "VFS: Busy inodes after unmount of %s. "
					    "Self-destruct in 5 seconds.  Have a nice day...\n",
			       sb->s_id);
	}
	spin_lock(&sb_lock);
	hlist_del_init(&sb->s_instances);
	spin_unlock(&sb_lock);
	up_write(&sb->s_umount);
}

void kill_anon_super(struct super_block *sb)
{
	dev_t dev = sb->s_dev;
	generic_shutdown_super(sb);
	free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

/* Look-ups and walks. */

struct super_block *get_super(struct bdev *bdev)
{
	if (!bdev)
		return nullptr;
	return find_super_locked([bdev](struct super_block *sb) { return sb->s_bdev == bdev; });
}

struct super_block *user_get_super(dev_t dev)
{
	return find_super_locked([dev](struct super_block *sb) { return sb->s_dev == dev; });
}

void drop_super(struct super_block *sb)
	__no_thread_safety_because("releases the s_umount that a look-up returned held shared")
{
	up_read(&sb->s_umount);
	put_super(sb);
}

struct super_block *get_super_thawed(struct bdev *bdev)
	__no_thread_safety_because("returns with s_umount held shared")
{
	for (;;) {
		struct super_block *s = get_super(bdev);
		if (!s || frozen_level(s) == SB_UNFROZEN)
			return s;
		up_read(&s->s_umount);
		wait_event(s->s_writers.wait_unfrozen, frozen_level(s) == SB_UNFROZEN);
		put_super(s);
	}
}

struct super_block *get_active_super(struct bdev *bdev)
	__no_thread_safety_because("grab_super drops sb_lock and returns s_umount held, released here")
{
	if (!bdev)
		return nullptr;
restart:
	spin_lock(&sb_lock);
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (hlist_unhashed(&sb->s_instances))
			continue;
		if (sb->s_bdev == bdev) {
			if (!grab_super(sb))
				goto restart;
			up_write(&sb->s_umount);
			return sb;
		}
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
	walk_supers(nullptr, false, [f, arg](struct super_block *sb) { f(sb, arg); });
}

void iterate_supers_type(struct fs_type *type, void (*f)(struct super_block *, void *), void *arg)
{
	walk_supers(type, false, [f, arg](struct super_block *sb) { f(sb, arg); });
}

/* Remounting. */

int do_remount_sb(struct super_block *sb, int flags, void *data, int force)
	__no_thread_safety_because("called with s_umount held for writing; drops it to kill pins")
{
	int retval;
	if (frozen_level(sb) != SB_UNFROZEN)
		return -EBUSY;
	if (!(flags & MS_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev))
		return -EACCES;

	bool remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
	if (remount_ro && !hlist_empty(&sb->s_pins)) {
		up_write(&sb->s_umount);
		group_pin_kill(&sb->s_pins);
		down_write(&sb->s_umount);
		if (!sb->s_root)
			return 0;
		if (frozen_level(sb) != SB_UNFROZEN)
			return -EBUSY;
		remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
	}
	shrink_dcache_sb(sb);

	if (remount_ro) {
		if (force) {
			sb->s_readonly_remount = 1;
			smp_wmb();
		} else {
			retval = sb_prepare_remount_readonly(sb);
			if (retval)
				return retval;
		}
	}

	if (sb->s_op->remount_fs) {
		retval = sb->s_op->remount_fs(sb, &flags, static_cast<char *>(data));
		if (retval) {
			if (!force) {
				sb->s_readonly_remount = 0;
				return retval;
			}
			WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
		}
	}
	sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | ((unsigned long)(unsigned int)flags & MS_RMT_MASK);
	smp_wmb();
	sb->s_readonly_remount = 0;

	if (remount_ro && sb->s_bdev)
		invalidate_bdev(sb->s_bdev);
	return 0;
}

void emergency_remount(void)
{
	auto *work = static_cast<struct work_item *>(kmalloc(sizeof(struct work_item), GFP_ATOMIC));
	if (work) {
		INIT_WORK(work, do_emergency_remount);
		schedule_work(work);
	}
}

/* Freezing and the writer levels. */

void __sb_end_write(struct super_block *sb, int level)
{
	__percpu_counter_add(&sb->s_writers.counter[level - 1], -1, 1 << 30);
	/* The decrement before the look at the waiters: a freezer summing now sees it. */
	smp_mb();
	if (waitqueue_active(&sb->s_writers.wait))
		wake_up(&sb->s_writers.wait);
}

int __sb_start_write(struct super_block *sb, int level, bool wait)
{
	for (;;) {
		if (frozen_level(sb) >= level) {
			if (!wait)
				return 0;
			wait_event(sb->s_writers.wait_unfrozen, frozen_level(sb) < level);
		}
		__percpu_counter_add(&sb->s_writers.counter[level - 1], 1, 1 << 30);
		/* Counted before the second look: the freezer either sees us or we see it. */
		smp_mb();
		if (frozen_level(sb) < level)
			return 1;
		__sb_end_write(sb, level);
	}
}

int freeze_super(struct super_block *sb)
	__no_thread_safety_because("drops s_umount while level 1 drains; deactivate_locked_super releases it")
{
	atomic_inc(&sb->s_active);
	down_write(&sb->s_umount);
	if (frozen_level(sb) != SB_UNFROZEN) {
		deactivate_locked_super(sb);
		return -EBUSY;
	}
	if (!(sb->s_flags & MS_BORN)) {
		/* Nothing to freeze yet: the reference goes with the call, not with a thaw that will not come. */
		deactivate_locked_super(sb);
		return 0;
	}
	if (sb->s_flags & MS_RDONLY) {
		set_frozen_level(sb, SB_FREEZE_COMPLETE);
		up_write(&sb->s_umount);
		return 0;
	}

	set_frozen_level(sb, SB_FREEZE_WRITE);
	/* Writers take s_umount inside their level (remount, mnt_want_write): let them finish. */
	up_write(&sb->s_umount);
	sb_wait_write(sb, SB_FREEZE_WRITE);
	down_write(&sb->s_umount);

	set_frozen_level(sb, SB_FREEZE_PAGEFAULT);
	sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
	/* No writer is left, so nothing dirty comes after this sync. */
	(void)sync_filesystem(sb);
	set_frozen_level(sb, SB_FREEZE_FS);
	sb_wait_write(sb, SB_FREEZE_FS);

	if (sb->s_op->freeze_fs) {
		int ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			set_frozen_level(sb, SB_UNFROZEN);
			wake_up(&sb->s_writers.wait_unfrozen);
			deactivate_locked_super(sb);
			return ret;
		}
	}
	set_frozen_level(sb, SB_FREEZE_COMPLETE);
	up_write(&sb->s_umount);
	return 0;
}

int thaw_super(struct super_block *sb)
	__no_thread_safety_because("deactivate_locked_super releases s_umount")
{
	down_write(&sb->s_umount);
	/*
	 * Only a finished freeze can be thawed: one still draining its levels
	 * has not run freeze_fs, and its reference belongs to the freezer
	 * until it returns.
	 */
	if (frozen_level(sb) != SB_FREEZE_COMPLETE) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	if (!(sb->s_flags & MS_RDONLY) && sb->s_op->unfreeze_fs) {
		int error = sb->s_op->unfreeze_fs(sb);
		if (error) {
			printk(KERN_ERR "VFS:Filesystem thaw failed\n");
			up_write(&sb->s_umount);
			return error;
		}
	}
	set_frozen_level(sb, SB_UNFROZEN);
	wake_up(&sb->s_writers.wait_unfrozen);
	deactivate_locked_super(sb);
	return 0;
}

} // extern "C"
