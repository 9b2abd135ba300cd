/*
 * Red-black trees and timer queues on the target: a pseudo-random
 * insert/erase sequence with the invariants checked after every step, the
 * augmented form keeping a subtree size in every node, and the timer
 * queue's order for equal expiries.
 */
#include <vexor/rbtree_augmented.h>
#include <vexor/timerqueue.h>
#include <vexor/ktest.h>

namespace {

struct item {
	rb_node node;
	unsigned int key;
	bool linked;
};

item *entry(rb_node *n) { return rb_entry(n, item, node); }

/* Black height, or -1 when an invariant is broken below n. */
int black_height(rb_node *n, rb_node *parent)
{
	if (!n)
		return 1;
	if (rb_parent(n) != parent)
		return -1;
	if (rb_is_red(n) && ((n->left && rb_is_red(n->left)) || (n->right && rb_is_red(n->right))))
		return -1;
	if ((n->left && entry(n->left)->key > entry(n)->key) ||
	    (n->right && entry(n->right)->key < entry(n)->key))
		return -1;
	int l = black_height(n->left, n), r = black_height(n->right, n);
	if (l < 0 || l != r)
		return -1;
	return l + (rb_is_black(n) ? 1 : 0);
}

} // namespace

KTEST(rbtree, random_sequence_keeps_invariants, KTEST_STAGE_EARLY)
{
	static item items[64];
	rb_root root = RB_ROOT;
	u32 x = 12345;
	unsigned int linked = 0;

	for (item &it : items)
		it.linked = false;
	for (int step = 0; step < 1500; step++) {
		x = x * 1103515245u + 12345u;
		item *it = &items[(x >> 16) % 64];
		if (!it->linked) {
			it->key = (x >> 8) % 50;
			rb_node **p = &root.node, *parent = nullptr;
			while (*p) {
				parent = *p;
				p = it->key < entry(parent)->key ? &parent->left : &parent->right;
			}
			rb_link_node(&it->node, parent, p);
			rb_insert_color(&it->node, &root);
			it->linked = true;
			linked++;
		} else {
			rb_erase(&it->node, &root);
			it->linked = false;
			linked--;
		}
		KT_ASSERT(t, !root.node || rb_is_black(root.node));
		KT_ASSERT(t, black_height(root.node, nullptr) > 0);
	}

	unsigned int n = 0, last = 0;
	for (rb_node *p = rb_first(&root); p; p = rb_next(p), n++) {
		KT_EXPECT(t, entry(p)->key >= last);
		last = entry(p)->key;
	}
	KT_EXPECT_EQ(t, n, linked);
	n = 0;
	for (rb_node *p = rb_first_postorder(&root); p; p = rb_next_postorder(p))
		n++;
	KT_EXPECT_EQ(t, n, linked);
}

namespace {

struct counted {
	rb_node node;
	unsigned int key;
	unsigned int count;	/* nodes in this subtree */
};

counted *cnode(rb_node *n) { return rb_entry(n, counted, node); }
unsigned int count_of(rb_node *n) { return n ? cnode(n)->count : 0; }
unsigned int compute(rb_node *n) { return 1 + count_of(n->left) + count_of(n->right); }

void cnt_propagate(rb_node *n, rb_node *stop)
{
	for (; n != stop; n = rb_parent(n))
		cnode(n)->count = compute(n);
}
void cnt_copy(rb_node *o, rb_node *n) { cnode(n)->count = cnode(o)->count; }
void cnt_rotate(rb_node *o, rb_node *n)
{
	cnode(n)->count = cnode(o)->count;
	cnode(o)->count = compute(o);
}

constexpr rb_augment_hooks cnt_hooks = {
	.propagate = cnt_propagate,
	.copy = cnt_copy,
	.rotate = cnt_rotate,
};

bool counts_right(rb_node *n)
{
	return !n || (cnode(n)->count == compute(n) && counts_right(n->left) && counts_right(n->right));
}

} // namespace

KTEST(rbtree, augmented_subtree_counts, KTEST_STAGE_EARLY)
{
	static counted c[32];
	rb_root root = RB_ROOT;
	for (unsigned int i = 0; i < 32; i++) {
		c[i].key = (i * 13) % 32;
		c[i].count = 1;
		rb_node **p = &root.node, *parent = nullptr;
		while (*p) {
			parent = *p;
			cnode(parent)->count++;
			p = c[i].key < cnode(parent)->key ? &parent->left : &parent->right;
		}
		rb_link_node(&c[i].node, parent, p);
		rb_insert_augmented(&c[i].node, &root, &cnt_hooks);
		KT_ASSERT(t, counts_right(root.node));
	}
	KT_EXPECT_EQ(t, count_of(root.node), 32u);
	for (unsigned int i = 0; i < 32; i += 3) {
		rb_erase_augmented(&c[i].node, &root, &cnt_hooks);
		KT_ASSERT(t, counts_right(root.node));
	}
	KT_EXPECT_EQ(t, count_of(root.node), 21u);
}

KTEST(timerqueue, equal_expiry_in_insertion_order, KTEST_STAGE_EARLY)
{
	static timerqueue_entry e[4];
	static const ktime_t exp[4] = { 2000000000000LL, 5, 2000000000000LL, 5 };
	timerqueue head;
	timerqueue_init_head(&head);
	for (int i = 0; i < 4; i++) {
		e[i].expires = exp[i];
		timerqueue_init(&e[i]);
	}
	KT_EXPECT(t, timerqueue_add(&head, &e[0]));
	KT_EXPECT(t, timerqueue_add(&head, &e[1]));
	KT_EXPECT(t, !timerqueue_add(&head, &e[2]));
	KT_EXPECT(t, !timerqueue_add(&head, &e[3]));

	static const int order[4] = { 1, 3, 0, 2 };
	timerqueue_entry *p = timerqueue_getnext(&head);
	for (int i = 0; i < 4; i++, p = timerqueue_iterate_next(p))
		KT_EXPECT(t, p == &e[order[i]]);
	KT_EXPECT(t, p == nullptr);

	for (int i = 0; i < 4; i++) {
		KT_EXPECT(t, timerqueue_getnext(&head) == &e[order[i]]);
		KT_EXPECT_EQ(t, timerqueue_del(&head, &e[order[i]]), i < 3);
	}
}
