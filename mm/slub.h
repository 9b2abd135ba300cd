/*
 * What the allocation machinery (slub.cpp) shares with its debugging
 * checks and boot options (slub_debug.cpp): the poison and red-zone
 * bytes, the slot and slab-lock helpers both use, the settings of the
 * boot options, and the checks the slow paths call.
 */
#pragma once

#include "slab.h"

#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <asm/page.h>

constexpr u8 POISON_INUSE = 0x5a;      /* slab bytes that belong to no object */
constexpr u8 POISON_FREE = 0x6b;       /* a free object's bytes ... */
constexpr u8 POISON_END = 0xa5;        /* ... and its last byte */
constexpr u8 SLUB_RED_INACTIVE = 0xbb; /* the red zone of a free object */
constexpr u8 SLUB_RED_ACTIVE = 0xcc;   /* the red zone of an allocated object */

constexpr int MAX_OBJS_PER_PAGE = 32767;
constexpr int SLAB_MAX_ORDER_LIMIT = 10; /* the page allocator's largest order */

/* The debugging metadata that can raise a cache's slab order ("slub_debug=O" drops it). */
constexpr unsigned long DEBUG_METADATA_FLAGS = SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;

inline bool kmem_cache_debug(const struct kmem_cache *s)
{
	return (s->flags & SLAB_DEBUG_FLAGS) != 0;
}

inline void *get_freepointer(const struct kmem_cache *s, void *object)
{
	return *reinterpret_cast<void **>(static_cast<char *>(object) + s->offset);
}

inline void set_freepointer(const struct kmem_cache *s, void *object, void *fp)
{
	*reinterpret_cast<void **>(static_cast<char *>(object) + s->offset) = fp;
}

/* Objects of size bytes a slab of that order holds. */
inline int order_objects(int order, unsigned long size, int reserved)
{
	return static_cast<int>(((PAGE_SIZE << order) - static_cast<unsigned long>(reserved)) / size);
}

inline struct kmem_cache_node *get_node(struct kmem_cache *s)
{
	return s->node;
}

/* The slab lock: bit 0 of the descriptor's flags, spun on with interrupts off. */
inline void slab_lock(struct page *page)
{
	while (__atomic_fetch_or(&page->flags, 1UL << PG_slab_lock, __ATOMIC_ACQUIRE) & (1UL << PG_slab_lock))
		while (__atomic_load_n(&page->flags, __ATOMIC_RELAXED) & (1UL << PG_slab_lock))
			;
}

inline void slab_unlock(struct page *page)
{
	__atomic_fetch_and(&page->flags, ~(1UL << PG_slab_lock), __ATOMIC_RELEASE);
}

/* Whether object is NULL or the start of one of the slab's slots. */
inline bool check_valid_pointer(struct kmem_cache *s, struct page *page, const void *object)
{
	if (!object)
		return true;
	const char *base = static_cast<const char *>(page_address(page));
	const char *p = static_cast<const char *>(object);
	if (p < base || p >= base + page->objects * s->size || (p - base) % s->size)
		return false;
	return true;
}

#ifdef __cplusplus
extern "C" {
#endif

/* Set by the boot options (slub_debug.cpp). */
extern int slub_min_order;
extern int slub_max_order;
extern int slub_min_objects;
extern bool disable_higher_order_debug;

/* The machinery's operations the sysfs attributes use (slub.cpp). */
int calculate_sizes(struct kmem_cache *s, int forced_order);
void set_min_partial(struct kmem_cache *s, unsigned long min);
/* Sends every CPU slab and partial chain of s back to the node; may sleep. */
void flush_all(struct kmem_cache *s);
/* Sums get_count over the node's partial slabs, under list_lock. */
unsigned long count_partial(struct kmem_cache_node *n, int (*get_count)(struct page *));
int count_free(struct page *page);
int count_inuse(struct page *page);
int count_total(struct page *page);

/* The whole-cache checks behind "validate", "alloc_calls" and "free_calls" (slub_debug.cpp). */
long validate_slab_cache(struct kmem_cache *s);
/* Fills one page with the call-site table of the allocation (false) or free (true) records. */
int list_locations(struct kmem_cache *s, char *buf, bool frees);

/* The debugging checks and reports. */
void init_object(struct kmem_cache *s, void *object, u8 val);
void init_tracking(struct kmem_cache *s, void *object);
void print_tracking(struct kmem_cache *s, void *object);
__printf(3, 4) void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...);
int slab_pad_check(struct kmem_cache *s, struct page *page);
int check_object(struct kmem_cache *s, struct page *page, void *object, u8 val);
/* Called with the node's list_lock held (SLAB_STORE_USER caches only keep a full list). */
void add_full(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page);
void remove_full(struct kmem_cache *s, struct page *page);
void setup_object_debug(struct kmem_cache *s, void *object);
int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object, unsigned long addr);
/* The free checks: the node with its list_lock held (interrupts saved in *flags), or NULL: do not free. */
struct kmem_cache_node *free_debug_processing(struct kmem_cache *s, struct page *page, void *object,
					      unsigned long addr, unsigned long *flags)
	__try_acquires(true, &s->node->list_lock);

#ifdef __cplusplus
}
#endif
