/*
 * Associative arrays of include/vexor/assoc_array.h.
 *
 * A change to the tree is made in two steps.  Preparation walks the tree,
 * allocates every node and shortcut the change needs, fills them in and
 * records in an edit script each pointer the live tree must receive; the
 * live tree is not touched, so an allocation failure leaves nothing to
 * undo.  Applying the script is a fixed series of stores, grouped with a
 * write barrier between the groups so that a reader walking down (or up,
 * through the back pointers) sees either the old or the new shape.  The
 * parts the change cut out and any object it replaced are freed after an
 * RCU grace period.
 *
 * Relies on the general allocator and the grace-period callback.
 */
#include <vexor/assoc_array_priv.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/rcupdate.h>
#include <vexor/slab.h>

struct assoc_array_edit {
	struct rcu_head rcu;
	struct assoc_array *array;
	const struct assoc_array_ops *ops;
	const struct assoc_array_ops *excised_ops; /* frees excised_subtree's objects; null: none */
	void *leaf;
	struct assoc_array_ptr **leaf_slot;
	void *dead_leaf;
	struct assoc_array_ptr *new_meta[3];
	struct assoc_array_ptr *excised_meta[1];
	struct assoc_array_ptr *excised_subtree;
	struct assoc_array_ptr **backpointer_slots[ASSOC_ARRAY_FAN_OUT];
	struct assoc_array_ptr *backpointer_value;
	struct assoc_array_fanout_node *count_node;
	int count_delta;
	struct {
		struct assoc_array_ptr **ptr;
		struct assoc_array_ptr *to;
	} stores[2];
	struct {
		u8 *ptr;
		u8 to;
	} slot_store;
	u8 segments[ASSOC_ARRAY_FAN_OUT + 1];
};

namespace {

constexpr u8 meta_segment = 0xff;

template <typename T>
T load(T &p)
{
	return __atomic_load_n(&p, __ATOMIC_CONSUME);
}

template <typename T>
void publish(T &p, T v)
{
	__atomic_store_n(&p, v, __ATOMIC_RELAXED);
}

void write_barrier()
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
}

constexpr int round_down(int x, int a)
{
	return x & ~(a - 1);
}

int key_words_for(int level)
{
	return (level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) / ASSOC_ARRAY_KEY_CHUNK_SIZE;
}

u8 segment_at(u32 chunk, int level)
{
	return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

assoc_array_fanout_node *new_node()
{
	return static_cast<assoc_array_fanout_node *>(kzalloc(sizeof(assoc_array_fanout_node), GFP_KERNEL));
}

assoc_array_skip *new_shortcut(int target_level)
{
	size_t size = sizeof(assoc_array_skip) + key_words_for(target_level) * sizeof(u32);
	return static_cast<assoc_array_skip *>(kzalloc(size, GFP_KERNEL));
}

size_t shortcut_size(const assoc_array_skip *s)
{
	return sizeof(assoc_array_skip) + key_words_for(s->target_level) * sizeof(u32);
}

/*
 * Iterate over the objects below root, leaves of a node before its
 * branches, without recursion: the way back up is the back pointers.
 * stop is root's parent.  Safe under the RCU read lock.
 */
int subtree_iterate(assoc_array_ptr *root, const assoc_array_ptr *stop,
		    int (*iterator)(const void *leaf, void *data), void *data)
{
	assoc_array_ptr *cursor = root;
	assoc_array_fanout_node *node;
	int slot = 0;

begin_node:
	if (assoc_array_ptr_is_shortcut(cursor))
		cursor = load(assoc_array_ptr_to_shortcut(cursor)->next);
	node = assoc_array_ptr_to_node(cursor);
	{
		uintptr_t has_meta = 0;
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			assoc_array_ptr *ptr = load(node->slots[slot]);
			has_meta |= (uintptr_t)ptr;
			if (ptr && assoc_array_ptr_is_leaf(ptr)) {
				int ret = iterator(assoc_array_ptr_to_leaf(ptr), data);
				if (ret)
					return ret;
			}
		}
		if (!(has_meta & 1))
			goto finished_node;
	}
	slot = 0;

continue_node:
	node = assoc_array_ptr_to_node(cursor);
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *ptr = load(node->slots[slot]);
		if (assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			goto begin_node;
		}
	}

finished_node:
	{
		assoc_array_ptr *parent = load(node->back);
		slot = node->parent_slot;
		if (parent == stop)
			return 0;
		if (assoc_array_ptr_is_shortcut(parent)) {
			assoc_array_skip *shortcut = assoc_array_ptr_to_shortcut(parent);
			cursor = parent;
			parent = load(shortcut->back);
			slot = shortcut->parent_slot;
			if (parent == stop)
				return 0;
		}
		cursor = parent;
		slot++;
		goto continue_node;
	}
}

enum class walk_status { tree_empty, terminal_node, wrong_shortcut };

struct walk_result {
	struct {
		assoc_array_fanout_node *node;
		int level;
		int slot;
	} terminal_node;
	struct {
		assoc_array_skip *shortcut;
		int level;
		int sc_level;
		u32 sc_word;
		u32 dissimilarity;
	} wrong_shortcut;
};

/* Follow the index key down to the node where it stops or to the shortcut it leaves. */
walk_status assoc_array_walk(const assoc_array *array, const assoc_array_ops *ops, const void *index_key,
			     walk_result *result)
{
	assoc_array_ptr *cursor = load(const_cast<assoc_array *>(array)->root);
	if (!cursor)
		return walk_status::tree_empty;

	int level = 0;
	int chunk_level = 0; /* chunk holds the key word containing this level */
	u32 chunk = ops->get_key_chunk(index_key, 0);
	auto chunk_for = [&](int at) {
		if (round_down(at, ASSOC_ARRAY_KEY_CHUNK_SIZE) != round_down(chunk_level, ASSOC_ARRAY_KEY_CHUNK_SIZE)) {
			chunk = ops->get_key_chunk(index_key, at);
			chunk_level = at;
		}
		return chunk;
	};

	for (;;) {
		if (assoc_array_ptr_is_shortcut(cursor)) {
			assoc_array_skip *shortcut = assoc_array_ptr_to_shortcut(cursor);
			/*
			 * A shortcut covers the levels after its parent node's; one at
			 * the top has no parent and covers the levels from 0.
			 */
			int sc_level = shortcut->back ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
			BUG_ON(sc_level > shortcut->target_level);
			while (sc_level < shortcut->target_level) {
				u32 sc_word = shortcut->key_words[sc_level / ASSOC_ARRAY_KEY_CHUNK_SIZE];
				u32 dissimilarity = chunk_for(sc_level) ^ sc_word;
				int next_sc_level = round_down(sc_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) +
						    ASSOC_ARRAY_KEY_CHUNK_SIZE;
				if (next_sc_level > shortcut->target_level) {
					int shift = shortcut->target_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
					dissimilarity &= (u32(1) << shift) - 1;
					next_sc_level = shortcut->target_level;
				}
				if (dissimilarity) {
					result->wrong_shortcut.shortcut = shortcut;
					result->wrong_shortcut.level = level;
					result->wrong_shortcut.sc_level = sc_level;
					result->wrong_shortcut.sc_word = sc_word;
					result->wrong_shortcut.dissimilarity = dissimilarity;
					return walk_status::wrong_shortcut;
				}
				sc_level = next_sc_level;
			}
			level = shortcut->target_level;
			cursor = load(shortcut->next);
			continue;
		}

		assoc_array_fanout_node *node = assoc_array_ptr_to_node(cursor);
		int slot = segment_at(chunk_for(level), level);
		assoc_array_ptr *ptr = load(node->slots[slot]);
		if (!assoc_array_ptr_is_meta(ptr)) {
			result->terminal_node.node = node;
			result->terminal_node.level = level;
			result->terminal_node.slot = slot;
			return walk_status::terminal_node;
		}
		if (assoc_array_ptr_is_node(ptr))
			level += ASSOC_ARRAY_LEVEL_STEP;
		cursor = ptr;
	}
}

/*
 * Free the tree below root: objects through ops (when given), nodes and
 * shortcuts.  The tree is no longer visible to readers.
 */
void assoc_array_destroy_subtree(assoc_array_ptr *root, const assoc_array_ops *ops)
{
	if (!root)
		return;
	assoc_array_ptr *parent = nullptr;
	assoc_array_ptr *cursor = root;
	if (assoc_array_ptr_is_shortcut(cursor)) {
		assoc_array_skip *shortcut = assoc_array_ptr_to_shortcut(cursor);
		parent = cursor;
		cursor = shortcut->next;
		kfree(shortcut);
		if (!cursor)
			return;
	}
	assoc_array_fanout_node *node = assoc_array_ptr_to_node(cursor);
	BUG_ON(!assoc_array_ptr_is_node(cursor));
	BUG_ON(parent && node->back != parent);
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_meta(ptr)) {
			if (assoc_array_ptr_is_shortcut(ptr)) {
				assoc_array_skip *child = assoc_array_ptr_to_shortcut(ptr);
				BUG_ON(child->back != cursor || child->parent_slot != slot);
			} else {
				assoc_array_fanout_node *child = assoc_array_ptr_to_node(ptr);
				BUG_ON(child->back != cursor || child->parent_slot != slot);
			}
			assoc_array_destroy_subtree(ptr, ops);
		} else if (ops) {
			ops->free_object(assoc_array_ptr_to_leaf(ptr));
		}
	}
	kfree(node);
}

/* The pointer in the live tree that leads to this node or shortcut. */
assoc_array_ptr **link_to(assoc_array *array, assoc_array_ptr *back, int parent_slot)
{
	if (!back)
		return &array->root;
	if (assoc_array_ptr_is_shortcut(back))
		return &assoc_array_ptr_to_shortcut(back)->next;
	return &assoc_array_ptr_to_node(back)->slots[parent_slot];
}

assoc_array_edit *new_edit(assoc_array *array, const assoc_array_ops *ops)
{
	auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
	if (edit) {
		edit->array = array;
		edit->ops = ops;
	}
	return edit;
}

assoc_array_edit *fail_edit(assoc_array_edit *edit)
{
	assoc_array_cancel_edit(edit);
	return ERR_PTR<assoc_array_edit>(-ENOMEM);
}

bool insert_into_empty_tree(assoc_array_edit *edit)
{
	assoc_array_fanout_node *node = new_node();
	if (!node)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(node);
	edit->leaf_slot = &node->slots[0];
	edit->stores[0].ptr = &edit->array->root;
	edit->stores[0].to = assoc_array_node_to_ptr(node);
	edit->count_node = node;
	return true;
}

/*
 * Split a full node into node A (in its place, or below the shortcut in
 * edit->new_meta[2]) and node B, which takes a group of leaves that share a
 * segment.  edit->segments holds the segments at the level of the split.
 */
void split_node(assoc_array_edit *edit, assoc_array_fanout_node *node, assoc_array_fanout_node *new_n0,
		assoc_array_fanout_node *new_n1)
{
	if (!edit->new_meta[2]) {
		new_n0->back = node->back;
		new_n0->parent_slot = node->parent_slot;
		edit->stores[0].to = assoc_array_node_to_ptr(new_n0);
	}
	new_n1->back = assoc_array_node_to_ptr(new_n0);
	new_n0->leaf_count = node->leaf_count;
	new_n1->leaf_count = 0;

	int chosen = -1;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && chosen < 0; i++) {
		if (edit->segments[i] == meta_segment)
			continue;
		for (int j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
			if (edit->segments[j] == edit->segments[i]) {
				chosen = edit->segments[i];
				break;
			}
	}
	BUG_ON(chosen < 0 || chosen > ASSOC_ARRAY_FAN_MASK);
	new_n1->parent_slot = chosen;

	/* Metadata stays in its slot; its back pointers move to node A. */
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (edit->segments[i] != meta_segment)
			continue;
		new_n0->slots[i] = ptr;
		if (assoc_array_ptr_is_shortcut(ptr))
			edit->backpointer_slots[i] = &assoc_array_ptr_to_shortcut(ptr)->back;
		else
			edit->backpointer_slots[i] = &assoc_array_ptr_to_node(ptr)->back;
	}
	edit->backpointer_value = assoc_array_node_to_ptr(new_n0);
	BUG_ON(new_n0->slots[chosen]);
	new_n0->slots[chosen] = assoc_array_node_to_ptr(new_n1);

	int next_a = 0, next_b = 0;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (edit->segments[i] == meta_segment)
			continue;
		if (edit->segments[i] == chosen) {
			new_n1->slots[next_b++] = node->slots[i];
			new_n1->leaf_count++;
		} else {
			while (new_n0->slots[next_a])
				next_a++;
			new_n0->slots[next_a++] = node->slots[i];
		}
	}
	if (edit->segments[ASSOC_ARRAY_FAN_OUT] == chosen) {
		edit->leaf_slot = &new_n1->slots[next_b++];
		edit->count_node = new_n1;
	} else {
		while (new_n0->slots[next_a])
			next_a++;
		BUG_ON(next_a >= ASSOC_ARRAY_FAN_OUT);
		edit->leaf_slot = &new_n0->slots[next_a];
		edit->count_node = new_n0;
	}
	BUG_ON(next_b < 2);
}

/* The walk stopped at a node; add the object there, or split the node. */
bool insert_into_terminal_node(assoc_array_edit *edit, const assoc_array_ops *ops, const void *index_key,
			       const walk_result *result)
{
	assoc_array_fanout_node *node = result->terminal_node.node;
	int level = result->terminal_node.level;
	int free_slot = -1;

	edit->segments[ASSOC_ARRAY_FAN_OUT] = result->terminal_node.slot;

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (!ptr) {
			free_slot = i;
			continue;
		}
		if (assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			edit->leaf_slot = &node->slots[i];
			edit->dead_leaf = assoc_array_ptr_to_leaf(ptr);
			return true;
		}
	}
	if (free_slot >= 0) {
		edit->leaf_slot = &node->slots[free_slot];
		edit->count_node = node;
		return true;
	}

	/* The node is full. */
	assoc_array_fanout_node *new_n0 = new_node();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	assoc_array_fanout_node *new_n1 = new_node();
	if (!new_n1)
		return false;
	edit->new_meta[1] = assoc_array_node_to_ptr(new_n1);

	bool has_meta = false;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		assoc_array_ptr *ptr = node->slots[i];
		if (assoc_array_ptr_is_meta(ptr)) {
			edit->segments[i] = meta_segment;
			has_meta = true;
		} else {
			edit->segments[i] = segment_at(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level),
						      level);
		}
	}

	edit->stores[0].ptr = link_to(edit->array, node->back, node->parent_slot);
	edit->excised_meta[0] = assoc_array_node_to_ptr(node);

	if (has_meta) {
		split_node(edit, node, new_n0, new_n1);
		return true;
	}

	u8 shared = edit->segments[0];
	for (int i = 1; i < ASSOC_ARRAY_FAN_OUT; i++)
		if (edit->segments[i] != shared) {
			split_node(edit, node, new_n0, new_n1);
			return true;
		}

	if (edit->segments[ASSOC_ARRAY_FAN_OUT] != shared) {
		/*
		 * The old leaves all move one level down into node B; node A,
		 * in the old node's place, takes the new object.
		 */
		new_n0->back = node->back;
		new_n0->parent_slot = node->parent_slot;
		new_n0->leaf_count = node->leaf_count;
		new_n1->back = assoc_array_node_to_ptr(new_n0);
		new_n1->parent_slot = shared;
		new_n1->leaf_count = node->leaf_count;
		__builtin_memcpy(new_n1->slots, node->slots, sizeof(node->slots));
		new_n0->slots[shared] = assoc_array_node_to_ptr(new_n1);
		edit->leaf_slot = &new_n0->slots[edit->segments[ASSOC_ARRAY_FAN_OUT]];
		edit->stores[0].to = assoc_array_node_to_ptr(new_n0);
		edit->count_node = new_n0;
		return true;
	}

	/*
	 * All seventeen keys agree at this level: skip with a shortcut to the
	 * first level where some differ, and split there.
	 */
	int diff = -1;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
		BUG_ON(x < 0);
		if (diff < 0 || x < diff)
			diff = x;
	}
	BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);
	int new_level = round_down(diff, ASSOC_ARRAY_LEVEL_STEP);
	BUG_ON(new_level <= 0);

	assoc_array_skip *shortcut = new_shortcut(new_level);
	if (!shortcut)
		return false;
	edit->new_meta[2] = assoc_array_shortcut_to_ptr(shortcut);
	shortcut->back = node->back;
	shortcut->parent_slot = node->parent_slot;
	shortcut->target_level = new_level;
	shortcut->next = assoc_array_node_to_ptr(new_n0);
	int words = key_words_for(new_level);
	for (int i = 0; i < words; i++)
		shortcut->key_words[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
	if (new_level & ASSOC_ARRAY_KEY_CHUNK_MASK)
		shortcut->key_words[words - 1] &= (u32(1) << (new_level & ASSOC_ARRAY_KEY_CHUNK_MASK)) - 1;
	edit->stores[0].to = assoc_array_shortcut_to_ptr(shortcut);

	new_n0->back = assoc_array_shortcut_to_ptr(shortcut);
	new_n0->parent_slot = 0;

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		edit->segments[i] =
			segment_at(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(node->slots[i]), new_level),
				   new_level);
	edit->segments[ASSOC_ARRAY_FAN_OUT] = segment_at(ops->get_key_chunk(index_key, new_level), new_level);
	split_node(edit, node, new_n0, new_n1);
	return true;
}

/*
 * The key left a shortcut part-way: put a node where they part, with
 * shortcuts before and after it where levels remain to skip.
 */
bool insert_mid_shortcut(assoc_array_edit *edit, const walk_result *result)
{
	assoc_array_skip *shortcut = result->wrong_shortcut.shortcut;
	int level = result->wrong_shortcut.level;
	int sc_level = result->wrong_shortcut.sc_level;
	u32 sc_word = result->wrong_shortcut.sc_word;

	int diff_level = round_down(__builtin_ctz(result->wrong_shortcut.dissimilarity), ASSOC_ARRAY_LEVEL_STEP) +
			 round_down(sc_level, ASSOC_ARRAY_KEY_CHUNK_SIZE);

	BUG_ON(shortcut->back && assoc_array_ptr_is_shortcut(shortcut->back));
	edit->stores[0].ptr = link_to(edit->array, shortcut->back, shortcut->parent_slot);
	edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

	assoc_array_fanout_node *new_n0 = new_node();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->count_node = new_n0;

	/*
	 * The shortcut's first level: the one after its parent node's, or 0
	 * for a shortcut at the top, which nothing routes before it.
	 */
	int first_level = shortcut->back ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
	if (diff_level > first_level) {
		assoc_array_skip *before = new_shortcut(diff_level);
		if (!before)
			return false;
		edit->new_meta[1] = assoc_array_shortcut_to_ptr(before);
		before->back = shortcut->back;
		before->parent_slot = shortcut->parent_slot;
		before->target_level = diff_level;
		before->next = assoc_array_node_to_ptr(new_n0);
		int words = key_words_for(diff_level);
		__builtin_memcpy(before->key_words, shortcut->key_words, words * sizeof(u32));
		if (diff_level & ASSOC_ARRAY_KEY_CHUNK_MASK)
			before->key_words[words - 1] &= (u32(1) << (diff_level & ASSOC_ARRAY_KEY_CHUNK_MASK)) - 1;
		new_n0->back = assoc_array_shortcut_to_ptr(before);
		new_n0->parent_slot = 0;
		edit->stores[0].to = assoc_array_shortcut_to_ptr(before);
	} else {
		new_n0->back = shortcut->back;
		new_n0->parent_slot = shortcut->parent_slot;
		edit->stores[0].to = assoc_array_node_to_ptr(new_n0);
	}

	assoc_array_fanout_node *target = assoc_array_ptr_to_node(shortcut->next);
	new_n0->leaf_count = target->leaf_count;

	int sc_slot = segment_at(sc_word, diff_level);
	if (diff_level + ASSOC_ARRAY_LEVEL_STEP < shortcut->target_level) {
		assoc_array_skip *after = static_cast<assoc_array_skip *>(kmalloc(shortcut_size(shortcut), GFP_KERNEL));
		if (!after)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(after);
		__builtin_memcpy(after, shortcut, shortcut_size(shortcut));
		after->back = assoc_array_node_to_ptr(new_n0);
		after->parent_slot = sc_slot;
		new_n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(after);
		edit->stores[1].ptr = &target->back;
		edit->stores[1].to = assoc_array_shortcut_to_ptr(after);
	} else {
		new_n0->slots[sc_slot] = shortcut->next;
		edit->slot_store.ptr = &target->parent_slot;
		edit->slot_store.to = sc_slot;
		edit->stores[1].ptr = &target->back;
		edit->stores[1].to = assoc_array_node_to_ptr(new_n0);
	}

	edit->leaf_slot = &new_n0->slots[sc_slot == 0 ? 1 : 0];
	return true;
}

struct collapse_context {
	assoc_array_fanout_node *node;
	const void *skip_leaf;
	int slot;
};

int collapse_one(const void *leaf, void *data)
{
	auto *c = static_cast<collapse_context *>(data);
	if (leaf == c->skip_leaf)
		return 0;
	BUG_ON(c->slot >= ASSOC_ARRAY_FAN_OUT);
	c->node->slots[c->slot++] = assoc_array_leaf_to_ptr(leaf);
	return 0;
}

/* The node above, passing over a shortcut; null at the top. */
assoc_array_fanout_node *parent_node(const assoc_array_fanout_node *node)
{
	assoc_array_ptr *back = node->back;
	if (back && assoc_array_ptr_is_shortcut(back))
		back = assoc_array_ptr_to_shortcut(back)->back;
	return back ? assoc_array_ptr_to_node(back) : nullptr;
}

/*
 * Copy for garbage collection: the subtree at old_ptr, hung at *link below
 * new_back with the old parent slot.  Kept leaves keep their slots; small
 * subtrees fold into their parent, and a node with nothing but a shortcut
 * gives way to it.  On failure the partial copy stays linked (consistent)
 * for the caller to destroy.
 */
bool gc_copy(assoc_array_ptr *old_ptr, assoc_array_ptr *new_back, assoc_array_ptr **link,
	     bool (*iterator)(void *object, void *data), void *data)
{
	assoc_array_skip *new_sc = nullptr;
	assoc_array_ptr *old_node_ptr = old_ptr;

	if (assoc_array_ptr_is_shortcut(old_ptr)) {
		assoc_array_skip *old_sc = assoc_array_ptr_to_shortcut(old_ptr);
		new_sc = static_cast<assoc_array_skip *>(kmalloc(shortcut_size(old_sc), GFP_KERNEL));
		if (!new_sc)
			return false;
		__builtin_memcpy(new_sc, old_sc, shortcut_size(old_sc));
		new_sc->back = new_back;
		new_sc->next = nullptr;
		old_node_ptr = old_sc->next;
	}

	assoc_array_fanout_node *old_node = assoc_array_ptr_to_node(old_node_ptr);
	assoc_array_fanout_node *node = new_node();
	if (!node) {
		kfree(new_sc);
		return false;
	}
	if (new_sc) {
		new_sc->next = assoc_array_node_to_ptr(node);
		node->back = assoc_array_shortcut_to_ptr(new_sc);
		node->parent_slot = 0;
		*link = assoc_array_shortcut_to_ptr(new_sc);
	} else {
		node->back = new_back;
		node->parent_slot = old_node->parent_slot;
		*link = assoc_array_node_to_ptr(node);
	}

	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *ptr = old_node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_leaf(ptr)) {
			if (iterator(assoc_array_ptr_to_leaf(ptr), data))
				node->slots[slot] = ptr;
		} else if (!gc_copy(ptr, assoc_array_node_to_ptr(node), &node->slots[slot], iterator, data)) {
			return false;
		}
	}

	/* Count, and fold in children small enough to fit. */
	int nr_free = 0;
	node->leaf_count = 0;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *ptr = node->slots[slot];
		if (!ptr)
			nr_free++;
		else if (assoc_array_ptr_is_leaf(ptr))
			node->leaf_count++;
	}
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *ptr = node->slots[slot];
		if (!ptr || assoc_array_ptr_is_leaf(ptr))
			continue;
		if (assoc_array_ptr_is_shortcut(ptr)) {
			assoc_array_fanout_node *child = assoc_array_ptr_to_node(assoc_array_ptr_to_shortcut(ptr)->next);
			BUG_ON(child->leaf_count <= (unsigned long)nr_free + 1);
			node->leaf_count += child->leaf_count;
			continue;
		}
		assoc_array_fanout_node *child = assoc_array_ptr_to_node(ptr);
		node->leaf_count += child->leaf_count;
		if (child->leaf_count > (unsigned long)nr_free + 1)
			continue;
		node->slots[slot] = nullptr;
		nr_free++;
		int to = 0;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			assoc_array_ptr *leaf = child->slots[i];
			if (!leaf)
				continue;
			BUG_ON(assoc_array_ptr_is_meta(leaf));
			while (node->slots[to])
				to++;
			node->slots[to] = leaf;
			nr_free--;
		}
		kfree(child);
	}

	/* A node holding just a shortcut gives way to it. */
	int nr_ptrs = 0, only = -1;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
		if (node->slots[slot]) {
			nr_ptrs++;
			only = slot;
		}
	if (nr_ptrs == 1 && assoc_array_ptr_is_shortcut(node->slots[only])) {
		assoc_array_skip *lower = assoc_array_ptr_to_shortcut(node->slots[only]);
		if (new_sc) {
			lower->back = new_sc->back;
			lower->parent_slot = new_sc->parent_slot;
			kfree(new_sc);
		} else {
			lower->back = node->back;
			lower->parent_slot = node->parent_slot;
		}
		kfree(node);
		*link = assoc_array_shortcut_to_ptr(lower);
		return true;
	}
	if (new_sc && node->leaf_count <= ASSOC_ARRAY_FAN_OUT) {
		node->back = new_sc->back;
		node->parent_slot = new_sc->parent_slot;
		kfree(new_sc);
		*link = assoc_array_node_to_ptr(node);
	}
	return true;
}

void assoc_array_rcu_cleanup(struct rcu_head *head)
{
	assoc_array_edit *edit = container_of(head, assoc_array_edit, rcu);

	if (edit->dead_leaf)
		edit->ops->free_object(edit->dead_leaf);
	for (assoc_array_ptr *meta : edit->excised_meta)
		if (meta)
			kfree(__assoc_array_ptr_to_meta(meta));
	if (edit->excised_subtree) {
		assoc_array_ptr *root = edit->excised_subtree;
		BUG_ON(assoc_array_ptr_is_leaf(root));
		if (assoc_array_ptr_is_node(root))
			assoc_array_ptr_to_node(root)->back = nullptr;
		else
			assoc_array_ptr_to_shortcut(root)->back = nullptr;
		assoc_array_destroy_subtree(root, edit->excised_ops);
	}
	kfree(edit);
}

} // namespace

int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
	assoc_array_ptr *root = load(const_cast<assoc_array *>(array)->root);
	if (!root)
		return 0;
	return subtree_iterate(root, nullptr, iterator, iterator_data);
}

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key)
{
	walk_result result;
	if (assoc_array_walk(array, ops, index_key, &result) != walk_status::terminal_node)
		return nullptr;
	assoc_array_fanout_node *node = result.terminal_node.node;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *ptr = load(node->slots[slot]);
		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			void *leaf = assoc_array_ptr_to_leaf(ptr);
			if (ops->compare_object(leaf, index_key))
				return leaf;
		}
	}
	return nullptr;
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	assoc_array_destroy_subtree(array->root, ops);
	array->root = nullptr;
	array->leaf_count = 0;
}

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key, void *object)
{
	BUG_ON(assoc_array_ptr_is_meta(static_cast<const assoc_array_ptr *>(object)));

	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR<assoc_array_edit>(-ENOMEM);
	edit->leaf = object;
	edit->count_delta = 1;

	walk_result result;
	bool ok = false;
	switch (assoc_array_walk(array, ops, index_key, &result)) {
	case walk_status::tree_empty:
		ok = insert_into_empty_tree(edit);
		break;
	case walk_status::terminal_node:
		ok = insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	case walk_status::wrong_shortcut:
		ok = insert_mid_shortcut(edit, &result);
		break;
	}
	if (!ok)
		return fail_edit(edit);
	return edit;
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object || assoc_array_ptr_is_meta(static_cast<const assoc_array_ptr *>(object)));
	edit->leaf = object;
}

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
					    const void *index_key)
{
	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR<assoc_array_edit>(-ENOMEM);
	edit->count_delta = -1;

	walk_result result;
	if (assoc_array_walk(array, ops, index_key, &result) != walk_status::terminal_node) {
		assoc_array_cancel_edit(edit);
		return nullptr;
	}
	assoc_array_fanout_node *node = result.terminal_node.node;
	int slot;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		assoc_array_ptr *ptr = node->slots[slot];
		if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
			break;
	}
	if (slot >= ASSOC_ARRAY_FAN_OUT) {
		assoc_array_cancel_edit(edit);
		return nullptr;
	}
	BUG_ON(array->leaf_count == 0);

	edit->dead_leaf = assoc_array_ptr_to_leaf(node->slots[slot]);
	edit->stores[0].ptr = &node->slots[slot];
	edit->stores[0].to = nullptr;
	edit->count_node = node;

	if (array->leaf_count == 1) {
		edit->stores[1].ptr = &array->root;
		edit->stores[1].to = nullptr;
		edit->count_node = nullptr;
		edit->excised_subtree = array->root;
		return edit;
	}

	if (node->leaf_count > ASSOC_ARRAY_FAN_OUT + 1)
		return edit;

	/* The subtree may now fit in one node: find the highest such. */
	bool has_meta = false;
	for (assoc_array_ptr *ptr : node->slots)
		if (assoc_array_ptr_is_meta(ptr))
			has_meta = true;
	assoc_array_fanout_node *top = node;
	bool climbed = false;
	for (;;) {
		assoc_array_fanout_node *parent = parent_node(top);
		if (!parent || parent->leaf_count > ASSOC_ARRAY_FAN_OUT + 1)
			break;
		top = parent;
		climbed = true;
	}
	if (!has_meta && !climbed)
		return edit;

	assoc_array_fanout_node *new_n0 = new_node();
	if (!new_n0)
		return fail_edit(edit);
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	new_n0->back = top->back;
	new_n0->parent_slot = top->parent_slot;
	new_n0->leaf_count = top->leaf_count;
	edit->count_node = new_n0;

	collapse_context c = { .node = new_n0, .skip_leaf = edit->dead_leaf, .slot = 0 };
	subtree_iterate(assoc_array_node_to_ptr(top), top->back, collapse_one, &c);
	BUG_ON((unsigned long)c.slot != top->leaf_count - 1);

	edit->stores[1].ptr = link_to(array, top->back, top->parent_slot);
	edit->stores[1].to = assoc_array_node_to_ptr(new_n0);
	edit->excised_subtree = assoc_array_node_to_ptr(top);
	return edit;
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	if (!array->root)
		return nullptr;
	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return ERR_PTR<assoc_array_edit>(-ENOMEM);
	edit->stores[1].ptr = &array->root;
	edit->stores[1].to = nullptr;
	edit->excised_subtree = array->root;
	edit->excised_ops = ops;
	return edit;
}

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	if (edit->leaf_slot) {
		write_barrier();
		publish(*edit->leaf_slot, assoc_array_leaf_to_ptr(edit->leaf));
	}
	if (edit->slot_store.ptr) {
		write_barrier();
		publish(*edit->slot_store.ptr, edit->slot_store.to);
	}
	write_barrier();
	for (assoc_array_ptr **p : edit->backpointer_slots)
		if (p)
			publish(*p, edit->backpointer_value);
	write_barrier();
	for (auto &s : edit->stores)
		if (s.ptr)
			publish(*s.ptr, s.to);

	assoc_array *array = edit->array;
	if (!array->root) {
		array->leaf_count = 0;
	} else if (edit->count_node) {
		assoc_array_fanout_node *node = edit->count_node;
		for (;;) {
			node->leaf_count += edit->count_delta;
			assoc_array_ptr *back = node->back;
			if (!back)
				break;
			if (assoc_array_ptr_is_shortcut(back)) {
				back = assoc_array_ptr_to_shortcut(back)->back;
				if (!back)
					break;
			}
			BUG_ON(!assoc_array_ptr_is_node(back));
			node = assoc_array_ptr_to_node(back);
		}
		array->leaf_count += edit->count_delta;
	}

	call_rcu_sched(&edit->rcu, assoc_array_rcu_cleanup);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	for (assoc_array_ptr *meta : edit->new_meta)
		if (meta)
			kfree(__assoc_array_ptr_to_meta(meta));
	kfree(edit);
}

int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	if (!array->root)
		return 0;
	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return -ENOMEM;
	edit->stores[0].ptr = &array->root;
	edit->excised_subtree = array->root;
	edit->excised_ops = ops;

	assoc_array_ptr *new_root = nullptr;
	if (!gc_copy(array->root, nullptr, &new_root, iterator, iterator_data)) {
		assoc_array_destroy_subtree(new_root, ops);
		kfree(edit);
		return -ENOMEM;
	}

	edit->stores[0].to = new_root;
	assoc_array_apply_edit(edit);

	assoc_array_ptr *top = new_root;
	if (assoc_array_ptr_is_shortcut(top))
		top = assoc_array_ptr_to_shortcut(top)->next;
	array->leaf_count = assoc_array_ptr_to_node(top)->leaf_count;
	return 0;
}
