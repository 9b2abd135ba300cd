/*
 * Fixed kernel virtual addresses.  The fixed-mapping range needs no page
 * tables in this configuration; of it only the colour-matched mapping
 * slots are used: 16 pages, eight for process context and eight for
 * interrupt context, one per data-cache colour, each mapped by a wired
 * TLB pair while in use (kmap_coherent, asm/highmem.h).
 */
#pragma once

#define FIXADDR_START      0xff000000UL
#define FIXADDR_TOP        0xff011000UL

#define FIX_CMAP_BASE      0xff1f0000UL   /* process-context slots */
#define FIX_CMAP_IRQ_BASE  0xff1f8000UL   /* interrupt-context slots */
#define FIX_CMAP_COLOURS   8
/* A user address's colour: the page-number bits that select the slot. */
#define FIX_CMAP_COLOUR(uaddr) (((uaddr) >> 12) & (FIX_CMAP_COLOURS - 1))
