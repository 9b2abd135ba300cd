/*
 * I/O remapping.  The SoC's register window and the rest of the low 1 GiB
 * are reached through the unmapped segments (plat_ioremap); any other
 * range is mapped through kernel page tables in an I/O area of the
 * vmalloc window, after the checks that protect RAM in use.  Relies on
 * the page descriptors, the end of low memory (high_memory), the virtual
 * areas (vmalloc.h) and the kernel page tables.
 */
#include <asm/ioremap.h>

#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/printk.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/slab.h>
#include <vexor/vmalloc.h>
#include <asm/cacheflush.h>
#include <asm/smp.h>
#include <asm/page.h>
#include <asm/pgtable.h>

namespace {

constexpr unsigned long reg_window_start = 0x10000000UL;
constexpr unsigned long reg_window_end = 0x20000000UL;
constexpr unsigned long low_1g_end = 0x40000000UL;
constexpr unsigned long kseg0 = 0x80000000UL;

/* Present, read, write, accessed, modified, global, valid, dirty. */
constexpr unsigned long io_pte_bits = 0xffUL;

int remap_area_pages(unsigned long address, phys_addr_t phys, unsigned long size, unsigned long flags)
{
	unsigned long end = address + size;
	unsigned long pfn = phys >> PAGE_SHIFT;

	if (flush_cache_all)
		flush_cache_all();
	BUG_ON(address >= end);
	pgd_t *pgd = pgd_offset_k(address);
	while (address != end) {
		pte_t *pte = pte_alloc_kernel(pgd, address);
		if (!pte)
			return -ENOMEM;
		unsigned long next = (address + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1);
		if (next - 1 >= end - 1)
			next = end;
		for (; address != next; address += PAGE_SIZE, pte++, pfn++) {
			if (!pte_none(*pte)) {
				printk("remap_area_pte: page already exists\n");
				BUG();
			}
			set_pte(pte, (pfn << PFN_SHIFT) | flags);
		}
		pgd++;
	}
	flush_tlb_all();
	return 0;
}

} // namespace

extern "C" unsigned long plat_ioremap(phys_addr_t phys, unsigned long size, unsigned long attr)
{
	if (!size || phys + size - 1 < phys || phys > low_1g_end)
		return 0;
	unsigned long last = phys + size - 1;
	if (phys >= reg_window_start && last < reg_window_end &&
	    (attr == _CACHE_UNCACHED || attr == _CACHE_CACHABLE_NONCOHERENT))
		return phys + kseg0;
	if (last < low_1g_end && attr == _CACHE_CACHABLE_NONCOHERENT)
		return phys + kseg0;
	return 0;
}

extern "C" int plat_iounmap(const volatile void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	return a >= kseg0 && a < 0xC0000000UL;
}

extern "C" void *__ioremap(phys_addr_t phys, unsigned long size, unsigned long attr)
{
	if (!size || phys + size - 1 < phys)
		return nullptr;

	/* Never a second mapping of RAM the page allocator may hand out. */
	if (high_memory && phys < __pa(high_memory)) {
		for (unsigned long pfn = phys >> PAGE_SHIFT; pfn <= (phys + size - 1) >> PAGE_SHIFT; pfn++)
			if (!PageReserved(pfn_to_page(pfn)))
				return nullptr;
	}

	unsigned long offset = phys & ~PAGE_MASK;
	phys_addr_t start = phys & PAGE_MASK;
	unsigned long length = ((phys + size + PAGE_SIZE - 1) & PAGE_MASK) - start;

	struct vm_area *area = get_vm_area(length, VM_IOREMAP);
	if (!area)
		return nullptr;
	area->phys_addr = start;
	unsigned long vaddr = reinterpret_cast<unsigned long>(area->addr);
	if (remap_area_pages(vaddr, start, length, attr | io_pte_bits)) {
		vunmap(area->addr);
		return nullptr;
	}
	return reinterpret_cast<void *>(vaddr + offset);
}

extern "C" void __iounmap(const volatile void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a >= kseg0 && a < 0xA0000000UL)
		return;
	struct vm_area *p = remove_vm_area(reinterpret_cast<void *>(a & PAGE_MASK));
	if (!p)
		printk(KERN_ERR "iounmap: bad address %p\n", const_cast<void *>(addr));
	kfree(p);
}
