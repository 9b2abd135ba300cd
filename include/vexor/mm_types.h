/*
 * Address-space records: only the fields the processor's cache and TLB
 * code reads so far (the page directory, the user and reference counts,
 * the per-CPU ASID words, the mask of CPUs the space is live on; an area's
 * bounds, owner and flags).  Fields keep the order of the full records.
 * FIXME: minimal until the memory-management layer provides these records.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/cpumask.h>
#include <vexor/rwsem.h>
#include <vexor/atomic.h>

/*
 * Per-CPU address-space identifiers: 0 = no context on that CPU.  While
 * fp_mode_switching is 1, an FP register mode switch of the space's
 * threads is under way and none of them may take the FPU.
 */
typedef struct {
	unsigned long asid[NR_CPUS];
	atomic_t fp_mode_switching;
} mm_context_t;

struct mm_struct {
	unsigned long *pgd;             /* page directory (1024 entries) */
	atomic_t mm_users;              /* tasks sharing the space */
	atomic_t mm_count;              /* references keeping the record alive */
	struct rw_semaphore mmap_sem;
	struct cpumask cpu_vm_mask;     /* CPUs this address space is live on */
	mm_context_t context;
};

#define VM_EXEC 0x00000004UL
#define VM_DONTEXPAND 0x00040000UL /* the mapping may not grow (mremap) */
#define VM_DONTDUMP   0x04000000UL /* left out of core dumps */

struct vm_area_struct {
	unsigned long vm_start;         /* first address, page aligned */
	unsigned long vm_end;           /* first address after the area */
	struct mm_struct *vm_mm;
	unsigned long vm_flags;
};

#define mm_cpumask(mm) (&(mm)->cpu_vm_mask)
#define cpu_context(cpu, mm) ((mm)->context.asid[cpu])
#define cpu_asid(cpu, mm) (cpu_context((cpu), (mm)) & 0xffUL)

/*
 * The page descriptor: eight 32-bit words per 4 KiB page frame, shared by
 * the buddy allocator, the slab allocator, the page cache and reclaim, each
 * of which reads some words under its own name (flags word layout:
 * page-flags.h).
 */
#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/atomic.h>

struct address_space;
struct kmem_cache;

struct page {
	/* Bits 0-20 page flags, bit 24 zone, bits 25-31 memory section. */
	unsigned long flags;
	/* Page-cache owner, or an anonymous-mapping record with bit 0 set. */
	struct address_space *mapping;
	union {
		/* Page-cache offset; on a free page the migratetype it was filed under. */
		unsigned long index;
		/* On a slab page: the first free object. */
		void *freelist;
	};
	union {
		/* -1 when not mapped; -128 marks a free buddy block head. */
		atomic_t _mapcount;
		/* On a slab page. */
		unsigned int counters;
		struct {
			unsigned int inuse : 16;
			unsigned int objects : 15;
			unsigned int frozen : 1;
		};
	};
	/* Reference count: 0 while free, 1 after allocation. */
	atomic_t _count;
	union {
		/* Buddy free list, per-CPU page list, LRU list or slab list. */
		struct list_head lru;
		/* A slab page on a per-CPU partial list. */
		struct {
			struct page *next;
			short int pages;
			short int pobjects;
		};
	};
	union {
		/* Buddy order of a free block head; 0 after allocation. */
		unsigned long private_;
		/* On a tail page of a compound page: its head. */
		struct page *first_page;
		/* On a slab page: the owning cache. */
		struct kmem_cache *slab_cache;
	};
};

static_assert(sizeof(void *) != 4 || sizeof(struct page) == 32, "eight 32-bit words per page frame");

/* The compound destructor stored in the first word of the first tail page's lru. */
typedef void compound_page_dtor(struct page *page);

/* `private` is a keyword of the language: the field is private_, reached through these. */
static inline unsigned long page_private(const struct page *page)
{
	return page->private_;
}

static inline void set_page_private(struct page *page, unsigned long value)
{
	page->private_ = value;
}

static inline int page_mapcount(struct page *page)
{
	return atomic_read(&page->_mapcount) + 1;
}

static inline void page_mapcount_reset(struct page *page)
{
	atomic_set(&page->_mapcount, -1);
}

static inline void set_page_count(struct page *page, int v)
{
	atomic_set(&page->_count, v);
}

static inline void init_page_count(struct page *page)
{
	set_page_count(page, 1);
}
