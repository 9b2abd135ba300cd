/*
 * In-place heapsort of an array: no allocation, no recursion, not stable.
 * cmp returns < 0, 0 or > 0 for two elements; swap exchanges two elements
 * of the given size and may be null, for a built-in exchange.
 */
#pragma once

#include <vexor/types.h>

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef void (*swap_func_t)(void *a, void *b, int size);

#ifdef __cplusplus
extern "C" {
#endif

void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);

#ifdef __cplusplus
}
#endif
