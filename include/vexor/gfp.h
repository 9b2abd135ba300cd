/*
 * Allocation flags and the page allocator's whole-page interface.
 */
#pragma once

#include <vexor/types.h>

#define __GFP_DMA  0x01u
#define __GFP_HIGH 0x20u
#define __GFP_WAIT 0x10u
#define __GFP_IO   0x40u
#define __GFP_FS   0x80u
#define __GFP_NOWARN 0x200u
#define __GFP_ZERO 0x8000u

#define GFP_ATOMIC __GFP_HIGH
#define GFP_KERNEL 0xd0u /* __GFP_WAIT | __GFP_IO | __GFP_FS */
#define GFP_DMA    __GFP_DMA

#ifdef __cplusplus
extern "C" {
#endif

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);

#ifdef __cplusplus
}
#endif
