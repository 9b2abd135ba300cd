/*
 * The memory node record and its walkers: the single node contig_page_data,
 * the zone and zone-list iterators, the pageblock migratetype bits kept in
 * each memory section's pageblock bitmap, the reclaim lists' start state
 * and the page-flag names that page dumps print.  Relies on the section table (mem_section) and cmpxchg.
 */
#include <vexor/mmzone.h>

#include <vexor/irqflags.h>
#include <vexor/string.h>
#include <asm/cmpxchg.h>

struct pglist_data contig_page_data;

const char *const pageflag_names[__NR_PAGEFLAGS] = {
	"locked",   "error",     "referenced",   "uptodate", "dirty",      "lru",         "active",
	"slab",     "owner_priv_1", "arch_1",    "reserved", "private",    "private_2",   "writeback",
	"compound", "swapcache", "mappedtodisk", "reclaim",  "swapbacked", "unevictable", "mlocked",
};

struct pglist_data *first_online_pgdat(void)
{
	return &contig_page_data;
}

struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
	return nullptr;
}

struct zone *next_zone(struct zone *zone)
{
	pg_data_t *pgdat = zone->zone_pgdat;

	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	return nullptr;
}

/* One node: the node mask plays no part.  The terminator has index 0, so the walk stops there. */
struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes)
{
	while (zonelist_zone_idx(z) > highest_zoneidx)
		z++;
	return z;
}

namespace {

/* The section's bitmap word for the pfn's pageblock, and the bit just past the block's field. */
u32 *pageblock_word(unsigned long pfn, unsigned long *bitidx)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	unsigned long block = (pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order;

	/* 8 blocks of 4 bits per 32-bit word; block k owns bits 31-4k down to 28-4k. */
	*bitidx = (block % 8) * NR_PAGEBLOCK_BITS;
	return reinterpret_cast<u32 *>(ms->pageblock_flags) + block / 8;
}

} // namespace

unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
				      unsigned long mask)
{
	unsigned long bitidx;
	u32 *word = pageblock_word(pfn, &bitidx);
	u32 w = __atomic_load_n(word, __ATOMIC_RELAXED);

	return (w >> (31 - bitidx - end_bitidx)) & mask;
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask)
{
	unsigned long bitidx;
	u32 *word = pageblock_word(pfn, &bitidx);
	unsigned int shift = static_cast<unsigned int>(31 - bitidx - end_bitidx);
	u32 m = static_cast<u32>(mask) << shift;
	u32 f = static_cast<u32>(flags & mask) << shift;

	/* A compare-and-exchange retry loop: other blocks of the word change concurrently. */
	u32 old = __atomic_load_n(word, __ATOMIC_RELAXED);
	for (;;) {
		u32 seen = cmpxchg(word, old, (old & ~m) | f);
		if (seen == old)
			break;
		old = seen;
	}
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	/* Without mobility grouping every block is Unmovable (Reserve is kept). */
	if (page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES)
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, static_cast<unsigned long>(migratetype), page_to_pfn(page), PB_migrate_end,
				MIGRATETYPE_MASK);
}

void lruvec_init(struct lruvec *lruvec)
{
	memset(lruvec, 0, sizeof(*lruvec));
	for (int lru = 0; lru < NR_LRU_LISTS; lru++)
		INIT_LIST_HEAD(&lruvec->lists[lru]);
}
