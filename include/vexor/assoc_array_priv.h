/*
 * The inside of an associative array, for code that walks its nodes
 * itself: the tagged pointers, fan-out nodes and shortcuts.
 *
 * A tree pointer with bit 0 clear is a leaf (the object, or null for an
 * empty slot).  With bit 0 set it is metadata: bit 1 clear a node, set a
 * shortcut; the address is the word with the two bits cleared.
 */
#pragma once

#include <vexor/assoc_array.h>

struct assoc_array_fanout_node {
	struct assoc_array_ptr *back; /* parent node or shortcut; null at the top */
	u8 parent_slot;               /* slot pointing here in the parent node; 0 under a shortcut */
	struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
	unsigned long leaf_count;     /* objects in this subtree */
};

/* A shortcut over a run of levels where every key below agrees. */
struct assoc_array_skip {
	struct assoc_array_ptr *back; /* parent node, or null */
	int parent_slot;
	int target_level;             /* level of the node it leads to, a multiple of 4 */
	struct assoc_array_ptr *next; /* that node */
	u32 key_words[];              /* the key from bit 0 up to target_level; higher bits zero */
};

static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x)
{
	return (uintptr_t)x & 1;
}
static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x)
{
	return !assoc_array_ptr_is_meta(x);
}
static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x)
{
	return ((uintptr_t)x & 3) == 3;
}
static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x)
{
	return ((uintptr_t)x & 3) == 1;
}
static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x)
{
	return (void *)x;
}
static inline void *__assoc_array_ptr_to_meta(const struct assoc_array_ptr *x)
{
	return (void *)((uintptr_t)x & ~(uintptr_t)3);
}
static inline struct assoc_array_fanout_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x)
{
	return static_cast<struct assoc_array_fanout_node *>(__assoc_array_ptr_to_meta(x));
}
static inline struct assoc_array_skip *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x)
{
	return static_cast<struct assoc_array_skip *>(__assoc_array_ptr_to_meta(x));
}
static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p)
{
	return (struct assoc_array_ptr *)p;
}
static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_fanout_node *p)
{
	return (struct assoc_array_ptr *)((uintptr_t)p | 1);
}
static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_skip *p)
{
	return (struct assoc_array_ptr *)((uintptr_t)p | 3);
}
