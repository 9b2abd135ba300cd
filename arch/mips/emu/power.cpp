/*
 * Power-off and restart of the emulator board.  QEMU's semihosting exit
 * call ends the emulator with a status, so a test run's result reaches the
 * host; malta's board reset ends it too, since the runner starts QEMU with
 * -no-reboot (status 0), as the firmware stand-in's warm restart does.
 *
 * Models of the two SoC blocks that end the chip's life: the reset block
 * (an enable word at +0x304 and the reset request at +0x308 of the chip
 * registers: bit 0 of the request resets the chip once bit 0 of the enable
 * is set) and the always-on block (0x10408000), whose power-down request
 * register at +0x04 switches the chip off on the cold-boot request 0x1A
 * with its go bit 0; the chip then stays off until a full boot, which on
 * the emulator is the end of the run with status 0.  The always-on block's
 * other words (the request mask, the handshake words, the scratch words)
 * hold what is written.  Other power-down requests (passive standby, deep
 * standby) need the memory controller's and the firmware's part of the
 * wake-up, which the board does not model: they are stored only.
 */
#include <asm/setup.h>
#include "emu.h"

extern "C" void vtrl_emu_power_off(int status)
{
	register int a0 __asm__("$4") = status;
	register int t9 __asm__("$25") = 1;
	__asm__ __volatile__("sdbbp 1" :: "r"(a0), "r"(t9) : "memory");
	for (;;)
		;
}

namespace {

/* Malta's board reset register (KSEG1) and the value that resets the board. */
constexpr unsigned long malta_softres = 0xbf000500UL;
constexpr u32 malta_gorst = 0x42;

[[noreturn]] void board_reset()
{
	*(volatile u32 *)malta_softres = malta_gorst;
	for (;;)
		;
}

constinit u32 reset_words[2];   /* +0x304 enable, +0x308 request */

u32 reset_read(const emu_block *, unsigned long off, unsigned int)
{
	return reset_words[(off >> 2) & 1];
}

void reset_write(const emu_block *, unsigned long off, u32 v, unsigned int)
{
	unsigned int i = (off >> 2) & 1;
	reset_words[i] = v;
	if (i == 1 && (v & 1) && (reset_words[0] & 1))
		board_reset();
}

constexpr unsigned int aon_words = 0x208 / 4;
constinit u32 aon[aon_words];

constexpr unsigned long aon_pm_request = 0x04;
constexpr u32 pm_cold_boot_go = 0x1B;

u32 aon_read(const emu_block *, unsigned long off, unsigned int)
{
	return aon[off / 4];
}

void aon_write(const emu_block *, unsigned long off, u32 v, unsigned int)
{
	aon[off / 4] = v;
	if (off == aon_pm_request && v == pm_cold_boot_go)
		vtrl_emu_power_off(0);
}

constexpr emu_block blocks[] = {
	{ .start = 0x10404304, .size = 0x08, .read = reset_read, .write = reset_write, .arg = 0, .shift = 0 },
	{ .start = 0x10408000, .size = 0x208, .read = aon_read, .write = aon_write, .arg = 0, .shift = 0 },
};

} // namespace

extern "C" const struct emu_block *emu_power_find_block(unsigned long phys)
{
	for (const emu_block &b : blocks)
		if (phys - b.start < b.size)
			return &b;
	return nullptr;
}
