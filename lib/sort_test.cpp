/*
 * Lists, sorting and searching on the target: heapsort through each
 * built-in exchange (words at aligned addresses, bytes otherwise),
 * list_sort stability, bsearch, the priority list and the lock-less list.
 */
#include <vexor/bsearch.h>
#include <vexor/ktest.h>
#include <vexor/list_sort.h>
#include <vexor/llist.h>
#include <vexor/plist.h>
#include <vexor/sort.h>
#include <vexor/string.h>

namespace {

int cmp_u32(const void *a, const void *b)
{
	u32 x, y;
	memcpy(&x, a, 4);
	memcpy(&y, b, 4);
	return x < y ? -1 : x > y;
}

int cmp_u64(const void *a, const void *b)
{
	u64 x, y;
	memcpy(&x, a, 8);
	memcpy(&y, b, 8);
	return x < y ? -1 : x > y;
}

struct item {
	int key, seq;
	list_head link;
};

int item_cmp(void *, list_head *a, list_head *b)
{
	return list_entry(a, item, link)->key - list_entry(b, item, link)->key;
}

} // namespace

KTEST(sort, heapsort_exchanges, KTEST_STAGE_EARLY)
{
	static u32 words[101];
	static u8 bytes[8 * 64 + 8] __aligned(8);
	u32 x = 1;
	for (u32 &w : words)
		w = (x = x * 1103515245u + 12345u) >> 8;
	sort(words, 101, 4, cmp_u32, nullptr);
	bool ordered = true;
	for (int i = 1; i < 101; i++)
		ordered &= words[i - 1] <= words[i];
	KT_EXPECT(t, ordered);

	/* 8-byte elements on an 8-aligned and on a 4-aligned base. */
	static const unsigned int offsets[] = { 0, 4 };
	for (unsigned int off : offsets) {
		u8 *base = bytes + off;
		for (int i = 0; i < 64; i++) {
			x = x * 1103515245u + 12345u;
			u64 v = ((u64)x << 32) | (x >> 4);
			memcpy(base + 8 * i, &v, 8);
		}
		sort(base, 64, 8, cmp_u64, nullptr);
		ordered = true;
		for (int i = 1; i < 64; i++)
			ordered &= cmp_u64(base + 8 * (i - 1), base + 8 * i) <= 0;
		KT_EXPECT(t, ordered);
	}

	int key = (int)words[50];
	KT_EXPECT(t, bsearch(&key, words, 101, 4, cmp_u32) != nullptr);
	KT_EXPECT(t, bsearch(&key, words, 0, 4, cmp_u32) == nullptr);
}

KTEST(sort, list_sort_stable, KTEST_STAGE_EARLY)
{
	static item items[600];
	LIST_HEAD(head);
	for (int i = 0; i < 600; i++) {
		items[i].key = (i * 7) % 13;
		items[i].seq = i;
		list_add_tail(&items[i].link, &head);
	}
	list_sort(nullptr, &head, item_cmp);
	bool ok = true;
	int n = 0;
	item *prev = nullptr;
	for (item *it : list_entries(&head, item, link)) {
		if (prev)
			ok &= prev->key < it->key || (prev->key == it->key && prev->seq < it->seq);
		ok &= it->link.prev == (prev ? &prev->link : &head);
		prev = it;
		n++;
	}
	KT_EXPECT(t, ok);
	KT_EXPECT_EQ(t, n, 600);
	KT_EXPECT(t, head.prev == &prev->link);
}

KTEST(sort, plist_and_llist, KTEST_STAGE_EARLY)
{
	plist_head head;
	plist_head_init(&head);
	plist_node n[4];
	const int prios[4] = { 5, 3, 5, 1 };
	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i], prios[i]);
		plist_add(&n[i], &head);
	}
	KT_EXPECT(t, plist_first(&head) == &n[3]);
	KT_EXPECT(t, plist_last(&head) == &n[2]);
	plist_del(&n[0], &head);
	KT_EXPECT(t, !list_empty(&n[2].prio_list));
	plist_node e;
	plist_node_init(&e, 5);
	plist_add(&e, &head);
	plist_requeue(&n[2], &head);
	KT_EXPECT(t, plist_last(&head) == &n[2]);

	LLIST_HEAD(lh);
	llist_node a, b;
	KT_EXPECT(t, llist_add(&a, &lh));
	KT_EXPECT(t, !llist_add(&b, &lh));
	KT_EXPECT(t, llist_del_first(&lh) == &b);
	KT_EXPECT(t, llist_del_first(&lh) == &a);
	KT_EXPECT(t, llist_del_first(&lh) == nullptr);
}
