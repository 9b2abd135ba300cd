/*
 * Cache maintenance entry points.  Every operation the rest of the kernel
 * asks for is a pointer that the cache set-up (cpu_cache_init, run on each
 * CPU as it starts) installs; callers always go through the pointer, and
 * before the set-up on the boot CPU the pointers are null.  The operations
 * behind them are the vmips cores' (arch/mips/mm/c-vtrlstb.cpp); the
 * probed geometry is in cpu_data's cache descriptions.
 */
#pragma once

#include <vexor/types.h>

struct mm_struct;
struct vm_area_struct;

/* Cache-description flags (cache_desc.flags). */
#define MIPS_CACHE_VTAG     0x02   /* virtually tagged */
#define MIPS_CACHE_ALIASES  0x04   /* the way is larger than a page: colours matter */
#define MIPS_CACHE_PINDEX   0x20   /* physically indexed */

/* What vtrl_get_cache_info reports (the SoC's sysfs files print it). */
struct vtrl_cache_info {
	s32 max_writeback;
	s32 max_writethrough;
	s32 prefetch_enabled;
};

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned long icache_size, dcache_size, scache_size;
/* Two virtual addresses of one page share a cache colour when equal in these bits. */
extern unsigned long shm_align_mask;
/* Cache attribute of ordinary mappings at its page-table position (bit 8). */
extern unsigned long _page_cachable_default;
/* From the boot option "cca"; -1 keeps the attribute found in Config. */
extern int cca;

extern void (*flush_cache_all)(void);
extern void (*__flush_cache_all)(void);
extern void (*flush_cache_mm)(struct mm_struct *mm);
extern void (*flush_cache_range)(struct vm_area_struct *vma, unsigned long start, unsigned long end);
extern void (*flush_cache_page)(struct vm_area_struct *vma, unsigned long page, unsigned long pfn);
/* Makes instructions written to [start, end) visible to instruction fetch: all CPUs / this CPU. */
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*__flush_cache_vmap)(void);
extern void (*__flush_cache_vunmap)(void);
extern void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
extern void (*flush_cache_sigtramp)(unsigned long addr);
extern void (*flush_icache_all)(void);
extern void (*local_flush_data_cache_page)(void *addr);
extern void (*flush_data_cache_page)(unsigned long addr);
/* DMA primitives over kernel addresses; a size of 0 is a kernel bug. */
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);

void cpu_cache_init(void);
void r4k_cache_init(void);
void r4k_cache_error_setup(void);
int cca_setup(char *str);
void cache_noop(void);
int r4k_cache_init_pm(void);

/* The operations installed in the pointers. */
void r4k___flush_cache_all(void);
void r4k_flush_cache_mm(struct mm_struct *mm);
void r4k_flush_cache_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void r4k_flush_icache_range(unsigned long start, unsigned long end);
void local_r4k_flush_icache_range(unsigned long start, unsigned long end);
void r4k__flush_cache_vmap(void);
void r4k__flush_cache_vunmap(void);
void r4k_flush_kernel_vmap_range(unsigned long vaddr, int size);
void r4k_flush_cache_sigtramp(unsigned long addr);
void r4k_flush_icache_all(void);
void local_r4k_flush_data_cache_page(void *addr);
void r4k_blast_dcache_page_dc64(unsigned long page);
void r4k_dma_cache_wback_inv(unsigned long start, unsigned long size);
void r4k_dma_cache_inv(unsigned long start, unsigned long size);

/* Discards the core's prefetch buffer (arguments unused); returns the control register. */
u32 vtrl_inv_prefetch(unsigned long addr, unsigned long size);
void vtrl_get_cache_info(struct vtrl_cache_info *info);

/* The cacheflush system call's back end: 0, or -EFAULT for a page not present. */
int vtrl_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
/* cacheflush(addr, bytes, cache), o32 4147: also -EFAULT for a range leaving user space. */
long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);

#ifdef __cplusplus
}
#endif
