/*
 * Tests of the mapping calls through their system-call entries, on a test
 * address space that process 1 takes as its own for the test: placement
 * and fixed replacement, merging, munmap splits and the mapping-count
 * limit, the heap, the commit charge under each policy, stack growth by a
 * fault below the stack, and the teardown of a whole space.  Pages are
 * touched through the kernel's user copies, so the real fault path runs.
 */
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mm_init.h>
#include <vexor/mman.h>
#include <vexor/percpu_counter.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

/* A fresh space with the processor's layout, live on this thread until the fixture goes. */
struct call_space {
	mm_struct *mm = mm_alloc();

	call_space()
	{
		if (!mm)
			return;
		arch_pick_mmap_layout(mm);
		use_mm(mm);
	}

	~call_space()
	{
		if (!mm)
			return;
		unuse_mm(mm);
		mmput(mm);
	}

	long mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
	{
		return sys_mips_mmap(addr, len, prot, flags, ~0UL, 0);
	}

	/* The mapping that holds addr, or null. */
	vm_area_struct *at(unsigned long addr) __no_thread_safety_because("the test's own space, no other user")
	{
		vm_area_struct *vma = find_vma(mm, addr);
		return vma && vma->vm_start <= addr ? vma : nullptr;
	}

	int map_count() __no_thread_safety_because("the test's own space, no other user") { return mm->map_count; }

	bool poke(unsigned long addr, u32 v) { return copy_to_user(user_ptr<u32>(addr), &v, 4) == 0; }

	pte_t entry(unsigned long addr)
	{
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		return pgd_none(*pgd) ? 0 : *pte_offset_kernel(pgd, addr);
	}
};

bool is_err(long v) { return (unsigned long)v >= (unsigned long)-4095; }

long committed() { return (long)percpu_counter_sum(&vm_committed_as); }

/* Restores a global setting when the test ends, however it ends. */
template <typename T> struct saved {
	T &ref;
	T old;
	explicit saved(T &r) : ref(r), old(r) {}
	~saved() { ref = old; }
};

} // namespace

/* Free hints are honoured, taken ones are not; a fixed mapping replaces exactly what it overlaps. */
KTEST(mmap_calls, placement_hints_and_fixed_replacement, KTEST_STAGE_LATE)
{
	call_space s;
	KT_ASSERT(t, s.mm);
	long a = s.mmap(0, 3 * P, RW, ANON);
	KT_ASSERT(t, !is_err(a) && !(a & (P - 1)));
	vm_area_struct *vma = s.at(a);
	KT_ASSERT(t, vma);
	KT_EXPECT(t, vma->vm_start == (unsigned long)a && vma->vm_end == (unsigned long)a + 3 * P);
	KT_EXPECT_EQ(t, vma->vm_pgoff, (unsigned long)a >> PAGE_SHIFT);
	KT_EXPECT(t, vma->vm_flags & VM_ACCOUNT);

	KT_EXPECT_EQ(t, s.mmap(0x10000000, P, PROT_READ, ANON), 0x10000000L);
	long b = s.mmap(a, P, PROT_READ, ANON);
	KT_EXPECT(t, !is_err(b) && b != a);

	KT_ASSERT(t, s.poke(a + P, 0x11));
	int before = s.map_count();
	KT_EXPECT_EQ(t, s.mmap(a + P, P, PROT_READ, ANON | MAP_FIXED), a + (long)P);
	KT_EXPECT_EQ(t, s.map_count(), before + 2);
	vm_area_struct *lo = s.at(a), *mid = s.at(a + P), *hi = s.at(a + 2 * P);
	KT_ASSERT(t, lo && mid && hi && lo != mid && mid != hi);
	KT_EXPECT(t, lo->vm_end == (unsigned long)a + P && (lo->vm_flags & VM_WRITE));
	KT_EXPECT(t, mid->vm_end == (unsigned long)a + 2 * P && !(mid->vm_flags & VM_WRITE));
	KT_EXPECT(t, (hi->vm_flags & VM_WRITE) && hi->vm_pgoff == ((unsigned long)a >> PAGE_SHIFT) + 2);
	/* The replaced page went with its old mapping: the new one starts empty. */
	KT_EXPECT(t, pte_none(s.entry(a + P)));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 0UL);
}

/* Malformed requests fail with their own error and map nothing. */
KTEST(mmap_calls, malformed_requests_fail, KTEST_STAGE_LATE)
{
	call_space s;
	KT_ASSERT(t, s.mm);
	struct {
		unsigned long len, prot, flags, off;
		bool pages;
		long err;
	} cases[] = {
		{ 0, RW, ANON, 0, false, -EINVAL },
		{ 0xfffff001UL, RW, ANON, 0, false, -ENOMEM },		/* rounds past the top */
		{ 2 * P, RW, ANON, 0xffffffffUL, true, -EOVERFLOW },	/* the page offset wraps */
		{ P, RW, MAP_PRIVATE, 0, false, -EBADF },		/* no descriptor holds a file */
		{ P, RW, ANON | MAP_HUGETLB, 0, false, -EINVAL },
		{ P, RW, MAP_ANONYMOUS, 0, false, -EINVAL },		/* neither shared nor private */
		{ P, RW, ANON, 0x123, false, -EINVAL },			/* unaligned offset */
	};
	int before = s.map_count();
	for (auto &c : cases) {
		long r = c.pages ? sys_mips_mmap2(0, c.len, c.prot, c.flags, ~0UL, c.off)
				 : sys_mips_mmap(0, c.len, c.prot, c.flags, ~0UL, c.off);
		KT_EXPECT_EQ(t, r, c.err);
	}
	KT_EXPECT_EQ(t, s.map_count(), before);
}

/* Consecutive anonymous mappings with equal protection become one; another protection stays apart. */
KTEST(mmap_calls, neighbours_merge, KTEST_STAGE_LATE)
{
	call_space s;
	KT_ASSERT(t, s.mm);
	constexpr unsigned long x = 0x20000000;
	KT_ASSERT(t, s.mmap(x, 2 * P, RW, ANON | MAP_FIXED) == (long)x);
	KT_ASSERT(t, s.mmap(x + 2 * P, 2 * P, RW, ANON | MAP_FIXED) == (long)(x + 2 * P));
	KT_ASSERT(t, s.mmap(x - P, P, RW, ANON | MAP_FIXED) == (long)(x - P));
	vm_area_struct *vma = s.at(x);
	KT_ASSERT(t, vma);
	KT_EXPECT(t, vma->vm_start == x - P && vma->vm_end == x + 4 * P);
	KT_EXPECT_EQ(t, s.map_count(), 1);
	KT_EXPECT_EQ(t, s.mm->total_vm, 5UL);
	KT_ASSERT(t, s.mmap(x + 4 * P, P, PROT_READ, ANON | MAP_FIXED) == (long)(x + 4 * P));
	KT_EXPECT_EQ(t, s.map_count(), 2);
}

/* munmap of a middle range leaves two mappings, or refuses at the count limit; holes are no error. */
KTEST(mmap_calls, munmap_splits_and_respects_the_count_limit, KTEST_STAGE_LATE)
{
	call_space s;
	KT_ASSERT(t, s.mm);
	long a = s.mmap(0, 4 * P, RW, ANON);
	KT_ASSERT(t, !is_err(a));
	for (unsigned long i = 0; i < 4; i++)
		KT_ASSERT(t, s.poke(a + i * P, (u32)i));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 4UL);

	{
		saved<int> limit(sysctl_max_map_count);
		sysctl_max_map_count = s.map_count();
		KT_EXPECT_EQ(t, sys_munmap(a + P, 2 * P), (long)-ENOMEM);
		KT_EXPECT_EQ(t, s.map_count(), 1);
		/* Trimming an end adds no mapping and is allowed at the limit. */
		KT_EXPECT_EQ(t, sys_munmap(a + 3 * P, P), 0L);
	}
	KT_EXPECT_EQ(t, sys_munmap(a + P, P), 0L);
	KT_EXPECT_EQ(t, s.map_count(), 2);
	vm_area_struct *lo = s.at(a), *hi = s.at(a + 2 * P);
	KT_ASSERT(t, lo && hi);
	KT_EXPECT(t, lo->vm_end == (unsigned long)a + P && hi->vm_start == (unsigned long)a + 2 * P);
	KT_EXPECT(t, !s.at(a + P) && !s.at(a + 3 * P));
	KT_EXPECT(t, pte_none(s.entry(a + P)) && pte_present(s.entry(a + 2 * P)));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 2UL);
	KT_EXPECT_EQ(t, s.mm->total_vm, 2UL);

	KT_EXPECT_EQ(t, sys_munmap(0x30000000, 8 * P), 0L);
	KT_EXPECT_EQ(t, sys_munmap(a + 1, P), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_munmap(a, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_munmap(0x7fff0000, 0x10000), (long)-EINVAL);
}

/* A range that empties a whole directory slot takes its page table along; a shared slot keeps it. */
KTEST(mmap_calls, munmap_frees_tables_no_mapping_needs, KTEST_STAGE_LATE)
{
	call_space s;
	KT_ASSERT(t, s.mm);
	constexpr unsigned long x = 0x20000000;
	constexpr unsigned long slot = 1UL << PGDIR_SHIFT;
	KT_ASSERT(t, s.mmap(x, 2 * slot, RW, ANON | MAP_FIXED) == (long)x);
	KT_ASSERT(t, s.poke(x, 1) && s.poke(x + slot - 4, 2) && s.poke(x + slot, 3));
	KT_EXPECT_EQ(t, atomic_read(&s.mm->nr_ptes), 2);
	KT_EXPECT_EQ(t, sys_munmap(x + P, slot - P), 0L);
	/* The first slot still holds the page at x. */
	KT_EXPECT_EQ(t, atomic_read(&s.mm->nr_ptes), 2);
	KT_EXPECT_EQ(t, sys_munmap(x, P), 0L);
	KT_EXPECT_EQ(t, atomic_read(&s.mm->nr_ptes), 1);
	KT_EXPECT(t, pgd_none(s.mm->pgd[x >> PGDIR_SHIFT]));
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 1UL);
}

/* The heap grows and shrinks as one mapping from its (randomised) start, within the data limit. */
KTEST(mmap_calls, brk_grows_shrinks_and_refuses, KTEST_STAGE_LATE)
{
	call_space s;
	KT_ASSERT(t, s.mm);
	s.mm->start_data = 0x00400000;
	s.mm->end_data = 0x00402000;
	s.mm->brk = 0x00402000;
	unsigned long start = arch_randomize_brk(s.mm);
	KT_EXPECT(t, start >= 0x00402000 && start < 0x00402000 + (8UL << 20) && !(start & (P - 1)));
	s.mm->start_brk = s.mm->brk = start;

	KT_EXPECT_EQ(t, sys_brk(start + 3 * P), (long)(start + 3 * P));
	vm_area_struct *heap = s.at(start);
	KT_ASSERT(t, heap);
	KT_EXPECT(t, heap->vm_start == start && heap->vm_end == start + 3 * P && (heap->vm_flags & VM_ACCOUNT));
	KT_ASSERT(t, s.poke(start + 2 * P, 7));
	KT_EXPECT_EQ(t, sys_brk(start + 5 * P), (long)(start + 5 * P));
	KT_EXPECT(t, s.at(start) == heap && heap->vm_end == start + 5 * P && s.map_count() == 1);

	/* Inside the same page only the break moves. */
	KT_EXPECT_EQ(t, sys_brk(start + 5 * P - 8), (long)(start + 5 * P - 8));
	KT_EXPECT_EQ(t, heap->vm_end, start + 5 * P);
	KT_EXPECT_EQ(t, sys_brk(start + P + 10), (long)(start + P + 10));
	KT_EXPECT_EQ(t, heap->vm_end, start + 2 * P);
	KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 0UL);

	unsigned long cur = start + P + 10;
	KT_EXPECT_EQ(t, sys_brk(start - 1), (long)cur);
	/* A page of room must stay above the heap. */
	KT_ASSERT(t, s.mmap(start + 10 * P, P, PROT_READ, ANON | MAP_FIXED) == (long)(start + 10 * P));
	KT_EXPECT_EQ(t, sys_brk(start + 9 * P + 1), (long)cur);
	KT_EXPECT_EQ(t, sys_brk(start + 9 * P), (long)(start + 9 * P));
	KT_EXPECT_EQ(t, sys_brk(cur), (long)cur);
	{
		saved<unsigned long> data(current->signal->rlim[RLIMIT_DATA].rlim_cur);
		current->signal->rlim[RLIMIT_DATA].rlim_cur = 6 * P;
		/* 2 pages of data and 4 of heap fit; one more does not. */
		KT_EXPECT_EQ(t, sys_brk(start + 4 * P), (long)(start + 4 * P));
		KT_EXPECT_EQ(t, sys_brk(start + 4 * P + 1), (long)(start + 4 * P));
	}
}

/* Private writable memory is charged and returned; strict mode refuses what the limit cannot hold. */
KTEST(mmap_calls, commit_charge_follows_policy, KTEST_STAGE_LATE)
{
	call_space s;
	KT_ASSERT(t, s.mm);
	saved<int> policy(sysctl_overcommit_memory);
	saved<unsigned long> kbytes(sysctl_overcommit_kbytes);
	saved<int> ratio(sysctl_overcommit_ratio);
	sysctl_overcommit_memory = OVERCOMMIT_GUESS;

	long base = committed();
	long a = s.mmap(0, 16 * P, RW, ANON);
	KT_ASSERT(t, !is_err(a));
	KT_EXPECT_EQ(t, committed(), base + 16);
	long r = s.mmap(0, 16 * P, PROT_READ, ANON);
	long n = s.mmap(0, 16 * P, RW, ANON | MAP_NORESERVE);
	KT_ASSERT(t, !is_err(r) && !is_err(n));
	KT_EXPECT_EQ(t, committed(), base + 16);
	KT_EXPECT_EQ(t, sys_munmap(a + 4 * P, 4 * P), 0L);
	KT_EXPECT_EQ(t, committed(), base + 12);
	KT_EXPECT_EQ(t, sys_munmap(a, 16 * P), 0L);
	KT_EXPECT_EQ(t, committed(), base);

	sysctl_overcommit_kbytes = 0;
	sysctl_overcommit_ratio = 50;
	KT_EXPECT_EQ(t, vm_commit_limit(), totalram_pages / 2);
	sysctl_overcommit_kbytes = 4096;
	KT_EXPECT_EQ(t, vm_commit_limit(), 1024UL);

	/* Strict mode: a limit of one page is far below what is committed already. */
	sysctl_overcommit_memory = OVERCOMMIT_NEVER;
	sysctl_overcommit_kbytes = 4;
	int maps = s.map_count();
	KT_EXPECT_EQ(t, s.mmap(0, 1000 * P, RW, ANON), (long)-ENOMEM);
	/* No-reserve is not honoured in strict mode. */
	KT_EXPECT_EQ(t, s.mmap(0, 1000 * P, RW, ANON | MAP_NORESERVE), (long)-ENOMEM);
	KT_EXPECT_EQ(t, s.map_count(), maps);
	KT_EXPECT(t, !is_err(s.mmap(0, 1000 * P, PROT_READ, ANON)));
	KT_EXPECT_EQ(t, committed(), base);
}

/* A fault below a stack grows it, unless the page is directly above a mapping that is not a stack. */
KTEST(mmap_calls, stack_grows_by_a_fault_below_it, KTEST_STAGE_LATE)
{
	call_space s;
	KT_ASSERT(t, s.mm);
	constexpr unsigned long st = 0x40000000;
	KT_ASSERT(t, s.mmap(st, 2 * P, RW, ANON | MAP_FIXED | MAP_GROWSDOWN) == (long)st);
	KT_ASSERT(t, s.mmap(st - 2 * P, P, RW, ANON | MAP_FIXED) == (long)(st - 2 * P));
	vm_area_struct *stack = s.at(st);
	KT_ASSERT(t, stack && (stack->vm_flags & VM_GROWSDOWN));
	unsigned long pgoff = stack->vm_pgoff;

	KT_EXPECT(t, !s.poke(st - P + 8, 1));
	KT_EXPECT_EQ(t, stack->vm_start, st);

	KT_EXPECT_EQ(t, sys_munmap(st - 2 * P, P), 0L);
	KT_ASSERT(t, s.mmap(st - 8 * P, P, RW, ANON | MAP_FIXED) == (long)(st - 8 * P));
	KT_EXPECT(t, s.poke(st - P + 8, 2));
	KT_EXPECT(t, stack->vm_start <= st - P && stack->vm_start > st - 8 * P);
	KT_EXPECT_EQ(t, stack->vm_pgoff, pgoff - ((st - stack->vm_start) >> PAGE_SHIFT));
	KT_EXPECT_EQ(t, s.mm->stack_vm, (stack->vm_end - stack->vm_start) >> PAGE_SHIFT);
	KT_EXPECT(t, pte_present(s.entry(st - P)));
}

/* Growing a stack charges only an accounted one: unmapping returns exactly what was charged. */
KTEST(mmap_calls, no_reserve_stack_growth_leaks_no_charge, KTEST_STAGE_LATE)
{
	call_space s;
	KT_ASSERT(t, s.mm);
	saved<int> policy(sysctl_overcommit_memory);
	sysctl_overcommit_memory = OVERCOMMIT_GUESS;
	long base = committed();
	struct {
		unsigned long addr, flags;
		long charged;
	} cases[] = {
		{ 0x40000000, ANON | MAP_FIXED | MAP_GROWSDOWN, 2 },
		{ 0x48000000, ANON | MAP_FIXED | MAP_GROWSDOWN | MAP_NORESERVE, 0 },
	};
	for (auto &c : cases) {
		KT_ASSERT(t, s.mmap(c.addr, 2 * P, RW, c.flags) == (long)c.addr);
		KT_EXPECT_EQ(t, committed(), base + c.charged);
		KT_EXPECT(t, s.poke(c.addr - P + 8, 3));
		vm_area_struct *stack = s.at(c.addr);
		KT_ASSERT(t, stack && stack->vm_start < c.addr);
		unsigned long pages = (stack->vm_end - stack->vm_start) >> PAGE_SHIFT;
		KT_EXPECT_EQ(t, committed(), base + (c.charged ? (long)pages : 0));
		KT_EXPECT_EQ(t, sys_munmap(stack->vm_start, pages * P), 0L);
		KT_EXPECT_EQ(t, committed(), base);
	}
}

/* The last user's drop clears every page, frees every table and returns the commit charge. */
KTEST(mmap_calls, exit_mmap_frees_every_table, KTEST_STAGE_LATE)
{
	long base = committed();
	mm_struct *mm;
	{
		call_space s;
		KT_ASSERT(t, s.mm);
		mm = s.mm;
		mmgrab(mm);
		constexpr unsigned long slot = 1UL << PGDIR_SHIFT;
		long a = s.mmap(0x10000000, 3 * slot, RW, ANON | MAP_FIXED);
		long b = s.mmap(0x50000000, P, RW, ANON | MAP_FIXED);
		KT_ASSERT(t, a == 0x10000000 && b == 0x50000000);
		for (unsigned long i = 0; i < 3; i++)
			KT_ASSERT(t, s.poke(0x10000000 + i * slot + 4 * P, 1));
		KT_ASSERT(t, s.poke(0x50000000, 1));
		KT_EXPECT_EQ(t, atomic_read(&mm->nr_ptes), 4);
		KT_EXPECT_EQ(t, committed(), base + (long)(3 * slot / P + 1));
	}
	KT_EXPECT_EQ(t, atomic_read(&mm->nr_ptes), 0);
	KT_EXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0UL);
	bool empty = true;
	for (unsigned long i = 0; i < USER_PTRS_PER_PGD; i++)
		empty &= pgd_none(mm->pgd[i]);
	KT_EXPECT(t, empty);
	KT_EXPECT_EQ(t, committed(), base);
	mmdrop(mm);
}

namespace {

unsigned long placed_at;

unsigned long own_placement(struct file *, unsigned long, unsigned long, unsigned long, unsigned long)
{
	return placed_at;
}

} // namespace

/* A file's own placement decides, and its answer is checked like the space's; other files use the space's. */
KTEST(mmap_calls, a_files_own_placement_is_used_and_checked, KTEST_STAGE_LATE)
{
	call_space s;
	KT_ASSERT(t, s.mm);
	static const struct file_operations placing = { .get_unmapped_area = own_placement };
	static const struct file_operations plain = {};
	static struct file f;
	f.f_op = &placing;
	const struct {
		unsigned long answer, result;
	} cases[] = {
		{ 0x12340000, 0x12340000 },
		{ 0x12340004, (unsigned long)-EINVAL },		/* not page aligned */
		{ 0x7fff7000, (unsigned long)-ENOMEM },		/* runs past the user space */
		{ (unsigned long)-ENODEV, (unsigned long)-ENODEV },
	};
	for (const auto &c : cases) {
		placed_at = c.answer;
		KT_EXPECT_EQ(t, get_unmapped_area(&f, 0, 2 * P, 0, MAP_SHARED), c.result);
	}
	f.f_op = &plain;
	placed_at = 0x12340000;
	unsigned long addr = get_unmapped_area(&f, 0, 2 * P, 0, MAP_PRIVATE);
	KT_EXPECT(t, !is_err((long)addr) && addr != placed_at);
}
