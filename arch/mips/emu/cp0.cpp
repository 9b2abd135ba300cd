/*
 * Model of the SoC maker's coprocessor-0 extensions on the emulator board:
 * the processor identity (QEMU reports its own core), Config1 without the
 * FPU QEMU's core has, and CP0 register 22
 * with its selects, one set per CPU.  The state lives in initialised data
 * because the kernel entry opens the register window before it clears the
 * zero-initialised area.
 */
#include <asm/vmips.h>
#include "emu.h"

namespace {

constexpr unsigned int core_block_base = EMU_CORE_BLOCK_BASE;   /* select 6: core register block */

/* Reset values of selects 0..7 for each hardware thread. */
__attribute__((section(".data"))) unsigned int c0_22[2][8] = {
	{ 0, 0, 0, 0, 0, 0, core_block_base, 0 },
	{ 0, 0, 0, 0, 0, 0, core_block_base, 0 },
};

unsigned int this_cpu()
{
	return read_c0_ebase() & 1;   /* EBase.CPUNum */
}

} // namespace

extern "C" unsigned int emu_read_c0_prid(void)
{
	return EMU_PRID_VMIPS2180;
}

/* The box's core has no floating-point unit: QEMU's Config1.FP is hidden. */
extern "C" unsigned int emu_read_c0_config1(void)
{
	return __read_32bit_c0_register(16, 1) & ~1u;
}

extern "C" unsigned int emu_read_c0_22(unsigned int sel)
{
	unsigned int cpu = this_cpu();
	unsigned int v = c0_22[cpu][sel & 7];
	if ((sel & 7) == 3)   /* thread-local register: bit 31 is the reader's thread */
		v = (v & 0x7fffffff) | (cpu << 31);
	return v;
}

extern "C" void emu_write_c0_22(unsigned int sel, unsigned int value)
{
	sel &= 7;
	if (sel == 6)         /* the block base is fixed by the hardware */
		return;
	unsigned int old = c0_22[this_cpu()][sel];
	c0_22[this_cpu()][sel] = value;
	if (sel == 2 && (value & ~old & 1u))   /* thread control: thread 1 leaves reset */
		emu_release_thread1();
}
