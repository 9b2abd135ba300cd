/*
 * Lists, sorting and searching: list_head helpers, priority lists against
 * their invariants, the lock-less list under concurrent adds, heapsort
 * against std::sort, list_sort against std::stable_sort, and bsearch
 * against the C library's.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_printk.h"

namespace {
void *(*const libc_bsearch)(const void *, const void *, size_t, size_t, int (*)(const void *, const void *)) =
	::bsearch;
} // namespace

#include "host_warn.h"
extern "C" [[noreturn]] void __vexor_bug(const char *, int) { abort(); }

#include "host_rename.h"
#include <vexor/bsearch.h>
#include <vexor/list.h>
#include <vexor/list_sort.h>
#include <vexor/llist.h>
#include <vexor/plist.h>
#include <vexor/sort.h>

namespace {

struct item {
	int key;
	int seq;
	list_head link;
};

std::vector<int> keys_of(list_head *head)
{
	std::vector<int> v;
	for (item *it : list_entries(head, item, link))
		v.push_back(it->key);
	return v;
}

/* Every link agrees with its neighbour's, in both directions. */
void expect_consistent(list_head *head)
{
	list_head *p = head;
	do {
		ASSERT_EQ(p->next->prev, p);
		ASSERT_EQ(p->prev->next, p);
		p = p->next;
	} while (p != head);
}

} // namespace

TEST(list, helpers_and_iteration)
{
	LIST_HEAD(head);
	LIST_HEAD(other);
	item it[6];
	for (int i = 0; i < 6; i++)
		it[i].key = i;
	EXPECT_TRUE(list_empty(&head));
	list_add_tail(&it[1].link, &head);
	list_add_tail(&it[2].link, &head);
	list_add(&it[0].link, &head);
	EXPECT_EQ(keys_of(&head), (std::vector<int>{ 0, 1, 2 }));
	EXPECT_TRUE(list_is_last(&it[2].link, &head));
	EXPECT_EQ(list_first_entry(&head, item, link), &it[0]);
	EXPECT_EQ(list_last_entry(&head, item, link), &it[2]);

	list_add_tail(&it[3].link, &other);
	EXPECT_TRUE(list_is_singular(&other));
	list_add_tail(&it[4].link, &other);
	list_splice_tail_init(&other, &head);
	EXPECT_TRUE(list_empty(&other));
	EXPECT_EQ(keys_of(&head), (std::vector<int>{ 0, 1, 2, 3, 4 }));

	list_move_tail(&it[0].link, &head);
	list_rotate_left(&head);
	EXPECT_EQ(keys_of(&head), (std::vector<int>{ 2, 3, 4, 0, 1 }));
	list_replace(&it[4].link, &it[5].link);
	EXPECT_EQ(keys_of(&head), (std::vector<int>{ 2, 3, 5, 0, 1 }));
	expect_consistent(&head);

	/* Removing the current entry inside either safe walk. */
	for (item *p : list_entries(&head, item, link))
		if (p->key % 2)
			list_del(&p->link);
	EXPECT_EQ(keys_of(&head), (std::vector<int>{ 2, 0 }));
	item *pos, *n;
	list_for_each_entry_safe(pos, n, &head, link)
		list_del_init(&pos->link);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_TRUE(list_empty(&it[2].link));
	EXPECT_EQ(it[3].link.next, LIST_POISON1);

	list_add(&it[0].link, &head);
	list_add(&it[1].link, &head);
	std::vector<int> rev;
	list_for_each_entry_reverse(pos, &head, link)
		rev.push_back(pos->key);
	EXPECT_EQ(rev, (std::vector<int>{ 0, 1 }));
}

namespace {

struct pitem {
	int id;
	plist_node node;
};

/* The invariants of a priority list, and its order as (prio, id) pairs. */
std::vector<std::pair<int, int>> check_plist(plist_head *head)
{
	std::vector<std::pair<int, int>> order;
	pitem *p;
	int last_prio = INT32_MIN;
	std::vector<int> firsts;
	std::vector<bool> linked;
	plist_for_each_entry(p, head, node) {
		EXPECT_GE(p->node.prio, last_prio);
		bool first = p->node.prio != last_prio;
		if (first) {
			firsts.push_back(p->node.prio);
		} else {
			EXPECT_TRUE(list_empty(&p->node.prio_list)) << "only the first of a prio is on prio_list";
		}
		linked.push_back(!list_empty(&p->node.prio_list));
		last_prio = p->node.prio;
		order.emplace_back(p->node.prio, p->id);
	}
	/* prio_list is a ring without a head: with one distinct prio it is one self-linked node. */
	if (firsts.size() >= 2) {
		EXPECT_EQ(std::count(linked.begin(), linked.end(), true), (long)firsts.size());
	}
	if (!plist_head_empty(head)) {
		/* prio_list runs through the firsts in ascending order, circularly. */
		std::vector<int> ring;
		plist_node *start = plist_first(head), *q = start;
		do {
			ring.push_back(q->prio);
			q = list_entry(q->prio_list.next, plist_node, prio_list);
		} while (q != start && ring.size() <= firsts.size());
		EXPECT_EQ(ring, firsts);
	}
	return order;
}

} // namespace

TEST(plist, add_del_requeue_cases)
{
	plist_head head;
	plist_head_init(&head);
	pitem a{ 1, {} }, b{ 2, {} }, c{ 3, {} }, d{ 4, {} };
	plist_node_init(&a.node, 5);
	plist_node_init(&b.node, 3);
	plist_node_init(&c.node, 5);
	plist_node_init(&d.node, 1);
	for (pitem *p : { &a, &b, &c, &d })
		plist_add(&p->node, &head);
	using V = std::vector<std::pair<int, int>>;
	EXPECT_EQ(check_plist(&head), (V{ { 1, 4 }, { 3, 2 }, { 5, 1 }, { 5, 3 } }));

	/* The second 5 takes over as representative when the first goes. */
	plist_del(&a.node, &head);
	EXPECT_TRUE(plist_node_empty(&a.node));
	EXPECT_TRUE(list_empty(&a.node.prio_list));
	EXPECT_FALSE(list_empty(&c.node.prio_list));
	EXPECT_EQ(check_plist(&head), (V{ { 1, 4 }, { 3, 2 }, { 5, 3 } }));

	/* Requeue rotates among equals only. */
	pitem e{ 5, {} }, f{ 6, {} }, g{ 7, {} };
	plist_node_init(&e.node, 5);
	plist_node_init(&f.node, 5);
	plist_node_init(&g.node, 9);
	plist_add(&e.node, &head);
	plist_add(&f.node, &head);
	plist_add(&g.node, &head);
	plist_requeue(&c.node, &head);
	EXPECT_EQ(check_plist(&head), (V{ { 1, 4 }, { 3, 2 }, { 5, 5 }, { 5, 6 }, { 5, 3 }, { 9, 7 } }));
	plist_requeue(&b.node, &head);
	plist_requeue(&g.node, &head);
	EXPECT_EQ(check_plist(&head), (V{ { 1, 4 }, { 3, 2 }, { 5, 5 }, { 5, 6 }, { 5, 3 }, { 9, 7 } }));

	/* Adding a node whose links are not empty warns with the source position, and goes on. */
	for (int which = 0; which < 2; which++) {
		plist_node stale;
		plist_node_init(&stale, 2);
		LIST_HEAD(elsewhere);
		list_add(which ? &stale.prio_list : &stale.node_list, &elsewhere);
		plist_head spare;
		plist_head_init(&spare);
		printk_log.clear();
		plist_add(&stale, &spare);
		EXPECT_NE(printk_log.find("WARNING: at "), std::string::npos) << printk_log;
		EXPECT_NE(printk_log.find("plist.cpp:"), std::string::npos) << printk_log;
		EXPECT_EQ(plist_first(&spare), &stale);
	}
	printk_log.clear();
	pitem h{ 8, {} };
	plist_node_init(&h.node, 2);
	plist_add(&h.node, &head);
	EXPECT_TRUE(printk_log.empty());

	plist_node lone;
	plist_node_init(&lone, 1);
	EXPECT_DEATH(plist_requeue(&lone, &head), "");
}

TEST(plist, random_operations_keep_invariants)
{
	std::mt19937 rng(3);
	plist_head head;
	plist_head_init(&head);
	std::vector<pitem> items(200);
	std::vector<std::pair<int, int>> model; /* stable order of (prio, id) */
	for (int i = 0; i < 200; i++) {
		items[i].id = i;
		plist_node_init(&items[i].node, 0);
	}
	for (int step = 0; step < 4000; step++) {
		pitem &p = items[rng() % items.size()];
		if (plist_node_empty(&p.node)) {
			p.node.prio = rng() % 8;
			plist_add(&p.node, &head);
			auto pos = std::upper_bound(model.begin(), model.end(), std::make_pair(p.node.prio, INT32_MAX),
						    [](auto &x, auto &y) { return x.first < y.first; });
			model.insert(pos, { p.node.prio, p.id });
		} else if (rng() % 3) {
			plist_del(&p.node, &head);
			model.erase(std::find(model.begin(), model.end(), std::make_pair(p.node.prio, p.id)));
		} else {
			plist_requeue(&p.node, &head);
			auto it = std::find(model.begin(), model.end(), std::make_pair(p.node.prio, p.id));
			auto e = it;
			while (e + 1 != model.end() && (e + 1)->first == p.node.prio)
				e++;
			std::rotate(it, it + 1, e + 1);
		}
		ASSERT_EQ(check_plist(&head), model) << "step " << step;
	}
}

namespace {
struct lnode {
	int value;
	llist_node node;
};
} // namespace

TEST(llist, batch_pop_and_reverse)
{
	LLIST_HEAD(head);
	lnode n[3] = { { 1, {} }, { 2, {} }, { 3, {} } };
	EXPECT_EQ(llist_del_first(&head), nullptr);
	EXPECT_TRUE(llist_add(&n[0].node, &head));
	n[1].node.next = &n[2].node;
	EXPECT_FALSE(llist_add_batch(&n[1].node, &n[2].node, &head));
	/* The chain is newest first: 2, 3, 1. */
	std::vector<int> got;
	for (llist_node *p = llist_del_all(&head); p; p = p->next)
		got.push_back(llist_entry(p, lnode, node)->value);
	EXPECT_EQ(got, (std::vector<int>{ 2, 3, 1 }));
	EXPECT_TRUE(llist_empty(&head));

	/* 3 -> 2 -> 1 reversed is 1 -> 2 -> 3. */
	n[2].node.next = &n[1].node;
	n[1].node.next = &n[0].node;
	n[0].node.next = nullptr;
	llist_node *r = llist_reverse_order(&n[2].node);
	got.clear();
	for (; r; r = r->next)
		got.push_back(llist_entry(r, lnode, node)->value);
	EXPECT_EQ(got, (std::vector<int>{ 1, 2, 3 }));
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

TEST(llist, concurrent_adds_and_one_consumer)
{
	constexpr int threads = 4, per_thread = 20000;
	std::vector<lnode> nodes(threads * per_thread);
	LLIST_HEAD(head);
	std::vector<int> seen(nodes.size(), 0);
	std::atomic<int> done{ 0 };
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++) {
		pool.emplace_back([&, t] {
			for (int i = 0; i < per_thread; i++) {
				lnode &n = nodes[t * per_thread + i];
				n.value = t * per_thread + i;
				llist_add(&n.node, &head);
			}
			done++;
		});
	}
	/* One consumer pops while the producers push. */
	size_t popped = 0;
	for (;;) {
		bool finished = done.load() == threads;
		llist_node *p = llist_del_first(&head);
		if (p) {
			seen[llist_entry(p, lnode, node)->value]++;
			popped++;
		} else if (finished) {
			break;
		}
	}
	for (auto &th : pool)
		th.join();
	EXPECT_EQ(popped, nodes.size());
	EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), (long)nodes.size());
}

namespace {

int swap_calls;
template <typename T>
int cmp_value(const void *a, const void *b)
{
	T x, y;
	__builtin_memcpy(&x, a, sizeof(T));
	__builtin_memcpy(&y, b, sizeof(T));
	return x < y ? -1 : x > y;
}
int cmp_first_byte(const void *a, const void *b)
{
	return *(const unsigned char *)a - *(const unsigned char *)b;
}
void counting_swap(void *a, void *b, int size)
{
	swap_calls++;
	std::vector<unsigned char> t(size);
	__builtin_memcpy(t.data(), a, size);
	__builtin_memcpy(a, b, size);
	__builtin_memcpy(b, t.data(), size);
}

} // namespace

TEST(sort, agrees_with_std_sort)
{
	std::mt19937 rng(5);
	for (size_t num : { 0, 1, 2, 3, 7, 64, 1000 }) {
		SCOPED_TRACE(num);
		std::vector<u32> a(num);
		for (auto &v : a)
			v = rng() % 50;
		std::vector<u32> want = a;
		std::sort(want.begin(), want.end());
		std::vector<u32> got = a;
		sort(got.data(), num, 4, cmp_value<u32>, nullptr);
		EXPECT_EQ(got, want);
		got = a;
		swap_calls = 0;
		sort(got.data(), num, 4, cmp_value<u32>, counting_swap);
		EXPECT_EQ(got, want);
		EXPECT_EQ(swap_calls > 0, num > 1) << "the caller's swap does the exchanges";
	}
	/* 8-byte elements at an address only 4-byte aligned, and odd sizes. */
	alignas(8) unsigned char buf[8 * 300 + 4];
	for (size_t size : { 1, 3, 8, 12 }) {
		for (size_t off : { 0, 4, 1 }) {
			SCOPED_TRACE(std::to_string(size) + "/" + std::to_string(off));
			size_t num = 300 * 8 / size;
			unsigned char *base = buf + off;
			std::vector<std::vector<unsigned char>> rows(num);
			for (size_t i = 0; i < num; i++) {
				rows[i].resize(size);
				for (auto &c : rows[i])
					c = rng();
				__builtin_memcpy(base + i * size, rows[i].data(), size);
			}
			sort(base, num, size, cmp_first_byte, nullptr);
			/* Ordered by the first byte, and each element moved whole. */
			std::vector<std::vector<unsigned char>> out(num);
			for (size_t i = 0; i < num; i++) {
				out[i].assign(base + i * size, base + (i + 1) * size);
				if (i) {
					EXPECT_LE(out[i - 1][0], out[i][0]);
				}
			}
			std::sort(rows.begin(), rows.end());
			std::sort(out.begin(), out.end());
			EXPECT_EQ(out, rows);
		}
	}
	std::vector<u64> big(500);
	for (auto &v : big)
		v = ((u64)rng() << 32) | rng();
	std::vector<u64> want = big;
	std::sort(want.begin(), want.end());
	sort(big.data(), big.size(), 8, cmp_value<u64>, nullptr);
	EXPECT_EQ(big, want);
}

namespace {

struct sort_ctx {
	int cmps = 0;
	int self_cmps = 0;
};

int item_cmp(void *priv, list_head *a, list_head *b)
{
	sort_ctx *ctx = static_cast<sort_ctx *>(priv);
	if (a == b) {
		ctx->self_cmps++;
		return 0;
	}
	ctx->cmps++;
	return list_entry(a, item, link)->key - list_entry(b, item, link)->key;
}

std::vector<std::pair<int, int>> sorted_pairs(list_head *head)
{
	std::vector<std::pair<int, int>> v;
	for (item *it : list_entries(head, item, link))
		v.emplace_back(it->key, it->seq);
	return v;
}

} // namespace

TEST(list_sort, stable_like_std_stable_sort)
{
	std::mt19937 rng(9);
	for (int num : { 0, 1, 2, 3, 5, 100, 1000, 5000 }) {
		SCOPED_TRACE(num);
		std::vector<item> items(num);
		LIST_HEAD(head);
		for (int i = 0; i < num; i++) {
			items[i].key = rng() % 10;
			items[i].seq = i;
			list_add_tail(&items[i].link, &head);
		}
		std::vector<std::pair<int, int>> want;
		for (auto &it : items)
			want.emplace_back(it.key, it.seq);
		std::stable_sort(want.begin(), want.end(),
				 [](auto &x, auto &y) { return x.first < y.first; });
		sort_ctx ctx;
		list_sort(&ctx, &head, item_cmp);
		EXPECT_EQ(sorted_pairs(&head), want);
		expect_consistent(&head);
	}
}

TEST(list_sort, periodic_self_compare_in_long_tails)
{
	/*
	 * An ascending list leaves the final merge an uncompared tail: all
	 * entries after the largest power of two.  cmp sees one call with the
	 * same entry twice per 256 entries of that tail.
	 */
	for (auto [num, calls] : { std::pair{ 1000, 1 }, { 2048 + 600, 2 }, { 2048 + 255, 0 }, { 300, 0 } }) {
		SCOPED_TRACE(num);
		std::vector<item> items(num);
		LIST_HEAD(head);
		for (int i = 0; i < num; i++) {
			items[i].key = i;
			list_add_tail(&items[i].link, &head);
		}
		sort_ctx ctx;
		list_sort(&ctx, &head, item_cmp);
		EXPECT_EQ(ctx.self_cmps, calls);
		EXPECT_EQ(list_first_entry(&head, item, link)->key, 0);
		EXPECT_EQ(list_last_entry(&head, item, link)->key, num - 1);
	}
}

TEST(list_sort, very_long_list_reports_once_and_sorts)
{
	constexpr int num = (1 << 20) + 4096;
	std::vector<item> items(num);
	LIST_HEAD(head);
	for (int i = 0; i < num; i++) {
		items[i].key = (int)((i * 2654435761u) >> 12) % 1000;
		items[i].seq = i;
		list_add_tail(&items[i].link, &head);
	}
	printk_log.clear();
	sort_ctx ctx;
	list_sort(&ctx, &head, item_cmp);
	EXPECT_EQ(printk_log, "\0017list too long for efficiency\n");
	auto got = sorted_pairs(&head);
	ASSERT_EQ(got.size(), (size_t)num);
	for (size_t i = 1; i < got.size(); i++)
		ASSERT_TRUE(got[i - 1] < got[i]) << i;
	expect_consistent(&head);
	printk_log.clear();
	list_sort(&ctx, &head, item_cmp);
	EXPECT_EQ(printk_log, "");
}

namespace {
int bsearch_calls;
int cmp_int_key(const void *key, const void *elt)
{
	bsearch_calls++;
	int a = *(const int *)key, b = *(const int *)elt;
	return a < b ? -1 : a > b;
}
} // namespace

TEST(binary_search, agrees_with_c_library)
{
	std::vector<int> a;
	for (int i = 0; i < 100; i++)
		a.push_back(i * 3);
	for (size_t num : { 1, 2, 7, 100 }) {
		for (int key = -2; key < 305; key++) {
			void *got = bsearch(&key, a.data(), num, sizeof(int), cmp_int_key);
			void *want = libc_bsearch(&key, a.data(), num, sizeof(int), cmp_int_key);
			ASSERT_EQ(got, want) << num << " " << key;
		}
	}
	bsearch_calls = 0;
	int key = 3;
	EXPECT_EQ(bsearch(&key, a.data(), 0, sizeof(int), cmp_int_key), nullptr);
	EXPECT_EQ(bsearch_calls, 0);
	bsearch_calls = 0;
	key = 297;
	EXPECT_EQ(bsearch(&key, a.data(), 100, sizeof(int), cmp_int_key), &a[99]);
	EXPECT_LE(bsearch_calls, 7);
}
