/*
 * The generic cache entry points: pointers to the core's operations, so
 * that callers never depend on which operations the processor needs.
 */
#include <asm/cacheflush.h>

/*
 * FIXME: the cache set-up is to install this with the other operations;
 * until it exists the pointer starts out set so that generated code can be
 * made visible.
 */
void (*local_flush_icache_range)(unsigned long start, unsigned long end) =
	local_r4k_flush_icache_range;
