/*
 * Special mappings: a fixed array of kernel pages mapped into a user
 * space, such as the signal-return page.  The private data is either the
 * bare null-terminated page array or a descriptor with a name; the fault
 * hands out the array's page for the offset, and a hole past the end of
 * the array is a bus error.
 */
#include <vexor/errno.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/page-flags.h>
#include <vexor/slab.h>

namespace {

void special_mapping_close(struct vm_area_struct *) {}

const char *special_mapping_name(struct vm_area_struct *vma)
{
	return static_cast<const struct special_mapping_desc *>(vma->vm_private_data)->name;
}

int serve_page(struct page **pages, struct vm_area_struct *vma, struct vm_fault *vmf)
{
	unsigned long pgoff = vmf->pgoff - vma->vm_pgoff;
	for (; pgoff && *pages; pgoff--)
		pages++;
	if (!*pages)
		return VM_FAULT_SIGBUS;
	get_page(*pages);
	vmf->page = *pages;
	return 0;
}

int legacy_special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	return serve_page(static_cast<struct page **>(vma->vm_private_data), vma, vmf);
}

int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	return serve_page(static_cast<const struct special_mapping_desc *>(vma->vm_private_data)->pages, vma, vmf);
}

constexpr struct vm_operations_struct legacy_special_mapping_vmops = {
	.close = special_mapping_close,
	.fault = legacy_special_mapping_fault,
};

constexpr struct vm_operations_struct special_mapping_vmops = {
	.close = special_mapping_close,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						 unsigned long vm_flags, void *priv,
						 const struct vm_operations_struct *ops)
	__requires(mm->mmap_sem)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return ERR_PTR<struct vm_area_struct>(-ENOMEM);
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = ops;
	vma->vm_private_data = priv;
	int ret = insert_vm_struct(mm, vma);
	if (ret) {
		vm_area_free(vma);
		return ERR_PTR<struct vm_area_struct>(ret);
	}
	mm->total_vm += len >> PAGE_SHIFT;
	return vma;
}

} // namespace

extern "C" {

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long vm_flags, const struct special_mapping_desc *spec)
	__requires(mm->mmap_sem)
{
	return __install_special_mapping(mm, addr, len, vm_flags, const_cast<struct special_mapping_desc *>(spec),
					 &special_mapping_vmops);
}

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
			    struct page **pages)
	__requires(mm->mmap_sem)
{
	struct vm_area_struct *vma =
		__install_special_mapping(mm, addr, len, vm_flags, pages, &legacy_special_mapping_vmops);
	return IS_ERR(vma) ? (int)PTR_ERR(vma) : 0;
}

} // extern "C"
