/*
 * Host stand-in for the direct mapping: HOST_PAGES page frames of test
 * memory (page aligned) and their descriptors; frame n's kernel address is
 * host_memory + n pages.
 */
#pragma once

#include <asm/page.h>
#include <vexor/page-flags.h>

#define HOST_PAGES 64

alignas(4096) inline unsigned char host_memory[HOST_PAGES * 4096];
inline struct page host_mem_map[HOST_PAGES];

static inline unsigned long page_to_pfn(const struct page *page)
{
	return static_cast<unsigned long>(page - host_mem_map);
}

static inline struct page *pfn_to_page(unsigned long pfn) { return host_mem_map + pfn; }

static inline void *page_address(const struct page *page)
{
	return host_memory + page_to_pfn(page) * PAGE_SIZE;
}

static inline struct page *virt_to_page(const void *addr)
{
	return pfn_to_page(static_cast<unsigned long>(static_cast<const unsigned char *>(addr) - host_memory) / PAGE_SIZE);
}
