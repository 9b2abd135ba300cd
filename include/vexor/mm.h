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

/*
 * The file side of a mapping, kept by the page-cache layer: linking into
 * the file's interval tree of mappings under its tree lock, and the
 * file's reference.  Only called for mappings with a file.
 */
void vma_file_link(struct vm_area_struct *vma);
void vma_file_unlink(struct vm_area_struct *vma);
void vma_file_get(struct vm_area_struct *vma);
void vma_file_put(struct vm_area_struct *vma);

/* Per-thread mapping cache. */
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, struct vm_area_struct *newvma);
void vmacache_flush_all(struct mm_struct *mm);
void vmacache_invalidate(struct mm_struct *mm);

/* Address-space lifetime. */
struct mm_struct *mm_alloc(void);
void mmput(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
/* Tears down every mapping of a space whose last user went (page tables included). */
void exit_mmap(struct mm_struct *mm);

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
