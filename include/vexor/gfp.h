/*
 * Allocation flags (gfp_t) and the page allocator's interface: allocating
 * and freeing blocks of 2^order pages, their kernel-address forms, exact-size
 * blocks, the per-CPU list drains, and the boot/suspend mask that keeps
 * allocations from sleeping or starting I/O while that is not allowed.
 * Kept free of the zone records so that any file may use the flags; the
 * alloc_pages forms name the node's zone list and need mmzone.h where used.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct list_head;
struct page;
struct zone;
struct zonelist;
enum zone_type : int;

/* Zone modifiers: only __GFP_HIGHMEM | __GFP_MOVABLE selects the Movable zone. */
#define __GFP_DMA         0x01u
#define __GFP_HIGHMEM     0x02u
#define __GFP_DMA32       0x04u
#define __GFP_MOVABLE     0x08u  /* migratetype Movable */
#define __GFP_WAIT        0x10u  /* may sleep: reclaim and retries allowed */
#define __GFP_HIGH        0x20u  /* minimum watermark halved */
#define __GFP_IO          0x40u  /* may start I/O */
#define __GFP_FS          0x80u  /* may call into file systems */
#define __GFP_COLD        0x100u /* order-0 page from and to the cold end of the per-CPU list */
#define __GFP_NOWARN      0x200u
#define __GFP_REPEAT      0x400u
#define __GFP_NOFAIL      0x800u
#define __GFP_NORETRY     0x1000u
#define __GFP_MEMALLOC    0x2000u  /* may use the emergency reserves */
#define __GFP_COMP        0x4000u  /* set up a compound page */
#define __GFP_ZERO        0x8000u
#define __GFP_NOMEMALLOC  0x10000u /* never use the emergency reserves */
#define __GFP_HARDWALL    0x20000u
#define __GFP_THISNODE    0x40000u
#define __GFP_RECLAIMABLE 0x80000u /* migratetype Reclaimable */
#define __GFP_NO_KSWAPD   0x400000u
#define __GFP_WRITE       0x1000000u

#define __GFP_BITS_SHIFT 25
#define __GFP_BITS_MASK ((gfp_t)((1u << __GFP_BITS_SHIFT) - 1))

#define GFP_ZONEMASK (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)

#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO   (__GFP_WAIT)
#define GFP_NOFS   (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER   (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_DMA    __GFP_DMA

/* Boot-time value of gfp_allowed_mask: nothing may sleep, start I/O or enter a file system. */
#define GFP_BOOT_MASK (__GFP_BITS_MASK & ~(__GFP_WAIT | __GFP_IO | __GFP_FS))

/* Highest usable zone for a mask. */
static inline enum zone_type gfp_zone(gfp_t flags)
{
	/* 1 is ZONE_MOVABLE, 0 ZONE_NORMAL. */
	return static_cast<enum zone_type>((flags & 0xfu) == (__GFP_HIGHMEM | __GFP_MOVABLE) ? 1 : 0);
}

#ifdef __cplusplus
extern "C" {
#endif

extern gfp_t gfp_allowed_mask;

int gfpflags_to_migratetype(gfp_t gfp_flags);

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
				    void *nodemask);
struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order);
struct page *alloc_kmem_pages_node(int nid, gfp_t gfp_mask, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);

void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void __free_kmem_pages(struct page *page, unsigned int order);
void free_kmem_pages(unsigned long addr, unsigned int order);
void free_hot_cold_page(struct page *page, bool cold);
void free_hot_cold_page_list(struct list_head *list, bool cold);

void split_page(struct page *page, unsigned int order);
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);

/* Compound pages: a block handed out as one object, its destructor frees it whole. */
void prep_compound_page(struct page *page, unsigned long order);
void free_compound_page(struct page *page);

/* The allocation-failure report (rate-limited; nothing with __GFP_NOWARN). */
void warn_alloc_failed(gfp_t gfp_mask, int order, const char *fmt, ...) __printf(3, 4);

/* System suspend: no I/O or file-system entry while storage is suspended. */
void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);

#ifdef __cplusplus
}
#endif

/* One node: every request walks its single zone list (node_zonelist, mmzone.h). */
#define alloc_pages_node(nid, gfp_mask, order) \
	__alloc_pages_nodemask((gfp_mask), (order), node_zonelist((nid), (gfp_mask)), nullptr)
#define alloc_pages(gfp_mask, order) alloc_pages_node(0, (gfp_mask), (order))
#define alloc_page(gfp_mask) alloc_pages((gfp_mask), 0)
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
#define __get_dma_pages(gfp_mask, order) __get_free_pages((gfp_mask) | GFP_DMA, (order))
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)
