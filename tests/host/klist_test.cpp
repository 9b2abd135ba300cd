/*
 * Reference-counted lists: deletion under an iterator, callback order and
 * counts, warnings, and a threaded run of iterators racing deletes and
 * adds (under AddressSanitizer, a node freed too early would show).
 */
#include <gtest/gtest.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host_printk.h"

#include "host_warn.h"

#include "host_rename.h"
#include <vexor/klist.h>

namespace {

struct thing {
	int id;
	klist_node node;
};

std::vector<int> got_puts, got_gets;

void record_get(klist_node *n) { got_gets.push_back(container_of(n, thing, node)->id); }
void record_put(klist_node *n) { got_puts.push_back(container_of(n, thing, node)->id); }

std::vector<int> walk(klist *k)
{
	std::vector<int> ids;
	klist_iter it;
	klist_iter_init(k, &it);
	while (klist_node *n = klist_next(&it))
		ids.push_back(container_of(n, thing, node)->id);
	klist_iter_exit(&it);
	return ids;
}

struct klist_fixture : ::testing::Test {
	klist k;
	thing t[5];
	void SetUp() override
	{
		got_puts.clear();
		got_gets.clear();
		printk_log.clear();
		klist_init(&k, record_get, record_put);
		for (int i = 0; i < 5; i++)
			t[i].id = i;
	}
};

} // namespace

TEST_F(klist_fixture, adds_in_every_position)
{
	klist_add_tail(&t[2].node, &k);
	klist_add_head(&t[0].node, &k);
	klist_add_behind(&t[3].node, &t[2].node);
	klist_add_before(&t[1].node, &t[2].node);
	EXPECT_EQ(walk(&k), (std::vector<int>{ 0, 1, 2, 3 }));
	EXPECT_EQ(got_gets, (std::vector<int>{ 2, 0, 3, 1 }));
	EXPECT_TRUE(klist_node_attached(&t[1].node));
	t[4].node = {};
	EXPECT_FALSE(klist_node_attached(&t[4].node));
	EXPECT_EQ(t[1].node.refcount, 1u) << "a finished walk holds no reference";
	EXPECT_TRUE(printk_log.empty());
}

TEST_F(klist_fixture, delete_under_iterator_unlinks_on_next_step)
{
	for (int i = 0; i < 3; i++)
		klist_add_tail(&t[i].node, &k);
	klist_iter it;
	klist_iter_init(&k, &it);
	EXPECT_EQ(klist_next(&it), &t[0].node);
	EXPECT_EQ(klist_next(&it), &t[1].node);

	/* The iterator's reference keeps t[1] linked and put not yet called. */
	klist_del(&t[1].node);
	EXPECT_TRUE(got_puts.empty());
	EXPECT_TRUE(klist_node_attached(&t[1].node));
	/* A second walk no longer sees it. */
	EXPECT_EQ(walk(&k), (std::vector<int>{ 0, 2 }));

	EXPECT_EQ(klist_next(&it), &t[2].node);
	EXPECT_EQ(got_puts, (std::vector<int>{ 1 }));
	EXPECT_FALSE(klist_node_attached(&t[1].node));
	EXPECT_EQ(t[1].node.link.next, LIST_POISON1);

	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);
	EXPECT_EQ(it.cur, nullptr);
	EXPECT_TRUE(printk_log.empty());
}

TEST_F(klist_fixture, delete_without_iterator_puts_at_once)
{
	klist_add_tail(&t[0].node, &k);
	klist_add_tail(&t[1].node, &k);
	klist_del(&t[0].node);
	EXPECT_EQ(got_puts, (std::vector<int>{ 0 }));
	EXPECT_FALSE(klist_node_attached(&t[0].node));
	EXPECT_EQ(walk(&k), (std::vector<int>{ 1 }));

	/* A released node may be added again. */
	klist_add_head(&t[0].node, &k);
	EXPECT_EQ(walk(&k), (std::vector<int>{ 0, 1 }));
}

TEST_F(klist_fixture, iterator_exit_releases_a_deleted_node)
{
	klist_add_tail(&t[0].node, &k);
	klist_iter it;
	klist_iter_init_node(&k, &it, &t[0].node);
	EXPECT_EQ(t[0].node.refcount, 2u);
	klist_del(&t[0].node);
	EXPECT_TRUE(got_puts.empty());
	klist_iter_exit(&it);
	EXPECT_EQ(got_puts, (std::vector<int>{ 0 }));
	EXPECT_TRUE(walk(&k).empty());
}

TEST_F(klist_fixture, iterating_dead_nodes_and_empty_lists)
{
	EXPECT_TRUE(walk(&k).empty());
	klist_iter it;
	klist_iter_init(&k, &it);
	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);

	/* Starting on a node continues after it; nodes added behind the position are seen. */
	for (int i = 0; i < 3; i++)
		klist_add_tail(&t[i].node, &k);
	klist_iter_init_node(&k, &it, &t[0].node);
	klist_add_behind(&t[3].node, &t[0].node);
	klist_add_head(&t[4].node, &k);
	std::vector<int> ids;
	while (klist_node *n = klist_next(&it))
		ids.push_back(container_of(n, thing, node)->id);
	klist_iter_exit(&it);
	EXPECT_EQ(ids, (std::vector<int>{ 3, 1, 2 }));
}

TEST_F(klist_fixture, double_delete_warns)
{
	klist_add_tail(&t[0].node, &k);
	klist_iter it;
	klist_iter_init_node(&k, &it, &t[0].node);
	klist_del(&t[0].node);
	EXPECT_TRUE(printk_log.empty());
	t[0].node.refcount++; /* keep it alive for the second, faulty delete */
	klist_del(&t[0].node);
	EXPECT_NE(printk_log.find("klist.cpp:"), std::string::npos) << printk_log;
	klist_iter_exit(&it);
	EXPECT_EQ(got_puts, (std::vector<int>{ 0 }));
}

namespace {
std::atomic<int> threaded_puts;
void count_put(klist_node *) { threaded_puts++; }
} // namespace

TEST(klist, iterators_race_deletes_and_adds)
{
	constexpr int rounds = 300, nodes = 64;
	klist k;
	klist_init(&k, nullptr, count_put);
	std::vector<thing> pool(nodes * rounds);
	for (size_t i = 0; i < pool.size(); i++)
		pool[i].id = (int)i;
	threaded_puts = 0;
	printk_log.clear();
	std::atomic<bool> stop{ false };
	std::vector<std::thread> walkers;
	for (int w = 0; w < 3; w++) {
		walkers.emplace_back([&] {
			while (!stop) {
				klist_iter it;
				klist_iter_init(&k, &it);
				/* The node may die right after it is handed out, but the
				 * iterator's reference must keep it alive while it stands on it. */
				while (klist_node *n = klist_next(&it))
					EXPECT_GE(__atomic_load_n(&n->refcount, __ATOMIC_RELAXED), 1u)
						<< "handed out a node without a reference";
				klist_iter_exit(&it);
			}
		});
	}
	for (int r = 0; r < rounds; r++) {
		thing *batch = &pool[r * nodes];
		for (int i = 0; i < nodes; i++)
			klist_add_tail(&batch[i].node, &k);
		for (int i = 0; i < nodes; i++)
			klist_del(&batch[i].node);
	}
	stop = true;
	for (auto &w : walkers)
		w.join();
	EXPECT_EQ(threaded_puts.load(), (int)pool.size());
	for (auto &t : pool)
		EXPECT_FALSE(klist_node_attached(&t.node));
	EXPECT_TRUE(printk_log.empty()) << printk_log;
}
