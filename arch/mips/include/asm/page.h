/*
 * Page clear and copy.  Both routines are written at start-up by
 * build_clear_page/build_copy_page into space reserved in the kernel text,
 * tailored to the data-cache line and prefetch hints of the processor; until
 * then the space holds zeros and must not be called.
 */
#pragma once

/* 4 KiB pages; all RAM is reached through the kernel window at 0x80000000. */
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_OFFSET 0x80000000UL

#define __pa(x) (reinterpret_cast<unsigned long>(x) - PAGE_OFFSET)
#define __va(x) (reinterpret_cast<void *>(static_cast<unsigned long>(x) + PAGE_OFFSET))

#ifdef __cplusplus
extern "C" {
#endif

/* Zeroes the 4 KiB page at the page-aligned kernel address to. */
void clear_page(void *to);
/* Copies the 4 KiB page from to the page to (both page-aligned kernel addresses). */
void copy_page(void *to, void *from);

/* Generate the routines; only the first call of each does anything. */
void build_clear_page(void);
void build_copy_page(void);

#ifdef __cplusplus
}
#endif
