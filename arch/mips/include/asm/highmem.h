/*
 * Temporary kernel mappings of user pages at the user address's cache
 * colour, and the copies between kernel and another process's pages built
 * on them (copy-on-write, debugger access).  A colour-matched alias lets
 * the kernel touch a page that user space maps without creating a second
 * cache colour for it.  The mappings are per CPU, live with page faults
 * disabled and nest: release them in reverse order.
 */
#pragma once

#include <vexor/types.h>
#include <asm/fixmap.h>

struct page;
struct vm_area_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* Maps page at the slot of user_addr's colour with page-table bits prot; the slot's address. */
void *__kmap_pgprot(struct page *page, unsigned long user_addr, unsigned long prot);
/* The same with the ordinary cache attribute and every permission bit. */
void *kmap_coherent(struct page *page, unsigned long user_addr);
/* Releases the most recent mapping of this CPU. */
void kunmap_coherent(void);

void copy_user_highpage(struct page *to, struct page *from, unsigned long user_addr,
			struct vm_area_struct *vma);
void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long user_addr,
		       void *dst, const void *src, unsigned long len);
void copy_from_user_page(struct vm_area_struct *vma, struct page *page, unsigned long user_addr,
			 void *dst, const void *src, unsigned long len);

#ifdef __cplusplus
}
#endif
