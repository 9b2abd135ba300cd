/*
 * Cache maintenance entry points.  Callers go through the pointers, which
 * the cache set-up installs; the operations behind them are the core's
 * (arch/mips/mm/c-vtrlstb.cpp).  Only the instruction-range flush of the
 * calling CPU is here so far.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Makes instructions written to [start, end) visible to instruction fetch on this CPU. */
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);

void local_r4k_flush_icache_range(unsigned long start, unsigned long end);

#ifdef __cplusplus
}
#endif
