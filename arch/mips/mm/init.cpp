/*
 * Processor-side memory set-up: the kernel page directory and the zone
 * sizes handed to the page allocator (paging_init), the release of boot
 * memory to the buddy allocator with the zero page and the memory report
 * (mem_init), the memory accessibility attribute registers, the RAM test
 * of the boot memory map and the "noxpa" option.  Relies on the boot
 * allocator, the zone set-up (mm_init.h), the boot memory map and the
 * CPU's option bits.
 */
#include <asm/pgtable.h>

#include <vexor/bootmem.h>
#include <vexor/bug.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/mm_init.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/page.h>

extern "C" {
alignas(PAGE_SIZE) pgd_t swapper_pg_dir[PTRS_PER_PGD];
alignas(PAGE_SIZE) pte_t invalid_pte_table[PTRS_PER_PTE];
unsigned long empty_zero_page;
unsigned long zero_page_mask;
void *high_memory;
unsigned long max_mapnr;
}

namespace {

inline void write_maar_index(unsigned int v)
{
	__asm__ __volatile__(".set push\n.set mips32r2\nmtc0 %0, $17, 2\nehb\n.set pop" : : "r"(v));
}

inline unsigned int read_maar_index()
{
	unsigned int v;
	__asm__ __volatile__(".set push\n.set mips32r2\nmfc0 %0, $17, 2\n.set pop" : "=r"(v));
	return v;
}

inline void write_maar(unsigned int v)
{
	__asm__ __volatile__(".set push\n.set mips32r2\nmtc0 %0, $17, 1\nehb\n.set pop" : : "r"(v));
}

/* Keeps the platform's attribute pairs and clears every other register. */
void maar_init()
{
	write_maar_index(~0u);
	unsigned int num_maars = read_maar_index() + 1;
	if (num_maars & 1) {
		WARN(true, "Detected %u MAARs, expected an even number\n", num_maars);
		num_maars--;
	}
	unsigned int used = static_cast<unsigned int>(platform_maar_init(num_maars / 2)) * 2;
	for (unsigned int i = used; i < num_maars; i++) {
		write_maar_index(i);
		write_maar(0);
	}
}

/* "noxpa": there are no extended physical addresses to turn off. */
int __init xpa_disable(char *)
{
	return 1;
}
__setup("noxpa", xpa_disable);

} // namespace

/* The first 512 entries of a directory page point at the empty table. */
extern "C" void pgd_init(unsigned long page)
{
	unsigned long *p = reinterpret_cast<unsigned long *>(page);
	unsigned long entry = reinterpret_cast<unsigned long>(invalid_pte_table);
	unsigned long *end = p + PTRS_PER_PGD / 2;
	while (p < end) {
		for (int i = 0; i < 8; i++)
			p[i] = entry;
		p += 8;
	}
}

/* The fixed mappings need no page tables in this configuration. */
extern "C" void __init pagetable_init(void)
{
	pgd_init(reinterpret_cast<unsigned long>(swapper_pg_dir));
	pgd_init(reinterpret_cast<unsigned long>(swapper_pg_dir + PTRS_PER_PGD / 2));
}

extern "C" void __init paging_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};

	pagetable_init();
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	free_area_init_nodes(max_zone_pfns);
}

extern "C" int platform_maar_init(unsigned int num_pairs)
{
	return 0;
}

extern "C" void __init setup_zero_pages(void)
{
	unsigned int order = (cpu_data[0].options & MIPS_CPU_VCE) ? 3 : 0;

	empty_zero_page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
	if (!empty_zero_page)
		panic("Oh boy, that early out of memory?");

	struct page *page = virt_to_page(reinterpret_cast<void *>(empty_zero_page));
	split_page(page, order);
	for (unsigned int i = 0; i < (1u << order); i++, page++) {
		SetPageReserved(page);
		adjust_managed_page_count(page, -1);
	}
	zero_page_mask = ((PAGE_SIZE << order) - 1) & PAGE_MASK;
}

extern "C" void __init mem_init(void)
{
	max_mapnr = max_low_pfn;
	high_memory = __va(max_low_pfn << PAGE_SHIFT);

	if (cpu_data[0].options & MIPS_CPU_MAAR)
		maar_init();
	free_all_bootmem();
	setup_zero_pages();
	mem_init_print_info(nullptr);
}

/* A page counts as RAM when a RAM entry of the boot memory map holds all of it. */
extern "C" int page_is_ram(unsigned long pfn)
{
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM)
			continue;
		unsigned long start = (e.addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
		unsigned long end = (e.addr + e.size) >> PAGE_SHIFT;
		if (pfn >= start && pfn < end)
			return 1;
	}
	return 0;
}

/*
 * The start-up code and data, the exit code and the per-CPU template go back
 * to the page allocator once process 1 no longer needs them.
 */
extern "C" void free_initmem(void)
{
	free_reserved_area(__init_begin, __init_end, 0xcc, "unused kernel");
}
