/*
 * The idr and ida allocators of include/vexor/idr.h.
 *
 * Layers come from "idr_layer_cache", zero-filled.  An idr falls back on
 * this CPU's reserve (filled by idr_preload) when the cache cannot give a
 * layer without sleeping; an ida takes layers only from its idr's own free
 * list (filled by ida_pre_get), so its allocation never allocates.  Higher
 * layers keep a full-subtree bit per slot so the search for a free id skips
 * full subtrees.  Every pointer readers follow is stored after a write
 * barrier, and layers are freed through call_rcu_sched.
 *
 * Relies on the object caches, the general allocator, RCU callbacks,
 * per-CPU variables, the preemption word and the scheduler's cond_resched.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/idr.h>
#include <vexor/init.h>
#include <vexor/percpu.h>
#include <vexor/preempt.h>
#include <vexor/sched.h>
#include <vexor/slab.h>

namespace {

constinit struct kmem_cache *idr_layer_cache = nullptr;

/* This CPU's spare layers, linked through slot 0. */
static DEFINE_PER_CPU(struct idr_layer *, idr_preload_head);
static DEFINE_PER_CPU(int, idr_preload_cnt);

/* Serialises every user of ida_simple_get and ida_simple_remove. */
constinit raw_spinlock_t simple_ida_lock = __RAW_SPIN_LOCK_UNLOCKED(simple_ida_lock);

constexpr int idr_bitmap_words = IDR_SIZE / 32;

/* Bits of 32-bit word arrays; the layouts are fixed, so not unsigned long. */
inline bool test_word_bit(int n, const u32 *map)
{
	return (map[n / 32] >> (n % 32)) & 1;
}

inline void set_word_bit(int n, u32 *map)
{
	map[n / 32] |= 1u << (n % 32);
}

inline void clear_word_bit(int n, u32 *map)
{
	map[n / 32] &= ~(1u << (n % 32));
}

/* The first clear bit >= offset among size bits, or size. */
int find_next_zero(const u32 *map, int size, int offset)
{
	for (int i = offset; i < size;) {
		u32 word = ~map[i / 32] & (~0u << (i % 32));
		if (word) {
			int bit = (i & ~31) + __builtin_ctz(word);
			return bit < size ? bit : size;
		}
		i = (i & ~31) + 32;
	}
	return size;
}

inline bool layer_bitmap_full(const struct idr_layer *p)
{
	for (int i = 0; i < idr_bitmap_words; i++)
		if (p->bitmap[i] != ~0u)
			return false;
	return true;
}

inline void layer_bitmap_clear(struct idr_layer *p)
{
	for (int i = 0; i < idr_bitmap_words; i++)
		p->bitmap[i] = 0;
}

inline int fls32(unsigned int x)
{
	return x ? 32 - __builtin_clz(x) : 0;
}

/* The largest id that a tree of layers levels can hold. */
inline int idr_max(int layers)
{
	int bits = layers * IDR_BITS;
	if (bits > MAX_IDR_SHIFT)
		bits = MAX_IDR_SHIFT;
	return static_cast<int>((1u << bits) - 1);
}

/* Mask of the id bits above the span of a layer at distance layer. */
inline int idr_layer_prefix_mask(int layer)
{
	return ~idr_max(layer + 1);
}

struct idr_layer *get_from_free_list(struct idr *idp)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&idp->lock, flags);
	struct idr_layer *p = idp->free_list;
	if (p) {
		idp->free_list = static_cast<struct idr_layer *>(p->slots[0]);
		idp->free_count--;
		p->slots[0] = nullptr;
	}
	raw_spin_unlock_irqrestore(&idp->lock, flags);
	return p;
}

/*
 * A zero-filled layer: for an ida only from its idr's free list; for an
 * idr from the cache without a failure warning, then from this CPU's
 * reserve, then from the cache again with warnings.
 */
struct idr_layer *idr_layer_alloc(gfp_t gfp_mask, struct idr *layer_idr)
{
	if (layer_idr)
		return get_from_free_list(layer_idr);

	auto *p = static_cast<struct idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask | __GFP_NOWARN));
	if (p)
		return p;

	if (!in_interrupt()) {
		preempt_disable();
		struct idr_layer **head = this_cpu_ptr(&idr_preload_head);
		p = *head;
		if (p) {
			*head = static_cast<struct idr_layer *>(p->slots[0]);
			(*this_cpu_ptr(&idr_preload_cnt))--;
			p->slots[0] = nullptr;
		}
		preempt_enable();
		if (p)
			return p;
	}
	return static_cast<struct idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
}

void idr_layer_rcu_free(struct rcu_head *head)
{
	kmem_cache_free(idr_layer_cache, container_of(head, struct idr_layer, rcu_head));
}

void free_layer(struct idr *idp, struct idr_layer *p)
{
	if (idp->hint == p)
		idp->hint = nullptr;
	call_rcu_sched(&p->rcu_head, idr_layer_rcu_free);
}

void __move_to_free_list(struct idr *idp, struct idr_layer *p) __requires(idp->lock)
{
	p->slots[0] = idp->free_list;
	idp->free_list = p;
	idp->free_count++;
}

void move_to_free_list(struct idr *idp, struct idr_layer *p)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&idp->lock, flags);
	__move_to_free_list(idp, p);
	raw_spin_unlock_irqrestore(&idp->lock, flags);
}

/*
 * Sets the leaf bit of id and, while a layer becomes entirely full, the
 * bit of its slot in the layer above.  pa[] holds the path, pa[0] the leaf.
 */
void idr_mark_full(struct idr_layer **pa, int id)
{
	struct idr_layer *p = pa[0];
	int l = 0;

	set_word_bit(id & IDR_MASK, p->bitmap);
	while (layer_bitmap_full(p)) {
		p = pa[++l];
		if (!p)
			break;
		id >>= IDR_BITS;
		set_word_bit(id & IDR_MASK, p->bitmap);
	}
}

/*
 * Descends from the top to the lowest free id >= *starting_id, creating
 * missing layers.  Returns the id with pa[] filled, -EAGAIN with
 * *starting_id advanced when the tree must grow, -ENOSPC or -ENOMEM.
 */
int sub_alloc(struct idr *idp, int *starting_id, struct idr_layer **pa, gfp_t gfp_mask,
	      struct idr *layer_idr)
{
	unsigned int id = static_cast<unsigned int>(*starting_id);
	struct idr_layer *p;
	int l;

restart:
	p = idp->top;
	l = idp->layers;
	pa[l--] = nullptr;
	for (;;) {
		int n = (id >> (IDR_BITS * l)) & IDR_MASK;
		int m = find_next_zero(p->bitmap, IDR_SIZE, n);
		if (m == IDR_SIZE) {
			/* Full from n on: try the next subtree of the parent. */
			l++;
			unsigned int oid = id;
			id = static_cast<unsigned int>((static_cast<u64>(id) | ((1ull << (IDR_BITS * l)) - 1)) + 1);
			if (id >= MAX_IDR_BIT || id == 0)
				return -ENOSPC;
			if (static_cast<int>(id) > idr_max(idp->layers)) {
				*starting_id = static_cast<int>(id);
				return -EAGAIN;
			}
			p = pa[l];
			BUG_ON(!p);
			int sh = IDR_BITS * (l + 1);
			if (static_cast<u64>(oid) >> sh == static_cast<u64>(id) >> sh)
				continue;
			goto restart;
		}
		if (m != n) {
			int sh = IDR_BITS * l;
			id = ((id >> sh) ^ static_cast<unsigned int>(n) ^ static_cast<unsigned int>(m)) << sh;
		}
		if (id >= MAX_IDR_BIT)
			return -ENOSPC;
		if (l == 0)
			break;
		if (!p->slots[m]) {
			struct idr_layer *layer = idr_layer_alloc(gfp_mask, layer_idr);
			if (!layer)
				return -ENOMEM;
			layer->layer = l - 1;
			layer->prefix = static_cast<int>(id) & idr_layer_prefix_mask(layer->layer);
			rcu_assign_pointer(p->slots[m], static_cast<void *>(layer));
			p->count++;
		}
		pa[l--] = p;
		p = static_cast<struct idr_layer *>(p->slots[m]);
	}
	pa[l] = p;
	return static_cast<int>(id);
}

/*
 * Finds the lowest free id >= starting_id, growing the tree as needed;
 * pa[] receives the layer of each level.  Returns the id, -ENOSPC or
 * -ENOMEM.  layer_idr: the ida's idr whose free list supplies the layers.
 */
int idr_get_empty_slot(struct idr *idp, int starting_id, struct idr_layer **pa, gfp_t gfp_mask,
		       struct idr *layer_idr)
{
	struct idr_layer *p, *layer;
	int layers, v, id = starting_id;

build_up:
	p = idp->top;
	layers = idp->layers;
	if (unlikely(!p)) {
		p = idr_layer_alloc(gfp_mask, layer_idr);
		if (!p)
			return -ENOMEM;
		p->layer = 0;
		layers = 1;
	}
	while (id > idr_max(layers)) {
		layers++;
		if (!p->count) {
			/* An empty top needs no new layer above it. */
			WARN_ON_ONCE(p->prefix);
			p->layer++;
			continue;
		}
		layer = idr_layer_alloc(gfp_mask, layer_idr);
		if (!layer) {
			/* Take apart the levels not yet published; keep them as spares. */
			unsigned long flags;
			raw_spin_lock_irqsave(&idp->lock, flags);
			for (layer = p; p && p != idp->top; layer = p) {
				p = static_cast<struct idr_layer *>(p->slots[0]);
				layer->slots[0] = nullptr;
				layer->count = 0;
				layer_bitmap_clear(layer);
				__move_to_free_list(idp, layer);
			}
			raw_spin_unlock_irqrestore(&idp->lock, flags);
			return -ENOMEM;
		}
		layer->slots[0] = p;
		layer->count = 1;
		layer->layer = layers - 1;
		layer->prefix = id & idr_layer_prefix_mask(layer->layer);
		if (layer_bitmap_full(p))
			set_word_bit(0, layer->bitmap);
		p = layer;
	}
	rcu_assign_pointer(idp->top, p);
	idp->layers = layers;
	v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
	if (v == -EAGAIN)
		goto build_up;
	return v;
}

/* Stores ptr under id in the leaf pa[0] and marks the id allocated. */
void idr_fill_slot(struct idr *idp, void *ptr, int id, struct idr_layer **pa)
{
	rcu_assign_pointer(idp->hint, pa[0]);
	rcu_assign_pointer(pa[0]->slots[id & IDR_MASK], ptr);
	pa[0]->count++;
	idr_mark_full(pa, id);
}

void idr_remove_warning(int id)
{
	WARN(1, "idr_remove called for id=%d which is not allocated.\n", id);
}

/*
 * Frees id: clears the full bits on the path, the leaf's bit and slot, and
 * frees every layer that becomes empty, from the leaf upward.
 */
void sub_remove(struct idr *idp, int id)
{
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];
	int off[MAX_IDR_LEVEL + 1];
	struct idr_layer *p = idp->top;
	int depth = 0;
	int shift = (idp->layers - 1) * IDR_BITS;

	while (shift > 0 && p) {
		int n = (id >> shift) & IDR_MASK;
		clear_word_bit(n, p->bitmap);
		pa[depth] = p;
		off[depth++] = n;
		p = static_cast<struct idr_layer *>(p->slots[n]);
		shift -= IDR_BITS;
	}
	int n = id & IDR_MASK;
	if (unlikely(!p || !test_word_bit(n, p->bitmap))) {
		idr_remove_warning(id);
		return;
	}
	clear_word_bit(n, p->bitmap);
	rcu_assign_pointer(p->slots[n], static_cast<void *>(nullptr));
	while (!--p->count) {
		if (depth) {
			depth--;
			pa[depth]->slots[off[depth]] = nullptr;
			free_layer(idp, p);
			p = pa[depth];
		} else {
			idp->top = nullptr;
			idp->layers = 0;
			free_layer(idp, p);
			break;
		}
	}
}

/* Frees a layer and everything below it through RCU, the children first. */
void free_subtree(struct idr *idp, struct idr_layer *p)
{
	if (p->layer > 0)
		for (int n = 0; n < IDR_SIZE; n++)
			if (p->slots[n])
				free_subtree(idp, static_cast<struct idr_layer *>(p->slots[n]));
	free_layer(idp, p);
}

int idr_has_entry(int id, void *p, void *data)
{
	return 1;
}

/* Returns a leaf bitmap as the ida's spare unless it has one already. */
void free_bitmap(struct ida *ida, struct ida_leaf *bitmap)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ida->idr.lock, flags);
	if (!ida->free_bitmap) {
		ida->free_bitmap = bitmap;
		bitmap = nullptr;
	}
	raw_spin_unlock_irqrestore(&ida->idr.lock, flags);
	kfree(bitmap);
}

int free_ida_leaf(int id, void *p, void *data)
{
	kfree(p);
	return 0;
}

} // namespace

void __init idr_init_cache(void)
{
	idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0, SLAB_PANIC, nullptr);
}

void idr_init(struct idr *idp)
{
	__builtin_memset(static_cast<void *>(idp), 0, sizeof(*idp));
	raw_spin_lock_init(&idp->lock);
}

/*
 * Fills this CPU's reserve so that the idr_alloc calls up to
 * idr_preload_end succeed without sleeping.  A failed allocation ends the
 * filling silently; idr_alloc reports the shortage.
 */
void idr_preload(gfp_t gfp_mask)
{
	WARN_ON_ONCE(in_interrupt());
	if (gfp_mask & __GFP_WAIT)
		cond_resched();

	preempt_disable();
	while (*this_cpu_ptr(&idr_preload_cnt) < MAX_IDR_FREE) {
		/* The allocation may sleep; the thread may run on another CPU after it. */
		preempt_enable();
		auto *layer = static_cast<struct idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
		preempt_disable();
		if (!layer)
			break;
		struct idr_layer **head = this_cpu_ptr(&idr_preload_head);
		layer->slots[0] = *head;
		*head = layer;
		(*this_cpu_ptr(&idr_preload_cnt))++;
	}
}

int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask)
{
	int max = end > 0 ? end - 1 : 0x7fffffff;
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];

	if (gfp_mask & __GFP_WAIT)
		cond_resched();
	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;
	if (unlikely(max < start))
		return -ENOSPC;

	int id = idr_get_empty_slot(idp, start, pa, gfp_mask, nullptr);
	if (unlikely(id < 0))
		return id;
	if (unlikely(id > max))
		return -ENOSPC;

	idr_fill_slot(idp, ptr, id, pa);
	return id;
}

int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask)
{
	int id = idr_alloc(idp, ptr, start > idp->next_cyclic ? start : idp->next_cyclic, end, gfp_mask);
	if (id == -ENOSPC)
		id = idr_alloc(idp, ptr, start, end, gfp_mask);
	if (likely(id >= 0))
		idp->next_cyclic = static_cast<int>(static_cast<unsigned int>(id) + 1);
	return id;
}

/* Heights come from the top layer itself, which a writer publishes whole. */
void *idr_find_slowpath(struct idr *idp, int id)
{
	if (id < 0)
		return nullptr;
	struct idr_layer *p = rcu_dereference_raw(idp->top);
	if (!p)
		return nullptr;
	/*
	 * Read the top's level once: a writer may raise the level of an empty
	 * top in place while we look.  Lower layers never change level.
	 */
	int top_layer = __atomic_load_n(&p->layer, __ATOMIC_RELAXED);
	int n = (top_layer + 1) * IDR_BITS;
	if (id > idr_max(top_layer + 1))
		return nullptr;

	void *slot = p;
	int layer = top_layer;
	while (n > 0 && slot) {
		p = static_cast<struct idr_layer *>(slot);
		n -= IDR_BITS;
		BUG_ON(n != layer * IDR_BITS);
		slot = rcu_dereference_raw(p->slots[(id >> n) & IDR_MASK]);
		if (slot && n > 0)
			layer = static_cast<struct idr_layer *>(slot)->layer;
	}
	return slot;
}

void *idr_replace(struct idr *idp, void *ptr, int id)
{
	if (id < 0)
		return ERR_PTR<void>(-EINVAL);
	struct idr_layer *p = idp->top;
	if (!p)
		return ERR_PTR<void>(-ENOENT);
	if (id > idr_max(p->layer + 1))
		return ERR_PTR<void>(-ENOENT);

	int n = p->layer * IDR_BITS;
	while (n > 0 && p) {
		p = static_cast<struct idr_layer *>(p->slots[(id >> n) & IDR_MASK]);
		n -= IDR_BITS;
	}
	n = id & IDR_MASK;
	if (unlikely(!p || !test_word_bit(n, p->bitmap)))
		return ERR_PTR<void>(-ENOENT);

	void *old = p->slots[n];
	rcu_assign_pointer(p->slots[n], ptr);
	return old;
}

void idr_remove(struct idr *idp, int id)
{
	if (id < 0)
		return;
	if (id > idr_max(idp->layers)) {
		idr_remove_warning(id);
		return;
	}

	sub_remove(idp, id);

	/* Drop one level when only slot 0 of the top remains. */
	struct idr_layer *top = idp->top;
	if (top && top->count == 1 && idp->layers > 1 && top->slots[0]) {
		rcu_assign_pointer(idp->top, static_cast<struct idr_layer *>(top->slots[0]));
		--idp->layers;
		top->count = 0;
		layer_bitmap_clear(top);
		free_layer(idp, top);
	}
}

/*
 * Walks the ids in ascending order.  State (n, p): p is the layer that
 * indexes id bits n - 8 to n - 1, or, at n = 0, the stored pointer.
 */
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data)
{
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];
	int depth = 0;
	void *p = rcu_dereference_raw(idp->top);
	if (!p)
		return 0;
	int layers = static_cast<struct idr_layer *>(p)->layer + 1;
	int n = layers * IDR_BITS;
	int max = idr_max(layers);
	unsigned int id = 0;

	pa[depth] = nullptr;
	while (id <= static_cast<unsigned int>(max)) {
		while (n > 0 && p) {
			n -= IDR_BITS;
			pa[++depth] = static_cast<struct idr_layer *>(p);
			p = rcu_dereference_raw(static_cast<struct idr_layer *>(p)->slots[(id >> n) & IDR_MASK]);
		}
		if (p) {
			int error = fn(static_cast<int>(id), p, data);
			if (error)
				return error;
		}
		id += 1u << n;
		while (n < fls32(id) && depth >= 0) {
			n += IDR_BITS;
			p = pa[depth--];
		}
		if (depth < 0)
			break;
	}
	return 0;
}

void *idr_get_next(struct idr *idp, int *nextidp)
{
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];
	int depth = 0;
	void *p = rcu_dereference_raw(idp->top);
	if (!p || *nextidp < 0)
		return nullptr;
	int layers = static_cast<struct idr_layer *>(p)->layer + 1;
	int n = layers * IDR_BITS;
	int max = idr_max(layers);
	unsigned int id = static_cast<unsigned int>(*nextidp);

	pa[depth] = nullptr;
	while (id <= static_cast<unsigned int>(max)) {
		while (n > 0 && p) {
			n -= IDR_BITS;
			pa[++depth] = static_cast<struct idr_layer *>(p);
			p = rcu_dereference_raw(static_cast<struct idr_layer *>(p)->slots[(id >> n) & IDR_MASK]);
		}
		if (p) {
			*nextidp = static_cast<int>(id);
			return p;
		}
		/* id need not be aligned to the span here: round up, never skip. */
		unsigned int span = 1u << n;
		id = (id + span) & ~(span - 1);
		while (n < fls32(id) && depth >= 0) {
			n += IDR_BITS;
			p = pa[depth--];
		}
		if (depth < 0)
			break;
	}
	return nullptr;
}

bool idr_is_empty(struct idr *idp)
{
	return !idr_for_each(idp, idr_has_entry, nullptr);
}

/* Frees every layer and every spare; stored objects are the user's. */
void idr_destroy(struct idr *idp)
{
	struct idr_layer *top = idp->top;
	idp->top = nullptr;
	if (top)
		free_subtree(idp, top);
	idp->layers = 0;
	idp->hint = nullptr;

	while (struct idr_layer *p = get_from_free_list(idp))
		kmem_cache_free(idr_layer_cache, p);
}

void ida_init(struct ida *ida)
{
	__builtin_memset(static_cast<void *>(ida), 0, sizeof(*ida));
	idr_init(&ida->idr);
}

/*
 * Fills the idr's free list and the spare leaf, so that one
 * ida_get_new_above call can succeed.  Returns 1, or 0 on a shortage.
 */
int ida_pre_get(struct ida *ida, gfp_t gfp_mask)
{
	for (;;) {
		unsigned long flags;
		raw_spin_lock_irqsave(&ida->idr.lock, flags);
		int count = ida->idr.free_count;
		raw_spin_unlock_irqrestore(&ida->idr.lock, flags);
		if (count >= MAX_IDR_FREE)
			break;
		auto *layer = static_cast<struct idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
		if (!layer)
			return 0;
		move_to_free_list(&ida->idr, layer);
	}

	if (!ida->free_bitmap) {
		auto *bitmap = static_cast<struct ida_leaf *>(kmalloc(sizeof(struct ida_leaf), gfp_mask));
		if (!bitmap)
			return 0;
		free_bitmap(ida, bitmap);
	}
	return 1;
}

int ida_get_new_above(struct ida *ida, int starting_id, int *p_id)
{
	struct idr_layer *pa[MAX_IDR_LEVEL + 1];
	int idr_id = starting_id / IDA_BITMAP_BITS;
	int offset = starting_id % IDA_BITMAP_BITS;

	for (;;) {
		int t = idr_get_empty_slot(&ida->idr, idr_id, pa, 0, &ida->idr);
		if (t < 0)
			return t == -ENOMEM ? -EAGAIN : t;
		if (static_cast<s64>(t) * IDA_BITMAP_BITS >= MAX_IDR_BIT)
			return -ENOSPC;
		if (t != idr_id)
			offset = 0;
		idr_id = t;

		auto *bitmap = static_cast<struct ida_leaf *>(pa[0]->slots[t & IDR_MASK]);
		if (!bitmap) {
			unsigned long flags;
			raw_spin_lock_irqsave(&ida->idr.lock, flags);
			bitmap = ida->free_bitmap;
			ida->free_bitmap = nullptr;
			raw_spin_unlock_irqrestore(&ida->idr.lock, flags);
			if (!bitmap)
				return -EAGAIN;
			__builtin_memset(static_cast<void *>(bitmap), 0, sizeof(*bitmap));
			rcu_assign_pointer(pa[0]->slots[t & IDR_MASK], static_cast<void *>(bitmap));
			pa[0]->count++;
		}

		t = find_next_zero(bitmap->bitmap, IDA_BITMAP_BITS, offset);
		if (t == IDA_BITMAP_BITS) {
			idr_id++;
			offset = 0;
			continue;
		}

		s64 id = static_cast<s64>(idr_id) * IDA_BITMAP_BITS + t;
		if (id >= MAX_IDR_BIT)
			return -ENOSPC;
		set_word_bit(t, bitmap->bitmap);
		if (++bitmap->busy_count == IDA_BITMAP_BITS)
			idr_mark_full(pa, idr_id);
		*p_id = static_cast<int>(id);

		/* Give back one spare layer per allocation. */
		bool spares;
		{
			unsigned long flags;
			raw_spin_lock_irqsave(&ida->idr.lock, flags);
			spares = ida->idr.free_count || ida->free_bitmap;
			raw_spin_unlock_irqrestore(&ida->idr.lock, flags);
		}
		if (spares) {
			struct idr_layer *p = get_from_free_list(&ida->idr);
			if (p)
				kmem_cache_free(idr_layer_cache, p);
		}
		return 0;
	}
}

void ida_remove(struct ida *ida, int id)
{
	struct idr *idp = &ida->idr;
	int shift = (idp->layers - 1) * IDR_BITS;
	int idr_id = id / IDA_BITMAP_BITS;
	int offset = id % IDA_BITMAP_BITS;
	struct idr_layer *p;
	struct ida_leaf *bitmap;
	int n;

	if (id < 0 || idr_id > idr_max(idp->layers))
		goto err;

	p = idp->top;
	while (shift > 0 && p) {
		n = (idr_id >> shift) & IDR_MASK;
		clear_word_bit(n, p->bitmap);
		p = static_cast<struct idr_layer *>(p->slots[n]);
		shift -= IDR_BITS;
	}
	if (!p)
		goto err;

	n = idr_id & IDR_MASK;
	clear_word_bit(n, p->bitmap);
	bitmap = static_cast<struct ida_leaf *>(p->slots[n]);
	if (!bitmap || !test_word_bit(offset, bitmap->bitmap))
		goto err;

	clear_word_bit(offset, bitmap->bitmap);
	if (--bitmap->busy_count == 0) {
		/* idr_remove frees only slots it finds allocated. */
		set_word_bit(n, p->bitmap);
		idr_remove(idp, idr_id);
		free_bitmap(ida, bitmap);
	}
	return;

err:
	WARN(1, "ida_remove called for id=%d which is not allocated.\n", id);
}

/* The leaves still in use go too: nobody can reach them afterwards. */
void ida_destroy(struct ida *ida)
{
	(void)idr_for_each(&ida->idr, free_ida_leaf, nullptr);
	idr_destroy(&ida->idr);
	kfree(ida->free_bitmap);
	ida->free_bitmap = nullptr;
}

/*
 * An id in [start, end) (end 0: no limit), with the preloading and the
 * locking done here.  Returns the id, -ENOMEM or -ENOSPC.
 */
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask)
{
	unsigned int max;

	BUG_ON(static_cast<int>(start) < 0);
	BUG_ON(static_cast<int>(end) < 0);
	if (end == 0) {
		max = 0x80000000u;
	} else {
		BUG_ON(end < start);
		/* An empty range has no id to give; it is not a broken caller. */
		if (end == start)
			return -ENOSPC;
		max = end - 1;
	}

	for (;;) {
		if (!ida_pre_get(ida, gfp_mask))
			return -ENOMEM;

		unsigned long flags;
		int id;
		raw_spin_lock_irqsave(&simple_ida_lock, flags);
		int ret = ida_get_new_above(ida, static_cast<int>(start), &id);
		if (!ret) {
			if (static_cast<unsigned int>(id) > max) {
				ida_remove(ida, id);
				ret = -ENOSPC;
			} else {
				ret = id;
			}
		}
		raw_spin_unlock_irqrestore(&simple_ida_lock, flags);
		if (ret != -EAGAIN)
			return ret;
	}
}

void ida_simple_remove(struct ida *ida, unsigned int id)
{
	BUG_ON(static_cast<int>(id) < 0);
	unsigned long flags;
	raw_spin_lock_irqsave(&simple_ida_lock, flags);
	ida_remove(ida, static_cast<int>(id));
	raw_spin_unlock_irqrestore(&simple_ida_lock, flags);
}
