/*
 * setup_arch: the architecture set-up that start_kernel calls first.  It
 * identifies the processor, takes over from the boot firmware, opens the
 * early console, builds the boot memory map and hands back the command
 * line after the early options have run.  Also the boot memory map itself
 * and the "mem=" option that replaces it.
 */
#include <asm/bootinfo.h>
#include <asm/setup.h>
#include <asm/cpu-info.h>
#include <asm/cacheflush.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/cmdline.h>

extern "C" {
char boot_command_line[COMMAND_LINE_SIZE];
struct boot_mem_map boot_mem_map;
int usermem;
extern char _text[], _etext[], _edata[], _end[], __init_begin[], __init_end[];
}

namespace {

char command_line[COMMAND_LINE_SIZE];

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

	cpu_cache_init();
}
