/*
 * Processor-side memory set-up: the kernel page directory and the zone
 * sizes handed to the page allocator (paging_init), the release of boot
 * memory to the buddy allocator with the zero page and the memory report
 * (mem_init), the memory accessibility attribute registers, the RAM test
 * of the boot memory map and the "noxpa" option; the colour-matched
 * temporary mappings of user pages and the copies built on them.  Relies
 * on the boot allocator, the zone set-up (mm_init.h), the boot memory map,
 * the CPU's option bits and the cache layer.
 */
#include <asm/pgtable.h>
#include <asm/cacheflush.h>
#include <asm/cacheflush-page.h>
#include <asm/fixmap.h>
#include <asm/highmem.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>

#include <vexor/bootmem.h>
#include <vexor/bug.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/mm_init.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/panic.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/uaccess.h>
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/page.h>
#include <vexor/file.h>
#include <uapi/fcntl.h>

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
 * A synchronous open asks for it; the register window and everything
 * above the cached window are device memory.
 */
extern "C" int __uncached_access(struct file *file, unsigned long phys)
{
	if (file->f_flags & O_SYNC)
		return 1;
	return phys >= 0xa0000000UL || (phys >= 0x10000000UL && phys < 0x20000000UL);
}

/*
 * The start-up code and data, the exit code and the per-CPU template go back
 * to the page allocator once process 1 no longer needs them.
 */
extern "C" void free_initmem(void)
{
	free_reserved_area(__init_begin, __init_end, 0xcc, "unused kernel");
}

/*
 * A colour-matched alias of a user page: the slot of the user address's
 * colour (its own set in interrupt context, so that an interrupt can map
 * while the interrupted code holds a mapping) gets the next wired TLB
 * entry, both halves of the pair mapping the page.  A cache-dirty page
 * must be written back through its direct map first, never aliased.
 */
extern "C" void *__kmap_pgprot(struct page *page, unsigned long user_addr, unsigned long prot)
{
	BUG_ON(Page_dcache_dirty(page));

	pagefault_disable();
	unsigned long base = in_interrupt() ? FIX_CMAP_IRQ_BASE : FIX_CMAP_BASE;
	unsigned long vaddr = base + (FIX_CMAP_COLOUR(user_addr) << PAGE_SHIFT);
	unsigned int lo = (unsigned int)(((page_to_pfn(page) << PFN_SHIFT) | prot) >> 5);

	unsigned long flags = arch_local_irq_save();
	unsigned int old_hi = read_c0_entryhi();
	write_c0_entryhi((unsigned int)(vaddr & ~0x1fffUL));
	write_c0_entrylo0(lo);
	write_c0_entrylo1(lo);
	unsigned int w = read_c0_wired();
	write_c0_wired(w + 1);
	write_c0_index(w);
	ehb();
	tlb_write_indexed();
	ehb();
	write_c0_entryhi(old_hi);
	ehb();
	arch_local_irq_restore(flags);
	return reinterpret_cast<void *>(vaddr);
}

extern "C" void *kmap_coherent(struct page *page, unsigned long user_addr)
{
	return __kmap_pgprot(page, user_addr, _page_cachable_default | 0xff);
}

extern "C" void kunmap_coherent(void)
{
	unsigned long flags = arch_local_irq_save();
	unsigned int old_hi = read_c0_entryhi();
	unsigned int w = read_c0_wired() - 1;
	write_c0_wired(w);
	write_c0_index(w);
	unsigned int hi = UNIQUE_ENTRYHI(w);
	if (cpu_data[0].options & MIPS_CPU_TLBINV)
		hi |= MIPS_ENTRYHI_EHINV;
	write_c0_entryhi(hi);
	write_c0_entrylo0(0);
	write_c0_entrylo1(0);
	ehb();
	tlb_write_indexed();
	ehb();
	write_c0_entryhi(old_hi);
	ehb();
	arch_local_irq_restore(flags);
	pagefault_enable();
}

namespace {

bool user_mapped_clean(struct page *page)
{
	return page_mapcount(page) >= 1 && !Page_dcache_dirty(page);
}

} // namespace

/* Copy-on-write: reads the source at its user colour when user space maps it. */
extern "C" void copy_user_highpage(struct page *to, struct page *from, unsigned long user_addr,
				   struct vm_area_struct *)
{
	pagefault_disable();
	void *vto = page_address(to);
	if (user_mapped_clean(from)) {
		void *vfrom = kmap_coherent(from, user_addr);
		copy_page(vto, vfrom);
		kunmap_coherent();
	} else {
		copy_page(vto, page_address(from));
	}
	flush_data_cache_page(reinterpret_cast<unsigned long>(vto));
	pagefault_enable();
	__asm__ __volatile__("sync" ::: "memory");
}

/*
 * Another process's page written by the kernel (a debugger): through the
 * user colour when mapped, else through dst, the direct map, leaving the
 * page cache-dirty.  Code written there reaches instruction fetch.
 */
extern "C" void copy_to_user_page(struct vm_area_struct *vma, struct page *page,
				  unsigned long user_addr, void *dst, const void *src, unsigned long len)
{
	if (user_mapped_clean(page)) {
		char *vto = static_cast<char *>(kmap_coherent(page, user_addr)) + (user_addr & ~PAGE_MASK);
		memcpy(vto, src, len);
		kunmap_coherent();
	} else {
		memcpy(dst, src, len);
		SetPageDcacheDirty(page);
	}
	if (vma->vm_flags & VM_EXEC)
		flush_cache_page(vma, user_addr, page_to_pfn(page));
}

extern "C" void copy_from_user_page(struct vm_area_struct *, struct page *page,
				    unsigned long user_addr, void *dst, const void *src, unsigned long len)
{
	if (user_mapped_clean(page)) {
		const char *vfrom =
			static_cast<const char *>(kmap_coherent(page, user_addr)) + (user_addr & ~PAGE_MASK);
		memcpy(dst, vfrom, len);
		kunmap_coherent();
	} else {
		memcpy(dst, src, len);
		SetPageDcacheDirty(page);
	}
}
