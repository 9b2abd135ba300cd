/*
 * The cache-error vector template: copied to the exception base + 0x100
 * and run uncached, since the caches cannot be trusted after a cache error.
 * It makes KSEG0 uncached (Config.K0 = 2), lets the change take effect and
 * goes on to the report, cache_parity_error.
 */
#include <asm/asm.h>
#include <asm/regdef.h>

	.text
	.set	noreorder
	.set	noat

LEAF(except_vec2_generic)
	mfc0	k0, $16
	li	k1, ~7
	and	k0, k0, k1
	ori	k0, k0, 2
	mtc0	k0, $16
	ssnop
	ssnop
	ssnop
	j	cache_parity_error
	 nop
END(except_vec2_generic)
