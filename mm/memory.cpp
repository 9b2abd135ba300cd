/*
 * Page tables of the kernel's and the user address spaces, and the page
 * faults that fill a user space's tables.
 *
 * The directory swapper_pg_dir starts with every slot on the shared empty
 * table; a slot gets a table of its own the first time something is mapped
 * there, and keeps it.  A user space's directory slot gets its table the
 * same way, under the space's page-table lock, and loses it when the space
 * goes.
 *
 * A fault reads its entry once without the lock, does its slow work
 * (allocating, clearing, copying, calling the mapping's hooks) without it,
 * then takes the space's single page-table lock and proceeds only while
 * the entry still holds what it read; otherwise another fault got there
 * first, and this one backs out and lets the access fault again.  A page
 * lock is always taken before the page-table lock.  The mapping's hooks
 * never run with the page-table lock held, except map_pages.
 *
 * Relies on the page allocator, the reverse map, the cache and TLB
 * operations of the processor and, for file and swap pages, the page
 * cache and the swap layer (memory_pending.h).
 */
#include <asm/pgtable.h>

#include <vexor/mm.h>

#include <vexor/bug.h>
#include <vexor/dump_stack.h>
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/rmap.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/uaccess.h>
#include <vexor/vmstat.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/cacheflush-page.h>
#include <asm/highmem.h>
#include <asm/smp.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>

#include <vexor/gup.h>
#include <vexor/mmu_gather.h>

#include "memory_pending.h"

extern "C" {
/* The frame of the first zero page (one per cache colour follows it). */
unsigned long zero_pfn;
}

namespace {

/* A page-table page: may sleep and do I/O, tried hard. */
constexpr gfp_t GFP_PGTABLE = GFP_KERNEL | __GFP_REPEAT;

/* Fault-around window: read once per read fault, written through fault_around_bytes_set. */
constinit unsigned long fault_around_bytes = 65536;

/* Guards the installation of tables in swapper_pg_dir. */
DEFINE_SPINLOCK(kernel_pt_lock);

/* Entry transforms; the hardware bits follow the software ones they stand for. */
inline pte_t pte_mkyoung(pte_t pte)
{
	pte |= _PAGE_ACCESSED;
	if (pte & _PAGE_READ)
		pte |= _PAGE_VALID;
	return pte;
}

inline pte_t pte_mkdirty(pte_t pte)
{
	pte |= _PAGE_MODIFIED;
	if (pte & _PAGE_WRITE)
		pte |= _PAGE_DIRTY;
	return pte;
}

inline pte_t pte_mkwrite(pte_t pte)
{
	pte |= _PAGE_WRITE;
	if (pte & _PAGE_MODIFIED)
		pte |= _PAGE_DIRTY;
	return pte;
}

inline pte_t maybe_mkwrite(pte_t pte, const vm_area_struct *vma)
{
	return (vma->vm_flags & VM_WRITE) ? pte_mkwrite(pte) : pte;
}

/* A non-present, non-empty entry as the swap layer's value: type << 25 | offset. */
inline unsigned long pte_to_swp_entry(pte_t pte)
{
	return ((pte & 0x1f00UL) << 17) | (pte >> 13);
}

inline bool is_cow_mapping(unsigned long flags)
{
	return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}

inline bool is_zero_pfn(unsigned long pfn)
{
	return pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT);
}

/* The zero page of the address's cache colour. */
inline unsigned long my_zero_pfn(unsigned long addr)
{
	return __pa(empty_zero_page + (addr & zero_page_mask)) >> PAGE_SHIFT;
}

inline unsigned long linear_page_index(const vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

inline pte_t *pte_of(pgd_t *pgd, unsigned long address)
{
	return pte_offset_kernel(pgd, address);
}

/* The TLB and the caches learn of an entry just installed or changed. */
inline void update_mmu_cache(vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	pte_t pte = *ptep;
	__update_tlb(vma, address, pte);
	__update_cache(vma, address, pte);
}

/* A cleared page for a user address; written back when the kernel alias has another colour. */
void clear_user_highpage(struct page *page, unsigned long vaddr)
{
	void *addr = page_address(page);
	clear_page(addr);
	if ((reinterpret_cast<unsigned long>(addr) ^ (vaddr & PAGE_MASK)) & shm_align_mask)
		flush_data_cache_page(reinterpret_cast<unsigned long>(addr));
}

/* Releases a page a fault had found locked. */
void unlock_put(struct page *page)
{
	unlock_page(page);
	put_page(page);
}

/* Accounting of a page-table page. */
void pgtable_page_ctor(struct page *page) { inc_zone_page_state(page, NR_PAGETABLE); }
void pgtable_page_dtor(struct page *page) { dec_zone_page_state(page, NR_PAGETABLE); }

int __init init_zero_pfn(void)
{
	zero_pfn = __pa(empty_zero_page) >> PAGE_SHIFT;
	return 0;
}
core_initcall(init_zero_pfn);

/* What every fault carries down its path. */
struct fault_ctx {
	mm_struct *mm;
	vm_area_struct *vma;
	unsigned long address;
	pgd_t *pgd;
	pte_t *pte;
	pte_t orig;		/* the entry read without the lock */
	unsigned int flags;
	spinlock_t *ptl;
};

int do_wp_page(fault_ctx &f);

/*
 * The first page of a grows-down mapping: the one below must be free for
 * the stack to grow into, or be a stack itself.
 */
int check_stack_guard_page(vm_area_struct *vma, unsigned long address)
{
	address &= PAGE_MASK;
	if (!(vma->vm_flags & VM_GROWSDOWN) || address != vma->vm_start)
		return 0;
	vm_area_struct *prev = vma->vm_prev;
	if (prev && prev->vm_end == address)
		return (prev->vm_flags & VM_GROWSDOWN) ? 0 : -ENOMEM;
	return expand_downwards(vma, address - PAGE_SIZE);
}

int do_anonymous_page(fault_ctx &f) __no_thread_safety_because("the page-table lock is taken and released on every path")
{
	vm_area_struct *vma = f.vma;
	if (vma->vm_flags & VM_SHARED)
		return VM_FAULT_SIGBUS;
	if (check_stack_guard_page(vma, f.address) < 0)
		return VM_FAULT_SIGSEGV;

	if (!(f.flags & FAULT_FLAG_WRITE)) {
		/* Reads share the zero page until the first write. */
		pte_t entry = pfn_pte(my_zero_pfn(f.address), vma->vm_page_prot);
		spin_lock(f.ptl);
		if (pte_none(*f.pte)) {
			set_pte(f.pte, entry);
			update_mmu_cache(vma, f.address, f.pte);
		}
		spin_unlock(f.ptl);
		return 0;
	}

	if (anon_vma_prepare(vma))
		return VM_FAULT_OOM;
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	if (!page)
		return VM_FAULT_OOM;
	clear_user_highpage(page, f.address);
	/* The cleared contents are visible before the entry that maps them. */
	smp_wmb();
	__SetPageUptodate(page);

	pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
	if (vma->vm_flags & VM_WRITE)
		entry = pte_mkwrite(pte_mkdirty(entry));

	spin_lock(f.ptl);
	if (!pte_none(*f.pte)) {
		spin_unlock(f.ptl);
		put_page(page);
		return 0;
	}
	inc_mm_counter(f.mm, MM_ANONPAGES);
	page_add_new_anon_rmap(page, vma, f.address);
	lru_cache_add_active_or_unevictable(page, vma);
	set_pte(f.pte, entry);
	update_mmu_cache(vma, f.address, f.pte);
	spin_unlock(f.ptl);
	return 0;
}

/* Calls the mapping's fault hook; the page comes back locked unless the result says otherwise. */
int __do_fault(vm_area_struct *vma, unsigned long address, unsigned long pgoff, unsigned int flags,
	       struct page *cow_page, struct page **page)
{
	vm_fault vmf = {};
	vmf.virtual_address = reinterpret_cast<void *>(address & PAGE_MASK);
	vmf.pgoff = pgoff;
	vmf.flags = flags;
	vmf.cow_page = cow_page;

	int ret = vma->vm_ops->fault(vma, &vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		return ret;
	if (!vmf.page) {
		*page = nullptr;
		return ret;
	}
	if (!(ret & VM_FAULT_LOCKED))
		lock_page(vmf.page);
	*page = vmf.page;
	return ret;
}

/* Tells a shared mapping its page becomes writable; 0 (retry the fault) or the result with the page locked. */
int do_page_mkwrite(vm_area_struct *vma, struct page *page, unsigned long address)
{
	vm_fault vmf = {};
	vmf.virtual_address = reinterpret_cast<void *>(address & PAGE_MASK);
	vmf.pgoff = page->index;
	vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
	vmf.page = page;

	int ret = vma->vm_ops->page_mkwrite(vma, &vmf);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_LOCKED))
		return ret;
	lock_page(page);
	/* Truncated meanwhile: the fault is repeated and finds the entry gone. */
	if (!page->mapping) {
		unlock_page(page);
		return 0;
	}
	return ret | VM_FAULT_LOCKED;
}

/*
 * Fault-around: map the cached neighbours of a read fault's page in the
 * same table and mapping, within the window aligned to its size.
 */
void do_fault_around(fault_ctx &f, unsigned long pgoff) __requires(f.ptl)
{
	vm_area_struct *vma = f.vma;
	const unsigned long nr_pages = fault_around_bytes >> PAGE_SHIFT;
	const unsigned long mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;

	unsigned long start_addr = f.address & mask;
	if (start_addr < vma->vm_start)
		start_addr = vma->vm_start;
	unsigned long off = ((f.address - start_addr) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
	pte_t *pte = f.pte - off;
	pgoff -= off;

	/* The end of the table, of the mapping, and of the window. */
	unsigned long max_pgoff = pgoff - ((start_addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
	unsigned long last = vma_pages(vma) + vma->vm_pgoff - 1;
	if (last < max_pgoff)
		max_pgoff = last;
	if (pgoff + nr_pages - 1 < max_pgoff)
		max_pgoff = pgoff + nr_pages - 1;

	/* Leading entries already in use are skipped. */
	while (!pte_none(*pte)) {
		if (++pgoff > max_pgoff)
			return;
		start_addr += PAGE_SIZE;
		if (start_addr >= vma->vm_end)
			return;
		pte++;
	}

	vm_fault vmf = {};
	vmf.virtual_address = reinterpret_cast<void *>(start_addr);
	vmf.pte = pte;
	vmf.pgoff = pgoff;
	vmf.max_pgoff = max_pgoff;
	vmf.flags = f.flags;
	vma->vm_ops->map_pages(vma, &vmf);
}

int do_read_fault(fault_ctx &f, unsigned long pgoff) __no_thread_safety_because("the page-table lock is taken and released on every path")
{
	vm_area_struct *vma = f.vma;
	/* Neighbours first: if that mapped this page too, there is no fault left. */
	if (vma->vm_ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1) {
		spin_lock(f.ptl);
		do_fault_around(f, pgoff);
		if (*f.pte != f.orig) {
			spin_unlock(f.ptl);
			return 0;
		}
		spin_unlock(f.ptl);
	}

	struct page *page;
	int ret = __do_fault(vma, f.address, pgoff, f.flags, nullptr, &page);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		return ret;

	spin_lock(f.ptl);
	if (*f.pte != f.orig) {
		spin_unlock(f.ptl);
		unlock_put(page);
		return ret;
	}
	do_set_pte(vma, f.address, page, f.pte, false, false);
	unlock_page(page);
	spin_unlock(f.ptl);
	return ret;
}

int do_cow_fault(fault_ctx &f, unsigned long pgoff) __no_thread_safety_because("the page-table lock is taken and released on every path")
{
	vm_area_struct *vma = f.vma;
	if (anon_vma_prepare(vma))
		return VM_FAULT_OOM;
	struct page *new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
	if (!new_page)
		return VM_FAULT_OOM;

	struct page *page;
	int ret = __do_fault(vma, f.address, pgoff, f.flags, new_page, &page);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) {
		put_page(new_page);
		return ret;
	}
	if (page)
		copy_user_highpage(new_page, page, f.address, vma);
	smp_wmb();
	__SetPageUptodate(new_page);

	spin_lock(f.ptl);
	if (*f.pte != f.orig) {
		spin_unlock(f.ptl);
		/*
		 * FIXME: a hook that filled the copy itself keeps its file's tree
		 * lock for reading; it is released here once files have that lock.
		 */
		if (page)
			unlock_put(page);
		put_page(new_page);
		return ret;
	}
	do_set_pte(vma, f.address, new_page, f.pte, true, true);
	lru_cache_add_active_or_unevictable(new_page, vma);
	spin_unlock(f.ptl);
	if (page)
		unlock_put(page);
	return ret;
}

int do_shared_fault(fault_ctx &f, unsigned long pgoff) __no_thread_safety_because("the page-table lock is taken and released on every path")
{
	vm_area_struct *vma = f.vma;
	struct page *page;
	int ret = __do_fault(vma, f.address, pgoff, f.flags, nullptr, &page);
	if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
		return ret;

	/* The mapping learns of the write before the page becomes writable. */
	if (vma->vm_ops->page_mkwrite) {
		unlock_page(page);
		int tmp = do_page_mkwrite(vma, page, f.address);
		if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
			put_page(page);
			return tmp;
		}
	}

	spin_lock(f.ptl);
	if (*f.pte != f.orig) {
		spin_unlock(f.ptl);
		unlock_put(page);
		return ret;
	}
	do_set_pte(vma, f.address, page, f.pte, true, false);
	spin_unlock(f.ptl);

	bool dirtied = set_page_dirty(page);
	struct address_space *mapping = page->mapping;
	unlock_page(page);
	if ((dirtied || vma->vm_ops->page_mkwrite) && mapping)
		balance_dirty_pages_ratelimited(mapping);
	if (!vma->vm_ops->page_mkwrite && vma->vm_file)
		file_update_time(vma->vm_file);
	return ret;
}

int do_fault(fault_ctx &f)
{
	unsigned long pgoff = linear_page_index(f.vma, f.address);
	if (!(f.flags & FAULT_FLAG_WRITE))
		return do_read_fault(f, pgoff);
	if (!(f.vma->vm_flags & VM_SHARED))
		return do_cow_fault(f, pgoff);
	return do_shared_fault(f, pgoff);
}

/*
 * A swap entry.  With no swap space nothing is found, and the fault
 * answers out of memory while the entry stands.
 */
int do_swap_page(fault_ctx &f) __no_thread_safety_because("the page-table lock is taken and released on every path")
{
	vm_area_struct *vma = f.vma;
	unsigned long entry = pte_to_swp_entry(f.orig);
	int ret = 0;

	struct page *page = lookup_swap_cache(entry);
	if (!page) {
		page = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vma, f.address);
		if (!page) {
			spin_lock(f.ptl);
			if (*f.pte == f.orig)
				ret = VM_FAULT_OOM;
			spin_unlock(f.ptl);
			return ret;
		}
		ret = VM_FAULT_MAJOR;
		count_vm_event(PGMAJFAULT);
	}

	if (!__lock_page_or_retry(page, f.mm, f.flags)) {
		put_page(page);
		return ret | VM_FAULT_RETRY;
	}
	/* Taken out of the swap cache or reused for another entry meanwhile: fault again. */
	if (!PageSwapCache(page) || page_private(page) != entry) {
		unlock_put(page);
		return ret;
	}

	spin_lock(f.ptl);
	if (*f.pte != f.orig) {
		spin_unlock(f.ptl);
		unlock_put(page);
		return ret;
	}
	if (!PageUptodate(page)) {
		spin_unlock(f.ptl);
		unlock_put(page);
		return VM_FAULT_SIGBUS;
	}

	inc_mm_counter(f.mm, MM_ANONPAGES);
	dec_mm_counter(f.mm, MM_SWAPENTS);
	pte_t pte = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
	int exclusive = 0;
	if ((f.flags & FAULT_FLAG_WRITE) && reuse_swap_page(page)) {
		pte = maybe_mkwrite(pte_mkdirty(pte), vma);
		f.flags &= ~FAULT_FLAG_WRITE;
		ret |= VM_FAULT_WRITE;
		exclusive = 1;
	}
	if ((vma->vm_flags & VM_EXEC) && Page_dcache_dirty(page)) {
		__flush_icache_page(vma, page);
		ClearPageDcacheDirty(page);
	}
	set_pte(f.pte, pte);
	do_page_add_anon_rmap(page, vma, f.address, exclusive);

	swap_free(entry);
	if (vm_swap_full() || (vma->vm_flags & VM_LOCKED) || PageMlocked(page))
		try_to_free_swap(page);
	unlock_page(page);

	if (f.flags & FAULT_FLAG_WRITE) {
		f.orig = pte;
		int wp = do_wp_page(f);
		if (wp & VM_FAULT_ERROR)
			return wp & VM_FAULT_ERROR;
		return ret | wp;
	}
	update_mmu_cache(vma, f.address, f.pte);
	spin_unlock(f.ptl);
	return ret;
}

/*
 * Makes the observed entry writable in place: the page is this mapping's
 * alone, or a shared mapping's.  Page-table lock held; released here.
 * With dirty accounting the page (referenced by the caller, and locked
 * when page_mkwrite ran) is dirtied and the reference dropped.
 */
int wp_page_reuse(fault_ctx &f, struct page *page, bool dirty_accounting, bool mkwrite_called)
	__no_thread_safety_because("releases the page-table lock the caller took")
{
	vm_area_struct *vma = f.vma;
	flush_cache_page(vma, f.address, pte_pfn(f.orig));
	pte_t entry = maybe_mkwrite(pte_mkdirty(pte_mkyoung(f.orig)), vma);
	if (ptep_set_access_flags(vma, f.address, f.pte, entry, 1))
		update_mmu_cache(vma, f.address, f.pte);
	spin_unlock(f.ptl);

	if (dirty_accounting) {
		if (!mkwrite_called)
			lock_page(page);
		bool dirtied = set_page_dirty(page);
		struct address_space *mapping = page->mapping;
		unlock_page(page);
		put_page(page);
		if ((dirtied || mkwrite_called) && mapping)
			balance_dirty_pages_ratelimited(mapping);
		if (!mkwrite_called && vma->vm_file)
			file_update_time(vma->vm_file);
	}
	return VM_FAULT_WRITE;
}

/*
 * Copy-on-write: a private copy (or a cleared page for the zero page)
 * replaces the observed entry.  Table lock not held; old_page, when
 * given, carries a reference of the caller's, dropped here.
 */
int wp_page_copy(fault_ctx &f, struct page *old_page) __no_thread_safety_because("the page-table lock is taken and released here")
{
	vm_area_struct *vma = f.vma;
	int installed = 0;

	if (anon_vma_prepare(vma))
		goto oom;
	struct page *new_page;
	if (is_zero_pfn(pte_pfn(f.orig))) {
		new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (!new_page)
			goto oom;
		clear_user_highpage(new_page, f.address);
	} else {
		new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
		if (!new_page)
			goto oom;
		if (old_page) {
			copy_user_highpage(new_page, old_page, f.address, vma);
		} else {
			/* A raw frame: read it through the user address itself. */
			void *kaddr = page_address(new_page);
			pagefault_disable();
			if (__copy_from_user_inatomic(kaddr, user_ptr<const void>(f.address & PAGE_MASK), PAGE_SIZE))
				clear_page(kaddr);
			pagefault_enable();
			flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
		}
	}
	smp_wmb();
	__SetPageUptodate(new_page);

	spin_lock(f.ptl);
	if (*f.pte == f.orig) {
		if (old_page) {
			if (!PageAnon(old_page)) {
				dec_mm_counter(f.mm, MM_FILEPAGES);
				inc_mm_counter(f.mm, MM_ANONPAGES);
			}
		} else {
			inc_mm_counter(f.mm, MM_ANONPAGES);
		}
		flush_cache_page(vma, f.address, pte_pfn(f.orig));
		pte_t entry = maybe_mkwrite(pte_mkdirty(pfn_pte(page_to_pfn(new_page), vma->vm_page_prot)), vma);
		/* The old entry leaves every TLB before the new one can be loaded. */
		ptep_clear_flush(vma, f.address, f.pte);
		page_add_new_anon_rmap(new_page, vma, f.address);
		lru_cache_add_active_or_unevictable(new_page, vma);
		set_pte(f.pte, entry);
		update_mmu_cache(vma, f.address, f.pte);
		if (old_page) {
			page_remove_rmap(old_page);
			/* The entry's reference; the caller's is dropped below. */
			put_page(old_page);
		}
		installed = 1;
	} else {
		put_page(new_page);
	}
	spin_unlock(f.ptl);

	if (old_page) {
		if (installed && (vma->vm_flags & VM_LOCKED)) {
			lock_page(old_page);
			munlock_vma_page(old_page);
			unlock_page(old_page);
		}
		put_page(old_page);
	}
	return installed ? VM_FAULT_WRITE : 0;
oom:
	if (old_page)
		put_page(old_page);
	return VM_FAULT_OOM;
}

/* A write to a present entry that is not writable.  Entered with the table lock held; leaves it released. */
int do_wp_page(fault_ctx &f) __no_thread_safety_because("releases the page-table lock the caller took, on every path")
{
	vm_area_struct *vma = f.vma;
	const bool shared_writable = (vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED);
	struct page *old_page = vm_normal_page(vma, f.address, f.orig);

	if (!old_page) {
		/* A special entry: a raw frame, or the zero page. */
		if (shared_writable) {
			if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
				vm_fault vmf = {};
				vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
				vmf.pgoff = linear_page_index(vma, f.address);
				vmf.virtual_address = reinterpret_cast<void *>(f.address & PAGE_MASK);
				spin_unlock(f.ptl);
				int ret = vma->vm_ops->pfn_mkwrite(vma, &vmf);
				if (ret & VM_FAULT_ERROR)
					return ret;
				spin_lock(f.ptl);
				if (*f.pte != f.orig) {
					spin_unlock(f.ptl);
					return 0;
				}
			}
			return wp_page_reuse(f, nullptr, false, false);
		}
		spin_unlock(f.ptl);
		return wp_page_copy(f, nullptr);
	}

	if (PageAnon(old_page)) {
		if (!trylock_page(old_page)) {
			get_page(old_page);
			spin_unlock(f.ptl);
			lock_page(old_page);
			spin_lock(f.ptl);
			if (*f.pte != f.orig) {
				unlock_page(old_page);
				spin_unlock(f.ptl);
				put_page(old_page);
				return 0;
			}
			put_page(old_page);
		}
		/* Mapped by this entry alone and not shared through swap: write in place. */
		if (reuse_swap_page(old_page)) {
			page_move_anon_rmap(old_page, vma, f.address);
			unlock_page(old_page);
			return wp_page_reuse(f, old_page, false, false);
		}
		unlock_page(old_page);
	} else if (shared_writable) {
		get_page(old_page);
		bool mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;
		if (mkwrite) {
			spin_unlock(f.ptl);
			int tmp = do_page_mkwrite(vma, old_page, f.address);
			if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
				put_page(old_page);
				return tmp;
			}
			spin_lock(f.ptl);
			if (*f.pte != f.orig) {
				unlock_page(old_page);
				spin_unlock(f.ptl);
				put_page(old_page);
				return 0;
			}
		}
		return wp_page_reuse(f, old_page, true, mkwrite);
	}

	get_page(old_page);
	spin_unlock(f.ptl);
	return wp_page_copy(f, old_page);
}

} // namespace

extern "C" {

int __pte_alloc_kernel(pgd_t *pgd, unsigned long address)
{
	unsigned long table = __get_free_page(GFP_KERNEL | __GFP_ZERO);
	if (!table)
		return -ENOMEM;
	/* The zeroed table is complete before a refill on another CPU can see it. */
	smp_wmb();
	spin_lock(&kernel_pt_lock);
	if (pgd_none(*pgd)) {
		*pgd = table;
		table = 0;
	}
	spin_unlock(&kernel_pt_lock);
	if (table)
		free_page(table);
	return 0;
}

int __pte_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address)
{
	struct page *page = alloc_page(GFP_PGTABLE);
	if (!page)
		return -ENOMEM;
	clear_page(page_address(page));
	pgtable_page_ctor(page);
	/* The cleared table is complete before a refill can see it. */
	smp_wmb();
	spin_lock(&mm->page_table_lock);
	if (pgd_none(*pgd)) {
		atomic_inc(&mm->nr_ptes);
		*pgd = reinterpret_cast<unsigned long>(page_address(page));
		page = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	if (page) {
		/* Another thread was first. */
		pgtable_page_dtor(page);
		__free_page(page);
	}
	return 0;
}

void free_user_pgtables(struct mm_struct *mm)
{
	for (unsigned long i = 0; i < USER_PTRS_PER_PGD; i++) {
		pgd_t *pgd = &mm->pgd[i];
		if (pgd_none(*pgd))
			continue;
		struct page *page = virt_to_page(reinterpret_cast<void *>(*pgd));
		*pgd = reinterpret_cast<unsigned long>(invalid_pte_table);
		pgtable_page_dtor(page);
		__free_page(page);
		atomic_dec(&mm->nr_ptes);
	}
}

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, unsigned long pte)
{
	unsigned long pfn = pte_pfn(pte);
	if (vma->vm_flags & VM_MIXEDMAP) {
		return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
	}
	if (vma->vm_flags & VM_PFNMAP) {
		/* The linear frames of a raw mapping; only a copy-on-write one holds pages besides. */
		unsigned long off = (addr - vma->vm_start) >> PAGE_SHIFT;
		if (pfn == vma->vm_pgoff + off)
			return nullptr;
		if (!is_cow_mapping(vma->vm_flags))
			return nullptr;
	}
	if (is_zero_pfn(pfn))
		return nullptr;
	if (!pfn_valid(pfn)) {
		print_bad_pte(vma, addr, pte, nullptr);
		return nullptr;
	}
	return pfn_to_page(pfn);
}

struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			      unsigned int *page_mask)
{
	struct mm_struct *mm = vma->vm_mm;
	*page_mask = 0;
	pgd_t *pgd = &mm->pgd[address >> PGDIR_SHIFT];
	/* A hole; a core dump may not fault one in where the mapping has no pages to give. */
	auto hole = [&]() -> struct page * {
		if ((flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
			return ERR_PTR<struct page>(-EFAULT);
		return nullptr;
	};
	if (pgd_none(*pgd) || (*pgd & ~PAGE_MASK))
		return hole();

	spinlock_t *ptl = &mm->page_table_lock;
	spin_lock(ptl);
	pte_t *ptep = pte_of(pgd, address);
	pte_t pte = *ptep;
	struct page *page = nullptr;
	if (pte_none(pte)) {
		spin_unlock(ptl);
		return hole();
	}
	if (!pte_present(pte))
		goto out;		/* swapped out: fault it back in */
	if ((flags & FOLL_WRITE) && !pte_write(pte))
		goto out;		/* fault for writing first */

	page = vm_normal_page(vma, address, pte);
	if (!page) {
		if ((flags & FOLL_DUMP) || !is_zero_pfn(pte_pfn(pte))) {
			page = ERR_PTR<struct page>(-EFAULT);
			goto out;
		}
		page = pfn_to_page(pte_pfn(pte));
	}
	if (flags & FOLL_GET)
		get_page(page);
	if (flags & FOLL_TOUCH) {
		if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(page))
			set_page_dirty(page);
		mark_page_accessed(page);
	}
	if ((flags & FOLL_POPULATE) && (vma->vm_flags & VM_LOCKED) && page->mapping && trylock_page(page)) {
		lru_add_drain();
		mlock_vma_page(page);
		unlock_page(page);
	}
out:
	spin_unlock(ptl);
	return page;
}

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, unsigned long pte, struct page *page)
{
	static unsigned long resume;
	static unsigned long nr_shown;
	static unsigned long nr_unshown;

	/* Bursts of 60 reports, then a minute's silence that is counted. */
	if (nr_shown == 60) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			return;
		}
		if (nr_unshown) {
			printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	pgd_t pmd = vma->vm_mm->pgd[addr >> PGDIR_SHIFT];
	printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
	       (unsigned long long)pte, (unsigned long long)pmd);
	if (page)
		dump_page(page, "bad pte");
	/* FIXME: the file's page-cache mapping and its operations, with files. */
	printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", reinterpret_cast<void *>(addr),
	       vma->vm_flags, static_cast<void *>(vma->anon_vma), static_cast<void *>(nullptr),
	       linear_page_index(vma, addr));
	printk(KERN_ALERT "file:%pD fault:%pf mmap:%pf readpage:%pf\n", static_cast<void *>(vma->vm_file),
	       vma->vm_ops ? reinterpret_cast<void *>(vma->vm_ops->fault) : nullptr, static_cast<void *>(nullptr),
	       static_cast<void *>(nullptr));
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

void do_set_pte(struct vm_area_struct *vma, unsigned long address, struct page *page, unsigned long *ptep,
		int write, int anon)
{
	/* Code the kernel wrote through its own alias reaches instruction fetch first. */
	if ((vma->vm_flags & VM_EXEC) && Page_dcache_dirty(page)) {
		__flush_icache_page(vma, page);
		ClearPageDcacheDirty(page);
	}
	pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
	if (write)
		entry = maybe_mkwrite(pte_mkdirty(entry), vma);
	if (anon) {
		inc_mm_counter(vma->vm_mm, MM_ANONPAGES);
		page_add_new_anon_rmap(page, vma, address);
	} else {
		inc_mm_counter(vma->vm_mm, MM_FILEPAGES);
		page_add_file_rmap(page);
	}
	set_pte(ptep, entry);
	update_mmu_cache(vma, address, ptep);
}

int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, unsigned int flags)
	__no_thread_safety_because("the write-protect path releases the page-table lock taken here")
{
	__set_current_state(TASK_RUNNING);
	count_vm_event(PGFAULT);

	pgd_t *pgd = &mm->pgd[address >> PGDIR_SHIFT];
	if (pgd_none(*pgd) && __pte_alloc(mm, pgd, address))
		return VM_FAULT_OOM;

	fault_ctx f = {};
	f.mm = mm;
	f.vma = vma;
	f.address = address;
	f.pgd = pgd;
	f.pte = pte_of(pgd, address);
	f.flags = flags;
	f.ptl = &mm->page_table_lock;
	/* One read; every later decision compares against it under the lock. */
	f.orig = __atomic_load_n(f.pte, __ATOMIC_RELAXED);

	if (!pte_present(f.orig)) {
		if (pte_none(f.orig)) {
			if (vma->vm_ops)
				return vma->vm_ops->fault ? do_fault(f) : VM_FAULT_SIGBUS;
			return do_anonymous_page(f);
		}
		return do_swap_page(f);
	}

	spin_lock(f.ptl);
	pte_t entry = f.orig;
	if (*f.pte != entry)
		goto unlock;
	if (flags & FAULT_FLAG_WRITE) {
		if (!pte_write(entry))
			return do_wp_page(f);
		entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	if (ptep_set_access_flags(vma, address, f.pte, entry, flags & FAULT_FLAG_WRITE))
		update_mmu_cache(vma, address, f.pte);
	else if (flags & FAULT_FLAG_WRITE)
		/* A stale read-only TLB entry of a writable page. */
		flush_tlb_page(vma, address);
unlock:
	spin_unlock(f.ptl);
	return 0;
}

unsigned long fault_around_bytes_get(void)
{
	return __atomic_load_n(&fault_around_bytes, __ATOMIC_RELAXED);
}

int fault_around_bytes_set(unsigned long long val)
{
	if (val >> 32 || val / PAGE_SIZE > PTRS_PER_PTE)
		return -EINVAL;
	unsigned long v = PAGE_SIZE;
	if (val > PAGE_SIZE) {
		v = (unsigned long)val;
		/* Rounded down to a power of two. */
		v = 1UL << (31 - __builtin_clzl(v));
	}
	__atomic_store_n(&fault_around_bytes, v, __ATOMIC_RELAXED);
	return 0;
}

void print_vma_addr(const char *prefix, unsigned long ip)
{
	struct mm_struct *mm = current->mm;
	/* It takes mmap_sem, which atomic context must not wait for. */
	if (preempt_count() || !mm)
		return;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, ip);
	/* FIXME: the last component of the file's path, once files have paths; "?" stands for it. */
	if (vma && vma->vm_start <= ip && vma->vm_file)
		printk("%s%s[%lx+%lx]", prefix, "?", vma->vm_start, vma->vm_end - vma->vm_start);
	up_read(&mm->mmap_sem);
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
	__no_thread_safety_because("the page-table lock is taken only for user spaces")
{
	unsigned long end = addr + size;
	BUG_ON(!size || end <= addr);
	const bool user = mm != &init_mm;
	int err = 0;
	while (addr != end) {
		pgd_t *pgd = user ? &mm->pgd[addr >> PGDIR_SHIFT] : pgd_offset_k(addr);
		if (pgd_none(*pgd) && (user ? __pte_alloc(mm, pgd, addr) : __pte_alloc_kernel(pgd, addr)))
			return -ENOMEM;
		unsigned long next = (addr + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1);
		if (next - 1 >= end - 1)
			next = end;
		pte_t *pte = pte_of(pgd, addr);
		if (user)
			spin_lock(&mm->page_table_lock);
		for (; addr != next; addr += PAGE_SIZE, pte++) {
			err = fn(pte, *pgd, addr, data);
			if (err)
				break;
		}
		if (user)
			spin_unlock(&mm->page_table_lock);
		if (err)
			return err;
	}
	return 0;
}

} // extern "C"

/*
 * Unmapping, page-table freeing and the fork copy.  Entries are cleared
 * under the space's page-table lock and their pages wait in a gather
 * until the TLB flush, so no CPU can still reach a page that went back
 * to the allocator.  A page table goes only when no mapping between the
 * floor and the ceiling of the free can still use it.
 */
namespace {

constexpr unsigned long PGDIR_SIZE = 1UL << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);

inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
	return boundary - 1 < end - 1 ? boundary : end;
}

/* A directory entry that does not point at a table page in the direct map. */
inline bool pgd_bad(pgd_t pgd) { return (pgd & ~PAGE_MASK) != 0; }

inline pte_t pte_wrprotect(pte_t pte) { return pte & ~(_PAGE_WRITE | _PAGE_DIRTY); }
inline pte_t pte_mkclean(pte_t pte) { return pte & ~(_PAGE_MODIFIED | _PAGE_DIRTY); }
inline pte_t pte_mkold(pte_t pte) { return pte & ~(_PAGE_ACCESSED | _PAGE_VALID); }

/* A kernel page into an empty entry of a mixed mapping: 0, -EINVAL, -ENOMEM or -EBUSY. */
int insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page, pgprot_t prot)
	__no_thread_safety_because("the entry comes with its page-table lock held")
{
	/* Shared with the user, never owned: an anonymous page belongs to its own rmap. */
	if (PageAnon(page))
		return -EINVAL;
	__flush_dcache_page(page);
	spinlock_t *ptl;
	pte_t *pte = __get_locked_pte(vma->vm_mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int ret = -EBUSY;
	if (pte_none(*pte)) {
		get_page(page);
		inc_mm_counter(vma->vm_mm, MM_FILEPAGES);
		page_add_file_rmap(page);
		*pte = pfn_pte(page_to_pfn(page), prot);
		ret = 0;
	}
	spin_unlock(ptl);
	return ret;
}

/* A frame without a page descriptor into an empty entry: 0, -ENOMEM or -EBUSY. */
int insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot)
	__no_thread_safety_because("the entry comes with its page-table lock held")
{
	spinlock_t *ptl;
	pte_t *pte = __get_locked_pte(vma->vm_mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int ret = -EBUSY;
	if (pte_none(*pte)) {
		*pte = pfn_pte(pfn, prot);
		update_mmu_cache(vma, addr, pte);
		ret = 0;
	}
	spin_unlock(ptl);
	return ret;
}

void tlb_reset_range(struct mmu_gather *tlb)
{
	if (tlb->fullmm) {
		tlb->start = tlb->end = ~0UL;
	} else {
		tlb->start = TASK_SIZE;
		tlb->end = 0;
	}
}

void tlb_widen(struct mmu_gather *tlb, unsigned long addr, unsigned long end)
{
	if (tlb->fullmm)
		return;
	if (addr < tlb->start)
		tlb->start = addr;
	if (end > tlb->end)
		tlb->end = end;
}

bool tlb_pending(const struct mmu_gather *tlb) { return tlb->fullmm || tlb->start < tlb->end; }

bool tlb_next_batch(struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch = tlb->active;
	if (batch->next) {
		tlb->active = batch->next;
		return true;
	}
	if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
		return false;
	/* Without sleeping or a warning: a gather that finds no page flushes early instead. */
	unsigned long page = __get_free_pages(__GFP_NOWARN, 0);
	if (!page)
		return false;
	tlb->batch_count++;
	batch = reinterpret_cast<struct mmu_gather_batch *>(page);
	batch->next = nullptr;
	batch->nr = 0;
	batch->pages = reinterpret_cast<struct page **>(batch + 1);
	batch->max = (PAGE_SIZE - sizeof(*batch)) / sizeof(struct page *);
	tlb->active->next = batch;
	tlb->active = batch;
	return true;
}

/* Drops a table page's accounting and hands the page to the gather; the directory slot is already reset. */
void free_pte_table(struct mmu_gather *tlb, unsigned long table, unsigned long addr)
{
	struct page *page = virt_to_page(reinterpret_cast<void *>(table));
	pgtable_page_dtor(page);
	atomic_dec(&tlb->mm->nr_ptes);
	tlb_widen(tlb, addr, addr + PGDIR_SIZE);
	if (!__tlb_remove_page(tlb, page))
		tlb_flush_mmu(tlb);
}

/*
 * Clears the entries of [addr, end) inside one directory slot.  Returns
 * where it stopped: end, or earlier when the gather ran out of room and
 * the caller must go on after the pages were freed.
 */
unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pgd_t *pgd, unsigned long addr,
			    unsigned long end, struct zap_details *details)
	__no_thread_safety_because("the page-table lock is taken and released here around each pass")
{
	struct mm_struct *mm = tlb->mm;
	long rss_file = 0, rss_anon = 0, rss_swap = 0;
	bool force_flush = false;
	spinlock_t *ptl = &mm->page_table_lock;
	spin_lock(ptl);
	pte_t *pte = pte_of(pgd, addr);
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = *pte;
		if (pte_none(ptent))
			continue;
		if (pte_present(ptent)) {
			struct page *page = vm_normal_page(vma, addr, ptent);
			/* A filtered unmap leaves private copies of the file's pages alone. */
			if (details && details->check_mapping && page && page->mapping != details->check_mapping)
				continue;
			pte_clear(pte);
			tlb_widen(tlb, addr, addr + PAGE_SIZE);
			if (!page)
				continue;
			if (PageAnon(page)) {
				rss_anon--;
			} else {
				if (pte_dirty(ptent)) {
					/* The page is dirty before the entry that said so is gone from every TLB. */
					force_flush = true;
					set_page_dirty(page);
				}
				if (pte_young(ptent) && !(vma->vm_flags & VM_SEQ_READ))
					mark_page_accessed(page);
				rss_file--;
			}
			page_remove_rmap(page);
			if (unlikely(page_mapcount(page) < 0))
				print_bad_pte(vma, addr, ptent, page);
			if (unlikely(!__tlb_remove_page(tlb, page))) {
				force_flush = true;
				addr += PAGE_SIZE;
				break;
			}
			continue;
		}
		/* A swap entry: a filtered unmap keeps it. */
		if (details)
			continue;
		rss_swap--;
		swap_free(pte_to_swp_entry(ptent));
		pte_clear(pte);
	}
	add_mm_counter(mm, MM_FILEPAGES, rss_file);
	add_mm_counter(mm, MM_ANONPAGES, rss_anon);
	add_mm_counter(mm, MM_SWAPENTS, rss_swap);
	if (force_flush && tlb_pending(tlb)) {
		flush_tlb_mm(mm);
		tlb_reset_range(tlb);
	}
	spin_unlock(ptl);
	if (force_flush)
		tlb_flush_mmu_free(tlb);
	return addr;
}

void zap_pgd_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr, unsigned long end,
		   struct zap_details *details)
{
	struct mm_struct *mm = tlb->mm;
	while (addr != end) {
		unsigned long next = pgd_addr_end(addr, end);
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		if (pgd_none(*pgd)) {
			addr = next;
			continue;
		}
		if (unlikely(pgd_bad(*pgd))) {
			pmd_clear_bad(pgd);
			addr = next;
			continue;
		}
		while (addr != next)
			addr = zap_pte_range(tlb, vma, pgd, addr, next, details);
		cond_resched();
	}
}

/*
 * Copies one present or swap entry.  Returns false when the swap layer
 * needs a count continuation for it first.
 */
bool copy_one_pte(struct mm_struct *dst_mm, struct mm_struct *src_mm, pte_t *dst_pte, pte_t *src_pte,
		  struct vm_area_struct *vma, unsigned long addr, long rss[NR_MM_COUNTERS])
{
	pte_t pte = *src_pte;
	if (unlikely(!pte_present(pte))) {
		/* No swap space exists yet, so an entry here is corrupt: reported, not copied. */
		print_bad_pte(vma, addr, pte, nullptr);
		return true;
	}
	if (is_cow_mapping(vma->vm_flags) && pte_write(pte)) {
		*src_pte = pte_wrprotect(pte);
		pte = *src_pte;
	}
	if (vma->vm_flags & VM_SHARED)
		pte = pte_mkclean(pte);
	pte = pte_mkold(pte);
	struct page *page = vm_normal_page(vma, addr, pte);
	if (page) {
		get_page(page);
		atomic_inc(&page->_mapcount);
		rss[PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES]++;
	}
	set_pte(dst_pte, pte);
	return true;
}

int copy_pte_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pgd_t *dst_pgd, pgd_t *src_pgd,
		   struct vm_area_struct *vma, unsigned long addr, unsigned long end)
	__no_thread_safety_because("both page-table locks are taken and released around each chunk")
{
	if (pgd_none(*dst_pgd) && __pte_alloc(dst_mm, dst_pgd, addr))
		return -ENOMEM;
	while (addr != end) {
		long rss[NR_MM_COUNTERS] = {};
		int progress = 0;
		spin_lock(&dst_mm->page_table_lock);
		spin_lock_nested(&src_mm->page_table_lock, SINGLE_DEPTH_NESTING);
		pte_t *src_pte = pte_of(src_pgd, addr);
		pte_t *dst_pte = pte_of(dst_pgd, addr);
		for (; addr != end; addr += PAGE_SIZE, src_pte++, dst_pte++) {
			if (progress >= 32) {
				progress = 0;
				if (need_resched())
					break;
			}
			if (pte_none(*src_pte)) {
				progress++;
				continue;
			}
			copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, rss);
			progress += 8;
		}
		spin_unlock(&src_mm->page_table_lock);
		for (int i = 0; i < NR_MM_COUNTERS; i++)
			if (rss[i])
				add_mm_counter(dst_mm, i, rss[i]);
		spin_unlock(&dst_mm->page_table_lock);
		cond_resched();
	}
	return 0;
}

} // namespace

extern "C" {

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end)
{
	tlb->mm = mm;
	tlb->fullmm = !(start | (end + 1));
	tlb->local.next = nullptr;
	tlb->local.nr = 0;
	tlb->local.max = MMU_GATHER_BUNDLE;
	tlb->local.pages = tlb->__pages;
	tlb->active = &tlb->local;
	tlb->batch_count = 0;
	tlb_reset_range(tlb);
}

void tlb_flush_mmu_free(struct mmu_gather *tlb)
{
	for (struct mmu_gather_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
		for (unsigned int i = 0; i < batch->nr; i++)
			put_page(batch->pages[i]);
		batch->nr = 0;
	}
	tlb->active = &tlb->local;
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
	if (tlb_pending(tlb)) {
		flush_tlb_mm(tlb->mm);
		tlb_reset_range(tlb);
	}
	tlb_flush_mmu_free(tlb);
}

int __tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
	struct mmu_gather_batch *batch = tlb->active;
	batch->pages[batch->nr++] = page;
	if (batch->nr == batch->max) {
		if (!tlb_next_batch(tlb))
			return 0;
		batch = tlb->active;
	}
	return (int)(batch->max - batch->nr);
}

void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end)
{
	tlb_flush_mmu(tlb);
	struct mmu_gather_batch *next;
	for (struct mmu_gather_batch *batch = tlb->local.next; batch; batch = next) {
		next = batch->next;
		free_page(reinterpret_cast<unsigned long>(batch));
	}
	tlb->local.next = nullptr;
	tlb->batch_count = 0;
}

void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
		      unsigned long end_addr, struct zap_details *details)
{
	unsigned long start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
	unsigned long end = end_addr < vma->vm_end ? end_addr : vma->vm_end;
	if (start >= end)
		return;
	if (details && !details->check_mapping)
		details = nullptr;
	if (!tlb->fullmm)
		flush_cache_range(vma, vma->vm_start, vma->vm_end);
	zap_pgd_range(tlb, vma, start, end, details);
}

void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	for (; vma && vma->vm_start < end; vma = vma->vm_next)
		unmap_single_vma(tlb, vma, start, end, nullptr);
}

void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
		    struct zap_details *details)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = start + size;
	struct mmu_gather tlb;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	update_hiwater_rss(mm);
	for (; vma && vma->vm_start < end; vma = vma->vm_next)
		unmap_single_vma(&tlb, vma, start, end, details);
	tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long start, unsigned long size,
			   struct zap_details *details)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = start + size;
	struct mmu_gather tlb;
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	update_hiwater_rss(mm);
	unmap_single_vma(&tlb, vma, start, end, details);
	tlb_finish_mmu(&tlb, start, end);
}

int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
	if (address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VM_PFNMAP))
		return -1;
	zap_page_range_single(vma, address, size, nullptr);
	return 0;
}

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling)
{
	/* Only whole directory slots go: a slot shared with a mapping outside [floor, ceiling) stays. */
	addr &= PGDIR_MASK;
	if (addr < floor) {
		addr += PGDIR_SIZE;
		if (!addr)
			return;
	}
	if (ceiling) {
		ceiling &= PGDIR_MASK;
		if (!ceiling)
			return;
	}
	if (end - 1 > ceiling - 1)
		end -= PGDIR_SIZE;
	if (addr > end - 1)
		return;
	struct mm_struct *mm = tlb->mm;
	for (; addr < end && addr < TASK_SIZE; addr = (addr + PGDIR_SIZE) & PGDIR_MASK) {
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		if (pgd_none(*pgd))
			goto next;
		if (unlikely(pgd_bad(*pgd))) {
			pmd_clear_bad(pgd);
			goto next;
		}
		{
			unsigned long table = *pgd;
			*pgd = reinterpret_cast<unsigned long>(invalid_pte_table);
			free_pte_table(tlb, table, addr);
		}
	next:
		if (addr + PGDIR_SIZE < addr)
			break;
	}
}

void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling)
{
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		unsigned long addr = vma->vm_start;
		unlink_anon_vmas(vma);
		if (vma->vm_file)
			vma_file_unlink(vma);
		/* Neighbours less than a directory slot apart share the walk. */
		while (next && next->vm_start <= vma->vm_end + PGDIR_SIZE) {
			vma = next;
			next = vma->vm_next;
			unlink_anon_vmas(vma);
			if (vma->vm_file)
				vma_file_unlink(vma);
		}
		free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	}
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = addr + ((size + PAGE_SIZE - 1) & PAGE_MASK);

	/*
	 * A private writable mapping of raw frames has no pages to copy on
	 * write: the whole mapping must be the range, so that the page offset
	 * can name its first frame and the fault path tell frames from copies.
	 */
	if (is_cow_mapping(vma->vm_flags)) {
		if (addr != vma->vm_start || end != vma->vm_end)
			return -EINVAL;
		vma->vm_pgoff = pfn;
	}
	vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
	flush_cache_range(vma, addr, end);
	while (addr != end) {
		const unsigned long next = pgd_addr_end(addr, end);
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		if (pgd_none(*pgd) && __pte_alloc(mm, pgd, addr))
			return -ENOMEM;
		spin_lock(&mm->page_table_lock);
		pte_t *pte = pte_of(pgd, addr);
		do {
			BUG_ON(!pte_none(*pte));
			*pte = pfn_pte(pfn, prot);
			pfn++;
			pte++;
			addr += PAGE_SIZE;
		} while (addr != next);
		spin_unlock(&mm->page_table_lock);
	}
	return 0;
}

pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
	__no_thread_safety_because("returns with the page-table lock held when it returns an entry")
{
	pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
	if (pgd_none(*pgd) && __pte_alloc(mm, pgd, addr))
		return nullptr;
	*ptl = &mm->page_table_lock;
	spin_lock(*ptl);
	return pte_of(pgd, addr);
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	if (start + len < start)
		return -EINVAL;
	/* The mapping starts at the page that holds start. */
	len += start & ~PAGE_MASK;
	const unsigned long pfn = (unsigned long)(start >> PAGE_SHIFT);
	const unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
	if (pfn + pages < pfn)
		return -EINVAL;
	if (vma->vm_pgoff > pages)
		return -EINVAL;
	const unsigned long vm_len = vma->vm_end - vma->vm_start;
	if (vm_len >> PAGE_SHIFT > pages - vma->vm_pgoff)
		return -EINVAL;
	return remap_pfn_range(vma, vma->vm_start, pfn + vma->vm_pgoff, vm_len, vma->vm_page_prot);
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (!page_count(compound_head(page)))
		return -EINVAL;
	if (!(vma->vm_flags & VM_MIXEDMAP)) {
		/* Changing the mapping's flags needs mmap_sem for writing, and a raw mapping cannot take pages. */
		BUG_ON(down_read_trylock(&vma->vm_mm->mmap_sem));
		BUG_ON(vma->vm_flags & VM_PFNMAP);
		vma->vm_flags |= VM_MIXEDMAP;
	}
	return insert_page(vma, addr, page, vma->vm_page_prot);
}

int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	/* Raw or mixed, not both; a raw one is never copy-on-write; a mixed one takes pages as pages. */
	BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
	BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
	BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
	BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}

int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	BUG_ON(!(vma->vm_flags & VM_MIXEDMAP));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (pfn_valid(pfn))
		return insert_page(vma, addr, pfn_to_page(pfn), vma->vm_page_prot);
	return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	struct mm_struct *mm = vma->vm_mm;
	pgd_t *pgd = &mm->pgd[address >> PGDIR_SHIFT];
	if (pgd_none(*pgd) || unlikely(pgd_bad(*pgd)))
		return -EINVAL;
	int ret = -EINVAL;
	spin_lock(&mm->page_table_lock);
	pte_t pte = *pte_of(pgd, address);
	if (pte_present(pte)) {
		*pfn = pte_pfn(pte);
		ret = 0;
	}
	spin_unlock(&mm->page_table_lock);
	return ret;
}

int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma)
{
	/* Mappings without private pages or raw frames are faulted in by the child. */
	if (!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma)
		return 0;
	unsigned long addr = vma->vm_start, end = vma->vm_end;
	while (addr != end) {
		unsigned long next = pgd_addr_end(addr, end);
		pgd_t *src_pgd = &src_mm->pgd[addr >> PGDIR_SHIFT];
		pgd_t *dst_pgd = &dst_mm->pgd[addr >> PGDIR_SHIFT];
		if (pgd_none(*src_pgd)) {
			addr = next;
			continue;
		}
		if (unlikely(pgd_bad(*src_pgd))) {
			pmd_clear_bad(src_pgd);
			addr = next;
			continue;
		}
		if (copy_pte_range(dst_mm, src_mm, dst_pgd, src_pgd, vma, addr, next))
			return -ENOMEM;
		addr = next;
	}
	return 0;
}

} // extern "C"

/*
 * Remote access: ptrace, /proc and the command-line reader copy another
 * space's memory a page at a time through pins, so that what is not
 * present is faulted in (and private copies made for writes) exactly as
 * the owner's own access would.
 */
extern "C" {

int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
		       int write)
{
	char *p = static_cast<char *>(buf);
	down_read(&mm->mmap_sem);
	while (len > 0) {
		struct page *page;
		struct vm_area_struct *vma;
		if (get_user_pages(tsk, mm, addr, 1, write, 1, &page, &vma) <= 0)
			break;
		unsigned long offset = addr & ~PAGE_MASK;
		int bytes = len;
		if ((unsigned long)bytes > PAGE_SIZE - offset)
			bytes = (int)(PAGE_SIZE - offset);
		char *maddr = static_cast<char *>(page_address(page));
		if (write) {
			copy_to_user_page(vma, page, addr, maddr + offset, p, (unsigned long)bytes);
			lock_page(page);
			set_page_dirty(page);
			unlock_page(page);
		} else {
			copy_from_user_page(vma, page, addr, p, maddr + offset, (unsigned long)bytes);
		}
		put_page(page);
		len -= bytes;
		p += bytes;
		addr += (unsigned long)bytes;
		cond_resched();
	}
	up_read(&mm->mmap_sem);
	return (int)(p - static_cast<char *>(buf));
}

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write)
{
	return __access_remote_vm(nullptr, mm, addr, buf, len, write);
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
	mmput(mm);
	return ret;
}

} // extern "C"
