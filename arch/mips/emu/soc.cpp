/*
 * SoC register window of the emulator board.  An access through the
 * register window reaches the model of the block that owns the address:
 * C++ models for blocks QEMU lacks, or QEMU's own device of the same kind
 * for the standard blocks (the UARTs are 16550s on both).  An address that
 * no block owns reads 0 and ignores writes, as unassigned SoC addresses do.
 */
#include <asm/io.h>
#include "emu.h"

namespace {

u32 chip_read(const emu_block *, unsigned long off, unsigned int)
{
	switch (off) {
	case 0x00: return EMU_CHIP_FAMILY_ID;   /* CHIP_FAMILY_ID */
	default: return 0;                     /* product options: every block present */
	}
}

void ignore_write(const emu_block *, unsigned long, u32, unsigned int) {}

/*
 * SoC UART n: 16550 registers 4 bytes apart.  Malta's UARTs have them 1
 * byte apart (COM1, COM2) or 8 bytes apart (the CBUS UART); `arg` holds the
 * malta base and `shift` the spacing.
 */
u32 uart_read(const emu_block *b, unsigned long off, unsigned int)
{
	unsigned long base = b->arg;
	unsigned int shift = b->shift;
	return *(volatile u8 *)(base + ((off >> 2) << shift));
}

void uart_write(const emu_block *b, unsigned long off, u32 v, unsigned int)
{
	unsigned long base = b->arg;
	unsigned int shift = b->shift;
	*(volatile u8 *)(base + ((off >> 2) << shift)) = (u8)v;
}

constexpr emu_block blocks[] = {
	{ .start = 0x10404000, .size = 0x100, .read = chip_read, .write = ignore_write, .arg = 0, .shift = 0 },
	{ .start = 0x10406800, .size = 0x20, .read = uart_read, .write = uart_write, .arg = MALTA_COM1, .shift = 0 },
	{ .start = 0x10406840, .size = 0x20, .read = uart_read, .write = uart_write, .arg = MALTA_COM2, .shift = 0 },
	{ .start = 0x10406880, .size = 0x20, .read = uart_read, .write = uart_write, .arg = MALTA_CBUS_UART, .shift = 3 },
};

const emu_block *find_block(unsigned long phys)
{
	for (const emu_block &b : blocks)
		if (phys - b.start < b.size)
			return &b;
	return nullptr;
}

} // namespace

extern "C" u32 emu_soc_read(unsigned long phys, unsigned int width)
{
	const emu_block *b = find_block(phys);
	return b ? b->read(b, phys - b->start, width) : 0;
}

extern "C" void emu_soc_write(unsigned long phys, u32 value, unsigned int width)
{
	const emu_block *b = find_block(phys);
	if (b)
		b->write(b, phys - b->start, value, width);
}
