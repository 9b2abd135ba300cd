/*
 * The SoC's interrupt blocks on the emulator board, which malta lacks: the
 * level-1 block of each hardware thread (three words each of status, mask
 * status, mask set and mask clear), the level-2 block and the
 * interrupt-routing register at 0x10406600.
 *
 * Malta has no interrupt source behind any of the 96 level-1 lines, so the
 * status words hold only what a test asserts through emu_intc_assert (a
 * line stays asserted until the test drops it, as a level source does).
 * Nor can software drive the processor's hardware lines 2 and 3: malta's
 * only hardware interrupt input is its i8259 on CPU 0's line 2, fed by
 * malta's own devices, which the model masks (below).  A block's output (status AND NOT mask status) is
 * therefore kept for the tests to read (emu_intc_output) instead of
 * reaching the processor.  The mask registers and the level-2 block keep
 * exactly the state the kernel writes; both CPUs may touch them, so a small
 * lock with interrupts off guards the state.
 */
#include <asm/io.h>
#include "emu.h"

namespace {

constexpr unsigned int nr_words = 3;

struct intc_model {
	u32 status[nr_words];            /* asserted lines, shared by both blocks */
	u32 mask[2][nr_words];           /* per thread: 1 = masked; all masked at reset */
	u32 l2_status;
	u32 l2_mask;
	u32 route;                       /* the register at 0x10406600 */
	bool i8259_masked;
	int lock;
};

constinit intc_model intc = {
	.status = { 0, 0, 0 },
	.mask = { { ~0u, ~0u, ~0u }, { ~0u, ~0u, ~0u } },
	.l2_status = 0,
	.l2_mask = ~0u,
	.route = 0,
	.i8259_masked = false,
	.lock = 0,
};

unsigned long intc_lock()
{
	unsigned long flags;
	__asm__ __volatile__("di %0\n\tehb" : "=r"(flags) : : "memory");
	while (__atomic_exchange_n(&intc.lock, 1, __ATOMIC_ACQUIRE))
		;
	return flags & 1;
}

void intc_unlock(unsigned long flags)
{
	__atomic_store_n(&intc.lock, 0, __ATOMIC_RELEASE);
	if (flags)
		__asm__ __volatile__("ei\n\tehb" : : : "memory");
}

/*
 * Malta's i8259 drives CPU 0's line 2, the line of thread 0's level-1
 * block, and comes out of reset with every input unmasked (its timer input
 * toggles from the start): left alone it would hold line 2 asserted while
 * the block shows nothing, and the dispatch would be re-entered forever.
 * Nothing of the SoC is behind it, so the model masks all of its inputs
 * when the kernel first programs a level-1 block.
 */
void mask_i8259_once()
{
	if (intc.i8259_masked)
		return;
	intc.i8259_masked = true;
	*(volatile u8 *)(MALTA_PCI_IO_BASE + 0x21) = 0xff;   /* master IMR */
	*(volatile u8 *)(MALTA_PCI_IO_BASE + 0xa1) = 0xff;   /* slave IMR */
}

/* Level-1 block: arg = hardware thread. */
u32 l1_read(const emu_block *b, unsigned long off, unsigned int)
{
	unsigned long w = (off >> 2) % nr_words;
	unsigned long kind = (off >> 2) / nr_words;
	unsigned long flags = intc_lock();
	u32 v = 0;
	switch (kind) {
	case 0: v = intc.status[w]; break;
	default: v = intc.mask[b->arg][w]; break;   /* mask status; set/clear read it back */
	}
	intc_unlock(flags);
	return v;
}

void l1_write(const emu_block *b, unsigned long off, u32 v, unsigned int)
{
	unsigned long w = (off >> 2) % nr_words;
	unsigned long kind = (off >> 2) / nr_words;
	unsigned long flags = intc_lock();
	mask_i8259_once();
	if (kind == 2)
		intc.mask[b->arg][w] |= v;
	else if (kind == 3)
		intc.mask[b->arg][w] &= ~v;
	intc_unlock(flags);
}

/* Level-2 block: +0x00 status, +0x08 clear, +0x0c mask status, +0x10 mask set, +0x14 mask clear. */
u32 l2_read(const emu_block *, unsigned long off, unsigned int)
{
	switch (off) {
	case 0x00:
	case 0x08: return intc.l2_status;
	case 0x0c:
	case 0x10:
	case 0x14: return intc.l2_mask;
	default: return 0;
	}
}

void l2_write(const emu_block *, unsigned long off, u32 v, unsigned int)
{
	unsigned long flags = intc_lock();
	switch (off) {
	case 0x08: intc.l2_status &= ~v; break;
	case 0x10: intc.l2_mask |= v; break;
	case 0x14: intc.l2_mask &= ~v; break;
	}
	intc_unlock(flags);
}

u32 route_read(const emu_block *, unsigned long, unsigned int)
{
	return intc.route;
}

void route_write(const emu_block *, unsigned long, u32 v, unsigned int)
{
	intc.route = v;
}

constexpr emu_block intc_blocks[] = {
	{ .start = 0x10411400, .size = 0x30, .read = l1_read, .write = l1_write, .arg = 0, .shift = 0 },
	{ .start = 0x10411600, .size = 0x30, .read = l1_read, .write = l1_write, .arg = 1, .shift = 0 },
	{ .start = 0x10411000, .size = 0x18, .read = l2_read, .write = l2_write, .arg = 0, .shift = 0 },
	{ .start = 0x10406600, .size = 0x04, .read = route_read, .write = route_write, .arg = 0, .shift = 0 },
};

} // namespace

extern "C" const struct emu_block *emu_intc_find_block(unsigned long phys)
{
	for (const emu_block &b : intc_blocks)
		if (phys - b.start < b.size)
			return &b;
	return nullptr;
}

extern "C" void emu_intc_assert(unsigned int line, bool on)
{
	if (line < 1 || line > 32 * nr_words)
		return;
	unsigned int w = (line - 1) / 32;
	u32 bit = 1u << ((line - 1) % 32);
	unsigned long flags = intc_lock();
	if (on)
		intc.status[w] |= bit;
	else
		intc.status[w] &= ~bit;
	intc_unlock(flags);
}

extern "C" u32 emu_intc_output(unsigned int thread, unsigned int word)
{
	if (thread > 1 || word >= nr_words)
		return 0;
	unsigned long flags = intc_lock();
	u32 v = intc.status[word] & ~intc.mask[thread][word];
	intc_unlock(flags);
	return v;
}
