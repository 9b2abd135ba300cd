/*
 * The radix tree against a std::map model with per-tag std::sets under
 * random operation sequences, the shapes that growing and shrinking leave
 * (with the retry mark of a freed top), tag summaries, range tagging,
 * chunk iteration at the end of the index space, and the preload reserve.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <random>
#include <cstring>
#include <set>
#include <shared_mutex>
#include <thread>

#include "kernel_services_standin.h"

#include "host_rename.h"
#include <vexor/cpu.h>
#include <vexor/errno.h>
#include <vexor/notifier.h>
#include <vexor/radix-tree.h>

namespace {

void *item_of(u32 index)
{
	return reinterpret_cast<void *>((static_cast<uintptr_t>(index) << 2) + 0x10000);
}

radix_tree_node *top_of(const radix_tree &root)
{
	return reinterpret_cast<radix_tree_node *>(reinterpret_cast<uintptr_t>(root.rnode) & ~1ul);
}

/* Objects of a cache with a constructor must come back as it made them. */
int dirty_nodes;

void check_node_zeroed(const std::string &cache, void *obj)
{
	if (cache != "radix_tree_node")
		return;
	auto *node = static_cast<radix_tree_node *>(obj);
	radix_tree_node copy;
	__builtin_memcpy(&copy, node, sizeof(copy));
	copy.parent = nullptr;
	copy.private_data = nullptr;
	bool list_empty = node->private_list.next == &node->private_list &&
			  node->private_list.prev == &node->private_list;
	copy.private_list = {nullptr, nullptr};
	static const radix_tree_node zero = {};
	if (!list_empty || __builtin_memcmp(&copy, &zero, sizeof(copy)))
		dirty_nodes++;
}

class RadixTreeTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool made;
		if (!made) {
			radix_tree_init();
			made = true;
		}
		standin::fail_after = -1;
		standin::preempt_word = 0;
		standin::warnings.clear();
		INIT_RADIX_TREE(&root, GFP_KERNEL);
		baseline = standin::live_objects;
		standin::on_cache_free = check_node_zeroed;
		dirty_nodes = 0;
	}
	void TearDown() override
	{
		standin::rcu_barrier();
		EXPECT_EQ(standin::live_objects, baseline) << "nodes leaked";
		EXPECT_EQ(dirty_nodes, 0) << "nodes went back to the cache unlike the constructor left them";
		EXPECT_EQ(standin::preempt_depth, 0);
	}

	void check(const std::map<u32, void *> &model, const std::set<u32> (&tags)[3])
	{
		std::vector<void *> got(model.size() + 1);
		ASSERT_EQ(radix_tree_gang_lookup(&root, got.data(), 0, static_cast<unsigned>(got.size())), model.size());
		size_t i = 0;
		for (auto [index, item] : model) {
			ASSERT_EQ(got[i++], item);
			ASSERT_EQ(radix_tree_lookup(&root, index), item) << index;
			if (index > 0 && !model.count(index - 1)) {
				ASSERT_EQ(radix_tree_lookup(&root, index - 1), nullptr);
			}
			for (unsigned t = 0; t < 3; t++)
				ASSERT_EQ(radix_tree_tag_get(&root, index, t), static_cast<int>(tags[t].count(index)))
					<< index << " tag " << t;
		}
		for (unsigned t = 0; t < 3; t++) {
			ASSERT_EQ(radix_tree_tagged(&root, t) != 0, !tags[t].empty()) << t;
			std::vector<void *> tagged(tags[t].size() + 1);
			ASSERT_EQ(radix_tree_gang_lookup_tag(&root, tagged.data(), 0, static_cast<unsigned>(tagged.size()), t),
				  tags[t].size());
			i = 0;
			for (u32 index : tags[t])
				ASSERT_EQ(tagged[i++], model.at(index));
		}
		/* Item by item from each start, through chunk boundaries. */
		if (!model.empty()) {
			u32 from = std::next(model.begin(), static_cast<long>(model.size() / 2))->first;
			void **slots[8];
			u32 indices[8];
			unsigned n = radix_tree_gang_lookup_slot(&root, slots, indices, from, 8);
			auto it = model.lower_bound(from);
			for (unsigned k = 0; k < n; k++, ++it) {
				ASSERT_EQ(indices[k], it->first);
				ASSERT_EQ(*slots[k], it->second);
			}
		}
	}

	radix_tree root;
	long baseline;
};

TEST_F(RadixTreeTest, EmptyTree)
{
	void *results[4];
	EXPECT_EQ(radix_tree_lookup(&root, 0), nullptr);
	EXPECT_EQ(radix_tree_lookup(&root, 12345), nullptr);
	EXPECT_EQ(radix_tree_tag_get(&root, 0, 0), 0);
	EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 4), 0u);
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 0, 4, 1), 0u);
	EXPECT_EQ(radix_tree_locate_item(&root, item_of(1)), ~0u);
	EXPECT_EQ(radix_tree_delete(&root, 0), nullptr);
	EXPECT_EQ(radix_tree_tag_clear(&root, 0, 0), nullptr);
}

TEST_F(RadixTreeTest, GrowsFromDirectItemAndShrinksBackWithRetryMark)
{
	ASSERT_EQ(radix_tree_insert(&root, 0, item_of(0)), 0);
	EXPECT_EQ(root.height, 0u);
	EXPECT_EQ(root.rnode, item_of(0));
	ASSERT_EQ(radix_tree_insert(&root, 64, item_of(64)), 0);
	ASSERT_EQ(root.height, 2u);
	radix_tree_node *top = top_of(root);
	EXPECT_EQ(top->count, 2u);
	EXPECT_EQ(top->position, 2u);
	auto *left = static_cast<radix_tree_node *>(top->slots[0]);
	auto *right = static_cast<radix_tree_node *>(top->slots[1]);
	EXPECT_EQ(left->slots[0], item_of(0));
	EXPECT_EQ(right->slots[0], item_of(64));
	EXPECT_EQ(right->position, 1u | (1u << 7));
	EXPECT_EQ(right->parent, top);
	EXPECT_EQ(radix_tree_insert(&root, 64, item_of(1)), -EEXIST);
	EXPECT_EQ(radix_tree_lookup(&root, 64), item_of(64));

	/* A reader still in the old bottom node must be told to retry. */
	void **reader_slot = radix_tree_lookup_slot(&root, 0);
	ASSERT_EQ(radix_tree_delete(&root, 64), item_of(64));
	EXPECT_EQ(root.height, 0u);
	EXPECT_EQ(root.rnode, item_of(0));
	EXPECT_TRUE(radix_tree_deref_retry(radix_tree_deref_slot(reader_slot)));
	EXPECT_EQ(radix_tree_delete(&root, 0), item_of(0));
	EXPECT_EQ(root.rnode, nullptr);
}

TEST_F(RadixTreeTest, DeletingOnlyItemOfTallTreeFreesEverything)
{
	ASSERT_EQ(radix_tree_insert(&root, 5000, item_of(5000)), 0);
	ASSERT_EQ(root.height, 3u);
	radix_tree_tag_set(&root, 5000, 2);
	EXPECT_EQ(standin::live_objects - baseline, 3);
	EXPECT_EQ(radix_tree_delete_item(&root, 5000, item_of(1)), nullptr) << "other item: nothing happens";
	EXPECT_EQ(radix_tree_delete_item(&root, 5000, item_of(5000)), item_of(5000));
	EXPECT_EQ(root.height, 0u);
	EXPECT_EQ(root.rnode, nullptr);
	EXPECT_EQ(root.gfp_mask, GFP_KERNEL) << "root tags cleared";
	EXPECT_EQ(standin::rcu_pending(), 3u);
}

TEST_F(RadixTreeTest, LastIndexMakesSixLevelsAndIterationEnds)
{
	ASSERT_EQ(radix_tree_insert(&root, 0xffffffffu, item_of(7)), 0);
	EXPECT_EQ(root.height, 6u);
	radix_tree_cursor iter = {.index = 0, .next_index = 0, .tags = 0};
	void **slot = radix_tree_next_chunk(&root, &iter, 0);
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(iter.index, 0xffffffffu);
	EXPECT_EQ(iter.next_index, 0u);
	EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr);
	EXPECT_EQ(radix_tree_locate_item(&root, item_of(7)), 0xffffffffu);
	EXPECT_EQ(radix_tree_delete(&root, 0xffffffffu), item_of(7));
	EXPECT_EQ(root.rnode, nullptr);
}

TEST_F(RadixTreeTest, TagSummariesFollowTheLastTaggedItem)
{
	ASSERT_EQ(radix_tree_insert(&root, 4096 + 3, item_of(1)), 0);
	ASSERT_EQ(radix_tree_insert(&root, 4096 + 40, item_of(2)), 0);
	radix_tree_tag_set(&root, 4096 + 3, 0);
	radix_tree_tag_set(&root, 4096 + 40, 0);
	radix_tree_node *top = top_of(root);
	EXPECT_EQ(radix_tree_tag_clear(&root, 4096 + 3, 0), item_of(1));
	EXPECT_TRUE(top->tags[0][0] & 2) << "summary kept for the other item";
	EXPECT_TRUE(radix_tree_tagged(&root, 0));
	EXPECT_EQ(radix_tree_tag_clear(&root, 4096 + 40, 0), item_of(2));
	EXPECT_EQ(top->tags[0][0], 0u);
	EXPECT_FALSE(radix_tree_tagged(&root, 0));
	EXPECT_EQ(radix_tree_delete(&root, 4096 + 3), item_of(1));
	EXPECT_EQ(radix_tree_delete(&root, 4096 + 40), item_of(2));
}

TEST_F(RadixTreeTest, RangeTagIfTagged)
{
	for (u32 i = 0; i < 300; i += 7) {
		ASSERT_EQ(radix_tree_insert(&root, i, item_of(i)), 0);
		if (i % 2)
			radix_tree_tag_set(&root, i, 0);
	}
	u32 first = 0;
	EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 299, 1, 0, 2), 1u);
	EXPECT_EQ(first, 8u);
	EXPECT_EQ(radix_tree_tag_get(&root, 7, 2), 1);
	EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 299, 1000, 0, 2), 20u);
	void *results[64];
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 0, 64, 2), 21u);
	first = 10;
	EXPECT_EQ(radix_tree_range_tag_if_tagged(&root, &first, 5, 10, 0, 1), 0u);
	EXPECT_EQ(first, 10u);
	for (u32 i = 0; i < 300; i += 7)
		ASSERT_EQ(radix_tree_delete(&root, i), item_of(i));
	EXPECT_EQ(root.gfp_mask, GFP_KERNEL);
}

TEST_F(RadixTreeTest, IteratorWalks)
{
	/* 0..9 and 11 in the first bottom node, 3 and 40 tagged, 100 tagged too. */
	for (u32 i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 11u, 40u, 100u})
		ASSERT_EQ(radix_tree_insert(&root, i, item_of(i)), 0);
	for (u32 i : {3u, 40u, 100u})
		radix_tree_tag_set(&root, i, 1);

	struct {
		const char *name;
		unsigned flags;
		u32 start;
		std::vector<u32> want;
	} cases[] = {
		{"all", 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 40, 100}},
		{"from a hole", 0, 10, {11, 40, 100}},
		{"contiguous", RADIX_TREE_ITER_CONTIG, 5, {5, 6, 7, 8, 9}},
		{"contiguous at a hole", RADIX_TREE_ITER_CONTIG, 10, {}},
		{"tagged", RADIX_TREE_ITER_TAGGED | 1, 0, {3, 40, 100}},
		{"tagged from inside", RADIX_TREE_ITER_TAGGED | 1, 4, {40, 100}},
		{"other tag", RADIX_TREE_ITER_TAGGED | 2, 0, {}},
	};
	for (auto &c : cases) {
		std::vector<u32> got;
		radix_tree_cursor iter;
		void **slot;
		radix_tree_for_each_slot_flags(slot, &root, &iter, c.start, c.flags) {
			EXPECT_EQ(*slot, item_of(iter.index)) << c.name;
			got.push_back(iter.index);
		}
		EXPECT_EQ(got, c.want) << c.name;
	}

	/* A tagged chunk carries the 32 tag bits of one word at most. */
	radix_tree_cursor iter;
	radix_tree_iter_init(&iter, 0);
	void **slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 1);
	ASSERT_NE(slot, nullptr);
	EXPECT_EQ(iter.index, 3u);
	EXPECT_EQ(iter.next_index, 35u);
	EXPECT_EQ(iter.tags, 1u);
	for (u32 i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 11u, 40u, 100u})
		ASSERT_EQ(radix_tree_delete(&root, i), item_of(i));
}

TEST_F(RadixTreeTest, RandomOperationsMatchModel)
{
	std::mt19937 rng(99);
	std::map<u32, void *> model;
	std::set<u32> tags[3];
	const u32 spans[] = {64, 5000, 300000, 0xffffffffu};
	for (u32 span : spans) {
		for (int step = 0; step < 4000; step++) {
			u32 index = rng() % span;
			if (rng() % 5 == 0 && !model.empty()) {
				auto it = model.lower_bound(index);
				if (it != model.end())
					index = it->first;
			}
			int op = static_cast<int>(rng() % 8);
			if (op < 3) {
				int want = model.count(index) ? -EEXIST : 0;
				ASSERT_EQ(radix_tree_insert(&root, index, item_of(index)), want);
				model[index] = item_of(index);
			} else if (op < 5) {
				void *want = model.count(index) ? model[index] : nullptr;
				ASSERT_EQ(radix_tree_delete(&root, index), want);
				model.erase(index);
				for (auto &t : tags)
					t.erase(index);
			} else if (op < 7) {
				unsigned t = rng() % 3;
				if (model.count(index)) {
					ASSERT_EQ(radix_tree_tag_set(&root, index, t), model[index]);
					tags[t].insert(index);
				}
			} else {
				unsigned t = rng() % 3;
				void *want = model.count(index) ? model[index] : nullptr;
				ASSERT_EQ(radix_tree_tag_clear(&root, index, t), want);
				tags[t].erase(index);
			}
			if (step % 400 == 0)
				check(model, tags);
		}
		check(model, tags);
		if (!model.empty()) {
			auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
			ASSERT_EQ(radix_tree_locate_item(&root, it->second), it->first);
		}
		/* Delete all but index 0 (if present): the tree shrinks fully. */
		bool has0 = model.count(0);
		for (auto it = model.begin(); it != model.end();) {
			if (it->first) {
				ASSERT_EQ(radix_tree_delete(&root, it->first), it->second);
				it = model.erase(it);
			} else {
				++it;
			}
		}
		for (auto &t : tags)
			t = has0 && t.count(0) ? std::set<u32>{0} : std::set<u32>{};
		EXPECT_EQ(root.height, 0u);
		check(model, tags);
	}
	(void)radix_tree_delete(&root, 0);
}

TEST_F(RadixTreeTest, PreloadReserve)
{
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	radix_tree_preload_end();
	EXPECT_EQ(standin::live_objects - baseline, 11);
	/* A full reserve allocates nothing. */
	standin::fail_after = 0;
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	/* A tree that cannot sleep draws on the reserve. */
	radix_tree atomic_root = RADIX_TREE_INIT(GFP_ATOMIC);
	ASSERT_EQ(radix_tree_insert(&atomic_root, 0xffffffffu, item_of(1)), 0);
	ASSERT_EQ(radix_tree_insert(&atomic_root, 1, item_of(2)), 0);
	radix_tree_preload_end();
	/* Eleven nodes: six on one path, five more on the other. */
	EXPECT_EQ(radix_tree_insert(&atomic_root, 1u << 24, item_of(3)), -ENOMEM);
	standin::fail_after = -1;
	EXPECT_EQ(radix_tree_lookup(&atomic_root, 1), item_of(2));
	EXPECT_EQ(radix_tree_delete(&atomic_root, 1), item_of(2));
	EXPECT_EQ(radix_tree_delete(&atomic_root, 0xffffffffu), item_of(1));
	EXPECT_EQ(atomic_root.rnode, nullptr);

	/* A dead CPU's reserve goes back to the cache. */
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	radix_tree_preload_end();
	ASSERT_EQ(standin::cpu_notifiers.size(), 1u);
	notifier *nb = standin::cpu_notifiers[0];
	standin::rcu_barrier();
	EXPECT_EQ(nb->callback(nb, CPU_DEAD, nullptr), NOTIFY_OK);
	EXPECT_EQ(standin::live_objects, baseline);
}

/*
 * Readers race one writer.  A reader holds the read side of rcu for each
 * lookup; a grace period takes the write side and then runs the queued
 * frees, so a node freed too early shows as a use after free.  Each
 * answer must be absent, the item stored under that index, or a retry.
 */
TEST_F(RadixTreeTest, ReadersRaceWriterThroughGrowAndShrink)
{
	std::shared_mutex rcu;
	std::atomic<bool> done{false};
	std::atomic<long> bad{0}, retries{0};

	auto reader = [&](unsigned seed) {
		std::mt19937 rng(seed);
		while (!done.load()) {
			std::shared_lock guard(rcu);
			u32 index = (rng() % 4) ? rng() % 300 : (rng() % 2 ? 0 : 0x40000 + rng() % 64);
			void **slot = radix_tree_lookup_slot(&root, index);
			if (slot) {
				void *item = radix_tree_deref_slot(slot);
				if (radix_tree_deref_retry(item))
					retries++;
				else if (item && item != item_of(index))
					bad++;
			}
			void *results[8];
			unsigned n = radix_tree_gang_lookup(&root, results, index, 8);
			for (unsigned i = 0; i < n; i++) {
				auto v = reinterpret_cast<uintptr_t>(results[i]);
				if (v < 0x10000 || (v & 3) || ((v - 0x10000) >> 2) < index)
					bad++;
			}
		}
	};

	std::vector<std::thread> readers;
	for (unsigned i = 0; i < 2; i++)
		readers.emplace_back(reader, i);

	std::mt19937 rng(5);
	std::set<u32> present;
	for (int step = 0; step < 20000; step++) {
		u32 index = (rng() % 4) ? rng() % 300 : (rng() % 2 ? 0 : 0x40000 + rng() % 64);
		if (present.count(index)) {
			ASSERT_EQ(radix_tree_delete(&root, index), item_of(index));
			present.erase(index);
		} else {
			ASSERT_EQ(radix_tree_insert(&root, index, item_of(index)), 0);
			present.insert(index);
		}
		if (step % 64 == 0) {
			std::unique_lock guard(rcu);
			standin::rcu_barrier();
		}
	}
	done = true;
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	for (u32 index : present)
		ASSERT_EQ(radix_tree_delete(&root, index), item_of(index));
}

} // namespace
