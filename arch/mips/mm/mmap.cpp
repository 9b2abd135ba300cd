/*
 * The layout of a user address space: where new mappings go (top-down
 * below the stack gap, or bottom-up from a third of the space), aligned
 * to the data cache's colour for shared and file mappings so that every
 * view of a page shares its cache lines; the randomisation of the
 * mapping base and of the heap start; and the test of kernel addresses.
 * Relies on the free-range searches of the mapping tree.
 */
#include <asm/cacheflush.h>
#include <asm/page.h>

#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/random.h>
#include <vexor/sched.h>
#include <vexor/signal.h>

extern "C" {
/* sysctl vm.legacy_va_layout: bottom-up placement for every new space. */
int sysctl_legacy_va_layout;
}

namespace {

constexpr unsigned long MAP_SHARED = 0x01;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned int ADDR_COMPAT_LAYOUT = 0x0200000u;	/* personality: the legacy layout */
constexpr unsigned int RLIMIT_STACK_NR = 3;

/* The legacy base, a third of the way up; and the bounds of the gap kept for the stack. */
constexpr unsigned long TASK_UNMAPPED_BASE = (TASK_SIZE / 3 + PAGE_SIZE - 1) & PAGE_MASK;
constexpr unsigned long MIN_GAP = 128UL << 20;
constexpr unsigned long MAX_GAP = TASK_SIZE / 6 * 5;
static_assert(TASK_UNMAPPED_BASE == 0x2aaa8000UL && MAX_GAP == 0x6aaa4000UL);

enum class mmap_dir { up, down };

inline unsigned long page_align(unsigned long addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }

/* addr taken up to a colour boundary, plus the colour of the file offset. */
inline unsigned long colour_align(unsigned long addr, unsigned long pgoff)
{
	return ((addr + shm_align_mask) & ~shm_align_mask) + ((pgoff << PAGE_SHIFT) & shm_align_mask);
}

bool mmap_is_legacy()
{
	return (current->personality & ADDR_COMPAT_LAYOUT) ||
	       task_rlimit(current, RLIMIT_STACK_NR) == RLIM_INFINITY || sysctl_legacy_va_layout;
}

unsigned long mmap_base(unsigned long rnd)
{
	unsigned long gap = task_rlimit(current, RLIMIT_STACK_NR);
	if (gap < MIN_GAP)
		gap = MIN_GAP;
	else if (gap > MAX_GAP)
		gap = MAX_GAP;
	return page_align(TASK_SIZE - gap - rnd);
}

unsigned long get_unmapped_area_common(struct file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
				       unsigned long flags, mmap_dir dir)
	__no_thread_safety_because("the mapping calls hold the current space's mmap_sem for writing")
{
	struct mm_struct *mm = current->mm;
	if (len > TASK_SIZE)
		return -ENOMEM;

	if (flags & MAP_FIXED) {
		/* Even a fixed mapping stays below the user limit. */
		if (addr > TASK_SIZE - len)
			return -EINVAL;
		/* A shared mapping must keep the file's colour. */
		if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & shm_align_mask))
			return -EINVAL;
		return addr;
	}

	const bool do_colour_align = filp || (flags & MAP_SHARED);
	if (addr) {
		addr = do_colour_align ? colour_align(addr, pgoff) : page_align(addr);
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (addr <= TASK_SIZE - len && (!vma || addr + len <= vma->vm_start))
			return addr;
	}

	struct vm_unmapped_area_info info = {};
	info.length = len;
	info.align_mask = do_colour_align ? (PAGE_MASK & shm_align_mask) : 0;
	info.align_offset = pgoff << PAGE_SHIFT;
	if (dir == mmap_dir::down) {
		info.flags = VM_UNMAPPED_AREA_TOPDOWN;
		info.low_limit = PAGE_SIZE;
		info.high_limit = mm->mmap_base;
		addr = vm_unmapped_area(&info);
		if (!(addr & ~PAGE_MASK))
			return addr;
		/* No room below the base: the space above it may still have some. */
	}
	info.flags = 0;
	info.low_limit = mm->mmap_base;
	info.high_limit = TASK_SIZE;
	return vm_unmapped_area(&info);
}

} // namespace

extern "C" {

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags)
{
	return get_unmapped_area_common(filp, addr, len, pgoff, flags, mmap_dir::up);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags)
{
	return get_unmapped_area_common(filp, addr, len, pgoff, flags, mmap_dir::down);
}

/* Up to 16 MiB less a page, in pages. */
unsigned long arch_mmap_rnd(void)
{
	return (static_cast<unsigned long>(get_random_int()) & 0xfffUL) << PAGE_SHIFT;
}

void arch_pick_mmap_layout(struct mm_struct *mm)
{
	unsigned long random_factor = 0;
	if (current->flags & PF_RANDOMIZE)
		random_factor = arch_mmap_rnd();

	if (mmap_is_legacy()) {
		mm->mmap_base = TASK_UNMAPPED_BASE + random_factor;
		mm->get_unmapped_area = arch_get_unmapped_area;
	} else {
		mm->mmap_base = mmap_base(random_factor);
		mm->get_unmapped_area = arch_get_unmapped_area_topdown;
	}
}

/* The heap starts up to 8 MiB less a page above the program's end. */
unsigned long arch_randomize_brk(struct mm_struct *mm)
{
	unsigned long rnd = (static_cast<unsigned long>(get_random_int()) & 0x7ffUL) << PAGE_SHIFT;
	unsigned long ret = page_align(mm->brk + rnd);
	if (ret < mm->brk)
		return mm->brk;
	return ret;
}

int __virt_addr_valid(const volatile void *kaddr)
{
	return pfn_valid(__pa(const_cast<const void *>(kaddr)) >> PAGE_SHIFT);
}

} // extern "C"
