/*
 * Red-black tree rebalancing, erase, replacement and in-order and
 * post-order stepping (include/vexor/rbtree.h, rbtree_augmented.h).  The
 * augmented forms take a rotation hook; the plain forms pass one that does
 * nothing.  Pure code: no locks, no allocation.
 */
#include <vexor/rbtree_augmented.h>

namespace {

void dummy_propagate(rb_node *, rb_node *) {}
void dummy_copy(rb_node *, rb_node *) {}
void dummy_rotate(rb_node *, rb_node *) {}

constexpr rb_augment_hooks dummy_hooks = {
	.propagate = dummy_propagate,
	.copy = dummy_copy,
	.rotate = dummy_rotate,
};

inline void set_black(rb_node *n)
{
	n->parent_color |= RB_BLACK;
}

inline rb_node *red_parent(rb_node *red)
{
	return reinterpret_cast<rb_node *>(red->parent_color);
}

/*
 * new_node takes old's place and parent word; old becomes its child with
 * the given colour.
 */
inline void rotate_set_parents(rb_node *old, rb_node *new_node, rb_root *root, unsigned long color)
{
	rb_node *parent = rb_parent(old);
	new_node->parent_color = old->parent_color;
	rb_set_parent_color(old, new_node, color);
	__rb_change_child(old, new_node, parent, root);
}

template <typename Rotate>
inline void insert_color(rb_node *node, rb_root *root, Rotate rotate)
{
	rb_node *parent = red_parent(node), *gparent, *tmp;

	for (;;) {
		if (!parent) {
			rb_set_parent_color(node, nullptr, RB_BLACK);
			return;
		}
		if (rb_is_black(parent))
			return;

		gparent = red_parent(parent);
		tmp = gparent->right;
		if (parent != tmp) {	/* parent is the left child */
			if (tmp && rb_is_red(tmp)) {
				rb_set_parent_color(tmp, gparent, RB_BLACK);
				rb_set_parent_color(parent, gparent, RB_BLACK);
				node = gparent;
				parent = rb_parent(node);
				rb_set_parent_color(node, parent, RB_RED);
				continue;
			}
			tmp = parent->right;
			if (node == tmp) {
				/* Inner child: rotate left at parent. */
				tmp = node->left;
				__atomic_store_n(&parent->right, tmp, __ATOMIC_RELAXED);
				__atomic_store_n(&node->left, parent, __ATOMIC_RELAXED);
				if (tmp)
					rb_set_parent_color(tmp, parent, RB_BLACK);
				rb_set_parent_color(parent, node, RB_RED);
				rotate(parent, node);
				parent = node;
				tmp = node->right;
			}
			/* Rotate right at gparent. */
			__atomic_store_n(&gparent->left, tmp, __ATOMIC_RELAXED);
			__atomic_store_n(&parent->right, gparent, __ATOMIC_RELAXED);
			if (tmp)
				rb_set_parent_color(tmp, gparent, RB_BLACK);
			rotate_set_parents(gparent, parent, root, RB_RED);
			set_black(parent);
			rotate(gparent, parent);
			return;
		} else {
			tmp = gparent->left;
			if (tmp && rb_is_red(tmp)) {
				rb_set_parent_color(tmp, gparent, RB_BLACK);
				rb_set_parent_color(parent, gparent, RB_BLACK);
				node = gparent;
				parent = rb_parent(node);
				rb_set_parent_color(node, parent, RB_RED);
				continue;
			}
			tmp = parent->left;
			if (node == tmp) {
				tmp = node->right;
				__atomic_store_n(&parent->left, tmp, __ATOMIC_RELAXED);
				__atomic_store_n(&node->right, parent, __ATOMIC_RELAXED);
				if (tmp)
					rb_set_parent_color(tmp, parent, RB_BLACK);
				rb_set_parent_color(parent, node, RB_RED);
				rotate(parent, node);
				parent = node;
				tmp = node->left;
			}
			__atomic_store_n(&gparent->right, tmp, __ATOMIC_RELAXED);
			__atomic_store_n(&parent->left, gparent, __ATOMIC_RELAXED);
			if (tmp)
				rb_set_parent_color(tmp, gparent, RB_BLACK);
			rotate_set_parents(gparent, parent, root, RB_RED);
			set_black(parent);
			rotate(gparent, parent);
			return;
		}
	}
}

template <typename Rotate>
inline void erase_color(rb_node *parent, rb_root *root, Rotate rotate)
{
	rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

	for (;;) {
		sibling = parent->right;
		if (node != sibling) {	/* node is the left child */
			if (rb_is_red(sibling)) {
				/* Case 1: rotate left at parent. */
				tmp1 = sibling->left;
				__atomic_store_n(&parent->right, tmp1, __ATOMIC_RELAXED);
				__atomic_store_n(&sibling->left, parent, __ATOMIC_RELAXED);
				rb_set_parent_color(tmp1, parent, RB_BLACK);
				rotate_set_parents(parent, sibling, root, RB_RED);
				rotate(parent, sibling);
				sibling = tmp1;
			}
			tmp1 = sibling->right;
			if (!tmp1 || rb_is_black(tmp1)) {
				tmp2 = sibling->left;
				if (!tmp2 || rb_is_black(tmp2)) {
					/* Case 2: recolour the sibling, move up. */
					rb_set_parent_color(sibling, parent, RB_RED);
					if (rb_is_red(parent)) {
						set_black(parent);
					} else {
						node = parent;
						parent = rb_parent(node);
						if (parent)
							continue;
					}
					return;
				}
				/* Case 3: rotate right at the sibling. */
				tmp1 = tmp2->right;
				__atomic_store_n(&sibling->left, tmp1, __ATOMIC_RELAXED);
				__atomic_store_n(&tmp2->right, sibling, __ATOMIC_RELAXED);
				__atomic_store_n(&parent->right, tmp2, __ATOMIC_RELAXED);
				if (tmp1)
					rb_set_parent_color(tmp1, sibling, RB_BLACK);
				rotate(sibling, tmp2);
				tmp1 = sibling;
				sibling = tmp2;
			}
			/* Case 4: rotate left at parent. */
			tmp2 = sibling->left;
			__atomic_store_n(&parent->right, tmp2, __ATOMIC_RELAXED);
			__atomic_store_n(&sibling->left, parent, __ATOMIC_RELAXED);
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
			if (tmp2)
				rb_set_parent(tmp2, parent);
			rotate_set_parents(parent, sibling, root, RB_BLACK);
			rotate(parent, sibling);
			return;
		} else {
			sibling = parent->left;
			if (rb_is_red(sibling)) {
				tmp1 = sibling->right;
				__atomic_store_n(&parent->left, tmp1, __ATOMIC_RELAXED);
				__atomic_store_n(&sibling->right, parent, __ATOMIC_RELAXED);
				rb_set_parent_color(tmp1, parent, RB_BLACK);
				rotate_set_parents(parent, sibling, root, RB_RED);
				rotate(parent, sibling);
				sibling = tmp1;
			}
			tmp1 = sibling->left;
			if (!tmp1 || rb_is_black(tmp1)) {
				tmp2 = sibling->right;
				if (!tmp2 || rb_is_black(tmp2)) {
					rb_set_parent_color(sibling, parent, RB_RED);
					if (rb_is_red(parent)) {
						set_black(parent);
					} else {
						node = parent;
						parent = rb_parent(node);
						if (parent)
							continue;
					}
					return;
				}
				tmp1 = tmp2->left;
				__atomic_store_n(&sibling->right, tmp1, __ATOMIC_RELAXED);
				__atomic_store_n(&tmp2->left, sibling, __ATOMIC_RELAXED);
				__atomic_store_n(&parent->left, tmp2, __ATOMIC_RELAXED);
				if (tmp1)
					rb_set_parent_color(tmp1, sibling, RB_BLACK);
				rotate(sibling, tmp2);
				tmp1 = sibling;
				sibling = tmp2;
			}
			tmp2 = sibling->right;
			__atomic_store_n(&parent->left, tmp2, __ATOMIC_RELAXED);
			__atomic_store_n(&sibling->right, parent, __ATOMIC_RELAXED);
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
			if (tmp2)
				rb_set_parent(tmp2, parent);
			rotate_set_parents(parent, sibling, root, RB_BLACK);
			rotate(parent, sibling);
			return;
		}
	}
}

rb_node *leftmost(rb_node *n)
{
	while (n->left)
		n = n->left;
	return n;
}

rb_node *rightmost(rb_node *n)
{
	while (n->right)
		n = n->right;
	return n;
}

rb_node *left_deepest(rb_node *n)
{
	for (;;) {
		if (n->left)
			n = n->left;
		else if (n->right)
			n = n->right;
		else
			return n;
	}
}

} // namespace

extern "C" {

void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	/* The common case, a new red node under a black parent, needs nothing; answer it first. */
	rb_node *parent = red_parent(node);
	if (parent && rb_is_black(parent))
		return;
	insert_color(node, root, [](rb_node *, rb_node *) {});
}

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*rotate)(struct rb_node *old, struct rb_node *new_node))
{
	insert_color(node, root, rotate);
}

void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*rotate)(struct rb_node *old, struct rb_node *new_node))
{
	erase_color(parent, root, rotate);
}

void rb_erase(struct rb_node *node, struct rb_root *root)
{
	rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_hooks);
	if (rebalance)
		erase_color(rebalance, root, [](rb_node *, rb_node *) {});
}

void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root)
{
	rb_node *parent = rb_parent(victim);

	*new_node = *victim;
	if (victim->left)
		rb_set_parent(victim->left, new_node);
	if (victim->right)
		rb_set_parent(victim->right, new_node);
	__rb_change_child(victim, new_node, parent, root);
}

struct rb_node *rb_first(const struct rb_root *root)
{
	return root->node ? leftmost(root->node) : nullptr;
}

struct rb_node *rb_last(const struct rb_root *root)
{
	return root->node ? rightmost(root->node) : nullptr;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->right)
		return leftmost(node->right);

	rb_node *parent;
	while ((parent = rb_parent(node)) && node == parent->right)
		node = parent;
	return parent;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->left)
		return rightmost(node->left);

	rb_node *parent;
	while ((parent = rb_parent(node)) && node == parent->left)
		node = parent;
	return parent;
}

struct rb_node *rb_first_postorder(const struct rb_root *root)
{
	return root->node ? left_deepest(root->node) : nullptr;
}

struct rb_node *rb_next_postorder(const struct rb_node *node)
{
	if (!node)
		return nullptr;
	rb_node *parent = rb_parent(node);
	if (parent && node == parent->left && parent->right)
		return left_deepest(parent->right);
	return parent;
}

} // extern "C"
