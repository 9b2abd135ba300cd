// Host tests of the resizable hash table.  The services it relies on are
// host stand-ins: malloc for the allocators, a synchronous call_rcu_sched,
// a seed source the test controls, and a system workqueue that only runs
// its queued items when the test drains it, so every resize step happens
// at a point the test chooses.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

// The kernel's memcmp is the architecture's; the C library's stands in.
extern "C" int vx_memcmp(const void *a, const void *b, size_t n) { return memcmp(a, b, n); }
extern "C" void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }
extern "C" void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }

#include "host_rename.h"
#include <vexor/rhashtable.h>
#include <vexor/jhash.h>
#include <vexor/slab.h>
#include <vexor/vmalloc.h>

namespace {

std::deque<work_item *> queued;
int allocations;		// live blocks, to catch leaks of tables and locks
u32 next_seed = 1;
unsigned long rcu_callbacks;

} // namespace

struct workqueue {
	int unused;
};
static workqueue events_wq;

extern "C" {

unsigned int nr_cpu_ids = 2;
struct workqueue *system_wq = &events_wq;

void *kmalloc(size_t size, gfp_t flags)
{
	allocations++;
	return (flags & __GFP_ZERO) ? calloc(1, size) : malloc(size);
}
void kfree(const void *p)
{
	if (p)
		allocations--;
	free(const_cast<void *>(p));
}
void *vmalloc(unsigned long size) { allocations++; return malloc(size); }
void *vzalloc(unsigned long size) { allocations++; return calloc(1, size); }
void vfree(const void *p) { kfree(p); }
void kvfree(const void *p) { kfree(p); }

void call_rcu_sched(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	rcu_callbacks++;
	func(head);
}

void get_random_bytes(void *buf, int nbytes)
{
	ASSERT_EQ(nbytes, 4);
	memcpy(buf, &next_seed, 4);
	next_seed = next_seed * 1103515245u + 12345u;
}

void _raw_spin_lock_bh(raw_spinlock_t *lock) __acquires(lock)
{
	EXPECT_FALSE(raw_spin_is_locked(lock)) << "bucket lock taken twice";
	raw_spin_lock(lock);
}
void (*after_bh_unlock)(void);
void _raw_spin_unlock_bh(raw_spinlock_t *lock) __releases(lock)
{
	raw_spin_unlock(lock);
	if (after_bh_unlock)
		after_bh_unlock();
}

bool queue_work_on(int cpu, struct workqueue *wq, struct work_item *work)
{
	EXPECT_EQ(wq, &events_wq);
	EXPECT_EQ(cpu, WORK_CPU_UNBOUND);
	for (work_item *w : queued)
		if (w == work)
			return false;
	queued.push_back(work);
	return true;
}

bool cancel_work_sync(struct work_item *work)
{
	for (auto it = queued.begin(); it != queued.end(); ++it) {
		if (*it == work) {
			queued.erase(it);
			return true;
		}
	}
	return false;
}

} // extern "C"

namespace {

// Runs queued work until none is left (a worker may queue itself again).
int drain()
{
	int runs = 0;
	while (!queued.empty()) {
		work_item *w = queued.front();
		queued.pop_front();
		w->func(w);
		runs++;
	}
	return runs;
}

struct Obj {
	u32 key;
	int value;
	rhash_link link;
};

rhashtable_params obj_params()
{
	rhashtable_params p = {};
	p.key_len = sizeof(u32);
	p.key_offset = offsetof(Obj, key);
	p.head_offset = offsetof(Obj, link);
	return p;
}

unsigned int max_chain(const bucket_table *tbl)
{
	unsigned int m = 0;
	for (unsigned int i = 0; i < tbl->size; i++) {
		unsigned int n = 0;
		const rhash_link *he = tbl->buckets[i];
		for (; !rht_is_a_nulls(he); he = he->next)
			n++;
		EXPECT_EQ(reinterpret_cast<unsigned long>(he), ((unsigned long)(i) << 1) | 1) << "wrong end marker";
		m = std::max(m, n);
	}
	return m;
}

class Rhashtable : public ::testing::Test {
protected:
	void SetUp() override
	{
		queued.clear();
		allocations = 0;
		next_seed = 1;
	}
	void TearDown() override
	{
		EXPECT_EQ(allocations, 0) << "leaked blocks";
	}

	std::vector<Obj> objs = std::vector<Obj>(1000);
	Obj *make(u32 key)
	{
		objs[key].key = key;
		objs[key].value = static_cast<int>(key) * 3;
		return &objs[key];
	}
};

} // namespace

TEST_F(Rhashtable, InitValidatesAndNormalises)
{
	rhashtable ht;
	rhashtable_params p = obj_params();

	p.key_len = 0;
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
	p = obj_params();
	p.nulls_base = 1;
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
	p.nulls_base = 1u << 27;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	EXPECT_EQ(reinterpret_cast<unsigned long>(ht.tbl->buckets[3]), ((1ul << 27) + 3) << 1 | 1);
	rhashtable_destroy(&ht);
	p = obj_params();
	p.obj_hashfn = [](const void *, u32, u32) -> u32 { return 0; };
	EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);	// without obj_cmpfn

	struct {
		size_t nelem_hint;
		u32 min_size, max_size, max_entries;
		size_t key_len;
		unsigned int size, norm_min, norm_max, norm_entries, ht_key_len;
		bool word_hash;
	} cases[] = {
		{ 0, 0, 0, 0, 4, 64, 4, 0, 0, 1, true },
		{ 100, 0, 0, 0, 4, 256, 4, 0, 0, 1, true },
		{ 0, 3, 0, 0, 6, 64, 4, 0, 0, 6, false },
		{ 5, 100, 1000, 0, 8, 100, 128, 512, 1024, 2, true },
		{ 0, 0, 0, 100, 3, 64, 4, 0, 64, 3, false },
	};
	for (auto &c : cases) {
		p = obj_params();
		p.nelem_hint = c.nelem_hint;
		p.min_size = c.min_size;
		p.max_size = c.max_size;
		p.max_entries = c.max_entries;
		p.key_len = c.key_len;
		ASSERT_EQ(rhashtable_init(&ht, &p), 0);
		EXPECT_EQ(ht.tbl->size, c.size) << c.nelem_hint;
		EXPECT_EQ(ht.p.min_size, c.norm_min);
		EXPECT_EQ(ht.p.max_size, c.norm_max);
		EXPECT_EQ(ht.p.max_entries, c.norm_entries);
		EXPECT_EQ(ht.key_len, c.ht_key_len);
		EXPECT_EQ(ht.p.hashfn == rhashtable_jhash2, c.word_hash);
		EXPECT_EQ(ht.elasticity, 16u);
		EXPECT_EQ(ht.p.locks_mul, 128u);
		EXPECT_EQ(ht.tbl->locks_mask + 1, ht.tbl->size / 2);	// 2 CPUs x 128, capped at half
		EXPECT_EQ(ht.run_work.data, -32L);
		rhashtable_destroy(&ht);
	}
}

TEST_F(Rhashtable, JhashKnownValues)
{
	// Reference values of lookup3's hashlittle.
	EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
	EXPECT_EQ(jhash("", 0, 0xdeadbeef), 0xbd5b7ddeu);
	EXPECT_EQ(jhash("Four score and seven years ago", 30, 0), 0x17770551u);
	EXPECT_EQ(jhash("Four score and seven years ago", 30, 1), 0xcd628161u);
	// The word form agrees with the byte form on little-endian words.
	u32 words[5] = { 1, 2, 3, 0xdeadbeef, 42 };
	for (u32 n = 0; n <= 5; n++)
		EXPECT_EQ(rhashtable_jhash2(words, n, 77), jhash(words, n * 4, 77)) << n;
}

// 48 entries fit 64 buckets; the 49th schedules the worker, which doubles.
TEST_F(Rhashtable, GrowsAtThe49thEntry)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	bucket_table *first = ht.tbl;
	for (u32 k = 0; k < 48; k++)
		ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &make(k)->link), 0);
	EXPECT_TRUE(queued.empty());
	ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &make(48)->link), 0);
	ASSERT_EQ(queued.size(), 1u);
	EXPECT_EQ(ht.tbl, first);	// nothing moves in the insert path

	unsigned long rcu_before = rcu_callbacks;
	EXPECT_EQ(drain(), 1);
	EXPECT_EQ(ht.tbl->size, 128u);
	EXPECT_EQ(ht.tbl->future_tbl, nullptr);
	EXPECT_EQ(rcu_callbacks, rcu_before + 1);	// the old table went through RCU
	EXPECT_EQ(rht_nelems(&ht), 49u);
	for (u32 k = 0; k < 49; k++) {
		Obj *o = static_cast<Obj *>(rhashtable_lookup_fast(&ht, &k));
		ASSERT_NE(o, nullptr) << k;
		EXPECT_EQ(o->value, static_cast<int>(k) * 3);
	}
	u32 absent = 500;
	EXPECT_EQ(rhashtable_lookup_fast(&ht, &absent), nullptr);
	max_chain(ht.tbl);
	rhashtable_destroy(&ht);
}

// Lookups and removals find entries wherever a half-done move left them.
TEST_F(Rhashtable, EntriesFoundDuringPartialRehash)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 49; k++)
		ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &make(k)->link), 0);
	// Attach the bigger table by hand as the worker would, and move half the buckets.
	queued.clear();
	bucket_table *old_tbl = ht.tbl;
	ASSERT_EQ(rhashtable_insert_rehash(&ht), 0);	// above 75 %: attaches 128 buckets
	ASSERT_NE(old_tbl->future_tbl, nullptr);
	EXPECT_EQ(old_tbl->future_tbl->size, 128u);
	EXPECT_EQ(ht.tbl, old_tbl);

	// New entries go to the future table; keys already present are refused.
	ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &make(100)->link), 0);
	Obj dup = *make(5);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &dup.link), -EEXIST);
	EXPECT_EQ(max_chain(old_tbl->future_tbl), 1u);
	for (u32 k : { 0u, 5u, 48u, 100u })
		EXPECT_NE(rhashtable_lookup_fast(&ht, &k), nullptr) << k;
	EXPECT_EQ(rhashtable_remove_fast(&ht, &make(100)->link), 0);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &make(7)->link), 0);
	EXPECT_EQ(rhashtable_remove_fast(&ht, &make(7)->link), -ENOENT);
	EXPECT_EQ(rht_nelems(&ht), 48u);

	drain();
	EXPECT_EQ(ht.tbl->size, 128u);
	for (u32 k = 0; k < 49; k++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &k) != nullptr, k != 7) << k;
	rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, ShrinksBelow30Percent)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	p.automatic_shrinking = true;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 49; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->link), 0);
	drain();
	ASSERT_EQ(ht.tbl->size, 128u);

	// 128 * 3 / 10 = 38: still 38 entries schedules nothing, 37 does.
	u32 k = 48;
	while (rht_nelems(&ht) > 38)
		ASSERT_EQ(rhashtable_remove_fast(&ht, &make(k--)->link), 0);
	EXPECT_TRUE(queued.empty());
	ASSERT_EQ(rhashtable_remove_fast(&ht, &make(k--)->link), 0);
	EXPECT_EQ(queued.size(), 1u);
	drain();
	EXPECT_EQ(ht.tbl->size, 64u);	// next power of two >= 37 * 3 / 2
	for (u32 i = 0; i < 49; i++)
		EXPECT_EQ(rhashtable_lookup_fast(&ht, &i) != nullptr, i < 37) << i;

	// Down to the minimum size, never below it.
	while (k != ~0u)
		ASSERT_EQ(rhashtable_remove_fast(&ht, &make(k--)->link), 0);
	drain();
	EXPECT_EQ(ht.tbl->size, 4u);
	EXPECT_EQ(rht_nelems(&ht), 0u);
	rhashtable_destroy(&ht);
}

TEST_F(Rhashtable, LimitsAndDuplicates)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	p.max_entries = 10;	// lowered to 8
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 8; k++)
		ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &make(k)->link), 0);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &make(8)->link), -E2BIG);
	Obj dup = *make(3);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &dup.link), -E2BIG);	// the limit is checked first
	ASSERT_EQ(rhashtable_remove_fast(&ht, &make(0)->link), 0);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &dup.link), -EEXIST);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &make(8)->link), 0);
	rhashtable_destroy(&ht);

	// max_size caps growth: a full 4-bucket table takes more entries without growing.
	p = obj_params();
	p.max_size = 4;
	p.min_size = 4;
	p.nelem_hint = 1;
	p.max_entries = 64;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	ASSERT_EQ(ht.tbl->size, 4u);
	for (u32 k = 0; k < 20; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->link), 0);
	drain();
	EXPECT_EQ(ht.tbl->size, 4u);
	rhashtable_destroy(&ht);
}

namespace {

constexpr u32 BAD_SEED = 1;	// the first seed the stand-in hands out

// Puts every key in one bucket under the bad seed, spreads them otherwise.
u32 seed_sensitive_hash(const void *key, u32 len, u32 seed)
{
	return seed == BAD_SEED ? 0 : jhash(key, len, seed);
}

} // namespace

// A 16-entry chain makes the next insertion into it ask for a same-size table with a new seed.
TEST_F(Rhashtable, DegenerateChainForcesReseed)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	p.hashfn = seed_sensitive_hash;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	ASSERT_EQ(ht.tbl->hash_rnd, BAD_SEED);
	EXPECT_EQ(ht.key_len, 4u);	// a hashfn of the user's gets bytes
	for (u32 k = 0; k < 16; k++)
		ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &make(k)->link), 0);
	EXPECT_EQ(max_chain(ht.tbl), 16u);
	EXPECT_TRUE(queued.empty());
	EXPECT_EQ(ht.tbl->future_tbl, nullptr);

	ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &make(16)->link), 0);
	bucket_table *fresh = ht.tbl->future_tbl;
	ASSERT_NE(fresh, nullptr);
	EXPECT_EQ(fresh->size, 64u);
	EXPECT_NE(fresh->hash_rnd, BAD_SEED);
	EXPECT_EQ(queued.size(), 1u);
	// Duplicates are still found across both tables.
	Obj dup = *make(2);
	EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &dup.link), -EEXIST);

	drain();
	EXPECT_EQ(ht.tbl, fresh);
	EXPECT_LT(max_chain(ht.tbl), 8u);
	for (u32 k = 0; k < 17; k++)
		EXPECT_NE(rhashtable_lookup_fast(&ht, &k), nullptr) << k;

	// With no chain limit the long chain is simply accepted.
	rhashtable_destroy(&ht);
	next_seed = BAD_SEED;
	p.no_chain_limit = true;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 40; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->link), 0);
	EXPECT_EQ(ht.tbl->future_tbl, nullptr);
	EXPECT_EQ(max_chain(ht.tbl), 40u);
	rhashtable_destroy(&ht);
}

namespace {

// Walks until the end, counting each object; -EAGAIN results are counted too.
void walk_rest(rhashtable_cursor *c, std::map<u32, int> *seen, int *eagain)
{
	for (;;) {
		void *o = rhashtable_walk_next(c);
		if (IS_ERR(o)) {
			EXPECT_EQ(PTR_ERR(o), -EAGAIN);
			++*eagain;
			continue;
		}
		if (!o)
			return;
		(*seen)[static_cast<Obj *>(o)->key]++;
	}
}

} // namespace

TEST_F(Rhashtable, WalkerSeesEveryEntryAcrossResize)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 40; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->link), 0);

	// An undisturbed walk returns each entry once.
	rhashtable_cursor c;
	ASSERT_EQ(rhashtable_walk_init(&ht, &c), 0);
	ASSERT_EQ(rhashtable_walk_start(&c), 0);
	std::map<u32, int> seen;
	int eagain = 0;
	walk_rest(&c, &seen, &eagain);
	rhashtable_walk_stop(&c);
	rhashtable_walk_exit(&c);
	EXPECT_EQ(seen.size(), 40u);
	EXPECT_EQ(eagain, 0);
	for (auto &[k, n] : seen)
		EXPECT_EQ(n, 1) << k;

	// Stop part-way, let the table double, and start again.
	ASSERT_EQ(rhashtable_walk_init(&ht, &c), 0);
	ASSERT_EQ(rhashtable_walk_start(&c), 0);
	seen.clear();
	for (int i = 0; i < 15; i++) {
		Obj *o = static_cast<Obj *>(rhashtable_walk_next(&c));
		ASSERT_FALSE(IS_ERR_OR_NULL(o));
		seen[o->key]++;
	}
	rhashtable_walk_stop(&c);
	for (u32 k = 40; k < 49; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->link), 0);
	drain();
	ASSERT_EQ(ht.tbl->size, 128u);
	EXPECT_EQ(rhashtable_walk_start(&c), -EAGAIN);
	unsigned int resume_slot = c.slot;
	eagain = 0;
	walk_rest(&c, &seen, &eagain);
	EXPECT_EQ(eagain, 0);
	rhashtable_walk_stop(&c);
	// The finished walk's table is gone from its anchor: a new start says so again.
	EXPECT_EQ(rhashtable_walk_start(&c), -EAGAIN);
	EXPECT_EQ(rhashtable_walk_next(&c), nullptr);
	rhashtable_walk_stop(&c);
	rhashtable_walk_exit(&c);
	// Entries may come twice across a resize; one is missed only when it
	// moved to a bucket the walk had passed, which the -EAGAIN told.
	for (u32 k = 0; k < 49; k++) {
		EXPECT_LE(seen[k], 2) << k;
		if (!seen[k]) {
			EXPECT_LE(rht_head_hashfn(&ht, ht.tbl, &objs[k].link), resume_slot) << k;
		}
	}
	rhashtable_destroy(&ht);
}

// Reaching the end of a table that has a future table says -EAGAIN and goes on there.
TEST_F(Rhashtable, WalkerFollowsFutureTable)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	p.hashfn = seed_sensitive_hash;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 17; k++)	// the 17th attaches a re-seeded table and lands there
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->link), 0);
	ASSERT_NE(ht.tbl->future_tbl, nullptr);

	rhashtable_cursor c;
	ASSERT_EQ(rhashtable_walk_init(&ht, &c), 0);
	ASSERT_EQ(rhashtable_walk_start(&c), 0);
	std::map<u32, int> seen;
	int eagain = 0;
	walk_rest(&c, &seen, &eagain);
	EXPECT_EQ(eagain, 1);
	EXPECT_EQ(seen.size(), 17u);
	rhashtable_walk_stop(&c);
	rhashtable_walk_exit(&c);
	drain();
	rhashtable_destroy(&ht);
}

namespace {

rhashtable *probe_ht;
std::vector<unsigned int> rehash_seen;

// Between two buckets' moves every entry must still be found.
void probe_all_found()
{
	for (u32 k = 0; k < 49; k++)
		ASSERT_NE(rhashtable_lookup_fast(probe_ht, &k), nullptr) << k;
	rehash_seen.push_back(probe_ht->tbl->rehash);
}

} // namespace

TEST_F(Rhashtable, ReadersFindEntriesBetweenMoves)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 49; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->link), 0);
	probe_ht = &ht;
	rehash_seen.clear();
	after_bh_unlock = probe_all_found;
	drain();
	after_bh_unlock = nullptr;
	// One unlock for attaching, then one per old bucket, each after the next bucket moved.
	ASSERT_EQ(rehash_seen.size(), 65u);
	for (unsigned int i = 1; i < rehash_seen.size(); i++)
		EXPECT_EQ(rehash_seen[i], i);
	EXPECT_EQ(ht.tbl->size, 128u);
	rhashtable_destroy(&ht);
}

// Random inserts, removes and lookups against std::map, with the worker run at random points.
TEST_F(Rhashtable, RandomOperationsMatchModel)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	p.automatic_shrinking = true;
	p.min_size = 8;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	std::mt19937 rng(2024);
	std::set<u32> model;
	unsigned max_size_seen = 0;

	for (int step = 0; step < 20000; step++) {
		u32 k = rng() % 1000;
		// Grow to a peak and fall back, twice.
		bool grow_phase = (step / 5000) % 2 == 0;
		int r = static_cast<int>(rng() % 100);
		if (r < (grow_phase ? 50 : 20)) {
			int err = rhashtable_lookup_insert_fast(&ht, &make(k)->link);
			ASSERT_EQ(err, model.count(k) ? -EEXIST : 0) << step;
			model.insert(k);
		} else if (r < 75) {
			int err = rhashtable_remove_fast(&ht, &make(k)->link);
			ASSERT_EQ(err, model.count(k) ? 0 : -ENOENT) << step;
			model.erase(k);
		} else {
			void *o = rhashtable_lookup_fast(&ht, &k);
			ASSERT_EQ(o != nullptr, model.count(k) == 1) << step;
		}
		if (rng() % 8 == 0)
			drain();
		ASSERT_EQ(rht_nelems(&ht), model.size());
		max_size_seen = std::max(max_size_seen, ht.tbl->size);
	}
	drain();
	EXPECT_GE(max_size_seen, 512u);
	EXPECT_LE(ht.tbl->size, 512u);
	EXPECT_GE(ht.tbl->size, 8u);
	EXPECT_LE(rht_nelems(&ht), ht.tbl->size / 4 * 3 + 1);

	int freed = 0;
	rhashtable_free_and_destroy(&ht, [](void *obj, void *arg) {
		EXPECT_NE(obj, nullptr);
		++*static_cast<int *>(arg);
	}, &freed);
	EXPECT_EQ(freed, static_cast<int>(model.size()));
}

// Destroying with a future table attached frees its entries and the table too.
TEST_F(Rhashtable, DestroyDuringRehashFreesEveryTable)
{
	rhashtable ht;
	rhashtable_params p = obj_params();
	p.hashfn = seed_sensitive_hash;
	ASSERT_EQ(rhashtable_init(&ht, &p), 0);
	for (u32 k = 0; k < 20; k++)
		ASSERT_EQ(rhashtable_insert_fast(&ht, &make(k)->link), 0);
	ASSERT_NE(ht.tbl->future_tbl, nullptr);
	ASSERT_FALSE(queued.empty());
	std::set<u32> freed;
	rhashtable_free_and_destroy(&ht, [](void *obj, void *arg) {
		static_cast<std::set<u32> *>(arg)->insert(static_cast<Obj *>(obj)->key);
	}, &freed);
	EXPECT_TRUE(queued.empty());	// the worker was cancelled
	EXPECT_EQ(freed.size(), 20u);
}
