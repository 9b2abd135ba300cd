/*
 * Tests of super blocks, the type registry and freezing against a small
 * test file system: its operations count their calls, can fail on
 * request, and can hold a fill or a kill back so that another CPU meets
 * the instance in the state under test.  Racing steps run in kernel
 * threads on CPU 1 while the test goes on on CPU 0.
 */
#include <vexor/fs.h>
#include <vexor/completion.h>
#include <vexor/dcache.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/shrinker.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/workqueue.h>
#include <asm/ktest_user_window.h>
#include <asm/page.h>

extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);

namespace {

constexpr unsigned long WAIT = 20 * HZ;

/* What the test file system's operations saw, and what they are told to do. */
struct stfs_state {
	atomic_t fills, kills, put_supers, freezes, unfreezes, remounts;
	int sync_log;			/* the sync_fs waits, one digit each: 1 for 0, 2 for 1 */
	int fill_err, freeze_err, unfreeze_err, remount_err;
	unsigned long remount_clear;	/* flags remount_fs takes away */
	int remount_flags;		/* the flags remount_fs was asked for */
	long cached;			/* the file system's own cached objects */
	unsigned long free_asked;	/* nr_to_scan of the last free_cached_objects */
	bool hold_fill, hold_kill;	/* while set, the next fill (kill) waits */
	struct inode *held;		/* an inode the file system keeps until put_super */
	bool held_evicted;		/* its last iput evicted it, with the LRU left empty */
	struct completion fill_started, release_fill, kill_started, release_kill;
};
struct stfs_state st;

void stfs_reset()
{
	memset(&st, 0, sizeof(st));
	init_completion(&st.fill_started);
	init_completion(&st.release_fill);
	init_completion(&st.kill_started);
	init_completion(&st.release_kill);
}

void stfs_put_super(struct super_block *sb)
{
	atomic_inc(&st.put_supers);
	if (st.held) {
		iput(st.held);
		st.held = nullptr;
		spin_lock(&inode_sb_list_lock);
		st.held_evicted = list_empty(&sb->s_inodes) && list_lru_count_node(&sb->s_inode_lru, 0) == 0;
		spin_unlock(&inode_sb_list_lock);
	}
}

int stfs_sync_fs(struct super_block *, int wait)
{
	st.sync_log = st.sync_log * 10 + wait + 1;
	return 0;
}

int stfs_freeze_fs(struct super_block *)
{
	atomic_inc(&st.freezes);
	return st.freeze_err;
}

int stfs_unfreeze_fs(struct super_block *)
{
	atomic_inc(&st.unfreezes);
	return st.unfreeze_err;
}

int stfs_remount_fs(struct super_block *, int *flags, char *)
{
	atomic_inc(&st.remounts);
	st.remount_flags = *flags;
	*flags &= ~(int)st.remount_clear;
	return st.remount_err;
}

long stfs_nr_cached(struct super_block *, struct shrink_control *) { return st.cached; }

long stfs_free_cached(struct super_block *, struct shrink_control *sc)
{
	st.free_asked = sc->nr_to_scan;
	long n = (long)sc->nr_to_scan < st.cached ? (long)sc->nr_to_scan : st.cached;
	st.cached -= n;
	return n;
}

static constexpr super_operations stfs_super_ops = {
	.put_super = stfs_put_super,
	.sync_fs = stfs_sync_fs,
	.freeze_fs = stfs_freeze_fs,
	.unfreeze_fs = stfs_unfreeze_fs,
	.remount_fs = stfs_remount_fs,
	.nr_cached_objects = stfs_nr_cached,
	.free_cached_objects = stfs_free_cached,
};

struct hashed_name qname(const char *s)
{
	struct hashed_name q;
	q.name = reinterpret_cast<const unsigned char *>(s);
	q.len = (u32)strlen(s);
	q.hash = full_name_hash(q.name, q.len);
	return q;
}

int stfs_fill(struct super_block *sb, void *, int)
{
	atomic_inc(&st.fills);
	if (st.hold_fill) {
		st.hold_fill = false;
		complete(&st.fill_started);
		(void)wait_for_completion_timeout(&st.release_fill, WAIT);
	}
	if (st.fill_err) {
		int err = st.fill_err;
		st.fill_err = 0;
		return err;
	}
	sb->s_op = &stfs_super_ops;
	sb->s_blocksize_bits = 10;
	struct hashed_name q = qname("/");
	sb->s_root = d_alloc_pseudo(sb, &q);
	return sb->s_root ? 0 : -ENOMEM;
}

void stfs_kill(struct super_block *sb)
{
	atomic_inc(&st.kills);
	if (st.hold_kill) {
		st.hold_kill = false;
		complete(&st.kill_started);
		(void)wait_for_completion_timeout(&st.release_kill, WAIT);
	}
	kill_anon_super(sb);
}

struct dentry *stfs_mount_nodev(struct fs_type *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, stfs_fill);
}

struct dentry *stfs_mount_single(struct fs_type *type, int flags, const char *, void *data)
{
	return mount_single(type, flags, data, stfs_fill);
}

struct dentry *stfs_mount_ns(struct fs_type *type, int flags, const char *, void *data)
{
	return mount_ns(type, flags, data, stfs_fill);
}

/* An instance per "device": data stands for a block device that nothing ever opens. */
int dev_test(struct super_block *sb, void *data) { return sb->s_bdev == data; }

int dev_set(struct super_block *sb, void *data)
{
	sb->s_bdev = static_cast<struct bdev *>(data);
	return set_anon_super(sb, nullptr);
}

struct dentry *stfs_mount_dev(struct fs_type *type, int flags, const char *, void *data)
{
	struct super_block *s = sget(type, dev_test, dev_set, flags, data);
	if (IS_ERR(s))
		return ERR_CAST<struct dentry>(s);
	if (!s->s_root) {
		int err = stfs_fill(s, data, 0);
		if (err) {
			deactivate_locked_super(s);
			return ERR_PTR<struct dentry>(err);
		}
		s->s_flags |= MS_ACTIVE;
	}
	return dget(s->s_root);
}

struct fs_type stfs_type = { .name = "stfs", .mount = stfs_mount_nodev, .kill_sb = stfs_kill };
struct fs_type stfs_single_type = { .name = "stfs_single", .mount = stfs_mount_single, .kill_sb = stfs_kill };
struct fs_type stfs_ns_type = { .name = "stfs_ns", .mount = stfs_mount_ns, .kill_sb = stfs_kill };
struct fs_type stfs_dev_type = { .name = "stfs_dev", .mount = stfs_mount_dev, .kill_sb = stfs_kill };

struct dentry *stfs_mount(struct fs_type *type, int flags, void *data)
{
	return mount_fs(type, flags, "none", data);
}

void stfs_umount(struct dentry *root)
{
	struct super_block *sb = root->d_sb;
	dput(root);
	deactivate_super(sb);
}

/* An instance made by sget alone: unborn, with s_umount released. */
struct super_block *unborn_super(struct fs_type *type, void *key)
	__no_thread_safety_because("releases the s_umount that sget returned held")
{
	struct super_block *sb = sget(type, ns_test_super, ns_set_super, 0, key);
	if (!IS_ERR(sb))
		up_write(&sb->s_umount);
	return sb;
}

void kill_unborn(struct super_block *sb)
	__no_thread_safety_because("deactivate_locked_super releases s_umount")
{
	down_write(&sb->s_umount);
	deactivate_locked_super(sb);
}

bool s_umount_free(struct super_block *sb)
{
	if (!down_write_trylock(&sb->s_umount))
		return false;
	up_write(&sb->s_umount);
	return true;
}

/* Instances of the type still hashed. */
int nr_instances(struct fs_type *type)
{
	int n = 0;
	struct super_block *sb;
	spin_lock(&sb_lock);
	hlist_for_each_entry(sb, &type->fs_supers, s_instances)
		n++;
	spin_unlock(&sb_lock);
	return n;
}

/* A step run on CPU 1 while the test goes on. */
struct async_call {
	void (*fn)(void *);
	void *arg;
	struct completion done;
	struct task_struct *task;
};

int async_thread(void *data)
{
	auto *a = static_cast<struct async_call *>(data);
	a->fn(a->arg);
	complete(&a->done);
	ktest_wait_for_stop();
	return 0;
}

bool async_start(struct async_call *a, void (*fn)(void *), void *arg)
{
	a->fn = fn;
	a->arg = arg;
	init_completion(&a->done);
	a->task = ktest_kthread_on(async_thread, a, 1, "super-test");
	return !IS_ERR(a->task);
}

/* Whether it finished (within WAIT); the thread is gone either way. */
bool async_finish(struct async_call *a)
{
	bool done = wait_for_completion_timeout(&a->done, WAIT) > 0;
	(void)kthread_stop(a->task);
	return done;
}

/* Whether it is still running after it had time to finish. */
bool async_blocked(struct async_call *a)
{
	msleep(30);
	return !completion_done(&a->done);
}

struct mount_call {
	struct fs_type *type;
	int flags;
	void *data;
	struct dentry *root;
};

void do_mount_call(void *arg)
{
	auto *m = static_cast<struct mount_call *>(arg);
	m->root = stfs_mount(m->type, m->flags, m->data);
}

void do_umount_call(void *arg) { stfs_umount(static_cast<struct dentry *>(arg)); }

} // namespace

/* Names are unique; type.subtype names a type only when it has subtypes; unknown names are asked of the loader. */
KTEST(super, registry_names_and_subtypes, KTEST_STAGE_LATE)
{
	static struct fs_type plain = { .name = "stplain" };
	static struct fs_type sub = { .name = "stsub", .fs_flags = FS_HAS_SUBTYPE };
	static struct fs_type dev = { .name = "stdev", .fs_flags = FS_REQUIRES_DEV };
	static struct fs_type twin = { .name = "stplain" };
	KT_ASSERT(t, register_filesystem(&plain) == 0);
	KT_ASSERT(t, register_filesystem(&sub) == 0);
	KT_ASSERT(t, register_filesystem(&dev) == 0);
	KT_EXPECT_EQ(t, register_filesystem(&twin), -EBUSY);
	KT_EXPECT_EQ(t, register_filesystem(&plain), -EBUSY);	/* the last on the list */
	KT_EXPECT_EQ(t, register_filesystem(&sub), -EBUSY);	/* next link set */

	static const struct {
		const char *name;
		struct fs_type *found;
	} lookups[] = {
		{ "stplain", &plain }, { "stplain.x", nullptr }, { "stsub", &sub }, { "stsub.fuse", &sub },
		{ "stdev", &dev },     { "stpla", nullptr },     { "stplainx", nullptr }, { "nosuchfs", nullptr },
	};
	for (const auto &l : lookups) {
		struct fs_type *fs = get_fs_type(l.name);
		if (fs != l.found)
			ktest_fail(t, __FILE__, __LINE__, "get_fs_type(\"%s\") gave %p", l.name, fs);
		if (fs)
			put_filesystem(fs);
	}

	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(t, page != nullptr);
	int len = get_filesystem_list(page);
	KT_EXPECT(t, len > 0 && len < (int)PAGE_SIZE);
	KT_EXPECT(t, strstr(page, "nodev\tstplain\nnodev\tstsub\n\tstdev\n") != nullptr);
	int whole = filesystems_format(page, PAGE_SIZE);
	KT_EXPECT_EQ(t, whole, len);
	char small[8];
	KT_EXPECT_EQ(t, filesystems_format(small, sizeof(small)), whole);
	KT_EXPECT_EQ(t, strlen(small), sizeof(small) - 1);
	kfree(page);

	KT_EXPECT_EQ(t, unregister_filesystem(&sub), 0);
	KT_EXPECT(t, sub.next == nullptr);
	KT_EXPECT(t, get_fs_type("stsub") == nullptr);
	KT_EXPECT(t, get_fs_type("stdev") == &dev);	/* the list still reaches past the hole */
	KT_EXPECT_EQ(t, unregister_filesystem(&sub), -EINVAL);
	KT_EXPECT_EQ(t, unregister_filesystem(&plain), 0);
	KT_EXPECT_EQ(t, unregister_filesystem(&dev), 0);
	KT_EXPECT_EQ(t, register_filesystem(&twin), 0);
	KT_EXPECT_EQ(t, unregister_filesystem(&twin), 0);
}

/*
 * The sysfs call numbers the types in registration order: the index of a
 * name, the name (with its NUL) of an index, and the count; anything else
 * or out of range is EINVAL, and a bad user address EFAULT.
 */
KTEST(super, sysfs_call_indexes_types, KTEST_STAGE_LATE)
{
	static struct fs_type first = { .name = "stsysfs_a" };
	static struct fs_type second = { .name = "stsysfs_b" };
	alignas(256) static char ubuf[256];
	ktest_user_window window(ubuf, sizeof(ubuf));
	const unsigned long uaddr = ktest_user_window::user_addr(ubuf);
	const unsigned long kernel_addr = 0x80001000;

	const long before = sys_sysfs(3, 0, 0);
	KT_ASSERT(t, register_filesystem(&first) == 0);
	KT_ASSERT(t, register_filesystem(&second) == 0);
	KT_EXPECT_EQ(t, sys_sysfs(3, 0, 0), before + 2);
	strcpy(ubuf, "stsysfs_b");
	KT_EXPECT_EQ(t, sys_sysfs(1, uaddr, 0), before + 1);
	strcpy(ubuf, "stsysfs");
	KT_EXPECT_EQ(t, sys_sysfs(1, uaddr, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_sysfs(1, kernel_addr, 0), (long)-EFAULT);

	memset(ubuf, 'x', sizeof(ubuf));
	KT_EXPECT_EQ(t, sys_sysfs(2, (unsigned long)before, uaddr), 0l);
	KT_EXPECT_STREQ(t, ubuf, "stsysfs_a");
	KT_EXPECT_EQ(t, ubuf[sizeof("stsysfs_a")], 'x');	/* the NUL and nothing after it */
	KT_EXPECT_EQ(t, sys_sysfs(2, (unsigned long)before + 2, uaddr), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_sysfs(2, (unsigned long)before, kernel_addr), (long)-EFAULT);
	KT_EXPECT_EQ(t, sys_sysfs(4, 0, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_sysfs(0, 0, 0), (long)-EINVAL);

	KT_EXPECT_EQ(t, unregister_filesystem(&first), 0);
	strcpy(ubuf, "stsysfs_b");
	KT_EXPECT_EQ(t, sys_sysfs(1, uaddr, 0), before);
	KT_EXPECT_EQ(t, unregister_filesystem(&second), 0);
	KT_EXPECT_EQ(t, sys_sysfs(3, 0, 0), before);
}

/* Anonymous numbers are minors of major 0, handed out lowest first; a freed one comes back first. */
KTEST(super, anon_dev_numbers_reuse_lowest, KTEST_STAGE_LATE)
{
	dev_t d[3];
	for (auto &dev : d)
		KT_ASSERT(t, get_anon_bdev(&dev) == 0);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(t, MAJOR(d[i]), 0u);
		KT_EXPECT(t, MINOR(d[i]) >= 1);
	}
	KT_EXPECT_EQ(t, MINOR(d[1]), MINOR(d[0]) + 1);
	KT_EXPECT_EQ(t, MINOR(d[2]), MINOR(d[1]) + 1);
	free_anon_bdev(d[1]);
	free_anon_bdev(d[0]);
	dev_t again;
	KT_ASSERT(t, get_anon_bdev(&again) == 0);
	KT_EXPECT_EQ(t, again, d[0]);
	dev_t next;
	KT_ASSERT(t, get_anon_bdev(&next) == 0);
	KT_EXPECT_EQ(t, next, d[1]);
	free_anon_bdev(next);
	free_anon_bdev(again);
	free_anon_bdev(d[2]);
}

/*
 * A device-less mount: one born, active instance with its type's name and
 * an anonymous number, found by number and by the walks; unmount syncs,
 * kills and unhashes it and gives the number back.  A failing fill leaves
 * nothing behind.
 */
KTEST(super, mount_nodev_lifecycle_and_failed_fill, KTEST_STAGE_LATE)
{
	stfs_reset();
	struct dentry *root = stfs_mount(&stfs_type, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct super_block *sb = root->d_sb;
	KT_EXPECT(t, sb->s_root == root);
	KT_EXPECT_EQ(t, sb->s_flags & (MS_BORN | MS_ACTIVE), MS_BORN | MS_ACTIVE);
	KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	KT_EXPECT_STREQ(t, sb->s_id, "stfs");
	KT_EXPECT_EQ(t, MAJOR(sb->s_dev), 0u);
	KT_EXPECT_EQ(t, sb->s_maxbytes, 0x7fffffffll);
	KT_EXPECT_EQ(t, sb->s_time_gran, 1000000000u);
	KT_EXPECT_EQ(t, nr_instances(&stfs_type), 1);
	/* mount_fs handed the instance over unlocked. */
	KT_EXPECT(t, s_umount_free(sb));

	const dev_t dev = sb->s_dev;
	struct super_block *found = user_get_super(dev);
	KT_EXPECT(t, found == sb);
	if (found)
		drop_super(found);
	int visits = 0;
	iterate_supers_type(&stfs_type, [](struct super_block *s, void *arg) {
		if (s->s_type == &stfs_type)
			++*static_cast<int *>(arg);
	}, &visits);
	KT_EXPECT_EQ(t, visits, 1);

	stfs_umount(root);
	KT_EXPECT_EQ(t, atomic_read(&st.kills), 1);
	KT_EXPECT_EQ(t, atomic_read(&st.put_supers), 1);
	KT_EXPECT_EQ(t, st.sync_log, 12);
	KT_EXPECT_EQ(t, nr_instances(&stfs_type), 0);
	KT_EXPECT(t, user_get_super(dev) == nullptr);
	dev_t reused;
	KT_ASSERT(t, get_anon_bdev(&reused) == 0);
	KT_EXPECT_EQ(t, reused, dev);
	free_anon_bdev(reused);

	stfs_reset();
	st.fill_err = -EIO;
	root = stfs_mount(&stfs_type, 0, nullptr);
	KT_EXPECT_EQ(t, PTR_ERR(root), (long)-EIO);
	KT_EXPECT_EQ(t, atomic_read(&st.kills), 1);
	KT_EXPECT_EQ(t, nr_instances(&stfs_type), 0);
	KT_ASSERT(t, get_anon_bdev(&reused) == 0);
	KT_EXPECT_EQ(t, reused, dev);
	free_anon_bdev(reused);
}

/*
 * The last iput of an inode that the file system itself holds until
 * put_super meets an inactive super block: it evicts the inode instead of
 * caching it, and unmount finds no busy inode.  An inode that someone
 * still holds after that is reported with the instance's name.
 */
KTEST(super, last_iput_in_put_super_evicts_and_busy_inode_is_reported, KTEST_STAGE_LATE)
{
	stfs_reset();
	struct dentry *root = stfs_mount(&stfs_type, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct super_block *sb = root->d_sb;
	st.held = iget_locked(sb, 5);
	KT_ASSERT(t, st.held != nullptr);
	unlock_new_inode(st.held);
	const long inodes_before = get_nr_inodes();
	stfs_umount(root);
	KT_EXPECT_EQ(t, atomic_read(&st.put_supers), 1);
	KT_EXPECT(t, st.held_evicted);
	KT_EXPECT_EQ(t, get_nr_inodes(), inodes_before - 1);
	KT_EXPECT(t, !ktest_log_contains("Busy inodes after unmount of stfs"));

	stfs_reset();
	root = stfs_mount(&stfs_type, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct inode *leaked = iget_locked(root->d_sb, 6);
	KT_ASSERT(t, leaked != nullptr);
	unlock_new_inode(leaked);
	/* Nothing may touch it after the unmount: out of the hash, so that no look-up meets it. */
	remove_inode_hash(leaked);
	stfs_umount(root);
	KT_EXPECT(t, ktest_log_contains("VFS: Busy inodes after unmount of stfs. Self-destruct in 5 seconds."));
}

/* A second mount of a single-instance type remounts the one instance with the new flags. */
KTEST(super, mount_single_remounts_existing, KTEST_STAGE_LATE)
{
	stfs_reset();
	struct dentry *a = stfs_mount(&stfs_single_type, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(a));
	struct dentry *b = stfs_mount(&stfs_single_type, MS_SYNCHRONOUS, nullptr);
	KT_ASSERT(t, !IS_ERR(b));
	KT_EXPECT(t, a == b);
	KT_EXPECT_EQ(t, atomic_read(&st.fills), 1);
	KT_EXPECT_EQ(t, atomic_read(&st.remounts), 1);
	KT_EXPECT_EQ(t, st.remount_flags, (int)MS_SYNCHRONOUS);
	KT_EXPECT(t, a->d_sb->s_flags & MS_SYNCHRONOUS);
	KT_EXPECT_EQ(t, atomic_read(&a->d_sb->s_active), 2);
	stfs_umount(b);
	KT_EXPECT_EQ(t, atomic_read(&st.kills), 0);
	stfs_umount(a);
	KT_EXPECT_EQ(t, atomic_read(&st.kills), 1);
	KT_EXPECT_EQ(t, nr_instances(&stfs_single_type), 0);
}

/*
 * A mount whose test matches an instance that is being killed waits for
 * the kill, finds it dead and makes a new instance rather than reviving
 * the old one.
 */
KTEST(super, sget_retries_past_dying_instance, KTEST_STAGE_LATE)
{
	static int ns_key;
	stfs_reset();
	struct dentry *old = stfs_mount(&stfs_ns_type, 0, &ns_key);
	KT_ASSERT(t, !IS_ERR(old));

	st.hold_kill = true;
	static struct async_call umount_call, mount_call;
	KT_ASSERT(t, async_start(&umount_call, do_umount_call, old));
	KT_ASSERT(t, wait_for_completion_timeout(&st.kill_started, WAIT) > 0);
	static struct mount_call m;
	m = { .type = &stfs_ns_type, .flags = 0, .data = &ns_key, .root = nullptr };
	KT_ASSERT(t, async_start(&mount_call, do_mount_call, &m));
	KT_EXPECT(t, ktest_wait_asleep(mount_call.task, TASK_UNINTERRUPTIBLE));
	KT_EXPECT(t, async_blocked(&mount_call));	/* in grab_super, behind the kill's s_umount */
	complete(&st.release_kill);
	KT_EXPECT(t, async_finish(&umount_call));
	KT_ASSERT(t, async_finish(&mount_call));

	KT_ASSERT(t, !IS_ERR(m.root));
	KT_EXPECT_EQ(t, atomic_read(&st.fills), 2);
	KT_EXPECT_EQ(t, atomic_read(&st.kills), 1);
	KT_EXPECT_EQ(t, atomic_read(&m.root->d_sb->s_active), 1);
	KT_EXPECT_EQ(t, nr_instances(&stfs_ns_type), 1);
	stfs_umount(m.root);
	KT_EXPECT_EQ(t, nr_instances(&stfs_ns_type), 0);
}

/*
 * Two mounts of one key at once: the second waits for the first's fill
 * and shares its instance; if that fill fails, the second makes its own.
 */
KTEST(super, racing_mounts_share_one_instance, KTEST_STAGE_LATE)
{
	static const struct {
		int first_fill_err;
		int fills;
	} cases[] = { { 0, 1 }, { -ENOSPC, 2 } };
	for (const auto &c : cases) {
		static int ns_key;
		static struct mount_call first, second;
		static struct async_call first_call;
		stfs_reset();
		st.hold_fill = true;
		st.fill_err = c.first_fill_err;
		first = { .type = &stfs_ns_type, .flags = 0, .data = &ns_key, .root = nullptr };
		second = first;
		KT_ASSERT(t, async_start(&first_call, do_mount_call, &first));
		KT_ASSERT(t, wait_for_completion_timeout(&st.fill_started, WAIT) > 0);
		/* The second finds the unborn instance and waits in grab_super; let go of the fill then. */
		static struct async_call release;
		KT_ASSERT(t, async_start(&release, [](void *) {
			msleep(30);
			complete(&st.release_fill);
		}, nullptr));
		do_mount_call(&second);
		KT_EXPECT(t, async_finish(&release));
		KT_ASSERT(t, async_finish(&first_call));

		KT_EXPECT_EQ(t, atomic_read(&st.fills), c.fills);
		KT_ASSERT(t, !IS_ERR(second.root));
		KT_EXPECT_EQ(t, nr_instances(&stfs_ns_type), 1);
		if (c.first_fill_err) {
			KT_EXPECT_EQ(t, PTR_ERR(first.root), (long)c.first_fill_err);
			KT_EXPECT_EQ(t, atomic_read(&second.root->d_sb->s_active), 1);
		} else {
			KT_EXPECT(t, first.root == second.root);
			KT_EXPECT_EQ(t, atomic_read(&second.root->d_sb->s_active), 2);
			stfs_umount(first.root);
		}
		stfs_umount(second.root);
		KT_EXPECT_EQ(t, nr_instances(&stfs_ns_type), 0);
	}
}

/*
 * The walk keeps its place with a passive reference: an instance killed
 * while the walk is at it stays readable until the walk moved on, and one
 * killed ahead of the walk is skipped.
 */
KTEST(super, iterate_supers_survives_umounts, KTEST_STAGE_LATE)
{
	static int keys[3];
	static struct dentry *roots[3];
	static struct async_call umount_current, umount_ahead;
	struct walk {
		struct super_block *sbs[3];
		int visited[3];
		int unknown;
	};
	static struct walk w;
	memset(&w, 0, sizeof(w));
	stfs_reset();
	for (int i = 0; i < 3; i++) {
		roots[i] = stfs_mount(&stfs_ns_type, 0, &keys[i]);
		KT_ASSERT(t, !IS_ERR(roots[i]));
		w.sbs[i] = roots[i]->d_sb;
	}
	/* An unborn instance: the walk must not hand it out. */
	struct super_block *unborn = unborn_super(&stfs_ns_type, &w);
	KT_ASSERT(t, !IS_ERR(unborn));

	iterate_supers([](struct super_block *sb, void *arg) {
		auto *wp = static_cast<struct walk *>(arg);
		if (sb->s_type != &stfs_ns_type)
			return;
		int i = 0;
		while (i < 3 && wp->sbs[i] != sb)
			i++;
		if (i == 3) {
			wp->unknown++;
			return;
		}
		wp->visited[i]++;
		if (i == 0) {
			/* Kill this one (it waits for our s_umount) and, all the way, the third one. */
			if (async_start(&umount_current, do_umount_call, roots[0]))
				(void)ktest_wait_asleep(umount_current.task, TASK_UNINTERRUPTIBLE);
			if (async_start(&umount_ahead, do_umount_call, roots[2]))
				(void)async_finish(&umount_ahead);
		}
	}, &w);
	KT_EXPECT(t, async_finish(&umount_current));
	KT_EXPECT_EQ(t, w.visited[0], 1);
	KT_EXPECT_EQ(t, w.visited[1], 1);
	KT_EXPECT_EQ(t, w.visited[2], 0);
	KT_EXPECT_EQ(t, w.unknown, 0);
	KT_EXPECT_EQ(t, atomic_read(&st.kills), 2);
	KT_EXPECT_EQ(t, nr_instances(&stfs_ns_type), 2);

	kill_unborn(unborn);
	stfs_umount(roots[1]);
	KT_EXPECT_EQ(t, nr_instances(&stfs_ns_type), 0);
}

/*
 * The super block's shrinker counts its LRUs and the file system's own
 * objects scaled by the cache pressure, refuses allocations that may not
 * enter file systems and instances whose s_umount it cannot get, and
 * otherwise frees from all three until they are empty.
 */
KTEST(super, shrinker_counts_and_scans_its_lrus, KTEST_STAGE_LATE)
{
	stfs_reset();
	struct dentry *root = stfs_mount(&stfs_type, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct super_block *sb = root->d_sb;
	constexpr unsigned long D = 8, I = 4, F = 4;
	for (unsigned long i = 0; i < D; i++) {
		char name[8];
		snprintf(name, sizeof(name), "d%lu", i);
		struct dentry *d = d_alloc_name(root, name);
		KT_ASSERT(t, d != nullptr);
		d_rehash(d);
		dput(d);
	}
	for (unsigned long i = 0; i < I; i++) {
		struct inode *inode = iget_locked(sb, 100 + i);
		KT_ASSERT(t, inode != nullptr);
		unlock_new_inode(inode);
		iput(inode);
	}
	st.cached = F;
	KT_EXPECT_EQ(t, list_lru_count_node(&sb->s_dentry_lru, 0), D);
	KT_EXPECT_EQ(t, list_lru_count_node(&sb->s_inode_lru, 0), I);

	struct shrinker *s = &sb->s_shrink;
	static const struct {
		int pressure;
		unsigned long count;
	} pressures[] = { { 100, 16 }, { 50, 8 }, { 200, 32 }, { 0, 0 } };
	for (const auto &p : pressures) {
		sysctl_vfs_cache_pressure = p.pressure;
		struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nr_to_scan = 0, .nid = 0 };
		KT_EXPECT_EQ(t, s->count_objects(s, &sc), p.count);
	}
	sysctl_vfs_cache_pressure = 100;

	struct shrink_control nofs = { .gfp_mask = GFP_NOFS, .nr_to_scan = 100, .nid = 0 };
	KT_EXPECT_EQ(t, s->scan_objects(s, &nofs), SHRINK_STOP);
	down_write(&sb->s_umount);
	struct shrink_control busy = { .gfp_mask = GFP_KERNEL, .nr_to_scan = 100, .nid = 0 };
	KT_EXPECT_EQ(t, s->scan_objects(s, &busy), SHRINK_STOP);
	up_write(&sb->s_umount);
	KT_EXPECT_EQ(t, st.cached, (long)F);
	KT_EXPECT_EQ(t, list_lru_count_node(&sb->s_dentry_lru, 0), D);

	/* One scan of the total: each share plus one, so the file system is asked for all of its own. */
	struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nr_to_scan = D + I + F + 1, .nid = 0 };
	unsigned long freed = s->scan_objects(s, &sc);
	KT_EXPECT_EQ(t, st.free_asked, F + 1);
	KT_EXPECT_EQ(t, st.cached, 0l);
	/* The rest through the registry, as page reclaim will ask: referenced entries get their second chance first. */
	drop_slab();
	KT_EXPECT_EQ(t, list_lru_count_node(&sb->s_dentry_lru, 0), 0ul);
	KT_EXPECT_EQ(t, list_lru_count_node(&sb->s_inode_lru, 0), 0ul);
	KT_EXPECT(t, freed >= F);
	stfs_umount(root);
}

/*
 * Freezing blocks each level in turn and waits for its writers: a writer
 * of level 1 holds the freeze at level 1, a page fault at level 2; new
 * writers of a frozen level wait (or fail to try) until the thaw.  A
 * thaw while the freeze still drains is refused, so that the freezer's
 * reference is not dropped under it.
 */
KTEST(super, freeze_waits_for_each_level_and_thaw_resumes_writers, KTEST_STAGE_LATE)
{
	stfs_reset();
	static struct dentry *root;
	root = stfs_mount(&stfs_type, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	static struct super_block *sb;
	sb = root->d_sb;

	static struct async_call writer, freezer, blocked_writer;
	static struct completion end_write;
	init_completion(&end_write);
	KT_ASSERT(t, async_start(&writer, [](void *) {
		sb_start_write(sb);
		(void)wait_for_completion_timeout(&end_write, WAIT);
		sb_end_write(sb);
	}, nullptr));
	while (percpu_counter_sum(&sb->s_writers.counter[0]) == 0)
		msleep(1);
	sb_start_pagefault(sb);

	static int freeze_ret;
	freeze_ret = 1;
	KT_ASSERT(t, async_start(&freezer, [](void *) { freeze_ret = freeze_super(sb); }, nullptr));
	KT_EXPECT(t, ktest_wait_asleep(freezer.task, TASK_UNINTERRUPTIBLE));
	KT_EXPECT(t, async_blocked(&freezer));
	KT_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_FREEZE_WRITE);
	KT_EXPECT_EQ(t, sb_start_write_trylock(sb), 0);
	KT_EXPECT_EQ(t, thaw_super(sb), -EINVAL);
	KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);

	complete(&end_write);
	KT_EXPECT(t, async_finish(&writer));
	while (__atomic_load_n(&sb->s_writers.frozen, __ATOMIC_RELAXED) < SB_FREEZE_PAGEFAULT)
		msleep(1);
	KT_EXPECT(t, async_blocked(&freezer));
	KT_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_FREEZE_PAGEFAULT);
	KT_EXPECT_EQ(t, sb_start_intwrite_trylock(sb), 1);	/* level 3 is not blocked yet */
	sb_end_intwrite(sb);
	KT_EXPECT_EQ(t, st.sync_log, 0);
	sb_end_pagefault(sb);
	KT_EXPECT(t, async_finish(&freezer));
	KT_EXPECT_EQ(t, freeze_ret, 0);
	KT_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_FREEZE_COMPLETE);
	KT_EXPECT_EQ(t, st.sync_log, 12);
	KT_EXPECT_EQ(t, atomic_read(&st.freezes), 1);
	KT_EXPECT_EQ(t, sb_start_intwrite_trylock(sb), 0);
	KT_EXPECT_EQ(t, freeze_super(sb), -EBUSY);
	KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);

	KT_ASSERT(t, async_start(&blocked_writer, [](void *) {
		sb_start_write(sb);
		sb_end_write(sb);
	}, nullptr));
	KT_EXPECT(t, ktest_wait_asleep(blocked_writer.task, TASK_UNINTERRUPTIBLE));
	KT_EXPECT(t, async_blocked(&blocked_writer));
	KT_EXPECT_EQ(t, thaw_super(sb), 0);
	KT_EXPECT(t, async_finish(&blocked_writer));
	KT_EXPECT_EQ(t, atomic_read(&st.unfreezes), 1);
	KT_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_UNFROZEN);
	KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	KT_EXPECT_EQ(t, thaw_super(sb), -EINVAL);
	for (int i = 0; i < SB_FREEZE_LEVELS; i++)
		KT_EXPECT_EQ(t, percpu_counter_sum(&sb->s_writers.counter[i]), 0ll);
	stfs_umount(root);
}

/*
 * The freeze's other outcomes: a read-only instance only changes level;
 * a refusing freeze_fs leaves it unfrozen and writable; a refusing
 * unfreeze_fs keeps it frozen; an unborn instance freezes nothing and
 * keeps no reference.
 */
KTEST(super, freeze_and_thaw_outcomes, KTEST_STAGE_LATE)
{
	stfs_reset();
	struct dentry *root = stfs_mount(&stfs_type, MS_RDONLY, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	struct super_block *sb = root->d_sb;
	KT_EXPECT_EQ(t, freeze_super(sb), 0);
	KT_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_FREEZE_COMPLETE);
	KT_EXPECT_EQ(t, thaw_super(sb), 0);
	KT_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_UNFROZEN);
	KT_EXPECT_EQ(t, atomic_read(&st.freezes) + atomic_read(&st.unfreezes), 0);
	KT_EXPECT_EQ(t, st.sync_log, 0);
	KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	stfs_umount(root);

	stfs_reset();
	root = stfs_mount(&stfs_type, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	sb = root->d_sb;
	st.freeze_err = -EIO;
	KT_EXPECT_EQ(t, freeze_super(sb), -EIO);
	KT_EXPECT(t, ktest_log_contains("VFS:Filesystem freeze failed"));
	KT_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_UNFROZEN);
	KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	KT_EXPECT_EQ(t, sb_start_write_trylock(sb), 1);
	sb_end_write(sb);

	st.freeze_err = 0;
	st.unfreeze_err = -EIO;
	KT_EXPECT_EQ(t, freeze_super(sb), 0);
	KT_EXPECT_EQ(t, thaw_super(sb), -EIO);
	KT_EXPECT(t, ktest_log_contains("VFS:Filesystem thaw failed"));
	KT_EXPECT_EQ(t, sb->s_writers.frozen, (int)SB_FREEZE_COMPLETE);
	KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);
	st.unfreeze_err = 0;
	KT_EXPECT_EQ(t, thaw_super(sb), 0);
	KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	stfs_umount(root);

	static int key;
	struct super_block *unborn = unborn_super(&stfs_type, &key);
	KT_ASSERT(t, !IS_ERR(unborn));
	KT_EXPECT_EQ(t, freeze_super(unborn), 0);
	KT_EXPECT_EQ(t, unborn->s_writers.frozen, (int)SB_UNFROZEN);
	KT_EXPECT_EQ(t, atomic_read(&unborn->s_active), 1);
	kill_unborn(unborn);
	KT_EXPECT_EQ(t, nr_instances(&stfs_type), 0);
}

/*
 * Remounting: only the remount-changeable flags change; a read-only
 * remount is refused while unlinked files are open, or frozen, unless
 * forced; the file system may refuse or adjust the flags, and a forced
 * remount goes on past its refusal.
 */
KTEST(super, remount_rules, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		int flags, force, removals, remount_err;
		unsigned long remount_clear;
		bool frozen;
		int ret;
		unsigned long rdonly_after;	/* MS_RDONLY, or 0 */
		int remounts;
	} cases[] = {
		{ "read-only", MS_RDONLY, 0, 0, 0, 0, false, 0, MS_RDONLY, 1 },
		{ "open unlinked file", MS_RDONLY, 0, 1, 0, 0, false, -EBUSY, 0, 0 },
		{ "forced past unlinked file", MS_RDONLY, 1, 1, 0, 0, false, 0, MS_RDONLY, 1 },
		{ "refused", MS_RDONLY, 0, 0, -EINVAL, 0, false, -EINVAL, 0, 1 },
		{ "forced past refusal", MS_RDONLY, 1, 0, -EINVAL, 0, false, 0, MS_RDONLY, 1 },
		{ "adjusted by the file system", MS_RDONLY | MS_SYNCHRONOUS, 0, 0, 0, MS_RDONLY, false, 0, 0, 1 },
		{ "frozen", MS_RDONLY, 1, 0, 0, 0, true, -EBUSY, 0, 0 },
	};
	for (const auto &c : cases) {
		stfs_reset();
		struct dentry *root = stfs_mount(&stfs_type, MS_MANDLOCK, nullptr);
		KT_ASSERT(t, !IS_ERR(root));
		struct super_block *sb = root->d_sb;
		/* A flag outside the changeable set, which no remount may touch. */
		sb->s_flags |= MS_NOSEC;
		atomic_set(&sb->s_remove_count, c.removals);
		st.remount_err = c.remount_err;
		st.remount_clear = c.remount_clear;
		if (c.frozen)
			KT_EXPECT_EQ(t, freeze_super(sb), 0);

		down_write(&sb->s_umount);
		int ret = do_remount_sb(sb, c.flags, nullptr, c.force);
		up_write(&sb->s_umount);
		if (ret != c.ret || (sb->s_flags & MS_RDONLY) != c.rdonly_after ||
		    atomic_read(&st.remounts) != c.remounts)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, flags %lx, %d remounts", c.what, ret, sb->s_flags,
				   atomic_read(&st.remounts));
		KT_EXPECT(t, sb->s_flags & MS_NOSEC);
		KT_EXPECT(t, sb->s_flags & (MS_BORN | MS_ACTIVE));
		/* MS_MANDLOCK is changeable: a remount that went through took it away. */
		KT_EXPECT_EQ(t, !!(sb->s_flags & MS_MANDLOCK), ret != 0);
		KT_EXPECT_EQ(t, sb->s_readonly_remount, 0);
		if (c.frozen)
			KT_EXPECT_EQ(t, thaw_super(sb), 0);
		atomic_set(&sb->s_remove_count, 0);
		stfs_umount(root);
	}
	KT_EXPECT(t, ktest_log_contains("forced remount of a stfs fs returned -22"));
}

/*
 * The emergency remount walks every instance but makes only those with a
 * block device read-only; a device-less one stays writable.
 */
KTEST(super, emergency_remount_spares_deviceless_instances, KTEST_STAGE_LATE)
{
	stfs_reset();
	struct dentry *root = stfs_mount(&stfs_type, 0, nullptr);
	KT_ASSERT(t, !IS_ERR(root));
	emergency_remount();
	flush_workqueue(system_wq);
	KT_EXPECT(t, ktest_log_contains("Emergency Remount complete"));
	KT_EXPECT(t, !(root->d_sb->s_flags & MS_RDONLY));
	KT_EXPECT_EQ(t, atomic_read(&st.remounts), 0);
	stfs_umount(root);
}

/*
 * Look-ups by device: get_super and get_active_super find the instance
 * of a device, and get_super_thawed waits while it is frozen.
 */
KTEST(super, device_lookups_and_thawed_wait, KTEST_STAGE_LATE)
{
	static int fake_dev[2];
	auto *dev = reinterpret_cast<struct bdev *>(&fake_dev[0]);
	auto *other = reinterpret_cast<struct bdev *>(&fake_dev[1]);
	stfs_reset();
	static struct dentry *root;
	root = stfs_mount(&stfs_dev_type, 0, dev);
	KT_ASSERT(t, !IS_ERR(root));
	struct super_block *sb = root->d_sb;
	struct dentry *again = stfs_mount(&stfs_dev_type, 0, dev);
	KT_EXPECT(t, again == root);
	if (!IS_ERR(again))
		stfs_umount(again);
	KT_EXPECT_EQ(t, atomic_read(&st.fills), 1);

	struct super_block *s = get_super(dev);
	KT_EXPECT(t, s == sb);
	if (s)
		drop_super(s);
	KT_EXPECT(t, get_super(other) == nullptr);
	s = get_active_super(dev);
	KT_EXPECT(t, s == sb);
	KT_EXPECT_EQ(t, atomic_read(&sb->s_active), 2);
	if (s)
		deactivate_super(s);

	KT_ASSERT(t, freeze_super(sb) == 0);
	static struct async_call lookup;
	static struct super_block *thawed;
	thawed = nullptr;
	KT_ASSERT(t, async_start(&lookup, [](void *d) {
		thawed = get_super_thawed(static_cast<struct bdev *>(d));
		if (thawed)
			drop_super(thawed);
	}, dev));
	KT_EXPECT(t, ktest_wait_asleep(lookup.task, TASK_UNINTERRUPTIBLE));
	KT_EXPECT(t, async_blocked(&lookup));
	KT_EXPECT_EQ(t, thaw_super(sb), 0);
	KT_EXPECT(t, async_finish(&lookup));
	KT_EXPECT(t, thawed == sb);
	stfs_umount(root);
	KT_EXPECT(t, get_super(dev) == nullptr);
}
