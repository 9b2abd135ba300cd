/*
 * The signal-return page: one page of two trampolines (offset 0 calls
 * sigreturn, offset 8 rt_sigreturn), made at boot and mapped read-only
 * and executable into every address space at exec, where
 * mm->context.vdso records it.
 */
#pragma once

struct binprm;
struct vm_area_struct;

#define VDSO_BASE_HINT		0x7fff7000UL	/* one page below the stack top */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Maps the page into the current task's space; mmap_sem held for writing.
 * 0, or the error of the free-range search or of the insertion.
 */
int arch_setup_additional_pages(struct binprm *bprm, int uses_interp);
/* "[vdso]" for the mapping of the page, else null. */
const char *arch_vma_name(struct vm_area_struct *vma);

#ifdef __cplusplus
}
#endif
