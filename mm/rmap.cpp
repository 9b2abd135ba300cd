/*
 * The reverse map's anon_vma families.  A mapping's first anonymous page
 * gives it an anon_vma (or a compatible neighbour's); fork links the
 * child's mapping to every anon_vma of the parent's and gives it one of
 * its own, unless an idle one of the family can be reused: an anon_vma's
 * degree counts the mappings that use it as their own plus its children,
 * and one below 2 that is not the source's own has no mapping left and at
 * most one child, so chains of fork-and-exit generations stay bounded.
 * A family shares its root's rwsem.  Relies on the object allocator.
 * The walks find a page's entries through its anon_vma or, for a file
 * page, through the file's tree of mappings under i_mmap_rwsem; on them
 * stand aging, write-protection for write-out, and unmapping for reclaim.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/mm.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/rcupdate.h>
#include <vexor/vmstat.h>
#include <vexor/fs.h>
#include <vexor/file.h>
#include <vexor/pagemap.h>
#include <vexor/rwsem.h>
#include <vexor/writeback.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/smp.h>

namespace {

/* One read of a word that changes under us (no lock keeps it). */
template <typename T> T read_once(const T &x)
{
	return __atomic_load_n(&x, __ATOMIC_RELAXED);
}

struct kmem_cache *anon_vma_cachep;
struct kmem_cache *anon_vma_chain_cachep;

void anon_vma_ctor(void *data)
{
	auto *anon_vma = static_cast<struct anon_vma *>(data);
	init_rwsem(&anon_vma->rwsem);
	atomic_set(&anon_vma->refcount, 0);
	anon_vma->rb_root = RB_ROOT;
}

struct anon_vma *anon_vma_alloc()
{
	auto *anon_vma = static_cast<struct anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
	if (anon_vma) {
		atomic_set(&anon_vma->refcount, 1);
		anon_vma->degree = 1;
		anon_vma->parent = anon_vma;
		anon_vma->root = anon_vma;
	}
	return anon_vma;
}

void anon_vma_free(struct anon_vma *anon_vma)
	__no_thread_safety_because("a holder of the root's lock is only waited out: taken and dropped at once")
{
	BUG_ON(atomic_read(&anon_vma->refcount));
	/*
	 * A walker may have pinned this anon_vma and locked the root; it
	 * must not see the record freed under it, so wait for its release.
	 */
	if (rwsem_is_locked(&anon_vma->root->rwsem)) {
		down_write(&anon_vma->root->rwsem);
		up_write(&anon_vma->root->rwsem);
	}
	kmem_cache_free(anon_vma_cachep, anon_vma);
}

struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return static_cast<struct anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

void anon_vma_chain_free(struct anon_vma_chain *avc)
{
	kmem_cache_free(anon_vma_chain_cachep, avc);
}

void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

/*
 * Holds the root lock of anon_vma's family, switching from root (the one
 * held, or null); returns the root now held.  One family has one root, so
 * a switch is unexpected.
 */
struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma)
	__no_thread_safety_because("hands the held root lock over from one family to another; the caller unlocks the one returned")
{
	struct anon_vma *new_root = anon_vma->root;
	if (new_root != root) {
		if (WARN_ON_ONCE(root))
			up_write(&root->rwsem);
		root = new_root;
		down_write(&root->rwsem);
	}
	return root;
}

void unlock_anon_vma_root(struct anon_vma *root)
	__no_thread_safety_because("releases the root lock taken by lock_anon_vma_root")
{
	if (root)
		up_write(&root->rwsem);
}

/* The anon_vma of old may serve a: neighbours in address and offset, flags equal but for rwx. */
bool anon_vma_compatible(struct vm_area_struct *a, struct vm_area_struct *b)
{
	return a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
	       !((a->vm_flags ^ b->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC)) &&
	       b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT);
}

struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a, struct vm_area_struct *b)
{
	if (anon_vma_compatible(a, b)) {
		struct anon_vma *anon_vma = old->anon_vma;
		/* A never-forked neighbour has exactly one chain, to its own anon_vma. */
		if (anon_vma && list_is_singular(&old->anon_vma_chain))
			return anon_vma;
	}
	return nullptr;
}

} // namespace

extern "C" {

/* The mapping word without its tag bits; null when the page has none. */
void *page_rmapping(struct page *page)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(page->mapping) & ~3UL);
}

struct anon_vma *page_anon_vma(struct page *page)
{
	unsigned long word = reinterpret_cast<unsigned long>(read_once(page->mapping));
	if ((word & 3) != PAGE_MAPPING_ANON)
		return nullptr;
	return reinterpret_cast<struct anon_vma *>(word - PAGE_MAPPING_ANON);
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = nullptr;
	if (vma->vm_next) {
		anon_vma = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
		if (anon_vma)
			return anon_vma;
	}
	if (vma->vm_prev)
		anon_vma = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
	return anon_vma;
}

int anon_vma_prepare(struct vm_area_struct *vma)
{
	if (vma->anon_vma)
		return 0;
	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;
	struct anon_vma *allocated = nullptr;
	struct anon_vma *anon_vma = find_mergeable_anon_vma(vma);
	if (!anon_vma) {
		anon_vma = anon_vma_alloc();
		if (!anon_vma) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		allocated = anon_vma;
	}

	anon_vma_lock_write(anon_vma);
	spin_lock(&mm->page_table_lock);
	/* Another thread's fault may have given vma its anon_vma meanwhile. */
	if (likely(!vma->anon_vma)) {
		vma->anon_vma = anon_vma;
		anon_vma_chain_link(vma, avc, anon_vma);
		anon_vma->degree++;
		allocated = nullptr;
		avc = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	anon_vma_unlock_write(anon_vma);

	if (unlikely(allocated))
		put_anon_vma(allocated);
	if (unlikely(avc))
		anon_vma_chain_free(avc);
	return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma *root = nullptr;
	struct anon_vma_chain *pavc;
	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		struct anon_vma_chain *avc = anon_vma_chain_alloc(__GFP_NOWARN);
		if (unlikely(!avc)) {
			unlock_anon_vma_root(root);
			root = nullptr;
			avc = anon_vma_chain_alloc(GFP_KERNEL);
			if (!avc)
				goto enomem_failure;
		}
		struct anon_vma *anon_vma = pavc->anon_vma;
		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_chain_link(dst, avc, anon_vma);
		/*
		 * An anon_vma with no mapping of its own and at most one child
		 * is idle: dst takes it instead of a new one (never src's own,
		 * which src still uses).
		 */
		if (!dst->anon_vma && anon_vma != src->anon_vma && anon_vma->degree < 2)
			dst->anon_vma = anon_vma;
	}
	if (dst->anon_vma)
		dst->anon_vma->degree++;
	unlock_anon_vma_root(root);
	return 0;

enomem_failure:
	/* dst's anon_vma may be src's, taken over by vma_adjust: it is not dst's to drop. */
	dst->anon_vma = nullptr;
	unlink_anon_vmas(dst);
	return -ENOMEM;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	/* The copied pointer is the parent's; the clone decides the child's. */
	vma->anon_vma = nullptr;
	int error = anon_vma_clone(vma, pvma);
	if (error)
		return error;
	if (vma->anon_vma)
		return 0;

	struct anon_vma *anon_vma = anon_vma_alloc();
	if (!anon_vma)
		goto out_error;
	{
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc)
			goto out_error_free_anon_vma;
		anon_vma->root = pvma->anon_vma->root;
		anon_vma->parent = pvma->anon_vma;
		/* The child keeps its root alive. */
		get_anon_vma(anon_vma->root);
		vma->anon_vma = anon_vma;
		anon_vma_lock_write(anon_vma);
		anon_vma_chain_link(vma, avc, anon_vma);
		anon_vma->parent->degree++;
		anon_vma_unlock_write(anon_vma);
	}
	return 0;

out_error_free_anon_vma:
	put_anon_vma(anon_vma);
out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma *root = nullptr;
	struct anon_vma_chain *avc, *next;

	/* Pass 1, under the root lock: chains of anon_vmas that stay in use go now. */
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_interval_tree_remove(avc, &anon_vma->rb_root);
		if (RB_EMPTY_ROOT(&anon_vma->rb_root)) {
			/* Freed in pass 2; its parent loses a child now. */
			anon_vma->parent->degree--;
			continue;
		}
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
	if (vma->anon_vma)
		vma->anon_vma->degree--;
	unlock_anon_vma_root(root);

	/* Pass 2, unlocked: the newest-first order releases the root last. */
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;
		BUG_ON(anon_vma->degree);
		put_anon_vma(anon_vma);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

bool is_vma_temporary_stack(struct vm_area_struct *vma)
{
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return false;
	return (vma->vm_flags & VM_STACK_INCOMPLETE_SETUP) == VM_STACK_INCOMPLETE_SETUP;
}

unsigned long vma_address(struct page *page, struct vm_area_struct *vma)
{
	return vma->vm_start + ((page->index - vma->vm_pgoff) << PAGE_SHIFT);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	if (PageAnon(page)) {
		struct anon_vma *page_av = page_anon_vma(page);
		if (!vma->anon_vma || !page_av || vma->anon_vma->root != page_av->root)
			return -EFAULT;
	} else if (!page->mapping) {
		return -EFAULT;
	} else if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping) {
		return -EFAULT;
	}
	unsigned long address = vma_address(page, vma);
	if (address < vma->vm_start || address >= vma->vm_end)
		return -EFAULT;
	return address;
}

unsigned long *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = &mm->pgd[address >> PGDIR_SHIFT];
	return pgd_none(*pgd) ? nullptr : pgd;
}

unsigned long *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address,
				    spinlock_t **ptlp, int sync)
	__no_thread_safety_because("returns with the page-table lock held for the caller, which releases it")
{
	pgd_t *pmd = mm_find_pmd(mm, address);
	if (!pmd)
		return nullptr;
	pte_t *pte = reinterpret_cast<pte_t *>(*pmd) + ((address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
	if (!sync && !pte_present(*pte))
		return nullptr;
	spinlock_t *ptl = &mm->page_table_lock;
	spin_lock(ptl);
	if (pte_present(*pte) && page_to_pfn(page) == pte_pfn(*pte)) {
		*ptlp = ptl;
		return pte;
	}
	spin_unlock(ptl);
	return nullptr;
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma)
	__no_thread_safety_because("releases the lock __page_check_address returned")
{
	unsigned long address = vma_address(page, vma);
	if (address < vma->vm_start || address >= vma->vm_end)
		return 0;
	spinlock_t *ptl;
	pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 1);
	if (!pte)
		return 0;
	spin_unlock(ptl);
	return 1;
}

struct anon_vma *page_get_anon_vma(struct page *page)
{
	struct anon_vma *anon_vma = nullptr;
	rcu_read_lock();
	unsigned long word = reinterpret_cast<unsigned long>(read_once(page->mapping));
	if ((word & 3) != PAGE_MAPPING_ANON || !page_mapped(page))
		goto out;
	anon_vma = reinterpret_cast<struct anon_vma *>(word - PAGE_MAPPING_ANON);
	if (!atomic_inc_not_zero(&anon_vma->refcount)) {
		anon_vma = nullptr;
		goto out;
	}
	/* Unmapped meanwhile: the pointer may belong to a reused record. */
	if (!page_mapped(page)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
out:
	rcu_read_unlock();
	return anon_vma;
}

struct anon_vma *page_lock_anon_vma_read(struct page *page)
	__no_thread_safety_because("returns with the family's root held for reading; page_unlock_anon_vma_read releases it")
{
	struct anon_vma *anon_vma = nullptr, *root_anon_vma;
	rcu_read_lock();
	unsigned long word = reinterpret_cast<unsigned long>(read_once(page->mapping));
	if ((word & 3) != PAGE_MAPPING_ANON || !page_mapped(page))
		goto out;
	anon_vma = reinterpret_cast<struct anon_vma *>(word - PAGE_MAPPING_ANON);
	root_anon_vma = read_once(anon_vma->root);
	if (down_read_trylock(&root_anon_vma->rwsem)) {
		if (!page_mapped(page)) {
			up_read(&root_anon_vma->rwsem);
			anon_vma = nullptr;
		}
		goto out;
	}
	/* Sleeping for the lock needs a pin on the record. */
	if (!atomic_inc_not_zero(&anon_vma->refcount)) {
		anon_vma = nullptr;
		goto out;
	}
	if (!page_mapped(page)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
	rcu_read_unlock();
	anon_vma_lock_read(anon_vma);
	if (atomic_dec_and_test(&anon_vma->refcount)) {
		/* The last reference was ours: nobody else can reach it. */
		anon_vma_unlock_read(anon_vma);
		__put_anon_vma(anon_vma);
		anon_vma = nullptr;
	}
	return anon_vma;
out:
	rcu_read_unlock();
	return anon_vma;
}

void page_unlock_anon_vma_read(struct anon_vma *anon_vma)
	__no_thread_safety_because("releases the read hold page_lock_anon_vma_read returned")
{
	anon_vma_unlock_read(anon_vma);
}

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	page->mapping = reinterpret_cast<struct address_space *>(
		reinterpret_cast<unsigned long>(vma->anon_vma) + PAGE_MAPPING_ANON);
}

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int exclusive)
{
	if (!atomic_inc_and_test(&page->_mapcount))
		return;
	__inc_zone_page_state(page, NR_ANON_PAGES);
	if (PageAnon(page))
		return;
	struct anon_vma *anon_vma = vma->anon_vma;
	BUG_ON(!anon_vma);
	/* A page shared with other spaces is filed under the family's root. */
	if (!exclusive)
		anon_vma = anon_vma->root;
	page->mapping = reinterpret_cast<struct address_space *>(
		reinterpret_cast<unsigned long>(anon_vma) + PAGE_MAPPING_ANON);
	page->index = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	do_page_add_anon_rmap(page, vma, address, 0);
}

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	BUG_ON(!vma->anon_vma);
	SetPageSwapBacked(page);
	atomic_set(&page->_mapcount, 0);
	__inc_zone_page_state(page, NR_ANON_PAGES);
	page->mapping = reinterpret_cast<struct address_space *>(
		reinterpret_cast<unsigned long>(vma->anon_vma) + PAGE_MAPPING_ANON);
	page->index = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

void page_add_file_rmap(struct page *page)
{
	if (atomic_inc_and_test(&page->_mapcount))
		__inc_zone_page_state(page, NR_FILE_MAPPED);
}

void page_remove_rmap(struct page *page)
{
	if (!atomic_add_negative(-1, &page->_mapcount))
		return;
	__dec_zone_page_state(page, PageAnon(page) ? NR_ANON_PAGES : NR_FILE_MAPPED);
	if (unlikely(PageMlocked(page)))
		clear_page_mlock(page);
}

int rmap_walk(struct page *page, struct rmap_walk_control *rwc)
	__no_thread_safety_because("the root is held through the request's lock operation or the default one, chosen at run time")
{
	if (!PageAnon(page)) {
		/* The caller holds the page lock, so the page stays in this mapping. */
		struct address_space *mapping = page->mapping;
		if (!mapping)
			return SWAP_AGAIN;
		int ret = SWAP_AGAIN;
		unsigned long pgoff = page->index;
		struct vm_area_struct *vma;
		down_read(&mapping->i_mmap_rwsem);
		vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff) {
			if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
				continue;
			ret = rwc->rmap_one(page, vma, vma_address(page, vma), rwc->arg);
			if (ret != SWAP_AGAIN)
				break;
			if (rwc->done && rwc->done(page))
				break;
		}
		up_read(&mapping->i_mmap_rwsem);
		return ret;
	}
	struct anon_vma *anon_vma;
	if (rwc->anon_lock) {
		anon_vma = rwc->anon_lock(page);
	} else {
		anon_vma = page_anon_vma(page);
		if (anon_vma)
			anon_vma_lock_read(anon_vma);
	}
	if (!anon_vma)
		return SWAP_AGAIN;
	int ret = SWAP_AGAIN;
	unsigned long pgoff = page->index;
	struct anon_vma_chain *avc;
	anon_vma_interval_tree_foreach(avc, &anon_vma->rb_root, pgoff, pgoff) {
		struct vm_area_struct *vma = avc->vma;
		if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
			continue;
		ret = rwc->rmap_one(page, vma, vma_address(page, vma), rwc->arg);
		if (ret != SWAP_AGAIN)
			break;
		if (rwc->done && rwc->done(page))
			break;
	}
	anon_vma_unlock_read(anon_vma);
	return ret;
}

namespace {

struct page_referenced_arg {
	int mapcount;
	int referenced;
	unsigned long vm_flags;
};

int page_referenced_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
	__no_thread_safety_because("releases the lock __page_check_address returned")
{
	auto *pra = static_cast<page_referenced_arg *>(arg);
	spinlock_t *ptl;
	pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 0);
	if (!pte)
		return SWAP_AGAIN;
	if (vma->vm_flags & VM_LOCKED) {
		spin_unlock(ptl);
		pra->vm_flags |= VM_LOCKED;
		return SWAP_FAIL;
	}
	int referenced = 0;
	if (ptep_clear_flush_young(vma, address, pte) && !(vma->vm_flags & VM_SEQ_READ))
		referenced = 1;
	spin_unlock(ptl);
	if (referenced) {
		pra->referenced++;
		pra->vm_flags |= vma->vm_flags;
	}
	if (!--pra->mapcount)
		return SWAP_SUCCESS;
	return SWAP_AGAIN;
}

} // namespace

int page_referenced(struct page *page, int is_locked, void *memcg, unsigned long *vm_flags)
{
	*vm_flags = 0;
	if (!page_mapped(page) || !page_rmapping(page))
		return 0;
	/* The file walk needs the page lock; one that is taken counts as a reference. */
	bool we_locked = false;
	if (!is_locked && !PageAnon(page)) {
		if (!trylock_page(page))
			return 1;
		we_locked = true;
	}
	page_referenced_arg pra = { page_mapcount(page), 0, 0 };
	struct rmap_walk_control rwc = {
		.arg = &pra,
		.rmap_one = page_referenced_one,
		.done = nullptr,
		.anon_lock = page_lock_anon_vma_read,
		.invalid_vma = nullptr,
	};
	rmap_walk(page, &rwc);
	*vm_flags = pra.vm_flags;
	if (we_locked)
		unlock_page(page);
	return pra.referenced;
}

namespace {

/*
 * The munlock visit of one mapping: a locked mapping that maps the page
 * keeps it mlocked, and the walk stops.  Page locked by the caller.
 */
int try_to_munlock_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *)
	__no_thread_safety_because("releases the lock __page_check_address returned")
{
	spinlock_t *ptl;
	pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 0);
	if (!pte)
		return SWAP_AGAIN;
	int ret = SWAP_AGAIN;
	if (vma->vm_flags & VM_LOCKED) {
		mlock_vma_page(page);
		ret = SWAP_MLOCK;
	}
	spin_unlock(ptl);
	return ret;
}

int page_not_mapped(struct page *page) { return !page_mapped(page); }

inline pte_t pte_wrprotect(pte_t pte) { return pte & ~(_PAGE_WRITE | _PAGE_DIRTY); }
inline pte_t pte_mkclean(pte_t pte) { return pte & ~(_PAGE_MODIFIED | _PAGE_DIRTY); }

/* Write-protects and cleans the entry of one shared mapping, so that the next write faults and dirties the page again. */
int page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
	__no_thread_safety_because("releases the lock __page_check_address returned")
{
	int *cleaned = static_cast<int *>(arg);
	spinlock_t *ptl;
	pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 1);
	if (!pte)
		return SWAP_AGAIN;
	if (pte_dirty(*pte) || pte_write(*pte)) {
		flush_cache_page(vma, address, pte_pfn(*pte));
		pte_t entry = ptep_clear_flush(vma, address, pte);
		entry = pte_mkclean(pte_wrprotect(entry));
		set_pte(pte, entry);
		(*cleaned)++;
	}
	spin_unlock(ptl);
	return SWAP_AGAIN;
}

bool invalid_mkclean_vma(struct vm_area_struct *vma, void *) { return !(vma->vm_flags & VM_SHARED); }

/*
 * The unmap visit of one mapping.  Page locked by the caller; the
 * page-table lock is held from finding the entry to clearing it.
 */
int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
	__no_thread_safety_because("releases the lock __page_check_address returned")
{
	struct mm_struct *mm = vma->vm_mm;
	enum ttu_flags flags = static_cast<enum ttu_flags>(reinterpret_cast<unsigned long>(arg));
	spinlock_t *ptl;
	pte_t *pte = __page_check_address(page, mm, address, &ptl, 0);
	if (!pte)
		return SWAP_AGAIN;

	if (!(flags & TTU_IGNORE_MLOCK)) {
		if (vma->vm_flags & VM_LOCKED)
			goto out_mlock;
		if ((flags & TTU_ACTION_MASK) == TTU_MUNLOCK) {
			spin_unlock(ptl);
			return SWAP_AGAIN;
		}
	}
	if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young(vma, address, pte)) {
		spin_unlock(ptl);
		return SWAP_FAIL;
	}
	/*
	 * An anonymous page leaves a swap entry behind, and only a page of the
	 * swap cache has one; no swap device exists, so such a page stays.
	 */
	if (PageAnon(page)) {
		spin_unlock(ptl);
		return SWAP_FAIL;
	}

	{
		flush_cache_page(vma, address, page_to_pfn(page));
		pte_t pteval = ptep_clear_flush(vma, address, pte);
		if (pte_dirty(pteval))
			set_page_dirty(page);
		update_hiwater_rss(mm);
		dec_mm_counter(mm, MM_FILEPAGES);
		page_remove_rmap(page);
		put_page(page);
	}
	spin_unlock(ptl);
	return SWAP_AGAIN;

out_mlock:
	/* mmap_sem is only tried, never waited for, under the page lock. */
	spin_unlock(ptl);
	if (down_read_trylock(&mm->mmap_sem)) {
		int ret = SWAP_AGAIN;
		if (vma->vm_flags & VM_LOCKED) {
			mlock_vma_page(page);
			ret = SWAP_MLOCK;
		}
		up_read(&mm->mmap_sem);
		return ret;
	}
	return SWAP_AGAIN;
}

} // namespace

int page_mkclean(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!page_mapped(page) || !page->mapping || PageAnon(page))
		return 0;
	int cleaned = 0;
	struct rmap_walk_control rwc = {
		.arg = &cleaned,
		.rmap_one = page_mkclean_one,
		.done = nullptr,
		.anon_lock = nullptr,
		.invalid_vma = invalid_mkclean_vma,
	};
	rmap_walk(page, &rwc);
	return cleaned;
}

namespace {
bool invalid_migration_vma(struct vm_area_struct *vma, void *) { return is_vma_temporary_stack(vma); }
} // namespace

int try_to_unmap(struct page *page, enum ttu_flags flags)
{
	struct rmap_walk_control rwc = {
		.arg = reinterpret_cast<void *>(static_cast<unsigned long>(flags)),
		.rmap_one = try_to_unmap_one,
		.done = page_not_mapped,
		.anon_lock = page_lock_anon_vma_read,
		.invalid_vma = nullptr,
	};
	if ((flags & TTU_ACTION_MASK) == TTU_MIGRATION && PageAnon(page))
		rwc.invalid_vma = invalid_migration_vma;
	int ret = rmap_walk(page, &rwc);
	if (ret != SWAP_MLOCK && !page_mapped(page))
		ret = SWAP_SUCCESS;
	return ret;
}

int try_to_munlock(struct page *page)
{
	BUG_ON(!PageLocked(page) || PageLRU(page));
	struct rmap_walk_control rwc = {
		.arg = nullptr,
		.rmap_one = try_to_munlock_one,
		.done = page_not_mapped,
		.anon_lock = page_lock_anon_vma_read,
		.invalid_vma = nullptr,
	};
	return rmap_walk(page, &rwc);
}

void __init anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_DESTROY_BY_RCU | SLAB_PANIC, anon_vma_ctor);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 4,
						  SLAB_PANIC, nullptr);
}

} // extern "C"
