/*
 * Tests of the fork copy of an address space: a test space live on
 * process 1 is duplicated as fork does it (dup_mm of the current task),
 * and both spaces are then written through the kernel's user copies, so
 * the copy-on-write breaks run through the real fault path.
 */
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/percpu_counter.h>
#include <vexor/sched.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr unsigned long priv = 0x10000000, shared = 0x20000000, nocopy = 0x30000000;

/* The page a shared test mapping shows at every offset, as a file's page cache would. */
struct page *shared_page;

int shared_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	get_page(shared_page);
	vmf->page = shared_page;
	return 0;
}

constexpr vm_operations_struct shared_vm_ops = {
	.fault = shared_fault,
};

pte_t entry(mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
	return pgd_none(*pgd) ? 0 : *pte_offset_kernel(pgd, addr);
}

int map_count(mm_struct *mm) __no_thread_safety_because("a test space, no other user") { return mm->map_count; }

bool poke(unsigned long addr, u32 v) { return copy_to_user(user_ptr<u32>(addr), &v, 4) == 0; }

u32 peek(unsigned long addr)
{
	u32 v = 0xdead;
	if (copy_from_user(&v, user_ptr<u32>(addr), 4))
		return 0xdead;
	return v;
}

u32 word(pte_t pte) { return *static_cast<u32 *>(page_address(pfn_to_page(pte_pfn(pte)))); }

/* A parent space with a private, a shared and a do-not-copy mapping, live on this thread. */
struct parent_space {
	mm_struct *mm = mm_alloc();
	bool ok = false;

	parent_space() __no_thread_safety_because("the test's own space, no other user")
	{
		if (!mm)
			return;
		arch_pick_mmap_layout(mm);
		use_mm(mm);
		if (sys_mips_mmap(priv, 2 * P, RW, ANON | MAP_FIXED, ~0UL, 0) != (long)priv ||
		    sys_mips_mmap(nocopy, P, RW, ANON | MAP_FIXED, ~0UL, 0) != (long)nocopy)
			return;
		vm_area_struct *vma = vm_area_alloc(mm);
		if (!vma)
			return;
		vma->vm_start = shared;
		vma->vm_end = shared + P;
		vma->vm_flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE;
		vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
		vma->vm_ops = &shared_vm_ops;
		down_write(&mm->mmap_sem);
		int err = insert_vm_struct(mm, vma);
		vma->vm_pgoff = 0;
		find_vma(mm, nocopy)->vm_flags |= VM_DONTCOPY;
		up_write(&mm->mmap_sem);
		if (err) {
			vm_area_free(vma);
			return;
		}
		ok = true;
	}

	~parent_space()
	{
		if (!mm)
			return;
		unuse_mm(mm);
		mmput(mm);
	}
};

} // namespace

/*
 * Private pages are shared read-only and copied by whichever space writes
 * first; shared mappings stay shared; a do-not-copy mapping is absent in
 * the child and not counted there.
 */
KTEST(fork_mm, private_pages_copy_on_write_shared_stay_shared, KTEST_STAGE_LATE)
{
	shared_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KT_ASSERT(t, shared_page);
	{
		parent_space p;
		KT_ASSERT(t, p.ok);
		KT_ASSERT(t, poke(priv, 0xa) && poke(priv + P, 0x1) && poke(shared, 0x5) && poke(nocopy, 0x9));
		pte_t before = entry(p.mm, priv);
		KT_EXPECT(t, pte_write(before));

		mm_struct *c = dup_mm(current);
		KT_ASSERT(t, c);
		pte_t pe = entry(p.mm, priv), ce = entry(c, priv);
		KT_EXPECT(t, pte_present(pe) && !pte_write(pe) && pte_pfn(pe) == pte_pfn(before));
		KT_EXPECT(t, pte_present(ce) && !pte_write(ce) && !pte_young(ce) && pte_pfn(ce) == pte_pfn(pe));
		struct page *orig = pfn_to_page(pte_pfn(pe));
		KT_EXPECT_EQ(t, page_mapcount(orig), 2);
		KT_EXPECT_EQ(t, get_mm_counter(c, MM_ANONPAGES), 2UL);
		/* The shared mapping has no private pages: the child faults it in. */
		KT_EXPECT(t, pte_none(entry(c, shared)));
		KT_EXPECT_EQ(t, map_count(c), 2);
		KT_EXPECT_EQ(t, c->total_vm, p.mm->total_vm - 1);

		use_mm(c);
		KT_EXPECT_EQ(t, peek(nocopy), 0xdeadu);
		KT_EXPECT_EQ(t, peek(shared), 0x5u);
		KT_EXPECT(t, poke(shared, 0x6));
		/* The child writes first: its copy, the parent's page untouched. */
		KT_EXPECT(t, poke(priv, 0xb));
		ce = entry(c, priv);
		KT_EXPECT(t, pte_write(ce) && pte_pfn(ce) != pte_pfn(pe) && word(ce) == 0xbu);
		KT_EXPECT_EQ(t, page_mapcount(orig), 1);

		use_mm(p.mm);
		KT_EXPECT_EQ(t, peek(shared), 0x6u);
		KT_EXPECT_EQ(t, peek(priv), 0xau);
		/* The parent's page is its alone again: written in place. */
		KT_EXPECT(t, poke(priv, 0xc));
		KT_EXPECT_EQ(t, pte_pfn(entry(p.mm, priv)), pte_pfn(before));
		/* The parent writes first on the second page: the child keeps the old one. */
		pte_t second = entry(c, priv + P);
		KT_EXPECT(t, poke(priv + P, 0x2));
		KT_EXPECT(t, pte_pfn(entry(p.mm, priv + P)) != pte_pfn(second));
		KT_EXPECT_EQ(t, word(entry(c, priv + P)), 0x1u);
		KT_EXPECT_EQ(t, peek(nocopy), 0x9u);

		mmput(c);
	}
	ClearPageDirty(shared_page);
	ClearPageReferenced(shared_page);
	KT_EXPECT_EQ(t, page_count(shared_page), 1);
	KT_EXPECT(t, !page_mapped(shared_page));
	__free_page(shared_page);
	shared_page = nullptr;
}

/* A fork whose accounted mapping cannot be charged fails and leaves no charge behind. */
KTEST(fork_mm, refused_commit_charge_fails_the_copy, KTEST_STAGE_LATE)
{
	shared_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KT_ASSERT(t, shared_page);
	{
		parent_space p;
		KT_ASSERT(t, p.ok);
		KT_ASSERT(t, poke(priv, 0xa));
		long base = (long)percpu_counter_sum(&vm_committed_as);
		int policy = sysctl_overcommit_memory, ratio = sysctl_overcommit_ratio;
		unsigned long kbytes = sysctl_overcommit_kbytes;
		/* A strict limit of nothing: even the two pages are refused. */
		sysctl_overcommit_memory = OVERCOMMIT_NEVER;
		sysctl_overcommit_kbytes = 0;
		sysctl_overcommit_ratio = 0;
		mm_struct *c = dup_mm(current);
		sysctl_overcommit_memory = policy;
		sysctl_overcommit_kbytes = kbytes;
		sysctl_overcommit_ratio = ratio;
		KT_EXPECT(t, !c);
		if (c)
			mmput(c);
		KT_EXPECT_EQ(t, (long)percpu_counter_sum(&vm_committed_as), base);
		/* The parent's page is its own again, as before the attempt. */
		KT_EXPECT_EQ(t, page_mapcount(pfn_to_page(pte_pfn(entry(p.mm, priv)))), 1);
	}
	__free_page(shared_page);
	shared_page = nullptr;
}

/*
 * Generations of fork copies written on both sides and torn down again:
 * each space's teardown leaves its page counts and tables at zero (else
 * freeing it reports a bad rss-counter state), and the parent's pages
 * are its own again.
 */
KTEST(fork_mm, fork_and_exit_loop_leaves_no_counts_behind, KTEST_STAGE_LATE)
{
	shared_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KT_ASSERT(t, shared_page);
	{
		parent_space p;
		KT_ASSERT(t, p.ok);
		KT_ASSERT(t, poke(priv, 0xa) && poke(priv + P, 0x1) && peek(shared) == 0);
		const unsigned long anon = get_mm_counter(p.mm, MM_ANONPAGES);
		bool clean = true;
		for (int gen = 0; gen < 16; gen++) {
			mm_struct *c = dup_mm(current);
			KT_ASSERT(t, c);
			use_mm(c);
			/* The child breaks one copy-on-write page, touches the shared one, maps more. */
			clean &= poke(priv + (gen & 1) * P, (u32)gen) && peek(shared) == 0;
			clean &= sys_mips_mmap(priv + 8 * P, P, RW, ANON | MAP_FIXED, ~0UL, 0) == (long)(priv + 8 * P) &&
				 poke(priv + 8 * P, 1);
			use_mm(p.mm);
			/* The parent breaks the other one. */
			clean &= poke(priv + (~gen & 1) * P, 0x100 + (u32)gen);
			mmgrab(c);
			mmput(c);
			for (int i = 0; i < NR_MM_COUNTERS; i++)
				clean &= atomic_read(&c->rss_stat[i]) == 0;
			clean &= atomic_read(&c->nr_ptes) == 0;
			mmdrop(c);
		}
		KT_EXPECT(t, clean);
		KT_EXPECT_EQ(t, get_mm_counter(p.mm, MM_ANONPAGES), anon);
		KT_EXPECT_EQ(t, page_mapcount(pfn_to_page(pte_pfn(entry(p.mm, priv)))), 1);
		KT_EXPECT_EQ(t, page_mapcount(pfn_to_page(pte_pfn(entry(p.mm, priv + P)))), 1);
	}
	ClearPageDirty(shared_page);
	ClearPageReferenced(shared_page);
	KT_EXPECT_EQ(t, page_count(shared_page), 1);
	__free_page(shared_page);
	shared_page = nullptr;
}
