/*
 * The code spaces the TLB handler generator (tlbex.cpp) writes into, zero
 * until then and laid out in this order, and the two slow-path entries the
 * fast paths jump to when an entry is not present or not writable: a full
 * exception frame, BadVAddr in it, kernel mode with EXL cleared (the
 * interrupt state of the fault kept), then do_page_fault(regs, write,
 * address) returning through ret_from_exception.
 */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>

	.text
	.set	noreorder

	.align	2
	.globl	tlbmiss_handler_setup_pgd
	.globl	tlbmiss_handler_setup_pgd_start
	.type	tlbmiss_handler_setup_pgd, @function
tlbmiss_handler_setup_pgd:
tlbmiss_handler_setup_pgd_start:
	.space	18 * 4
	.size	tlbmiss_handler_setup_pgd, . - tlbmiss_handler_setup_pgd
	.size	tlbmiss_handler_setup_pgd_start, . - tlbmiss_handler_setup_pgd_start

	.globl	handle_tlbm
	.type	handle_tlbm, @function
handle_tlbm:
	.space	128 * 4
	.size	handle_tlbm, . - handle_tlbm

	.globl	handle_tlbs
	.type	handle_tlbs, @function
handle_tlbs:
	.space	128 * 4
	.size	handle_tlbs, . - handle_tlbs

	.globl	handle_tlbl
	.type	handle_tlbl, @function
handle_tlbl:
	.space	128 * 4
	.size	handle_tlbl, . - handle_tlbl

	.macro	tlb_do_page_fault write
NESTED(tlb_do_page_fault_\write, PT_SIZE, sp)
	SAVE_ALL
	mfc0	a2, $8
	sw	a2, PT_BVADDR(sp)
	KMODE
	move	a0, sp
	lui	ra, %hi(ret_from_exception)
	addiu	ra, ra, %lo(ret_from_exception)
	j	do_page_fault
	 li	a1, \write
END(tlb_do_page_fault_\write)
	.endm

	tlb_do_page_fault 0
	tlb_do_page_fault 1
