/*
 * The two-thread core's own set-up.  vmips_enable_xks01 runs from the
 * kernel entry before the zero-initialised data is cleared, on the
 * firmware's stack: it must touch nothing but the coprocessor.
 */
#include <asm/vmips.h>
#include <asm/setup.h>

extern "C" void vmips_enable_xks01(void)
{
	unsigned int prid = read_c0_prid();
	unsigned int rev = prid & 0xff;
	if (((prid >> 8) & 0xff) != 0xa0 || rev < 0x40 || rev > 0x6f)
		return;
	write_c0_vmips(3, (read_c0_vmips(3) & ~0x1ff0u) | 0x1200u);
	ehb();
}
