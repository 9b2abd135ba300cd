/*
 * For the TLB tests: which entry, if any, matches an address and ASID.
 */
#pragma once

#include <asm/mipsregs.h>
#include <asm/tlb.h>
#include <vexor/irqflags.h>

/* Index of the TLB entry matching va with asid, or -1. */
static inline int tlb_probe_index(unsigned long va, unsigned int asid)
{
	unsigned long flags = arch_local_irq_save();
	u32 old_hi = read_c0_entryhi();
	write_c0_entryhi((u32)(va & ~0x1fffUL) | asid);
	ehb();
	tlb_probe();
	ehb();
	int idx = (int)read_c0_index();
	write_c0_entryhi(old_hi);
	ehb();
	arch_local_irq_restore(flags);
	return idx < 0 ? -1 : idx;
}
