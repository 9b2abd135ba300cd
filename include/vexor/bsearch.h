/*
 * Binary search of a sorted array.  cmp receives the key and an element
 * and returns < 0, 0 or > 0 as the key sorts before, with or after it.
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

void *bsearch(const void *key, const void *base, size_t num, size_t size,
	      int (*cmp)(const void *key, const void *elt));

#ifdef __cplusplus
}
#endif
