/*
 * Services of the user virtual-memory layer that vmalloc calls but whose
 * owner is not in the tree yet: putting a kernel page into a user
 * mapping.  Declared with the owner's name; the stand-in in
 * pending_mm.cpp reports and stops until the owner replaces it.  The
 * declaration goes when the owner's header lands.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct page;
struct vm_area_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* Maps page at the user address addr of vma; 0 or a negative error. */
[[nodiscard]] int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);

#ifdef CONFIG_KTEST
/* A test's stand-in for the stand-in, so that the callers' loops can be followed. */
extern int (*pending_vm_insert_page_hook)(struct vm_area_struct *vma, unsigned long addr, struct page *page);
#endif

#ifdef __cplusplus
}
#endif
