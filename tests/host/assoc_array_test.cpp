/*
 * Associative arrays: the shapes that insertion and deletion build (node,
 * split, shortcut, collapse), garbage collection, and a model test against
 * std::map over random operation sequences in which every allocation of
 * every change is made to fail once in turn; a failed change must leave
 * the tree exactly as it was and leak nothing.  After each change the
 * whole tree is checked: back pointers and parent slots, leaf counts,
 * shortcut keys, reachability of every object by find and iterate, and
 * the reference each object holds from the array.  Grace periods end when
 * the test says so, so anything freed too early shows under ASan.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "host_kmalloc.h"

#include <vexor/assoc_array_priv.h>
#include <vexor/errno.h>
#include <vexor/rcupdate.h>

namespace {

std::vector<rcu_head *> rcu_queue;

/* Reader threads' section counters: odd while inside a read section. */
std::vector<std::atomic<unsigned long> *> readers;

void synchronize_readers()
{
	for (std::atomic<unsigned long> *r : readers) {
		unsigned long seen = r->load();
		if (seen & 1)
			while (r->load() == seen)
				std::this_thread::yield();
	}
}

void end_grace_period()
{
	synchronize_readers();
	while (!rcu_queue.empty()) {
		std::vector<rcu_head *> batch;
		batch.swap(rcu_queue);
		for (rcu_head *head : batch)
			head->func(head);
	}
}

} // namespace

extern "C" void call_rcu_sched(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	head->func = func;
	rcu_queue.push_back(head);
}

extern "C" [[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
	abort();
}

namespace {

constexpr int key_words = 3; /* 96-bit keys: walks cross chunk boundaries */

struct key {
	u32 w[key_words];
	bool operator<(const key &o) const
	{
		for (int i = 0; i < key_words; i++)
			if (w[i] != o.w[i])
				return w[i] < o.w[i];
		return false;
	}
	bool operator==(const key &o) const { return !(*this < o) && !(o < *this); }
};

struct object {
	key k;
	int refs; /* held by the array */
	int serial;
};

u32 chunk_of(const key &k, int level)
{
	int word = level / 32;
	return word < key_words ? k.w[word] : 0;
}

u32 get_key_chunk(const void *index_key, int level)
{
	return chunk_of(*static_cast<const key *>(index_key), level);
}

u32 get_object_key_chunk(const void *obj, int level)
{
	return chunk_of(static_cast<const object *>(obj)->k, level);
}

bool compare_object(const void *obj, const void *index_key)
{
	return static_cast<const object *>(obj)->k == *static_cast<const key *>(index_key);
}

int diff_objects(const void *obj, const void *index_key)
{
	const key &a = static_cast<const object *>(obj)->k;
	const key &b = *static_cast<const key *>(index_key);
	for (int i = 0; i < key_words; i++)
		if (u32 x = a.w[i] ^ b.w[i])
			return i * 32 + __builtin_ctz(x);
	return -1;
}

void free_object(void *obj)
{
	auto *o = static_cast<object *>(obj);
	EXPECT_GT(o->refs, 0) << "object freed more often than held";
	o->refs--;
}

constexpr assoc_array_ops test_ops = {
	.get_key_chunk = get_key_chunk,
	.get_object_key_chunk = get_object_key_chunk,
	.compare_object = compare_object,
	.diff_objects = diff_objects,
	.free_object = free_object,
};

int segment(const key &k, int level)
{
	return (chunk_of(k, level) >> (level % 32)) & 15;
}

/* Every object is owned by the pool, so a wrong free shows as a count. */
struct pool {
	std::vector<std::unique_ptr<object>> all;
	int serial = 0;
	object *make(const key &k)
	{
		all.push_back(std::make_unique<object>(object{k, 1, serial++}));
		return all.back().get();
	}
};

void collect_leaves(assoc_array_ptr *ptr, std::vector<object *> &out)
{
	if (assoc_array_ptr_is_shortcut(ptr))
		ptr = assoc_array_ptr_to_shortcut(ptr)->next;
	for (assoc_array_ptr *p : assoc_array_ptr_to_node(ptr)->slots) {
		if (assoc_array_ptr_is_meta(p))
			collect_leaves(p, out);
		else if (p)
			out.push_back(static_cast<object *>(assoc_array_ptr_to_leaf(p)));
	}
}

/* Walk children with levels: a node in a slot of a node at L is at L + 4. */
unsigned long check_tree_levels(assoc_array_ptr *ptr, assoc_array_ptr *back, int parent_slot, int level,
				std::set<object *> &seen);

struct array_fixture : ::testing::Test {
	assoc_array array = {};
	pool objects;
	std::map<key, object *> model;

	void SetUp() override
	{
		host_kmalloc::live.clear();
		host_kmalloc::fail_after(-1);
	}

	void TearDown() override
	{
		assoc_array_destroy(&array, &test_ops);
		end_grace_period();
		for (auto &o : objects.all)
			EXPECT_EQ(o->refs, 0) << "object " << o->serial << " reference leaked or lost";
		EXPECT_TRUE(host_kmalloc::live.empty()) << host_kmalloc::live.size() << " blocks leaked";
	}

	void insert(const key &k)
	{
		object *o = objects.make(k);
		assoc_array_edit *edit = assoc_array_insert(&array, &test_ops, &k, o);
		ASSERT_FALSE(IS_ERR(edit));
		assoc_array_apply_edit(edit);
		model[k] = o;
	}

	void remove(const key &k)
	{
		assoc_array_edit *edit = assoc_array_delete(&array, &test_ops, &k);
		ASSERT_FALSE(IS_ERR(edit));
		ASSERT_TRUE(edit);
		assoc_array_apply_edit(edit);
		model.erase(k);
	}

	void check()
	{
		end_grace_period();
		std::set<object *> seen;
		if (array.root) {
			check_tree_levels(array.root, nullptr, 0, 0, seen);
		}
		EXPECT_EQ(array.leaf_count, model.size());
		EXPECT_EQ(seen.size(), model.size());
		for (auto &[k, o] : model) {
			EXPECT_EQ(assoc_array_find(&array, &test_ops, &k), o);
			EXPECT_EQ(o->refs, 1);
			EXPECT_TRUE(seen.count(o));
		}
		std::vector<object *> iterated;
		EXPECT_EQ(assoc_array_iterate(
				  &array,
				  [](const void *obj, void *data) {
					  static_cast<std::vector<object *> *>(data)->push_back(
						  const_cast<object *>(static_cast<const object *>(obj)));
					  return 0;
				  },
				  &iterated),
			  0);
		EXPECT_EQ(std::set<object *>(iterated.begin(), iterated.end()), seen);
		EXPECT_EQ(iterated.size(), seen.size());
		for (auto &o : objects.all)
			if (!seen.count(o.get())) {
				EXPECT_EQ(o->refs, 0) << "object " << o->serial << " still referenced";
			}
	}
};

unsigned long check_tree_levels(assoc_array_ptr *ptr, assoc_array_ptr *back, int parent_slot, int level,
				std::set<object *> &seen)
{
	if (assoc_array_ptr_is_shortcut(ptr)) {
		assoc_array_skip *s = assoc_array_ptr_to_shortcut(ptr);
		EXPECT_EQ(s->back, back);
		EXPECT_GE(s->target_level, back ? level + 4 : 4);
		EXPECT_EQ(s->target_level % 4, 0);
		if (s->target_level % 32) {
			EXPECT_EQ(s->key_words[(s->target_level + 31) / 32 - 1] >> (s->target_level % 32), 0u);
		}
		EXPECT_TRUE(assoc_array_ptr_is_node(s->next));
		std::vector<object *> below;
		collect_leaves(ptr, below);
		for (object *o : below)
			for (int b = 0; b < s->target_level; b++)
				EXPECT_EQ((chunk_of(o->k, b) >> (b % 32)) & 1, (s->key_words[b / 32] >> (b % 32)) & 1)
					<< "object below a shortcut differs from its key at bit " << b;
		return check_tree_levels(s->next, ptr, 0, s->target_level, seen);
	}
	assoc_array_fanout_node *node = assoc_array_ptr_to_node(ptr);
	EXPECT_EQ(node->back, back);
	EXPECT_EQ(node->parent_slot, parent_slot);
	unsigned long count = 0;
	for (int slot = 0; slot < 16; slot++) {
		assoc_array_ptr *p = node->slots[slot];
		if (!p)
			continue;
		if (assoc_array_ptr_is_node(p)) {
			count += check_tree_levels(p, ptr, slot, level + 4, seen);
		} else if (assoc_array_ptr_is_shortcut(p)) {
			EXPECT_EQ(assoc_array_ptr_to_shortcut(p)->parent_slot, slot);
			count += check_tree_levels(p, ptr, slot, level, seen);
		} else {
			auto *o = static_cast<object *>(assoc_array_ptr_to_leaf(p));
			EXPECT_TRUE(seen.insert(o).second) << "object twice in the tree";
			EXPECT_FALSE(assoc_array_ptr_is_meta(node->slots[segment(o->k, level)]))
				<< "leaf hidden behind a branch";
			count++;
		}
	}
	EXPECT_EQ(node->leaf_count, count);
	return count;
}

key mk(u32 w0, u32 w1 = 0, u32 w2 = 0)
{
	return key{{w0, w1, w2}};
}

/* A picture of the tree's shape and contents, to tell "unchanged". */
void snapshot(assoc_array_ptr *ptr, std::vector<uintptr_t> &out)
{
	out.push_back((uintptr_t)ptr);
	if (!ptr || assoc_array_ptr_is_leaf(ptr))
		return;
	if (assoc_array_ptr_is_shortcut(ptr)) {
		assoc_array_skip *s = assoc_array_ptr_to_shortcut(ptr);
		out.push_back((uintptr_t)s->back);
		out.push_back(s->parent_slot);
		out.push_back(s->target_level);
		for (int i = 0; i < (s->target_level + 31) / 32; i++)
			out.push_back(s->key_words[i]);
		snapshot(s->next, out);
		return;
	}
	assoc_array_fanout_node *n = assoc_array_ptr_to_node(ptr);
	out.push_back((uintptr_t)n->back);
	out.push_back(n->parent_slot);
	out.push_back(n->leaf_count);
	for (assoc_array_ptr *p : n->slots)
		snapshot(p, out);
}

std::vector<uintptr_t> snapshot(const assoc_array &a)
{
	std::vector<uintptr_t> out{a.leaf_count};
	snapshot(a.root, out);
	return out;
}

TEST_F(array_fixture, first_object_goes_in_slot_0_of_a_new_node)
{
	insert(mk(0x35));
	ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
	EXPECT_EQ(array.leaf_count, 1u);
	assoc_array_fanout_node *n = assoc_array_ptr_to_node(array.root);
	EXPECT_EQ(n->slots[0], assoc_array_leaf_to_ptr(model.begin()->second));
	check();
}

TEST_F(array_fixture, replacing_frees_the_old_object_after_the_grace_period)
{
	insert(mk(7));
	object *old = model[mk(7)];
	insert(mk(7));
	EXPECT_EQ(array.leaf_count, 1u);
	EXPECT_EQ(old->refs, 1) << "freed before the grace period";
	end_grace_period();
	EXPECT_EQ(old->refs, 0);
	check();
}

TEST_F(array_fixture, seventeenth_key_with_other_segment_pushes_the_full_node_down)
{
	for (u32 i = 0; i < 16; i++)
		insert(mk(0x3 | i << 4));
	insert(mk(0x5));
	assoc_array_fanout_node *top = assoc_array_ptr_to_node(array.root);
	ASSERT_TRUE(assoc_array_ptr_is_node(top->slots[3]));
	EXPECT_EQ(assoc_array_ptr_to_node(top->slots[3])->leaf_count, 16u);
	EXPECT_EQ(top->leaf_count, 17u);
	check();
}

TEST_F(array_fixture, seventeenth_key_sharing_the_segment_makes_a_shortcut)
{
	/* All share bits 0-11; they differ at bits 12-15. */
	for (u32 i = 0; i < 16; i++)
		insert(mk(0xabc | i << 12));
	insert(mk(0xabc | 0x10000));
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	assoc_array_skip *s = assoc_array_ptr_to_shortcut(array.root);
	EXPECT_EQ(s->target_level, 12);
	EXPECT_EQ(s->key_words[0], 0xabcu);
	ASSERT_TRUE(assoc_array_ptr_is_node(s->next));
	check();
}

/*
 * A key that agrees with a top shortcut on bits 0-3 but not 4-7: the new
 * node belongs at level 4 behind a shortcut over level 0, not at the top.
 */
TEST_F(array_fixture, key_leaving_top_shortcut_after_first_segment)
{
	for (u32 i = 0; i < 16; i++)
		insert(mk(0x2a1 | i << 12));
	insert(mk(0x2a1 | 0x10000));
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	insert(mk(0x2b1));
	insert(mk(0x2a2));
	check();
	ASSERT_NE(assoc_array_find(&array, &test_ops, &model.begin()->first), nullptr);
}

/* The key parts in the last segment the shortcut skips: no shortcut after the new node. */
TEST_F(array_fixture, key_leaving_shortcut_in_its_last_segment)
{
	for (u32 i = 0; i < 16; i++)
		insert(mk(0x2a1 | i << 12));
	insert(mk(0x2a1 | 0x10000));
	insert(mk(0x5a1));
	ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
	assoc_array_skip *s = assoc_array_ptr_to_shortcut(array.root);
	EXPECT_EQ(s->target_level, 8);
	assoc_array_fanout_node *n = assoc_array_ptr_to_node(s->next);
	ASSERT_TRUE(assoc_array_ptr_is_node(n->slots[2]));
	EXPECT_EQ(assoc_array_ptr_to_node(n->slots[2])->parent_slot, 2);
	check();
}

TEST_F(array_fixture, deleting_the_only_object_empties_the_array)
{
	insert(mk(1));
	remove(mk(1));
	EXPECT_EQ(array.root, nullptr);
	EXPECT_EQ(array.leaf_count, 0u);
	check();
}

TEST_F(array_fixture, delete_collapses_small_subtree_into_one_node)
{
	for (u32 i = 0; i < 16; i++)
		insert(mk(0x3 | i << 4));
	insert(mk(0x5));
	ASSERT_TRUE(assoc_array_ptr_is_node(assoc_array_ptr_to_node(array.root)->slots[3]));
	remove(mk(0x5));
	assoc_array_fanout_node *top = assoc_array_ptr_to_node(array.root);
	for (assoc_array_ptr *p : top->slots)
		EXPECT_TRUE(p && assoc_array_ptr_is_leaf(p));
	EXPECT_EQ(top->leaf_count, 16u);
	check();
}

TEST_F(array_fixture, delete_of_absent_key_returns_null_and_leaks_nothing)
{
	key k = mk(2);
	EXPECT_EQ(assoc_array_delete(&array, &test_ops, &k), nullptr); /* empty array */
	insert(mk(1));
	end_grace_period();
	EXPECT_EQ(assoc_array_delete(&array, &test_ops, &k), nullptr);
	EXPECT_EQ(host_kmalloc::live.size(), 1u);
	check();
}

TEST_F(array_fixture, clear_frees_every_object_after_the_grace_period)
{
	EXPECT_EQ(assoc_array_clear(&array, &test_ops), nullptr);
	for (u32 i = 0; i < 40; i++)
		insert(mk(i * 0x01010101u));
	assoc_array_edit *edit = assoc_array_clear(&array, &test_ops);
	ASSERT_FALSE(IS_ERR_OR_NULL(edit));
	assoc_array_apply_edit(edit);
	EXPECT_EQ(array.root, nullptr);
	EXPECT_EQ(array.leaf_count, 0u);
	EXPECT_EQ(model.begin()->second->refs, 1);
	model.clear();
	check();
}

TEST_F(array_fixture, insert_with_object_given_later)
{
	key k = mk(9);
	assoc_array_edit *edit = assoc_array_insert(&array, &test_ops, &k, nullptr);
	ASSERT_FALSE(IS_ERR(edit));
	object *o = objects.make(k);
	assoc_array_insert_set_object(edit, o);
	assoc_array_apply_edit(edit);
	model[k] = o;
	check();
}

bool keep_all(void *obj, void *)
{
	static_cast<object *>(obj)->refs++;
	return true;
}

bool keep_none(void *, void *)
{
	return false;
}

TEST_F(array_fixture, gc_keeping_everything_and_keeping_nothing)
{
	for (u32 i = 0; i < 200; i++)
		insert(mk(i * 7919u, i % 3));
	ASSERT_EQ(assoc_array_gc(&array, &test_ops, keep_all, nullptr), 0);
	EXPECT_EQ(array.leaf_count, 200u);
	check();
	ASSERT_EQ(assoc_array_gc(&array, &test_ops, keep_none, nullptr), 0);
	ASSERT_TRUE(assoc_array_ptr_is_node(array.root));
	for (assoc_array_ptr *p : assoc_array_ptr_to_node(array.root)->slots)
		EXPECT_EQ(p, nullptr);
	EXPECT_EQ(array.leaf_count, 0u);
	model.clear();
	check();
	EXPECT_EQ(assoc_array_gc(&array, &test_ops, keep_none, nullptr), 0);
}

bool keep_long_keys(void *obj, void *)
{
	auto *o = static_cast<object *>(obj);
	if (o->k.w[0] <= 0xff)
		return false;
	o->refs++;
	return true;
}

/* A node left holding nothing but a shortcut gives way to it, as does any shortcut above it. */
TEST_F(array_fixture, gc_replaces_node_left_with_one_shortcut)
{
	for (u32 top_bits : { 0u, 4u }) {
		u32 low = top_bits ? 0x2a17 : 0x2a1;
		for (u32 i = 0; i < 17; i++)
			insert(mk(low | i << (12 + top_bits)));
		insert(mk(top_bits ? 0x57 : 0x5));
		ASSERT_EQ(assoc_array_ptr_is_shortcut(array.root), top_bits != 0);
		ASSERT_EQ(assoc_array_gc(&array, &test_ops, keep_long_keys, nullptr), 0);
		model.erase(mk(top_bits ? 0x57 : 0x5));
		ASSERT_TRUE(assoc_array_ptr_is_shortcut(array.root));
		EXPECT_EQ(assoc_array_ptr_to_shortcut(array.root)->back, nullptr);
		EXPECT_EQ(assoc_array_ptr_to_shortcut(array.root)->target_level, 12 + int(top_bits));
		check();
		assoc_array_destroy(&array, &test_ops);
		model.clear();
	}
}

int stop_at_third(const void *, void *data)
{
	return ++*static_cast<int *>(data) == 3 ? 42 : 0;
}

TEST_F(array_fixture, iterate_stops_at_first_nonzero_result)
{
	int calls = 0;
	EXPECT_EQ(assoc_array_iterate(&array, stop_at_third, &calls), 0);
	for (u32 i = 0; i < 40; i++)
		insert(mk(i * 0x11));
	EXPECT_EQ(assoc_array_iterate(&array, stop_at_third, &calls), 42);
	EXPECT_EQ(calls, 3);
	check();
}

/* Keys drawn so that long shared prefixes, full nodes and chunk crossings are common. */
key random_key(std::mt19937 &rng, int style)
{
	key k{};
	for (int seg = 0; seg < key_words * 8; seg++) {
		u32 v;
		switch (style) {
		case 0: /* dense low segments */
			v = rng() % 16;
			break;
		case 1: /* few values per segment: deep trees */
			v = rng() % 2;
			break;
		case 2: /* a shared prefix of random length, then random */
			v = seg < int(rng() % 24) ? 0xa : rng() % 16;
			break;
		default: /* filled in below */
			v = 0;
			break;
		}
		k.w[seg / 8] |= v << (seg % 8 * 4);
	}
	if (style == 3) {
		/* Few families of keys, each differing from its base in one or two segments. */
		static constexpr key bases[] = { {{0x12345678, 0x9abcdef0, 0x0f1e2d3c}},
						 {{0x12345678, 0x9abcdef0, 0x77777777}},
						 {{0xfedcba98, 0, 0}} };
		k = bases[rng() % 3];
		for (int n = 1 + rng() % 2; n; n--) {
			int seg = rng() % (key_words * 8);
			k.w[seg / 8] ^= (1 + rng() % 15) << (seg % 8 * 4);
		}
	}
	return k;
}

/*
 * Readers on other threads look up keys that stay in the array throughout
 * while the writer reshapes the tree around them (splits, shortcuts,
 * collapses, gc); each lookup must find its object.  Grace periods wait
 * for the readers, so a part freed while a reader could still reach it
 * shows under ASan.
 */
TEST_F(array_fixture, readers_always_find_stable_keys_during_changes)
{
	std::mt19937 rng(99);
	std::vector<key> stable, churn;
	for (int i = 0; i < 24; i++)
		stable.push_back(random_key(rng, 3));
	for (int i = 0; i < 200; i++)
		churn.push_back(random_key(rng, i % 4));
	std::sort(stable.begin(), stable.end());
	stable.erase(std::unique(stable.begin(), stable.end()), stable.end());
	for (const key &k : stable)
		insert(k);
	std::map<key, object *> expect = model;
	for (const key &k : stable)
		churn.erase(std::remove(churn.begin(), churn.end(), k), churn.end());

	constexpr int nr_readers = 3;
	std::atomic<bool> stop{false};
	std::atomic<long> lookups{0}, misses{0};
	std::vector<std::atomic<unsigned long>> counters(nr_readers);
	for (auto &c : counters)
		readers.push_back(&c);
	std::vector<std::thread> threads;
	for (int t = 0; t < nr_readers; t++)
		threads.emplace_back([&, t] {
			std::atomic<unsigned long> &section = counters[t];
			while (!stop.load()) {
				section.fetch_add(1); /* enter */
				for (auto &[k, o] : expect) {
					if (assoc_array_find(&array, &test_ops, &k) != o)
						misses++;
					lookups++;
				}
				section.fetch_add(1); /* leave */
			}
		});

	for (int step = 0; step < 10000; step++) {
		const key &k = churn[rng() % churn.size()];
		if (rng() % 2) {
			object *o = objects.make(k);
			assoc_array_edit *edit = assoc_array_insert(&array, &test_ops, &k, o);
			ASSERT_FALSE(IS_ERR(edit));
			assoc_array_apply_edit(edit);
			model[k] = o;
		} else if (model.count(k)) {
			remove(k);
		}
		if (step % 500 == 499) {
			unsigned salt = rng();
			auto keep = [](void *obj, void *data) {
				auto *o = static_cast<object *>(obj);
				bool kept = o->serial < 24 || ((o->serial ^ *static_cast<unsigned *>(data)) & 1);
				if (kept)
					o->refs++;
				return kept;
			};
			ASSERT_EQ(assoc_array_gc(&array, &test_ops, keep, &salt), 0);
			for (auto it = model.begin(); it != model.end();)
				it = (it->second->serial < 24 || ((it->second->serial ^ salt) & 1)) ? std::next(it)
												    : model.erase(it);
		}
		if (step % 7 == 0)
			end_grace_period();
	}
	stop = true;
	for (auto &t : threads)
		t.join();
	readers.clear();
	EXPECT_EQ(misses.load(), 0) << "of " << lookups.load() << " lookups";
	EXPECT_GT(lookups.load(), 0);
	check();
}

struct model_case {
	unsigned seed;
	int style;
	int ops;
	int key_space;
};

struct model_test : array_fixture, ::testing::WithParamInterface<model_case> {};

/*
 * Runs one change with the nth allocation failing, for n = 0, 1, ... until
 * it succeeds.  Each failure must leave the tree as it was.
 */
template <typename Prepare>
assoc_array_edit *with_every_failure(assoc_array &array, Prepare prepare)
{
	for (long n = 0;; n++) {
		std::vector<uintptr_t> before = snapshot(array);
		size_t blocks = host_kmalloc::live.size();
		host_kmalloc::fail_after(n);
		long failures = host_kmalloc::failures;
		assoc_array_edit *edit = prepare();
		host_kmalloc::fail_after(-1);
		if (!IS_ERR(edit) || host_kmalloc::failures == failures)
			return edit;
		EXPECT_EQ(PTR_ERR(edit), -ENOMEM);
		EXPECT_EQ(snapshot(array), before) << "failed edit changed the tree";
		EXPECT_EQ(host_kmalloc::live.size(), blocks) << "failed edit leaked";
		if (::testing::Test::HasFailure())
			return edit;
	}
}

TEST_P(model_test, random_operations_with_allocation_failures)
{
	const model_case &c = GetParam();
	std::mt19937 rng(c.seed);
	std::vector<key> keys;
	for (int i = 0; i < c.key_space; i++)
		keys.push_back(random_key(rng, c.style));

	for (int step = 0; step < c.ops && !HasFailure(); step++) {
		const key &k = keys[rng() % keys.size()];
		unsigned what = rng() % 100;
		if (what < 55) {
			object *o = objects.make(k);
			assoc_array_edit *edit = with_every_failure(array, [&] {
				return assoc_array_insert(&array, &test_ops, &k, o);
			});
			ASSERT_FALSE(IS_ERR(edit));
			if (rng() % 8 == 0) {
				assoc_array_cancel_edit(edit);
				o->refs = 0;
			} else {
				assoc_array_apply_edit(edit);
				model[k] = o;
			}
		} else if (what < 95) {
			assoc_array_edit *edit = with_every_failure(array, [&] {
				return assoc_array_delete(&array, &test_ops, &k);
			});
			ASSERT_FALSE(IS_ERR(edit));
			EXPECT_EQ(edit != nullptr, model.count(k) == 1);
			if (edit) {
				assoc_array_apply_edit(edit);
				model.erase(k);
			}
		} else if (what < 99) {
			/* Keep about half; the iterator takes the kept objects' references. */
			unsigned salt = rng();
			auto keep = [](void *obj, void *data) {
				auto *o = static_cast<object *>(obj);
				bool kept = (o->serial ^ *static_cast<unsigned *>(data)) & 1;
				if (kept)
					o->refs++;
				return kept;
			};
			int ret;
			for (long n = 0;; n++) {
				std::vector<uintptr_t> before = snapshot(array);
				size_t blocks = host_kmalloc::live.size();
				std::vector<int> refs;
				for (auto &o : objects.all)
					refs.push_back(o->refs);
				host_kmalloc::fail_after(n);
				long failures = host_kmalloc::failures;
				ret = assoc_array_gc(&array, &test_ops, keep, &salt);
				host_kmalloc::fail_after(-1);
				if (ret == 0 || host_kmalloc::failures == failures)
					break;
				ASSERT_EQ(ret, -ENOMEM);
				ASSERT_EQ(snapshot(array), before);
				ASSERT_EQ(host_kmalloc::live.size(), blocks);
				for (size_t i = 0; i < refs.size(); i++)
					ASSERT_EQ(objects.all[i]->refs, refs[i]) << "failed gc kept a reference";
			}
			ASSERT_EQ(ret, 0);
			for (auto it = model.begin(); it != model.end();)
				it = ((it->second->serial ^ salt) & 1) ? std::next(it) : model.erase(it);
		} else {
			assoc_array_edit *edit = with_every_failure(array, [&] {
				return assoc_array_clear(&array, &test_ops);
			});
			ASSERT_FALSE(IS_ERR(edit));
			if (edit)
				assoc_array_apply_edit(edit);
			model.clear();
		}
		/* Readers may see the old tree until the grace period ends: check only now and then. */
		if (rng() % 4 == 0)
			check();
	}
	check();
}

INSTANTIATE_TEST_SUITE_P(shapes, model_test,
			 ::testing::Values(model_case{1, 0, 3000, 400}, model_case{2, 1, 3000, 300},
					   model_case{3, 2, 3000, 400}, model_case{4, 2, 4000, 60},
					   model_case{5, 1, 2000, 2000}, model_case{6, 0, 2000, 5000},
					   model_case{7, 3, 4000, 300}, model_case{8, 3, 3000, 60}));

} // namespace
