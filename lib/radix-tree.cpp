/*
 * The radix tree of include/vexor/radix-tree.h.
 *
 * Nodes come from the cache "radix_tree_node", whose constructor zeroes a
 * node once; a node goes back to the cache zeroed again, apart from the
 * words of its RCU head.  Insertions under a spin lock draw nodes from this
 * CPU's reserve (up to 11 nodes, filled by radix_tree_preload).  Readers
 * take heights from the nodes they reach, never from the root, and a top
 * node freed by a shrink to height 0 keeps its only item marked for retry.
 *
 * Relies on the object caches, RCU callbacks, per-CPU variables, the
 * preemption word, the scheduler's cond_resched and CPU-hotplug notifiers.
 */
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/percpu.h>
#include <vexor/radix-tree.h>
#include <vexor/sched.h>
#include <vexor/slab.h>

#ifndef SLAB_RECLAIM_ACCOUNT
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL
#endif

namespace {

/* The root keeps its tags above the allocation flags. */
constexpr unsigned int root_tag_shift = 25;
constexpr gfp_t gfp_flags_mask = (1u << root_tag_shift) - 1;
constexpr int preload_size = RADIX_TREE_MAX_PATH * 2 - 1;

struct radix_tree_preload {
	int nr;
	struct radix_tree_node *nodes; /* linked through private_data */
};

static DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

constinit struct kmem_cache *radix_tree_node_cachep = nullptr;

/* The largest index a tree of each height holds; filled by radix_tree_init. */
constinit u32 height_to_maxindex[RADIX_TREE_MAX_PATH + 1] = {};

inline void *ptr_to_indirect(void *ptr)
{
	return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(ptr) | RADIX_TREE_INDIRECT_PTR);
}

inline struct radix_tree_node *indirect_to_ptr(void *ptr)
{
	return reinterpret_cast<struct radix_tree_node *>(reinterpret_cast<uintptr_t>(ptr) &
							  ~RADIX_TREE_INDIRECT_PTR);
}

inline u32 radix_tree_maxindex(u32 height)
{
	return height_to_maxindex[height];
}

inline void tag_set(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	node->tags[tag][offset / 32] |= 1u << (offset % 32);
}

inline void tag_clear(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	node->tags[tag][offset / 32] &= ~(1u << (offset % 32));
}

inline bool tag_get(const struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	return (node->tags[tag][offset / 32] >> (offset % 32)) & 1;
}

inline bool any_tag_set(const struct radix_tree_node *node, unsigned int tag)
{
	return node->tags[tag][0] | node->tags[tag][1];
}

inline void root_tag_set(struct radix_tree *root, unsigned int tag)
{
	root->gfp_mask |= 1u << (tag + root_tag_shift);
}

inline void root_tag_clear(struct radix_tree *root, unsigned int tag)
{
	root->gfp_mask &= ~(1u << (tag + root_tag_shift));
}

inline void root_tag_clear_all(struct radix_tree *root)
{
	root->gfp_mask &= gfp_flags_mask;
}

inline bool root_tag_get(const struct radix_tree *root, unsigned int tag)
{
	return (root->gfp_mask >> (tag + root_tag_shift)) & 1;
}

/* The next set bit >= offset among the 64 bits of a tag, or 64. */
unsigned int next_tag_bit(const u32 *tags, unsigned int offset)
{
	while (offset < RADIX_TREE_MAP_SIZE) {
		u32 word = tags[offset / 32] & (~0u << (offset % 32));
		if (word)
			return (offset & ~31u) + static_cast<unsigned int>(__builtin_ctz(word));
		offset = (offset & ~31u) + 32;
	}
	return RADIX_TREE_MAP_SIZE;
}

/*
 * A node: from this CPU's reserve when the tree's flags cannot sleep and
 * we are not in interrupt context, else from the cache.
 */
struct radix_tree_node *radix_tree_node_alloc(struct radix_tree *root)
{
	struct radix_tree_node *ret = nullptr;
	gfp_t gfp_mask = root->gfp_mask & gfp_flags_mask;

	if (!(gfp_mask & __GFP_WAIT) && !in_interrupt()) {
		struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr) {
			ret = rtp->nodes;
			rtp->nodes = static_cast<struct radix_tree_node *>(ret->private_data);
			ret->private_data = nullptr;
			rtp->nr--;
		}
	}
	if (!ret)
		ret = static_cast<struct radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));

	BUG_ON(radix_tree_is_indirect_ptr(ret));
	return ret;
}

/* Undoes what a shrink or a deletion leaves, so the cache gets a zero node. */
void radix_tree_node_rcu_free(struct rcu_head *head)
{
	struct radix_tree_node *node = container_of(head, struct radix_tree_node, rcu_head);

	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		tag_clear(node, tag, 0);
	node->slots[0] = nullptr;
	node->count = 0;
	/* Every allocation sets it, but the cache promises zeroed nodes. */
	node->position = 0;
	kmem_cache_free(radix_tree_node_cachep, node);
}

void radix_tree_node_free(struct radix_tree_node *node)
{
	call_rcu_sched(&node->rcu_head, radix_tree_node_rcu_free);
}

void radix_tree_node_ctor(void *arg)
{
	auto *node = static_cast<struct radix_tree_node *>(arg);
	__builtin_memset(arg, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

/* Adds levels on top until index fits. */
int radix_tree_extend(struct radix_tree *root, u32 index)
{
	u32 height = root->height + 1;
	while (index > radix_tree_maxindex(height))
		height++;

	if (!root->rnode) {
		root->height = height;
		return 0;
	}

	do {
		u32 newheight = root->height + 1;
		struct radix_tree_node *node = radix_tree_node_alloc(root);
		if (!node)
			return -ENOMEM;

		/* The new top summarises the old one in its slot 0. */
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (root_tag_get(root, tag))
				tag_set(node, tag, 0);

		BUG_ON(newheight & ~RADIX_TREE_HEIGHT_MASK);
		node->position = newheight;
		node->count = 1;
		node->parent = nullptr;
		void *slot = root->rnode;
		if (newheight > 1) {
			struct radix_tree_node *old = indirect_to_ptr(slot);
			old->parent = node;
			slot = old;
		}
		node->slots[0] = slot;
		rcu_assign_pointer(root->rnode, static_cast<struct radix_tree_node *>(ptr_to_indirect(node)));
		root->height = newheight;
	} while (height > root->height);
	return 0;
}

/* Moves the only child in slot 0 of the top up, level by level. */
void radix_tree_shrink(struct radix_tree *root)
{
	while (root->height > 0) {
		void *top = root->rnode;
		BUG_ON(!radix_tree_is_indirect_ptr(top));
		struct radix_tree_node *to_free = indirect_to_ptr(top);

		if (to_free->count != 1 || !to_free->slots[0])
			break;

		void *slot = to_free->slots[0];
		if (root->height > 1) {
			static_cast<struct radix_tree_node *>(slot)->parent = nullptr;
			slot = ptr_to_indirect(slot);
		}
		root->rnode = static_cast<struct radix_tree_node *>(slot);
		root->height--;

		/*
		 * A reader that reached the old top may still look at its slot 0:
		 * at height 0 the item there must tell it to retry, because the
		 * item now sits in the root, outside any node.
		 */
		if (root->height == 0)
			to_free->slots[0] = ptr_to_indirect(to_free->slots[0]);

		radix_tree_node_free(to_free);
	}
}

/* Calls fn(slot, index) for each candidate from first_index until it returns false. */
template <typename Fn>
void for_each_slot(struct radix_tree *root, u32 first_index, unsigned int flags, Fn fn)
{
	struct radix_tree_cursor iter;
	void **slot;
	radix_tree_for_each_slot_flags(slot, root, &iter, first_index, flags)
		if (!fn(slot, iter.index))
			return;
}

/*
 * One pass of radix_tree_locate_item: from index, down to the first bottom
 * node with anything in it.  Returns the index to continue from (0: done or
 * wrapped).
 */
u32 locate_pass(struct radix_tree_node *slot, void *item, u32 index, u32 *found_index)
{
	u32 height = slot->position & RADIX_TREE_HEIGHT_MASK;
	u32 shift = (height - 1) * RADIX_TREE_MAP_SHIFT;

	for (; height > 1; height--) {
		u32 i = (index >> shift) & RADIX_TREE_MAP_MASK;
		for (;;) {
			if (rcu_dereference_raw(slot->slots[i]))
				break;
			index &= ~((1u << shift) - 1);
			index += 1u << shift;
			if (index == 0)
				return 0;
			i++;
			if (i == RADIX_TREE_MAP_SIZE)
				return index;
		}
		shift -= RADIX_TREE_MAP_SHIFT;
		slot = static_cast<struct radix_tree_node *>(rcu_dereference_raw(slot->slots[i]));
		if (!slot)
			return index;
	}

	for (u32 i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		if (rcu_dereference_raw(slot->slots[i]) == item) {
			*found_index = index + i;
			return 0;
		}
	}
	return index + RADIX_TREE_MAP_SIZE;
}

/* A CPU that went away leaves its reserve to the cache. */
int radix_tree_callback(struct notifier *nfb, unsigned long action, void *hcpu)
{
	unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(hcpu));

	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
		while (rtp->nr) {
			struct radix_tree_node *node = rtp->nodes;
			rtp->nodes = static_cast<struct radix_tree_node *>(node->private_data);
			kmem_cache_free(radix_tree_node_cachep, node);
			rtp->nr--;
		}
	}
	return NOTIFY_OK;
}

constinit struct notifier radix_tree_nb = { .callback = radix_tree_callback, .next = nullptr, .priority = 0 };

u32 maxindex_of(u32 height)
{
	u32 width = height * RADIX_TREE_MAP_SHIFT;
	if (width >= 32)
		return ~0u;
	return width ? (1u << width) - 1 : 0;
}

} // namespace

void __init radix_tree_init(void)
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
	for (u32 i = 0; i < ARRAY_SIZE(height_to_maxindex); i++)
		height_to_maxindex[i] = maxindex_of(i);
	register_cpu_notifier(&radix_tree_nb);
}

/*
 * Fills this CPU's reserve.  On success returns 0 with preemption
 * disabled (radix_tree_preload_end ends it); -ENOMEM otherwise, with the
 * nodes gathered so far kept.
 */
int __radix_tree_preload(gfp_t gfp_mask)
{
	preempt_disable();
	struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < preload_size) {
		preempt_enable();
		auto *node = static_cast<struct radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
		if (!node)
			return -ENOMEM;
		preempt_disable();
		/* The allocation may have slept and moved us: look again. */
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr < preload_size) {
			node->private_data = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
	WARN_ON_ONCE(!(gfp_mask & __GFP_WAIT));
	return __radix_tree_preload(gfp_mask);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfp_mask & __GFP_WAIT)
		return __radix_tree_preload(gfp_mask);
	/* Nothing to gain without sleeping; keep the end call balanced. */
	preempt_disable();
	return 0;
}

int __radix_tree_create(struct radix_tree *root, u32 index, struct radix_tree_node **nodep, void ***slotp)
{
	if (index > radix_tree_maxindex(root->height)) {
		int error = radix_tree_extend(root, index);
		if (error)
			return error;
	}

	struct radix_tree_node *slot = indirect_to_ptr(root->rnode);
	struct radix_tree_node *node = nullptr;
	u32 height = root->height;
	u32 shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	u32 offset = 0;

	while (height > 0) {
		if (!slot) {
			slot = radix_tree_node_alloc(root);
			if (!slot)
				return -ENOMEM;
			slot->position = height;
			slot->parent = node;
			if (node) {
				rcu_assign_pointer(node->slots[offset], static_cast<void *>(slot));
				node->count++;
				slot->position |= offset << RADIX_TREE_HEIGHT_SHIFT;
			} else {
				rcu_assign_pointer(root->rnode, static_cast<struct radix_tree_node *>(ptr_to_indirect(slot)));
			}
		}
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		node = slot;
		slot = static_cast<struct radix_tree_node *>(node->slots[offset]);
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = node ? node->slots + offset : reinterpret_cast<void **>(&root->rnode);
	return 0;
}

int radix_tree_insert(struct radix_tree *root, u32 index, void *item)
{
	struct radix_tree_node *node;
	void **slot;

	BUG_ON(radix_tree_is_indirect_ptr(item));

	int error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;
	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);

	if (node) {
		node->count++;
		BUG_ON(tag_get(node, 0, index & RADIX_TREE_MAP_MASK));
		BUG_ON(tag_get(node, 1, index & RADIX_TREE_MAP_MASK));
	} else {
		BUG_ON(root_tag_get(root, 0));
		BUG_ON(root_tag_get(root, 1));
	}
	return 0;
}

/* Safe under the RCU read lock: the height comes from the top node read. */
void *__radix_tree_lookup(struct radix_tree *root, u32 index, struct radix_tree_node **nodep, void ***slotp)
{
	void *rnode = rcu_dereference_raw(root->rnode);
	if (!rnode)
		return nullptr;

	if (!radix_tree_is_indirect_ptr(rnode)) {
		if (index > 0)
			return nullptr;
		if (nodep)
			*nodep = nullptr;
		if (slotp)
			*slotp = reinterpret_cast<void **>(&root->rnode);
		return rnode;
	}

	struct radix_tree_node *node = indirect_to_ptr(rnode);
	struct radix_tree_node *parent;
	u32 height = node->position & RADIX_TREE_HEIGHT_MASK;
	if (index > radix_tree_maxindex(height))
		return nullptr;

	u32 shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	void **slot;
	void *entry;
	do {
		parent = node;
		slot = parent->slots + ((index >> shift) & RADIX_TREE_MAP_MASK);
		entry = rcu_dereference_raw(*slot);
		if (!entry)
			return nullptr;
		node = static_cast<struct radix_tree_node *>(entry);
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	} while (height > 0);

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return entry;
}

void **radix_tree_lookup_slot(struct radix_tree *root, u32 index)
{
	void **slot;
	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void *radix_tree_lookup(struct radix_tree *root, u32 index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void *radix_tree_tag_set(struct radix_tree *root, u32 index, unsigned int tag)
{
	u32 height = root->height;
	BUG_ON(index > radix_tree_maxindex(height));

	void *slot = indirect_to_ptr(root->rnode);
	u32 shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	while (height > 0) {
		auto *node = static_cast<struct radix_tree_node *>(slot);
		u32 offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (!tag_get(node, tag, offset))
			tag_set(node, tag, offset);
		slot = node->slots[offset];
		BUG_ON(!slot);
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}

	if (slot && !root_tag_get(root, tag))
		root_tag_set(root, tag);
	return slot;
}

void *radix_tree_tag_clear(struct radix_tree *root, u32 index, unsigned int tag)
{
	u32 height = root->height;
	if (index > radix_tree_maxindex(height))
		return nullptr;

	struct radix_tree_node *node = nullptr;
	void *slot = indirect_to_ptr(root->rnode);
	u32 shift = height * RADIX_TREE_MAP_SHIFT;
	u32 offset = 0;
	while (shift) {
		if (!slot)
			return nullptr;
		shift -= RADIX_TREE_MAP_SHIFT;
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		node = static_cast<struct radix_tree_node *>(slot);
		slot = node->slots[offset];
	}
	if (!slot)
		return nullptr;

	/* Clear the summaries upward while a node has no other item so tagged. */
	while (node) {
		if (!tag_get(node, tag, offset))
			return slot;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return slot;
		index >>= RADIX_TREE_MAP_SHIFT;
		offset = index & RADIX_TREE_MAP_MASK;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
	return slot;
}

int radix_tree_tag_get(struct radix_tree *root, u32 index, unsigned int tag)
{
	if (!root_tag_get(root, tag))
		return 0;

	void *rnode = rcu_dereference_raw(root->rnode);
	if (!rnode)
		return 0;
	if (!radix_tree_is_indirect_ptr(rnode))
		return index == 0;

	struct radix_tree_node *node = indirect_to_ptr(rnode);
	u32 height = node->position & RADIX_TREE_HEIGHT_MASK;
	if (index > radix_tree_maxindex(height))
		return 0;

	u32 shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	for (;;) {
		if (!node)
			return 0;
		u32 offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (!tag_get(node, tag, offset))
			return 0;
		if (height == 1)
			return 1;
		node = static_cast<struct radix_tree_node *>(rcu_dereference_raw(node->slots[offset]));
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
}

int radix_tree_tagged(struct radix_tree *root, unsigned int tag)
{
	return root_tag_get(root, tag);
}

u32 radix_tree_range_tag_if_tagged(struct radix_tree *root, u32 *first_indexp, u32 last_index, u32 nr_to_tag,
				   unsigned int iftag, unsigned int settag)
{
	u32 height = root->height;
	u32 tagged = 0;
	u32 index = *first_indexp;

	if (last_index > radix_tree_maxindex(height))
		last_index = radix_tree_maxindex(height);
	if (index > last_index || !nr_to_tag)
		return 0;
	if (!root_tag_get(root, iftag)) {
		*first_indexp = last_index + 1;
		return 0;
	}
	if (height == 0) {
		*first_indexp = last_index + 1;
		root_tag_set(root, settag);
		return 1;
	}

	u32 shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	struct radix_tree_node *slot = indirect_to_ptr(root->rnode);
	struct radix_tree_node *node = nullptr;

	for (;;) {
		u32 offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (slot->slots[offset] && tag_get(slot, iftag, offset)) {
			if (shift) {
				shift -= RADIX_TREE_MAP_SHIFT;
				node = slot;
				slot = static_cast<struct radix_tree_node *>(slot->slots[offset]);
				continue;
			}

			tagged++;
			tag_set(slot, settag, offset);

			/* Tag the path up, once per freshly reached bottom node. */
			u32 upindex = index;
			while (node) {
				upindex >>= RADIX_TREE_MAP_SHIFT;
				offset = upindex & RADIX_TREE_MAP_MASK;
				if (tag_get(node, settag, offset))
					break;
				tag_set(node, settag, offset);
				node = node->parent;
			}
			node = nullptr;
		}

		index = ((index >> shift) + 1) << shift;
		if (index > last_index || !index)
			break;
		if (tagged >= nr_to_tag)
			break;
		while (((index >> shift) & RADIX_TREE_MAP_MASK) == 0) {
			/* This node is done; last_index lies in the tree, so a parent exists. */
			slot = slot->parent;
			shift += RADIX_TREE_MAP_SHIFT;
		}
	}

	if (tagged > 0)
		root_tag_set(root, settag);
	*first_indexp = index;
	return tagged;
}

void **radix_tree_next_chunk(struct radix_tree *root, struct radix_tree_cursor *iter, unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return nullptr;

	u32 index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

	void *rnode = rcu_dereference_raw(root->rnode);
	if (!rnode)
		return nullptr;
	if (!radix_tree_is_indirect_ptr(rnode)) {
		if (index)
			return nullptr;
		iter->index = 0;
		iter->next_index = 1;
		iter->tags = 1;
		return reinterpret_cast<void **>(&root->rnode);
	}
	struct radix_tree_node *top = indirect_to_ptr(rnode);
	struct radix_tree_node *node;
	u32 shift;
	u32 offset;

restart:
	shift = ((top->position & RADIX_TREE_HEIGHT_MASK) - 1) * RADIX_TREE_MAP_SHIFT;
	offset = static_cast<u32>(static_cast<u64>(index) >> shift);
	if (offset >= RADIX_TREE_MAP_SIZE)
		return nullptr;
	node = top;

	for (;;) {
		bool hole = (flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset)
							     : !rcu_dereference_raw(node->slots[offset]);
		if (hole) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;
			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = next_tag_bit(node->tags[tag], offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE)
					if (rcu_dereference_raw(node->slots[offset]))
						break;
			}
			u64 span = static_cast<u64>(RADIX_TREE_MAP_SIZE) << shift;
			u64 next = (static_cast<u64>(index) & ~(span - 1)) + (static_cast<u64>(offset) << shift);
			if (next == 0 || next > 0xffffffffull)
				return nullptr;
			index = static_cast<u32>(next);
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
		}
		if (!shift)
			break;
		/* A child removed under us sends the walk back to the top. */
		node = static_cast<struct radix_tree_node *>(rcu_dereference_raw(node->slots[offset]));
		if (!node)
			goto restart;
		shift -= RADIX_TREE_MAP_SHIFT;
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
	}

	iter->index = index;
	iter->next_index = (index | RADIX_TREE_MAP_MASK) + 1;
	if (flags & RADIX_TREE_ITER_TAGGED) {
		u32 tag_word = offset / 32;
		u32 tag_bit = offset % 32;
		iter->tags = node->tags[tag][tag_word] >> tag_bit;
		if (tag_word == 0) {
			/* Bits of the second word come in; a chunk is one word of tags. */
			if (tag_bit)
				iter->tags |= node->tags[tag][1] << (32 - tag_bit);
			iter->next_index = index + 32;
		}
	}
	return node->slots + offset;
}

unsigned int radix_tree_gang_lookup(struct radix_tree *root, void **results, u32 first_index,
				    unsigned int max_items)
{
	unsigned int ret = 0;
	if (!max_items)
		return 0;
	for_each_slot(root, first_index, 0, [&](void **slot, u32) {
		void *item = indirect_to_ptr(rcu_dereference_raw(*slot));
		if (!item)
			return true;
		results[ret] = item;
		return ++ret < max_items;
	});
	return ret;
}

unsigned int radix_tree_gang_lookup_slot(struct radix_tree *root, void ***results, u32 *indices, u32 first_index,
					 unsigned int max_items)
{
	unsigned int ret = 0;
	if (!max_items)
		return 0;
	for_each_slot(root, first_index, 0, [&](void **slot, u32 index) {
		results[ret] = slot;
		if (indices)
			indices[ret] = index;
		return ++ret < max_items;
	});
	return ret;
}

unsigned int radix_tree_gang_lookup_tag(struct radix_tree *root, void **results, u32 first_index,
					unsigned int max_items, unsigned int tag)
{
	unsigned int ret = 0;
	if (!max_items)
		return 0;
	for_each_slot(root, first_index, RADIX_TREE_ITER_TAGGED | tag, [&](void **slot, u32) {
		void *item = indirect_to_ptr(rcu_dereference_raw(*slot));
		if (!item)
			return true;
		results[ret] = item;
		return ++ret < max_items;
	});
	return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree *root, void ***results, u32 first_index,
					     unsigned int max_items, unsigned int tag)
{
	unsigned int ret = 0;
	if (!max_items)
		return 0;
	for_each_slot(root, first_index, RADIX_TREE_ITER_TAGGED | tag, [&](void **slot, u32) {
		results[ret] = slot;
		return ++ret < max_items;
	});
	return ret;
}

u32 radix_tree_locate_item(struct radix_tree *root, void *item)
{
	u32 cur_index = 0;
	u32 found_index = ~0u;
	u32 max_index;

	do {
		rcu_read_lock();
		void *rnode = rcu_dereference_raw(root->rnode);
		if (!radix_tree_is_indirect_ptr(rnode)) {
			rcu_read_unlock();
			if (rnode && rnode == item)
				found_index = 0;
			break;
		}
		struct radix_tree_node *node = indirect_to_ptr(rnode);
		max_index = radix_tree_maxindex(node->position & RADIX_TREE_HEIGHT_MASK);
		if (cur_index > max_index) {
			rcu_read_unlock();
			break;
		}
		cur_index = locate_pass(node, item, cur_index, &found_index);
		rcu_read_unlock();
		cond_resched();
	} while (cur_index != 0 && cur_index <= max_index);

	return found_index;
}

bool __radix_tree_delete_node(struct radix_tree *root, struct radix_tree_node *node)
{
	bool deleted = false;

	do {
		if (node->count) {
			if (node == indirect_to_ptr(root->rnode)) {
				radix_tree_shrink(root);
				if (root->height == 0)
					deleted = true;
			}
			return deleted;
		}

		struct radix_tree_node *parent = node->parent;
		if (parent) {
			u32 offset = node->position >> RADIX_TREE_HEIGHT_SHIFT;
			parent->slots[offset] = nullptr;
			parent->count--;
		} else {
			root_tag_clear_all(root);
			root->height = 0;
			root->rnode = nullptr;
		}
		radix_tree_node_free(node);
		deleted = true;
		node = parent;
	} while (node);

	return deleted;
}

void *radix_tree_delete_item(struct radix_tree *root, u32 index, void *item)
{
	struct radix_tree_node *node;
	void **slot;

	void *entry = __radix_tree_lookup(root, index, &node, &slot);
	if (!entry)
		return nullptr;
	if (item && entry != item)
		return nullptr;

	if (!node) {
		root_tag_clear_all(root);
		root->rnode = nullptr;
		return entry;
	}

	u32 offset = index & RADIX_TREE_MAP_MASK;
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		if (tag_get(node, tag, offset))
			(void)radix_tree_tag_clear(root, index, tag);

	node->slots[offset] = nullptr;
	node->count--;
	(void)__radix_tree_delete_node(root, node);
	return entry;
}

void *radix_tree_delete(struct radix_tree *root, u32 index)
{
	return radix_tree_delete_item(root, index, nullptr);
}
