/*
 * The firmware stand-in's memory on the emulator board.  Unlike the box's
 * firmware, which the kernel may overwrite once start-up is done, the
 * stand-in stays in use: the second CPU waits in its code until it is
 * started, and tests call it late.  It lies in low RAM that the kernel
 * takes from the firmware's DRAM0_SIZE, so boot memory set-up takes the
 * range that the firmware information (words 4 and 5) gives back out of
 * use right after releasing RAM and before anything allocates from it.
 */
#include <asm/qfw.h>
#include <asm/setup.h>
#include <vexor/bootmem.h>
#include <vexor/init.h>
#include <vexor/memblock.h>
#include <vexor/printk.h>

namespace {

constexpr u64 page_mask = 4095;

} // namespace

extern "C" int emu_firmware_memory(phys_addr_t *start, phys_addr_t *size)
{
	u64 info[7] = {};
	if (qfw_getfwinfo(info) < 0 || info[5] == 0 || info[4] >= 0x20000000ull)
		return -1;
	u64 first = info[4] & ~page_mask;
	u64 end = (info[4] + info[5] + page_mask) & ~page_mask;
	*start = (phys_addr_t)first;
	*size = (phys_addr_t)(end - first);
	return 0;
}

extern "C" void __init emu_reserve_firmware(unsigned long limit_pfn)
{
	phys_addr_t start, size;
	if (emu_firmware_memory(&start, &size))
		return;
	/* Only what the boot allocator covers: "mem=" may leave it outside RAM. */
	phys_addr_t limit = (phys_addr_t)limit_pfn << 12;
	if (start >= limit)
		return;
	if (size > limit - start)
		size = limit - start;
	if (memblock_reserve(start, size))
		pr_err("emu: could not record the firmware at %#lx+%#lx\n", (unsigned long)start,
		       (unsigned long)size);
	if (reserve_bootmem(start, size, BOOTMEM_DEFAULT))
		pr_err("emu: firmware memory %#lx+%#lx is already in use\n", (unsigned long)start,
		       (unsigned long)size);
}
