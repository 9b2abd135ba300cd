/*
 * The generic cache entry points: the pointers every caller goes through,
 * which cpu_cache_init fills with the core's operations (c-vtrlstb.cpp) on
 * each CPU as it starts, the colour mask and the cache attribute of
 * ordinary mappings, and the page protection map filled from that
 * attribute.  Null until the set-up has run on the boot CPU.
 */
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <vexor/init.h>
#include "c-vtrlstb.h"

extern "C" {

void (*flush_cache_all)(void);
void (*__flush_cache_all)(void);
void (*flush_cache_mm)(struct mm_struct *mm);
void (*flush_cache_range)(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void (*flush_cache_page)(struct vm_area_struct *vma, unsigned long page, unsigned long pfn);
void (*flush_icache_range)(unsigned long start, unsigned long end);
void (*local_flush_icache_range)(unsigned long start, unsigned long end);
void (*__flush_cache_vmap)(void);
void (*__flush_cache_vunmap)(void);
void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
void (*flush_cache_sigtramp)(unsigned long addr);
void (*flush_icache_all)(void);
void (*local_flush_data_cache_page)(void *addr);
void (*flush_data_cache_page)(unsigned long addr);
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
void (*_dma_cache_wback)(unsigned long start, unsigned long size);
void (*_dma_cache_inv)(unsigned long start, unsigned long size);

unsigned long shm_align_mask = 0xfff;
unsigned long _page_cachable_default;

void cache_noop(void) {}

}

namespace {

constexpr unsigned long pte_present = 0x1, pte_read = 0x2, pte_write = 0x4;

/*
 * Without read/execute inhibit a readable page must be present, and the
 * no-access entries (0 and 8) keep the attribute 3 marker.
 */
void setup_protection_map()
{
	if (!&protection_map)
		return;
	const unsigned long c = _page_cachable_default;
	const cpuinfo_mips &cpu = cpu_data[0];
	const bool rixi = (cpu.options & MIPS_CPU_RIXI) && !(cpu.isa_level & MIPS_CPU_ISA_64BIT);
	for (unsigned int i = 0; i < 16; i++) {
		bool writable = i == 10 || i == 11 || i == 14 || i == 15;
		if (rixi)
			protection_map[i] = c | pte_present | (writable ? pte_write : 0);
		else if (i == 0 || i == 8)
			protection_map[i] = 0x301;
		else
			protection_map[i] = c | pte_present | pte_read | (writable ? pte_write : 0);
	}
}

} // namespace

extern "C" void cpu_cache_init(void)
{
	if (cpu_data[0].options & MIPS_CPU_4K_CACHE)
		r4k_cache_init();
	setup_protection_map();
}
