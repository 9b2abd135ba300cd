/*
 * Memory locking on a test space: locked pages carry mlocked, sit on the
 * unevictable list and are counted in nr_mlock and the event counters;
 * unlocking part of a range, munmap and munlockall undo exactly that;
 * special mappings are never locked; future locking marks new mappings.
 */
#include <vexor/errno.h>
#include <vexor/cred.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/rwsem.h>
#include <vexor/page-flags.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>

#include "user_space_ktest.h"

using namespace user_space_ktest;

namespace {

unsigned long event(enum vm_event_item item)
{
	static unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	return ev[item];
}

/* The count with every CPU's pending delta folded in: all user pages here come from one zone. */
struct zone *user_zone;
long nr_mlock() { return (long)zone_page_state_snapshot(user_zone, NR_MLOCK); }

/* Whether the page is locked in the sense of the LRU: mlocked, on the unevictable list. */
bool locked_on_lru(struct page *page)
{
	return page && PageMlocked(page) && PageUnevictable(page) && PageLRU(page);
}

bool evictable_on_lru(struct page *page)
{
	lru_add_drain_all();
	return page && !PageMlocked(page) && !PageUnevictable(page) && PageLRU(page);
}

} // namespace

KTEST(mlock, pages_move_to_the_unevictable_list_and_back, KTEST_STAGE_LATE)
{
	space s;
	KT_ASSERT(t, s.mm);
	long a = s.mmap(0, 3 * P, RW);
	KT_ASSERT(t, !is_err(a));
	for (unsigned long i = 0; i < 3; i++)
		KT_ASSERT(t, s.poke(a + i * P, 0x100 + i));
	user_zone = page_zone(s.page(a));
	KT_ASSERT(t, page_zone(s.page(a + 2 * P)) == user_zone);
	long mlock0 = nr_mlock();
	unsigned long mlocked0 = event(UNEVICTABLE_PGMLOCKED), munlocked0 = event(UNEVICTABLE_PGMUNLOCKED);

	KT_EXPECT_EQ(t, sys_mlock(a + 5, 3 * P - 10), 0L);
	for (unsigned long i = 0; i < 3; i++)
		KT_EXPECT(t, locked_on_lru(s.page(a + i * P)));
	KT_EXPECT_EQ(t, nr_mlock() - mlock0, 3L);
	KT_EXPECT_EQ(t, event(UNEVICTABLE_PGMLOCKED) - mlocked0, 3UL);
	KT_EXPECT_EQ(t, s.mm->locked_vm, 3UL);
	KT_EXPECT(t, s.at(a)->vm_flags & VM_LOCKED);
	/* Locking again changes nothing and counts nothing. */
	KT_EXPECT_EQ(t, sys_mlock(a, 3 * P), 0L);
	KT_EXPECT_EQ(t, nr_mlock() - mlock0, 3L);
	KT_EXPECT_EQ(t, s.mm->locked_vm, 3UL);

	/* The middle page: split off, unlocked, back on an evictable list. */
	int maps = s.map_count();
	KT_EXPECT_EQ(t, sys_munlock(a + P, P), 0L);
	KT_EXPECT_EQ(t, s.map_count(), maps + 2);
	KT_EXPECT(t, evictable_on_lru(s.page(a + P)));
	KT_EXPECT(t, locked_on_lru(s.page(a)) && locked_on_lru(s.page(a + 2 * P)));
	KT_EXPECT_EQ(t, nr_mlock() - mlock0, 2L);
	KT_EXPECT_EQ(t, event(UNEVICTABLE_PGMUNLOCKED) - munlocked0, 1UL);
	KT_EXPECT_EQ(t, s.mm->locked_vm, 2UL);
	KT_EXPECT(t, !(s.at(a + P)->vm_flags & VM_LOCKED));
	u32 v = 0;
	KT_EXPECT(t, s.peek(a + P, &v) && v == 0x101);

	/* Locking it again merges the three back into one locked mapping. */
	KT_EXPECT_EQ(t, sys_mlock(a + P, P), 0L);
	KT_EXPECT_EQ(t, s.map_count(), maps);
	KT_EXPECT(t, locked_on_lru(s.page(a + P)));

	/* munmap of locked pages gives them back to the evictable lists and lowers the count. */
	struct page *pages[3];
	for (unsigned long i = 0; i < 3; i++) {
		pages[i] = s.page(a + i * P);
		get_page(pages[i]);
	}
	KT_EXPECT_EQ(t, sys_munmap(a, 3 * P), 0L);
	KT_EXPECT_EQ(t, s.mm->locked_vm, 0UL);
	KT_EXPECT_EQ(t, nr_mlock(), mlock0);
	for (auto *page : pages) {
		KT_EXPECT(t, evictable_on_lru(page));
		put_page(page);
	}
}

/* A page faulted into a locked mapping is mlocked at once, and its unmap clears it. */
KTEST(mlock, fault_in_locked_mapping_and_special_mappings, KTEST_STAGE_LATE)
{
	space s;
	KT_ASSERT(t, s.mm);
	long a = s.mmap(0, 2 * P, RW, ANON | MAP_LOCKED);
	KT_ASSERT(t, !is_err(a));
	KT_EXPECT_EQ(t, s.mm->locked_vm, 2UL);
	KT_EXPECT(t, locked_on_lru(s.page(a)) && locked_on_lru(s.page(a + P)));

	long b = s.mmap(0, 2 * P, RW);
	KT_ASSERT(t, !is_err(b));
	vm_area_struct *vma = s.at(b);
	struct {
		unsigned long flag;
	} specials[] = { { VM_IO }, { VM_PFNMAP }, { VM_MIXEDMAP }, { VM_DONTEXPAND } };
	for (auto &c : specials) {
		vma->vm_flags |= c.flag;
		KT_EXPECT_EQ(t, sys_mlock(b, 2 * P), 0L);
		KT_EXPECT(t, !(vma->vm_flags & VM_LOCKED));
		KT_EXPECT_EQ(t, s.mm->locked_vm, 2UL);
		KT_EXPECT_EQ(t, sys_mlockall(1), 0L);
		KT_EXPECT(t, !(vma->vm_flags & VM_LOCKED));
		vma->vm_flags &= ~c.flag;
	}
	KT_EXPECT_EQ(t, sys_munlockall(), 0L);
	KT_EXPECT_EQ(t, s.mm->locked_vm, 0UL);
	KT_EXPECT(t, evictable_on_lru(s.page(a)));
}

/* Future locking leaves present mappings alone and locks and counts new ones. */
KTEST(mlock, future_flag_locks_new_mappings, KTEST_STAGE_LATE)
{
	space s;
	KT_ASSERT(t, s.mm);
	long a = s.mmap(0, P, RW);
	KT_ASSERT(t, !is_err(a));
	KT_EXPECT_EQ(t, sys_mlockall(2), 0L);
	KT_EXPECT(t, !(s.at(a)->vm_flags & VM_LOCKED));
	KT_EXPECT_EQ(t, s.mm->locked_vm, 0UL);
	long b = s.mmap(0, 3 * P, RW);
	KT_ASSERT(t, !is_err(b));
	KT_EXPECT(t, s.at(b)->vm_flags & VM_LOCKED);
	KT_EXPECT_EQ(t, s.mm->locked_vm, 3UL);
	KT_EXPECT(t, locked_on_lru(s.page(b + 2 * P)));
	struct {
		int flags;
		long want;
	} bad[] = { { 0, -EINVAL }, { 4, -EINVAL }, { 7, -EINVAL } };
	for (auto &c : bad)
		KT_EXPECT_EQ(t, sys_mlockall(c.flags), c.want);
	KT_EXPECT_EQ(t, sys_munlockall(), 0L);
	KT_EXPECT_EQ(t, s.mm->def_flags & VM_LOCKED, 0UL);
	KT_EXPECT_EQ(t, s.mm->locked_vm, 0UL);
}

/* Locked shared memory is charged to the user record and keeps it referenced until unlocked. */
KTEST(mlock, shared_memory_lock_charges_the_user, KTEST_STAGE_LATE)
{
	struct user_struct *user = current_user();
	unsigned long before = user->locked_shm;
	int refs = atomic_read(&user->__count);
	KT_EXPECT_EQ(t, user_shm_lock(3 * P + 1, user), 1);
	KT_EXPECT_EQ(t, user->locked_shm - before, 4UL);
	KT_EXPECT_EQ(t, atomic_read(&user->__count), refs + 1);
	user_shm_unlock(3 * P + 1, user);
	KT_EXPECT_EQ(t, user->locked_shm, before);
	KT_EXPECT_EQ(t, atomic_read(&user->__count), refs);
}

/*
 * munlock of a page another space still maps: it stays mlocked exactly
 * when that other mapping is locked (the reverse-map check), while the
 * caller's mapping loses its flag either way.
 */
KTEST(mlock, munlock_keeps_a_page_another_locked_mapping_holds, KTEST_STAGE_LATE)
{
	struct {
		const char *row;
		bool other_locked;
	} cases[] = { { "other mapping locked", true }, { "other mapping not locked", false } };
	for (auto &c : cases) {
		space s;
		KT_ASSERT(t, s.mm);
		long a = s.mmap(0, P, RW);
		KT_ASSERT(t, !is_err(a));
		KT_ASSERT(t, s.poke(a, 1));
		KT_EXPECT_EQ(t, sys_mlock(a, P), 0L);
		struct page *page = s.page(a);
		KT_ASSERT(t, locked_on_lru(page));
		/* A forked copy shares the page until either side writes. */
		mm_struct *other = dup_mm(current);
		KT_ASSERT(t, other);
		vm_area_struct *ovma;
		{
			down_read(&other->mmap_sem);
			ovma = find_vma(other, a);
			up_read(&other->mmap_sem);
		}
		KT_ASSERT(t, ovma && ovma->vm_start <= (unsigned long)a);
		KT_EXPECT_EQ(t, page_mapcount(page), 2);
		if (c.other_locked)
			ovma->vm_flags |= VM_LOCKED;
		KT_EXPECT_EQ(t, sys_munlock(a, P), 0L);
		KT_EXPECT(t, !(s.at(a)->vm_flags & VM_LOCKED));
		if (PageMlocked(page) != c.other_locked)
			ktest_printf("ktest:   %s\n", c.row);
		KT_EXPECT_EQ(t, PageMlocked(page), c.other_locked);
		lru_add_drain_all();
		KT_EXPECT_EQ(t, PageUnevictable(page), c.other_locked);
		ovma->vm_flags &= ~VM_LOCKED;
		mmput(other);
	}
}
