/*
 * Address-space records.  An mm_struct is a set of non-overlapping
 * mappings (vm_area_struct) of the user window, kept both in an
 * address-ordered list and in a red-black tree whose nodes carry the
 * largest free gap below any mapping of their subtree, so that free ranges
 * are found without walking the list.
 *
 * Lock keys:
 *   (s) mmap_sem: written with it held for writing, read with it held
 *       for reading
 *   (p) page_table_lock
 *   (f) the file's mapping-tree lock, together with (s) for writing
 *   (a) the root anon_vma's rwsem, together with (s) for writing
 *   (c) constant after set-up    (x) atomic
 *   (r) RCU: set_mm_exe_file publishes, get_mm_exe_file reads
 */
#pragma once

#include <vexor/types.h>
#include <vexor/cpumask.h>
#include <vexor/rwsem.h>
#include <vexor/atomic.h>
#include <vexor/list.h>
#include <vexor/rbtree.h>
#include <vexor/spinlock.h>

struct file;
struct anon_vma;
struct vm_area_struct;
struct vm_operations_struct;	/* mm.h */

/*
 * Per-CPU address-space identifiers: 0 = no context on that CPU.  While
 * fp_mode_switching is 1, an FP register mode switch of the space's
 * threads is under way and none of them may take the FPU.  vdso: the user
 * address of the signal-return page, 0 until it is mapped (under mmap_sem).
 */
typedef struct {
	unsigned long asid[NR_CPUS];
	atomic_t fp_mode_switching;
	unsigned long vdso;
} mm_context_t;

/* Indexes of mm_struct's resident counters. */
enum {
	MM_FILEPAGES,
	MM_ANONPAGES,
	MM_SWAPENTS,
	NR_MM_COUNTERS
};

/* The per-thread mapping cache: four slots, chosen by page number. */
#define VMACACHE_BITS 2
#define VMACACHE_SIZE (1U << VMACACHE_BITS)
#define VMACACHE_MASK (VMACACHE_SIZE - 1)

struct mm_struct {
	struct vm_area_struct *mmap __guarded_by(mmap_sem);	/* (s) list of mappings, address order */
	struct rb_root mm_rb __guarded_by(mmap_sem);		/* (s) tree of mappings, gap-augmented */
	u32 vmacache_seqnum;			/* (s) bumped when a mapping leaves the tree */
	/* (c) the free-range method chosen at exec */
	unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	unsigned long mmap_base;		/* (c) base of the free-range searches */
	unsigned long highest_vm_end __guarded_by(mmap_sem);	/* (s) end of the last mapping, 0 when none */
	unsigned long *pgd;			/* (c) page directory (1024 entries) */
	atomic_t mm_users;			/* (x) tasks sharing the space */
	atomic_t mm_count;			/* (x) references keeping the record alive */
	atomic_t nr_ptes;			/* (x) page-table pages */
	int map_count __guarded_by(mmap_sem);	/* (s) number of mappings */
	spinlock_t page_table_lock;		/* guards the page-table entries and stack growth */
	struct rw_semaphore mmap_sem;		/* "&mm->mmap_sem": the mapping set */
	struct list_head mmlist;		/* swap-off list, under mmlist_lock */
	unsigned long hiwater_rss;		/* (s) peak resident pages */
	unsigned long hiwater_vm;		/* (s) peak mapped pages */
	unsigned long total_vm;			/* (s) mapped pages */
	unsigned long locked_vm;		/* (s) pages of locked mappings */
	unsigned long pinned_vm;		/* (s) pages pinned by drivers */
	unsigned long shared_vm;		/* (s) pages of file mappings */
	unsigned long exec_vm;			/* (s) executable, not writable file pages */
	unsigned long stack_vm;			/* (s) pages of grows-down mappings */
	unsigned long def_flags;		/* (s) vm_flags added to every new mapping */
	unsigned long start_code, end_code, start_data, end_data;	/* (s) */
	unsigned long start_brk, brk, start_stack;			/* (s) */
	unsigned long arg_start, arg_end, env_start, env_end;		/* (s) */
	unsigned long saved_auxv[42];		/* (c) the auxiliary vector given at exec, zero-padded */
	atomic_t rss_stat[NR_MM_COUNTERS];	/* (x) resident file, anonymous, swap */
	unsigned long flags;			/* (x) dump filter and inheritable flags */
	/* (r) the program exec ran in this space: published with a release store, read under rcu_read_lock */
	struct file *exe_file;
	struct cpumask cpu_vm_mask;		/* CPUs this address space is live on */
	mm_context_t context;
};

/*
 * vm_flags.  A mapping with any bit of VM_SPECIAL is never merged and
 * never locked.
 */
#define VM_NONE       0x00000000UL
#define VM_READ       0x00000001UL
#define VM_WRITE      0x00000002UL
#define VM_EXEC       0x00000004UL
#define VM_SHARED     0x00000008UL
#define VM_MAYREAD    0x00000010UL
#define VM_MAYWRITE   0x00000020UL
#define VM_MAYEXEC    0x00000040UL
#define VM_MAYSHARE   0x00000080UL
#define VM_GROWSDOWN  0x00000100UL
#define VM_PFNMAP     0x00000400UL
#define VM_DENYWRITE  0x00000800UL
#define VM_LOCKED     0x00002000UL
#define VM_IO         0x00004000UL
#define VM_SEQ_READ   0x00008000UL
#define VM_RAND_READ  0x00010000UL
#define VM_DONTCOPY   0x00020000UL
#define VM_DONTEXPAND 0x00040000UL /* the mapping may not grow (mremap) */
#define VM_ACCOUNT    0x00100000UL
#define VM_NORESERVE  0x00200000UL
#define VM_DONTDUMP   0x04000000UL /* left out of core dumps */
#define VM_MIXEDMAP   0x10000000UL
#define VM_SPECIAL    (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_STACK_INCOMPLETE_SETUP (VM_RAND_READ | VM_SEQ_READ)

/*
 * One mapping.  Bounds, offset, links and the gap change under (s) for
 * writing; the interval-tree fields under (f) or (a) as well, since the
 * reverse map reads them without mmap_sem.
 */
struct vm_area_struct {
	unsigned long vm_start;         /* (s) first address, page aligned */
	unsigned long vm_end;           /* (s) first address after the area */
	struct vm_area_struct *vm_next, *vm_prev;	/* (s) neighbours in address order */
	struct rb_node vm_rb;           /* (s) node in mm_rb */
	unsigned long rb_subtree_gap;   /* (s) largest gap of this subtree */
	struct mm_struct *vm_mm;        /* (c) owner */
	unsigned long vm_page_prot;     /* (s) protection of its entries */
	unsigned long vm_flags;         /* (s) */
	struct {
		struct rb_node rb;      /* (f) node in the file's interval tree */
		unsigned long rb_subtree_last;	/* (f) largest last page offset below */
	} shared;
	struct list_head anon_vma_chain;	/* (s)+(p) chain links, newest first */
	struct anon_vma *anon_vma;      /* (s)+(p) reverse-map root, set once by anon_vma_prepare */
	const struct vm_operations_struct *vm_ops;	/* (c) */
	unsigned long vm_pgoff;         /* (s)(f)(a) offset of vm_start in pages */
	struct file *vm_file;           /* (c) mapped file, referenced; null for anonymous */
	void *vm_private_data;          /* owner's data */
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
