/*
 * The signal-return page.  init_vdso writes the two trampolines a signal
 * handler returns into (li v0, call; syscall, for sigreturn at offset 0
 * and rt_sigreturn at offset 8) into one page at boot; every exec maps
 * that same page into the new address space as a special mapping,
 * readable and executable, near the top of the user window.
 *
 * The page is part of the kernel image rather than taken from the page
 * allocator: an allocated page may lie in RAM that the boot's "mem="
 * options declare but that is not there (on the emulator board, memory
 * at 0x20000000), and nothing must write to it before it is needed.
 */
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/uasm.h>
#include <asm/vdso.h>
#include <vexor/errno.h>
#include <vexor/mmzone.h>
#include <vexor/init.h>
#include <vexor/mm.h>
#include <vexor/mm_types.h>
#include <vexor/random.h>
#include <vexor/sched.h>
#include <vexor/string.h>

namespace {

constexpr unsigned int reg_zero = 0, reg_v0 = 2;
constexpr long nr_sigreturn = 4119, nr_rt_sigreturn = 4193;
constexpr unsigned int pf_randomize = 0x00400000u;

alignas(PAGE_SIZE) u32 vdso_text[PAGE_SIZE / sizeof(u32)];
/* The special mapping's page array, ended by a null entry. */
constinit struct page *vdso_pages[2] = { nullptr, nullptr };

void install_trampoline(u32 *at, long nr)
{
	uasm_i_addiu(&at, reg_v0, reg_zero, nr);
	uasm_i_syscall(&at, 0);
}

} // namespace

extern "C" {

static int __init init_vdso(void)
{
	vdso_pages[0] = virt_to_page(vdso_text);
	memset(vdso_text, 0, sizeof(vdso_text));
	install_trampoline(vdso_text, nr_sigreturn);
	install_trampoline(vdso_text + 2, nr_rt_sigreturn);
	/* User space sees the page at another colour: the words must be in memory. */
	flush_data_cache_page(reinterpret_cast<unsigned long>(vdso_text));
	return 0;
}
subsys_initcall(init_vdso);

int arch_setup_additional_pages(struct binprm *, int)
	__no_thread_safety_because("exec holds the current space's mmap_sem for writing")
{
	struct mm_struct *mm = current->mm;
	unsigned long addr = VDSO_BASE_HINT;
	if (current->flags & pf_randomize)
		addr += (unsigned long)(get_random_int() & 0xfff) << PAGE_SHIFT;
	/* Only a hint: the search takes any free page when it is not. */
	addr = get_unmapped_area(nullptr, addr, PAGE_SIZE, 0, 0);
	if (IS_ERR_VALUE(addr))
		return (int)addr;

	int ret = install_special_mapping(mm, addr, PAGE_SIZE, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
					  vdso_pages);
	if (ret)
		return ret;
	mm->context.vdso = addr;
	return 0;
}

const char *arch_vma_name(struct vm_area_struct *vma)
{
	if (vma->vm_mm && vma->vm_mm->context.vdso && vma->vm_start == vma->vm_mm->context.vdso)
		return "[vdso]";
	return nullptr;
}

} // extern "C"
