/*
 * Host stand-in for page descriptors: a reference count and nothing else,
 * over the test's own memory map (vexor/mmzone.h).
 */
#pragma once

struct page {
	int _count;
};

static inline void get_page(struct page *page) { page->_count++; }
static inline int page_count(struct page *page) { return page->_count; }
