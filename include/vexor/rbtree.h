/*
 * Intrusive red-black trees.  The node lives inside the user's object; the
 * user walks down with its own comparison, links the new node with
 * rb_link_node and then calls rb_insert_color, which only rebalances.
 * Erasing, replacing and stepping through the tree are here too.  Nothing
 * inside locks: each tree is guarded by its user.
 *
 * parent_color holds the parent's address with the colour in bit 0
 * (0 red, 1 black); a node whose word holds its own address is cleared,
 * i.e. in no tree.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct rb_node {
	unsigned long parent_color;
	struct rb_node *right;
	struct rb_node *left;
} __aligned(sizeof(long));

struct rb_root {
	struct rb_node *node;
};

#define RB_ROOT (rb_root{ nullptr })

#define RB_RED   0UL
#define RB_BLACK 1UL

static inline struct rb_node *rb_parent(const struct rb_node *n)
{
	return reinterpret_cast<struct rb_node *>(n->parent_color & ~3UL);
}

static inline bool rb_is_black(const struct rb_node *n) { return n->parent_color & RB_BLACK; }
static inline bool rb_is_red(const struct rb_node *n) { return !rb_is_black(n); }

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member) ((ptr) ? rb_entry(ptr, type, member) : nullptr)

static inline bool RB_EMPTY_ROOT(const struct rb_root *root) { return root->node == nullptr; }
static inline bool RB_EMPTY_NODE(const struct rb_node *n)
{
	return n->parent_color == reinterpret_cast<unsigned long>(n);
}
static inline void RB_CLEAR_NODE(struct rb_node *n)
{
	n->parent_color = reinterpret_cast<unsigned long>(n);
}

/* Links node as a red leaf below parent at *link (a child slot of parent, or the root's node). */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **link)
{
	node->parent_color = reinterpret_cast<unsigned long>(parent);
	node->left = node->right = nullptr;
	*link = node;
}

#ifdef __cplusplus
extern "C" {
#endif

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);

struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);

/* Children before their parent, so that a walk may free every node it passes. */
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

#ifdef __cplusplus
}
#endif

/*
 * Whether rb_insert_color has anything to do for a red leaf linked below
 * parent (null: as the root).  Its commonest case, a black parent, needs
 * nothing, and callers that answer it in place save the call.
 */
static __always_inline bool rb_insert_needs_color(const struct rb_node *parent)
{
	return !parent || rb_is_red(parent);
}

/*
 * rb_erase of the tree's leftmost node when that is red, its commonest
 * case.  A red leftmost is a leaf: with no left child, a right one would
 * have to be red (the black heights of the two sides are equal), and no
 * red node has a red child.  It is never the top either, so its word is
 * its parent's address, and it is its parent's left child.  Its erase only
 * clears that link, and it returns the parent (also the next node in
 * order).  A black leftmost: null, the tree untouched.
 */
static __always_inline struct rb_node *rb_erase_leftmost_red_leaf(struct rb_node *node)
{
	unsigned long pc = node->parent_color;
	if (pc & RB_BLACK)
		return nullptr;
	struct rb_node *parent = reinterpret_cast<struct rb_node *>(pc);
	/* The top is black: a red node has a parent. */
	if (!parent)
		__builtin_unreachable();
	__atomic_store_n(&parent->left, nullptr, __ATOMIC_RELAXED);
	return parent;
}
