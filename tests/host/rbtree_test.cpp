// Host tests of the red-black tree, its augmented form (an interval tree
// keeping the largest end below each node) and the timer queue.  Random
// operation sequences are checked against std::multiset / std::map, with
// every red-black invariant verified after each step.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host_printk.h"

#include "host_warn.h"

#include "host_rename.h"
#include <vexor/rbtree_augmented.h>
#include <vexor/timerqueue.h>

namespace {

struct Item {
	rb_node node;
	int key;
	int end;	// interval [key, end] for the augmented tree
	int max_end;
};

Item *item(rb_node *n) { return rb_entry(n, Item, node); }

// Returns the black height; checks colours, parent links, order and summaries.
int check_subtree(rb_node *n, rb_node *parent, bool augmented, int *count)
{
	if (!n)
		return 1;
	EXPECT_EQ(rb_parent(n), parent);
	EXPECT_EQ(n->parent_color & 2UL, 0UL);
	if (rb_is_red(n)) {
		EXPECT_TRUE(!n->left || rb_is_black(n->left));
		EXPECT_TRUE(!n->right || rb_is_black(n->right));
	}
	if (n->left) {
		EXPECT_LE(item(n->left)->key, item(n)->key);
	}
	if (n->right) {
		EXPECT_GE(item(n->right)->key, item(n)->key);
	}
	int lh = check_subtree(n->left, n, augmented, count);
	int rh = check_subtree(n->right, n, augmented, count);
	EXPECT_EQ(lh, rh) << "black height differs below key " << item(n)->key;
	if (augmented) {
		int m = item(n)->end;
		if (n->left)
			m = std::max(m, item(n->left)->max_end);
		if (n->right)
			m = std::max(m, item(n->right)->max_end);
		EXPECT_EQ(item(n)->max_end, m) << "stale summary at key " << item(n)->key;
	}
	++*count;
	return lh + (rb_is_black(n) ? 1 : 0);
}

void check_tree(rb_root *root, bool augmented, size_t expect_count)
{
	if (root->node) {
		EXPECT_TRUE(rb_is_black(root->node));
	}
	int count = 0;
	check_subtree(root->node, nullptr, augmented, &count);
	EXPECT_EQ(static_cast<size_t>(count), expect_count);
}

// Equal keys go right, as the timer queue does.
template <typename Hook>
void insert(rb_root *root, Item *it, Hook on_path)
{
	rb_node **p = &root->node, *parent = nullptr;
	while (*p) {
		parent = *p;
		on_path(item(parent));
		p = it->key < item(parent)->key ? &parent->left : &parent->right;
	}
	rb_link_node(&it->node, parent, p);
}

// Interval-tree hooks.
int compute_max(Item *it)
{
	int m = it->end;
	if (it->node.left)
		m = std::max(m, item(it->node.left)->max_end);
	if (it->node.right)
		m = std::max(m, item(it->node.right)->max_end);
	return m;
}

void iv_propagate(rb_node *n, rb_node *stop)
{
	while (n != stop) {
		Item *it = item(n);
		int m = compute_max(it);
		if (it->max_end == m)
			break;
		it->max_end = m;
		n = rb_parent(n);
	}
}

void iv_copy(rb_node *o, rb_node *n) { item(n)->max_end = item(o)->max_end; }

void iv_rotate(rb_node *o, rb_node *n)
{
	item(n)->max_end = item(o)->max_end;
	item(o)->max_end = compute_max(item(o));
}

constexpr rb_augment_hooks iv_hooks = {
	.propagate = iv_propagate,
	.copy = iv_copy,
	.rotate = iv_rotate,
};

// Every interval of the tree that contains point q, by walking with the summaries.
void stab(rb_node *n, int q, std::vector<Item *> *out)
{
	if (!n || item(n)->max_end < q)
		return;
	stab(n->left, q, out);
	if (item(n)->key <= q && q <= item(n)->end)
		out->push_back(item(n));
	if (item(n)->key <= q)
		stab(n->right, q, out);
}

} // namespace

TEST(Rbtree, EmptyAndSmallShapes)
{
	rb_root root = RB_ROOT;
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_EQ(rb_first_postorder(&root), nullptr);

	Item it[3] = {};
	for (int i = 0; i < 3; i++) {
		it[i].key = i + 1;
		insert(&root, &it[i], [](Item *) {});
		rb_insert_color(&it[i].node, &root);
	}
	// 1, 2, 3 in order: 2 black on top, red children.
	EXPECT_EQ(root.node, &it[1].node);
	EXPECT_TRUE(rb_is_black(&it[1].node));
	EXPECT_TRUE(rb_is_red(&it[0].node));
	EXPECT_TRUE(rb_is_red(&it[2].node));
	EXPECT_EQ(rb_next(&it[2].node), nullptr);
	EXPECT_EQ(rb_prev(&it[0].node), nullptr);

	// Erasing the top makes its successor the top.
	rb_erase(&it[1].node, &root);
	EXPECT_EQ(root.node, &it[2].node);
	check_tree(&root, false, 2);

	// A cleared node has no neighbours.
	RB_CLEAR_NODE(&it[1].node);
	EXPECT_TRUE(RB_EMPTY_NODE(&it[1].node));
	EXPECT_EQ(rb_next(&it[1].node), nullptr);
	EXPECT_EQ(rb_prev(&it[1].node), nullptr);
}

TEST(Rbtree, ReplaceKeepsColourAndLinks)
{
	rb_root root = RB_ROOT;
	Item it[7] = {};
	for (int i = 0; i < 7; i++) {
		it[i].key = i * 10;
		insert(&root, &it[i], [](Item *) {});
		rb_insert_color(&it[i].node, &root);
	}
	for (int victim : { 1, 3 }) {	// an inner node and the top
		Item repl = {};
		repl.key = it[victim].key;
		rb_node before = it[victim].node;
		bool was_top = root.node == &it[victim].node;
		rb_replace_node(&it[victim].node, &repl.node, &root);
		EXPECT_EQ(repl.node.parent_color, before.parent_color);
		EXPECT_EQ(repl.node.left, before.left);
		EXPECT_EQ(repl.node.right, before.right);
		if (was_top) {
			EXPECT_EQ(root.node, &repl.node);
		}
		check_tree(&root, false, 7);
		std::vector<int> keys;
		for (rb_node *n = rb_first(&root); n; n = rb_next(n))
			keys.push_back(item(n)->key);
		EXPECT_EQ(keys, (std::vector<int>{ 0, 10, 20, 30, 40, 50, 60 }));
		rb_replace_node(&repl.node, &it[victim].node, &root);
	}
}

TEST(Rbtree, PostorderVisitsChildrenFirst)
{
	for (int n : { 1, 2, 7, 100 }) {
		rb_root root = RB_ROOT;
		std::vector<Item> it(n);
		for (int i = 0; i < n; i++) {
			it[i].key = (i * 37) % n;
			insert(&root, &it[i], [](Item *) {});
			rb_insert_color(&it[i].node, &root);
		}
		std::set<rb_node *> seen;
		for (rb_node *p = rb_first_postorder(&root); p; p = rb_next_postorder(p)) {
			EXPECT_TRUE(!p->left || seen.count(p->left));
			EXPECT_TRUE(!p->right || seen.count(p->right));
			EXPECT_TRUE(seen.insert(p).second);
		}
		EXPECT_EQ(seen.size(), static_cast<size_t>(n));
	}
}

// Random inserts and erases (with duplicate keys) against a multiset.
TEST(Rbtree, RandomOperationsMatchModel)
{
	std::mt19937 rng(12345);
	for (int round = 0; round < 4; round++) {
		rb_root root = RB_ROOT;
		std::vector<Item> pool(300);
		std::vector<Item *> in_tree, free_items;
		for (auto &i : pool)
			free_items.push_back(&i);
		std::multiset<int> model;

		for (int step = 0; step < 2000; step++) {
			bool do_insert = !free_items.empty() && (in_tree.empty() || rng() % 100 < 55);
			if (do_insert) {
				Item *it = free_items.back();
				free_items.pop_back();
				it->key = static_cast<int>(rng() % 200);
				insert(&root, it, [](Item *) {});
				rb_insert_color(&it->node, &root);
				in_tree.push_back(it);
				model.insert(it->key);
			} else {
				size_t k = rng() % in_tree.size();
				Item *it = in_tree[k];
				in_tree[k] = in_tree.back();
				in_tree.pop_back();
				rb_erase(&it->node, &root);
				model.erase(model.find(it->key));
				free_items.push_back(it);
			}
			check_tree(&root, false, model.size());
			if (step % 97 == 0 || HasFailure()) {
				std::vector<int> fwd, back;
				for (rb_node *n = rb_first(&root); n; n = rb_next(n))
					fwd.push_back(item(n)->key);
				for (rb_node *n = rb_last(&root); n; n = rb_prev(n))
					back.push_back(item(n)->key);
				std::reverse(back.begin(), back.end());
				ASSERT_EQ(fwd, std::vector<int>(model.begin(), model.end()));
				ASSERT_EQ(back, fwd);
			}
			ASSERT_FALSE(HasFailure()) << "step " << step;
		}
	}
}

// The leftmost's erase as a red leaf (rb_erase_leftmost_red_leaf), leaving
// a black leftmost to rb_erase untouched, and insertion that calls rb_insert_color only when
// rb_insert_needs_color says so, on one tree, against rb_erase and
// rb_insert_color on a twin built alike: after every step the two have the
// same shape, links and colours node for node, and the red leaf's parent
// is its successor.  The sizes keep to small trees, where the leftmost is
// often the top or has a red right child, and grow to deep ones; most
// erases take the leftmost.
TEST(Rbtree, LeftmostEraseAndLinkedInsertMatchGeneral)
{
	struct Twin {
		rb_root root = RB_ROOT;
		std::vector<Item> pool;
	};
	auto index_of = [](const Twin &t, const rb_node *n) -> long {
		return n ? static_cast<long>(item(const_cast<rb_node *>(n)) - t.pool.data()) : -1;
	};
	std::mt19937 rng(4242);
	int red_leaf_erases = 0, black_erases = 0;
	for (int limit : { 1, 2, 3, 4, 6, 9, 17, 40, 150 }) {
		for (int round = 0; round < 6; round++) {
			Twin a, b;
			a.pool.resize(limit);
			b.pool.resize(limit);
			std::vector<int> in_tree, free_items;
			for (int i = limit - 1; i >= 0; i--)
				free_items.push_back(i);
			for (int step = 0; step < 1500; step++) {
				if (!free_items.empty() && (in_tree.empty() || rng() % 100 < 50)) {
					int k = free_items.back();
					free_items.pop_back();
					// Few distinct keys: equal keys go right of their like.
					int key = static_cast<int>(rng() % (2 * limit + 1));
					a.pool[k].key = b.pool[k].key = key;
					insert(&a.root, &a.pool[k], [](Item *) {});
					rb_insert_color(&a.pool[k].node, &a.root);
					insert(&b.root, &b.pool[k], [](Item *) {});
					if (rb_insert_needs_color(rb_parent(&b.pool[k].node)))
						rb_insert_color(&b.pool[k].node, &b.root);
					in_tree.push_back(k);
				} else {
					bool leftmost = rng() % 100 < 80;
					int k = leftmost ? static_cast<int>(index_of(a, rb_first(&a.root)))
							 : in_tree[rng() % in_tree.size()];
					in_tree.erase(std::find(in_tree.begin(), in_tree.end(), k));
					free_items.push_back(k);
					long next = index_of(a, rb_next(&a.pool[k].node));
					rb_erase(&a.pool[k].node, &a.root);
					if (leftmost) {
						ASSERT_EQ(rb_first(&b.root), &b.pool[k].node);
						bool red_leaf = !b.pool[k].node.right && rb_is_red(&b.pool[k].node);
						if (rb_node *parent = rb_erase_leftmost_red_leaf(&b.pool[k].node)) {
							ASSERT_TRUE(red_leaf);
							ASSERT_EQ(index_of(b, parent), next);
							red_leaf_erases++;
						} else {
							ASSERT_FALSE(red_leaf);
							rb_erase(&b.pool[k].node, &b.root);
							black_erases++;
						}
					} else {
						rb_erase(&b.pool[k].node, &b.root);
					}
				}
				check_tree(&b.root, false, in_tree.size());
				ASSERT_EQ(index_of(a, a.root.node), index_of(b, b.root.node));
				for (int k : in_tree) {
					const rb_node &na = a.pool[k].node, &nb = b.pool[k].node;
					ASSERT_EQ(index_of(a, rb_parent(&na)), index_of(b, rb_parent(&nb))) << k;
					ASSERT_EQ(index_of(a, na.left), index_of(b, nb.left)) << k;
					ASSERT_EQ(index_of(a, na.right), index_of(b, nb.right)) << k;
					ASSERT_EQ(na.parent_color & 3, nb.parent_color & 3) << k;
				}
				ASSERT_FALSE(HasFailure()) << "limit " << limit << " step " << step;
			}
		}
	}
	// Both special cases came up often.
	EXPECT_GT(red_leaf_erases, 1000);
	EXPECT_GT(black_erases, 1000);
}

// An interval tree on the augmented interface: summaries stay right after
// every insertion and erase, and stabbing queries match a brute-force scan.
TEST(Rbtree, AugmentedIntervalTree)
{
	std::mt19937 rng(777);
	rb_root root = RB_ROOT;
	std::vector<Item> pool(200);
	std::vector<Item *> in_tree, free_items;
	for (auto &i : pool)
		free_items.push_back(&i);

	for (int step = 0; step < 3000; step++) {
		if (!free_items.empty() && (in_tree.empty() || rng() % 100 < 55)) {
			Item *it = free_items.back();
			free_items.pop_back();
			it->key = static_cast<int>(rng() % 1000);
			it->end = it->key + static_cast<int>(rng() % 100);
			it->max_end = it->end;
			// The summaries on the path grow as the new leaf goes in below them.
			insert(&root, it, [it](Item *p) { p->max_end = std::max(p->max_end, it->end); });
			rb_insert_augmented(&it->node, &root, &iv_hooks);
			in_tree.push_back(it);
		} else {
			size_t k = rng() % in_tree.size();
			Item *it = in_tree[k];
			in_tree[k] = in_tree.back();
			in_tree.pop_back();
			rb_erase_augmented(&it->node, &root, &iv_hooks);
			free_items.push_back(it);
		}
		check_tree(&root, true, in_tree.size());
		ASSERT_FALSE(HasFailure()) << "step " << step;

		if (step % 50 == 0) {
			int q = static_cast<int>(rng() % 1100);
			std::vector<Item *> got, want;
			stab(root.node, q, &got);
			for (Item *it : in_tree)
				if (it->key <= q && q <= it->end)
					want.push_back(it);
			std::sort(got.begin(), got.end());
			std::sort(want.begin(), want.end());
			ASSERT_EQ(got, want) << "query " << q;
		}
	}
}

namespace {

struct Timer {
	timerqueue_entry e;
	int id;
};

Timer *timer(timerqueue_entry *e) { return container_of(e, Timer, e); }

} // namespace

TEST(Timerqueue, EqualExpiryKeepsInsertionOrder)
{
	timerqueue head;
	timerqueue_init_head(&head);
	Timer t[6];
	const ktime_t exp[6] = { 50, 10, 50, 10, 30, 50 };
	bool earliest[6];
	for (int i = 0; i < 6; i++) {
		t[i].id = i;
		t[i].e.expires = exp[i];
		timerqueue_init(&t[i].e);
		earliest[i] = timerqueue_add(&head, &t[i].e);
	}
	EXPECT_TRUE(earliest[0]);
	EXPECT_TRUE(earliest[1]);
	EXPECT_FALSE(earliest[2]);
	EXPECT_FALSE(earliest[3]);	// equal to the earliest is not earlier
	std::vector<int> order;
	for (timerqueue_entry *e = timerqueue_getnext(&head); e; e = timerqueue_iterate_next(e))
		order.push_back(timer(e)->id);
	EXPECT_EQ(order, (std::vector<int>{ 1, 3, 4, 0, 2, 5 }));
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

	// Removing the earliest moves next to its successor; the last removal returns false.
	order.clear();
	while (timerqueue_entry *e = timerqueue_getnext(&head)) {
		order.push_back(timer(e)->id);
		bool more = timerqueue_del(&head, e);
		EXPECT_TRUE(RB_EMPTY_NODE(&e->node));
		EXPECT_EQ(more, order.size() < 6);
	}
	EXPECT_EQ(order, (std::vector<int>{ 1, 3, 4, 0, 2, 5 }));
	EXPECT_TRUE(printk_log.empty()) << printk_log;
}

TEST(Timerqueue, RandomOperationsMatchModel)
{
	std::mt19937 rng(99);
	timerqueue head;
	timerqueue_init_head(&head);
	std::vector<Timer> pool(100);
	std::map<std::pair<ktime_t, int>, Timer *> model;	// (expiry, insertion seq)
	std::map<Timer *, std::pair<ktime_t, int>> key_of;
	int seq = 0;
	for (auto &t : pool)
		timerqueue_init(&t.e);

	for (int step = 0; step < 5000; step++) {
		Timer *t = &pool[rng() % pool.size()];
		if (RB_EMPTY_NODE(&t->e.node)) {
			t->e.expires = static_cast<ktime_t>(rng() % 20) - 10;	// negative expiries too
			bool first = timerqueue_add(&head, &t->e);
			auto k = std::make_pair(t->e.expires, seq++);
			EXPECT_EQ(first, model.empty() || k.first < model.begin()->first.first);
			model[k] = t;
			key_of[t] = k;
		} else {
			bool more = timerqueue_del(&head, &t->e);
			model.erase(key_of[t]);
			EXPECT_EQ(more, !model.empty());
		}
		ASSERT_EQ(timerqueue_getnext(&head) ? &timer(timerqueue_getnext(&head))->e : nullptr,
			  model.empty() ? nullptr : &model.begin()->second->e);
		if (step % 100 == 0) {
			auto it = model.begin();
			for (timerqueue_entry *e = timerqueue_getnext(&head); e; e = timerqueue_iterate_next(e), ++it)
				ASSERT_EQ(timer(e), it->second);
			ASSERT_EQ(it, model.end());
		}
	}
}

TEST(Timerqueue, MisuseWarnsOnceWithPosition)
{
	timerqueue head;
	timerqueue_init_head(&head);
	Timer a, b;
	a.e.expires = 5;
	b.e.expires = 7;
	timerqueue_init(&a.e);
	timerqueue_init(&b.e);
	printk_log.clear();
	EXPECT_TRUE(timerqueue_add(&head, &a.e));
	EXPECT_TRUE(printk_log.empty());

	// Removing an entry that is not queued warns and leaves the queue intact.
	EXPECT_TRUE(timerqueue_del(&head, &b.e));
	EXPECT_NE(printk_log.find("timerqueue.cpp:"), std::string::npos) << printk_log;
	printk_log.clear();
	EXPECT_TRUE(timerqueue_del(&head, &b.e));
	EXPECT_TRUE(printk_log.empty()) << "warned twice";
	EXPECT_EQ(timerqueue_getnext(&head), &a.e);

	// Adding an entry that is not cleared warns once.
	Timer c;
	c.e.expires = 1;
	c.e.node.parent_color = 0;	// never initialised, in no tree
	EXPECT_TRUE(timerqueue_add(&head, &c.e));
	EXPECT_NE(printk_log.find("timerqueue.cpp:"), std::string::npos) << printk_log;
	printk_log.clear();
	EXPECT_FALSE(timerqueue_del(&head, &c.e) && timerqueue_del(&head, &a.e));
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
}
