/*
 * Inside the vmips cores' cache code: the primary-cache probe over given
 * register values (so that its decoding can be checked without the
 * hardware), and the operations whose layers are not in the tree yet,
 * declared weak so that their pointers stay null until those layers link.
 */
#pragma once

#include <asm/cpu-info.h>

struct cpumask;

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Fills c's instruction and data cache descriptions and its prefetch
 * option from Config, Config1 and PRId; returns the reason the processor
 * cannot be handled, or null.
 */
const char *r4k_probe_pcache(struct cpuinfo_mips *c, unsigned int config, unsigned int config1,
			     unsigned int prid);

/* The blasts the set-up chose: whole caches and single pages (kernel or user addresses). */
extern void (*r4k_blast_dcache)(void);
extern void (*r4k_blast_icache)(void);
extern void (*r4k_blast_dcache_page)(unsigned long page);
extern void (*r4k_blast_icache_page)(unsigned long page);
extern void (*r4k_blast_scache)(void);
extern void (*r4k_blast_scache_page)(unsigned long page);

/* The global forms: func on every other online CPU (waiting for them), then here. */
void r4k_on_each_cpu(void (*func)(void *info), void *info);

#ifdef CONFIG_KTEST
/*
 * The test build can record the cache instructions the operations issue
 * (QEMU models no caches, so a test checks what was asked of them): one
 * record per run of lines at 64-byte steps from addr.  While
 * cache_trace_active points at a trace, every CPU appends to it; records
 * past cap are counted in n but not kept.
 */
struct cache_trace_rec {
	unsigned long addr;
	unsigned short lines;
	unsigned char op;
	unsigned char cpu;
};

struct cache_trace {
	struct cache_trace_rec *recs;
	unsigned int cap;
	unsigned int n;
};

extern struct cache_trace *cache_trace_active;
#endif

/* Cross-CPU calls: runs func on each CPU of mask, waiting when wait. */
void smp_call_function_many(const struct cpumask *mask, void (*func)(void *info), void *info,
			    bool wait) __attribute__((weak));
/* One user page on every CPU where its address space has a context (c-vtrlstb-mm.cpp). */
void r4k_flush_cache_page(struct vm_area_struct *vma, unsigned long page, unsigned long pfn);
/* The protection map of the memory-management layer, filled by the cache set-up. */
extern unsigned long protection_map[16] __attribute__((weak));

#ifdef __cplusplus
}
#endif
