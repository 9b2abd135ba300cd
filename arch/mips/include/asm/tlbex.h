/*
 * The generated TLB exception handlers: the refill handler written at the
 * refill vector, the load/store/modify fast paths and
 * tlbmiss_handler_setup_pgd written into space reserved in the kernel text
 * (tlbex-fault.S), the per-CPU page-directory words the refill handler
 * walks from, the fast paths' register save areas, and the two slow-path
 * entries into the page-fault handler.  Built by build_tlb_refill_handler
 * (asm/tlbflush.h) with the micro-assembler.
 */
#pragma once

#include <vexor/types.h>

struct pt_regs;

/* Sizes of the reserved spaces, in instructions. */
#define TLBMISS_SETUP_PGD_INSNS 18
#define TLB_FASTPATH_INSNS 128

#ifdef __cplusplus
extern "C" {
#endif

/* The page directory the refill handler walks, per CPU (index Context >> 25). */
extern unsigned long pgd_current[2];
/* Per CPU 64 bytes; the fast paths keep $1 and $2 in words 0 and 4. */
extern u32 handler_reg_save[2][16];

/* The reserved code spaces (zero until generated), in this order in the text. */
extern u32 tlbmiss_handler_setup_pgd_start[TLBMISS_SETUP_PGD_INSNS];
extern u32 handle_tlbm[TLB_FASTPATH_INSNS];
extern u32 handle_tlbs[TLB_FASTPATH_INSNS];
extern u32 handle_tlbl[TLB_FASTPATH_INSNS];

/* Slow paths: full frame, then do_page_fault(regs, 0 or 1, BadVAddr). */
void tlb_do_page_fault_0(void);
void tlb_do_page_fault_1(void);
void do_page_fault(struct pt_regs *regs, unsigned long write, unsigned long address);

/* CP0 KScratch register select not used yet (lowest first), or -1. */
int allocate_kscratch(void);
void flush_tlb_handlers(void);

#ifdef __cplusplus
}
#endif
