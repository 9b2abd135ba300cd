/*
 * Stable merge sort of a list_head list.  cmp returns <= 0 to keep a
 * before b.  On long lists cmp is also called now and then with the same
 * entry as both a and b; a cmp that may yield the CPU does so there, which
 * keeps a long sort preemptible, and must otherwise treat it as equal.
 */
#pragma once

#include <vexor/list.h>

typedef int (*list_cmp_func_t)(void *priv, struct list_head *a, struct list_head *b);

#ifdef __cplusplus
extern "C" {
#endif

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);

#ifdef __cplusplus
}
#endif
