/*
 * Host stand-in for the page size and the kernel window: the window starts
 * wherever the test puts it (host_page_offset), so that page_address of a
 * test's fake memory map lands in the test's own buffer.
 */
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

inline unsigned long host_page_offset;
#define PAGE_OFFSET host_page_offset

#define __pa(x) (reinterpret_cast<unsigned long>(x) - PAGE_OFFSET)
#define __va(x) (reinterpret_cast<void *>(static_cast<unsigned long>(x) + PAGE_OFFSET))

extern "C" void clear_page(void *to);
