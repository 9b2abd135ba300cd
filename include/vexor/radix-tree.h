/*
 * Radix tree: maps a 32-bit index to a pointer-sized item through nodes of
 * 64 slots, with three tags per item summarised up the tree.
 *
 * Writers are serialised by the tree's user.  Lookups, tag reads, chunk
 * iteration and the gang lookups may run under the RCU read lock beside a
 * writer: every node and item is published after a write barrier, and
 * nodes are freed after a grace period.  A slot value with bit 0 set tells
 * such a reader to retry; bit 1 is the user's (value entries).
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/gfp.h>
#include <vexor/list.h>
#include <vexor/preempt.h>
#include <vexor/rcupdate.h>
#include <vexor/types.h>

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1u << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_TAG_WORDS (RADIX_TREE_MAP_SIZE / 32)
#define RADIX_TREE_MAX_PATH 6
#define RADIX_TREE_HEIGHT_SHIFT 7
#define RADIX_TREE_HEIGHT_MASK ((1u << RADIX_TREE_HEIGHT_SHIFT) - 1)

#define RADIX_TREE_INDIRECT_PTR 1ul      /* rnode: a node; slot: retry */
#define RADIX_TREE_EXCEPTIONAL_ENTRY 2ul /* the user's value entries */
#define RADIX_TREE_RETRY ((void *)RADIX_TREE_INDIRECT_PTR)

struct radix_tree_node {
	u32 position;                 /* bits 0-6 height, 7 up offset in parent */
	u32 count;                    /* bits 0-6 non-null slots; the rest the user's */
	union {
		struct {
			struct radix_tree_node *parent;
			void *private_data;
		};
		struct rcu_head rcu_head;
	};
	struct list_head private_list;
	void *slots[RADIX_TREE_MAP_SIZE];
	u32 tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_WORDS];
};

/* gfp_mask bits 25-27: the root tags. */
struct radix_tree {
	u32 height;
	gfp_t gfp_mask;
	struct radix_tree_node *rnode;
};

#define RADIX_TREE_INIT(mask) { .height = 0, .gfp_mask = (mask), .rnode = nullptr }

static inline void INIT_RADIX_TREE(struct radix_tree *root, gfp_t mask)
{
	root->height = 0;
	root->gfp_mask = mask;
	root->rnode = nullptr;
}

/* A chunk of candidate slots handed out by radix_tree_next_chunk. */
struct radix_tree_cursor {
	u32 index;
	u32 next_index;
	u32 tags;
};

#define RADIX_TREE_ITER_TAG_MASK 0x00ffu
#define RADIX_TREE_ITER_TAGGED   0x0100u
#define RADIX_TREE_ITER_CONTIG   0x0200u

static inline bool radix_tree_is_indirect_ptr(const void *ptr)
{
	return reinterpret_cast<uintptr_t>(ptr) & RADIX_TREE_INDIRECT_PTR;
}

/* Called under the RCU read lock: a slot's value, to be tested for retry. */
static inline void *radix_tree_deref_slot(void **pslot)
{
	return rcu_dereference_raw(*pslot);
}

static inline bool radix_tree_deref_retry(const void *arg)
{
	return unlikely(reinterpret_cast<uintptr_t>(arg) & RADIX_TREE_INDIRECT_PTR);
}

static inline bool radix_tree_exceptional_entry(const void *arg)
{
	return reinterpret_cast<uintptr_t>(arg) & RADIX_TREE_EXCEPTIONAL_ENTRY;
}

/* Called with the tree's lock held: the item must have bit 0 clear. */
static inline void radix_tree_replace_slot(void **pslot, void *item)
{
	rcu_assign_pointer(*pslot, item);
}

#ifdef __cplusplus
extern "C" {
#endif

void radix_tree_init(void);
[[nodiscard]] int __radix_tree_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp_mask);

[[nodiscard]] int __radix_tree_create(struct radix_tree *root, u32 index, struct radix_tree_node **nodep,
				      void ***slotp);
[[nodiscard]] int radix_tree_insert(struct radix_tree *root, u32 index, void *item);
void *__radix_tree_lookup(struct radix_tree *root, u32 index, struct radix_tree_node **nodep, void ***slotp);
void **radix_tree_lookup_slot(struct radix_tree *root, u32 index);
void *radix_tree_lookup(struct radix_tree *root, u32 index);

void *radix_tree_tag_set(struct radix_tree *root, u32 index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree *root, u32 index, unsigned int tag);
int radix_tree_tag_get(struct radix_tree *root, u32 index, unsigned int tag);
int radix_tree_tagged(struct radix_tree *root, unsigned int tag);
u32 radix_tree_range_tag_if_tagged(struct radix_tree *root, u32 *first_indexp, u32 last_index, u32 nr_to_tag,
				   unsigned int iftag, unsigned int settag);

void **radix_tree_next_chunk(struct radix_tree *root, struct radix_tree_cursor *iter, unsigned int flags);
unsigned int radix_tree_gang_lookup(struct radix_tree *root, void **results, u32 first_index,
				    unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(struct radix_tree *root, void ***results, u32 *indices, u32 first_index,
					 unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(struct radix_tree *root, void **results, u32 first_index,
					unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree *root, void ***results, u32 first_index,
					     unsigned int max_items, unsigned int tag);
u32 radix_tree_locate_item(struct radix_tree *root, void *item);

void *radix_tree_delete_item(struct radix_tree *root, u32 index, void *item);
void *radix_tree_delete(struct radix_tree *root, u32 index);
bool __radix_tree_delete_node(struct radix_tree *root, struct radix_tree_node *node);

#ifdef __cplusplus
}
#endif

/*
 * Stepping within the chunk that radix_tree_next_chunk handed out: the next
 * candidate slot, or null when the chunk is used up (then ask for the next
 * chunk).  Untagged walks skip empty slots; in a contiguous walk a hole
 * ends the walk.  Safe under the RCU read lock.
 */
static inline void **radix_tree_next_slot(void **slot, struct radix_tree_cursor *iter, unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (iter->tags & 1) {
			iter->index++;
			return slot + 1;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG) && iter->tags) {
			unsigned int offset = static_cast<unsigned int>(__builtin_ctz(iter->tags));
			iter->tags >>= offset;
			iter->index += offset + 1;
			return slot + offset + 1;
		}
	} else {
		u32 size = iter->next_index - iter->index - 1;
		while (size--) {
			slot++;
			iter->index++;
			if (rcu_dereference_raw(*slot))
				return slot;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				iter->next_index = 0;
				break;
			}
		}
	}
	return nullptr;
}

/* Starts a walk at index start. */
static inline void **radix_tree_iter_init(struct radix_tree_cursor *iter, u32 start)
{
	iter->index = 0;
	iter->next_index = start;
	iter->tags = 0;
	return nullptr;
}

/* Walks the slots from start in ascending order; flags as for radix_tree_next_chunk. */
#define radix_tree_for_each_slot_flags(slot, root, iter, start, flags)                 \
	for (slot = radix_tree_iter_init(iter, start);                                  \
	     slot || (slot = radix_tree_next_chunk(root, iter, flags));                 \
	     slot = radix_tree_next_slot(slot, iter, flags))

#define radix_tree_for_each_slot(slot, root, iter, start) \
	radix_tree_for_each_slot_flags(slot, root, iter, start, 0)
#define radix_tree_for_each_contig(slot, root, iter, start) \
	radix_tree_for_each_slot_flags(slot, root, iter, start, RADIX_TREE_ITER_CONTIG)
#define radix_tree_for_each_tagged(slot, root, iter, start, tag) \
	radix_tree_for_each_slot_flags(slot, root, iter, start, RADIX_TREE_ITER_TAGGED | (tag))

/* Ends the section that a successful preload began. */
static inline void radix_tree_preload_end(void)
{
	preempt_enable();
}
