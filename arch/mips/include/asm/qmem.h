/*
 * Media-memory ("qmem") regions: large physically contiguous buffers of
 * the box's media hardware, kept away from the page allocator.
 */
#pragma once

#include <vexor/types.h>

#define QMEM_MAX_REGIONS 4

struct qmem_region {
	u32 addr;
	u32 size;
	u32 valid;   /* reserved and visible to lookups */
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct qmem_region qmem_regions[QMEM_MAX_REGIONS];
extern int n_qmem_regions;
extern int qmem_disabled;
extern int qmem_defaults_set;

void vtrl_free_bootmem(unsigned long start, unsigned long size);
/* The carve-out of vtrl_free_bootmem with the release of each chunk given. */
void __vtrl_free_bootmem(unsigned long start, unsigned long size,
			 void (*release)(unsigned long start, unsigned long size));
int qmem_find_region(unsigned long addr, unsigned long size);
int qmem_region_info(int index, unsigned long *addr, unsigned long *size);

#ifdef __cplusplus
}
#endif
