/*
 * The idr and ida against std::map and std::set models under random
 * operation sequences, the tree shapes that growing and shrinking leave,
 * cyclic wrap, the 992-id leaves, the reserves, and RCU-deferred frees.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "kernel_services_standin.h"

#include "host_rename.h"
#include <vexor/errno.h>
#include <vexor/idr.h>
#include <vexor/preempt.h>

namespace {

void *ptr_of(int id)
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(id) * 4 + 0x1000);
}

class IdrTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool cache_made;
		if (!cache_made) {
			idr_init_cache();
			cache_made = true;
		}
		standin::warnings.clear();
		standin::fail_after = -1;
		standin::preempt_word = 0;
		idr_init(&idr);
		ida_init(&ida);
		baseline = standin::live_objects;
	}
	void TearDown() override
	{
		idr_destroy(&idr);
		ida_destroy(&ida);
		standin::rcu_barrier();
		EXPECT_EQ(standin::live_objects, baseline) << "layers or leaves leaked";
		EXPECT_EQ(standin::preempt_depth, 0);
	}

	/* The idr agrees with the model through every query interface. */
	void check(const std::map<int, void *> &model)
	{
		for (auto [id, p] : model) {
			ASSERT_EQ(idr_find(&idr, id), p) << id;
			if (id < 0x7fffffff) {
				ASSERT_EQ(idr_find(&idr, id + 1), model.count(id + 1) ? model.at(id + 1) : nullptr) << id + 1;
			}
		}
		std::vector<std::pair<int, void *>> seen;
		ASSERT_EQ(idr_for_each(&idr, [](int id, void *p, void *data) {
			static_cast<std::vector<std::pair<int, void *>> *>(data)->push_back({id, p});
			return 0;
		}, &seen), 0);
		const std::vector<std::pair<int, void *>> want(model.begin(), model.end());
		ASSERT_EQ(seen, want);
		std::vector<std::pair<int, void *>> next;
		int id = 0;
		while (void *p = idr_get_next(&idr, &id)) {
			next.push_back({id, p});
			if (id == 0x7fffffff)
				break;
			id++;
		}
		ASSERT_EQ(next, seen);
		ASSERT_EQ(idr_is_empty(&idr), model.empty());
	}

	struct idr idr;
	struct ida ida;
	long baseline;
};

TEST_F(IdrTest, AllocatesLowestFreeIdInRange)
{
	EXPECT_EQ(idr_alloc(&idr, ptr_of(0), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(idr_alloc(&idr, ptr_of(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_alloc(&idr, ptr_of(5), 5, 6, GFP_KERNEL), 5);
	EXPECT_EQ(idr_alloc(&idr, ptr_of(5), 5, 6, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_alloc(&idr, ptr_of(2), 0, 0, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc(&idr, ptr_of(2), 10, 10, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(idr_alloc(&idr, ptr_of(2), -1, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(standin::warnings.size(), 1u);
	check({{0, ptr_of(0)}, {1, ptr_of(1)}, {2, ptr_of(2)}, {5, ptr_of(5)}});
}

TEST_F(IdrTest, GrowsAnEmptyTopByRaisingItAndShrinksToNothing)
{
	ASSERT_EQ(idr_alloc(&idr, ptr_of(300), 300, 0, GFP_KERNEL), 300);
	ASSERT_EQ(idr.layers, 2);
	ASSERT_NE(idr.top, nullptr);
	EXPECT_EQ(idr.top->layer, 1);
	EXPECT_EQ(idr.top->count, 1);
	auto *leaf = static_cast<idr_layer *>(idr.top->slots[1]);
	ASSERT_NE(leaf, nullptr);
	EXPECT_EQ(leaf->prefix, 256);
	EXPECT_EQ(leaf->layer, 0);
	EXPECT_EQ(standin::live_objects - baseline, 2);
	idr_remove(&idr, 300);
	EXPECT_EQ(idr.top, nullptr);
	EXPECT_EQ(idr.layers, 0);
	EXPECT_EQ(idr.hint, nullptr);
	standin::rcu_barrier();
	EXPECT_EQ(standin::live_objects, baseline);
}

TEST_F(IdrTest, ShapesAtLevelBoundaries)
{
	struct {
		int start;
		int layers;
	} cases[] = { {0, 1}, {255, 1}, {256, 2}, {65535, 2}, {65536, 3}, {16777215, 3}, {16777216, 4},
		      {0x7fffffff, 4} };
	for (auto c : cases) {
		ASSERT_EQ(idr_alloc(&idr, ptr_of(1), c.start, 0, GFP_KERNEL), c.start);
		EXPECT_EQ(idr.layers, c.layers) << c.start;
		EXPECT_EQ(idr_find(&idr, c.start), ptr_of(1));
		EXPECT_EQ(idr_find(&idr, c.start - 1), nullptr);
		idr_remove(&idr, c.start);
		EXPECT_EQ(idr.layers, 0);
	}
	/* A kept low id makes the tree keep levels that later removals drop. */
	ASSERT_EQ(idr_alloc(&idr, ptr_of(0), 0, 0, GFP_KERNEL), 0);
	ASSERT_EQ(idr_alloc(&idr, ptr_of(1), 70000, 0, GFP_KERNEL), 70000);
	EXPECT_EQ(idr.layers, 3);
	idr_remove(&idr, 70000);
	EXPECT_EQ(idr.layers, 2) << "shrinks by at most one level per removal";
	EXPECT_EQ(idr_find(&idr, 0), ptr_of(0));
	EXPECT_EQ(idr_alloc(&idr, ptr_of(2), 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
	EXPECT_EQ(idr_alloc(&idr, ptr_of(2), 0x7fffffff, 0, GFP_KERNEL), -ENOSPC);
	check({{0, ptr_of(0)}, {0x7fffffff, ptr_of(2)}});
}

TEST_F(IdrTest, FullSubtreesAreSkipped)
{
	std::map<int, void *> model;
	for (int i = 0; i < 3 * 256 + 10; i++) {
		ASSERT_EQ(idr_alloc(&idr, ptr_of(i), 0, 0, GFP_KERNEL), i);
		model[i] = ptr_of(i);
	}
	/* The first leaf is full: its bit in the top is set. */
	EXPECT_TRUE(idr.top->bitmap[0] & 1);
	idr_remove(&idr, 17);
	model.erase(17);
	EXPECT_FALSE(idr.top->bitmap[0] & 1);
	EXPECT_EQ(idr_alloc(&idr, ptr_of(17), 0, 0, GFP_KERNEL), 17);
	model[17] = ptr_of(17);
	EXPECT_EQ(idr_alloc(&idr, ptr_of(5), 5, 0, GFP_KERNEL), 3 * 256 + 10);
	model[3 * 256 + 10] = ptr_of(5);
	check(model);
}

TEST_F(IdrTest, RemoveAndReplaceOfFreeIds)
{
	ASSERT_EQ(idr_alloc(&idr, ptr_of(1), 1, 0, GFP_KERNEL), 1);
	idr_remove(&idr, 2);
	idr_remove(&idr, 1000);
	idr_remove(&idr, -3);
	ASSERT_EQ(standin::warnings.size(), 2u);
	EXPECT_EQ(standin::warnings[0], "idr_remove called for id=2 which is not allocated.\n");
	EXPECT_EQ(standin::warnings[1], "idr_remove called for id=1000 which is not allocated.\n");
	EXPECT_EQ(idr_replace(&idr, ptr_of(9), 2), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&idr, ptr_of(9), 5000), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&idr, ptr_of(9), -1), ERR_PTR(-EINVAL));
	EXPECT_EQ(idr_replace(&idr, ptr_of(9), 1), ptr_of(1));
	check({{1, ptr_of(9)}});
}

TEST_F(IdrTest, CyclicAllocationWraps)
{
	std::map<int, void *> model;
	for (int i = 10; i < 20; i++) {
		ASSERT_EQ(idr_alloc_cyclic(&idr, ptr_of(i), 10, 20, GFP_KERNEL), i);
		model[i] = ptr_of(i);
	}
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_of(0), 10, 20, GFP_KERNEL), -ENOSPC);
	idr_remove(&idr, 12);
	idr_remove(&idr, 15);
	model.erase(12);
	model.erase(15);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_of(12), 10, 20, GFP_KERNEL), 12);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_of(15), 10, 20, GFP_KERNEL), 15);
	idr_remove(&idr, 11);
	idr_remove(&idr, 17);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_of(17), 10, 20, GFP_KERNEL), 17) << "continues after the last";
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_of(11), 10, 20, GFP_KERNEL), 11) << "then wraps to start";
	model[12] = ptr_of(12);
	model[15] = ptr_of(15);
	check(model);

	/* At the top of the id space the next start wraps past the sign. */
	idr_destroy(&idr);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_of(1), 0x7ffffffe, 0, GFP_KERNEL), 0x7ffffffe);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_of(1), 0x7ffffffe, 0, GFP_KERNEL), 0x7fffffff);
	EXPECT_EQ(idr_alloc_cyclic(&idr, ptr_of(1), 0, 0, GFP_KERNEL), 0);
}

TEST_F(IdrTest, RandomOperationsMatchModel)
{
	std::mt19937 rng(2026);
	std::map<int, void *> model;
	const int spans[] = {300, 70000, 20000000, 0x7fffffff};
	for (int round = 0; round < 4; round++) {
		int span = spans[round];
		for (int step = 0; step < 3000; step++) {
			int op = rng() % 10;
			if (op < 5) {
				int start = static_cast<int>(rng() % static_cast<unsigned>(span));
				int end = (rng() % 3) ? 0 : start + 1 + static_cast<int>(rng() % 600);
				auto it = model.lower_bound(start);
				int want = start;
				while (it != model.end() && it->first == want) {
					++it;
					++want;
				}
				if (end > 0 && want >= end)
					want = -ENOSPC;
				void *p = ptr_of(step);
				ASSERT_EQ(idr_alloc(&idr, p, start, end, GFP_KERNEL), want);
				if (want >= 0)
					model[want] = p;
			} else if (op < 8 && !model.empty()) {
				auto it = model.lower_bound(static_cast<int>(rng() % static_cast<unsigned>(span)));
				if (it == model.end())
					it = model.begin();
				idr_remove(&idr, it->first);
				model.erase(it);
			} else if (op == 8 && !model.empty()) {
				auto it = model.lower_bound(static_cast<int>(rng() % static_cast<unsigned>(span)));
				if (it == model.end())
					continue;
				ASSERT_EQ(idr_replace(&idr, ptr_of(-step), it->first), it->second);
				it->second = ptr_of(-step);
			} else {
				int id = static_cast<int>(rng() % static_cast<unsigned>(span));
				int got = id;
				void *p = idr_get_next(&idr, &got);
				auto it = model.lower_bound(id);
				if (it == model.end()) {
					ASSERT_EQ(p, nullptr);
				} else {
					ASSERT_EQ(got, it->first);
					ASSERT_EQ(p, it->second);
				}
			}
			if (step % 500 == 0)
				check(model);
		}
		check(model);
		while (!model.empty()) {
			idr_remove(&idr, model.begin()->first);
			model.erase(model.begin());
		}
		EXPECT_EQ(idr.top, nullptr);
		EXPECT_TRUE(standin::warnings.empty());
	}
}

TEST_F(IdrTest, FreedLayersOutliveReadersUntilGracePeriod)
{
	ASSERT_EQ(idr_alloc(&idr, ptr_of(7), 70000, 0, GFP_KERNEL), 70000);
	/* A reader under the read lock holds the leaf. */
	idr_layer *leaf = idr.hint;
	ASSERT_NE(leaf, nullptr);
	idr_remove(&idr, 70000);
	EXPECT_EQ(standin::rcu_pending(), 3u);
	EXPECT_EQ(leaf->prefix, 70000 & ~255) << "a freed layer stays readable until the grace period";
	EXPECT_EQ(idr_find(&idr, 70000), nullptr);
	standin::rcu_barrier();
	EXPECT_EQ(standin::live_objects, baseline);
}

TEST_F(IdrTest, PreloadReserveServesAllocationsThatCannotSleep)
{
	idr_preload(GFP_KERNEL);
	EXPECT_EQ(standin::live_objects - baseline, MAX_IDR_FREE);
	standin::fail_after = 0;
	/* Four levels from the reserve. */
	EXPECT_EQ(idr_alloc(&idr, ptr_of(1), 0x7000000, 0, 0), 0x7000000);
	/* In interrupt context the reserve is not touched. */
	standin::preempt_word = HARDIRQ_MASK & 0x10000;
	EXPECT_EQ(idr_alloc(&idr, ptr_of(2), 0x100000, 0, GFP_ATOMIC), -ENOMEM);
	standin::preempt_word = 0;
	EXPECT_EQ(idr_alloc(&idr, ptr_of(2), 0x100000, 0, 0), 0x100000);
	idr_preload_end();
	check({{0x100000, ptr_of(2)}, {0x7000000, ptr_of(1)}});
	/* Seven layers went into the two paths; the last one makes a leaf. */
	EXPECT_EQ(idr_alloc(&idr, ptr_of(3), 0x100100, 0, 0), 0x100100);
	EXPECT_EQ(idr_alloc(&idr, ptr_of(3), 0x100200, 0, 0), -ENOMEM);
	standin::fail_after = -1;
}

TEST_F(IdrTest, FailedGrowthKeepsTreeAndSparesTheBuiltLayers)
{
	ASSERT_EQ(idr_alloc(&idr, ptr_of(1), 1, 0, GFP_KERNEL), 1);
	/* Growing from one level to four needs three layers; the third fails. */
	standin::fail_after = 2;
	EXPECT_EQ(idr_alloc(&idr, ptr_of(2), 0x1000000, 0, 0), -ENOMEM);
	EXPECT_EQ(idr.layers, 1);
	EXPECT_EQ(idr.free_count, 2);
	standin::fail_after = -1;
	check({{1, ptr_of(1)}});
	EXPECT_EQ(idr_alloc(&idr, ptr_of(2), 0x1000000, 0, GFP_KERNEL), 0x1000000);
	check({{1, ptr_of(1)}, {0x1000000, ptr_of(2)}});
}

TEST_F(IdrTest, IdaSimpleGet)
{
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), i);
	ida_simple_remove(&ida, 1);
	EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(ida_simple_get(&ida, 5, 6, GFP_KERNEL), 5);
	EXPECT_EQ(ida_simple_get(&ida, 5, 6, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_simple_get(&ida, 7, 7, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(ida_simple_get(&ida, 992, 0, GFP_KERNEL), 992);
	EXPECT_EQ(ida.idr.top->count, 2) << "id 992 lives in a second leaf";
	EXPECT_NE(ida.idr.top->slots[1], nullptr);
	ida_remove(&ida, 4);
	ASSERT_EQ(standin::warnings.size(), 1u);
	EXPECT_EQ(standin::warnings[0], "ida_remove called for id=4 which is not allocated.\n");
	standin::fail_after = 0;
	ida_simple_remove(&ida, 0);
	ida_simple_remove(&ida, 2);
	EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), -ENOMEM) << "the spares went back";
	standin::fail_after = -1;
}

TEST_F(IdrTest, IdaFatalArguments)
{
	/* These calls stop the program before they return anything. */
	EXPECT_DEATH((void)ida_simple_get(&ida, 6, 5, GFP_KERNEL), "BUG");
	EXPECT_DEATH((void)ida_simple_get(&ida, 0x80000000u, 0, GFP_KERNEL), "BUG");
	EXPECT_DEATH(ida_simple_remove(&ida, 0xffffffffu), "BUG");
}

TEST_F(IdrTest, IdaRandomOperationsMatchModel)
{
	std::mt19937 rng(7);
	std::set<int> model;
	for (int step = 0; step < 20000; step++) {
		if (rng() % 3 || model.empty()) {
			unsigned start = rng() % (step < 10000 ? 5000u : 3000000u);
			int want = static_cast<int>(start);
			while (model.count(want))
				want++;
			ASSERT_EQ(ida_simple_get(&ida, start, 0, GFP_KERNEL), want);
			model.insert(want);
		} else {
			auto it = model.lower_bound(static_cast<int>(rng() % 5000));
			if (it == model.end())
				it = model.begin();
			ida_simple_remove(&ida, static_cast<unsigned>(*it));
			model.erase(it);
		}
	}
	/* Fill one whole leaf so that its summary bit is set and cleared. */
	for (int i = 992 * 2; i < 992 * 3; i++)
		if (!model.count(i)) {
			ASSERT_EQ(ida_simple_get(&ida, 992 * 2, 0, GFP_KERNEL), i);
			model.insert(i);
		}
	EXPECT_EQ(ida_simple_get(&ida, 992 * 2, 992 * 3, GFP_KERNEL), -ENOSPC);
	ida_simple_remove(&ida, 992 * 2 + 500);
	EXPECT_EQ(ida_simple_get(&ida, 992 * 2, 992 * 3, GFP_KERNEL), 992 * 2 + 500);
	EXPECT_TRUE(standin::warnings.empty());
	/* ida_destroy in TearDown frees the leaves still in use. */
}

TEST_F(IdrTest, IdaTopOfIdSpace)
{
	int id;
	const int last_leaf = 0x7fffffff / IDA_BITMAP_BITS;
	ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
	ASSERT_EQ(ida_get_new_above(&ida, 0x7fffffff, &id), 0);
	EXPECT_EQ(id, 0x7fffffff);
	ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
	EXPECT_EQ(ida_get_new_above(&ida, 0x7fffffff, &id), -ENOSPC);
	EXPECT_EQ(ida.idr.layers, 3);
	EXPECT_NE(idr_find(&ida.idr, last_leaf), nullptr);
	ida_remove(&ida, 0x7fffffff);
	EXPECT_EQ(ida.idr.top, nullptr);
	EXPECT_TRUE(standin::warnings.empty());
}

/*
 * Readers race one writer under a host read lock standing in for RCU (a
 * grace period takes the write side, then runs the queued frees).  A find
 * must give null or the pointer stored under that id.
 */
TEST_F(IdrTest, ReadersRaceWriter)
{
	std::shared_mutex rcu;
	std::atomic<bool> done{false};
	std::atomic<long> bad{0};

	auto reader = [&](unsigned seed) {
		std::mt19937 rng(seed);
		while (!done.load()) {
			std::shared_lock guard(rcu);
			int id = (rng() % 2) ? static_cast<int>(rng() % 600) : static_cast<int>(0x10000 + rng() % 300);
			void *p = idr_find(&idr, id);
			if (p && p != ptr_of(id))
				bad++;
			int next = id;
			p = idr_get_next(&idr, &next);
			if (p && (next < id || p != ptr_of(next)))
				bad++;
		}
	};
	std::vector<std::thread> readers;
	for (unsigned i = 0; i < 2; i++)
		readers.emplace_back(reader, i + 10);

	std::mt19937 rng(3);
	std::set<int> present;
	for (int step = 0; step < 20000; step++) {
		int id = (rng() % 2) ? static_cast<int>(rng() % 600) : static_cast<int>(0x10000 + rng() % 300);
		if (present.count(id)) {
			idr_remove(&idr, id);
			present.erase(id);
		} else {
			ASSERT_EQ(idr_alloc(&idr, ptr_of(id), id, id + 1, GFP_KERNEL), id);
			present.insert(id);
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
	EXPECT_TRUE(standin::warnings.empty());
}

} // namespace
