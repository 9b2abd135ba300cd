/* The boot memory map: merging, the limits, and the "mem=" option. */
#include <vexor/ktest.h>
#include <vexor/string.h>
#include <vexor/init.h>
#include <vexor/ioport.h>
#include <asm/bootinfo.h>

extern "C" char _text[], _etext[], _edata[];

namespace {

/* Runs a test on an empty map and puts the boot's map back afterwards. */
struct map_guard {
	struct boot_mem_map saved;
	int saved_usermem;
	map_guard()
	{
		memcpy(&saved, &boot_mem_map, sizeof(saved));
		saved_usermem = usermem;
		boot_mem_map.nr_map = 0;
		usermem = 0;
	}
	~map_guard()
	{
		memcpy(&boot_mem_map, &saved, sizeof(saved));
		usermem = saved_usermem;
	}
};

bool entry_is(int i, phys_addr_t start, phys_addr_t size, long type)
{
	const boot_mem_map_entry &e = boot_mem_map.map[i];
	return e.addr == start && e.size == size && e.type == type;
}

} // namespace

KTEST(memmap, regions_of_one_type_merge_when_they_touch, KTEST_STAGE_EARLY)
{
	map_guard g;
	add_memory_region(0, 0x1000000, BOOT_MEM_RAM);
	add_memory_region(0x1000000, 0x1000000, BOOT_MEM_RAM);          /* touches: merged */
	add_memory_region(0x800000, 0x100000, BOOT_MEM_RAM);            /* inside: merged */
	add_memory_region(0x2000000, 0x1000, BOOT_MEM_RESERVED);        /* other type: kept */
	add_memory_region(0x3000000, 0x1000000, BOOT_MEM_RAM);          /* apart: new entry */
	KT_ASSERT(t, boot_mem_map.nr_map == 3);
	KT_EXPECT(t, entry_is(0, 0, 0x2000000, BOOT_MEM_RAM));
	KT_EXPECT(t, entry_is(1, 0x2000000, 0x1000, BOOT_MEM_RESERVED));
	KT_EXPECT(t, entry_is(2, 0x3000000, 0x1000000, BOOT_MEM_RAM));

	add_memory_region(0xfffff000, 0x2000, BOOT_MEM_RAM);             /* wraps: dropped */
	KT_EXPECT_EQ(t, boot_mem_map.nr_map, 3);
}

KTEST(memmap, thirty_two_entries_at_most, KTEST_STAGE_EARLY)
{
	map_guard g;
	for (int i = 0; i < 40; i++)
		add_memory_region((phys_addr_t)i * 0x200000, 0x100000, BOOT_MEM_RAM);
	KT_EXPECT_EQ(t, boot_mem_map.nr_map, BOOT_MEM_MAP_MAX);
	KT_EXPECT(t, entry_is(31, 31 * 0x200000, 0x100000, BOOT_MEM_RAM));
}

KTEST(memmap, addpart_adds_only_outside_known_entries, KTEST_STAGE_EARLY)
{
	map_guard g;
	add_memory_region(0, 0x10000000, BOOT_MEM_RAM);
	arch_mem_addpart(0x1000, 0x80000, BOOT_MEM_RAM);                /* the kernel: inside */
	arch_mem_addpart(0x5000, 0x5000, BOOT_MEM_INIT_RAM);            /* empty */
	arch_mem_addpart(0x20000000, 0x20001000, BOOT_MEM_INIT_RAM);
	KT_ASSERT(t, boot_mem_map.nr_map == 2);
	KT_EXPECT(t, entry_is(1, 0x20000000, 0x1000, BOOT_MEM_INIT_RAM));
}

KTEST(memmap, mem_option_replaces_the_map, KTEST_STAGE_EARLY)
{
	map_guard g;
	add_memory_region(0, 0x10000000, BOOT_MEM_RAM);
	static char line[] = "mem=64M mem=32M@0x20000000 mem=4k@0x30000000";
	parse_early_options(line);
	KT_EXPECT_EQ(t, usermem, 1);
	KT_ASSERT(t, boot_mem_map.nr_map == 3);
	KT_EXPECT(t, entry_is(0, 0, 0x4000000, BOOT_MEM_RAM));
	KT_EXPECT(t, entry_is(1, 0x20000000, 0x2000000, BOOT_MEM_RAM));
	KT_EXPECT(t, entry_is(2, 0x30000000, 0x1000, BOOT_MEM_RAM));
}

/* The RAM that holds the kernel is a top-level "System RAM" with its code and data inside. */
KTEST(memmap, kernel_code_and_data_sit_in_system_ram, KTEST_STAGE_LATE)
{
	const resource *ram = iomem_resource.child;
	KT_ASSERT(t, ram);
	KT_EXPECT_STREQ(t, ram->name, "System RAM");
	KT_EXPECT_EQ(t, ram->start, 0ul);
	KT_EXPECT_EQ(t, ram->flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_BUSY));
	KT_EXPECT_EQ(t, ram->end, (unsigned long)(boot_mem_map.map[0].addr + boot_mem_map.map[0].size - 1));
	const resource *code = ram->child;
	KT_ASSERT(t, code && code->sibling);
	const resource *data = code->sibling;
	KT_EXPECT_STREQ(t, code->name, "Kernel code");
	KT_EXPECT_EQ(t, code->start, (unsigned long)_text - 0x80000000ul);
	KT_EXPECT_EQ(t, code->end, (unsigned long)_etext - 0x80000000ul - 1);
	KT_EXPECT_STREQ(t, data->name, "Kernel data");
	KT_EXPECT_EQ(t, data->start, code->end + 1);
	KT_EXPECT_EQ(t, data->end, (unsigned long)_edata - 0x80000000ul - 1);
	KT_EXPECT_EQ(t, data->parent, ram);
}
