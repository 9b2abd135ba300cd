/*
 * Power-off of the emulator board: QEMU's semihosting exit call ends the
 * emulator with the status, so a test run's result reaches the host.
 */
#include <asm/setup.h>

extern "C" void vtrl_emu_power_off(int status)
{
	register int a0 __asm__("$4") = status;
	register int t9 __asm__("$25") = 1;
	__asm__ __volatile__("sdbbp 1" :: "r"(a0), "r"(t9) : "memory");
	for (;;)
		;
}
