/*
 * Tests of the page-fault paths on test address spaces built with the
 * mapping-tree helpers: the zero page and the first write of anonymous
 * memory, copy-on-write between two spaces sharing a page as fork leaves
 * it, the refusals, the file-fault dispatch through a test operation
 * table (read, fault-around, private copy, shared write notification),
 * two CPUs faulting the same entry, and the fault-around setting.
 * The faults are called directly, under mmap_sem, as the architecture's
 * handler calls them.
 */
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/swap.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <asm/pgtable.h>

#include "memory_pending.h"

namespace {

constexpr unsigned long base = 0x400000;
constexpr unsigned long rw_private = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

/* A space whose pages the destructor unmaps (there is no unmap layer yet) before it goes. */
struct test_space {
	mm_struct *mm = mm_alloc();

	vm_area_struct *map(unsigned long start, unsigned long pages, unsigned long flags,
			    const vm_operations_struct *ops = nullptr, unsigned long prot_flags = ~0UL)
	{
		if (!mm)
			return nullptr;
		vm_area_struct *vma = vm_area_alloc(mm);
		if (!vma)
			return nullptr;
		vma->vm_start = start;
		vma->vm_end = start + pages * PAGE_SIZE;
		vma->vm_flags = flags;
		/* A mapping that wants write notification starts without write permission. */
		vma->vm_page_prot = vm_get_page_prot(prot_flags == ~0UL ? flags : prot_flags);
		vma->vm_ops = ops;
		down_write(&mm->mmap_sem);
		int err = insert_vm_struct(mm, vma);
		/* Offsets into the test's object; the insertion gives file-less mappings their linear ones. */
		if (ops)
			vma->vm_pgoff = 0;
		up_write(&mm->mmap_sem);
		if (err) {
			vm_area_free(vma);
			return nullptr;
		}
		return vma;
	}

	pte_t *pte(unsigned long addr)
	{
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		if (pgd_none(*pgd))
			return nullptr;
		return pte_offset_kernel(pgd, addr);
	}

	pte_t entry(unsigned long addr)
	{
		pte_t *p = pte(addr);
		return p ? *p : 0;
	}

	int fault(vm_area_struct *vma, unsigned long addr, unsigned int flags)
	{
		down_read(&mm->mmap_sem);
		int ret = handle_mm_fault(mm, vma, addr, flags);
		up_read(&mm->mmap_sem);
		return ret;
	}

	void unmap_all() __no_thread_safety_because("the test's own space, no other user")
	{
		for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			for (unsigned long a = vma->vm_start; a < vma->vm_end; a += PAGE_SIZE) {
				pte_t *p = pte(a);
				if (!p || !pte_present(*p))
					continue;
				struct page *page = vm_normal_page(vma, a, *p);
				pte_clear(p);
				if (!page)
					continue;
				dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
				page_remove_rmap(page);
				put_page(page);
			}
		}
	}

	~test_space()
	{
		if (!mm)
			return;
		unmap_all();
		mmput(mm);
	}
};

struct page *page_of(pte_t pte) { return pfn_to_page(pte_pfn(pte)); }
u32 *words(pte_t pte) { return static_cast<u32 *>(page_address(page_of(pte))); }

bool is_zero_page(pte_t pte)
{
	unsigned long first = __pa(empty_zero_page) >> PAGE_SHIFT;
	return pte_pfn(pte) - first <= (zero_page_mask >> PAGE_SHIFT);
}

} // namespace

/* A read maps the zero page read-only; the first write replaces it with a private cleared page. */
KTEST(memory, anonymous_read_maps_zero_page_and_write_allocates, KTEST_STAGE_LATE)
{
	test_space s;
	vm_area_struct *vma = s.map(base, 4, rw_private);
	KT_ASSERT(t, vma);
	KT_EXPECT_EQ(t, s.fault(vma, base + 0x10, 0), 0);
	pte_t e = s.entry(base);
	KT_EXPECT(t, pte_present(e) && !pte_write(e) && is_zero_page(e));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 0UL);
	KT_EXPECT(t, !vma->anon_vma);
	KT_EXPECT_EQ(t, atomic_read(&s.mm->nr_ptes), 1);

	KT_EXPECT_EQ(t, s.fault(vma, base + 0x10, FAULT_FLAG_WRITE), VM_FAULT_WRITE);
	e = s.entry(base);
	KT_EXPECT(t, pte_present(e) && pte_write(e) && pte_dirty(e) && !is_zero_page(e));
	struct page *page = page_of(e);
	/* The LRU batch of the fault's CPU holds a reference until it drains. */
	lru_add_drain_all();
	KT_EXPECT(t, PageAnon(page) && page_mapcount(page) == 1 && page_count(page) == 1);
	KT_EXPECT_EQ(t, words(e)[4], 0u);
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 1UL);

	/* A first write allocates at once, and a repeated write finds the entry writable. */
	KT_EXPECT_EQ(t, s.fault(vma, base + PAGE_SIZE, FAULT_FLAG_WRITE), 0);
	KT_EXPECT(t, pte_write(s.entry(base + PAGE_SIZE)));
	KT_EXPECT_EQ(t, s.fault(vma, base + PAGE_SIZE, FAULT_FLAG_WRITE), 0);
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 2UL);
}

/*
 * A page shared by a parent and a child space after a fork copy: both
 * entries write-protected.  The child's write copies the page; the
 * parent, the last user, then writes in place.
 */
KTEST(memory, cow_shares_until_write_then_copies_and_reuses, KTEST_STAGE_LATE)
{
	test_space p, c;
	vm_area_struct *pv = p.map(base, 2, rw_private);
	vm_area_struct *cv = c.map(base, 2, rw_private);
	KT_ASSERT(t, pv && cv);
	KT_ASSERT(t, p.fault(pv, base, FAULT_FLAG_WRITE) == 0);
	pte_t pe = p.entry(base);
	words(pe)[7] = 0x5eed;
	struct page *page = page_of(pe);

	/* The fork copy of one entry. */
	KT_ASSERT(t, anon_vma_fork(cv, pv) == 0);
	pgd_t *cpgd = &c.mm->pgd[base >> PGDIR_SHIFT];
	KT_ASSERT(t, __pte_alloc(c.mm, cpgd, base) == 0);
	pte_t ro = pe & ~(_PAGE_WRITE | _PAGE_DIRTY);
	set_pte(p.pte(base), ro);
	set_pte(c.pte(base), ro);
	get_page(page);
	page_add_anon_rmap(page, cv, base);
	inc_mm_counter(c.mm, MM_ANONPAGES);
	KT_EXPECT_EQ(t, page_mapcount(page), 2);

	/* Reads share the page. */
	KT_EXPECT_EQ(t, c.fault(cv, base, 0), 0);
	KT_EXPECT_EQ(t, pte_pfn(c.entry(base)), pte_pfn(p.entry(base)));

	KT_EXPECT_EQ(t, c.fault(cv, base + 0x1c, FAULT_FLAG_WRITE), VM_FAULT_WRITE);
	pte_t ce = c.entry(base);
	KT_EXPECT(t, pte_write(ce) && pte_pfn(ce) != page_to_pfn(page));
	KT_EXPECT_EQ(t, words(ce)[7], 0x5eedu);
	KT_EXPECT_EQ(t, page_mapcount(page), 1);
	lru_add_drain_all();
	KT_EXPECT_EQ(t, page_count(page), 1);
	KT_EXPECT_EQ(t, get_mm_counter(c.mm, MM_ANONPAGES), 1UL);

	KT_EXPECT_EQ(t, p.fault(pv, base, FAULT_FLAG_WRITE), VM_FAULT_WRITE);
	pe = p.entry(base);
	KT_EXPECT(t, pte_write(pe) && pte_pfn(pe) == page_to_pfn(page));
	/* The reused page now belongs to the parent's own anon_vma. */
	KT_EXPECT(t, page_anon_vma(page) == pv->anon_vma);
}

namespace {

/* Faults whose page this test hands out, with a count of each hook's calls. */
struct file_pages {
	struct page *page[16];
	int faults, mapped_around, mkwrites;
	unsigned long around_first, around_last;
	int result;	/* a forced result of the fault hook, or 0 */
};
file_pages *fp;

int test_fault(vm_area_struct *vma, vm_fault *vmf)
{
	fp->faults++;
	if (fp->result)
		return fp->result;
	if (vmf->pgoff >= 16)
		return VM_FAULT_SIGBUS;
	vmf->page = fp->page[vmf->pgoff];
	get_page(vmf->page);
	return 0;
}

/* Maps every neighbour it is offered that is still empty. */
void test_map_pages(vm_area_struct *vma, vm_fault *vmf)
{
	fp->mapped_around++;
	fp->around_first = vmf->pgoff;
	fp->around_last = vmf->max_pgoff;
	unsigned long addr = reinterpret_cast<unsigned long>(vmf->virtual_address);
	pte_t *pte = vmf->pte;
	for (unsigned long off = vmf->pgoff; off <= vmf->max_pgoff && off < 16; off++, pte++, addr += PAGE_SIZE) {
		if (!pte_none(*pte))
			continue;
		struct page *page = fp->page[off];
		if (!trylock_page(page))
			continue;
		get_page(page);
		do_set_pte(vma, addr, page, pte, false, false);
		unlock_page(page);
	}
}

/* Allows the write with the page locked, as a file system's notification does. */
int test_page_mkwrite(vm_area_struct *vma, vm_fault *vmf)
{
	fp->mkwrites++;
	lock_page(vmf->page);
	return VM_FAULT_LOCKED;
}

constexpr vm_operations_struct test_vm_ops = {
	.fault = test_fault,
};
constexpr vm_operations_struct test_around_vm_ops = {
	.fault = test_fault,
	.map_pages = test_map_pages,
};
constexpr vm_operations_struct test_mkwrite_vm_ops = {
	.fault = test_fault,
	.page_mkwrite = test_page_mkwrite,
};
constexpr vm_operations_struct no_fault_vm_ops = {};

/* Sixteen pages, page i filled with i + 1. */
struct file_fixture {
	file_pages pages = {};
	bool ok = true;

	file_fixture()
	{
		for (int i = 0; i < 16; i++) {
			pages.page[i] = alloc_page(GFP_KERNEL);
			if (!pages.page[i]) {
				ok = false;
				continue;
			}
			u32 *w = static_cast<u32 *>(page_address(pages.page[i]));
			for (int k = 0; k < 1024; k++)
				w[k] = (u32)i + 1;
		}
		fp = &pages;
	}
	~file_fixture()
	{
		fp = nullptr;
		for (struct page *pg : pages.page)
			if (pg)
				put_page(pg);
	}
};

} // namespace

/* Mappings that cannot supply a page: the fault result says which signal the task gets. */
KTEST(memory, faults_without_a_page_give_their_signal, KTEST_STAGE_LATE)
{
	test_space s;
	vm_area_struct *shared = s.map(base, 1, VM_READ | VM_WRITE | VM_SHARED | VM_MAYWRITE | VM_MAYSHARE);
	vm_area_struct *no_hook = s.map(base + PAGE_SIZE, 1, VM_READ | VM_MAYREAD, &no_fault_vm_ops);
	/* A stack directly above a mapping that does not grow down has no room to grow into. */
	vm_area_struct *below = s.map(base + 4 * PAGE_SIZE, 1, rw_private);
	vm_area_struct *stack = s.map(base + 5 * PAGE_SIZE, 2, rw_private | VM_GROWSDOWN);
	KT_ASSERT(t, shared && no_hook && below && stack);
	KT_EXPECT_EQ(t, s.fault(shared, base, 0), VM_FAULT_SIGBUS);
	KT_EXPECT_EQ(t, s.fault(no_hook, base + PAGE_SIZE, 0), VM_FAULT_SIGBUS);
	KT_EXPECT_EQ(t, s.fault(stack, base + 5 * PAGE_SIZE, FAULT_FLAG_WRITE), VM_FAULT_SIGSEGV);
	/* Its second page is no guard page; a stack below a stack may be touched too. */
	KT_EXPECT_EQ(t, s.fault(stack, base + 6 * PAGE_SIZE, FAULT_FLAG_WRITE), 0);
	below->vm_flags |= VM_GROWSDOWN;
	KT_EXPECT_EQ(t, s.fault(stack, base + 5 * PAGE_SIZE, FAULT_FLAG_WRITE), 0);

	/* A hook's error comes back unchanged and maps nothing. */
	file_fixture f;
	KT_ASSERT(t, f.ok);
	vm_area_struct *file = s.map(base + 8 * PAGE_SIZE, 1, VM_READ | VM_MAYREAD, &test_vm_ops);
	KT_ASSERT(t, file);
	f.pages.result = VM_FAULT_SIGBUS | VM_FAULT_MAJOR;
	KT_EXPECT_EQ(t, s.fault(file, base + 8 * PAGE_SIZE, 0), VM_FAULT_SIGBUS | VM_FAULT_MAJOR);
	KT_EXPECT(t, pte_none(s.entry(base + 8 * PAGE_SIZE)));
}

/* A read fault maps the hook's page read-only, and the window's cached neighbours with it. */
KTEST(memory, file_read_fault_maps_page_and_neighbours, KTEST_STAGE_LATE)
{
	file_fixture f;
	KT_ASSERT(t, f.ok);
	test_space s;
	/* 0x40c000: the window of 16 pages starts at 0x400000 (pgoff 0), cut by the mapping's end. */
	vm_area_struct *vma = s.map(base, 12, VM_READ | VM_MAYREAD, &test_around_vm_ops);
	KT_ASSERT(t, vma);
	const unsigned long addr = base + 5 * PAGE_SIZE;
	KT_EXPECT_EQ(t, s.fault(vma, addr, 0), 0);
	/* Fault-around mapped the faulting page too, so the hook was never asked. */
	KT_EXPECT_EQ(t, f.pages.faults, 0);
	KT_EXPECT_EQ(t, f.pages.mapped_around, 1);
	KT_EXPECT_EQ(t, f.pages.around_first, 0UL);
	KT_EXPECT_EQ(t, f.pages.around_last, 11UL);
	KT_EXPECT_EQ(t, words(s.entry(addr))[0], 6u);
	KT_EXPECT(t, !pte_write(s.entry(addr)));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES), 12UL);
	KT_EXPECT_EQ(t, page_mapcount(f.pages.page[5]), 1);
	KT_EXPECT(t, !PageLocked(f.pages.page[5]));

	/* With fault-around off only the hook's page is mapped. */
	test_space s2;
	vm_area_struct *v2 = s2.map(base, 12, VM_READ | VM_MAYREAD, &test_around_vm_ops);
	KT_ASSERT(t, v2);
	unsigned long saved = fault_around_bytes_get();
	KT_EXPECT_EQ(t, fault_around_bytes_set(4096), 0);
	KT_EXPECT_EQ(t, s2.fault(v2, addr, 0), 0);
	KT_EXPECT_EQ(t, fault_around_bytes_set(saved), 0);
	KT_EXPECT_EQ(t, f.pages.faults, 1);
	KT_EXPECT_EQ(t, f.pages.mapped_around, 1);
	KT_EXPECT_EQ(t, get_mm_counter(s2.mm, MM_FILEPAGES), 1UL);
	KT_EXPECT(t, pte_none(s2.entry(addr + PAGE_SIZE)));
	KT_EXPECT_EQ(t, page_mapcount(f.pages.page[5]), 2);
	KT_EXPECT_EQ(t, page_count(f.pages.page[5]), 3);
}

/* A write to a private file mapping copies the page into an anonymous one; the file page is left alone. */
KTEST(memory, private_file_write_fault_copies, KTEST_STAGE_LATE)
{
	file_fixture f;
	KT_ASSERT(t, f.ok);
	test_space s;
	vm_area_struct *vma = s.map(base, 4, rw_private, &test_vm_ops);
	KT_ASSERT(t, vma);
	KT_EXPECT_EQ(t, s.fault(vma, base + 2 * PAGE_SIZE, FAULT_FLAG_WRITE), 0);
	pte_t e = s.entry(base + 2 * PAGE_SIZE);
	KT_EXPECT(t, pte_write(e) && pte_pfn(e) != page_to_pfn(f.pages.page[2]));
	KT_EXPECT_EQ(t, words(e)[1023], 3u);
	KT_EXPECT(t, PageAnon(page_of(e)));
	KT_EXPECT_EQ(t, page_count(f.pages.page[2]), 1);
	KT_EXPECT(t, !PageLocked(f.pages.page[2]) && !page_mapped(f.pages.page[2]));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 1UL);
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES), 0UL);

	/* A read first maps the file page; the write then copies it and moves the count. */
	KT_EXPECT_EQ(t, s.fault(vma, base, 0), 0);
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES), 1UL);
	KT_EXPECT_EQ(t, s.fault(vma, base, FAULT_FLAG_WRITE), VM_FAULT_WRITE);
	KT_EXPECT_EQ(t, words(s.entry(base))[0], 1u);
	KT_EXPECT(t, pte_pfn(s.entry(base)) != page_to_pfn(f.pages.page[0]));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES), 0UL);
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 2UL);
	KT_EXPECT_EQ(t, page_count(f.pages.page[0]), 1);
}

/* A shared mapping is told before its page becomes writable, on a write fault and on a write after a read. */
KTEST(memory, shared_file_write_notifies_and_dirties, KTEST_STAGE_LATE)
{
	file_fixture f;
	KT_ASSERT(t, f.ok);
	test_space s;
	const unsigned long flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
	vm_area_struct *vma = s.map(base, 4, flags, &test_mkwrite_vm_ops, flags & ~VM_SHARED);
	KT_ASSERT(t, vma);

	KT_EXPECT_EQ(t, s.fault(vma, base, FAULT_FLAG_WRITE), 0);
	KT_EXPECT_EQ(t, f.pages.mkwrites, 1);
	pte_t e = s.entry(base);
	KT_EXPECT(t, pte_write(e) && pte_pfn(e) == page_to_pfn(f.pages.page[0]));
	KT_EXPECT(t, PageDirty(f.pages.page[0]) && !PageLocked(f.pages.page[0]));

	KT_EXPECT_EQ(t, s.fault(vma, base + PAGE_SIZE, 0), 0);
	KT_EXPECT(t, !pte_write(s.entry(base + PAGE_SIZE)));
	KT_EXPECT_EQ(t, f.pages.mkwrites, 1);
	KT_EXPECT(t, !PageDirty(f.pages.page[1]));
	KT_EXPECT_EQ(t, s.fault(vma, base + PAGE_SIZE, FAULT_FLAG_WRITE), VM_FAULT_WRITE);
	KT_EXPECT_EQ(t, f.pages.mkwrites, 2);
	e = s.entry(base + PAGE_SIZE);
	KT_EXPECT(t, pte_write(e) && pte_pfn(e) == page_to_pfn(f.pages.page[1]));
	KT_EXPECT(t, PageDirty(f.pages.page[1]) && !PageLocked(f.pages.page[1]));
	/* The page's references: the fixture's and the entry's. */
	KT_EXPECT_EQ(t, page_count(f.pages.page[1]), 2);
	ClearPageDirty(f.pages.page[0]);
	ClearPageDirty(f.pages.page[1]);
}

namespace {

/* Two CPUs fault one entry: the first fault's hook waits until the second has installed its page. */
struct race {
	test_space *s;
	vm_area_struct *vma;
	unsigned long addr;
	volatile int stage;	/* 1: the first hook runs, 2: the second fault is done */
	int second_result;
};
race *rc;

int race_fault(vm_area_struct *vma, vm_fault *vmf)
{
	fp->faults++;
	int me = fp->faults;
	if (me == 1) {
		rc->stage = 1;
		for (int i = 0; i < 2000 && rc->stage != 2; i++)
			schedule_timeout_uninterruptible(1);
	}
	vmf->page = fp->page[me];
	get_page(vmf->page);
	return 0;
}

constexpr vm_operations_struct race_vm_ops = {
	.fault = race_fault,
};

int second_fault(void *)
{
	for (int i = 0; i < 2000 && rc->stage != 1; i++)
		schedule_timeout_uninterruptible(1);
	rc->second_result = rc->s->fault(rc->vma, rc->addr, 0);
	rc->stage = 2;
	ktest_wait_for_stop();
	return 0;
}

struct anon_race {
	test_space *s;
	vm_area_struct *vma;
	atomic_t ready;
	atomic_t bad;	/* results other than 0 and VM_FAULT_WRITE */
};

constexpr int anon_race_pages = 64;

int anon_racer(void *data)
{
	auto *a = static_cast<anon_race *>(data);
	atomic_inc(&a->ready);
	while (atomic_read(&a->ready) < 2)
		cpu_relax();
	for (int i = 0; i < anon_race_pages; i++)
		if (a->s->fault(a->vma, base + (unsigned long)i * PAGE_SIZE, FAULT_FLAG_WRITE) & ~VM_FAULT_WRITE)
			atomic_inc(&a->bad);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(memory, faults_racing_on_one_entry_map_one_page, KTEST_STAGE_LATE)
{
	file_fixture f;
	KT_ASSERT(t, f.ok);
	test_space s;
	vm_area_struct *vma = s.map(base, 4, VM_READ | VM_MAYREAD, &race_vm_ops);
	KT_ASSERT(t, vma);
	race r = { &s, vma, base + PAGE_SIZE, 0, -1 };
	rc = &r;
	struct task_struct *k = ktest_kthread_on(second_fault, nullptr, 1, "fault_race");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_EQ(t, s.fault(vma, r.addr, 0), 0);
	kthread_stop(k);
	rc = nullptr;
	KT_EXPECT_EQ(t, r.stage, 2);
	KT_EXPECT_EQ(t, r.second_result, 0);
	KT_EXPECT_EQ(t, f.pages.faults, 2);
	/* The second fault's page is mapped; the first one's went back unlocked and unmapped. */
	KT_EXPECT_EQ(t, pte_pfn(s.entry(r.addr)), page_to_pfn(f.pages.page[2]));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES), 1UL);
	KT_EXPECT_EQ(t, page_count(f.pages.page[1]), 1);
	KT_EXPECT(t, !PageLocked(f.pages.page[1]) && !page_mapped(f.pages.page[1]));

	/* Anonymous memory: both CPUs write the same fresh pages at once; each entry keeps one page. */
	test_space a;
	vm_area_struct *av = a.map(base, anon_race_pages, rw_private);
	KT_ASSERT(t, av);
	anon_race ar = { &a, av, ATOMIC_INIT(0), ATOMIC_INIT(0) };
	/* Both exist before either runs: each spins until the other is there. */
	struct task_struct *k0 = ktest_kthread_create_on(anon_racer, &ar, 0, SCHED_NORMAL, 0, "anon_race0");
	struct task_struct *k1 = ktest_kthread_create_on(anon_racer, &ar, 1, SCHED_NORMAL, 0, "anon_race1");
	KT_ASSERT(t, !IS_ERR(k0) && !IS_ERR(k1));
	wake_up_process(k0);
	wake_up_process(k1);
	schedule_timeout_uninterruptible(50);
	kthread_stop(k0);
	kthread_stop(k1);
	KT_EXPECT_EQ(t, atomic_read(&ar.bad), 0);
	KT_EXPECT_EQ(t, get_mm_counter(a.mm, MM_ANONPAGES), (unsigned long)anon_race_pages);
	lru_add_drain_all();
	for (int i = 0; i < anon_race_pages; i++) {
		pte_t e = a.entry(base + (unsigned long)i * PAGE_SIZE);
		KT_EXPECT(t, pte_write(e) && page_mapcount(page_of(e)) == 1 && page_count(page_of(e)) == 1);
	}
}

/* The fault-around window: rounded down to a power of two, from 4096 (off) to 4 MiB. */
KTEST(memory, fault_around_bytes_rounds_and_refuses, KTEST_STAGE_LATE)
{
	static constexpr struct {
		unsigned long long in;
		int ret;
		unsigned long stored;
	} cases[] = {
		{ 5000, 0, 4096 },	   { 8192, 0, 8192 },	     { 100000, 0, 65536 },
		{ 0, 0, 4096 },		   { 4194304, 0, 4194304 }, { 4198399, 0, 4194304 },
		{ 4198400, -EINVAL, 0 },  { 1ULL << 32, -EINVAL, 0 },
	};
	unsigned long saved = fault_around_bytes_get();
	for (const auto &c : cases) {
		KT_EXPECT_EQ(t, fault_around_bytes_set(c.in), c.ret);
		if (!c.ret)
			KT_EXPECT_EQ(t, fault_around_bytes_get(), c.stored);
	}
	KT_EXPECT_EQ(t, fault_around_bytes_set(saved), 0);
	KT_EXPECT_EQ(t, fault_around_bytes_get(), 65536UL);
}

namespace {

struct walk_log {
	unsigned long first, last, calls, stop_at;
};

int log_entry(unsigned long *pte, unsigned long table, unsigned long addr, void *data)
{
	auto *w = static_cast<walk_log *>(data);
	if (!w->calls++)
		w->first = addr;
	w->last = addr;
	/* Each entry sits in the table page it is handed. */
	if ((reinterpret_cast<unsigned long>(pte) & PAGE_MASK) != table)
		return -EIO;
	return addr == w->stop_at ? -EEXIST : 0;
}

} // namespace

/* A walk across a directory boundary gives each slot a table, visits every page once and stops at an error. */
KTEST(memory, apply_to_page_range_walks_tables_and_stops, KTEST_STAGE_LATE)
{
	test_space s;
	KT_ASSERT(t, s.mm);
	const unsigned long start = 0x7fe000, size = 4 * PAGE_SIZE;
	/* Callers walk inside a mapping: the space's teardown frees only the tables of its mappings. */
	KT_ASSERT(t, s.map(start, 4, rw_private));
	walk_log w = { 0, 0, 0, 0 };
	KT_EXPECT_EQ(t, apply_to_page_range(s.mm, start, size, log_entry, &w), 0);
	KT_EXPECT_EQ(t, w.calls, 4UL);
	KT_EXPECT_EQ(t, w.first, start);
	KT_EXPECT_EQ(t, w.last, start + 3 * PAGE_SIZE);
	KT_EXPECT_EQ(t, atomic_read(&s.mm->nr_ptes), 2);
	KT_EXPECT(t, s.pte(start) && s.pte(start + size - PAGE_SIZE));

	walk_log stop = { 0, 0, 0, start + PAGE_SIZE };
	KT_EXPECT_EQ(t, apply_to_page_range(s.mm, start, size, log_entry, &stop), -EEXIST);
	KT_EXPECT_EQ(t, stop.calls, 2UL);
	KT_EXPECT(t, !spin_is_locked(&s.mm->page_table_lock));
}

/* The walk's look-up: a page only as mapped for the access asked, the zero page only outside core dumps. */
KTEST(memory, follow_page_mask_finds_pages_as_mapped, KTEST_STAGE_LATE)
{
	test_space s;
	vm_area_struct *vma = s.map(base, 4, rw_private);
	KT_ASSERT(t, vma);
	unsigned int mask = 1;
	down_read(&s.mm->mmap_sem);
	/* Untouched: a hole, and in a core dump of anonymous memory an error. */
	KT_EXPECT(t, follow_page_mask(vma, base, FOLL_GET, &mask) == nullptr && mask == 0);
	KT_EXPECT_EQ(t, PTR_ERR(follow_page_mask(vma, base, FOLL_DUMP, &mask)), (long)-EFAULT);
	KT_EXPECT_EQ(t, handle_mm_fault(s.mm, vma, base, 0), 0);
	struct page *zero = follow_page_mask(vma, base, FOLL_GET, &mask);
	KT_EXPECT(t, zero && !IS_ERR(zero) && page_to_pfn(zero) == pte_pfn(s.entry(base)));
	if (zero && !IS_ERR(zero))
		put_page(zero);
	KT_EXPECT_EQ(t, PTR_ERR(follow_page_mask(vma, base, FOLL_DUMP, &mask)), (long)-EFAULT);
	/* A write needs a writable entry: the caller faults for writing and looks again. */
	KT_EXPECT(t, follow_page_mask(vma, base, FOLL_WRITE, &mask) == nullptr);
	KT_EXPECT_EQ(t, handle_mm_fault(s.mm, vma, base, FAULT_FLAG_WRITE), VM_FAULT_WRITE);
	lru_add_drain_all();
	struct page *page = follow_page_mask(vma, base, FOLL_WRITE | FOLL_GET | FOLL_TOUCH, &mask);
	KT_EXPECT(t, page && !IS_ERR(page));
	if (page && !IS_ERR(page)) {
		KT_EXPECT_EQ(t, page_to_pfn(page), pte_pfn(s.entry(base)));
		KT_EXPECT_EQ(t, page_count(page), 2);
		KT_EXPECT(t, PageReferenced(page));
		put_page(page);
	}
	up_read(&s.mm->mmap_sem);
}

namespace {

/* Frames of the board's I/O window: no page descriptor behind them. */
constexpr unsigned long io_pfn = 0x1f000;
constexpr unsigned long rd_shared = VM_READ | VM_SHARED | VM_MAYREAD | VM_MAYSHARE;

} // namespace

/* A physical region maps onto a whole mapping only when it covers it; then its frames are found again. */
KTEST(memory, iomap_fits_the_region_and_follow_pfn_finds_its_frames, KTEST_STAGE_LATE)
{
	test_space s;
	vm_area_struct *vma = s.map(base, 4, rd_shared);
	vm_area_struct *normal = s.map(base + 8 * PAGE_SIZE, 1, rw_private);
	KT_ASSERT(t, vma && normal);
	const phys_addr_t io = io_pfn << PAGE_SHIFT;
	const struct {
		phys_addr_t start;
		unsigned long len, pgoff;
	} refused[] = {
		{ io, 3 * PAGE_SIZE, 0 },		/* smaller than the mapping */
		{ io, 4 * PAGE_SIZE, 1 },		/* the offset leaves too little */
		{ io, 2 * PAGE_SIZE, 3 },		/* the offset is past the region */
		{ 0xfffff000, 0x2000, 0 },		/* wraps */
	};
	for (const auto &r : refused) {
		vma->vm_pgoff = r.pgoff;
		KT_EXPECT_EQ(t, vm_iomap_memory(vma, r.start, r.len), -EINVAL);
		KT_EXPECT(t, !s.pte(base) || pte_none(s.entry(base)));
	}
	/* An unaligned start counts from its page. */
	vma->vm_pgoff = 0;
	KT_EXPECT_EQ(t, vm_iomap_memory(vma, io + 0x10, 4 * PAGE_SIZE - 0x10), 0);
	KT_EXPECT_EQ(t, vma->vm_flags & (VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP),
		     VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP);
	unsigned long pfn = 0;
	KT_EXPECT_EQ(t, follow_pfn(vma, base + 2 * PAGE_SIZE + 5, &pfn), 0);
	KT_EXPECT_EQ(t, pfn, io_pfn + 2);
	KT_EXPECT_EQ(t, follow_pfn(normal, normal->vm_start, &pfn), -EINVAL);

	/* Inserts into a raw mapping: only empty entries inside it. */
	KT_EXPECT_EQ(t, vm_insert_pfn(vma, base + PAGE_SIZE, io_pfn + 9), -EBUSY);
	KT_EXPECT_EQ(t, pte_pfn(s.entry(base + PAGE_SIZE)), io_pfn + 1);
	KT_EXPECT_EQ(t, vm_insert_pfn(vma, base + 4 * PAGE_SIZE, io_pfn), -EFAULT);
	KT_EXPECT(t, !spin_is_locked(&s.mm->page_table_lock));
}

/* A mixed mapping takes pages as pages (counted, reverse-mapped) and other frames raw; a used entry stays. */
KTEST(memory, insert_page_and_mixed_frames, KTEST_STAGE_LATE)
{
	test_space s;
	vm_area_struct *vma = s.map(base, 4, rd_shared);
	vm_area_struct *raw = s.map(base + 8 * PAGE_SIZE, 2, rd_shared);
	struct page *page = alloc_page(GFP_KERNEL);
	struct page *other = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, vma && raw && page && other);

	down_write(&s.mm->mmap_sem);
	KT_EXPECT_EQ(t, vm_insert_page(vma, base + 4 * PAGE_SIZE, page), -EFAULT);
	KT_EXPECT_EQ(t, vm_insert_page(vma, base, page), 0);
	KT_EXPECT(t, vma->vm_flags & VM_MIXEDMAP);
	KT_EXPECT_EQ(t, vm_insert_page(vma, base, other), -EBUSY);
	up_write(&s.mm->mmap_sem);
	KT_EXPECT_EQ(t, pte_pfn(s.entry(base)), page_to_pfn(page));
	KT_EXPECT_EQ(t, page_count(page), 2);
	KT_EXPECT_EQ(t, page_mapcount(page), 1);
	KT_EXPECT_EQ(t, page_count(other), 1);
	KT_EXPECT_EQ(t, atomic_read(&s.mm->rss_stat[MM_FILEPAGES]), 1);

	KT_EXPECT_EQ(t, vm_insert_mixed(vma, base + PAGE_SIZE, page_to_pfn(other)), 0);
	KT_EXPECT_EQ(t, page_mapcount(other), 1);
	KT_EXPECT_EQ(t, vm_insert_mixed(vma, base + 2 * PAGE_SIZE, io_pfn), 0);
	KT_EXPECT_EQ(t, pte_pfn(s.entry(base + 2 * PAGE_SIZE)), io_pfn);
	KT_EXPECT_EQ(t, vm_insert_mixed(vma, base + 2 * PAGE_SIZE, io_pfn + 1), -EBUSY);
	KT_EXPECT_EQ(t, atomic_read(&s.mm->rss_stat[MM_FILEPAGES]), 2);

	raw->vm_flags |= VM_PFNMAP;
	KT_EXPECT_EQ(t, vm_insert_pfn(raw, raw->vm_start + PAGE_SIZE, io_pfn + 3), 0);
	KT_EXPECT(t, pte_present(s.entry(raw->vm_start + PAGE_SIZE)));
	KT_EXPECT_EQ(t, vm_insert_pfn(raw, raw->vm_start + PAGE_SIZE, io_pfn + 4), -EBUSY);

	/* Unmapping lets the pages go, raw frames have nothing to release. */
	s.unmap_all();
	KT_EXPECT_EQ(t, page_count(page), 1);
	KT_EXPECT_EQ(t, page_mapcount(page), 0);
	KT_EXPECT_EQ(t, page_mapcount(other), 0);
	__free_page(page);
	__free_page(other);
}

namespace {

/* What a walk reported, in order: 'h' hole, 'd' directory slot, 'e' entry, 't' test. */
struct walk_event {
	char kind;
	unsigned long start, end;
};

struct walk_record {
	static constexpr int max = 16;
	walk_event ev[max];
	int n;
	unsigned long stop_entry;	/* an entry callback at this address fails with -EEXIST */
	int test_result;		/* what the test callback answers, when there is one */
	int hole_result;

	void add(char kind, unsigned long s, unsigned long e)
	{
		if (n < max)
			ev[n] = { kind, s, e };
		n++;
	}
};

walk_record *rec_of(page_walk *w) { return static_cast<walk_record *>(w->private_data); }

int rec_hole(unsigned long a, unsigned long e, page_walk *w)
{
	rec_of(w)->add('h', a, e);
	return rec_of(w)->hole_result;
}

int rec_slot(unsigned long *, unsigned long a, unsigned long e, page_walk *w)
{
	rec_of(w)->add('d', a, e);
	return 0;
}

int rec_entry(unsigned long *pte, unsigned long a, unsigned long e, page_walk *w)
{
	/* Only entries of the mapping the walker names come here. */
	if (!w->vma || a < w->vma->vm_start || e > w->vma->vm_end)
		return -EIO;
	rec_of(w)->add('e', a, e);
	return a == rec_of(w)->stop_entry ? -EEXIST : 0;
}

int rec_test(unsigned long a, unsigned long e, page_walk *w)
{
	rec_of(w)->add('t', a, e);
	return rec_of(w)->test_result;
}

} // namespace

/*
 * The walker splits a range at the mappings and the directory slots:
 * pieces outside mappings and slots without tables are holes, a raw
 * frame mapping goes to the hole callback only, the test callback
 * decides for each mapping, and the first error ends the walk.
 */
KTEST(memory, page_walk_reports_holes_slots_and_entries_in_order, KTEST_STAGE_LATE)
{
	test_space s;
	constexpr unsigned long A = 0x400000, B = 0x410000, C = 0x7ff000, end = 0x801000;
	vm_area_struct *a = s.map(A, 2, rw_private);
	vm_area_struct *b = s.map(B, 1, rd_shared);
	vm_area_struct *c = s.map(C, 2, rw_private);
	KT_ASSERT(t, a && b && c);
	b->vm_flags |= VM_PFNMAP;
	/* Tables for the slots of A and of C's first page; none for C's second slot. */
	KT_ASSERT(t, !(s.fault(a, A, FAULT_FLAG_WRITE) & VM_FAULT_ERROR));
	KT_ASSERT(t, !(s.fault(c, C, FAULT_FLAG_WRITE) & VM_FAULT_ERROR));
	KT_ASSERT(t, !s.pte(C + PAGE_SIZE));

	walk_record r = {};
	r.stop_entry = ~0UL;
	page_walk w = { .pmd_entry = rec_slot, .pte_entry = rec_entry, .pte_hole = rec_hole, .hugetlb_entry = nullptr,
			.test_walk = nullptr, .mm = s.mm, .vma = nullptr, .private_data = &r };
	down_read(&s.mm->mmap_sem);
	KT_EXPECT_EQ(t, walk_page_range(A - PAGE_SIZE, end, &w), 0);
	const walk_event whole[] = {
		{ 'h', A - PAGE_SIZE, A },
		{ 'd', A, A + 2 * PAGE_SIZE },
		{ 'e', A, A + PAGE_SIZE },
		{ 'e', A + PAGE_SIZE, A + 2 * PAGE_SIZE },
		{ 'h', A + 2 * PAGE_SIZE, B },
		{ 'h', B, B + PAGE_SIZE },		/* the raw mapping: reported, not walked */
		{ 'h', B + PAGE_SIZE, C },
		{ 'd', C, 0x800000 },
		{ 'e', C, 0x800000 },
		{ 'h', 0x800000, end },			/* no table in this slot */
	};
	KT_EXPECT_EQ(t, r.n, (int)ARRAY_SIZE(whole));
	for (int i = 0; i < r.n && i < (int)ARRAY_SIZE(whole); i++) {
		KT_EXPECT_EQ(t, r.ev[i].kind, whole[i].kind);
		KT_EXPECT_EQ(t, r.ev[i].start, whole[i].start);
		KT_EXPECT_EQ(t, r.ev[i].end, whole[i].end);
	}

	/* An entry's error ends the walk with it. */
	r = {};
	r.stop_entry = A + PAGE_SIZE;
	KT_EXPECT_EQ(t, walk_page_range(A, end, &w), -EEXIST);
	KT_EXPECT_EQ(t, r.n, 3);

	/* The test callback skips (positive) or stops (negative); the raw mapping is its to decide. */
	w.test_walk = rec_test;
	r = {};
	r.stop_entry = ~0UL;
	r.test_result = 1;
	KT_EXPECT_EQ(t, walk_page_range(A, end, &w), 0);
	int tests = 0, entries = 0;
	for (int i = 0; i < r.n && i < walk_record::max; i++) {
		tests += r.ev[i].kind == 't';
		entries += r.ev[i].kind == 'e';
	}
	KT_EXPECT_EQ(t, tests, 3);
	KT_EXPECT_EQ(t, entries, 0);
	r = {};
	r.test_result = -ENOENT;
	KT_EXPECT_EQ(t, walk_page_range(A, end, &w), -ENOENT);
	KT_EXPECT_EQ(t, r.n, 1);

	/* One mapping: the raw one is only a hole, a failing hole callback is the result. */
	w.test_walk = nullptr;
	r = {};
	KT_EXPECT_EQ(t, walk_page_vma(b, &w), 0);
	KT_EXPECT_EQ(t, r.n, 1);
	KT_EXPECT_EQ(t, r.ev[0].kind, 'h');
	r = {};
	r.hole_result = -EAGAIN;
	KT_EXPECT_EQ(t, walk_page_vma(b, &w), -EAGAIN);
	r = {};
	r.stop_entry = ~0UL;
	KT_EXPECT_EQ(t, walk_page_vma(a, &w), 0);
	KT_EXPECT_EQ(t, r.n, 3);
	KT_EXPECT_EQ(t, walk_page_range(end, end, &w), -EINVAL);
	up_read(&s.mm->mmap_sem);
	w.mm = nullptr;
	KT_EXPECT_EQ(t, walk_page_range(A, end, &w), -EINVAL);
}
