/*
 * Small batches of pages: the callers' stack batches for gang lookups and
 * releases, and the per-CPU LRU batches of mm/swap.cpp.  A batch holds a
 * reference on each page in it.
 */
#pragma once

#include <vexor/types.h>

struct page;
struct address_space;

#define PAGEVEC_SIZE 14

struct pagevec {
	unsigned int nr;
	unsigned int cold;	/* free the pages as cache-cold */
	struct page *pages[PAGEVEC_SIZE];
};

#ifdef __cplusplus
extern "C" {
#endif

void __pagevec_release(struct pagevec *pvec);
void __pagevec_lru_add(struct pagevec *pvec);
unsigned int pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
				    unsigned int nr_entries, unsigned long *indices);
void pagevec_remove_exceptionals(struct pagevec *pvec);
unsigned int pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
			    unsigned int nr_pages);
unsigned int pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index,
				int tag, unsigned int nr_pages);

#ifdef __cplusplus
}
#endif

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
	pvec->nr = 0;
	pvec->cold = static_cast<unsigned int>(cold);
}

static inline void pagevec_reinit(struct pagevec *pvec) { pvec->nr = 0; }
static inline unsigned int pagevec_count(const struct pagevec *pvec) { return pvec->nr; }
static inline unsigned int pagevec_space(const struct pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }

/* Adds a page; the space left afterwards (0: full). */
static inline unsigned int pagevec_add(struct pagevec *pvec, struct page *page)
{
	pvec->pages[pvec->nr++] = page;
	return pagevec_space(pvec);
}

static inline void pagevec_release(struct pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_release(pvec);
}
