/*
 * setup_arch: the architecture set-up that start_kernel calls first.  It
 * identifies the processor, takes over from the boot firmware, opens the
 * early console, builds the boot memory map and hands back the command
 * line after the early options have run, then sets up boot memory and
 * paging.  Also the boot memory map itself and the "mem=" option that
 * replaces it.
 */
#include <asm/bootinfo.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <asm/cpu-info.h>
#include <asm/cacheflush.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/cmdline.h>
#include <vexor/bootmem.h>
#include <vexor/memblock.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/panic.h>
#include <asm/pgtable.h>
#include <asm/qmem.h>
#include <vexor/ioport.h>

extern "C" {
char boot_command_line[COMMAND_LINE_SIZE];
struct boot_mem_map boot_mem_map;
int usermem;
extern char _text[], _etext[], _edata[], _end[], __init_begin[], __init_end[];
}

namespace {

char command_line[COMMAND_LINE_SIZE];

/* What boot memory covers of the memory map, and the resource tree's view of it. */
constexpr phys_addr_t lowmem_limit = 0x50000000;

struct resource code_resource = {
	.start = 0,
	.end = 0,
	.name = "Kernel code",
	.flags = IORESOURCE_MEM | IORESOURCE_BUSY,
};
struct resource data_resource = {
	.start = 0,
	.end = 0,
	.name = "Kernel data",
	.flags = IORESOURCE_MEM | IORESOURCE_BUSY,
};

inline phys_addr_t kseg0_to_phys(const void *p)
{
	return (phys_addr_t)(uintptr_t)p & 0x1fffffff;
}

constexpr phys_addr_t page_up(phys_addr_t a) { return (a + 4095) & ~(phys_addr_t)4095; }
constexpr phys_addr_t page_down(phys_addr_t a) { return a & ~(phys_addr_t)4095; }

/* "mem=size[@start]": the first use empties the firmware's map. */
int __init early_parse_mem(char *p)
{
	if (!p)
		return 0;
	if (!usermem) {
		usermem = 1;
		boot_mem_map.nr_map = 0;
	}
	char *rest = p;
	phys_addr_t size = (phys_addr_t)memparse(p, &rest);
	phys_addr_t start = 0;
	if (*rest == '@')
		start = (phys_addr_t)memparse(rest + 1, &rest);
	add_memory_region(start, size, BOOT_MEM_RAM);
	return 0;
}
early_param("mem", early_parse_mem);

/*
 * The boot allocator over low memory: its bitmap goes in the first RAM
 * above the kernel image, RAM above the image is released (except the
 * media-memory regions), and every range is registered with memblock and
 * recorded as present for the memory sections.
 */
void __init bootmem_init()
{
	unsigned long reserved_end = page_up(kseg0_to_phys(_end)) >> 12;
	unsigned long mapstart = ~0UL;

	min_low_pfn = ~0UL;
	max_low_pfn = 0;
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		if (e.type != BOOT_MEM_RAM)
			continue;
		unsigned long start = page_up(e.addr) >> 12;
		unsigned long end = page_down(e.addr + e.size) >> 12;
		if (end > max_low_pfn)
			max_low_pfn = end;
		if (start < min_low_pfn)
			min_low_pfn = start;
		if (end <= reserved_end)
			continue;
		unsigned long candidate = start > reserved_end ? start : reserved_end;
		if (candidate < mapstart)
			mapstart = candidate;
	}

	if (min_low_pfn >= max_low_pfn)
		panic("Incorrect memory mapping !!!");
	if (min_low_pfn > 0)
		pr_info("Wasting %lu bytes for tracking %lu unused pages\n", min_low_pfn * sizeof(struct page),
			min_low_pfn);
	min_low_pfn = 0;
	max_pfn = max_low_pfn;
	if (max_low_pfn > 0x50000)
		max_low_pfn = 0x50000;

	NODE_DATA(0)->bdata = &bootmem_node_data[0];
	unsigned long bootmap_size = init_bootmem_node(NODE_DATA(0), mapstart, min_low_pfn, max_low_pfn);

	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		unsigned long start = page_up(e.addr) >> 12;
		unsigned long end = page_down(e.addr + e.size) >> 12;
		if (end > max_low_pfn)
			end = max_low_pfn;
		if (start >= end)
			continue;
		if (memblock_add_node(start << 12, (end - start) << 12, 0))
			pr_err("bootmem: could not register RAM %#lx-%#lx\n", start << 12, end << 12);
	}

	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		unsigned long start = page_up(e.addr) >> 12;
		unsigned long end = page_down(e.addr + e.size) >> 12;
		if (start >= max_low_pfn)
			continue;
		if (start < reserved_end)
			start = reserved_end;
		if (end > max_low_pfn)
			end = max_low_pfn;
		if (end <= start)
			continue;
		if (e.type == BOOT_MEM_INIT_RAM) {
			memory_present(0, start, end);
			continue;
		}
		if (e.type != BOOT_MEM_RAM)
			continue;
		vtrl_free_bootmem(start << 12, (end - start) << 12);
		memory_present(0, start, end);
	}
#ifdef CONFIG_BOARD_EMU
	/* The emulator board's firmware stays in use: keep it before anything allocates. */
	emu_reserve_firmware(max_low_pfn);
#endif

	/* The bitmap itself stays reserved. */
	if (reserve_bootmem(mapstart << 12, bootmap_size, BOOTMEM_DEFAULT))
		pr_err("bootmem: bitmap at pfn %#lx already in use\n", mapstart);
}

/*
 * One "System RAM" or "reserved" record per memory-map entry below the end
 * of low memory, with the kernel's code and data inside the RAM that holds
 * them.
 */
void __init resource_init()
{
	code_resource.start = kseg0_to_phys(_text);
	code_resource.end = kseg0_to_phys(_etext) - 1;
	data_resource.start = kseg0_to_phys(_etext);
	data_resource.end = kseg0_to_phys(_edata) - 1;

	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		if (e.addr >= lowmem_limit || e.size == 0)
			continue;
		phys_addr_t end = e.addr + e.size - 1;
		if (end >= lowmem_limit)
			end = lowmem_limit - 1;
		struct resource *res = (struct resource *)__alloc_bootmem(sizeof(*res), sizeof(long), 0);
		res->start = e.addr;
		res->end = end;
		res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
		switch (e.type) {
		case BOOT_MEM_RAM:
		case BOOT_MEM_INIT_RAM:
		case BOOT_MEM_ROM_DATA:
			res->name = "System RAM";
			break;
		default:
			res->name = "reserved";
			break;
		}
		if (request_resource(&iomem_resource, res))
			continue;
		/*
		 * Requested once only: a second request would unlink them from the
		 * first.  A request fails for a range that does not hold them, and
		 * the next range is tried.
		 */
		if (!code_resource.parent)
			(void)request_resource(res, &code_resource);
		if (!data_resource.parent)
			(void)request_resource(res, &data_resource);
	}
}

} // namespace

extern "C" void add_memory_region(phys_addr_t start, phys_addr_t size, long type)
{
	phys_addr_t end = start + size;
	if (end < start) {
		printk(KERN_WARNING "Trying to add an invalid memory region, skipped\n");
		return;
	}

	/* Merge into an entry of the same type that overlaps or touches it. */
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		boot_mem_map_entry &e = boot_mem_map.map[i];
		if (e.type != type)
			continue;
		phys_addr_t e_end = e.addr + e.size;
		if (e_end < start || end < e.addr)
			continue;
		phys_addr_t new_start = e.addr < start ? e.addr : start;
		phys_addr_t new_end = e_end > end ? e_end : end;
		e.addr = new_start;
		e.size = new_end - new_start;
		return;
	}

	if (boot_mem_map.nr_map == BOOT_MEM_MAP_MAX) {
		printk(KERN_ERR "Ooops! Too many entries in the memory map!\n");
		return;
	}
	boot_mem_map_entry &e = boot_mem_map.map[boot_mem_map.nr_map++];
	e.addr = start;
	e.size = size;
	e.type = type;
}

extern "C" void arch_mem_addpart(phys_addr_t start, phys_addr_t end, int type)
{
	if (start == end)
		return;
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		if (start >= e.addr && start < e.addr + e.size)
			return;
	}
	add_memory_region(start, end - start, type);
}

extern "C" void print_memory_map(void)
{
	for (int i = 0; i < boot_mem_map.nr_map; i++) {
		const boot_mem_map_entry &e = boot_mem_map.map[i];
		printk(KERN_INFO " memory: %0*llx @ %0*llx ", 8, (unsigned long long)e.size, 8,
		       (unsigned long long)e.addr);
		switch (e.type) {
		case BOOT_MEM_RAM:
			pr_cont("(usable)\n");
			break;
		case BOOT_MEM_INIT_RAM:
			pr_cont("(usable after init)\n");
			break;
		case BOOT_MEM_ROM_DATA:
			pr_cont("(ROM data)\n");
			break;
		case BOOT_MEM_RESERVED:
			pr_cont("(reserved)\n");
			break;
		default:
			pr_cont("type %lu\n", (unsigned long)e.type);
			break;
		}
	}
}

/*
 * Finds the RAM size by the first alias of a marker word: memory that is
 * smaller than the decoded range shows its start again at its size.
 */
extern "C" void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max)
{
	volatile u32 *base = (volatile u32 *)(uintptr_t)(0x80000000u + start);
	phys_addr_t size;
	for (size = sz_min; size < sz_max; size <<= 1) {
		volatile u32 *alias = (volatile u32 *)((uintptr_t)base + size);
		if (*alias == *base) {
			u32 saved = *base;
			*base = ~saved;
			bool same = *alias == *base;
			*base = saved;
			if (same)
				break;
		}
	}
	printk(KERN_DEBUG "Memory: %lluMB of RAM detected at 0x%llx (min: %lluMB, max: %lluMB)\n",
	       (unsigned long long)(size >> 20), (unsigned long long)start,
	       (unsigned long long)(sz_min >> 20), (unsigned long long)(sz_max >> 20));
	add_memory_region(start, size, BOOT_MEM_RAM);
}

extern "C" void mips_set_machine_name(const char *name)
{
	if (!name)
		return;
	strlcpy(mips_machine_name, name, sizeof(mips_machine_name));
	printk(KERN_INFO "MIPS: machine is %s\n", mips_machine_name);
}

extern "C" void setup_arch(char **cmdline_p)
{
	cpu_probe();
	prom_init();

	setup_early_printk();
	cpu_report();

	plat_mem_setup();
	arch_mem_addpart(page_down(kseg0_to_phys(_text)), page_up(kseg0_to_phys(_edata)), BOOT_MEM_RAM);
	arch_mem_addpart(page_up(kseg0_to_phys(__init_begin)), page_down(kseg0_to_phys(__init_end)),
			 BOOT_MEM_INIT_RAM);
	printk(KERN_INFO "Determined physical RAM map:\n");
	print_memory_map();

	strlcpy(boot_command_line, arcs_cmdline, COMMAND_LINE_SIZE);
	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	parse_early_param();

	if (usermem) {
		printk(KERN_INFO "User-defined physical RAM map:\n");
		print_memory_map();
	}

	bootmem_init();
	sparse_init();
	paging_init();
	/* What memblock handed out before the bitmap existed stays taken. */
	struct memblock_region *reg;
	for_each_memblock(reserved, reg) {
		if (reg->size && reserve_bootmem(reg->base, reg->size, BOOTMEM_DEFAULT))
			pr_err("bootmem: memblock reservation %#lx+%#lx overlaps\n", (unsigned long)reg->base,
			       (unsigned long)reg->size);
	}

	resource_init();

	plat_smp_setup();
	cpu_cache_init();
}
