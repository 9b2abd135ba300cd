/*
 * Tests of the mount tree on super blocks of the tests' own: attaching,
 * stacking and lookup through the mount hash, lock-free lookups against
 * attaches and detaches on the other CPU, umount_tree's deferred
 * releases and the order of the pin kills, the final mntput from a
 * kernel thread and of an internal mount, and write access against
 * read-only switches with writers on both CPUs.
 */
#include "mount_test.h"

#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs_pin.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/time.h>
#include <vexor/timekeeping.h>

using namespace mount_test;

namespace {

unsigned int flags_of(struct dentry *d)
{
	raw_spin_lock(&d->d_lockref.lock);
	unsigned int f = d->d_flags;
	raw_spin_unlock(&d->d_lockref.lock);
	return f;
}


/* A namespace whose root mounts fs's root, and a directory "d" in it. */
struct test_ns {
	struct test_fs fs;
	struct mnt_namespace *ns;
	struct mount *root;
	struct dentry *d;
};

bool test_ns_init(struct test_ns *t, const char *id)
{
	if (!test_fs_init(&t->fs, id))
		return false;
	t->root = test_mount(&t->fs);
	t->d = dir_dentry(&t->fs, t->fs.root, "d");
	if (!t->root || !t->d)
		return false;
	t->ns = create_mnt_ns(&t->root->mnt);
	if (IS_ERR(t->ns)) {
		t->ns = nullptr;
		return false;
	}
	return true;
}

void test_ns_done(struct test_ns *t)
{
	put_mnt_ns(t->ns);
	dput(t->d);
	test_fs_done(&t->fs);
}

} // namespace

/*
 * A mount grafted on a directory is found through the hash from its
 * parent and the mountpoint, which is marked mounted; a second graft on
 * the same path stacks on the first; unmounting the first takes both
 * away, clears the mark and, once the pins are killed, the mounts drop
 * their roots and the mountpoint's reference.  Grafts onto a
 * non-directory, a dentry that cannot be mounted on, or of a super
 * block users may not mount are refused.
 */
KTEST(namespace, attach_stack_lookup_and_detach, KTEST_STAGE_LATE)
{
	static struct test_ns n;
	static struct test_fs b;
	KT_ASSERT(t, test_ns_init(&n, "ns") && test_fs_init(&b, "b"));
	unsigned int d_before = d_count(n.d), broot_before = d_count(b.root);

	struct mount *first = test_mount(&b);
	struct mount *second = test_mount(&b);
	KT_ASSERT(t, first && second);
	KT_EXPECT(t, first->mnt_id != second->mnt_id);
	KT_EXPECT_EQ(t, graft_at(n.root, n.d, first), 0);
	KT_EXPECT(t, flags_of(n.d) & DENTRY_MOUNTED);
	KT_EXPECT(t, first->mnt_ns == n.ns && first->mnt_parent == n.root && first->mnt_mountpoint == n.d);
	KT_EXPECT_EQ(t, d_count(n.d), d_before + 1);

	/* The same path again: lock_mount steps onto the first mount's root. */
	KT_EXPECT_EQ(t, graft_at(n.root, n.d, second), 0);
	KT_EXPECT(t, second->mnt_parent == first && second->mnt_mountpoint == b.root);

	struct path p = { .mnt = &n.root->mnt, .dentry = n.d };
	struct vfsmount *found = lookup_mnt(&p);
	KT_EXPECT(t, found == &first->mnt);
	KT_EXPECT_EQ(t, count_of(first), 3);	/* the namespace's, the child's and ours */
	mntput(found);
	struct path top = { .mnt = &first->mnt, .dentry = b.root };
	found = lookup_mnt(&top);
	KT_EXPECT(t, found == &second->mnt);
	mntput(found);
	struct path none = { .mnt = &n.root->mnt, .dentry = n.fs.root };
	KT_EXPECT(t, lookup_mnt(&none) == nullptr);
	KT_EXPECT(t, n.ns->event != 0);

	/* A directory cannot go onto a non-directory. */
	struct dentry *file = dir_dentry(&n.fs, n.fs.root, "f");
	KT_ASSERT(t, file != nullptr);
	raw_spin_lock(&file->d_lockref.lock);
	file->d_flags = (file->d_flags & ~DENTRY_TYPE_MASK) | DENTRY_TYPE_REGULAR;
	raw_spin_unlock(&file->d_lockref.lock);
	struct mount *third = test_mount(&b);
	KT_ASSERT(t, third != nullptr);
	KT_EXPECT_EQ(t, graft_at(n.root, file, third), -ENOTDIR);
	KT_EXPECT(t, !(flags_of(file) & DENTRY_MOUNTED));
	/* Nor on a dentry that is going away, nor a super block users may not mount. */
	raw_spin_lock(&file->d_lockref.lock);
	file->d_flags = (file->d_flags & ~DENTRY_TYPE_MASK) | DENTRY_TYPE_DIR | DENTRY_CANT_MOUNT;
	raw_spin_unlock(&file->d_lockref.lock);
	KT_EXPECT_EQ(t, graft_at(n.root, file, third), -ENOENT);
	raw_spin_lock(&file->d_lockref.lock);
	file->d_flags &= ~DENTRY_CANT_MOUNT;
	raw_spin_unlock(&file->d_lockref.lock);
	b.sb.s_flags |= MS_NOUSER;
	KT_EXPECT_EQ(t, graft_at(n.root, file, third), -EINVAL);
	b.sb.s_flags &= ~MS_NOUSER;
	KT_EXPECT(t, !(flags_of(file) & DENTRY_MOUNTED));
	mntput(&third->mnt);
	dput(file);

	umount_at(first, UMOUNT_SYNC);
	KT_EXPECT(t, lookup_mnt(&p) == nullptr);
	KT_EXPECT(t, !(flags_of(n.d) & DENTRY_MOUNTED));
	settle_mounts();
	KT_EXPECT_EQ(t, d_count(n.d), d_before);
	KT_EXPECT_EQ(t, d_count(b.root), broot_before);

	test_ns_done(&n);
	test_fs_done(&b);
}


namespace {

struct race_data {
	struct test_ns *n;
	struct test_fs *b;
	unsigned int bad;
	unsigned int seen;
	unsigned int graft_failed;
};

/*
 * Attaches and detaches mounts of b on d, half of them without waiting for
 * walkers.  Every 64th mount stays until the reader has made two whole
 * passes: on a loaded host the two CPUs may take turns instead of running
 * together, and the short attached windows would then never meet a lookup.
 */
void race_write(void *arg)
{
	auto *r = static_cast<struct race_data *>(arg);
	unsigned int passes = ktest_rcu_race_passes();
	for (int i = 0; i < 200 || ktest_rcu_race_passes() - passes < 200; i++) {
		struct mount *m = test_mount(r->b);
		if (!m || graft_at(r->n->root, r->n->d, m)) {
			r->graft_failed++;
			return;
		}
		if (i % 64 == 0) {
			const unsigned int attached = ktest_rcu_race_passes();
			while (ktest_rcu_race_passes() - attached < 2) {
				cond_resched();
				cpu_relax();
			}
		}
		umount_at(m, (i & 1) ? UMOUNT_SYNC : 0);
		if (i > 20000)
			break;
	}
}

/* Whatever lookup_mnt returns is a counted mount of b on d, or nothing. */
void race_read(void *arg)
{
	auto *r = static_cast<struct race_data *>(arg);
	struct path p = { .mnt = &r->n->root->mnt, .dentry = r->n->d };
	struct vfsmount *m = lookup_mnt(&p);
	if (!m)
		return;
	r->seen++;
	/* It may be detached by now, but it is still the mount it was. */
	if (m->mnt_root != r->b->root || m->mnt_sb != &r->b->sb)
		r->bad++;
	mntput(m);
}

} // namespace

/*
 * Lock-free lookups on one CPU against attaches and detaches on the
 * other: a lookup either finds nothing or a counted mount that is (or
 * just was) on the spot, and the readers' puts of mounts detached without
 * waiting tear them down.
 */
KTEST(namespace, lookup_against_attach_and_detach, KTEST_STAGE_LATE)
{
	static struct test_ns n;
	static struct test_fs b;
	KT_ASSERT(t, test_ns_init(&n, "ns") && test_fs_init(&b, "b"));
	unsigned int broot_before = d_count(b.root);
	struct race_data r = { .n = &n, .b = &b, .bad = 0, .seen = 0, .graft_failed = 0 };
	KT_ASSERT(t, ktest_rcu_race(race_write, race_read, &r));
	KT_EXPECT_EQ(t, r.bad, 0u);
	KT_EXPECT_EQ(t, r.graft_failed, 0u);
	KT_EXPECT(t, r.seen > 0);
	settle_mounts();
	KT_EXPECT_EQ(t, d_count(b.root), broot_before);
	KT_EXPECT(t, !(flags_of(n.d) & DENTRY_MOUNTED));
	test_ns_done(&n);
	test_fs_done(&b);
}


namespace {

struct pin_probe {
	struct fs_pin pin;
	int kills;
	bool finished;
	bool other_saw_finished;
	char name;
	struct task_struct *wake;	/* woken by the kill operation, before it sleeps */
};

void probe_kill(struct fs_pin *p)
{
	auto *probe = container_of(p, struct pin_probe, pin);
	probe->kills++;
	ktest_trace_step(probe->name);
	if (probe->wake) {
		wake_up_process(probe->wake);
		msleep(50);
	}
	probe->finished = true;
	pin_remove(p);
}

int second_killer(void *arg)
{
	auto *probe = static_cast<struct pin_probe *>(arg);
	rcu_read_lock();
	pin_kill(&probe->pin);
	probe->other_saw_finished = probe->finished;
	ktest_wait_for_stop();
	return 0;
}

void probe_init(struct pin_probe *probe, char name)
{
	*probe = {};
	probe->name = name;
	init_fs_pin(&probe->pin, probe_kill);
}

} // namespace

/*
 * A pin's kill operation runs once: a second killer on the other CPU
 * sleeps until the first one's pin_remove; killing a done pin returns at
 * once; the group and mount kill loops end with their lists empty,
 * killing from the head (the latest insertion) on.
 */
KTEST(namespace, pin_kill_runs_once_and_in_list_order, KTEST_STAGE_LATE)
{
	static struct test_fs f;
	KT_ASSERT(t, test_fs_init(&f, "pins"));
	struct mount *m = test_mount(&f);
	KT_ASSERT(t, m != nullptr);

	static struct pin_probe probe;
	probe_init(&probe, 'K');
	pin_insert(&probe.pin, &m->mnt);
	KT_EXPECT(t, f.sb.s_pins.first == &probe.pin.s_list && m->mnt_pins.first == &probe.pin.m_list);
	ktest_trace_reset();
	{
		ktest_pinned pinned;
		probe.wake = ktest_kthread_create_on(second_killer, &probe, 1 - pinned.cpu, SCHED_NORMAL, 0,
						     "pin-kill");
		KT_ASSERT(t, !IS_ERR(probe.wake));
		rcu_read_lock();
		pin_kill(&probe.pin);
		(void)kthread_stop(probe.wake);
	}
	KT_EXPECT_EQ(t, probe.kills, 1);
	KT_EXPECT(t, probe.other_saw_finished);
	KT_EXPECT(t, hlist_empty(&f.sb.s_pins) && hlist_empty(&m->mnt_pins));
	probe.wake = nullptr;
	rcu_read_lock();
	pin_kill(&probe.pin);
	KT_EXPECT_EQ(t, probe.kills, 1);

	static struct pin_probe a, b, c, d, e;
	probe_init(&a, 'A');
	probe_init(&b, 'B');
	probe_init(&c, 'C');
	probe_init(&d, 'D');
	probe_init(&e, 'E');
	struct hlist_head group = HLIST_HEAD_INIT;
	pin_insert_group(&a.pin, &m->mnt, &group);
	pin_insert_group(&b.pin, &m->mnt, &group);
	pin_insert_group(&c.pin, &m->mnt, &group);
	pin_insert_group(&d.pin, &m->mnt, nullptr);
	pin_insert_group(&e.pin, &m->mnt, nullptr);
	ktest_trace_reset();
	group_pin_kill(&group);
	KT_EXPECT(t, hlist_empty(&group));
	mnt_pin_kill(m);
	KT_EXPECT(t, hlist_empty(&m->mnt_pins));
	KT_EXPECT(t, strcmp(ktest_trace(), "CBAED") == 0);

	mntput(&m->mnt);
	test_fs_done(&f);
}

/*
 * umount_tree without the synchronous flag leaves a locked child
 * connected to its unmounted parent: the parent is off the hash at once,
 * but its former mountpoint stays referenced until namespace_unlock
 * kills its pin; the child goes when the parent's teardown kills the
 * child's pin.  __detach_mounts unmounts what sits on a dentry.
 */
KTEST(namespace, umount_tree_defers_releases_to_pins, KTEST_STAGE_LATE)
{
	static struct test_ns n;
	static struct test_fs b, c;
	KT_ASSERT(t, test_ns_init(&n, "ns") && test_fs_init(&b, "b") && test_fs_init(&c, "c"));
	struct dentry *e = dir_dentry(&b, b.root, "e");
	KT_ASSERT(t, e != nullptr);
	unsigned int d_before = d_count(n.d), e_before = d_count(e);
	unsigned int broot = d_count(b.root), croot = d_count(c.root);

	struct mount *bm = test_mount(&b), *cm = test_mount(&c);
	KT_ASSERT(t, bm && cm);
	KT_EXPECT_EQ(t, graft_at(n.root, n.d, bm), 0);
	KT_EXPECT_EQ(t, graft_at(bm, e, cm), 0);
	lock_mount_hash();
	cm->mnt.mnt_flags |= MNT_LOCKED;
	unlock_mount_hash();

	namespace_lock();
	lock_mount_hash();
	umount_tree(bm, 0);
	unlock_mount_hash();
	struct path p = { .mnt = &n.root->mnt, .dentry = n.d };
	KT_EXPECT(t, lookup_mnt(&p) == nullptr);
	KT_EXPECT(t, cm->mnt_parent == bm && __lookup_mnt(&bm->mnt, e) == cm);
	KT_EXPECT(t, !(flags_of(n.d) & DENTRY_MOUNTED));
	KT_EXPECT_EQ(t, d_count(n.d), d_before + 1);
	KT_EXPECT_EQ(t, count_of(bm), 1);	/* the pin's */
	KT_EXPECT(t, bm->mnt_ns == nullptr && cm->mnt_ns == nullptr);
	namespace_unlock();
	settle_mounts();
	KT_EXPECT_EQ(t, d_count(n.d), d_before);
	KT_EXPECT_EQ(t, d_count(e), e_before);
	KT_EXPECT_EQ(t, d_count(b.root), broot);
	KT_EXPECT_EQ(t, d_count(c.root), croot);

	struct mount *again = test_mount(&b);
	KT_ASSERT(t, again != nullptr);
	KT_EXPECT_EQ(t, graft_at(n.root, n.d, again), 0);
	__detach_mounts(n.d);
	KT_EXPECT(t, lookup_mnt(&p) == nullptr);
	settle_mounts();
	KT_EXPECT_EQ(t, d_count(b.root), broot);

	dput(e);
	test_ns_done(&n);
	test_fs_done(&b);
	test_fs_done(&c);
}

namespace {

struct put_data {
	struct mount *mnt;
	struct dentry *root;
	unsigned int root_count_after;
};

int put_from_kthread(void *arg)
{
	auto *pd = static_cast<struct put_data *>(arg);
	mntput(&pd->mnt->mnt);
	/* No preemption: the delayed work cannot have run before we look. */
	pd->root_count_after = d_count(pd->root);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * The last reference of a detached mount dropped in a kernel thread is
 * torn down later by the delayed work; an internal mount is torn down in
 * the caller of kern_unmount; a mount in a namespace survives any number
 * of get/put pairs.  A freed mount ID is the next one given out.
 */
KTEST(namespace, last_mntput_defers_or_cleans_at_once, KTEST_STAGE_LATE)
{
	static struct test_ns n;
	KT_ASSERT(t, test_ns_init(&n, "ns"));
	struct dentry *root = n.fs.root;
	unsigned int base = d_count(root);

	for (int i = 0; i < 10; i++)
		mntput(mntget(&n.root->mnt));
	KT_EXPECT_EQ(t, count_of(n.root), 1);

	struct put_data pd = { .mnt = test_mount(&n.fs), .root = root, .root_count_after = 0 };
	KT_ASSERT(t, pd.mnt != nullptr);
	int id = pd.mnt->mnt_id;
	KT_EXPECT_EQ(t, d_count(root), base + 1);
	struct task_struct *k = ktest_kthread_on(put_from_kthread, &pd, 1, "mntput");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT(t, ktest_wait_asleep(k, TASK_INTERRUPTIBLE));
	(void)kthread_stop(k);
	KT_EXPECT_EQ(t, pd.root_count_after, base + 1);
	settle_mounts();
	KT_EXPECT_EQ(t, d_count(root), base);

	struct mount *internal = test_mount(&n.fs, MS_KERNMOUNT);
	KT_ASSERT(t, internal != nullptr);
	KT_EXPECT_EQ(t, internal->mnt_id, id);
	KT_EXPECT(t, internal->mnt.mnt_flags & MNT_INTERNAL);
	internal->mnt_ns = MNT_NS_INTERNAL;
	mntput(mntget(&internal->mnt));
	KT_EXPECT_EQ(t, d_count(root), base + 1);
	kern_unmount(&internal->mnt);
	KT_EXPECT_EQ(t, d_count(root), base);

	test_ns_done(&n);
}

namespace {

struct write_race {
	struct mount *mnt;
	int iterations;
	int granted, refused, bad;
	bool done;
	int switched;		/* the test's successful read-only switches so far */
};

int racing_writer(void *arg)
{
	auto *w = static_cast<struct write_race *>(arg);
	/*
	 * Until it got in often enough and the other side switched at least
	 * once: the emulator may run one CPU for a long stretch while the other
	 * sits with the mount read-only, or stopped while this one holds access.
	 */
	unsigned int polls = 0;
	s64 give_up = ktime_get() + 20 * (s64)NSEC_PER_SEC;
	while ((w->granted < w->iterations || !__atomic_load_n(&w->switched, __ATOMIC_ACQUIRE)) &&
	       !ktest_deadline_passed(&polls, give_up)) {
		if (__mnt_want_write(&w->mnt->mnt)) {
			w->refused++;
			continue;
		}
		w->granted++;
		for (int j = 0; j < 3; j++) {
			if (__atomic_load_n(&w->mnt->mnt.mnt_flags, __ATOMIC_RELAXED) & MNT_READONLY)
				w->bad++;
			cpu_relax();
		}
		__mnt_drop_write(&w->mnt->mnt);
	}
	__atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * Write access against read-only switches: a held writer makes the
 * switch fail with -EBUSY, a read-only mount or super block refuses
 * writers with -EROFS, a read-only remount is refused while a mount has
 * writers or an unlinked inode is open, and with a writer taking and
 * dropping access on the other CPU no switch ever succeeds while a
 * writer holds access.
 */
KTEST(namespace, want_write_against_readonly_switch, KTEST_STAGE_LATE)
{
	static struct test_fs f;
	KT_ASSERT(t, test_fs_init(&f, "rw"));
	struct mount *m = test_mount(&f);
	KT_ASSERT(t, m != nullptr);
	struct vfsmount *v = &m->mnt;

	KT_EXPECT_EQ(t, __mnt_want_write(v), 0);
	KT_EXPECT_EQ(t, mnt_make_readonly(m), -EBUSY);
	KT_EXPECT_EQ(t, sb_prepare_remount_readonly(&f.sb), -EBUSY);
	KT_EXPECT_EQ(t, mnt_clone_write(v), 0);
	__mnt_drop_write(v);
	__mnt_drop_write(v);
	KT_EXPECT_EQ(t, mnt_make_readonly(m), 0);
	KT_EXPECT_EQ(t, __mnt_want_write(v), -EROFS);
	KT_EXPECT_EQ(t, mnt_clone_write(v), -EROFS);
	mnt_make_writable(m);
	KT_EXPECT_EQ(t, __mnt_want_write(v), 0);
	__mnt_drop_write(v);

	f.sb.s_flags |= MS_RDONLY;
	KT_EXPECT_EQ(t, __mnt_want_write(v), -EROFS);
	f.sb.s_flags &= ~MS_RDONLY;

	atomic_inc(&f.sb.s_remove_count);
	KT_EXPECT_EQ(t, sb_prepare_remount_readonly(&f.sb), -EBUSY);
	atomic_dec(&f.sb.s_remove_count);
	KT_EXPECT_EQ(t, sb_prepare_remount_readonly(&f.sb), 0);
	KT_EXPECT(t, !(m->mnt.mnt_flags & MNT_WRITE_HOLD));
	KT_EXPECT_EQ(t, __mnt_want_write(v), -EROFS);
	f.sb.s_readonly_remount = 0;

	static struct write_race w;
	w = { .mnt = m, .iterations = 10000, .granted = 0, .refused = 0, .bad = 0, .done = false, .switched = 0 };
	int switched = 0, busy = 0;
	{
		ktest_pinned pinned;
		struct task_struct *k = ktest_kthread_on(racing_writer, &w, 1 - pinned.cpu, "want-write");
		KT_ASSERT(t, !IS_ERR(k));
		while (!__atomic_load_n(&w.done, __ATOMIC_ACQUIRE)) {
			if (mnt_make_readonly(m) == 0) {
				switched++;
				__atomic_store_n(&w.switched, switched, __ATOMIC_RELEASE);
				for (int j = 0; j < 20; j++)
					cpu_relax();
				mnt_make_writable(m);
			} else {
				busy++;
			}
			/* Writable most of the time, so that the writer gets in as often as it is refused. */
			for (int j = 0; j < 400; j++)
				cpu_relax();
		}
		(void)kthread_stop(k);
	}
	KT_EXPECT_EQ(t, w.bad, 0);
	KT_EXPECT(t, w.granted > 0 && switched > 0);
	ktest_printf("want_write: %d granted, %d refused; %d switches, %d busy\n", w.granted, w.refused,
		     switched, busy);
	lock_mount_hash();
	KT_EXPECT_EQ(t, mnt_get_writers(m), 0);
	unlock_mount_hash();

	mntput(v);
	test_fs_done(&f);
}

/*
 * The file forms of write access (without the super block's writer level,
 * which the test file system lacks): a file opened for writing already
 * holds access, so it only clones it and does not wait for a read-only
 * switch in progress; any other file takes access as the mount form does;
 * a read-only mount refuses both; every drop gives back what was taken.
 */
KTEST(namespace, want_write_file_clones_for_a_writer, KTEST_STAGE_LATE)
{
	static struct test_fs f;
	KT_ASSERT(t, test_fs_init(&f, "wf"));
	struct mount *m = test_mount(&f);
	KT_ASSERT(t, m != nullptr);
	struct vfsmount *v = &m->mnt;
	static struct file writer, reader;
	writer.f_path = { .mnt = v, .dentry = v->mnt_root };
	writer.f_mode = FM_WRITE | FM_WRITER;
	reader.f_path = writer.f_path;
	reader.f_mode = FM_READ;

	KT_EXPECT_EQ(t, __mnt_want_write_file(&reader), 0);
	KT_EXPECT_EQ(t, mnt_make_readonly(m), -EBUSY);
	__mnt_drop_write_file(&reader);
	/* A switch in progress: a writer's file gets in without waiting for it. */
	lock_mount_hash();
	__atomic_store_n(&m->mnt.mnt_flags, m->mnt.mnt_flags | MNT_WRITE_HOLD, __ATOMIC_RELAXED);
	unlock_mount_hash();
	KT_EXPECT_EQ(t, __mnt_want_write_file(&writer), 0);
	KT_EXPECT_EQ(t, __mnt_want_write_file(&writer), 0);
	lock_mount_hash();
	__atomic_store_n(&m->mnt.mnt_flags, m->mnt.mnt_flags & ~MNT_WRITE_HOLD, __ATOMIC_RELAXED);
	KT_EXPECT_EQ(t, mnt_get_writers(m), 2);
	unlock_mount_hash();
	__mnt_drop_write_file(&writer);
	__mnt_drop_write_file(&writer);
	KT_EXPECT_EQ(t, mnt_make_readonly(m), 0);
	KT_EXPECT_EQ(t, __mnt_want_write_file(&writer), -EROFS);
	KT_EXPECT_EQ(t, __mnt_want_write_file(&reader), -EROFS);
	mnt_make_writable(m);
	lock_mount_hash();
	KT_EXPECT_EQ(t, mnt_get_writers(m), 0);
	unlock_mount_hash();

	mntput(v);
	test_fs_done(&f);
}

/*
 * copy_tree clones a subtree: the mounts whose mountpoints lie under the
 * given dentry, each at the copy of its parent and hashed there, with
 * unbindable mounts (and what sits on them) left out unless asked for;
 * an unbindable source is refused.  The copy is discarded with
 * umount_tree and leaves every count as it was.
 */
KTEST(namespace, copy_tree_clones_the_subtree, KTEST_STAGE_LATE)
{
	static struct test_ns n;
	static struct test_fs b, c, u;
	KT_ASSERT(t, test_ns_init(&n, "ns") && test_fs_init(&b, "b") && test_fs_init(&c, "c") &&
			     test_fs_init(&u, "u"));
	struct dentry *g = dir_dentry(&n.fs, n.fs.root, "g");
	struct dentry *e = dir_dentry(&b, b.root, "e");
	KT_ASSERT(t, g && e);
	struct mount *bm = test_mount(&b), *cm = test_mount(&c), *um = test_mount(&u);
	KT_ASSERT(t, bm && cm && um);
	KT_EXPECT_EQ(t, graft_at(n.root, n.d, bm), 0);
	KT_EXPECT_EQ(t, graft_at(bm, e, cm), 0);
	KT_EXPECT_EQ(t, graft_at(n.root, g, um), 0);
	lock_mount_hash();
	um->mnt.mnt_flags |= MNT_UNBINDABLE;
	unlock_mount_hash();
	unsigned int broot = d_count(b.root), croot = d_count(c.root), uroot = d_count(u.root);

	static const struct {
		int flags;
		bool whole;		/* from the namespace root, else from d */
		int mounts;		/* in the copy, its root included */
	} cases[] = {
		{ 0, true, 3 },
		{ CL_COPY_UNBINDABLE, true, 4 },
		{ 0, false, 3 },
	};
	for (const auto &k : cases) {
		namespace_lock();
		struct mount *res = copy_tree(n.root, k.whole ? n.fs.root : n.d, k.flags);
		KT_EXPECT(t, !IS_ERR(res));
		if (IS_ERR(res)) {
			namespace_unlock();
			continue;
		}
		int mounts = 1;
		struct mount *p;
		list_for_each_entry(p, &res->mnt_list, mnt_list)
			mounts++;
		KT_EXPECT_EQ(t, mounts, k.mounts);
		struct mount *bcopy = __lookup_mnt(&res->mnt, n.d);
		KT_EXPECT(t, bcopy && bcopy != bm && bcopy->mnt.mnt_root == b.root && bcopy->mnt_parent == res);
		struct mount *ccopy = bcopy ? __lookup_mnt(&bcopy->mnt, e) : nullptr;
		KT_EXPECT(t, ccopy && ccopy->mnt.mnt_root == c.root && ccopy->mnt_mountpoint == e);
		struct mount *ucopy = __lookup_mnt(&res->mnt, g);
		KT_EXPECT_EQ(t, ucopy != nullptr, (k.flags & CL_COPY_UNBINDABLE) != 0);
		KT_EXPECT(t, res->mnt.mnt_root == (k.whole ? n.fs.root : n.d));
		lock_mount_hash();
		umount_tree(res, UMOUNT_SYNC);
		unlock_mount_hash();
		namespace_unlock();
	}
	namespace_lock();
	KT_EXPECT(t, copy_tree(um, u.root, 0) == ERR_PTR(-EINVAL));
	namespace_unlock();
	settle_mounts();
	KT_EXPECT_EQ(t, d_count(b.root), broot);
	KT_EXPECT_EQ(t, d_count(c.root), croot);
	KT_EXPECT_EQ(t, d_count(u.root), uroot);

	dput(g);
	dput(e);
	test_ns_done(&n);
	test_fs_done(&b);
	test_fs_done(&c);
	test_fs_done(&u);
}
