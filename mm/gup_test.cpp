/*
 * Tests of the pinning walk on a test space live on process 1: pages are
 * faulted in and referenced, write permission is honoured unless forced
 * (and then only into a private copy), a forced read needs may-read, and
 * populating fills a range across a hole.
 */
#include <vexor/errno.h>
#include <vexor/gup.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/pid.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/swap.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

#include "memory_pending.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
constexpr unsigned long rw = 0x10000000, ro = 0x20000000, none = 0x30000000;

struct gup_space {
	mm_struct *mm = mm_alloc();
	bool ok = false;

	gup_space()
	{
		if (!mm)
			return;
		arch_pick_mmap_layout(mm);
		use_mm(mm);
		ok = sys_mips_mmap(rw, 4 * P, PROT_READ | PROT_WRITE, ANON, ~0UL, 0) == (long)rw &&
		     sys_mips_mmap(ro, 2 * P, PROT_READ, ANON, ~0UL, 0) == (long)ro &&
		     sys_mips_mmap(none, P, PROT_NONE, ANON, ~0UL, 0) == (long)none;
	}

	~gup_space()
	{
		if (!mm)
			return;
		unuse_mm(mm);
		mmput(mm);
	}

	long pin(unsigned long start, unsigned long n, int write, int force, struct page **pages)
	{
		down_read(&mm->mmap_sem);
		long r = get_user_pages(current, mm, start, n, write, force, pages, nullptr);
		up_read(&mm->mmap_sem);
		return r;
	}

	pte_t entry(unsigned long addr)
	{
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		return pgd_none(*pgd) ? 0 : *pte_offset_kernel(pgd, addr);
	}
};

} // namespace

/* Untouched pages are faulted in for writing and stay referenced by the caller after the walk. */
KTEST(gup, pins_across_a_fault, KTEST_STAGE_LATE)
{
	gup_space s;
	KT_ASSERT(t, s.ok);
	struct page *pages[4] = {};
	unsigned long flt = current->min_flt;
	KT_EXPECT_EQ(t, s.pin(rw, 0, 1, 0, pages), 0L);
	KT_ASSERT(t, s.pin(rw, 4, 1, 0, pages) == 4);
	KT_EXPECT_EQ(t, current->min_flt - flt, 4UL);
	/* The LRU batches hold a reference of their own until they drain. */
	lru_add_drain_all();
	for (unsigned long i = 0; i < 4; i++) {
		pte_t e = s.entry(rw + i * P);
		KT_EXPECT(t, pte_present(e) && pte_write(e) && pfn_to_page(pte_pfn(e)) == pages[i]);
		KT_EXPECT_EQ(t, page_count(pages[i]), 2);
		*static_cast<u32 *>(page_address(pages[i])) = 0x100 + (u32)i;
	}
	/* What the kernel wrote through the pin is what the space reads. */
	u32 v = 0;
	KT_EXPECT(t, copy_from_user(&v, user_ptr<u32>(rw + 2 * P), 4) == 0 && v == 0x102u);
	/* A pin that runs past the mapping's end stops there. */
	struct page *more[6] = {};
	KT_EXPECT_EQ(t, s.pin(rw + 2 * P, 6, 0, 0, more), 2L);
	KT_EXPECT(t, more[0] == pages[2] && more[1] == pages[3]);
	for (int i = 0; i < 2; i++)
		put_page(more[i]);
	for (struct page *pg : pages)
		put_page(pg);
	KT_EXPECT_EQ(t, get_user_pages_fast(rw, 1, 1, pages), 1);
	KT_EXPECT(t, pages[0] == pfn_to_page(pte_pfn(s.entry(rw))));
	put_page(pages[0]);
	KT_EXPECT_EQ(t, get_user_pages_fast(0x60000000, 1, 0, pages), -EFAULT);
}

/* A write into a read-only mapping needs force, and then pins a private copy the mapping cannot write. */
KTEST(gup, read_only_write_refused_without_force, KTEST_STAGE_LATE)
{
	gup_space s;
	KT_ASSERT(t, s.ok);
	struct page *page = nullptr;
	KT_EXPECT_EQ(t, s.pin(ro, 1, 1, 0, &page), (long)-EFAULT);
	KT_EXPECT(t, pte_none(s.entry(ro)));
	KT_ASSERT(t, s.pin(ro, 1, 1, 1, &page) == 1);
	pte_t e = s.entry(ro);
	KT_EXPECT(t, pte_present(e) && !pte_write(e) && pfn_to_page(pte_pfn(e)) == page);
	KT_EXPECT(t, PageAnon(page));
	put_page(page);
	/* Reading needs read permission, or force with may-read. */
	KT_EXPECT_EQ(t, s.pin(none, 1, 0, 0, &page), (long)-EFAULT);
	KT_ASSERT(t, s.pin(none, 1, 0, 1, &page) == 1);
	put_page(page);
	{
		down_write(&s.mm->mmap_sem);
		vm_area_struct *vma = find_vma(s.mm, none);
		vma->vm_flags &= ~VM_MAYREAD;
		up_write(&s.mm->mmap_sem);
	}
	KT_EXPECT_EQ(t, s.pin(none, 1, 0, 1, &page), (long)-EFAULT);
}

/* Populating a range with a hole between two mappings fills both and succeeds. */
KTEST(gup, populate_skips_holes, KTEST_STAGE_LATE)
{
	gup_space s;
	KT_ASSERT(t, s.ok);
	KT_ASSERT(t, sys_mips_mmap(rw + 6 * P, 2 * P, PROT_READ | PROT_WRITE, ANON, ~0UL, 0) == (long)(rw + 6 * P));
	KT_EXPECT_EQ(t, __mm_populate(rw, 8 * P, 0), 0);
	constexpr unsigned long filled[] = { 0, 3, 6, 7 };
	for (unsigned long i : filled)
		KT_EXPECT(t, pte_present(s.entry(rw + i * P)) && pte_write(s.entry(rw + i * P)));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 6UL);
	/* MAP_POPULATE goes the same way. */
	KT_ASSERT(t, sys_mips_mmap(0x40000000, 3 * P, PROT_READ | PROT_WRITE, ANON | MAP_POPULATE, ~0UL, 0) ==
			     0x40000000L);
	KT_EXPECT(t, pte_present(s.entry(0x40000000 + 2 * P)));
}

/*
 * Another space's memory is read and written a page at a time: untouched
 * pages are faulted in there, a read-only page gets a private copy, and
 * a transfer stops at the first hole.
 */
KTEST(gup, remote_access_between_two_spaces, KTEST_STAGE_LATE)
{
	gup_space remote;
	KT_ASSERT(t, remote.ok);
	mm_struct *rmm = remote.mm;
	{
		gup_space local;
		KT_ASSERT(t, local.ok);
		/* Across a page boundary of the remote writable mapping. */
		char msg[] = "across the page boundary";
		const unsigned long at = rw + P - 8;
		KT_EXPECT_EQ(t, access_remote_vm(rmm, at, msg, (int)sizeof(msg), 1), (int)sizeof(msg));
		KT_EXPECT(t, pte_present(remote.entry(rw + P)) && pte_none(local.entry(rw + P)));
		char back[sizeof(msg)] = {};
		KT_EXPECT_EQ(t, access_remote_vm(rmm, at, back, (int)sizeof(back), 0), (int)sizeof(back));
		KT_EXPECT(t, ktest_streq(back, msg));
		/* A read-only page takes the write in a private copy. */
		u32 v = 0x77;
		KT_EXPECT_EQ(t, access_remote_vm(rmm, ro, &v, 4, 1), 4);
		pte_t e = remote.entry(ro);
		KT_EXPECT(t, pte_present(e) && !pte_write(e) && PageAnon(pfn_to_page(pte_pfn(e))));
		/* The transfer ends where the remote mapping does. */
		char tail[200];
		KT_EXPECT_EQ(t, access_remote_vm(rmm, 2 * P + ro - 100, tail, (int)sizeof(tail), 0), 100);
	}
	/* Back in the remote space, its own reads see what was written. */
	use_mm(rmm);
	char seen[8] = {};
	KT_EXPECT(t, copy_from_user(seen, user_ptr<char>(rw + P - 8), 7) == 0 && ktest_streq(seen, "across "));
	u32 v = 0;
	KT_EXPECT(t, copy_from_user(&v, user_ptr<u32>(ro), 4) == 0 && v == 0x77u);
	/* A kernel thread has no space to read. */
	struct task_struct *kthreadd = find_task_by_vpid(2);
	KT_ASSERT(t, kthreadd);
	KT_EXPECT_EQ(t, access_process_vm(kthreadd, rw, &v, 4, 0), 0);
}

/* A pending fatal signal ends the walk before it pins or faults anything: restart, nothing taken. */
KTEST(gup, fatal_signal_restarts_the_walk, KTEST_STAGE_LATE)
{
	gup_space s;
	KT_ASSERT(t, s.ok);
	struct page *pages[2] = {};
	spin_lock_irq(&current->sighand->siglock);
	sigaddset(&current->pending.signal, SIGKILL);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	spin_unlock_irq(&current->sighand->siglock);
	long r = s.pin(rw, 2, 1, 0, pages);
	spin_lock_irq(&current->sighand->siglock);
	sigdelset(&current->pending.signal, SIGKILL);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	KT_EXPECT_EQ(t, r, -512L);
	KT_EXPECT(t, !pages[0] && !pages[1]);
	KT_EXPECT(t, !pte_present(s.entry(rw)));
	KT_EXPECT(t, !signal_pending(current));
	/* Without it the same walk pins both. */
	KT_EXPECT_EQ(t, s.pin(rw, 2, 1, 0, pages), 2L);
	for (struct page *p : pages)
		if (p)
			put_page(p);
}
