/*
 * Address spaces and their mappings: look-up, free-range searches, the
 * operations that link, merge, split and adjust mappings, and the life of
 * an mm_struct.  Records and lock keys: mm_types.h.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/mm_types.h>
#include <vexor/rbtree.h>
#include <asm/page.h>

struct page;
struct task_struct;

/* Look-ups need mmap_sem held at least for reading. */
#ifndef __requires_shared
#if defined(__clang__)
#define __requires_shared(...) __attribute__((requires_shared_capability(__VA_ARGS__)))
#else
#define __requires_shared(...)
#endif
#endif

/* User addresses end here. */
#define TASK_SIZE 0x7fff8000UL

/* A free-range search request (unmapped_area, unmapped_area_topdown). */
struct vm_unmapped_area_info {
#define VM_UNMAPPED_AREA_TOPDOWN 1
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
};

/* Whether any page-table entry maps the page. */
static inline bool page_mapped(struct page *page) { return atomic_read(&page->_mapcount) >= 0; }

/*
 * Fault flags: the flags word of handle_mm_fault and of vm_fault.
 * MKWRITE goes with WRITE to page_mkwrite and pfn_mkwrite; RETRY_NOWAIT
 * only with ALLOW_RETRY.
 */
#define FAULT_FLAG_WRITE	0x01	/* write access */
#define FAULT_FLAG_MKWRITE	0x02	/* a read-only shared page becomes writable */
#define FAULT_FLAG_ALLOW_RETRY	0x04	/* may drop mmap_sem and answer VM_FAULT_RETRY */
#define FAULT_FLAG_RETRY_NOWAIT	0x08	/* answer VM_FAULT_RETRY without dropping or waiting */
#define FAULT_FLAG_KILLABLE	0x10	/* a fatal signal may end a wait */
#define FAULT_FLAG_TRIED	0x20	/* second attempt after VM_FAULT_RETRY */
#define FAULT_FLAG_USER		0x40	/* from user mode */

/* Fault results, a bit set; 0 is a fault handled without I/O. */
#define VM_FAULT_OOM		0x0001
#define VM_FAULT_SIGBUS		0x0002
#define VM_FAULT_MAJOR		0x0004	/* I/O was needed */
#define VM_FAULT_WRITE		0x0008	/* a copy was made or the page made writable */
#define VM_FAULT_HWPOISON	0x0010	/* no producer here: counted as an error */
#define VM_FAULT_HWPOISON_LARGE	0x0020	/* no producer here: counted as an error */
#define VM_FAULT_SIGSEGV	0x0040
#define VM_FAULT_NOPAGE		0x0100	/* the hook installed the entry itself */
#define VM_FAULT_LOCKED		0x0200	/* the returned page is locked */
#define VM_FAULT_RETRY		0x0400	/* mmap_sem was released: fault again */
#define VM_FAULT_FALLBACK	0x0800	/* no producer here: counted as an error */
#define VM_FAULT_ERROR                                                                         \
	(VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON |               \
	 VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK)

/* The request a mapping's fault hooks are handed. */
struct vm_fault {
	unsigned int flags;		/* FAULT_FLAG_* */
	unsigned long pgoff;		/* page offset of the address in the mapped object */
	void *virtual_address;		/* the faulting address, page aligned */
	struct page *cow_page;		/* a private page a copy-on-write fault fills, or null */
	struct page *page;		/* out: the page fault found, or null with VM_FAULT_NOPAGE */
	/* map_pages only: */
	unsigned long max_pgoff;	/* last page offset to map */
	unsigned long *pte;		/* the entry of the first address to map */
};

/*
 * A mapping's operations.  A null slot is an absent operation: a mapping
 * with a table but no fault hook answers VM_FAULT_SIGBUS to every fault
 * of an empty entry, and the rest are skipped.  The fault hooks run with
 * mmap_sem held for reading and the page-table lock not held, and may
 * sleep.
 */
struct vm_operations_struct {
	/* A new copy of the mapping exists (split, fork, mremap); mmap_sem held for writing. */
	void (*open)(struct vm_area_struct *area);
	/* The mapping goes; mmap_sem held for writing.  A mapping with close never merges. */
	void (*close)(struct vm_area_struct *area);
	/*
	 * Supplies the page of vmf->pgoff in vmf->page with a reference for the
	 * caller (locked when the result has VM_FAULT_LOCKED), or installs the
	 * entry itself and answers VM_FAULT_NOPAGE.  With vmf->cow_page it may
	 * fill that page instead, keep the read hold of its file's tree lock
	 * and return no page.  May drop mmap_sem only under ALLOW_RETRY.
	 */
	int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
	/*
	 * Fault-around: maps pages already cached and up to date from
	 * vmf->pgoff to vmf->max_pgoff into the empty entries from vmf->pte on
	 * (do_set_pte).  Called with the page-table lock held; never sleeps.
	 */
	void (*map_pages)(struct vm_area_struct *vma, struct vm_fault *vmf);
	/*
	 * vmf->page, a page of a shared mapping, is about to become writable.
	 * Answers 0 or VM_FAULT_LOCKED (the page locked) to allow it; an error,
	 * or VM_FAULT_NOPAGE to have the fault repeated.
	 */
	int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
	/* The same for a raw frame entry without a page descriptor. */
	int (*pfn_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
	/* Direct access to a special mapping; nothing calls it here. */
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	/* A name for /proc maps, or null. */
	const char *(*name)(struct vm_area_struct *vma);
	/* Spare slot: nothing fills it and nothing calls it. */
	void (*spare)(void);
};

/* The resident counters of a space (MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS). */
static inline unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
	int v = atomic_read(&mm->rss_stat[member]);
	return v < 0 ? 0 : (unsigned long)v;
}
static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_add((int)value, &mm->rss_stat[member]);
}
static inline void inc_mm_counter(struct mm_struct *mm, int member) { atomic_inc(&mm->rss_stat[member]); }
static inline void dec_mm_counter(struct mm_struct *mm, int member) { atomic_dec(&mm->rss_stat[member]); }
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
	return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES);
}
/* The peak of resident pages, taken before pages leave. */
static inline void update_hiwater_rss(struct mm_struct *mm)
{
	unsigned long rss = get_mm_rss(mm);
	if (mm->hiwater_rss < rss)
		mm->hiwater_rss = rss;
}

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

/* The interval a mapping covers in its file (or anonymous linear) offsets. */
static inline unsigned long vma_start_pgoff(const struct vm_area_struct *v) { return v->vm_pgoff; }
static inline unsigned long vma_last_pgoff(const struct vm_area_struct *v)
{
	return v->vm_pgoff + vma_pages(v) - 1;
}

#ifdef __cplusplus
extern "C" {
#endif

extern int sysctl_max_map_count;
extern unsigned long protection_map[16];
extern struct mm_struct init_mm;

/* First mapping whose end is above addr, or null. */
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) __requires_shared(mm->mmap_sem);
/* As find_vma, and the mapping before it (the last one when nothing is at or above addr). */
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
	__requires_shared(mm->mmap_sem);

/* The free-gap searches: an address, or -ENOMEM. */
unsigned long unmapped_area(struct mm_struct *mm, const struct vm_unmapped_area_info *info)
	__requires(mm->mmap_sem);
unsigned long unmapped_area_topdown(struct mm_struct *mm, const struct vm_unmapped_area_info *info)
	__requires(mm->mmap_sem);
/* The current task's space; an address or a negative error. */
unsigned long vm_unmapped_area(const struct vm_unmapped_area_info *info);
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags);

/* Link vma (not overlapping anything) into mm's list, tree and file tree. */
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent) __requires(mm->mmap_sem);
/* The predecessor, link and parent of a new range [addr, end); -ENOMEM on overlap. */
[[nodiscard]] int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end,
				 struct vm_area_struct **pprev, struct rb_node ***rb_link, struct rb_node **rb_parent)
	__requires_shared(mm->mmap_sem);
[[nodiscard]] int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma) __requires(mm->mmap_sem);
/* Takes vma out of mm's list and tree (the caller frees it); prev is its predecessor. */
void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev)
	__requires(mm->mmap_sem);

[[nodiscard]] int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     unsigned long pgoff, struct vm_area_struct *insert);
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				 struct file *file, unsigned long pgoff) __requires(mm->mmap_sem);
[[nodiscard]] int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
			      int new_below) __requires(mm->mmap_sem);
[[nodiscard]] int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
			    int new_below) __requires(mm->mmap_sem);
/* Unlinks, closes and frees one mapping; returns its successor. */
struct vm_area_struct *remove_vma(struct vm_area_struct *vma);

unsigned long vm_get_page_prot(unsigned long vm_flags);
void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages);

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm);
void vm_area_free(struct vm_area_struct *vma);

/* A fixed array of kernel pages mapped into a space; the array ends in a null entry. */
struct special_mapping_desc {
	const char *name;
	struct page **pages;
};
/* Both need the space's mmap_sem held for writing. */
[[nodiscard]] int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
					  unsigned long vm_flags, struct page **pages) __requires(mm->mmap_sem);
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long vm_flags, const struct special_mapping_desc *spec)
	__requires(mm->mmap_sem);

/*
 * The file side of a mapping, kept by the page-cache layer: linking into
 * the file's interval tree of mappings under its tree lock, and the
 * file's reference.  Only called for mappings with a file.
 */
void vma_file_link(struct vm_area_struct *vma);
void vma_file_unlink(struct vm_area_struct *vma);
void vma_file_get(struct vm_area_struct *vma);
void vma_file_put(struct vm_area_struct *vma);

/*
 * Page faults.  handle_mm_fault: the caller holds mmap_sem for reading and
 * has checked that vma holds address and allows the access; the result is
 * a VM_FAULT_* set.  Only VM_FAULT_RETRY comes back with mmap_sem released.
 */
int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, unsigned int flags)
	__requires_shared(mm->mmap_sem);
/*
 * Installs the entry of a faulted page at ptep (empty) and counts it:
 * write makes it dirty and, if the mapping may write, writable; anon adds
 * a new anonymous reverse mapping, else a file one.  The page's reference
 * goes to the entry.  Page-table lock held.
 */
void do_set_pte(struct vm_area_struct *vma, unsigned long address, struct page *page, unsigned long *ptep,
		int write, int anon);
/* The page behind a present entry, or null for a special one (zero page, raw frame). */
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, unsigned long pte);
/* Reports a corrupt entry (rate-limited) and taints the kernel. */
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, unsigned long pte, struct page *page);
/* The fault-around window in bytes: a power of two from 4096 (off) to 4 MiB. */
unsigned long fault_around_bytes_get(void);
/* Stores val (rounded down to a power of two, at least 4096); -EINVAL above 4 MiB. */
[[nodiscard]] int fault_around_bytes_set(unsigned long long val);
/* Walk flags of the pinning of user pages (follow_page_mask). */
#define FOLL_WRITE	0x01	/* the page will be written: a writable entry is needed */
#define FOLL_TOUCH	0x02	/* mark the page accessed, and dirty when writing */
#define FOLL_GET	0x04	/* take a reference on the page returned */
#define FOLL_DUMP	0x08	/* core dump: zero pages, raw frames and unfaultable holes are errors */
#define FOLL_FORCE	0x10	/* allow access the mapping's permissions do not grant */
#define FOLL_NOWAIT	0x20	/* faults may retry without waiting */
#define FOLL_POPULATE	0x40	/* mlock the pages of locked mappings */
#define FOLL_HWPOISON	0x100	/* damaged pages as -EHWPOISON */
#define FOLL_NUMA	0x200	/* added whenever FOLL_FORCE is absent */
#define FOLL_TRIED	0x800	/* the page is repeated after mmap_sem was dropped */
/*
 * The page mapped at address as the walk flags require it: the page
 * (referenced with FOLL_GET), null when it is not mapped so (fault it in
 * and look again), or ERR_PTR(-EFAULT).  *page_mask is 0 (no huge pages).
 * mmap_sem held for reading.
 */
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags,
			      unsigned int *page_mask);
/* Prints the file and range of the mapping that holds ip, after prefix; nothing for anonymous memory. */
void print_vma_addr(const char *prefix, unsigned long ip);
/*
 * Calls fn(entry, table page, address, data) for each page of
 * [addr, addr + size) of mm, giving each directory slot a table first;
 * the first non-zero result ends the walk and is returned, or -ENOMEM.
 * A user space's lock is held around each table, the kernel's takes none.
 */
typedef int (*pte_fn_t)(unsigned long *pte, unsigned long table, unsigned long addr, void *data);
[[nodiscard]] int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
				      void *data);
/*
 * Maps size bytes from addr of vma to consecutive frames from pfn with
 * protection prot, marking the mapping as raw I/O that is never copied on
 * fork, grown or dumped.  Every entry of the range must be empty.  The
 * caller holds mmap_sem for writing (the mmap path).  0, -EINVAL (part of
 * a copy-on-write mapping) or -ENOMEM.
 */
[[nodiscard]] int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
				  unsigned long size, unsigned long prot);

/*
 * A walk of a user space's page tables, built by the caller.  Callbacks
 * return 0 to go on or a negative error to stop the walk with it;
 * test_walk may also return a positive value to skip the current mapping.
 * pmd_entry gets each directory slot with a table inside a mapping,
 * pte_entry each of its entries, pte_hole each piece outside a mapping or
 * without a table (entries and slots as their unsigned long words, the
 * pte_t and pgd_t of asm/pgtable.h).  vma is set by the walker; mmap_sem is held by the
 * caller, and no page-table lock.
 */
struct page_walk {
	int (*pmd_entry)(unsigned long *pgd, unsigned long addr, unsigned long next, struct page_walk *walk);
	int (*pte_entry)(unsigned long *pte, unsigned long addr, unsigned long next, struct page_walk *walk);
	int (*pte_hole)(unsigned long addr, unsigned long next, struct page_walk *walk);
	int (*hugetlb_entry)(unsigned long *pte, unsigned long hmask, unsigned long addr, unsigned long next,
			     struct page_walk *walk);
	int (*test_walk)(unsigned long addr, unsigned long next, struct page_walk *walk);
	struct mm_struct *mm;
	struct vm_area_struct *vma;
	void *private_data;
};
/* 0 or the first error; -EINVAL for an empty range or no space. */
int walk_page_range(unsigned long start, unsigned long end, struct page_walk *walk);
int walk_page_vma(struct vm_area_struct *vma, struct page_walk *walk);

/*
 * Drivers' inserts into a user mapping, each into an empty entry (-EBUSY
 * otherwise), -EFAULT for an address outside the mapping and -ENOMEM
 * without a page table.  vm_insert_page puts a kernel page into a mixed
 * mapping (making it one needs mmap_sem for writing; -EINVAL for a page
 * without references or an anonymous one); vm_insert_pfn a raw frame
 * into a raw or mixed mapping; vm_insert_mixed either, as the frame has
 * a page descriptor or not.  vm_iomap_memory maps a physical region
 * onto the whole mapping from its page offset (-EINVAL when it does not
 * fit).
 */
[[nodiscard]] int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
[[nodiscard]] int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
[[nodiscard]] int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
[[nodiscard]] int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
/* The frame a raw mapping maps at address: 0, or -EINVAL for another kind of mapping or no entry. */
[[nodiscard]] int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
/* The entry of addr with its page-table lock (*ptl) held, its table allocated if needed; null without memory. */
unsigned long *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);

/*
 * Stack growth (the mapping calls own it): extends a grows-down mapping
 * down to address; 0 or a negative error.  mmap_sem held for reading.
 */
[[nodiscard]] int expand_stack(struct vm_area_struct *vma, unsigned long address);
[[nodiscard]] int expand_downwards(struct vm_area_struct *vma, unsigned long address);

/*
 * The processor's layout of a new space: the free-range methods, the
 * choice between them at exec (mmap_base and get_unmapped_area), and the
 * randomisation of the mapping base and of the heap start.
 */
extern int sysctl_legacy_va_layout;
/* sysctl debug.exception-trace: user faults that end in an unhandled SIGSEGV are reported. */
extern int show_unhandled_signals;
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags);
void arch_pick_mmap_layout(struct mm_struct *mm);
unsigned long arch_mmap_rnd(void);
unsigned long arch_randomize_brk(struct mm_struct *mm);
/* 1 when the direct-mapped kernel address has a page descriptor; no range check. */
int __virt_addr_valid(const volatile void *kaddr);

/* Per-thread mapping cache. */
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, struct vm_area_struct *newvma);
void vmacache_flush_all(struct mm_struct *mm);
void vmacache_invalidate(struct mm_struct *mm);

/*
 * Memory locking (mm/mlock.cpp).  mlock_vma_page and munlock_vma_page are
 * called with the page locked; mlock_fixup with mmap_sem held for
 * writing, as munlock_vma_pages_range, which also clears the mapping's
 * locked flag.  clear_page_mlock runs when a page's last map goes.
 */
int can_do_mlock(void);
void mlock_vma_page(struct page *page);
/* The number of extra sub-pages handled: 0, as no huge pages exist. */
unsigned int munlock_vma_page(struct page *page);
void clear_page_mlock(struct page *page);
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
[[nodiscard]] int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			      unsigned long end, unsigned long newflags);
struct user_struct;
/* 1 when a shared-memory segment of size bytes may be locked and is now charged to user, else 0. */
int user_shm_lock(size_t size, struct user_struct *user);
void user_shm_unlock(size_t size, struct user_struct *user);

/*
 * Protection changes and remapping (mm/mprotect.cpp, mm/mremap.cpp), with
 * mmap_sem held for writing.  mprotect_fixup applies newflags to
 * [start, end) of vma, merging or splitting it, and returns in *pprev the
 * mapping now covering the range.
 */
[[nodiscard]] int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
				 unsigned long end, unsigned long newflags);
/* Rewrites the present entries of [start, end) with newprot; the number changed. */
unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				unsigned long newprot, int dirty_accountable, int prot_numa);
/* Moves the entries of [old_addr, old_addr + len) to new_addr; the bytes moved. */
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
			       unsigned long new_addr, unsigned long len, bool need_rmap_locks);
/*
 * The mapping-tree side of a move: the mapping or merged mapping at
 * [addr, addr + len) with pgoff, a copy of *vmap's record; null on
 * overlap or no memory.  *vmap is replaced when it was merged into it.
 */
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				unsigned long pgoff, bool *need_rmap_locks);
/* Whether the first write to each page of a shared writable mapping must fault. */
int vma_wants_writenotify(struct vm_area_struct *vma);
/* Recomputes vma's protection from its flags. */
void vma_set_page_prot(struct vm_area_struct *vma);

/* Address-space lifetime. */
struct mm_struct *mm_alloc(void);
void mmput(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);
/* The task's space for a reader the tracing check allows, -EACCES if it does not, or null. */
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
/*
 * A kernel thread borrows a user space, holding a reference to the record.
 * The caller also holds a user of mm (get_task_mm) while it borrows: a TLB
 * flush of a space with a single user skips the other CPUs.
 */
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
/* Tears down every mapping of a space whose last user went (page tables included). */
void exit_mmap(struct mm_struct *mm);
/* The fork copy of the current task's space for tsk, or null (out of memory, or a refused commit charge). */
struct mm_struct *dup_mm(struct task_struct *tsk);
/* Copies oldmm's mappings and their private pages into the fresh mm; 0 or -ENOMEM. */
[[nodiscard]] int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm);
/* tsk lets go of its space at exit; the last user's drop tears it down. */
void exit_mm(struct task_struct *tsk);

#ifdef __cplusplus
}
#endif

static inline void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->mm_count); }
static inline void mmdrop(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_count))
		__mmdrop(mm);
}

/* Mapping interval trees of files (the page-cache's i_mmap roots). */
#ifdef __cplusplus
extern "C" {
#endif
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
						    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last);
#ifdef __cplusplus
}
#endif

#define vma_interval_tree_foreach(vma, root, start, last)                        \
	for (vma = vma_interval_tree_iter_first(root, start, last); vma;           \
	     vma = vma_interval_tree_iter_next(vma, start, last))

#ifdef __cplusplus
extern "C" {
#endif
void mmap_init(void);
/* The page descriptor in the log, with a reason (or null) and the flags that make it bad. */
void dump_page(struct page *page, const char *reason);
void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);
#ifdef __cplusplus
}
#endif
