/*
 * For the TLB tests: which entry, if any, matches an address and ASID, and
 * what an entry holds.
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

struct tlb_entry {
	u32 hi, lo0, lo1, mask;
};

/* TLB entry idx, read with tlbr; EntryHi (the current ASID) and PageMask are put back. */
static inline tlb_entry tlb_read_entry(unsigned int idx)
{
	unsigned long flags = arch_local_irq_save();
	u32 old_hi = read_c0_entryhi();
	write_c0_index(idx);
	ehb();
	tlb_read();
	ehb();
	tlb_entry e = { read_c0_entryhi(), read_c0_entrylo0(), read_c0_entrylo1(), read_c0_pagemask() };
	write_c0_entryhi(old_hi);
	write_c0_pagemask(0);
	ehb();
	arch_local_irq_restore(flags);
	return e;
}
