/*
 * The object allocator's machinery: how a cache lays out its slots and
 * sizes its slabs, the per-CPU fast paths of allocation and free, the
 * slow paths that move slabs between a CPU, its partial chain, the node
 * lists and the page allocator, flushing and shrinking, the start-up of
 * the two boot caches and the sized-allocation entry points.  The
 * debugging checks and the boot options are in slub_debug.cpp.
 * A slab is a block of 2^order pages described by its head page
 * descriptor (freelist, counters, lru, slab_cache).  Relies on the page
 * allocator, the per-CPU areas, cross-CPU calls and RCU.
 */
#include "slub.h"

#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/ktest_inject.h>
#include <vexor/mmzone.h>
#include <vexor/notifier.h>
#include <vexor/page-flags.h>
#include <vexor/panic.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/string.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>
#include <asm/page.h>

namespace {

constexpr int MIN_PARTIAL = 5;
constexpr int MAX_PARTIAL = 10;
constexpr int SHRINK_PROMOTE_MAX = 32;

/* Flags new_slab refuses (DMA32, highmem and unknown bits) and the bits it passes on. */
constexpr gfp_t GFP_SLAB_BUG_MASK = 0xfe000006u;
constexpr gfp_t GFP_RECLAIM_CONSTRAINT_MASK = 0x73ef0u;

/* The caller of the entry point it is inlined into. */
__always_inline unsigned long ret_ip()
{
	return reinterpret_cast<unsigned long>(__builtin_return_address(0));
}

inline int fls_u(unsigned long x)
{
	return x ? static_cast<int>(8 * sizeof(unsigned long)) - __builtin_clzl(x) : 0;
}

/* Smallest order whose block holds size bytes. */
inline int order_for(unsigned long size)
{
	return size <= PAGE_SIZE ? 0 : fls_u((size - 1) >> PAGE_SHIFT);
}

inline unsigned long align_up(unsigned long x, unsigned long a)
{
	return (x + a - 1) / a * a;
}

inline bool kmem_cache_has_cpu_partial(const struct kmem_cache *s)
{
	return !kmem_cache_debug(s);
}

inline struct kmem_cache_order_objects oo_make(int order, unsigned long size, int reserved)
{
	unsigned long objs = ((PAGE_SIZE << order) - static_cast<unsigned long>(reserved)) / size;
	return {static_cast<u32>((order << 16) + objs)};
}

/*
 * Only a slab's head page carries the slab bit (tail pages never do), so
 * a page with it is its own head and the tail test is left to the others.
 */
inline struct page *virt_to_head_page(const void *x)
{
	struct page *page = virt_to_page(x);
	if (likely(PageSlab(page)))
		return page;
	return compound_head(page);
}

inline unsigned long next_tid(unsigned long tid)
{
	return tid + 1;
}

/* Stores the new freelist and counters only if neither changed since the caller read them. */
bool cmpxchg_double_slab(struct page *page, void *freelist_old, unsigned int counters_old, void *freelist_new,
			 unsigned int counters_new)
{
	unsigned long flags;
	bool done = false;

	local_irq_save(flags);
	slab_lock(page);
	if (page->freelist == freelist_old && page->counters == counters_old) {
		page->freelist = freelist_new;
		page->counters = counters_new;
		done = true;
	}
	slab_unlock(page);
	local_irq_restore(flags);
	return done;
}

/* The counters word with its fields, as the descriptor keeps them. */
struct counters {
	union {
		unsigned int word;
		struct {
			unsigned int inuse : 16;
			unsigned int objects : 15;
			unsigned int frozen : 1;
		};
	};
};

inline struct counters read_counters(const struct page *page)
{
	struct counters c;
	c.word = __atomic_load_n(&page->counters, __ATOMIC_RELAXED);
	return c;
}

inline bool pfmemalloc_match(struct page *page, gfp_t gfpflags)
{
	if (unlikely(PageSlabPfmemalloc(page)))
		return gfp_pfmemalloc_allowed(gfpflags);
	return true;
}

inline unsigned int slab_index(const void *p, struct kmem_cache *s, const void *addr)
{
	return static_cast<unsigned int>((static_cast<const char *>(p) - static_cast<const char *>(addr)) / s->size);
}

/* Layout and order. */

int slab_order(unsigned long size, int min_objects, int max_order, int fract_leftover, int reserved)
{
	int min_order = slub_min_order;

	if (order_objects(min_order, size, reserved) > MAX_OBJS_PER_PAGE)
		return order_for(size * MAX_OBJS_PER_PAGE) - 1;

	int order = max(min_order, fls_u(static_cast<unsigned long>(min_objects) * size - 1) - PAGE_SHIFT);
	for (; order <= max_order; order++) {
		unsigned long slab_size = PAGE_SIZE << order;
		if (slab_size < static_cast<unsigned long>(min_objects) * size + static_cast<unsigned long>(reserved))
			continue;
		unsigned long rem = (slab_size - static_cast<unsigned long>(reserved)) % size;
		if (rem <= slab_size / static_cast<unsigned long>(fract_leftover))
			break;
	}
	return order;
}

int calculate_order(unsigned long size, int reserved)
{
	int min_objects = slub_min_objects;
	if (!min_objects)
		min_objects = 4 * (fls_u(nr_cpu_ids) + 1);
	int max_objects = order_objects(slub_max_order, size, reserved);
	min_objects = min(min_objects, max_objects);

	/* Prefer enough objects per slab with little waste; relax both until something fits. */
	while (min_objects > 1) {
		for (int fraction = 16; fraction >= 4; fraction /= 2) {
			int order = slab_order(size, min_objects, slub_max_order, fraction, reserved);
			if (order <= slub_max_order)
				return order;
		}
		min_objects--;
	}
	int order = slab_order(size, 1, slub_max_order, 1, reserved);
	if (order <= slub_max_order)
		return order;
	order = slab_order(size, 1, SLAB_MAX_ORDER_LIMIT + 1, 1, reserved);
	if (order < SLAB_MAX_ORDER_LIMIT + 1)
		return order;
	return -EINVAL;
}

} // namespace

int calculate_sizes(struct kmem_cache *s, int forced_order)
{
	unsigned long flags = s->flags;
	unsigned long size = align_up(static_cast<unsigned long>(s->object_size), sizeof(void *));

	if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
		s->flags |= OBJECT_POISON;
	else
		s->flags &= ~OBJECT_POISON;

	/* A red zone always exists, even when the object fills its last word. */
	if ((flags & SLAB_RED_ZONE) && size == static_cast<unsigned long>(s->object_size))
		size += sizeof(void *);
	s->inuse = static_cast<int>(size);

	if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || s->ctor) {
		/* The object's bytes must survive while it is free: the pointer goes after it. */
		s->offset = static_cast<int>(size);
		size += sizeof(void *);
	} else {
		s->offset = 0;
	}
	if (flags & SLAB_STORE_USER)
		size += 2 * sizeof(struct track);
	if (flags & SLAB_RED_ZONE)
		size += sizeof(void *);

	size = align_up(size, static_cast<unsigned long>(s->align));
	s->size = static_cast<int>(size);

	int order = forced_order >= 0 ? forced_order : calculate_order(size, s->reserved);
	if (order < 0)
		return 0;

	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (s->flags & SLAB_DMA)
		s->allocflags |= __GFP_DMA;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	s->oo = oo_make(order, size, s->reserved);
	s->min = oo_make(order_for(size), size, s->reserved);
	if (oo_objects(s->oo) > oo_objects(s->max))
		s->max = s->oo;
	return oo_objects(s->oo) != 0;
}

namespace {

/* Slab creation and freeing. */

inline void inc_slabs_node(struct kmem_cache *s, int objects)
{
	struct kmem_cache_node *n = get_node(s);

	/* The node cache's first slab exists before its node record. */
	if (likely(n)) {
		atomic_inc(&n->nr_slabs);
		atomic_add(objects, &n->total_objects);
	}
}

inline void dec_slabs_node(struct kmem_cache *s, int objects)
{
	struct kmem_cache_node *n = get_node(s);

	atomic_dec(&n->nr_slabs);
	atomic_sub(objects, &n->total_objects);
}

struct page *alloc_slab_page(gfp_t flags, struct kmem_cache_order_objects oo)
{
	return alloc_pages(flags, static_cast<unsigned int>(oo_order(oo)));
}

struct page *allocate_slab(struct kmem_cache *s, gfp_t flags)
{
	struct kmem_cache_order_objects oo = s->oo;

	flags &= gfp_allowed_mask;
	flags &= GFP_RECLAIM_CONSTRAINT_MASK;
	bool may_sleep = flags & __GFP_WAIT;
	if (may_sleep)
		local_irq_enable();

	flags |= s->allocflags;
	/* The preferred order only if it comes cheaply; the minimum order with the caller's own flags. */
	gfp_t alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	struct page *page = alloc_slab_page(alloc_gfp, oo);
	if (unlikely(!page)) {
		oo = s->min;
		page = alloc_slab_page(flags, oo);
	}

	if (may_sleep)
		local_irq_disable();
	if (!page)
		return nullptr;

	page->objects = static_cast<unsigned int>(oo_objects(oo));
	mod_zone_page_state(page_zone(page),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
			    1L << oo_order(oo));
	return page;
}

void setup_object(struct kmem_cache *s, void *object)
{
	setup_object_debug(s, object);
	if (unlikely(s->ctor))
		s->ctor(object);
}

struct page *new_slab(struct kmem_cache *s, gfp_t flags)
{
	if (unlikely(flags & GFP_SLAB_BUG_MASK)) {
		pr_emerg("gfp: %u\n", flags & GFP_SLAB_BUG_MASK);
		BUG();
	}

	struct page *page = allocate_slab(s, flags);
	if (!page)
		return nullptr;

	/* The page allocator leaves -1 in index when the block came from the emergency reserves. */
	bool pfmemalloc = page->index == static_cast<unsigned long>(-1);
	int order = static_cast<int>(compound_order(page));
	inc_slabs_node(s, static_cast<int>(page->objects));
	page->slab_cache = s;
	__SetPageSlab(page);
	if (pfmemalloc)
		SetPageSlabPfmemalloc(page);

	char *start = static_cast<char *>(page_address(page));
	if (unlikely(s->flags & SLAB_POISON))
		memset(start, POISON_INUSE, PAGE_SIZE << order);

	int objects = static_cast<int>(page->objects);
	for (int idx = 0; idx < objects; idx++) {
		char *p = start + idx * s->size;
		setup_object(s, p);
		set_freepointer(s, p, idx + 1 < objects ? p + s->size : nullptr);
	}

	page->freelist = start;
	page->inuse = page->objects;
	page->frozen = 1;
	return page;
}

void __free_slab(struct kmem_cache *s, struct page *page)
{
	int order = static_cast<int>(compound_order(page));
	int pages = 1 << order;

	if (kmem_cache_debug(s)) {
		char *p = static_cast<char *>(page_address(page));
		slab_pad_check(s, page);
		for (int i = 0; i < static_cast<int>(page->objects); i++)
			check_object(s, page, p + i * s->size, SLUB_RED_INACTIVE);
	}

	mod_zone_page_state(page_zone(page),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE, -pages);
	__ClearPageSlabPfmemalloc(page);
	__ClearPageSlab(page);
	page_mapcount_reset(page);
	if (current->reclaim_state)
		current->reclaim_state->reclaimed_slab += static_cast<unsigned long>(pages);
	__free_pages(page, static_cast<unsigned int>(order));
}

static_assert(sizeof(struct rcu_head) <= sizeof(struct list_head), "the RCU record lives in the lru words");

void rcu_free_slab(struct rcu_head *h)
{
	struct page *page = container_of(reinterpret_cast<struct list_head *>(h), struct page, lru);
	__free_slab(page->slab_cache, page);
}

void free_slab(struct kmem_cache *s, struct page *page)
{
	if (unlikely(s->flags & SLAB_DESTROY_BY_RCU))
		call_rcu_sched(reinterpret_cast<struct rcu_head *>(&page->lru), rcu_free_slab);
	else
		__free_slab(s, page);
}

void discard_slab(struct kmem_cache *s, struct page *page)
{
	dec_slabs_node(s, static_cast<int>(page->objects));
	free_slab(s, page);
}

/* Node lists; list_lock held. */

inline void add_partial(struct kmem_cache_node *n, struct page *page, bool tail)
{
	n->nr_partial++;
	if (tail)
		list_add_tail(&page->lru, &n->partial);
	else
		list_add(&page->lru, &n->partial);
}

inline void remove_partial(struct kmem_cache_node *n, struct page *page)
{
	list_del(&page->lru);
	n->nr_partial--;
}

/*
 * Freezes a node partial slab for this CPU; mode: take its whole free
 * list too.  Returns the slab's free list as it was, NULL if it changed.
 */
void *acquire_slab(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page, bool mode, int *objects)
{
	void *freelist = page->freelist;
	struct counters c = read_counters(page);
	struct counters nc = c;
	void *new_freelist;

	*objects = static_cast<int>(c.objects) - static_cast<int>(c.inuse);
	if (mode) {
		nc.inuse = page->objects;
		new_freelist = nullptr;
	} else {
		new_freelist = freelist;
	}
	nc.frozen = 1;

	if (!cmpxchg_double_slab(page, freelist, c.word, new_freelist, nc.word))
		return nullptr;

	remove_partial(n, page);
	WARN_ON(!freelist);
	return freelist;
}

void put_cpu_partial(struct kmem_cache *s, struct page *page, int drain);
void unfreeze_partials(struct kmem_cache *s, struct kmem_cache_cpu *c);

void *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n, struct kmem_cache_cpu *c, gfp_t flags)
{
	void *object = nullptr;
	int available = 0;
	struct page *page, *page2;

	/* Racy on purpose: a stale zero only costs a new slab. */
	if (!n || !__atomic_load_n(&n->nr_partial, __ATOMIC_RELAXED))
		return nullptr;

	spin_lock(&n->list_lock);
	list_for_each_entry_safe(page, page2, &n->partial, lru) {
		int objects;

		if (!pfmemalloc_match(page, flags))
			continue;
		void *t = acquire_slab(s, n, page, object == nullptr, &objects);
		if (!t)
			break;
		available += objects;
		if (!object) {
			c->page = page;
			object = t;
		} else {
			put_cpu_partial(s, page, 0);
		}
		if (!kmem_cache_has_cpu_partial(s) || available > s->cpu_partial / 2)
			break;
	}
	spin_unlock(&n->list_lock);
	return object;
}

/* A CPU gives up its active slab together with the CPU's remaining free list. Interrupts off. */
void deactivate_slab(struct kmem_cache *s, struct page *page, void *freelist)
	__no_thread_safety_because("list_lock is taken inside the retry loop, once the slab's next state needs it, "
				   "and held across the retries")
{
	enum slab_modes { M_NONE, M_PARTIAL, M_FULL, M_FREE };
	struct kmem_cache_node *n = get_node(s);
	bool lock = false;
	enum slab_modes l = M_NONE, m = M_NONE;
	/* Remote frees went into the slab's own list: it will fill again soon, so it goes last. */
	bool tail = page->freelist != nullptr;
	void *nextfree;

	/* Stage one: all but the last object onto the slab's list, one at a time. */
	while (freelist && (nextfree = get_freepointer(s, freelist))) {
		void *prior;
		struct counters c, nc;
		do {
			prior = page->freelist;
			c = read_counters(page);
			set_freepointer(s, freelist, prior);
			nc = c;
			nc.inuse--;
		} while (!cmpxchg_double_slab(page, prior, c.word, freelist, nc.word));
		freelist = nextfree;
	}

	/* Stage two: the last object, the unfreeze and the list change in one step. */
	void *old_freelist, *new_freelist;
	struct counters old, nc;
redo:
	old_freelist = page->freelist;
	old = read_counters(page);
	nc = old;
	if (freelist) {
		nc.inuse--;
		set_freepointer(s, freelist, old_freelist);
		new_freelist = freelist;
	} else {
		new_freelist = old_freelist;
	}
	nc.frozen = 0;

	if (!nc.inuse && n->nr_partial >= s->min_partial) {
		m = M_FREE;
	} else if (new_freelist) {
		m = M_PARTIAL;
		if (!lock) {
			lock = true;
			spin_lock(&n->list_lock);
		}
	} else {
		m = M_FULL;
		if (kmem_cache_debug(s) && !lock) {
			lock = true;
			spin_lock(&n->list_lock);
		}
	}

	if (l != m) {
		if (l == M_PARTIAL)
			remove_partial(n, page);
		else if (l == M_FULL)
			remove_full(s, page);
		if (m == M_PARTIAL)
			add_partial(n, page, tail);
		else if (m == M_FULL)
			add_full(s, n, page);
	}
	l = m;
	if (!cmpxchg_double_slab(page, old_freelist, old.word, new_freelist, nc.word))
		goto redo;

	if (lock)
		spin_unlock(&n->list_lock);
	if (m == M_FREE)
		discard_slab(s, page);
}

/* Moves a CPU's partial chain to the node. Interrupts off. */
void unfreeze_partials(struct kmem_cache *s, struct kmem_cache_cpu *c)
	__no_thread_safety_because("one node's list_lock is held across that node's consecutive slabs and "
				   "exchanged when the node changes")
{
	struct kmem_cache_node *n = nullptr;
	struct page *page, *discard_page = nullptr;

	while ((page = c->partial)) {
		c->partial = page->next;

		struct kmem_cache_node *n2 = get_node(s);
		if (n != n2) {
			if (n)
				spin_unlock(&n->list_lock);
			n = n2;
			spin_lock(&n->list_lock);
		}

		void *freelist;
		struct counters old, nc;
		do {
			freelist = page->freelist;
			old = read_counters(page);
			nc = old;
			nc.frozen = 0;
		} while (!cmpxchg_double_slab(page, freelist, old.word, freelist, nc.word));

		if (unlikely(!nc.inuse && n->nr_partial >= s->min_partial)) {
			page->next = discard_page;
			discard_page = page;
		} else {
			add_partial(n, page, true);
		}
	}
	if (n)
		spin_unlock(&n->list_lock);

	while (discard_page) {
		page = discard_page;
		discard_page = discard_page->next;
		discard_slab(s, page);
	}
}

void put_cpu_partial(struct kmem_cache *s, struct page *page, int drain)
{
	struct page *oldpage;
	int pages, pobjects;
	unsigned long flags;
	bool done;

	do {
		pages = 0;
		pobjects = 0;
		oldpage = __atomic_load_n(&this_cpu_ptr(s->cpu_slab)->partial, __ATOMIC_RELAXED);
		if (oldpage) {
			pobjects = oldpage->pobjects;
			pages = oldpage->pages;
			if (drain && pobjects > s->cpu_partial) {
				/* The chain holds enough free objects: hand it to the node first. */
				local_irq_save(flags);
				unfreeze_partials(s, this_cpu_ptr(s->cpu_slab));
				local_irq_restore(flags);
				oldpage = nullptr;
				pobjects = 0;
				pages = 0;
			}
		}
		pages++;
		pobjects += static_cast<int>(page->objects) - static_cast<int>(page->inuse);
		page->pages = static_cast<short>(pages);
		page->pobjects = static_cast<short>(pobjects);
		page->next = oldpage;

		local_irq_save(flags);
		struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
		done = c->partial == oldpage;
		if (done)
			c->partial = page;
		local_irq_restore(flags);
	} while (!done);

	if (unlikely(!s->cpu_partial)) {
		local_irq_save(flags);
		unfreeze_partials(s, this_cpu_ptr(s->cpu_slab));
		local_irq_restore(flags);
	}
}

inline void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	deactivate_slab(s, c->page, c->freelist);
	c->tid = next_tid(c->tid);
	c->page = nullptr;
	c->freelist = nullptr;
}

/* Interrupts off, or the CPU is dead. */
inline void __flush_cpu_slab(struct kmem_cache *s, unsigned int cpu)
{
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);

	if (c->page)
		flush_slab(s, c);
	unfreeze_partials(s, c);
}

void flush_cpu_slab(void *d)
{
	__flush_cpu_slab(static_cast<struct kmem_cache *>(d), smp_processor_id());
}

bool has_cpu_slab(int cpu, void *info)
{
	struct kmem_cache *s = static_cast<struct kmem_cache *>(info);
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, static_cast<unsigned int>(cpu));

	return c->page || c->partial;
}

} // namespace

void flush_all(struct kmem_cache *s)
{
	on_each_cpu_cond(has_cpu_slab, flush_cpu_slab, s, true, GFP_ATOMIC);
}

int count_free(struct page *page)
{
	return static_cast<int>(page->objects) - static_cast<int>(page->inuse);
}

int count_inuse(struct page *page)
{
	return static_cast<int>(page->inuse);
}

int count_total(struct page *page)
{
	return static_cast<int>(page->objects);
}

unsigned long count_partial(struct kmem_cache_node *n, int (*get_count)(struct page *))
{
	unsigned long flags, x = 0;
	struct page *page;

	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry(page, &n->partial, lru)
		x += static_cast<unsigned long>(get_count(page));
	spin_unlock_irqrestore(&n->list_lock, flags);
	return x;
}

namespace {

/* One system-wide limit of 10 reports per 5000 ticks. */
struct {
	unsigned long begin;
	int printed;
} oom_ratelimit;

bool oom_report_allowed()
{
	unsigned long now = jiffies;
	if (!oom_ratelimit.begin || now - oom_ratelimit.begin >= 5000) {
		oom_ratelimit.begin = now ? now : 1;
		oom_ratelimit.printed = 0;
	}
	return oom_ratelimit.printed++ < 10;
}

void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags)
{
	if ((gfpflags & __GFP_NOWARN) || !oom_report_allowed())
		return;

	pr_warn("SLUB: Unable to allocate memory on node %d (gfp=0x%x)\n", -1, gfpflags);
	pr_warn("  cache: %s, object size: %d, buffer size: %d, default order: %d, min order: %d\n", s->name,
		s->object_size, s->size, oo_order(s->oo), oo_order(s->min));
	if (oo_order(s->min) > order_for(static_cast<unsigned long>(s->object_size)))
		pr_warn("  %s debugging increased min order, use slub_debug=O to disable.\n", s->name);

	struct kmem_cache_node *n = get_node(s);
	unsigned long nr_free = count_partial(n, count_free);
	pr_warn("  node %d: slabs: %ld, objs: %ld, free: %ld\n", 0, static_cast<long>(atomic_read(&n->nr_slabs)),
		static_cast<long>(atomic_read(&n->total_objects)), static_cast<long>(nr_free));
}

/* Takes the slab's own free list for the CPU; the slab stays frozen only if there was one. */
void *get_freelist(struct page *page)
{
	void *freelist;
	struct counters c, nc;

	do {
		freelist = page->freelist;
		c = read_counters(page);
		nc = c;
		nc.inuse = page->objects;
		nc.frozen = freelist != nullptr;
	} while (!cmpxchg_double_slab(page, freelist, c.word, nullptr, nc.word));
	return freelist;
}

void *new_slab_objects(struct kmem_cache *s, gfp_t flags, struct kmem_cache_cpu **pc)
{
	struct kmem_cache_cpu *c = *pc;

	void *freelist = get_partial_node(s, get_node(s), c, flags);
	if (freelist)
		return freelist;

	struct page *page = new_slab(s, flags);
	if (!page)
		return nullptr;

	/* The page allocator may have slept: this may be another CPU now. */
	c = this_cpu_ptr(s->cpu_slab);
	if (c->page)
		flush_slab(s, c);
	freelist = page->freelist;
	page->freelist = nullptr;
	c->page = page;
	*pc = c;
	return freelist;
}

__noinline void *__slab_alloc(struct kmem_cache *s, gfp_t gfpflags, unsigned long addr)
{
	void *freelist;
	struct page *page;
	unsigned long flags;

	local_irq_save(flags);
	struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);

	page = c->page;
	if (!page)
		goto new_slab;
redo:
	if (unlikely(!pfmemalloc_match(page, gfpflags))) {
		deactivate_slab(s, page, c->freelist);
		c->page = nullptr;
		c->freelist = nullptr;
		goto new_slab;
	}

	/* An interrupt may have refilled the CPU's list meanwhile. */
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;

	freelist = get_freelist(page);
	if (!freelist) {
		c->page = nullptr;
		goto new_slab;
	}

load_freelist:
	c->freelist = static_cast<void **>(get_freepointer(s, freelist));
	c->tid = next_tid(c->tid);
	local_irq_restore(flags);
	return freelist;

new_slab:
	if (c->partial) {
		page = c->page = c->partial;
		c->partial = page->next;
		c->freelist = nullptr;
		goto redo;
	}

	freelist = new_slab_objects(s, gfpflags, &c);
	if (unlikely(!freelist)) {
		slab_out_of_memory(s, gfpflags);
		local_irq_restore(flags);
		return nullptr;
	}

	page = c->page;
	if (likely(!kmem_cache_debug(s) && pfmemalloc_match(page, gfpflags)))
		goto load_freelist;

	/* A slab that failed its checks stays out of use; look for another. */
	if (kmem_cache_debug(s) && !alloc_debug_processing(s, page, freelist, addr))
		goto new_slab;

	deactivate_slab(s, page, get_freepointer(s, freelist));
	c->page = nullptr;
	c->freelist = nullptr;
	local_irq_restore(flags);
	return freelist;
}

/* Whether _cond_resched would give up the CPU: it returns at once otherwise, so the call is left out. */
__always_inline bool resched_due()
{
	return unlikely(need_resched()) && !preempt_count();
}

__always_inline void *slab_zero(struct kmem_cache *s, gfp_t gfpflags, void *object)
{
	if (unlikely(gfpflags & __GFP_ZERO) && object)
		return memset(object, 0, static_cast<size_t>(s->object_size));
	return object;
}

/*
 * The per-CPU fast paths of allocation and free, inlined into every entry
 * point: read this CPU's tid, then its free list, prepare the change, and
 * commit it with this_cpu_slab_commit (mm/slab.h), starting again if the
 * commit refuses.  They rely on these invariants:
 * - A CPU's part of a cache is changed only by that CPU, by these commits
 *   and by the slow paths with interrupts off throughout; other CPUs free
 *   into the slabs' own lists instead.
 * - The kernel is not preemptible and the fast paths never sleep, so the
 *   part found at the start is the running CPU's up to the commit.
 * - Every change of a CPU's free list adds 1 to its tid.  So an interrupt
 *   handler that allocated or freed on this CPU between the reads and the
 *   commit has changed the tid, and the commit refuses, even when the list
 *   head happens to be the same object again; the next pointer read from
 *   the object meanwhile (perhaps overwritten by its new owner) is used
 *   only if the commit succeeds.  The tid is read before the list
 *   (barrier), so that a change between the two reads is caught too.
 * - A non-empty CPU free list always comes with its active slab: both are
 *   set and cleared together, so taking an object tests only the list.
 */
__always_inline void *slab_alloc(struct kmem_cache *s, gfp_t gfpflags, unsigned long addr)
{
	if (ktest_alloc_fails(gfpflags))
		return nullptr;
	if ((gfpflags & __GFP_WAIT) && resched_due())
		_cond_resched();

	void *object;
	for (;;) {
		struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
		unsigned long tid = __atomic_load_n(&c->tid, __ATOMIC_RELAXED);
		barrier();
		object = __atomic_load_n(&c->freelist, __ATOMIC_RELAXED);
		if (unlikely(!object)) {
			object = __slab_alloc(s, gfpflags, addr);
			break;
		}
		void *next = get_freepointer(s, object);
		if (likely(this_cpu_slab_commit(c, object, tid, next)))
			break;
	}
	return slab_zero(s, gfpflags, object);
}

__noinline void __slab_free(struct kmem_cache *s, struct page *page, void *x, unsigned long addr)
	__no_thread_safety_because("list_lock comes held from the free checks or is taken inside the retry loop, "
				   "only when the free empties the slab or is the first into a full one")
{
	void *prior;
	struct counters c, nc;
	bool was_frozen;
	struct kmem_cache_node *n = nullptr;
	unsigned long flags = 0;

	if (kmem_cache_debug(s) && !(n = free_debug_processing(s, page, x, addr, &flags)))
		return;

	do {
		if (unlikely(n)) {
			spin_unlock_irqrestore(&n->list_lock, flags);
			n = nullptr;
		}
		prior = page->freelist;
		c = read_counters(page);
		set_freepointer(s, x, prior);
		nc = c;
		was_frozen = nc.frozen;
		nc.inuse--;
		if ((!nc.inuse || !prior) && !was_frozen) {
			if (kmem_cache_has_cpu_partial(s) && !prior) {
				/* A full slab getting its first free goes to this CPU's partial chain. */
				nc.frozen = 1;
			} else {
				n = get_node(s);
				spin_lock_irqsave(&n->list_lock, flags);
			}
		}
	} while (!cmpxchg_double_slab(page, prior, c.word, x, nc.word));

	if (likely(!n)) {
		if (nc.frozen && !was_frozen)
			put_cpu_partial(s, page, 1);
		return;
	}

	if (unlikely(!nc.inuse && n->nr_partial >= s->min_partial)) {
		if (prior)
			remove_partial(n, page);
		else
			remove_full(s, page);
		spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, page);
		return;
	}

	/* Only a debugging cache gets here with a full slab: it keeps full slabs off the chains. */
	if (!kmem_cache_has_cpu_partial(s) && unlikely(!prior)) {
		remove_full(s, page);
		add_partial(n, page, true);
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
}

/* Puts x on this CPU's list if its slab is the CPU's active slab; else the slow path. */
__always_inline void slab_free(struct kmem_cache *s, struct page *page, void *x, unsigned long addr)
{
	for (;;) {
		struct kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
		unsigned long tid = __atomic_load_n(&c->tid, __ATOMIC_RELAXED);
		barrier();
		if (unlikely(page != __atomic_load_n(&c->page, __ATOMIC_RELAXED))) {
			__slab_free(s, page, x, addr);
			return;
		}
		void **head = __atomic_load_n(&c->freelist, __ATOMIC_RELAXED);
		set_freepointer(s, x, head);
		if (likely(this_cpu_slab_commit(c, head, tid, x)))
			return;
	}
}

/* Cache set-up. */

void init_kmem_cache_node(struct kmem_cache_node *n)
{
	n->nr_partial = 0;
	spin_lock_init(&n->list_lock);
	INIT_LIST_HEAD(&n->partial);
	atomic_set(&n->nr_slabs, 0);
	atomic_set(&n->total_objects, 0);
	INIT_LIST_HEAD(&n->full);
}

/* The node cache's own node record, carved from its first slab before any cache can serve it. */
void early_kmem_cache_node_alloc()
{
	struct page *page = new_slab(kmem_cache_node, 0);

	BUG_ON(!page);
	struct kmem_cache_node *n = static_cast<struct kmem_cache_node *>(page->freelist);
	page->freelist = get_freepointer(kmem_cache_node, n);
	page->inuse = 1;
	page->frozen = 0;
	kmem_cache_node->node = n;
	init_object(kmem_cache_node, n, SLUB_RED_ACTIVE);
	init_tracking(kmem_cache_node, n);
	init_kmem_cache_node(n);
	inc_slabs_node(kmem_cache_node, static_cast<int>(page->objects));
	add_partial(n, page, false);
}

int init_kmem_cache_nodes(struct kmem_cache *s)
{
	if (slab_state == DOWN) {
		early_kmem_cache_node_alloc();
		return 1;
	}
	struct kmem_cache_node *n =
		static_cast<struct kmem_cache_node *>(kmem_cache_alloc(kmem_cache_node, GFP_KERNEL));
	if (!n)
		return 0;
	init_kmem_cache_node(n);
	s->node = n;
	return 1;
}

void free_kmem_cache_nodes(struct kmem_cache *s)
{
	if (s->node)
		kmem_cache_free(kmem_cache_node, s->node);
	s->node = nullptr;
}

int alloc_kmem_cache_cpus(struct kmem_cache *s)
{
	s->cpu_slab = static_cast<struct kmem_cache_cpu *>(
		__alloc_percpu(sizeof(struct kmem_cache_cpu), 2 * sizeof(void *)));
	if (!s->cpu_slab)
		return 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(s->cpu_slab, cpu)->tid = cpu;
	return 1;
}

} // namespace

void set_min_partial(struct kmem_cache *s, unsigned long min)
{
	s->min_partial = clamp<unsigned long>(min, MIN_PARTIAL, MAX_PARTIAL);
}

namespace {

/* Reports the objects still allocated in a slab of a cache being closed. */
void list_slab_objects(struct kmem_cache *s, struct page *page, const char *text)
{
	char *addr = static_cast<char *>(page_address(page));
	unsigned int objects = page->objects;
	u8 *map = static_cast<u8 *>(kzalloc((objects + 7) / 8, GFP_ATOMIC));

	if (!map)
		return;
	slab_err(s, page, text, s->name);
	slab_lock(page);
	for (void *p = page->freelist; p; p = get_freepointer(s, p)) {
		unsigned int i = slab_index(p, s, addr);
		map[i / 8] |= static_cast<u8>(1u << (i % 8));
	}
	for (unsigned int i = 0; i < objects; i++) {
		if (map[i / 8] & (1u << (i % 8)))
			continue;
		char *p = addr + i * s->size;
		pr_err("INFO: Object 0x%p @offset=%tu\n", p, p - addr);
		print_tracking(s, p);
	}
	slab_unlock(page);
	kfree(map);
}

void free_partial(struct kmem_cache *s, struct kmem_cache_node *n)
{
	struct page *page, *h;
	unsigned long flags;
	LIST_HEAD(discard);

	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry_safe(page, h, &n->partial, lru) {
		if (!page->inuse) {
			remove_partial(n, page);
			list_add(&page->lru, &discard);
		}
	}
	spin_unlock_irqrestore(&n->list_lock, flags);

	list_for_each_entry_safe(page, h, &discard, lru)
		discard_slab(s, page);
	list_for_each_entry(page, &n->partial, lru)
		list_slab_objects(s, page, "Objects remaining in %s on kmem_cache_close()");
}

inline unsigned long slab_ksize(const struct kmem_cache *s)
{
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return static_cast<unsigned long>(s->object_size);
	if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
		return static_cast<unsigned long>(s->inuse);
	return static_cast<unsigned long>(s->size);
}

/* A dead or never-started CPU keeps no slabs. */
int slab_cpuup_callback(struct notifier *, unsigned long action, void *hcpu)
{
	unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	unsigned long flags;
	struct kmem_cache *s;

	switch (action) {
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		mutex_lock(&slab_mutex);
		list_for_each_entry(s, &slab_caches, list) {
			local_irq_save(flags);
			__flush_cpu_slab(s, cpu);
			local_irq_restore(flags);
		}
		mutex_unlock(&slab_mutex);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

constinit struct notifier slab_notifier = {
	.callback = slab_cpuup_callback,
	.next = nullptr,
	.priority = 0,
};

/* A statically reserved boot record moves into an object of the kmem_cache cache. */
struct kmem_cache *__init bootstrap(struct kmem_cache *static_cache)
{
	struct kmem_cache *s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, 0));
	struct page *p;

	BUG_ON(!s);
	memcpy(s, static_cache, static_cast<size_t>(kmem_cache->object_size));
	/* Flush the CPU slab first, so that every slab of the cache is on the node's lists. */
	__flush_cpu_slab(s, smp_processor_id());
	struct kmem_cache_node *n = get_node(s);
	list_for_each_entry(p, &n->partial, lru)
		p->slab_cache = s;
	list_for_each_entry(p, &n->full, lru)
		p->slab_cache = s;
	list_add(&s->list, &slab_caches);
	return s;
}

constinit struct kmem_cache boot_kmem_cache = {};
constinit struct kmem_cache boot_kmem_cache_node = {};

} // namespace

int __kmem_cache_create(struct kmem_cache *s, unsigned long flags)
{
	s->flags = kmem_cache_flags(static_cast<unsigned long>(s->size), flags, s->name, s->ctor);
	s->reserved = 0;

	if (!calculate_sizes(s, -1))
		goto impossible;
	if (disable_higher_order_debug &&
	    order_for(static_cast<unsigned long>(s->size)) > order_for(static_cast<unsigned long>(s->object_size))) {
		/* The metadata would raise the slab order: this cache goes undebugged. */
		s->flags &= ~DEBUG_METADATA_FLAGS;
		s->offset = 0;
		if (!calculate_sizes(s, -1))
			goto impossible;
	}

	set_min_partial(s, static_cast<unsigned long>(fls_u(static_cast<unsigned long>(s->size)) - 1) / 2);
	if (kmem_cache_debug(s))
		s->cpu_partial = 0;
	else if (s->size >= static_cast<int>(PAGE_SIZE))
		s->cpu_partial = 2;
	else if (s->size >= 1024)
		s->cpu_partial = 6;
	else if (s->size >= 256)
		s->cpu_partial = 13;
	else
		s->cpu_partial = 30;

	if (!init_kmem_cache_nodes(s))
		return -ENOMEM;
	if (!alloc_kmem_cache_cpus(s)) {
		free_kmem_cache_nodes(s);
		return -ENOMEM;
	}
	if (slab_state >= FULL) {
		int err = sysfs_slab_add(s);
		if (err) {
			/* Nothing was allocated from it yet: the shutdown always succeeds. */
			(void)__kmem_cache_shutdown(s);
			return err;
		}
	}
	return 0;

impossible:
	if (flags & SLAB_PANIC)
		panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n", s->name,
		      static_cast<unsigned long>(s->size), static_cast<unsigned int>(s->size),
		      static_cast<unsigned int>(oo_order(s->oo)), static_cast<unsigned int>(s->offset), flags);
	return -EINVAL;
}

struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align, unsigned long flags,
				      void (*ctor)(void *))
{
	struct kmem_cache *s = find_mergeable(size, align, flags, name, ctor);

	if (s) {
		s->refcount++;
		s->object_size = max(s->object_size, static_cast<int>(size));
		s->inuse = max(s->inuse, static_cast<int>(align_up(size, sizeof(void *))));
		if (sysfs_slab_alias(s, name)) {
			/* Without its link the creator gets a cache of its own. */
			s->refcount--;
			s = nullptr;
		}
	}
	return s;
}

int __kmem_cache_shutdown(struct kmem_cache *s)
{
	flush_all(s);
	struct kmem_cache_node *n = get_node(s);
	free_partial(s, n);
	if (n->nr_partial || atomic_read(&n->nr_slabs))
		return 1;
	free_percpu(s->cpu_slab);
	free_kmem_cache_nodes(s);
	return 0;
}

int __kmem_cache_shrink(struct kmem_cache *s, bool deactivate)
{
	struct kmem_cache_node *n = get_node(s);
	struct page *page, *t;
	struct list_head promote[SHRINK_PROMOTE_MAX];
	unsigned long flags;
	LIST_HEAD(discard);

	if (deactivate) {
		s->cpu_partial = 0;
		s->min_partial = 0;
		/* Every CPU passes a synchronisation point, so the new limits are seen. */
		kick_all_cpus_sync();
	}
	flush_all(s);

	for (auto &l : promote)
		INIT_LIST_HEAD(&l);
	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry_safe(page, t, &n->partial, lru) {
		int free = static_cast<int>(page->objects) - static_cast<int>(page->inuse);
		barrier();
		WARN_ON(free <= 0);
		if (free == static_cast<int>(page->objects)) {
			list_move(&page->lru, &discard);
			n->nr_partial--;
		} else if (free > 0 && free <= SHRINK_PROMOTE_MAX) {
			list_move(&page->lru, promote + free - 1);
		}
	}
	/* Fullest slabs first: they are the first to be taken again and to fill up. */
	for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
		list_splice(promote + i, &n->partial);
	spin_unlock_irqrestore(&n->list_lock, flags);

	list_for_each_entry_safe(page, t, &discard, lru)
		discard_slab(s, page);
	return atomic_read(&n->nr_slabs) ? 1 : 0;
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfpflags)
{
	if (unlikely(!s))
		return nullptr;
	return slab_alloc(s, gfpflags, ret_ip());
}

void kmem_cache_free(struct kmem_cache *s, void *x)
{
	struct page *page = virt_to_head_page(x);

	/* A checked cache trusts the object's own slab for its cache. */
	if (s->flags & SLAB_SANITY_CHECKS) {
		s = page->slab_cache;
		if (!s)
			return;
	}
	slab_free(s, page, x, ret_ip());
}

namespace {

__always_inline void *do_kmalloc(size_t size, gfp_t flags, unsigned long caller)
{
	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
		return kmalloc_order(size, flags, static_cast<unsigned int>(order_for(size)));

	struct kmem_cache *s = kmalloc_slab_lookup(size);
	if (unlikely(ZERO_OR_NULL_PTR(s)))
		return s;
	return slab_alloc(s, flags, caller);
}

/* A kfree of something that is no slab object: only a compound block of kmalloc_order belongs here. */
void kfree_large(struct page *page)
{
	/* Anything else is left alone. */
	if (WARN_ON_ONCE(!PageCompound(page)))
		return;
	__free_kmem_pages(page, compound_order(page));
}

} // namespace

void *__kmalloc(size_t size, gfp_t flags)
{
	return do_kmalloc(size, flags, ret_ip());
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	return do_kmalloc(size, flags, caller);
}

#ifdef VEXOR_HOST_TEST
/* The kernel's kmalloc is inline (vexor/slab.h); host builds declare a function, defined here for the slab test. */
void *kmalloc(size_t size, gfp_t flags)
{
	return do_kmalloc(size, flags, ret_ip());
}
#endif

void kfree(const void *x)
{
	if (unlikely(ZERO_OR_NULL_PTR(x)))
		return;

	struct page *page = virt_to_head_page(x);
	if (unlikely(!PageSlab(page))) {
		kfree_large(page);
		return;
	}
	slab_free(page->slab_cache, page, const_cast<void *>(x), ret_ip());
}

size_t ksize(const void *object)
{
	if (unlikely(object == ZERO_SIZE_PTR))
		return 0;

	struct page *page = virt_to_head_page(object);
	if (unlikely(!PageSlab(page))) {
		if (WARN_ON_ONCE(!PageCompound(page)))
			return PAGE_SIZE;
		return PAGE_SIZE << compound_order(page);
	}
	return slab_ksize(page->slab_cache);
}

void __init kmem_cache_init(void)
{
	kmem_cache_node = &boot_kmem_cache_node;
	kmem_cache = &boot_kmem_cache;

	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node), SLAB_HWCACHE_ALIGN);
	slab_state = PARTIAL;
	create_boot_cache(kmem_cache, "kmem_cache", sizeof(struct kmem_cache), SLAB_HWCACHE_ALIGN);

	kmem_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node);

	create_kmalloc_caches(0);
	register_cpu_notifier(&slab_notifier);

	pr_info("SLUB: HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%d, Nodes=%d\n", 64, slub_min_order, slub_max_order,
		slub_min_objects, static_cast<int>(nr_cpu_ids), 1);
}

void __init kmem_cache_init_late(void)
{
}
