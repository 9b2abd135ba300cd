/*
 * The service that lib/iov_iter.cpp pins user pages with and whose owner
 * (the fault and page-table layer of user address spaces) is not in the
 * tree yet; declared here with its owner's interface until it lands there.
 */
#pragma once

#include <vexor/types.h>

struct page;

#ifdef __cplusplus
extern "C" {
#endif

/* Pins up to nr_pages pages from start (page aligned); returns the number pinned or an error. */
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);

#ifdef __cplusplus
}
#endif
