/*
 * Tests of the resizable hash table on the real system workqueue, entropy
 * pool and RCU: the basic operations with the duplicate and limit
 * refusals, the deferred worker growing past 75 % and shrinking below
 * 30 %, lock-free lookups from the other CPU while the table keeps being
 * resized (a resident entry must never be missed, a removed one never seen
 * after its grace period), and a walk that a resize interrupts.
 */
#include <vexor/atomic.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/rcupdate.h>
#include <vexor/rhashtable.h>
#include <vexor/sched.h>
#include <vexor/slab.h>

namespace {

constexpr u32 live_magic = 0x6a5e0000u;
constexpr u32 dead_magic = 0xdeadbeefu;

struct obj {
	u32 key;
	u32 magic;	/* live_magic ^ key while in a table */
	struct rhash_link node;
	struct rcu_head rcu;
};

constexpr rhashtable_params obj_params(bool shrinking, u32 max_entries = 0)
{
	return {
		.key_len = sizeof(u32),
		.key_offset = offsetof(obj, key),
		.head_offset = offsetof(obj, node),
		.max_entries = max_entries,
		.automatic_shrinking = shrinking,
	};
}

void obj_init(obj *o, u32 key)
{
	o->key = key;
	o->magic = live_magic ^ key;
	o->node.next = nullptr;
}

obj *find(rhashtable *ht, u32 key)
{
	return static_cast<obj *>(rhashtable_lookup_fast(ht, &key));
}

/* Runs the worker until no rehash is pending or under way. */
void settle(rhashtable *ht)
{
	for (int i = 0; i < 1000; i++) {
		flush_work(&ht->run_work);
		if (!work_pending(&ht->run_work) && !rcu_dereference_raw(ht->tbl)->future_tbl)
			return;
		msleep(1);
	}
}

unsigned int table_size(rhashtable *ht)
{
	return rcu_dereference_raw(ht->tbl)->size;
}

void count_freed(void *ptr, void *arg)
{
	static_cast<obj *>(ptr)->magic = dead_magic;
	(*static_cast<unsigned int *>(arg))++;
}

obj fixed[300];

} // namespace

KTEST(rhashtable, insert_lookup_remove_and_refuse_duplicates, KTEST_STAGE_LATE)
{
	static rhashtable ht;
	const rhashtable_params params = obj_params(false);
	KT_ASSERT(t, rhashtable_init(&ht, &params) == 0);
	/* A 4-byte key is hashed as one 32-bit word. */
	KT_EXPECT_EQ(t, ht.key_len, 1u);
	KT_EXPECT_EQ(t, table_size(&ht), 64u);

	constexpr unsigned int n = 40;
	for (unsigned int i = 0; i < n; i++) {
		obj_init(&fixed[i], i * 7919u);
		KT_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &fixed[i].node), 0);
	}
	KT_EXPECT_EQ(t, rht_nelems(&ht), n);
	unsigned int found = 0;
	for (unsigned int i = 0; i < n; i++)
		found += find(&ht, i * 7919u) == &fixed[i];
	KT_EXPECT_EQ(t, found, n);
	KT_EXPECT(t, find(&ht, 1) == nullptr);

	/* A second object with a present key is refused and the first stays. */
	obj dup;
	obj_init(&dup, fixed[5].key);
	KT_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &dup.node), -EEXIST);
	KT_EXPECT_EQ(t, rht_nelems(&ht), n);
	KT_EXPECT(t, find(&ht, fixed[5].key) == &fixed[5]);

	KT_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &fixed[5].node), 0);
	KT_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &fixed[5].node), -ENOENT);
	KT_EXPECT(t, find(&ht, fixed[5].key) == nullptr);
	KT_EXPECT_EQ(t, rhashtable_lookup_insert_fast(&ht, &dup.node), 0);
	KT_EXPECT(t, find(&ht, dup.key) == &dup);
	KT_EXPECT_EQ(t, rht_nelems(&ht), n);

	/* Destruction hands every object to the free function once. */
	unsigned int freed = 0;
	rhashtable_free_and_destroy(&ht, count_freed, &freed);
	KT_EXPECT_EQ(t, freed, n);
	KT_EXPECT_EQ(t, dup.magic, dead_magic);

	/* The entry limit: 8 go in, the ninth is refused. */
	const rhashtable_params limited = obj_params(false, 8);
	KT_ASSERT(t, rhashtable_init(&ht, &limited) == 0);
	for (unsigned int i = 0; i < 8; i++) {
		obj_init(&fixed[i], i);
		KT_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &fixed[i].node), 0);
	}
	obj_init(&fixed[8], 8);
	KT_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &fixed[8].node), -E2BIG);
	KT_EXPECT(t, find(&ht, 8) == nullptr);
	rhashtable_destroy(&ht);
}

KTEST(rhashtable, worker_grows_past_75_and_shrinks_below_30, KTEST_STAGE_LATE)
{
	static rhashtable ht;
	const rhashtable_params params = obj_params(true);
	KT_ASSERT(t, rhashtable_init(&ht, &params) == 0);

	/* 48 of 64 buckets is 75 %: the 49th entry asks the worker to grow. */
	for (unsigned int i = 0; i < 48; i++) {
		obj_init(&fixed[i], 1000 + i);
		KT_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &fixed[i].node), 0);
	}
	KT_EXPECT(t, !work_pending(&ht.run_work));
	obj_init(&fixed[48], 1048);
	KT_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &fixed[48].node), 0);
	KT_EXPECT(t, work_pending(&ht.run_work));
	settle(&ht);
	KT_EXPECT_EQ(t, table_size(&ht), 128u);
	unsigned int found = 0;
	for (unsigned int i = 0; i < 49; i++)
		found += find(&ht, 1000 + i) == &fixed[i];
	KT_EXPECT_EQ(t, found, 49u);

	/* 30 % of 128 is 38: removing down to 37 entries asks for a shrink to 64 (>= 1.5 x 37). */
	for (unsigned int i = 48; i >= 38; i--)
		KT_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &fixed[i].node), 0);
	KT_EXPECT_EQ(t, rht_nelems(&ht), 38u);
	KT_EXPECT(t, !work_pending(&ht.run_work));
	KT_EXPECT_EQ(t, rhashtable_remove_fast(&ht, &fixed[37].node), 0);
	KT_EXPECT(t, work_pending(&ht.run_work));
	settle(&ht);
	KT_EXPECT_EQ(t, table_size(&ht), 64u);
	found = 0;
	for (unsigned int i = 0; i < 49; i++)
		found += find(&ht, 1000 + i) == (i < 37 ? &fixed[i] : nullptr);
	KT_EXPECT_EQ(t, found, 49u);
	KT_EXPECT_EQ(t, rht_nelems(&ht), 37u);
	rhashtable_destroy(&ht);
}

KTEST(rhashtable, walk_interrupted_by_resize_goes_on_in_new_table, KTEST_STAGE_LATE)
{
	static rhashtable ht;
	static bool seen[300];
	const rhashtable_params params = obj_params(false);
	KT_ASSERT(t, rhashtable_init(&ht, &params) == 0);
	constexpr unsigned int n = 40, more = 260;
	for (unsigned int i = 0; i < n; i++) {
		obj_init(&fixed[i], i);
		KT_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &fixed[i].node), 0);
	}
	settle(&ht);

	/* Undisturbed, a walk returns every entry exactly once. */
	struct rhashtable_cursor iter;
	KT_ASSERT(t, rhashtable_walk_init(&ht, &iter) == 0);
	for (bool &s : seen)
		s = false;
	unsigned int walked = 0, twice = 0;
	KT_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
	for (void *p; (p = rhashtable_walk_next(&iter)) != nullptr;) {
		KT_ASSERT(t, !IS_ERR(p));
		u32 key = static_cast<obj *>(p)->key;
		twice += seen[key];
		seen[key] = true;
		walked++;
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	KT_EXPECT_EQ(t, walked, n);
	KT_EXPECT_EQ(t, twice, 0u);

	/* Parked after ten entries while the worker grows the table to 512 buckets. */
	KT_ASSERT(t, rhashtable_walk_init(&ht, &iter) == 0);
	for (bool &s : seen)
		s = false;
	KT_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
	for (unsigned int i = 0; i < 10; i++) {
		void *p = rhashtable_walk_next(&iter);
		KT_ASSERT(t, p && !IS_ERR(p));
		seen[static_cast<obj *>(p)->key] = true;
	}
	rhashtable_walk_stop(&iter);
	struct bucket_table *before = rcu_dereference_raw(ht.tbl);
	for (unsigned int i = n; i < n + more; i++) {
		obj_init(&fixed[i], i);
		KT_EXPECT_EQ(t, rhashtable_insert_fast(&ht, &fixed[i].node), 0);
		if (i % 32 == 0)
			settle(&ht);
	}
	settle(&ht);
	KT_EXPECT(t, rcu_dereference_raw(ht.tbl) != before);
	KT_EXPECT_EQ(t, table_size(&ht), 512u);

	/*
	 * The walker learns of the replacement once and goes on at the same
	 * place in the new table: entries may now be seen twice or missed,
	 * but each one returned is a live entry of the table.
	 */
	KT_EXPECT_EQ(t, rhashtable_walk_start(&iter), -EAGAIN);
	unsigned int again = 0, bogus = 0;
	for (void *p; (p = rhashtable_walk_next(&iter)) != nullptr;) {
		if (IS_ERR(p)) {
			again++;
			continue;
		}
		obj *o = static_cast<obj *>(p);
		bogus += o->key >= n + more || o != &fixed[o->key];
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	KT_EXPECT_EQ(t, again, 0u);
	KT_EXPECT_EQ(t, bogus, 0u);

	/* A walk begun afresh sees every entry of the grown table once. */
	KT_ASSERT(t, rhashtable_walk_init(&ht, &iter) == 0);
	for (bool &s : seen)
		s = false;
	walked = twice = 0;
	KT_EXPECT_EQ(t, rhashtable_walk_start(&iter), 0);
	for (void *p; (p = rhashtable_walk_next(&iter)) != nullptr;) {
		KT_ASSERT(t, !IS_ERR(p));
		u32 key = static_cast<obj *>(p)->key;
		twice += seen[key];
		seen[key] = true;
		walked++;
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	KT_EXPECT_EQ(t, walked, n + more);
	KT_EXPECT_EQ(t, twice, 0u);
	rhashtable_destroy(&ht);
}

namespace {

/*
 * Resident entries stay in the table for the whole run; transient ones are
 * inserted and removed in waves that make the worker grow the table to
 * 1024 buckets and shrink it back, while a reader on the other CPU looks
 * everything up without a lock.
 */
constexpr unsigned int residents = 32;
constexpr unsigned int transients = 420;
constexpr unsigned int min_passes = 400;
constexpr int min_rehash_passes = 20;

struct shared {
	struct rhashtable ht;
	obj resident[residents];
	obj *transient[transients];
	unsigned int max_size;
	unsigned int rounds;
	atomic_t bad;
	atomic_t hits;
	atomic_t rehash_passes;	/* passes that began while a rehash was under way */
	atomic_t in_flight;
};

shared sh;

void retire(struct rcu_head *head)
{
	obj *o = container_of(head, obj, rcu);
	o->magic = dead_magic;
	kfree(o);
	atomic_dec(&sh.in_flight);
}

constexpr u32 transient_key(unsigned int i)
{
	return 0x10000u + i * 3u;
}

/* A rehash request can be refused while another is under way: retry after the worker ran. */
int insert_retrying(obj *o)
{
	for (int tries = 0;; tries++) {
		int err = rhashtable_lookup_insert_fast(&sh.ht, &o->node);
		if ((err != -EBUSY && err != -ENOMEM) || tries == 1000)
			return err;
		msleep(1);
	}
}

void note_size()
{
	unsigned int size = table_size(&sh.ht);
	if (size > sh.max_size)
		sh.max_size = size;
}

/*
 * Rounds go on until the reader on the other CPU has seen what it must:
 * a loaded emulator host may not run both CPUs at once for many rounds,
 * so only the run's time-out bounds them.
 */
void writer(void *)
{
	for (unsigned int r = 0;; r++) {
		if (r >= sh.rounds && ktest_rcu_race_passes() >= min_passes &&
		    atomic_read(&sh.rehash_passes) >= min_rehash_passes && atomic_read(&sh.hits) > 0)
			break;
		for (unsigned int i = 0; i < transients; i++) {
			obj *o = static_cast<obj *>(kmalloc(sizeof(obj), GFP_KERNEL));
			sh.transient[i] = o;
			if (!o) {
				atomic_inc(&sh.bad);
				continue;
			}
			obj_init(o, transient_key(i));
			atomic_inc(&sh.in_flight);
			if (insert_retrying(o) != 0) {
				atomic_inc(&sh.bad);
				sh.transient[i] = nullptr;
				call_rcu_sched(&o->rcu, retire);
			}
			/* Lets the worker move entries while the reader looks. */
			if (i % 16 == 0)
				cond_resched();
		}
		note_size();
		settle(&sh.ht);
		note_size();
		for (unsigned int i = 0; i < transients; i++) {
			obj *o = sh.transient[i];
			if (!o)
				continue;
			if (find(&sh.ht, o->key) != o || rhashtable_remove_fast(&sh.ht, &o->node) != 0)
				atomic_inc(&sh.bad);
			call_rcu_sched(&o->rcu, retire);
			if (i % 16 == 0)
				cond_resched();
		}
		settle(&sh.ht);
	}
}

/* One pass over the residents and some of the transients. */
void read_pass(void *)
{
	if (rcu_dereference(sh.ht.tbl)->future_tbl)
		atomic_inc(&sh.rehash_passes);
	for (unsigned int i = 0; i < residents; i++)
		if (find(&sh.ht, sh.resident[i].key) != &sh.resident[i])
			atomic_inc(&sh.bad);
	for (unsigned int i = 0; i < transients; i += 7) {
		obj *o = find(&sh.ht, transient_key(i));
		if (!o)
			continue;
		atomic_inc(&sh.hits);
		if (o->magic != (live_magic ^ transient_key(i)))
			atomic_inc(&sh.bad);
	}
}

} // namespace

KTEST(rhashtable, lookups_from_other_cpu_during_resizes, KTEST_STAGE_LATE)
{
	const rhashtable_params params = obj_params(true);
	KT_ASSERT(t, rhashtable_init(&sh.ht, &params) == 0);
	for (unsigned int i = 0; i < residents; i++) {
		obj_init(&sh.resident[i], i * 11u);
		KT_EXPECT_EQ(t, rhashtable_insert_fast(&sh.ht, &sh.resident[i].node), 0);
	}
	sh.max_size = 0;
	sh.rounds = 3;
	atomic_set(&sh.bad, 0);
	atomic_set(&sh.hits, 0);
	atomic_set(&sh.rehash_passes, 0);
	atomic_set(&sh.in_flight, 0);

	KT_ASSERT(t, ktest_rcu_race(writer, read_pass, nullptr));

	KT_EXPECT_EQ(t, atomic_read(&sh.bad), 0);
	KT_EXPECT(t, ktest_rcu_race_passes() >= min_passes);
	KT_EXPECT(t, atomic_read(&sh.rehash_passes) > 0);
	KT_EXPECT(t, atomic_read(&sh.hits) > 0);
	KT_EXPECT(t, sh.max_size >= 1024u);
	/* With only the residents left the table is back to its smallest sensible size. */
	KT_EXPECT(t, table_size(&sh.ht) <= 64u);
	KT_EXPECT_EQ(t, rht_nelems(&sh.ht), residents);
	rhashtable_destroy(&sh.ht);

	for (int i = 0; i < 2000 && atomic_read(&sh.in_flight) != 0; i++)
		msleep(5);
	KT_EXPECT_EQ(t, atomic_read(&sh.in_flight), 0);
}
