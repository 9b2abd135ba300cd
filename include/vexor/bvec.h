/*
 * A piece of a page frame: the segment record of page-vector I/O
 * iterators (and, later, of block requests).
 */
#pragma once

#include <vexor/types.h>

struct page;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;	/* bytes */
	unsigned int bv_offset;	/* first byte within the page */
};
