/*
 * Virtually contiguous kernel memory, and kvfree, which frees memory from
 * either this allocator or the general one.
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
void kvfree(const void *addr);

#ifdef __cplusplus
}
#endif
