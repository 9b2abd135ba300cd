/*
 * The processor's fast timing value for entropy: the cycle counter where
 * the core has a usable one, else nothing on the two legacy cores without
 * a usable register, else the TLB Random register.
 */
#pragma once

#include <asm/cpu-info.h>
#include <asm/mipsregs.h>

static inline u32 random_get_entropy(void)
{
	const u32 prid = __read_32bit_c0_register(15, 0);
	const u32 imp = (prid & PRID_IMP_MASK) >> 8;

	if ((prid & PRID_COMP_MASK) || ((cpu_data[0].options & MIPS_CPU_COUNTER) && prid >= 0x450))
		return read_c0_count();
	if (imp == 3 || imp == 6)
		return 0;
	return __read_32bit_c0_register(1, 0);
}
