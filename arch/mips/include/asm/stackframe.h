/* Sizes shared by the entry code and C: the saved-register frame and stacks. */
#pragma once

#define PT_SIZE          184     /* struct pt_regs: 46 words */
#define THREAD_SIZE      8192    /* kernel stack, with thread_info at its base */
#define THREAD_MASK      (THREAD_SIZE - 1)

#ifdef __ASSEMBLY__
/*
 * Saving and restoring an exception frame (asm/ptrace.h) in the entry code.
 * k0 and k1 are never preserved.  gp holds the current thread_info in the
 * kernel; the frame of an entry from user mode lies directly below the
 * CPU's kernelsp slot, one from kernel mode below the interrupted sp
 * (Status.CU0 tells the two apart: the kernel always runs with it set).
 */
#include <asm/ptrace.h>
#include <asm/thread_info.h>

	/* k1 = this CPU's kernelsp slot (Context holds the CPU number << 25). */
	.macro	get_saved_sp
	mfc0	k1, $4
	srl	k1, k1, 23
	lui	k0, %hi(kernelsp)
	addu	k1, k1, k0
	lw	k1, %lo(kernelsp)(k1)
	.endm

	.macro	SAVE_AT
	.set	push
	.set	noat
	sw	$1, PT_R1(sp)
	.set	pop
	.endm

	.macro	SAVE_TEMP
	mfhi	v1
	sw	$8, PT_R8(sp)
	sw	$9, PT_R9(sp)
	sw	v1, PT_HI(sp)
	mflo	v1
	sw	$10, PT_R10(sp)
	sw	$11, PT_R11(sp)
	sw	v1, PT_LO(sp)
	sw	$12, PT_R12(sp)
	sw	$13, PT_R13(sp)
	sw	$14, PT_R14(sp)
	sw	$15, PT_R15(sp)
	sw	$24, PT_R24(sp)
	.endm

	.macro	SAVE_STATIC
	sw	$16, PT_R16(sp)
	sw	$17, PT_R17(sp)
	sw	$18, PT_R18(sp)
	sw	$19, PT_R19(sp)
	sw	$20, PT_R20(sp)
	sw	$21, PT_R21(sp)
	sw	$22, PT_R22(sp)
	sw	$23, PT_R23(sp)
	sw	$30, PT_R30(sp)
	.endm

	/*
	 * The call-linkage part: sp, v0, v1, a0-a3, t9, gp, ra and the CP0
	 * state.  The EPC stored is the exception's plus epc_step (the
	 * system-call entry resumes past the instruction).  The Status read
	 * stays in k0 for an STI k0 right after: until then EXL holds off
	 * interrupts, and the stores to the unmapped kernel stack cannot fault.
	 */
	.macro	SAVE_SOME epc_step=0
	.set	push
	.set	noat
	.set	noreorder
	mfc0	k0, $12
	sll	k0, k0, 3		/* Status.CU0 into the sign bit */
	bltz	k0, 8f
	 move	k1, sp
	get_saved_sp
8:	move	k0, sp
	addiu	sp, k1, -PT_SIZE
	sw	k0, PT_R29(sp)
	sw	$3, PT_R3(sp)
	sw	zero, PT_R0(sp)
	mfc0	k0, $12
	sw	$2, PT_R2(sp)
	sw	k0, PT_STATUS(sp)
	sw	$4, PT_R4(sp)
	mfc0	v1, $13
	sw	$5, PT_R5(sp)
	sw	v1, PT_CAUSE(sp)
	sw	$6, PT_R6(sp)
	mfc0	v1, $14
	sw	$7, PT_R7(sp)
	.if	\epc_step
	addiu	v1, v1, \epc_step
	.endif
	sw	v1, PT_EPC(sp)
	sw	$25, PT_R25(sp)
	sw	$28, PT_R28(sp)
	sw	$31, PT_R31(sp)
	ori	$28, sp, THREAD_MASK
	xori	$28, $28, THREAD_MASK
	.set	pop
	.endm

	.macro	SAVE_ALL
	SAVE_SOME
	SAVE_AT
	SAVE_TEMP
	SAVE_STATIC
	.endm

	.macro	RESTORE_AT
	.set	push
	.set	noat
	lw	$1, PT_R1(sp)
	.set	pop
	.endm

	.macro	RESTORE_TEMP
	lw	$24, PT_LO(sp)
	lw	$8, PT_R8(sp)
	lw	$9, PT_R9(sp)
	mtlo	$24
	lw	$24, PT_HI(sp)
	lw	$10, PT_R10(sp)
	lw	$11, PT_R11(sp)
	mthi	$24
	lw	$12, PT_R12(sp)
	lw	$13, PT_R13(sp)
	lw	$14, PT_R14(sp)
	lw	$15, PT_R15(sp)
	lw	$24, PT_R24(sp)
	.endm

	.macro	RESTORE_STATIC
	lw	$16, PT_R16(sp)
	lw	$17, PT_R17(sp)
	lw	$18, PT_R18(sp)
	lw	$19, PT_R19(sp)
	lw	$20, PT_R20(sp)
	lw	$21, PT_R21(sp)
	lw	$22, PT_R22(sp)
	lw	$23, PT_R23(sp)
	lw	$30, PT_R30(sp)
	.endm

	/*
	 * Back to the saved context: Status is the saved one with the live
	 * interrupt-mask bits, so a mask change made meanwhile survives.  sp
	 * is left at the frame.
	 */
	.macro	RESTORE_SOME
	.set	push
	.set	noat
	.set	noreorder
	mfc0	a0, $12
	ins	a0, zero, 0, 5
	mtc0	a0, $12
	srl	a0, a0, 8
	RESTORE_SOME_MERGE
	.set	pop
	.endm

	/*
	 * The rest of RESTORE_SOME, entered with IE, EXL, ERL and KSU clear in
	 * the live Status and its interrupt mask in bits 0-7 of a0.
	 */
	.macro	RESTORE_SOME_MERGE
	.set	push
	.set	noat
	.set	noreorder
	lw	v0, PT_STATUS(sp)
	ins	v0, a0, 8, 8
	mtc0	v0, $12
	lw	v1, PT_EPC(sp)
	mtc0	v1, $14
	lw	$31, PT_R31(sp)
	lw	$28, PT_R28(sp)
	lw	$25, PT_R25(sp)
	lw	$7, PT_R7(sp)
	lw	$6, PT_R6(sp)
	lw	$5, PT_R5(sp)
	lw	$4, PT_R4(sp)
	lw	$3, PT_R3(sp)
	lw	$2, PT_R2(sp)
	.set	pop
	.endm

	.macro	RESTORE_SP_AND_RET
	lw	sp, PT_R29(sp)
	eret
	.endm

	/* Kernel state with interrupts off: CU0 set, KSU, ERL, EXL and IE clear. */
	.macro	CLI
	mfc0	t0, $12
	li	t1, 0x10000000 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1f
	mtc0	t0, $12
	ehb
	.endm

	/* As CLI, with interrupts on; from the Status in a register if one is named. */
	.macro	STI status=
	.ifb	\status
	mfc0	t0, $12
	li	t1, 0x10000000 | 0x1f
	or	t0, t0, t1
	.else
	li	t1, 0x10000000 | 0x1f
	or	t0, \status, t1
	.endif
	xori	t0, t0, 0x1e
	mtc0	t0, $12
	ehb
	.endm

	/* As CLI, keeping the interrupted context's IE (EXL left it untouched). */
	.macro	KMODE
	mfc0	t0, $12
	andi	t2, t0, 1
	li	t1, 0x10000000 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1f
	or	t0, t0, t2
	mtc0	t0, $12
	ehb
	.endm

	/* Only IE, in the running kernel. */
	.macro	local_irq_disable
	mfc0	t0, $12
	ins	t0, zero, 0, 1
	mtc0	t0, $12
	ehb
	.endm

	.macro	local_irq_enable
	mfc0	t0, $12
	ori	t0, t0, 1
	mtc0	t0, $12
	ehb
	.endm
#endif /* __ASSEMBLY__ */
