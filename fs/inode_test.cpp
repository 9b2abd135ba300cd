/*
 * Tests of the inode cache against a small test file system: a super
 * block of the test's own whose operations count allocations, fills and
 * evictions, and can hold an eviction or an allocation back so that the
 * other CPU meets the inode in the state under test.
 */
#include <vexor/fs.h>
#include <vexor/completion.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/shrinker.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

constexpr unsigned long WAIT = 20 * HZ;

/* The test file system: its inodes embed the inode in a record of their own. */
struct testfs_inode {
	struct inode vfs;
	int filled;
};

struct testfs {
	struct super_block sb;
	atomic_t allocs;
	atomic_t destroys;
	atomic_t evicts;
	/* While set, the first allocation waits for a second one to begin. */
	bool pair_allocs;
	/* While set, evicting an inode waits for release_evict. */
	bool hold_evict;
	struct completion evict_started;
	struct completion release_evict;
};

struct testfs *testfs_of(struct super_block *sb) { return container_of(sb, struct testfs, sb); }

struct inode *testfs_alloc_inode(struct super_block *sb)
{
	struct testfs *fs = testfs_of(sb);
	auto *ti = static_cast<struct testfs_inode *>(kzalloc(sizeof(struct testfs_inode), GFP_KERNEL));
	if (!ti)
		return nullptr;
	inode_init_once(&ti->vfs);
	if (atomic_inc_return(&fs->allocs) == 1 && fs->pair_allocs) {
		const unsigned long give_up = jiffies + WAIT;
		while (atomic_read(&fs->allocs) < 2 && time_before(jiffies, give_up))
			msleep(1);
	}
	return &ti->vfs;
}

void testfs_free_rcu(struct rcu_head *head)
{
	kfree(container_of(container_of(head, struct inode, i_rcu), struct testfs_inode, vfs));
}

void testfs_destroy_inode(struct inode *inode)
{
	atomic_inc(&testfs_of(inode->i_sb)->destroys);
	call_rcu_sched(&inode->i_rcu, testfs_free_rcu);
}

void testfs_evict_inode(struct inode *inode)
{
	struct testfs *fs = testfs_of(inode->i_sb);
	atomic_inc(&fs->evicts);
	if (fs->hold_evict) {
		complete(&fs->evict_started);
		(void)wait_for_completion_timeout(&fs->release_evict, WAIT);
	}
	clear_inode(inode);
}

static constexpr super_operations testfs_super_ops = {
	.alloc_inode = testfs_alloc_inode,
	.destroy_inode = testfs_destroy_inode,
	.evict_inode = testfs_evict_inode,
};

/* A mounted test file system; put with testfs_umount. */
bool testfs_mount(struct testfs *fs)
{
	memset(fs, 0, sizeof(*fs));
	fs->sb.s_op = &testfs_super_ops;
	fs->sb.s_flags = MS_ACTIVE;
	fs->sb.s_blocksize_bits = 10;
	INIT_LIST_HEAD(&fs->sb.s_inodes);
	init_completion(&fs->evict_started);
	init_completion(&fs->release_evict);
	return list_lru_init(&fs->sb.s_inode_lru) == 0;
}

/* Evicts what is left; false if an inode was still in use. */
bool testfs_umount(struct testfs *fs)
{
	fs->sb.s_flags &= ~MS_ACTIVE;
	fs->hold_evict = false;
	evict_inodes(&fs->sb);
	spin_lock(&inode_sb_list_lock);
	bool empty = list_empty(&fs->sb.s_inodes);
	spin_unlock(&inode_sb_list_lock);
	list_lru_destroy(&fs->sb.s_inode_lru);
	rcu_barrier_sched();
	return empty;
}

unsigned long state_of(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	unsigned long s = inode->i_state;
	spin_unlock(&inode->i_lock);
	return s;
}

/* A hashed, filled, unreferenced inode with the number, cached on the LRU. */
struct inode *cached_inode(struct testfs *fs, unsigned long ino)
{
	struct inode *inode = iget_locked(&fs->sb, ino);
	if (!inode)
		return nullptr;
	container_of(inode, struct testfs_inode, vfs)->filled = 1;
	unlock_new_inode(inode);
	iput(inode);
	return inode;
}

/* Two tasks looking the same number up at once. */
struct iget_race {
	struct testfs fs;
	unsigned long ino;
	bool fail_fill;		/* the filler fails, as a read error would */
	atomic_t fills;
	struct inode *got[2];
	bool got_new[2];
	bool filled_on_return[2];
	struct completion done[2];
	struct task_struct *task[2];
};

/*
 * One racer: looks the number up; the one that gets a new inode fills it,
 * slowly, or fails as a read error does (unhash, unlock, put).
 */
void iget_racer(struct iget_race *r, int me)
{
	struct inode *inode = iget_locked(&r->fs.sb, r->ino);
	r->got[me] = inode;
	if (inode) {
		auto *ti = container_of(inode, struct testfs_inode, vfs);
		r->got_new[me] = state_of(inode) & ISTATE_NEW;
		if (r->got_new[me]) {
			atomic_inc(&r->fills);
			/* Let the other racer find it new and go to sleep on it. */
			if (r->task[1 - me])
				(void)ktest_wait_asleep(r->task[1 - me], TASK_UNINTERRUPTIBLE);
			msleep(10);
			if (r->fail_fill && atomic_read(&r->fills) == 1) {
				remove_inode_hash(inode);
				unlock_new_inode(inode);
				iput(inode);
				r->got[me] = nullptr;
			} else {
				ti->filled = 1;
				unlock_new_inode(inode);
			}
		}
		if (r->got[me])
			r->filled_on_return[me] = ti->filled;
	}
	complete(&r->done[me]);
}

int iget_racer_thread(void *data)
{
	iget_racer(static_cast<struct iget_race *>(data), 1);
	ktest_wait_for_stop();
	return 0;
}

void run_iget_race(struct ktest *t, struct iget_race *r)
{
	init_completion(&r->done[0]);
	init_completion(&r->done[1]);
	r->task[0] = get_current();
	r->task[1] = ktest_kthread_create_on(iget_racer_thread, r, 1, SCHED_NORMAL, 0, "iget-race");
	KT_ASSERT(t, !IS_ERR(r->task[1]));
	wake_up_process(r->task[1]);
	iget_racer(r, 0);
	KT_EXPECT(t, wait_for_completion_timeout(&r->done[1], WAIT) > 0);
	(void)kthread_stop(r->task[1]);
}

} // namespace

/* Two racers on one number end with one inode, filled once, the loser's allocation destroyed. */
KTEST(inode, iget_locked_race_makes_one_inode, KTEST_STAGE_LATE)
{
	static struct iget_race r;
	memset(&r, 0, sizeof(r));
	KT_ASSERT(t, testfs_mount(&r.fs));
	r.ino = 7;
	r.fs.pair_allocs = true;
	run_iget_race(t, &r);
	r.fs.pair_allocs = false;

	KT_EXPECT(t, r.got[0] != nullptr && r.got[0] == r.got[1]);
	KT_EXPECT_EQ(t, atomic_read(&r.fills), 1);
	KT_EXPECT(t, r.got_new[0] != r.got_new[1]);
	KT_EXPECT(t, r.filled_on_return[0] && r.filled_on_return[1]);
	KT_EXPECT_EQ(t, atomic_read(&r.fs.allocs), 2);
	KT_EXPECT_EQ(t, atomic_read(&r.fs.destroys), 1);
	iput(r.got[0]);
	iput(r.got[1]);
	KT_EXPECT(t, testfs_umount(&r.fs));
	KT_EXPECT_EQ(t, atomic_read(&r.fs.destroys), 2);
}

/*
 * The waiter on a new inode whose fill failed must not be handed that
 * dead inode: it looks again and fills a fresh one itself.
 */
KTEST(inode, iget_locked_rechecks_after_failed_fill, KTEST_STAGE_LATE)
{
	static struct iget_race r;
	memset(&r, 0, sizeof(r));
	KT_ASSERT(t, testfs_mount(&r.fs));
	r.ino = 8;
	r.fail_fill = true;
	run_iget_race(t, &r);

	KT_EXPECT_EQ(t, atomic_read(&r.fills), 2);
	int winner = r.got[0] ? 0 : 1;
	KT_ASSERT(t, r.got[winner] != nullptr);
	KT_EXPECT(t, r.got[1 - winner] == nullptr);
	KT_EXPECT(t, r.got_new[winner] && r.filled_on_return[winner]);
	KT_EXPECT(t, !(state_of(r.got[winner]) & (ISTATE_NEW | ISTATE_FREEING)));
	iput(r.got[winner]);
	KT_EXPECT(t, testfs_umount(&r.fs));
	KT_EXPECT_EQ(t, atomic_read(&r.fs.allocs), atomic_read(&r.fs.destroys));
}

namespace {

struct freeing_lookup {
	struct testfs *fs;
	unsigned long ino;
	struct inode *found;
	struct completion done;
};

int lookup_thread(void *data)
{
	auto *l = static_cast<struct freeing_lookup *>(data);
	l->found = ilookup(&l->fs->sb, l->ino);
	complete(&l->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/* A lookup that meets an inode being evicted sleeps until it is gone, then finds nothing. */
KTEST(inode, lookup_waits_for_freeing_inode, KTEST_STAGE_LATE)
{
	static struct testfs fs;
	KT_ASSERT(t, testfs_mount(&fs));
	struct inode *inode = iget_locked(&fs.sb, 9);
	KT_ASSERT(t, inode != nullptr);
	unlock_new_inode(inode);

	/* Evict it from this CPU; its eviction is held until the lookup sleeps. */
	fs.hold_evict = true;
	fs.sb.s_flags &= ~MS_ACTIVE;
	static struct freeing_lookup l;
	l = { .fs = &fs, .ino = 9, .found = inode, .done = {} };
	init_completion(&l.done);
	struct task_struct *k = ktest_kthread_create_on(lookup_thread, &l, 1, SCHED_NORMAL, 0, "ilookup");
	KT_ASSERT(t, !IS_ERR(k));

	/* iput blocks in the eviction: wake the lookup only once eviction has begun. */
	struct evict_kick {
		struct testfs *fs;
		struct task_struct *k;
		bool slept;
	};
	static struct evict_kick kick;
	kick = { .fs = &fs, .k = k, .slept = false };
	struct task_struct *kicker = ktest_kthread_on(
		[](void *data) -> int {
			auto *e = static_cast<struct evict_kick *>(data);
			if (wait_for_completion_timeout(&e->fs->evict_started, WAIT) > 0) {
				wake_up_process(e->k);
				e->slept = ktest_wait_asleep(e->k, TASK_UNINTERRUPTIBLE);
			}
			complete(&e->fs->release_evict);
			ktest_wait_for_stop();
			return 0;
		},
		&kick, 1, "evict-kick");
	KT_ASSERT(t, !IS_ERR(kicker));
	iput(inode);

	KT_EXPECT(t, wait_for_completion_timeout(&l.done, WAIT) > 0);
	KT_EXPECT(t, kick.slept);
	KT_EXPECT(t, l.found == nullptr);
	KT_EXPECT_EQ(t, atomic_read(&fs.evicts), 1);
	(void)kthread_stop(k);
	(void)kthread_stop(kicker);
	KT_EXPECT(t, testfs_umount(&fs));
}

/* The last iput keeps an inode cached only when it is linked, hashed and its super block active. */
KTEST(inode, last_iput_caches_or_evicts, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		bool active;
		unsigned int nlink;
		bool unhash;
		bool cached;
	} cases[] = {
		{ "linked, hashed, active", true, 1, false, true },
		{ "inactive super block", false, 1, false, false },
		{ "no links", true, 0, false, false },
		{ "unhashed", true, 1, true, false },
	};
	for (const auto &c : cases) {
		static struct testfs fs;
		KT_ASSERT(t, testfs_mount(&fs));
		long unused_before = get_nr_inodes_unused();
		struct inode *inode = iget_locked(&fs.sb, 11);
		KT_ASSERT(t, inode != nullptr);
		unlock_new_inode(inode);
		if (!c.active)
			fs.sb.s_flags &= ~MS_ACTIVE;
		if (!c.nlink) {
			inode->i_nlink = 0;
			atomic_inc(&fs.sb.s_remove_count);
		}
		if (c.unhash)
			remove_inode_hash(inode);
		iput(inode);

		KT_EXPECT_EQ(t, atomic_read(&fs.evicts), c.cached ? 0 : 1);
		KT_EXPECT_EQ(t, list_lru_count_node(&fs.sb.s_inode_lru, 0), c.cached ? 1ul : 0ul);
		KT_EXPECT_EQ(t, get_nr_inodes_unused() - unused_before, c.cached ? 1l : 0l);
		if (c.cached) {
			KT_EXPECT(t, state_of(inode) == ISTATE_REFERENCED);
			struct inode *again = ilookup(&fs.sb, 11);
			KT_EXPECT(t, again == inode);
			iput(again);
		} else {
			KT_EXPECT(t, ilookup(&fs.sb, 11) == nullptr);
		}
		KT_EXPECT(t, testfs_umount(&fs));
		KT_EXPECT_EQ(t, get_nr_inodes_unused(), unused_before);
		KT_EXPECT_EQ(t, atomic_read(&fs.allocs), atomic_read(&fs.destroys));
		if (t->failures)
			printk("case failed: %s\n", c.what);
	}
}

/*
 * The LRU walk: a referenced inode gets one more pass, an inode taken
 * again while listed only leaves the list, a locked inode is skipped, and
 * only unreferenced, unused inodes are evicted.
 */
KTEST(inode, prune_follows_lru_rules, KTEST_STAGE_LATE)
{
	static struct testfs fs;
	KT_ASSERT(t, testfs_mount(&fs));
	struct inode *a = cached_inode(&fs, 21);
	struct inode *b = cached_inode(&fs, 22);
	struct inode *c = cached_inode(&fs, 23);
	KT_ASSERT(t, a && b && c);
	KT_EXPECT_EQ(t, list_lru_count_node(&fs.sb.s_inode_lru, 0), 3ul);

	KT_EXPECT(t, igrab(b) == b);
	struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nr_to_scan = 3, .nid = 0 };
	spin_lock(&c->i_lock);
	long isolated = prune_icache_sb(&fs.sb, &sc);
	spin_unlock(&c->i_lock);
	/* a rotated, b off the list (in use), c skipped (locked): nothing evicted. */
	KT_EXPECT_EQ(t, isolated, 1l);
	KT_EXPECT_EQ(t, atomic_read(&fs.evicts), 0);
	KT_EXPECT_EQ(t, list_lru_count_node(&fs.sb.s_inode_lru, 0), 2ul);
	KT_EXPECT(t, state_of(a) == 0);
	KT_EXPECT(t, state_of(c) == ISTATE_REFERENCED);

	/* c has its second chance, a (already passed once) goes. */
	sc.nr_to_scan = 2;
	isolated = prune_icache_sb(&fs.sb, &sc);
	KT_EXPECT_EQ(t, isolated, 1l);
	KT_EXPECT_EQ(t, atomic_read(&fs.evicts), 1);
	KT_EXPECT(t, ilookup(&fs.sb, 21) == nullptr);
	struct inode *c2 = ilookup(&fs.sb, 23);
	KT_EXPECT(t, c2 == c);
	iput(c2);

	iput(b);
	KT_EXPECT_EQ(t, list_lru_count_node(&fs.sb.s_inode_lru, 0), 2ul);
	KT_EXPECT(t, testfs_umount(&fs));
	KT_EXPECT_EQ(t, atomic_read(&fs.evicts), 3);
}

/* Numbers for pseudo file systems: never 0, one shared step per batch of 1024. */
KTEST(inode, get_next_ino_is_never_zero, KTEST_STAGE_EARLY)
{
	unsigned int prev = get_next_ino();
	KT_EXPECT(t, prev != 0);
	for (int i = 0; i < 3000; i++) {
		unsigned int n = get_next_ino();
		KT_EXPECT(t, n != 0 && n != prev);
		prev = n;
	}
}

/* iunique stays above the reserved numbers and skips those hashed on the super block. */
KTEST(inode, iunique_skips_reserved_and_hashed, KTEST_STAGE_LATE)
{
	static struct testfs fs;
	KT_ASSERT(t, testfs_mount(&fs));
	unsigned long first = iunique(&fs.sb, 100);
	KT_EXPECT(t, first > 100);
	/* Hash the next two numbers: the one after them must come. */
	struct inode *a = cached_inode(&fs, first + 1);
	struct inode *b = cached_inode(&fs, first + 2);
	KT_ASSERT(t, a && b);
	unsigned long next = iunique(&fs.sb, 100);
	KT_EXPECT(t, next > 100 && next != first + 1 && next != first + 2);
	KT_EXPECT(t, iunique(&fs.sb, next + 1000) > next + 1000);
	KT_EXPECT(t, testfs_umount(&fs));
}

/* invalidate_inodes leaves a dirty unused inode (and reports busy) unless told to kill dirty ones. */
KTEST(inode, invalidate_inodes_spares_dirty_unless_asked, KTEST_STAGE_LATE)
{
	static struct testfs fs;
	KT_ASSERT(t, testfs_mount(&fs));
	struct inode *clean = cached_inode(&fs, 31);
	struct inode *dirty = iget_locked(&fs.sb, 32);
	KT_ASSERT(t, clean && dirty);
	unlock_new_inode(dirty);
	spin_lock(&dirty->i_lock);
	dirty->i_state |= ISTATE_DIRTY_SYNC;
	spin_unlock(&dirty->i_lock);
	iput(dirty);	/* cached off the LRU: dirty */
	KT_EXPECT_EQ(t, list_lru_count_node(&fs.sb.s_inode_lru, 0), 1ul);

	KT_EXPECT_EQ(t, invalidate_inodes(&fs.sb, false), 1);
	KT_EXPECT_EQ(t, atomic_read(&fs.evicts), 1);
	KT_EXPECT(t, ilookup(&fs.sb, 31) == nullptr);
	struct inode *still = ilookup(&fs.sb, 32);
	KT_EXPECT(t, still == dirty);
	KT_EXPECT_EQ(t, invalidate_inodes(&fs.sb, true), 1);	/* in use by us */
	iput(still);
	KT_EXPECT_EQ(t, invalidate_inodes(&fs.sb, true), 0);
	KT_EXPECT_EQ(t, atomic_read(&fs.evicts), 2);
	KT_EXPECT(t, testfs_umount(&fs));
}
