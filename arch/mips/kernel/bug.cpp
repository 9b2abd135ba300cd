/*
 * The fatal stop behind BUG() until the trap handlers exist: report the
 * source position on the early console and stop the machine.  On the
 * emulator board the stop ends QEMU with status 1.
 */
#include <vexor/bug.h>
#include <vexor/kernel.h>
#include <asm/setup.h>

extern "C" void __vexor_bug(const char *file, int line)
{
	char msg[160];
	snprintf(msg, sizeof(msg), "kernel BUG at %s:%d!\n", file, line);
	early_console_write(nullptr, msg, sizeof(msg));
#ifdef CONFIG_BOARD_EMU
	vtrl_emu_power_off(1);
#endif
	for (;;)
		;
}
