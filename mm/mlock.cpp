/*
 * Memory locking.  A locked mapping (VM_LOCKED) keeps its pages
 * resident: each page it maps carries the mlocked bit and lives on its
 * zone's unevictable list until no locked mapping maps it any more.  The
 * population routine marks pages as it faults them in (mlock_vma_page);
 * unlocking walks the range in small batches taken from one page table
 * and returns the pages to the evictable lists, asking the reverse map
 * whether another locked mapping still holds a page mapped more than
 * once.  Also here: the locked-page count of a space and its limit, and
 * the per-user count of locked shared-memory segments.
 *
 * Lock order: mmap_sem, page lock, the zone's LRU lock (interrupts off).
 */
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/gup.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/pagevec.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/spinlock.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>
#include <asm/bitops.h>
#include <asm/pgtable.h>

namespace {

/* mlockall flags. */
constexpr int MCL_CURRENT = 1;
constexpr int MCL_FUTURE = 2;

/* Guards every user's count of locked shared-memory pages. */
DEFINE_SPINLOCK(shmlock_user_lock);

inline unsigned long page_align_up(unsigned long len) { return (len + PAGE_SIZE - 1) & PAGE_MASK; }

inline unsigned long memlock_limit_pages() { return task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT; }

inline bool test_clear_mlocked(struct page *page) { return test_and_clear_bit(PG_mlocked, &page->flags); }

/*
 * Takes a page off its LRU list for munlocking.  With getpage the caller
 * has no reference of its own to lend to the isolation.  Called with the
 * zone's LRU lock held.
 */
bool __munlock_isolate_lru_page(struct page *page, bool getpage)
{
	if (!PageLRU(page))
		return false;
	struct zone *zone = page_zone(page);
	if (getpage)
		get_page(page);
	ClearPageLRU(page);
	del_page_from_lru_list(page, page_lruvec(page, zone), page_lru(page));
	return true;
}

/*
 * An isolated page that lost its mlocked bit: another locked mapping may
 * still hold it (the reverse map marks it again then); either way it goes
 * back on the list its state calls for.  Page locked.
 */
void __munlock_isolated_page(struct page *page)
{
	int ret = SWAP_AGAIN;
	if (page_mapcount(page) > 1)
		ret = try_to_munlock(page);
	if (ret != SWAP_MLOCK)
		count_vm_event(UNEVICTABLE_PGMUNLOCKED);
	putback_lru_page(page);
}

/* A page that lost its bit but is on no LRU list (reclaim or migration holds it). */
void __munlock_isolation_failed(struct page *page)
{
	if (PageUnevictable(page))
		__count_vm_event(UNEVICTABLE_PGSTRANDED);
	else
		__count_vm_event(UNEVICTABLE_PGMUNLOCKED);
}

/*
 * The fast path of munlocking one page of a batch: a page mapped at most
 * once that nothing else keeps unevictable needs no reverse-map walk and
 * joins the batch put back in one LRU insertion.  Page locked; it is
 * unlocked when taken.
 */
bool __putback_lru_fast_prepare(struct page *page, struct pagevec *pvec, int *pgrescued)
{
	BUG_ON(PageLRU(page));
	if (page_mapcount(page) <= 1 && page_evictable(page)) {
		pagevec_add(pvec, page);
		if (test_and_clear_bit(PG_unevictable, &page->flags))
			(*pgrescued)++;
		unlock_page(page);
		return true;
	}
	return false;
}

void __putback_lru_fast(struct pagevec *pvec, int pgrescued)
{
	count_vm_events(UNEVICTABLE_PGMUNLOCKED, pagevec_count(pvec));
	/* The insertion drops the references the batch holds. */
	__pagevec_lru_add(pvec);
	count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
}

/*
 * Munlocks a batch of pages of one zone, each referenced by the caller's
 * look-up: one LRU-lock hold clears the bits and isolates, then each page
 * takes the fast or the slow way back.
 */
void __munlock_pagevec(struct pagevec *pvec, struct zone *zone)
{
	unsigned int nr = pagevec_count(pvec);
	struct pagevec pvec_putback;
	int pgrescued = 0;
	pagevec_init(&pvec_putback, 0);

	/* Phase 1: clear the bits and isolate, under one lock hold. */
	spin_lock_irq(&zone->lru_lock);
	for (unsigned int i = 0; i < nr; i++) {
		struct page *page = pvec->pages[i];
		if (test_clear_mlocked(page)) {
			/* The look-up's reference becomes the isolation's. */
			if (__munlock_isolate_lru_page(page, false))
				continue;
			__munlock_isolation_failed(page);
		}
		pagevec_add(&pvec_putback, page);
		pvec->pages[i] = nullptr;
	}
	long delta_munlocked = -(long)nr + (long)pagevec_count(&pvec_putback);
	__mod_zone_page_state(zone, NR_MLOCK, delta_munlocked);
	spin_unlock_irq(&zone->lru_lock);
	pagevec_release(&pvec_putback);

	/* Phase 2: the fast batch, or the reverse-map check one page at a time. */
	for (unsigned int i = 0; i < nr; i++) {
		struct page *page = pvec->pages[i];
		if (!page)
			continue;
		lock_page(page);
		if (!__putback_lru_fast_prepare(page, &pvec_putback, &pgrescued)) {
			/* The put-back drops the isolation reference; the look-up's stays until here. */
			get_page(page);
			__munlock_isolated_page(page);
			unlock_page(page);
			put_page(page);
		}
	}

	/* Phase 3: one insertion for the fast pages. */
	if (pagevec_count(&pvec_putback))
		__putback_lru_fast(&pvec_putback, pgrescued);
}

/*
 * Fills the batch with the pages mapped after start in the same page
 * table, while they are present, ordinary and in zone; each gets a
 * reference.  Returns the address after the last page taken.
 */
unsigned long __munlock_pagevec_fill(struct pagevec *pvec, struct vm_area_struct *vma, struct zone *zone,
				     unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pgd_end = (start + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1);
	if (pgd_end - 1 < end - 1)
		end = pgd_end;
	pgd_t *pgd = &mm->pgd[start >> PGDIR_SHIFT];
	/* The first page was found through this table, which a space never loses while mapped. */
	pte_t *pte = pte_offset_kernel(pgd, start);
	spin_lock(&mm->page_table_lock);
	start += PAGE_SIZE;
	while (start < end) {
		pte++;
		struct page *page = nullptr;
		if (pte_present(*pte))
			page = vm_normal_page(vma, start, *pte);
		if (!page || page_zone(page) != zone)
			break;
		get_page(page);
		start += PAGE_SIZE;
		if (pagevec_add(pvec, page) == 0)
			break;
	}
	spin_unlock(&mm->page_table_lock);
	return start;
}

/*
 * The walk of do_mlock: [start, end) of consecutive mappings gets the
 * locked bit set (on) or cleared.  Earlier changes stay when one fails.
 */
int do_mlock(unsigned long start, size_t len, int on) __no_thread_safety_because("the current space's mmap_sem is held for writing by every caller")
{
	BUG_ON(start & ~PAGE_MASK);
	BUG_ON(len != page_align_up(len));
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma || vma->vm_start > start)
		return -ENOMEM;
	struct vm_area_struct *prev = vma->vm_prev;
	if (start > vma->vm_start)
		prev = vma;
	int error = 0;
	for (unsigned long nstart = start;;) {
		unsigned long newflags = vma->vm_flags & ~VM_LOCKED;
		if (on)
			newflags |= VM_LOCKED;
		unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			break;
		nstart = tmp;
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			break;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			break;
		}
	}
	return error;
}

int do_mlockall(int flags) __no_thread_safety_because("the current space's mmap_sem is held for writing by both callers")
{
	struct mm_struct *mm = current->mm;
	if (flags & MCL_FUTURE)
		mm->def_flags |= VM_LOCKED;
	else
		mm->def_flags &= ~VM_LOCKED;
	if (flags == MCL_FUTURE)
		return 0;
	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
		unsigned long newflags = vma->vm_flags & ~VM_LOCKED;
		if (flags & MCL_CURRENT)
			newflags |= VM_LOCKED;
		/* Ignore errors: what could be locked is, as the call promises no more. */
		(void)mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
		cond_resched();
	}
	return 0;
}

/* The population's errors as the locking calls report them. */
inline int __mlock_posix_error_return(long retval)
{
	if (retval == -EFAULT)
		return -ENOMEM;
	if (retval == -ENOMEM)
		return -EAGAIN;
	return (int)retval;
}

} // namespace

extern "C" {

int can_do_mlock(void)
{
	if (task_rlimit(current, RLIMIT_MEMLOCK) != 0)
		return 1;
	if (capable(CAP_IPC_LOCK))
		return 1;
	return 0;
}

void mlock_vma_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!test_and_set_bit(PG_mlocked, &page->flags)) {
		mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
		count_vm_event(UNEVICTABLE_PGMLOCKED);
		if (!isolate_lru_page(page))
			putback_lru_page(page);
	}
}

void clear_page_mlock(struct page *page)
{
	if (!test_clear_mlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
	count_vm_event(UNEVICTABLE_PGCLEARED);
	if (!isolate_lru_page(page)) {
		putback_lru_page(page);
	} else if (PageUnevictable(page)) {
		/* Reclaim or migration holds it; they put it back on the right list. */
		count_vm_event(UNEVICTABLE_PGSTRANDED);
	}
}

unsigned int munlock_vma_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	struct zone *zone = page_zone(page);
	spin_lock_irq(&zone->lru_lock);
	if (!test_clear_mlocked(page)) {
		spin_unlock_irq(&zone->lru_lock);
		return 0;
	}
	__mod_zone_page_state(zone, NR_MLOCK, -1);
	if (__munlock_isolate_lru_page(page, true)) {
		spin_unlock_irq(&zone->lru_lock);
		__munlock_isolated_page(page);
		return 0;
	}
	__munlock_isolation_failed(page);
	spin_unlock_irq(&zone->lru_lock);
	return 0;
}

void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	vma->vm_flags &= ~VM_LOCKED;
	while (start < end) {
		unsigned int page_mask;
		/* A dump-style look-up: no fault, and no zero page or raw frame. */
		struct page *page = follow_page_mask(vma, start, FOLL_GET | FOLL_DUMP, &page_mask);
		if (page && !IS_ERR(page)) {
			struct pagevec pvec;
			pagevec_init(&pvec, 0);
			struct zone *zone = page_zone(page);
			pagevec_add(&pvec, page);
			start = __munlock_pagevec_fill(&pvec, vma, zone, start, end);
			__munlock_pagevec(&pvec, zone);
		} else {
			start += PAGE_SIZE;
		}
		cond_resched();
	}
}

int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start, unsigned long end,
		unsigned long newflags)
	__no_thread_safety_because("the space's mmap_sem is held for writing by every caller; the analysis does not follow vm_mm")
{
	struct mm_struct *mm = vma->vm_mm;
	int ret = 0;
	int lock = !!(newflags & VM_LOCKED);
	/* Special mappings are neither locked nor counted. */
	if (newflags == vma->vm_flags || (vma->vm_flags & VM_SPECIAL))
		goto out;
	{
		unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
		*prev = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
		if (*prev) {
			vma = *prev;
		} else {
			if (start != vma->vm_start) {
				ret = split_vma(mm, vma, start, 1);
				if (ret)
					goto out;
			}
			if (end != vma->vm_end) {
				ret = split_vma(mm, vma, end, 0);
				if (ret)
					goto out;
			}
		}
	}
	{
		long nr_pages = (long)((end - start) >> PAGE_SHIFT);
		mm->locked_vm += lock ? nr_pages : -nr_pages;
	}
	/* Locking only sets the flag: the caller's population faults the pages in and marks them. */
	if (lock)
		vma->vm_flags = newflags;
	else
		munlock_vma_pages_range(vma, start, end);
out:
	*prev = vma;
	return ret;
}

long sys_mlock(unsigned long start, size_t len)
{
	if (!can_do_mlock())
		return -EPERM;
	/* Pages still in the per-CPU batches could not be moved to the unevictable list. */
	lru_add_drain_all();
	len = page_align_up(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	unsigned long lock_limit = memlock_limit_pages();
	unsigned long locked = len >> PAGE_SHIFT;
	struct mm_struct *mm = current->mm;
	int error = -ENOMEM;
	down_write(&mm->mmap_sem);
	locked += mm->locked_vm;
	if (locked <= lock_limit || capable(CAP_IPC_LOCK))
		error = do_mlock(start, len, 1);
	up_write(&mm->mmap_sem);
	if (error)
		return error;
	error = __mm_populate(start, len, 0);
	if (error)
		return __mlock_posix_error_return(error);
	return 0;
}

long sys_munlock(unsigned long start, size_t len)
{
	len = page_align_up(len + (start & ~PAGE_MASK));
	start &= PAGE_MASK;
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	int ret = do_mlock(start, len, 0);
	up_write(&mm->mmap_sem);
	return ret;
}

long sys_mlockall(int flags)
{
	if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
		return -EINVAL;
	if (!can_do_mlock())
		return -EPERM;
	if (flags & MCL_CURRENT)
		lru_add_drain_all();
	unsigned long lock_limit = memlock_limit_pages();
	struct mm_struct *mm = current->mm;
	int ret = -ENOMEM;
	down_write(&mm->mmap_sem);
	if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
		ret = do_mlockall(flags);
	up_write(&mm->mmap_sem);
	if (!ret && (flags & MCL_CURRENT))
		mm_populate(0, TASK_SIZE);
	return ret;
}

long sys_munlockall(void)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	int ret = do_mlockall(0);
	up_write(&mm->mmap_sem);
	return ret;
}

int user_shm_lock(size_t size, struct user_struct *user)
{
	unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long lock_limit = task_rlimit(current, RLIMIT_MEMLOCK);
	int allowed = 0;
	if (lock_limit != RLIM_INFINITY)
		lock_limit >>= PAGE_SHIFT;
	spin_lock(&shmlock_user_lock);
	if (lock_limit == RLIM_INFINITY || locked + user->locked_shm <= lock_limit || capable(CAP_IPC_LOCK)) {
		get_uid(user);
		user->locked_shm += locked;
		allowed = 1;
	}
	spin_unlock(&shmlock_user_lock);
	return allowed;
}

void user_shm_unlock(size_t size, struct user_struct *user)
{
	spin_lock(&shmlock_user_lock);
	user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	spin_unlock(&shmlock_user_lock);
	free_uid(user);
}

} // extern "C"
