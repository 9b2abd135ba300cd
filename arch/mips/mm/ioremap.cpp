/*
 * I/O remapping.  The SoC's register window and the rest of the low 1 GiB
 * are reached through the unmapped segments (plat_ioremap); any other
 * range would be mapped through kernel page tables in a virtual area of
 * the vmalloc range.  This system has no virtual-area allocator yet, so
 * __ioremap refuses every range that would need one, after the checks
 * that protect RAM in use.  Relies on the page descriptors and the end of
 * low memory (high_memory).
 */
#include <asm/ioremap.h>

#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/printk.h>
#include <asm/page.h>
#include <asm/pgtable.h>

namespace {

constexpr unsigned long reg_window_start = 0x10000000UL;
constexpr unsigned long reg_window_end = 0x20000000UL;
constexpr unsigned long low_1g_end = 0x40000000UL;
constexpr unsigned long kseg0 = 0x80000000UL;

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

	/* The mapping needs a virtual area, and there is no allocator of those. */
	return nullptr;
}

extern "C" void __iounmap(const volatile void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (a >= kseg0 && a < 0xA0000000UL)
		return;
	/* No virtual area was ever handed out, so none matches. */
	printk(KERN_ERR "iounmap: bad address %p\n", const_cast<void *>(addr));
}
