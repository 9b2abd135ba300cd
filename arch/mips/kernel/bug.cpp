/*
 * The fatal stop behind BUG(): report the source position, then raise the
 * kernel-bug trap (break code 12), whose handler makes the fatal report
 * ("Kernel bug detected") with the registers of the failing code.  Before
 * the kernel's exception vectors are installed (Status.BEV still set) there
 * is no handler to trap into: the position goes to the early console and
 * the machine stops; on the emulator board that ends QEMU with status 1.
 */
#include <vexor/bug.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>

extern "C" void __vexor_bug(const char *file, int line)
{
	if (read_c0_status() & ST0_BEV) {
		char msg[160];
		int n = snprintf(msg, sizeof(msg), "kernel BUG at %s:%d!\n", file, line);
		early_console_write(nullptr, msg, n < (int)sizeof(msg) ? (unsigned int)n : sizeof(msg) - 1);
#ifdef CONFIG_BOARD_EMU
		vtrl_emu_power_off(1);
#endif
		for (;;)
			;
	}

	printk(KERN_EMERG "kernel BUG at %s:%d!\n", file, line);
	__asm__ __volatile__("break\t12");
	/* The trap's report ends in die, which does not come back. */
	for (;;)
		;
}
