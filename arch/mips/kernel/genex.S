/*
 * Exception vectors and entries.  The general vector template dispatches by
 * exception code through exception_handlers; each handle_* entry saves a
 * frame, sets the interrupt state its kind needs and calls its do_* routine
 * with the frame, returning through ret_from_exception (entry.S).  Also the
 * idle wait block with its interrupt rollback, the RDHWR $29 fast path and
 * the refill vector used until the TLB handlers are generated.  trap_init
 * (vectors.cpp) copies the templates to ebase and fills the table.
 */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>

	.text
	.set	noreorder

/* General exception vector: jump through exception_handlers[ExcCode]. */
NESTED(except_vec3_generic, 0, sp)
	.set	push
	.set	noat
	mfc0	k1, $13
	andi	k1, k1, 0x7c
	lui	k0, %hi(exception_handlers)
	addu	k0, k0, k1
	lw	k0, %lo(exception_handlers)(k0)
	jr	k0
	 nop
	.set	pop
END(except_vec3_generic)

/* Dedicated interrupt vector until set_except_vector(0, ...) rewrites it. */
NESTED(except_vec4, 0, sp)
1:	j	1b
	 nop
END(except_vec4)

/*
 * Refill vector until the TLB refill handler is generated: a miss is a
 * fatal error, reported with a full frame.
 */
NESTED(except_vec0_fatal, 0, sp)
	.set	push
	.set	noat
	lui	k0, %hi(handle_tlb_refill_fatal)
	addiu	k0, k0, %lo(handle_tlb_refill_fatal)
	jr	k0
	 nop
	.set	pop
END(except_vec0_fatal)

NESTED(handle_tlb_refill_fatal, PT_SIZE, sp)
	SAVE_ALL
	mfc0	t0, $8
	sw	t0, PT_BVADDR(sp)
	CLI
	lui	ra, %hi(ret_from_exception)
	addiu	ra, ra, %lo(ret_from_exception)
	j	do_tlb_refill_fatal
	 move	a0, sp
END(handle_tlb_refill_fatal)

/*
 * The idle wait: one 32-byte block of eight instructions from the flag
 * test to `wait`.  An interrupt taken inside the block resumes at its
 * start (rollback_handle_int), so a reschedule request that arrives
 * between the test and `wait` is seen before sleeping.
 */
	.align	5
LEAF(__r4k_wait)
	lw	t0, TI_FLAGS($28)
	nop
	andi	t0, t0, (1 << TIF_NEED_RESCHED)
	bnez	t0, 1f
	 nop
	nop
	nop
	wait
	/* end of the rollback block */
1:	jr	ra
	 nop
END(__r4k_wait)

	.align	5
NESTED(rollback_handle_int, PT_SIZE, sp)
	.set	push
	.set	noat
	mfc0	k0, $14
	lui	k1, %hi(__r4k_wait)
	addiu	k1, k1, %lo(__r4k_wait)
	ori	k0, k0, 0x1f
	xori	k0, k0, 0x1f
	bne	k0, k1, 1f
	 nop
	mtc0	k0, $14
1:	.set	pop
	/* continues as handle_int */
END(rollback_handle_int)

NESTED(handle_int, PT_SIZE, sp)
	SAVE_ALL
	CLI
	lw	s0, TI_REGS($28)
	sw	sp, TI_REGS($28)
	lui	ra, %hi(ret_from_irq)
	addiu	ra, ra, %lo(ret_from_irq)
	j	plat_irq_dispatch
	 move	a0, sp
END(handle_int)

/*
 * RDHWR $29 (the thread pointer) on a processor without the user-local
 * register: served on k0/k1 alone, without a frame.
 */
	.align	5
LEAF(handle_ri_rdhwr)
	.set	push
	.set	noat
	mfc0	k1, $14
	andi	k0, k1, 1		/* 16-bit instruction set: the full path */
	bnez	k0, handle_ri
	 lui	k0, 0x7c03
	lw	k1, 0(k1)
	ori	k0, k0, 0xe83b		/* rdhwr v1, $29 */
	bne	k0, k1, handle_ri
	 nop
	mfc0	k0, $14
	addiu	k0, k0, 4
	mtc0	k0, $14
	get_saved_sp
	ori	k1, k1, THREAD_MASK
	xori	k1, k1, THREAD_MASK
	lw	v1, TI_TP_VALUE(k1)
	ehb
	eret
	.set	pop
END(handle_ri_rdhwr)

/* Interrupt state of each handler kind, set after the frame is saved. */
	.macro	__build_clear_none
	.endm

	.macro	__build_clear_sti
	STI
	.endm

	.macro	__build_clear_cli
	CLI
	.endm

	.macro	__build_clear_fpe
	.set	push
	.set	hardfloat
	cfc1	a1, $31
	.set	pop
	CLI
	.endm

	.macro	__build_clear_msa_fpe
	.word	0x787e0959		/* cfcmsa a1, MSACSR */
	CLI
	.endm

	.macro	__build_clear_ade
	mfc0	t0, $8
	sw	t0, PT_BVADDR(sp)
	KMODE
	.endm

	.macro	__BUILD_silent exception
	.endm

	/* "Got <name> at <epc>" before the handler runs. */
	.macro	__BUILD_verbose name
	lw	a1, PT_EPC(sp)
	lui	a0, %hi(9f)
	jal	printk
	 addiu	a0, a0, %lo(9f)
	.section .rodata.str1.1, "aMS", @progbits, 1
9:	.asciz	"Got \name at %08lx\n"
	.text
	.endm

	.macro	__BUILD_HANDLER exception handler clear verbose ext
	.align	5
NESTED(handle_\exception, PT_SIZE, sp)
	SAVE_ALL
EXPORT(handle_\exception\ext)
	__build_clear_\clear
	__BUILD_\verbose \exception
	lui	ra, %hi(ret_from_exception)
	addiu	ra, ra, %lo(ret_from_exception)
	j	do_\handler
	 move	a0, sp
END(handle_\exception)
	.endm

	.macro	BUILD_HANDLER exception handler clear verbose
	__BUILD_HANDLER \exception \handler \clear \verbose _int
	.endm

	BUILD_HANDLER adel ade ade silent		/* #4  */
	BUILD_HANDLER ades ade ade silent		/* #5  */
	BUILD_HANDLER ibe be cli silent			/* #6  */
	BUILD_HANDLER dbe be cli silent			/* #7  */
	BUILD_HANDLER bp bp sti silent			/* #9  */
	BUILD_HANDLER ri ri sti silent			/* #10 */
	BUILD_HANDLER cpu cpu sti silent		/* #11 */
	BUILD_HANDLER ov ov sti silent			/* #12 */
	BUILD_HANDLER tr tr sti silent			/* #13 */
	BUILD_HANDLER msa_fpe msa_fpe msa_fpe silent	/* #14 */
	BUILD_HANDLER fpe fpe fpe silent		/* #15 */
	BUILD_HANDLER ftlb ftlb none silent		/* #16 */
	BUILD_HANDLER msa msa sti silent		/* #21 */
	BUILD_HANDLER mdmx mdmx sti silent		/* #22 */
	BUILD_HANDLER watch watch sti verbose		/* #23 */
	BUILD_HANDLER mcheck mcheck cli verbose		/* #24 */
	BUILD_HANDLER mt mt sti silent			/* #25 */
	BUILD_HANDLER dsp dsp sti silent		/* #26 */
	BUILD_HANDLER reserved reserved sti verbose	/* others */

/* NMI vector template (8 bytes) for the platform's NMI entry. */
NESTED(except_vec_nmi, 0, sp)
	j	nmi_handler
	 nop
END(except_vec_nmi)

/*
 * NMI: back to the normal exception state (EXL set; BEV and ERL clear so
 * that the vectors at ebase and the mapped segments work), then the full
 * save; nmi_exception_handler does not return.
 */
NESTED(nmi_handler, PT_SIZE, sp)
	.set	push
	.set	noat
	mfc0	k0, $12
	ori	k0, k0, 0x2		/* EXL */
	lui	k1, 0xffbf		/* ~BEV */
	ori	k1, k1, 0xfffb		/* ~ERL */
	and	k0, k0, k1
	mtc0	k0, $12
	ehb
	.set	pop
	SAVE_ALL
	jal	nmi_exception_handler
	 move	a0, sp
1:	b	1b
	 nop
END(nmi_handler)

/* EJTAG debug exception template (8 bytes) that a platform may install. */
NESTED(except_vec_ejtag_debug, 0, sp)
	j	ejtag_debug_handler
	 nop
END(except_vec_ejtag_debug)

/*
 * EJTAG debug exception: only a debug breakpoint instruction (Debug.DBp)
 * is handled, with a full frame; k0 is kept in DESAVE, k1 in
 * ejtag_debug_buffer.
 */
NESTED(ejtag_debug_handler, PT_SIZE, sp)
	.set	push
	.set	noat
	mtc0	k0, $31			/* DESAVE */
	mfc0	k0, $23			/* Debug */
	sll	k0, k0, 30		/* DBp into the sign bit */
	bgez	k0, ejtag_return
	 nop
	lui	k0, %hi(ejtag_debug_buffer)
	sw	k1, %lo(ejtag_debug_buffer)(k0)
	SAVE_ALL
	jal	ejtag_exception_handler
	 move	a0, sp
	RESTORE_TEMP
	RESTORE_AT
	RESTORE_STATIC
	RESTORE_SOME
	lw	sp, PT_R29(sp)
	lui	k0, %hi(ejtag_debug_buffer)
	lw	k1, %lo(ejtag_debug_buffer)(k0)
ejtag_return:
	mfc0	k0, $31
	.set	push
	.set	mips32r2
	deret
	.set	pop
	.set	pop
END(ejtag_debug_handler)

	.data
	.align	2
EXPORT(ejtag_debug_buffer)
	.word	0
	.text
