/*
 * Tests of the address-space layout: where the two free-range methods
 * place fixed, hinted and searched mappings, with the cache-colour
 * alignment of shared mappings on a cache whose way spans four pages; the
 * layout chosen from the stack limit, the personality and the legacy
 * setting; the heap's random start; the kernel-address test.
 */
#include <asm/cacheflush.h>
#include <asm/page.h>

#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/sched.h>
#include <vexor/signal.h>

namespace {

constexpr unsigned long MAP_SHARED = 0x01, MAP_PRIVATE = 0x02, MAP_FIXED = 0x10;
constexpr unsigned long colour_mask = 0x3fff;

/* A space with mappings at the given ranges, live on this thread; the colour mask widened meanwhile. */
struct layout_space {
	mm_struct *mm = mm_alloc();
	unsigned long saved_mask = shm_align_mask;
	bool ok = mm != nullptr;

	template <int N>
	explicit layout_space(const unsigned long (&ranges)[N][2])
	{
		if (!ok)
			return;
		down_write(&mm->mmap_sem);
		for (const auto &r : ranges) {
			unsigned long start = r[0], end = r[1];
			vm_area_struct *vma = vm_area_alloc(mm);
			if (!vma) {
				ok = false;
				break;
			}
			vma->vm_start = start;
			vma->vm_end = end;
			vma->vm_flags = VM_READ | VM_MAYREAD;
			if (insert_vm_struct(mm, vma)) {
				vm_area_free(vma);
				ok = false;
			}
		}
		up_write(&mm->mmap_sem);
		use_mm(mm);
		shm_align_mask = colour_mask;
	}

	~layout_space()
	{
		shm_align_mask = saved_mask;
		if (!mm)
			return;
		unuse_mm(mm);
		mmput(mm);
	}

	unsigned long place(bool topdown, bool file, unsigned long addr, unsigned long len, unsigned long pgoff,
			    unsigned long flags)
		__no_thread_safety_because("the test's own space, no other user")
	{
		struct file *f = file ? reinterpret_cast<struct file *>(1) : nullptr;
		down_write(&mm->mmap_sem);
		unsigned long r = topdown ? arch_get_unmapped_area_topdown(f, addr, len, pgoff, flags)
					  : arch_get_unmapped_area(f, addr, len, pgoff, flags);
		up_write(&mm->mmap_sem);
		return r;
	}
};

} // namespace

KTEST(layout, placement_of_fixed_hinted_and_searched_mappings, KTEST_STAGE_LATE)
{
	/* Taken: [0x10000000, 0x10010000) and [0x6f000000, 0x70000000); the top-down base is 0x70000000. */
	static constexpr unsigned long taken[][2] = { { 0x10000000, 0x10010000 }, { 0x6f000000, 0x70000000 } };
	layout_space s(taken);
	KT_ASSERT(t, s.ok);
	s.mm->mmap_base = 0x70000000;

	static constexpr struct {
		const char *what;
		bool topdown, file;
		unsigned long addr, len, pgoff, flags, want;
	} cases[] = {
		{ "fixed, whole space", true, false, 0, TASK_SIZE, 0, MAP_FIXED | MAP_PRIVATE, 0 },
		{ "fixed, one page too far", true, false, 4096, TASK_SIZE, 0, MAP_FIXED | MAP_PRIVATE, (unsigned long)-EINVAL },
		{ "too long", false, false, 0, TASK_SIZE + 4096, 0, MAP_PRIVATE, (unsigned long)-ENOMEM },
		{ "fixed shared, off colour", true, false, 0x20001000, 4096, 0, MAP_FIXED | MAP_SHARED, (unsigned long)-EINVAL },
		{ "fixed shared, the file's colour", true, false, 0x20003000, 4096, 3, MAP_FIXED | MAP_SHARED,
		  0x20003000 },
		{ "fixed private, any page", true, false, 0x20001000, 4096, 0, MAP_FIXED | MAP_PRIVATE, 0x20001000 },
		{ "free hint, page aligned up", false, false, 0x20000010, 8192, 0, MAP_PRIVATE, 0x20001000 },
		{ "free hint of a file, colour aligned", false, true, 0x20001000, 8192, 1, MAP_PRIVATE, 0x20005000 },
		{ "hint into a mapping: searched top-down", true, false, 0x1000f000, 8192, 0, MAP_PRIVATE,
		  0x6effe000 },
		{ "shared, searched top-down at the colour", true, false, 0, 8192, 1, MAP_SHARED, 0x6effd000 },
		{ "searched bottom-up from the base", false, false, 0, 8192, 0, MAP_PRIVATE, 0x70000000 },
		{ "hint above the limit: searched", false, false, 0x7fff7000, 8192, 0, MAP_PRIVATE, 0x70000000 },
	};
	for (const auto &c : cases) {
		unsigned long got = s.place(c.topdown, c.file, c.addr, c.len, c.pgoff, c.flags);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %#lx, expected %#lx", c.what, got, c.want);
	}

	/* No room below a low base: top-down falls back to the search above it. */
	s.mm->mmap_base = 0x3000;
	KT_EXPECT_EQ(t, s.place(true, false, 0, 0x4000, 0, MAP_PRIVATE), 0x3000UL);
}

KTEST(layout, layout_follows_stack_limit_personality_and_setting, KTEST_STAGE_LATE)
{
	mm_struct *mm = mm_alloc();
	KT_ASSERT(t, mm);
	struct rlimit *stack = &current->signal->rlim[3];
	const struct rlimit saved = *stack;
	const unsigned int saved_flags = current->flags, saved_pers = current->personality;
	current->flags &= ~0x00400000u;

	static constexpr struct {
		unsigned long limit;
		unsigned int personality;
		int legacy;
		unsigned long base;
		bool topdown;
	} cases[] = {
		{ 1UL << 30, 0, 0, TASK_SIZE - 0x40000000, true },
		{ 4UL << 20, 0, 0, TASK_SIZE - (128UL << 20), true },
		{ 0x7ffff000, 0, 0, TASK_SIZE - 0x6aaa4000, true },
		{ RLIM_INFINITY, 0, 0, 0x2aaa8000, false },
		{ 8UL << 20, 0x0200000, 0, 0x2aaa8000, false },
		{ 8UL << 20, 0, 1, 0x2aaa8000, false },
	};
	for (const auto &c : cases) {
		stack->rlim_cur = c.limit;
		current->personality = c.personality;
		sysctl_legacy_va_layout = c.legacy;
		arch_pick_mmap_layout(mm);
		KT_EXPECT_EQ(t, mm->mmap_base, c.base);
		KT_EXPECT(t, mm->get_unmapped_area == (c.topdown ? arch_get_unmapped_area_topdown : arch_get_unmapped_area));
	}
	sysctl_legacy_va_layout = 0;
	current->personality = saved_pers;

	/* Randomised: up to 16 MiB less a page below the fixed base, in pages. */
	stack->rlim_cur = 8UL << 20;
	current->flags |= 0x00400000u;
	bool moved = false;
	for (int i = 0; i < 16; i++) {
		arch_pick_mmap_layout(mm);
		unsigned long top = TASK_SIZE - (128UL << 20);
		KT_EXPECT(t, mm->mmap_base <= top && mm->mmap_base > top - (16UL << 20));
		KT_EXPECT_EQ(t, mm->mmap_base & ~PAGE_MASK, 0UL);
		moved |= mm->mmap_base != top;
	}
	KT_EXPECT(t, moved);
	current->flags = saved_flags;
	*stack = saved;
	mmput(mm);
}

KTEST(layout, heap_start_randomised_without_wrapping, KTEST_STAGE_LATE)
{
	mm_struct *mm = mm_alloc();
	KT_ASSERT(t, mm);
	mm->brk = 0x10000800;
	for (int i = 0; i < 16; i++) {
		unsigned long b = arch_randomize_brk(mm);
		KT_EXPECT(t, b >= 0x10001000 && b < 0x10000800 + (8UL << 20) + PAGE_SIZE);
		KT_EXPECT_EQ(t, b & ~PAGE_MASK, 0UL);
	}
	/* A start whose offset would wrap stays where it was. */
	mm->brk = 0xfffff800;
	KT_EXPECT_EQ(t, arch_randomize_brk(mm), 0xfffff800UL);
	mmput(mm);

	static int object;
	KT_EXPECT_EQ(t, __virt_addr_valid(&object), 1);
	KT_EXPECT_EQ(t, __virt_addr_valid(reinterpret_cast<void *>(0xa0000000)), 0);
}
