/*
 * Augmented red-black trees: users that keep a per-node summary (the
 * largest end of an interval below a node, the largest gap, ...) pass
 * hooks that the rebalancing calls after every rotation and that the
 * inline erase calls where nodes move.  The first half of an erase is
 * inline here so that the hooks are direct calls for constant tables;
 * the rebalancing halves are out of line in lib/rbtree.cpp.
 */
#pragma once

#include <vexor/rbtree.h>

struct rb_augment_hooks {
	/* Recompute the summaries from node upward until stop (null: to the top). */
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	/* new_node takes old's place: give it old's summary. */
	void (*copy)(struct rb_node *old, struct rb_node *new_node);
	/* After a rotation in which new_node rose into old's place. */
	void (*rotate)(struct rb_node *old, struct rb_node *new_node);
};

#ifdef __cplusplus
extern "C" {
#endif

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*rotate)(struct rb_node *old, struct rb_node *new_node));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*rotate)(struct rb_node *old, struct rb_node *new_node));

#ifdef __cplusplus
}
#endif

static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
				       const struct rb_augment_hooks *hooks)
{
	__rb_insert_augmented(node, root, hooks->rotate);
}

static inline unsigned long __rb_color(unsigned long pc) { return pc & 1UL; }
static inline bool __rb_is_black(unsigned long pc) { return pc & 1UL; }
static inline struct rb_node *__rb_parent(unsigned long pc)
{
	return reinterpret_cast<struct rb_node *>(pc & ~3UL);
}

static inline void rb_set_parent(struct rb_node *n, struct rb_node *parent)
{
	n->parent_color = __rb_color(n->parent_color) | reinterpret_cast<unsigned long>(parent);
}

static inline void rb_set_parent_color(struct rb_node *n, struct rb_node *parent, unsigned long color)
{
	n->parent_color = reinterpret_cast<unsigned long>(parent) | color;
}

/* Points the link above old (its parent's child slot, or the root) at new_node. */
static inline void __rb_change_child(struct rb_node *old, struct rb_node *new_node,
				     struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->left == old)
			__atomic_store_n(&parent->left, new_node, __ATOMIC_RELAXED);
		else
			__atomic_store_n(&parent->right, new_node, __ATOMIC_RELAXED);
	} else {
		__atomic_store_n(&root->node, new_node, __ATOMIC_RELAXED);
	}
}

/*
 * First half of an erase: unlinks node, calls the hooks for the nodes that
 * moved, and returns the node from which the black height must be
 * restored, or null when no rebalancing is needed.
 */
static __always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
							   const struct rb_augment_hooks *hooks)
{
	struct rb_node *child = node->right;
	struct rb_node *tmp = node->left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		pc = node->parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		pc = node->parent_color;
		tmp->parent_color = pc;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		struct rb_node *successor = child, *child2;

		tmp = child->left;
		if (!tmp) {
			/* The right child is the successor: it keeps its own right subtree. */
			parent = successor;
			child2 = successor->right;
			hooks->copy(node, successor);
		} else {
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->left;
			} while (tmp);
			child2 = successor->right;
			__atomic_store_n(&parent->left, child2, __ATOMIC_RELAXED);
			__atomic_store_n(&successor->right, child, __ATOMIC_RELAXED);
			rb_set_parent(child, successor);
			hooks->copy(node, successor);
			hooks->propagate(parent, successor);
		}

		tmp = node->left;
		__atomic_store_n(&successor->left, tmp, __ATOMIC_RELAXED);
		rb_set_parent(tmp, successor);

		pc = node->parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(successor->parent_color) ? parent : nullptr;
		}
		successor->parent_color = pc;
		tmp = successor;
	}

	hooks->propagate(tmp, nullptr);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					       const struct rb_augment_hooks *hooks)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, hooks);
	if (rebalance)
		__rb_erase_color(rebalance, root, hooks->rotate);
}
