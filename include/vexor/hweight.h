/*
 * Software population counts, and the count of set bits in a byte buffer.
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);

size_t memweight(const void *ptr, size_t bytes);

#ifdef __cplusplus
}
#endif
