/*
 * Interval trees over red-black trees: each node holds a closed interval
 * [start, last] and the largest last of its subtree, so that a stabbing
 * query skips every subtree that ends before the point.  Nodes are
 * ordered by start; equal starts go right, so entries of one start keep
 * their insertion order.  A user supplies a traits record:
 *
 *	struct T_traits {
 *		static rb_node *node(T *);		 the node inside T
 *		static T *entry(rb_node *);		 and back
 *		static unsigned long &subtree_last(T *); the augmented value
 *		static unsigned long start(const T *), last(const T *);
 *	};
 *
 * and instantiates interval_tree<T, T_traits> inside its own file, behind
 * C-named functions.
 */
#pragma once

#include <vexor/rbtree_augmented.h>

template <typename T, typename Tr>
struct interval_tree {
	static unsigned long compute_last(T *e)
	{
		unsigned long max = Tr::last(e);
		rb_node *n = Tr::node(e);
		if (n->left) {
			unsigned long l = Tr::subtree_last(Tr::entry(n->left));
			if (l > max)
				max = l;
		}
		if (n->right) {
			unsigned long r = Tr::subtree_last(Tr::entry(n->right));
			if (r > max)
				max = r;
		}
		return max;
	}

	static void propagate(rb_node *n, rb_node *stop)
	{
		while (n != stop) {
			T *e = Tr::entry(n);
			unsigned long last = compute_last(e);
			if (Tr::subtree_last(e) == last)
				break;
			Tr::subtree_last(e) = last;
			n = rb_parent(n);
		}
	}

	static void copy(rb_node *o, rb_node *n)
	{
		Tr::subtree_last(Tr::entry(n)) = Tr::subtree_last(Tr::entry(o));
	}

	static void rotate(rb_node *o, rb_node *n)
	{
		T *old = Tr::entry(o);
		Tr::subtree_last(Tr::entry(n)) = Tr::subtree_last(old);
		Tr::subtree_last(old) = compute_last(old);
	}

	static constexpr rb_augment_hooks hooks = {
		.propagate = propagate,
		.copy = copy,
		.rotate = rotate,
	};

	static void insert(T *e, rb_root *root)
	{
		rb_node **link = &root->node, *parent = nullptr;
		unsigned long start = Tr::start(e), last = Tr::last(e);
		while (*link) {
			parent = *link;
			T *p = Tr::entry(parent);
			if (Tr::subtree_last(p) < last)
				Tr::subtree_last(p) = last;
			link = start < Tr::start(p) ? &parent->left : &parent->right;
		}
		Tr::subtree_last(e) = last;
		rb_link_node(Tr::node(e), parent, link);
		rb_insert_augmented(Tr::node(e), root, &hooks);
	}

	/*
	 * e directly after prev, which has the same start: prev's right slot,
	 * or the leftmost place of its right subtree.
	 */
	static void insert_after(T *e, T *prev, rb_root *root)
	{
		rb_node *parent = Tr::node(prev), **link = &parent->right;
		unsigned long last = Tr::last(e);
		if (Tr::subtree_last(prev) < last)
			Tr::subtree_last(prev) = last;
		/* prev's ancestors may end earlier than e does. */
		for (rb_node *a = rb_parent(parent); a; a = rb_parent(a)) {
			T *ae = Tr::entry(a);
			if (Tr::subtree_last(ae) >= last)
				break;
			Tr::subtree_last(ae) = last;
		}
		while (*link) {
			parent = *link;
			T *p = Tr::entry(parent);
			if (Tr::subtree_last(p) < last)
				Tr::subtree_last(p) = last;
			link = &parent->left;
		}
		Tr::subtree_last(e) = last;
		rb_link_node(Tr::node(e), parent, link);
		rb_insert_augmented(Tr::node(e), root, &hooks);
	}

	static void remove(T *e, rb_root *root) { rb_erase_augmented(Tr::node(e), root, &hooks); }

	/* The leftmost entry of n's subtree that overlaps [start, last], or null. */
	static T *subtree_search(T *n, unsigned long start, unsigned long last)
	{
		for (;;) {
			rb_node *nn = Tr::node(n);
			if (nn->left) {
				T *l = Tr::entry(nn->left);
				if (start <= Tr::subtree_last(l)) {
					n = l;
					continue;
				}
			}
			if (Tr::start(n) <= last) {
				if (start <= Tr::last(n))
					return n;
				if (nn->right) {
					n = Tr::entry(nn->right);
					if (start <= Tr::subtree_last(n))
						continue;
				}
			}
			return nullptr;
		}
	}

	static T *iter_first(rb_root *root, unsigned long start, unsigned long last)
	{
		if (!root->node)
			return nullptr;
		T *n = Tr::entry(root->node);
		if (Tr::subtree_last(n) < start)
			return nullptr;
		return subtree_search(n, start, last);
	}

	static T *iter_next(T *n, unsigned long start, unsigned long last)
	{
		rb_node *rb = Tr::node(n)->right, *prev;
		for (;;) {
			if (rb) {
				T *r = Tr::entry(rb);
				if (start <= Tr::subtree_last(r))
					return subtree_search(r, start, last);
			}
			/* Climb until coming up from a left child. */
			do {
				rb = Tr::node(n);
				prev = rb;
				rb = rb_parent(rb);
				if (!rb)
					return nullptr;
				n = Tr::entry(rb);
			} while (prev == rb->right);
			/* n's start is at least every start seen so far. */
			if (last < Tr::start(n))
				return nullptr;
			if (start <= Tr::last(n))
				return n;
			rb = rb->right;
		}
	}
};
