/*
 * The SoC's interrupt blocks on the emulator board, which malta lacks: the
 * level-1 block of each hardware thread (three words each of status, mask
 * status, mask set and mask clear), the level-2 block and the
 * interrupt-routing register at 0x10406600.
 *
 * Malta's only hardware interrupt input is its i8259 on CPU 0's line 2,
 * fed by malta's own devices.  The two UARTs behind the SoC's UART lines
 * (62 and 63) are malta's COM1 and COM2 on i8259 inputs 4 and 3: the model
 * shows those inputs as status bits of their lines and lets the i8259 pass
 * them exactly while the line is unmasked in thread 0's block, so that the
 * processor's line 2 is thread 0's block output for them.  Thread 1's line
 * 3 cannot be driven, so those lines reach CPU 0 only.  Every other status
 * bit holds only what a test asserts through emu_intc_assert (a line stays
 * asserted until the test drops it, as a level source does), and a block's
 * output for it (status AND NOT mask status) is kept for the tests to read
 * (emu_intc_output) instead of reaching the processor.  The mask registers
 * and the level-2 block keep exactly the state the kernel writes; both CPUs
 * may touch them, so a small lock with interrupts off guards the state.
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

/* The SoC's UART lines and the i8259 inputs of the malta UARTs behind them. */
struct isa_line {
	unsigned int line;
	u8 isa_irq;
};

constexpr isa_line isa_lines[] = {
	{ 62, 4 },   /* COM1 */
	{ 63, 3 },   /* COM2 */
};

constexpr unsigned long pic_master = MALTA_PCI_IO_BASE + 0x20;
constexpr unsigned long pic_slave = MALTA_PCI_IO_BASE + 0xa0;
constexpr unsigned long pic_elcr_master = MALTA_PCI_IO_BASE + 0x4d0;

unsigned int word_of(unsigned int line) { return (line - 1) / 32; }
u32 bit_of(unsigned int line) { return 1u << ((line - 1) % 32); }

void pic_write(unsigned long port, u8 v) { *(volatile u8 *)port = v; }
u8 pic_read(unsigned long port) { return *(volatile u8 *)port; }

/*
 * The i8259 comes out of reset with every input unmasked (its timer input
 * toggles from the start): left alone it would hold line 2 asserted while
 * the block shows nothing, and the dispatch would be re-entered forever.
 * When the kernel first programs a level-1 block the model masks every
 * input and makes the UART inputs level-triggered, so that their request
 * bits follow the UARTs' lines with no acknowledge cycle (malta has none
 * the kernel would give).  Called with the lock held.
 */
void setup_i8259_once()
{
	if (intc.i8259_masked)
		return;
	intc.i8259_masked = true;
	pic_write(pic_master + 1, 0xff);   /* master IMR */
	pic_write(pic_slave + 1, 0xff);    /* slave IMR */
	u8 level = 0;
	for (const isa_line &l : isa_lines)
		level |= (u8)(1u << l.isa_irq);
	pic_write(pic_elcr_master, level);
	pic_write(pic_master, 0x0a);       /* reads of the command port give the request register */
}

/* An i8259 input is open exactly while its line is unmasked in thread 0's block.  Lock held. */
void sync_i8259_masks()
{
	u8 imr = 0xff;
	for (const isa_line &l : isa_lines)
		if (!(intc.mask[0][word_of(l.line)] & bit_of(l.line)))
			imr &= (u8)~(1u << l.isa_irq);
	pic_write(pic_master + 1, imr);
}

/* The UART requests as status bits of word w.  Lock held. */
u32 isa_status(unsigned long w)
{
	if (!intc.i8259_masked)
		return 0;
	u8 irr = pic_read(pic_master);
	u32 v = 0;
	for (const isa_line &l : isa_lines)
		if (word_of(l.line) == w && (irr & (1u << l.isa_irq)))
			v |= bit_of(l.line);
	return v;
}

/* Level-1 block: arg = hardware thread. */
u32 l1_read(const emu_block *b, unsigned long off, unsigned int)
{
	unsigned long w = (off >> 2) % nr_words;
	unsigned long kind = (off >> 2) / nr_words;
	unsigned long flags = intc_lock();
	u32 v = 0;
	switch (kind) {
	case 0: v = intc.status[w] | isa_status(w); break;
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
	setup_i8259_once();
	if (kind == 2)
		intc.mask[b->arg][w] |= v;
	else if (kind == 3)
		intc.mask[b->arg][w] &= ~v;
	if (b->arg == 0)
		sync_i8259_masks();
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
	u32 v = (intc.status[word] | isa_status(word)) & ~intc.mask[thread][word];
	intc_unlock(flags);
	return v;
}
