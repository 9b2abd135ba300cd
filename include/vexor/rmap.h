/*
 * The reverse map: from a page to the page-table entries that map it.
 * Anonymous pages are found through an anon_vma, shared by every mapping
 * (across forks) that may hold a copy of the page; one family of
 * anon_vmas shares the root's rwsem.  Each (mapping, anon_vma) pair a page
 * may be reached through is an anon_vma_chain, in the mapping's chain
 * list and in the anon_vma's interval tree.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/mm_types.h>
#include <vexor/rbtree.h>
#include <vexor/rwsem.h>

struct page;

/*
 * Lock keys: (r) root->rwsem for writing (read for walks); (x) atomic;
 * (c) constant after creation.
 */
struct anon_vma {
	struct anon_vma *root;		/* (c) root of the family, itself for a root */
	struct rw_semaphore rwsem;	/* "&anon_vma->rwsem": only the root's is taken */
	atomic_t refcount;		/* (x) */
	unsigned degree;		/* (r) mappings using it as their own + child anon_vmas */
	struct anon_vma *parent;	/* (c) the one it was forked from, itself for a root */
	struct rb_root rb_root;		/* (r) interval tree of chains; bit 0 marks mm_take_all_locks */
};

struct anon_vma_chain {
	struct vm_area_struct *vma;	/* (c) */
	struct anon_vma *anon_vma;	/* (c) */
	struct list_head same_vma;	/* (s) in vma->anon_vma_chain, newest first */
	struct rb_node rb;		/* (r) in anon_vma->rb_root */
	unsigned long rb_subtree_last;	/* (r) */
};

/* Per-mapping results of a walk. */
enum {
	SWAP_SUCCESS = 0,
	SWAP_AGAIN = 1,
	SWAP_FAIL = 2,
	SWAP_MLOCK = 3,
};

/* try_to_unmap modes and options. */
enum ttu_flags {
	TTU_UNMAP = 1,
	TTU_MIGRATION = 2,
	TTU_MUNLOCK = 4,
	TTU_ACTION_MASK = 0xff,
	TTU_IGNORE_MLOCK = 1 << 8,
	TTU_IGNORE_ACCESS = 1 << 9,
};

struct rmap_walk_control {
	void *arg;
	int (*rmap_one)(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg);
	int (*done)(struct page *page);
	struct anon_vma *(*anon_lock)(struct page *page);
	bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

#ifdef __cplusplus
extern "C" {
#endif

void anon_vma_init(void);
void *page_rmapping(struct page *page);
struct anon_vma *page_anon_vma(struct page *page);
[[nodiscard]] int anon_vma_prepare(struct vm_area_struct *vma);
[[nodiscard]] int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
[[nodiscard]] int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);

struct anon_vma *page_get_anon_vma(struct page *page);
struct anon_vma *page_lock_anon_vma_read(struct page *page);
void page_unlock_anon_vma_read(struct anon_vma *anon_vma);

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int exclusive);
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_file_rmap(struct page *page);
void page_remove_rmap(struct page *page);

unsigned long vma_address(struct page *page, struct vm_area_struct *vma);
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
unsigned long *mm_find_pmd(struct mm_struct *mm, unsigned long address);
unsigned long *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address,
				    spinlock_t **ptlp, int sync);
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);

int rmap_walk(struct page *page, struct rmap_walk_control *rwc);
int page_referenced(struct page *page, int is_locked, void *memcg, unsigned long *vm_flags);
int try_to_unmap(struct page *page, enum ttu_flags flags);
/* Write-protects and cleans the entries of shared mappings of a locked page; the number cleaned. */
int page_mkclean(struct page *page);
int try_to_munlock(struct page *page);
bool is_vma_temporary_stack(struct vm_area_struct *vma);

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
							 unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
							unsigned long last);

#ifdef __cplusplus
}
#endif

#define anon_vma_interval_tree_foreach(avc, root, start, last)                   \
	for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc;      \
	     avc = anon_vma_interval_tree_iter_next(avc, start, last))

static inline void get_anon_vma(struct anon_vma *anon_vma) { atomic_inc(&anon_vma->refcount); }
static inline void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}

static inline void anon_vma_lock_write(struct anon_vma *anon_vma) __acquires(anon_vma->root->rwsem)
{
	down_write(&anon_vma->root->rwsem);
}
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) __releases(anon_vma->root->rwsem)
{
	up_write(&anon_vma->root->rwsem);
}
static inline void anon_vma_lock_read(struct anon_vma *anon_vma) __acquires_shared(anon_vma->root->rwsem)
{
	down_read(&anon_vma->root->rwsem);
}
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma) __releases_shared(anon_vma->root->rwsem)
{
	up_read(&anon_vma->root->rwsem);
}
