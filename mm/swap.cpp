/*
 * LRU batching and page references.  Every file or anonymous page sits
 * on one of its zone's five LRU lists, which reclaim scans; the lists
 * change under the zone's lru_lock (interrupts off).  Additions,
 * activations, deactivations and rotations are first gathered in four
 * per-CPU batches of 14 pages and applied under one lock acquisition per
 * batch; a batched page holds a reference, so it cannot be freed before
 * its batch is applied.  Here too: the two-touch rule of
 * mark_page_accessed, the final put of a page (off its LRU list and back
 * to the page allocator), the bulk release of pages and compound-page
 * references.
 *
 * The batches are touched only on their own CPU with preemption off; the
 * rotate batch with interrupts off, since writeback completion feeds it
 * from interrupts.  Relies on the page allocator, the zone counters and
 * events, the system workqueue and workingset detection.
 */
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/mm.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/mutex.h>
#include <vexor/pagemap.h>
#include <vexor/pagevec.h>
#include <vexor/percpu.h>
#include <vexor/smp.h>
#include <vexor/spinlock.h>
#include <vexor/swap.h>
#include <vexor/uio.h>
#include <vexor/vmstat.h>
#include <vexor/workqueue.h>

extern "C" {
int page_cluster;
}

namespace {

/* release_pages drops the LRU lock after this many pages in a row of one zone. */
constexpr unsigned int lru_lock_batch = 32;

static DEFINE_PER_CPU(struct pagevec, lru_add_pvec);
static DEFINE_PER_CPU(struct pagevec, lru_rotate_pvecs);
static DEFINE_PER_CPU(struct pagevec, lru_deactivate_file_pvecs);
static DEFINE_PER_CPU(struct pagevec, activate_page_pvecs);
static DEFINE_PER_CPU(struct work_item, lru_add_drain_work);

DEFINE_MUTEX(lru_drain_mutex);

/* A word another CPU may change under us (a compound page being split). */
struct page *read_once_page(struct page *const &p)
{
	return __atomic_load_n(&p, __ATOMIC_RELAXED);
}

typedef void (*lru_move_fn)(struct page *page, struct lruvec *lruvec, void *arg);

void update_page_reclaim_stat(struct lruvec *lruvec, int file, int rotated)
{
	lruvec->reclaim_stat.recent_scanned[file]++;
	if (rotated)
		lruvec->reclaim_stat.recent_rotated[file]++;
}

/* Takes a page that dropped its last reference off its LRU list. */
void __page_cache_release(struct page *page)
{
	if (PageLRU(page)) {
		struct zone *zone = page_zone(page);
		unsigned long flags;

		spin_lock_irqsave(&zone->lru_lock, flags);
		BUG_ON(!PageLRU(page));
		__ClearPageLRU(page);
		del_page_from_lru_list(page, page_lruvec(page, zone), page_off_lru(page));
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	}
}

void __put_single_page(struct page *page)
{
	__page_cache_release(page);
	free_hot_cold_page(page, false);
}

void __put_compound_page(struct page *page)
{
	__page_cache_release(page);
	compound_page_dtor *dtor = get_compound_page_dtor(page);
	(*dtor)(page);
}

void put_head(struct page *head)
{
	if (put_page_testzero(head)) {
		if (PageHead(head))
			__put_compound_page(head);
		else
			__put_single_page(head);
	}
}

/*
 * A reference to a compound page: a head's own, or a tail's, which is
 * counted on the head (and, for an anonymous head, also in the tail's map
 * count, as __get_page_tail took it).
 */
void put_compound_page(struct page *page)
{
	if (likely(!PageTail(page))) {
		put_head(page);
		return;
	}
	struct page *head = read_once_page(page->first_page);
	/* Split meanwhile: the page stands alone now. */
	if (unlikely(!PageTail(page) || head != compound_head(page))) {
		if (put_page_testzero(page))
			__put_single_page(page);
		return;
	}
	if (PageAnon(head) && !PageSlab(head))
		atomic_dec(&page->_mapcount);
	put_head(head);
}

/*
 * Applies one action to every page of a batch, holding each zone's LRU
 * lock across consecutive pages of that zone, then drops the batch's
 * references.
 */
void pagevec_lru_move_fn(struct pagevec *pvec, lru_move_fn move_fn, void *arg)
	__no_thread_safety_because("the LRU lock follows the zone of each page in turn")
{
	struct zone *zone = nullptr;
	unsigned long flags = 0;

	for (unsigned int i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		struct zone *pagezone = page_zone(page);

		if (pagezone != zone) {
			if (zone)
				spin_unlock_irqrestore(&zone->lru_lock, flags);
			zone = pagezone;
			spin_lock_irqsave(&zone->lru_lock, flags);
		}
		move_fn(page, page_lruvec(page, zone), arg);
	}
	if (zone)
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	release_pages(pvec->pages, static_cast<int>(pvec->nr), pvec->cold);
	pagevec_reinit(pvec);
}

void pagevec_move_tail_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
	auto *pgmoved = static_cast<int *>(arg);

	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		enum lru_list lru = page_lru_base_type(page);
		list_move_tail(&page->lru, &lruvec->lists[lru]);
		(*pgmoved)++;
	}
}

/* Called with interrupts off. */
void pagevec_move_tail(struct pagevec *pvec)
{
	int pgmoved = 0;

	pagevec_lru_move_fn(pvec, pagevec_move_tail_fn, &pgmoved);
	__count_vm_events(PGROTATED, pgmoved);
}

void __activate_page(struct page *page, struct lruvec *lruvec, void *)
{
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		int file = page_is_file_cache(page);
		enum lru_list lru = page_lru_base_type(page);

		del_page_from_lru_list(page, lruvec, lru);
		SetPageActive(page);
		add_page_to_lru_list(page, lruvec, static_cast<enum lru_list>(lru + 1));
		__count_vm_event(PGACTIVATE);
		update_page_reclaim_stat(lruvec, file, 1);
	}
}

void __pagevec_lru_add_fn(struct page *page, struct lruvec *lruvec, void *)
{
	int file = page_is_file_cache(page);
	int active = PageActive(page);

	BUG_ON(PageLRU(page));
	SetPageLRU(page);
	add_page_to_lru_list(page, lruvec, page_lru(page));
	update_page_reclaim_stat(lruvec, file, active);
}

/*
 * A page that resisted invalidation goes to the inactive list: to its
 * tail, first in line for reclaim, when it is clean; to its head with the
 * reclaim bit when it is dirty or under writeback, so that the end of its
 * writeback rotates it to the tail.  Mapped pages stay where they are.
 */
void lru_deactivate_file_fn(struct page *page, struct lruvec *lruvec, void *)
{
	if (!PageLRU(page) || PageUnevictable(page) || page_mapped(page))
		return;

	int active = PageActive(page);
	int file = page_is_file_cache(page);
	enum lru_list lru = page_lru_base_type(page);

	del_page_from_lru_list(page, lruvec, static_cast<enum lru_list>(lru + active));
	ClearPageActive(page);
	ClearPageReferenced(page);
	add_page_to_lru_list(page, lruvec, lru);

	if (PageWriteback(page) || PageDirty(page)) {
		SetPageReclaim(page);
	} else {
		list_move_tail(&page->lru, &lruvec->lists[lru]);
		__count_vm_event(PGROTATED);
	}
	if (active)
		__count_vm_event(PGDEACTIVATE);
	update_page_reclaim_stat(lruvec, file, 0);
}

void activate_page_drain(int cpu)
{
	struct pagevec *pvec = &per_cpu(activate_page_pvecs, cpu);

	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, __activate_page, nullptr);
}

bool need_activate_page_drain(int cpu)
{
	return pagevec_count(&per_cpu(activate_page_pvecs, cpu)) != 0;
}

/*
 * A page still in this CPU's add batch becomes active there, so that it
 * goes onto the active list when the batch is applied.  Searched from the
 * newest entry: a page just added is the likely one.
 */
void __lru_cache_activate_page(struct page *page)
{
	struct pagevec *pvec = &get_cpu_var(lru_add_pvec);

	for (int i = static_cast<int>(pagevec_count(pvec)) - 1; i >= 0; i--) {
		if (pvec->pages[i] == page) {
			SetPageActive(page);
			break;
		}
	}
	put_cpu_var(lru_add_pvec);
}

void __lru_cache_add(struct page *page)
{
	struct pagevec *pvec = &get_cpu_var(lru_add_pvec);

	page_cache_get(page);
	if (!pagevec_space(pvec))
		__pagevec_lru_add(pvec);
	pagevec_add(pvec, page);
	put_cpu_var(lru_add_pvec);
}

void lru_add_drain_per_cpu(struct work_item *)
{
	lru_add_drain();
}

} // namespace

extern "C" {

void put_page(struct page *page)
{
	if (unlikely(PageCompound(page)))
		put_compound_page(page);
	else if (put_page_testzero(page))
		__put_single_page(page);
}

bool __get_page_tail(struct page *page)
{
	struct page *head = read_once_page(page->first_page);

	if (!PageTail(page))
		return false;
	if (!PageAnon(head) || PageSlab(head)) {
		if (likely(PageTail(page))) {
			atomic_inc(&head->_count);
			return true;
		}
		return false;
	}
	/* An anonymous head may be splitting: only a live head count may grow. */
	if (!atomic_inc_not_zero(&head->_count))
		return false;
	if (likely(PageTail(page) && page->first_page == head)) {
		atomic_inc(&page->_mapcount);
		return true;
	}
	put_page(head);
	return false;
}

void put_pages_list(struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *victim = list_entry(pages->prev, struct page, lru);
		list_del(&victim->lru);
		page_cache_release(victim);
	}
}

void release_pages(struct page **pages, int nr, bool cold)
	__no_thread_safety_because("the LRU lock follows the zone of each page in turn")
{
	LIST_HEAD(pages_to_free);
	struct zone *zone = nullptr;
	unsigned long flags = 0;
	unsigned int lock_batch = 0;

	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];

		if (unlikely(PageCompound(page))) {
			if (zone) {
				spin_unlock_irqrestore(&zone->lru_lock, flags);
				zone = nullptr;
			}
			put_compound_page(page);
			continue;
		}

		/* Bound the time with interrupts off over a long run of one zone's pages. */
		if (zone && ++lock_batch == lru_lock_batch) {
			spin_unlock_irqrestore(&zone->lru_lock, flags);
			zone = nullptr;
		}

		if (!put_page_testzero(page))
			continue;

		if (PageLRU(page)) {
			struct zone *pagezone = page_zone(page);
			if (pagezone != zone) {
				if (zone)
					spin_unlock_irqrestore(&zone->lru_lock, flags);
				lock_batch = 0;
				zone = pagezone;
				spin_lock_irqsave(&zone->lru_lock, flags);
			}
			__ClearPageLRU(page);
			del_page_from_lru_list(page, page_lruvec(page, zone), page_off_lru(page));
		}
		__ClearPageActive(page);
		list_add(&page->lru, &pages_to_free);
	}
	if (zone)
		spin_unlock_irqrestore(&zone->lru_lock, flags);

	free_hot_cold_page_list(&pages_to_free, cold);
}

void rotate_reclaimable_page(struct page *page)
{
	if (!PageLocked(page) && !PageDirty(page) && !PageActive(page) && !PageUnevictable(page) &&
	    PageLRU(page)) {
		unsigned long flags;

		page_cache_get(page);
		local_irq_save(flags);
		struct pagevec *pvec = this_cpu_ptr(&lru_rotate_pvecs);
		if (!pagevec_add(pvec, page))
			pagevec_move_tail(pvec);
		local_irq_restore(flags);
	}
}

void activate_page(struct page *page)
{
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		struct pagevec *pvec = &get_cpu_var(activate_page_pvecs);

		page_cache_get(page);
		if (!pagevec_add(pvec, page))
			pagevec_lru_move_fn(pvec, __activate_page, nullptr);
		put_cpu_var(activate_page_pvecs);
	}
}

/*
 * The two-touch rule: an inactive page referenced once more is promoted
 * to the active list; a page not referenced yet only gets the bit.
 */
void mark_page_accessed(struct page *page)
{
	if (!PageActive(page) && !PageUnevictable(page) && PageReferenced(page)) {
		/* A page still in a per-CPU batch (maybe another CPU's) becomes active when it is applied. */
		if (PageLRU(page))
			activate_page(page);
		else
			__lru_cache_activate_page(page);
		ClearPageReferenced(page);
		if (page_is_file_cache(page))
			workingset_activation(page);
	} else if (!PageReferenced(page)) {
		SetPageReferenced(page);
	}
}

void lru_cache_add(struct page *page)
{
	BUG_ON(PageActive(page) && PageUnevictable(page));
	BUG_ON(PageLRU(page));
	__lru_cache_add(page);
}

void lru_cache_add_anon(struct page *page)
{
	if (PageActive(page))
		ClearPageActive(page);
	__lru_cache_add(page);
}

void lru_cache_add_file(struct page *page)
{
	if (PageActive(page))
		ClearPageActive(page);
	__lru_cache_add(page);
}

void add_page_to_unevictable_list(struct page *page)
{
	struct zone *zone = page_zone(page);

	spin_lock_irq(&zone->lru_lock);
	ClearPageActive(page);
	SetPageUnevictable(page);
	SetPageLRU(page);
	add_page_to_lru_list(page, page_lruvec(page, zone), LRU_UNEVICTABLE);
	spin_unlock_irq(&zone->lru_lock);
}

/*
 * A new page of a fault: active on the LRU, or mlocked on the unevictable
 * list when the area is locked in memory and not special.
 */
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma)
{
	if (likely((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED)) {
		SetPageActive(page);
		lru_cache_add(page);
		return;
	}
	if (!test_and_set_bit(PG_mlocked, &page->flags)) {
		mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
		count_vm_event(UNEVICTABLE_PGMLOCKED);
	}
	add_page_to_unevictable_list(page);
}

void deactivate_file_page(struct page *page)
{
	/* Unevictable pages are on no list a deactivation could move them to. */
	if (PageUnevictable(page))
		return;
	/* A page whose last reference is going needs no hint. */
	if (likely(atomic_inc_not_zero(&page->_count))) {
		struct pagevec *pvec = &get_cpu_var(lru_deactivate_file_pvecs);

		if (!pagevec_add(pvec, page))
			pagevec_lru_move_fn(pvec, lru_deactivate_file_fn, nullptr);
		put_cpu_var(lru_deactivate_file_pvecs);
	}
}

void __pagevec_lru_add(struct pagevec *pvec)
{
	pagevec_lru_move_fn(pvec, __pagevec_lru_add_fn, nullptr);
}

/* Called with preemption off on cpu, or for a CPU that went offline. */
void lru_add_drain_cpu(int cpu)
{
	struct pagevec *pvec = &per_cpu(lru_add_pvec, cpu);

	if (pagevec_count(pvec))
		__pagevec_lru_add(pvec);

	pvec = &per_cpu(lru_rotate_pvecs, cpu);
	if (pagevec_count(pvec)) {
		unsigned long flags;

		/* Writeback completion adds to it from interrupts. */
		local_irq_save(flags);
		pagevec_move_tail(pvec);
		local_irq_restore(flags);
	}

	pvec = &per_cpu(lru_deactivate_file_pvecs, cpu);
	if (pagevec_count(pvec))
		pagevec_lru_move_fn(pvec, lru_deactivate_file_fn, nullptr);

	activate_page_drain(cpu);
}

void lru_add_drain(void)
{
	lru_add_drain_cpu(get_cpu());
	put_cpu();
}

void lru_add_drain_all(void)
{
	static struct cpumask has_work;

	mutex_lock(&lru_drain_mutex);
	get_online_cpus();
	cpumask_clear(&has_work);

	unsigned int cpu;
	for_each_online_cpu(cpu) {
		int c = static_cast<int>(cpu);
		if (pagevec_count(&per_cpu(lru_add_pvec, c)) || pagevec_count(&per_cpu(lru_rotate_pvecs, c)) ||
		    pagevec_count(&per_cpu(lru_deactivate_file_pvecs, c)) || need_activate_page_drain(c)) {
			struct work_item *work = &per_cpu(lru_add_drain_work, c);
			INIT_WORK(work, lru_add_drain_per_cpu);
			schedule_work_on(c, work);
			cpumask_set_cpu(cpu, &has_work);
		}
	}
	for_each_cpu(cpu, &has_work)
		flush_work(&per_cpu(lru_add_drain_work, static_cast<int>(cpu)));

	put_online_cpus();
	mutex_unlock(&lru_drain_mutex);
}

void __pagevec_release(struct pagevec *pvec)
{
	lru_add_drain();
	release_pages(pvec->pages, static_cast<int>(pagevec_count(pvec)), pvec->cold);
	pagevec_reinit(pvec);
}

unsigned int pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
				    unsigned int nr_entries, pgoff_t *indices)
{
	pvec->nr = find_get_entries(mapping, start, nr_entries, pvec->pages, indices);
	return pagevec_count(pvec);
}

/* Keeps the pages in order; exceptional entries carry no reference to drop. */
void pagevec_remove_exceptionals(struct pagevec *pvec)
{
	unsigned int j = 0;

	for (unsigned int i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		if (!radix_tree_exceptional_entry(page))
			pvec->pages[j++] = page;
	}
	pvec->nr = j;
}

unsigned int pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
			    unsigned int nr_pages)
{
	pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
	return pagevec_count(pvec);
}

unsigned int pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index, int tag,
				unsigned int nr_pages)
{
	pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
	return pagevec_count(pvec);
}

int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages)
{
	(void)write;
	int seg;

	for (seg = 0; seg < nr_segs; seg++) {
		if (WARN_ON(kiov[seg].iov_len != PAGE_SIZE))
			return seg;
		pages[seg] = virt_to_page(kiov[seg].iov_base);
		page_cache_get(pages[seg]);
	}
	return seg;
}

int get_kernel_page(unsigned long start, int write, struct page **pages)
{
	const struct kvec kiov = {
		.iov_base = reinterpret_cast<void *>(start),
		.iov_len = PAGE_SIZE,
	};
	return get_kernel_pages(&kiov, 1, write, pages);
}

/*
 * The swap read-around order, from the memory size.  The swap cache's
 * own address spaces come with swap itself.
 */
void __init swap_setup(void)
{
	page_cluster = totalram_pages < (16UL << 20) / PAGE_SIZE ? 2 : 3;
}

} // extern "C"

static int __init swap_setup_initcall(void)
{
	swap_setup();
	return 0;
}
core_initcall(swap_setup_initcall);
