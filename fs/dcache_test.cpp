/*
 * Tests of the dentry cache on a super block of the test's own: names
 * inline and external, the last dput keeping or killing (upward), the
 * LRU's second chance under the shrinker, and d_lookup against renames
 * on the other CPU.
 */
#include <vexor/gfp.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/shrinker.h>
#include <vexor/string.h>

namespace {

struct test_sb {
	struct super_block sb;
	long dentries_before;
	long unused_before;
};

bool test_sb_init(struct test_sb *t, const struct dentry_operations *d_op)
{
	memset(t, 0, sizeof(*t));
	t->sb.s_flags = MS_ACTIVE;
	t->sb.s_d_op = d_op;
	INIT_LIST_HEAD(&t->sb.s_inodes);
	INIT_HLIST_BL_HEAD(&t->sb.s_anon);
	t->dentries_before = get_nr_dentry();
	t->unused_before = get_nr_dentry_unused();
	return list_lru_init(&t->sb.s_dentry_lru) == 0;
}

void test_sb_done(struct test_sb *t)
{
	shrink_dcache_sb(&t->sb);
	list_lru_destroy(&t->sb.s_dentry_lru);
	rcu_barrier_sched();
}

struct hashed_name qname(const char *s)
{
	struct hashed_name q;
	q.name = reinterpret_cast<const unsigned char *>(s);
	q.len = (u32)strlen(s);
	q.hash = full_name_hash(q.name, q.len);
	return q;
}

/* A hashed child of parent, referenced once. */
struct dentry *hashed_child(struct dentry *parent, const char *name)
{
	struct dentry *d = d_alloc_name(parent, name);
	if (d)
		d_rehash(d);
	return d;
}

unsigned int flags_of(struct dentry *d)
{
	raw_spin_lock(&d->d_lockref.lock);
	unsigned int f = d->d_flags;
	raw_spin_unlock(&d->d_lockref.lock);
	return f;
}

int always_delete(const struct dentry *) { return 1; }

static constexpr dentry_operations test_delete_dentry_ops = {
	.d_delete = always_delete,
};

} // namespace

/* Names up to 35 bytes live in the dentry; longer ones in a buffer of their own. */
KTEST(dcache, inline_and_external_names, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned int len;
		bool inline_name;
	} cases[] = { { 0, true }, { 35, true }, { 36, false }, { 200, false } };
	static struct test_sb ts;
	KT_ASSERT(t, test_sb_init(&ts, nullptr));
	for (const auto &c : cases) {
		char buf[201];
		for (unsigned int i = 0; i < c.len; i++)
			buf[i] = (char)('a' + i % 26);
		buf[c.len] = 0;
		struct hashed_name q = qname(buf);
		struct dentry *d = d_alloc_pseudo(&ts.sb, &q);
		KT_ASSERT(t, d != nullptr);
		KT_EXPECT_EQ(t, d->d_name.name == d->d_iname, c.inline_name);
		KT_EXPECT_EQ(t, d->d_name.len, c.len);
		KT_EXPECT_EQ(t, d->d_name.hash, q.hash);
		KT_EXPECT(t, memcmp(d->d_name.name, buf, c.len + 1) == 0);
		KT_EXPECT_EQ(t, d->d_iname[DENTRY_INLINE_NAME_LEN - 1], 0);
		dput(d);
	}
	KT_EXPECT_EQ(t, get_nr_dentry(), ts.dentries_before);
	test_sb_done(&ts);
}

/*
 * The last dput caches a hashed dentry (count 0, referenced, on the LRU)
 * and kills an unhashed one, then its parents while they become unused
 * and are unhashed; a d_delete that answers yes kills a hashed one too.
 */
KTEST(dcache, last_dput_caches_or_kills_upward, KTEST_STAGE_LATE)
{
	static struct test_sb ts;
	KT_ASSERT(t, test_sb_init(&ts, nullptr));
	struct hashed_name rq = qname("/");
	struct dentry *root = d_alloc_pseudo(&ts.sb, &rq);
	KT_ASSERT(t, root != nullptr);

	/* An unhashed chain root <- a <- b: dropping b kills b and a, root keeps its own reference. */
	struct dentry *a = d_alloc_name(root, "a");
	struct dentry *b = a ? d_alloc_name(a, "b") : nullptr;
	KT_ASSERT(t, a && b);
	KT_EXPECT_EQ(t, d_count(root), 2u);
	dput(a);
	KT_EXPECT_EQ(t, d_count(a), 1u);
	dput(b);
	KT_EXPECT_EQ(t, d_count(root), 1u);
	KT_EXPECT_EQ(t, get_nr_dentry() - ts.dentries_before, 1l);

	/* A hashed one stays cached. */
	struct dentry *c = hashed_child(root, "c");
	KT_ASSERT(t, c != nullptr);
	dput(c);
	KT_EXPECT_EQ(t, d_count(c), 0u);
	KT_EXPECT_EQ(t, flags_of(c) & (DENTRY_REFERENCED | DENTRY_LRU_LIST | DENTRY_SHRINK_LIST),
		     DENTRY_REFERENCED | DENTRY_LRU_LIST);
	KT_EXPECT_EQ(t, list_lru_count_node(&ts.sb.s_dentry_lru, 0), 1ul);
	KT_EXPECT_EQ(t, get_nr_dentry_unused() - ts.unused_before, 1l);
	struct hashed_name cq = qname("c");
	KT_EXPECT(t, d_lookup(root, &cq) == c);
	KT_EXPECT_EQ(t, d_count(c), 1u);
	/* Dropped from the hash while in use, its last dput kills it. */
	d_drop(c);
	dput(c);
	KT_EXPECT(t, d_lookup(root, &cq) == nullptr);
	KT_EXPECT_EQ(t, list_lru_count_node(&ts.sb.s_dentry_lru, 0), 0ul);
	KT_EXPECT_EQ(t, get_nr_dentry_unused(), ts.unused_before);
	dput(root);
	KT_EXPECT_EQ(t, get_nr_dentry(), ts.dentries_before);
	test_sb_done(&ts);

	/* The file system's d_delete answering yes kills it though hashed. */
	KT_ASSERT(t, test_sb_init(&ts, &test_delete_dentry_ops));
	root = d_alloc_pseudo(&ts.sb, &rq);
	KT_ASSERT(t, root != nullptr);
	struct dentry *d = hashed_child(root, "d");
	KT_ASSERT(t, d != nullptr);
	KT_EXPECT(t, flags_of(d) & DENTRY_OP_DELETE);
	dput(d);
	struct hashed_name dq = qname("d");
	KT_EXPECT(t, d_lookup(root, &dq) == nullptr);
	KT_EXPECT_EQ(t, d_count(root), 1u);
	dput(root);
	KT_EXPECT_EQ(t, get_nr_dentry(), ts.dentries_before);
	test_sb_done(&ts);
}

/*
 * The shrinker: a referenced dentry gets one more pass, one in use again
 * only leaves the LRU, and the rest are killed; shrink_dcache_sb takes
 * every unused one regardless.
 */
KTEST(dcache, prune_follows_lru_rules, KTEST_STAGE_LATE)
{
	static struct test_sb ts;
	KT_ASSERT(t, test_sb_init(&ts, nullptr));
	struct hashed_name rq = qname("/");
	struct dentry *root = d_alloc_pseudo(&ts.sb, &rq);
	KT_ASSERT(t, root != nullptr);
	struct dentry *a = hashed_child(root, "a");
	struct dentry *b = hashed_child(root, "b");
	struct dentry *c = hashed_child(root, "c");
	KT_ASSERT(t, a && b && c);
	dput(a);
	dput(b);
	dput(c);
	KT_EXPECT_EQ(t, list_lru_count_node(&ts.sb.s_dentry_lru, 0), 3ul);

	struct hashed_name bq = qname("b");
	KT_EXPECT(t, d_lookup(root, &bq) == b);
	struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nr_to_scan = 3, .nid = 0 };
	KT_EXPECT_EQ(t, prune_dcache_sb(&ts.sb, &sc), 1l);	/* b off the list, a and c rotated */
	KT_EXPECT_EQ(t, list_lru_count_node(&ts.sb.s_dentry_lru, 0), 2ul);
	KT_EXPECT_EQ(t, flags_of(b) & (DENTRY_LRU_LIST | DENTRY_SHRINK_LIST), 0u);
	KT_EXPECT_EQ(t, get_nr_dentry() - ts.dentries_before, 4l);

	sc.nr_to_scan = 2;
	KT_EXPECT_EQ(t, prune_dcache_sb(&ts.sb, &sc), 2l);	/* a and c had their second chance */
	KT_EXPECT_EQ(t, get_nr_dentry() - ts.dentries_before, 2l);
	struct hashed_name aq = qname("a");
	KT_EXPECT(t, d_lookup(root, &aq) == nullptr);
	KT_EXPECT_EQ(t, d_count(root), 2u);

	dput(b);	/* back on the LRU, referenced */
	KT_EXPECT_EQ(t, list_lru_count_node(&ts.sb.s_dentry_lru, 0), 1ul);
	shrink_dcache_sb(&ts.sb);
	KT_EXPECT_EQ(t, list_lru_count_node(&ts.sb.s_dentry_lru, 0), 0ul);
	KT_EXPECT_EQ(t, get_nr_dentry_unused(), ts.unused_before);
	KT_EXPECT_EQ(t, d_count(root), 1u);
	dput(root);
	KT_EXPECT_EQ(t, get_nr_dentry(), ts.dentries_before);
	test_sb_done(&ts);
}

namespace {

/*
 * Renames of `moving` back and forth between a name of stable's bucket
 * and a name of another bucket, as a rename changes the hash: a locked
 * lookup walking stable's chain can be carried off into the other chain.
 */
struct rename_race {
	struct dentry *root;
	struct dentry *stable;
	struct dentry *moving;
	char names[2][8];
	unsigned int misses;
	unsigned int lookups;
};

struct rename_race race;

void rename_to(struct dentry *d, const char *name)
{
	u32 len = (u32)strlen(name);
	u32 hash = full_name_hash(reinterpret_cast<const unsigned char *>(name), len);
	write_seqlock(&rename_lock);
	raw_spin_lock(&d->d_lockref.lock);
	__d_drop(d);
	write_seqcount_begin(&d->d_seq);
	memcpy(d->d_iname, name, len + 1);
	d->d_name.hash = hash;
	write_seqcount_end(&d->d_seq);
	__d_rehash(d, d_hash(d->d_parent, hash));
	raw_spin_unlock(&d->d_lockref.lock);
	write_sequnlock(&rename_lock);
}

/*
 * 100,000 rounds, or 10 s where a loaded host preempts the holder of a
 * lock the other CPU spins on (each such wait costs a host time slice);
 * but never before the reader had 2000 passes against the renames.
 */
void rename_writer(void *)
{
	const unsigned long until = jiffies + 10 * HZ;
	for (int i = 0; i <= 2000000; i++) {
		rename_to(race.moving, race.names[1]);
		rename_to(race.moving, race.names[0]);
		if (ktest_rcu_race_passes() >= 2000 && (i >= 100000 || time_after(jiffies, until)))
			break;
		if (!(i % 1024))
			cond_resched();
	}
}

void lookup_pass(void *)
{
	struct hashed_name q = qname("stable");
	struct dentry *d = d_lookup(race.root, &q);
	race.lookups++;
	if (d != race.stable)
		race.misses++;
	dput(d);
}

/* A 6-byte name whose bucket under parent is (want_same) or is not that of target. */
bool find_name(char *out, struct dentry *parent, struct hlist_bl_head *target, bool want_same)
{
	for (unsigned int i = 0; i < 1000000; i++) {
		char s[8];
		s[0] = 'm';
		for (int k = 5; k >= 1; k--) {
			s[k] = (char)('a' + (i >> (4 * (5 - k))) % 16);
		}
		s[6] = 0;
		struct hashed_name q = qname(s);
		if ((d_hash(parent, q.hash) == target) == want_same) {
			memcpy(out, s, 7);
			return true;
		}
	}
	return false;
}

} // namespace

/* d_lookup never misses a name because a rename moved another dentry out of its chain meanwhile. */
KTEST(dcache, d_lookup_survives_concurrent_renames, KTEST_STAGE_LATE)
{
	static struct test_sb ts;
	KT_ASSERT(t, test_sb_init(&ts, nullptr));
	struct hashed_name rq = qname("/");
	memset(&race, 0, sizeof(race));
	race.root = d_alloc_pseudo(&ts.sb, &rq);
	KT_ASSERT(t, race.root != nullptr);
	race.stable = hashed_child(race.root, "stable");
	KT_ASSERT(t, race.stable != nullptr);
	struct hlist_bl_head *b = d_hash(race.root, race.stable->d_name.hash);
	KT_ASSERT(t, find_name(race.names[0], race.root, b, true));
	KT_ASSERT(t, find_name(race.names[1], race.root, b, false));
	/* Hashed after stable, so it stands before it in the chain. */
	race.moving = hashed_child(race.root, race.names[0]);
	KT_ASSERT(t, race.moving != nullptr);

	KT_ASSERT(t, ktest_rcu_race(rename_writer, lookup_pass, nullptr));
	KT_EXPECT(t, race.lookups > 0);
	KT_EXPECT_EQ(t, race.misses, 0u);
	printk(KERN_INFO "dcache: %u lookups against renames\n", race.lookups);

	dput(race.moving);
	dput(race.stable);
	shrink_dcache_sb(&ts.sb);
	KT_EXPECT_EQ(t, d_count(race.root), 1u);
	dput(race.root);
	KT_EXPECT_EQ(t, get_nr_dentry(), ts.dentries_before);
	test_sb_done(&ts);
}

/*
 * Unmount frees every unused dentry of the tree, children before their
 * directories, and reports one still referenced with its count and the
 * file system, then goes on.
 */
KTEST(dcache, umount_reports_leaked_reference, KTEST_STAGE_LATE)
{
	static struct test_sb ts;
	static struct fs_type testfs_type = { .name = "dcachetestfs" };
	KT_ASSERT(t, test_sb_init(&ts, nullptr));
	ts.sb.s_type = &testfs_type;
	strcpy(ts.sb.s_id, "leak0");
	init_rwsem(&ts.sb.s_umount);
	struct hashed_name rq = qname("/");
	struct dentry *root = d_alloc_pseudo(&ts.sb, &rq);
	KT_ASSERT(t, root != nullptr);
	ts.sb.s_root = root;

	struct dentry *a = hashed_child(root, "a");
	struct dentry *leaked = hashed_child(root, "leaked");
	struct dentry *dir = hashed_child(root, "dir");
	struct dentry *inner = dir ? hashed_child(dir, "inner") : nullptr;
	KT_ASSERT(t, a && leaked && dir && inner);
	dput(a);
	dput(inner);
	dput(dir);
	KT_EXPECT_EQ(t, get_nr_dentry() - ts.dentries_before, 5l);

	down_write(&ts.sb.s_umount);
	shrink_dcache_for_umount(&ts.sb);
	up_write(&ts.sb.s_umount);

	KT_EXPECT(t, ts.sb.s_root == nullptr);
	KT_EXPECT(t, ktest_log_contains("n=leaked}  still in use (1) [unmount of dcachetestfs leak0]"));
	KT_EXPECT(t, !ktest_log_contains("n=inner}  still in use"));
	/* Only the leaked dentry and the root it pins are left. */
	KT_EXPECT_EQ(t, get_nr_dentry() - ts.dentries_before, 2l);
	KT_EXPECT_EQ(t, d_count(root), 1u);

	dput(leaked);
	shrink_dcache_sb(&ts.sb);
	KT_EXPECT_EQ(t, get_nr_dentry(), ts.dentries_before);
	KT_EXPECT_EQ(t, get_nr_dentry_unused(), ts.unused_before);
	test_sb_done(&ts);
}

/* Ancestry, and the mount marks that a walk below a directory finds. */
KTEST(dcache, ancestry_and_mount_marks, KTEST_STAGE_LATE)
{
	static struct test_sb ts;
	KT_ASSERT(t, test_sb_init(&ts, nullptr));
	struct hashed_name rq = qname("/");
	struct dentry *root = d_alloc_pseudo(&ts.sb, &rq);
	KT_ASSERT(t, root != nullptr);
	struct dentry *a = hashed_child(root, "a");
	struct dentry *ab = a ? hashed_child(a, "b") : nullptr;
	struct dentry *c = hashed_child(root, "c");
	KT_ASSERT(t, a && ab && c);

	const struct {
		struct dentry *new_d, *old_d;
		int subdir;
	} cases[] = {
		{ a, a, 1 }, { ab, a, 1 }, { ab, root, 1 }, { a, ab, 0 }, { c, a, 0 }, { root, a, 0 },
	};
	for (const auto &k : cases)
		KT_EXPECT_EQ(t, is_subdir(k.new_d, k.old_d), k.subdir);
	KT_EXPECT(t, d_ancestor(root, ab) == a);
	KT_EXPECT(t, d_ancestor(a, a) == nullptr);

	KT_EXPECT_EQ(t, have_submounts(root), 0);
	KT_EXPECT_EQ(t, d_set_mounted(ab), 0);
	KT_EXPECT_EQ(t, have_submounts(root), 1);
	KT_EXPECT_EQ(t, have_submounts(c), 0);
	/* Below an unhashed directory nothing may be mounted. */
	d_drop(a);
	KT_EXPECT_EQ(t, d_set_mounted(ab), -ENOENT);

	dput(ab);
	dput(a);
	dput(c);
	shrink_dcache_sb(&ts.sb);
	KT_EXPECT_EQ(t, d_count(root), 1u);
	dput(root);
	KT_EXPECT_EQ(t, get_nr_dentry(), ts.dentries_before);
	test_sb_done(&ts);
}

namespace {

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }

int ci_hash(const struct dentry *, struct hashed_name *name)
{
	u32 hash = 0;
	for (u32 i = 0; i < name->len; i++) {
		u32 c = lower(name->name[i]);
		hash = (hash + (c << 4) + (c >> 4)) * 11;
	}
	name->hash = hash;
	return 0;
}

int ci_compare(const struct dentry *, const struct dentry *, unsigned int len, const char *str,
	       const struct hashed_name *name)
{
	if (len != name->len)
		return 1;
	for (unsigned int i = 0; i < len; i++)
		if (lower((unsigned char)str[i]) != lower(name->name[i]))
			return 1;
	return 0;
}

static constexpr dentry_operations test_ci_dentry_ops = {
	.d_hash = ci_hash,
	.d_compare = ci_compare,
};

} // namespace

/*
 * The lock-free lookup finds a hashed name, through the directory's own
 * compare where it has one, and the sequence value it hands back no
 * longer validates once the dentry was dropped.
 */
KTEST(dcache, lookup_rcu_finds_and_sequence_detects_drop, KTEST_STAGE_LATE)
{
	static const struct dentry_operations *const ops[] = { nullptr, &test_ci_dentry_ops };
	for (const struct dentry_operations *op : ops) {
		static struct test_sb ts;
		KT_ASSERT(t, test_sb_init(&ts, op));
		struct hashed_name rq = qname("/");
		struct dentry *root = d_alloc_pseudo(&ts.sb, &rq);
		KT_ASSERT(t, root != nullptr);
		struct hashed_name nq = qname("Name");
		if (op)
			(void)ci_hash(root, &nq);
		struct dentry *d = d_alloc(root, &nq);
		KT_ASSERT(t, d != nullptr);
		d_rehash(d);

		struct hashed_name q = qname(op ? "nAME" : "Name");
		struct dentry *found = d_hash_and_lookup(root, &q);
		KT_EXPECT(t, found == d);
		dput(found);

		unsigned int seq = 0;
		rcu_read_lock();
		found = __d_lookup_rcu(root, &q, &seq);
		rcu_read_unlock();
		KT_EXPECT(t, found == d);
		KT_EXPECT(t, !read_seqcount_retry(&d->d_seq, seq));
		d_drop(d);
		KT_EXPECT(t, read_seqcount_retry(&d->d_seq, seq));
		rcu_read_lock();
		KT_EXPECT(t, __d_lookup_rcu(root, &q, &seq) == nullptr);
		rcu_read_unlock();

		dput(d);
		KT_EXPECT_EQ(t, d_count(root), 1u);
		dput(root);
		KT_EXPECT_EQ(t, get_nr_dentry(), ts.dentries_before);
		test_sb_done(&ts);
	}
}
