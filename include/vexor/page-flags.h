/*
 * The page descriptor's flags word: flag bits 0-20 (set and cleared with
 * atomic bit operations; the __ forms only where nobody else can see the
 * page), the zone number in bit 24 and the memory-section number in bits
 * 25-31; the test/set helpers for each flag, compound-page heads and tails,
 * and the masks the page allocator checks at allocation and free.
 */
#pragma once

#include <vexor/mm_types.h>
#include <asm/bitops.h>

enum pageflags {
	PG_locked = 0,
	PG_error,
	PG_referenced,
	PG_uptodate,
	PG_dirty,
	PG_lru,
	PG_active,
	PG_slab,
	PG_owner_priv_1,
	PG_arch_1,
	PG_reserved,
	PG_private,
	PG_private_2,
	PG_writeback,
	PG_compound,
	PG_swapcache,
	PG_mappedtodisk,
	PG_reclaim,
	PG_swapbacked,
	PG_unevictable,
	PG_mlocked,
	__NR_PAGEFLAGS,

	/* On a slab page: the slab's bit lock, and a slab built from emergency reserves. */
	PG_slab_lock = PG_locked,
	PG_slab_pfmemalloc = PG_active,
};

/* Position of the zone number and the section number in the flags word. */
#define ZONES_WIDTH        1
#define ZONES_PGSHIFT      24
#define ZONES_MASK         ((1UL << ZONES_WIDTH) - 1)
#define SECTIONS_WIDTH     7
#define SECTIONS_PGSHIFT   25
#define SECTIONS_MASK      ((1UL << SECTIONS_WIDTH) - 1)

/* Every flag bit. */
#define PAGE_FLAGS_MASK ((1UL << __NR_PAGEFLAGS) - 1)

/* Flags a page must not carry when it is freed: 0x18bce1. */
#define PAGE_FLAGS_CHECK_AT_FREE                                                                   \
	((1UL << PG_locked) | (1UL << PG_lru) | (1UL << PG_active) | (1UL << PG_slab) |             \
	 (1UL << PG_reserved) | (1UL << PG_private) | (1UL << PG_private_2) |                        \
	 (1UL << PG_writeback) | (1UL << PG_swapcache) | (1UL << PG_unevictable) |                   \
	 (1UL << PG_mlocked))

/* Flags a page must not carry when it is handed out: all of them. */
#define PAGE_FLAGS_CHECK_AT_PREP PAGE_FLAGS_MASK

/* compound | reclaim: both set on a tail page, only compound on a head. */
#define PG_head_tail_mask ((1UL << PG_compound) | (1UL << PG_reclaim))

#define __PAGEFLAG_TEST(uname, lname)                                                              \
	static inline bool Page##uname(const struct page *page)                                    \
	{                                                                                          \
		return (page->flags >> PG_##lname) & 1;                                            \
	}
#define __PAGEFLAG_SET(uname, lname)                                                               \
	static inline void SetPage##uname(struct page *page) { set_bit(PG_##lname, &page->flags); } \
	static inline void __SetPage##uname(struct page *page) { __set_bit(PG_##lname, &page->flags); }
#define __PAGEFLAG_CLEAR(uname, lname)                                                             \
	static inline void ClearPage##uname(struct page *page) { clear_bit(PG_##lname, &page->flags); } \
	static inline void __ClearPage##uname(struct page *page)                                   \
	{                                                                                          \
		__clear_bit(PG_##lname, &page->flags);                                             \
	}
#define PAGEFLAG(uname, lname) __PAGEFLAG_TEST(uname, lname) __PAGEFLAG_SET(uname, lname) __PAGEFLAG_CLEAR(uname, lname)

PAGEFLAG(Locked, locked)
PAGEFLAG(Error, error)
PAGEFLAG(Referenced, referenced)
PAGEFLAG(Uptodate, uptodate)
PAGEFLAG(Dirty, dirty)
PAGEFLAG(LRU, lru)
PAGEFLAG(Active, active)
PAGEFLAG(Slab, slab)
PAGEFLAG(OwnerPriv1, owner_priv_1)
PAGEFLAG(Reserved, reserved)
PAGEFLAG(Private, private)
PAGEFLAG(Private2, private_2)
PAGEFLAG(Writeback, writeback)
PAGEFLAG(SwapCache, swapcache)
PAGEFLAG(MappedToDisk, mappedtodisk)
PAGEFLAG(Reclaim, reclaim)
PAGEFLAG(SwapBacked, swapbacked)
PAGEFLAG(Unevictable, unevictable)
PAGEFLAG(Mlocked, mlocked)
PAGEFLAG(SlabPfmemalloc, slab_pfmemalloc)

#undef PAGEFLAG
#undef __PAGEFLAG_TEST
#undef __PAGEFLAG_SET
#undef __PAGEFLAG_CLEAR

/* A compound head or tail. */
static inline bool PageCompound(const struct page *page)
{
	return (page->flags >> PG_compound) & 1;
}

static inline bool PageTail(const struct page *page)
{
	return (page->flags & PG_head_tail_mask) == PG_head_tail_mask;
}

static inline bool PageHead(const struct page *page)
{
	return (page->flags & PG_head_tail_mask) == (1UL << PG_compound);
}

static inline void __SetPageHead(struct page *page)
{
	__set_bit(PG_compound, &page->flags);
}

static inline void __ClearPageHead(struct page *page)
{
	__clear_bit(PG_compound, &page->flags);
}

static inline void __SetPageTail(struct page *page)
{
	page->flags |= PG_head_tail_mask;
}

static inline void __ClearPageTail(struct page *page)
{
	page->flags &= ~PG_head_tail_mask;
}

/* The head of a compound page, or the page itself. */
static inline struct page *compound_head(struct page *page)
{
	return PageTail(page) ? page->first_page : page;
}

/* The destructor and order live in the first tail page's lru words. */
static inline void set_compound_page_dtor(struct page *page, compound_page_dtor *dtor)
{
	page[1].lru.next = reinterpret_cast<struct list_head *>(dtor);
}

static inline compound_page_dtor *get_compound_page_dtor(struct page *page)
{
	return reinterpret_cast<compound_page_dtor *>(page[1].lru.next);
}

static inline unsigned int compound_order(struct page *page)
{
	if (!PageHead(page))
		return 0;
	return static_cast<unsigned int>(reinterpret_cast<unsigned long>(page[1].lru.prev));
}

static inline void set_compound_order(struct page *page, unsigned long order)
{
	page[1].lru.prev = reinterpret_cast<struct list_head *>(order);
}

/* A free block head on a buddy list carries this value in _mapcount. */
#define PAGE_BUDDY_MAPCOUNT_VALUE (-128)

static inline bool PageBuddy(struct page *page)
{
	return atomic_read(&page->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE;
}

static inline void __SetPageBuddy(struct page *page)
{
	atomic_set(&page->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE);
}

static inline void __ClearPageBuddy(struct page *page)
{
	atomic_set(&page->_mapcount, -1);
}

/* Anonymous pages mark their mapping pointer with bit 0. */
#define PAGE_MAPPING_ANON 1UL

static inline bool PageAnon(const struct page *page)
{
	return (reinterpret_cast<unsigned long>(page->mapping) & PAGE_MAPPING_ANON) != 0;
}

/*
 * The page-cache owner of a page; null for anonymous and slab pages.
 * FIXME: a swap-cache page answers its swap space's mapping once swap exists.
 */
static inline struct address_space *page_mapping(struct page *page)
{
	if (PageAnon(page) || ((page->flags >> PG_swapcache) & 1))
		return nullptr;
	return page->mapping;
}

static inline int page_count(struct page *page)
{
	return atomic_read(&compound_head(page)->_count);
}

static inline void get_page(struct page *page)
{
	atomic_inc(&compound_head(page)->_count);
}

/* Drops a reference; true when it was the last. */
static inline bool put_page_testzero(struct page *page)
{
	return atomic_dec_and_test(&page->_count);
}

#ifdef __cplusplus
extern "C" {
#endif

/* Flag names in bit order, for page dumps. */
extern const char *const pageflag_names[__NR_PAGEFLAGS];

#ifdef __cplusplus
}
#endif
