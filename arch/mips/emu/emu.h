/*
 * The emulator board: what stands in for the SoC's blocks when the image
 * runs on QEMU's malta.  Private to arch/mips/emu; the rest of the kernel
 * sees only the accessors of asm/io.h and asm/vmips.h.
 */
#pragma once

#include <vexor/types.h>

/* Malta addresses as QEMU's boot stub leaves them (KSEG1, uncached). */
#define MALTA_PCI_IO_BASE 0xb8000000UL   /* PCI/ISA I/O port 0 */
#define MALTA_COM1        (MALTA_PCI_IO_BASE + 0x3f8)
#define MALTA_COM2        (MALTA_PCI_IO_BASE + 0x2f8)
#define MALTA_CBUS_UART   0xbf000900UL   /* registers 8 bytes apart */

/* One modelled SoC block: a physical range and its register handlers. */
struct emu_block {
	unsigned long start;
	unsigned long size;
	u32 (*read)(const struct emu_block *b, unsigned long off, unsigned int width);
	void (*write)(const struct emu_block *b, unsigned long off, u32 v, unsigned int width);
	unsigned long arg;
	unsigned int shift;
};

/* Identity of the processor and SoC that the emulator board presents. */
#define EMU_PRID_VMIPS2180 0x0002a044u   /* company 0x02, implementation 0xa0, revision 0x44 */
/* Physical base of the core register block (CP0 22 select 6). */
#define EMU_CORE_BLOCK_BASE 0x11f00000u

#ifdef __cplusplus
extern "C" {
#endif
/* How many times the core block's prefetch buffer was told to discard. */
unsigned int emu_prefetch_discards(void);
/* The interrupt blocks' model (intc.cpp): its register blocks, and the test side. */
const struct emu_block *emu_intc_find_block(unsigned long phys);
/* The reset and always-on blocks' model (power.cpp). */
const struct emu_block *emu_power_find_block(unsigned long phys);
/* Asserts (on) or drops level-1 line 1..96. */
void emu_intc_assert(unsigned int line, bool on);
/* Lines of word 0..2 that thread 0 or 1's block would signal (asserted, not masked). */
u32 emu_intc_output(unsigned int thread, unsigned int word);
/* This CPU's Count as if nobody had written it (soc.cpp): both CPUs' values agree. */
u32 emu_unwritten_count(void);
/* What writes to this CPU's Count took off it: Count plus this is the unwritten count. */
u32 emu_count_skew(void);
#ifdef __cplusplus
}
#endif

#define EMU_CHIP_FAMILY_ID 0x66140010u   /* chip 0x6614, revision 0x10; env EMU_CHIP_FAMILY_ID overrides */

/*
 * Period of QEMU's CP0 Count on malta in ns (two CPU clocks of 3 ns;
 * measured against the RTC: 166.67 million counts a second), the wake-up
 * timer model's time base.
 */
#define EMU_COUNT_NS 6u
