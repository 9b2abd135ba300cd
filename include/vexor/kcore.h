/*
 * The ranges of kernel memory that /proc/kcore shows, one load segment
 * each.  Owners add a range once; the RAM ranges are rebuilt by kcore
 * itself from the resource tree.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/types.h>

enum kcore_type {
	KCORE_TEXT = 0,
	KCORE_VMALLOC = 1,
	KCORE_RAM = 2,
	KCORE_VMEMMAP = 3,
	KCORE_OTHER = 4,
};

struct kcore_range {
	struct list_head list;	/* on kclist_head, under kclist_lock */
	unsigned long addr;	/* kernel virtual start */
	size_t size;
	int type;		/* enum kcore_type */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Appends range, covering [addr, addr + size), to the list under the write lock. */
void kclist_add(struct kcore_range *range, void *addr, size_t size, int type);

#ifdef __cplusplus
}
#endif
