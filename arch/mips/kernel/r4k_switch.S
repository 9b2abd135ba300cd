/*
 * The register half of a context switch (resume) and the routines that
 * move the FPU registers and FCSR between the live FPU and a task's thread
 * state (_save_fp, _restore_fp), a user sigcontext (_save_fp_context,
 * _restore_fp_context), or a fresh start (_init_fpu).  The thread state is
 * found through task_thread_offset (process.cpp), the byte offset of
 * `thread` in the task record; its layout is asm/processor.h's.
 *
 * In FR=0 mode a register pair lives in the even register's 64-bit slot,
 * so only even registers are moved.  With Status.FR set every register is
 * a 64-bit register of its own and the odd ones are moved too; leaving
 * them out would lose half of a hybrid-mode task's registers.
 */
	/* Before regdef.h, which makes fp a register name. */
	.set	fp=64
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>
#include <asm/processor.h>
#include <asm/mipsregs.h>

#define EFAULT		14
#define SC_FPREGS	272	/* sigcontext: f0-f31, 64 bits each */
#define SC_FPC_CSR	532	/* sigcontext: FCSR */
/* The Status word of a task's user frame, from its stack base. */
#define USER_STATUS	(THREAD_SIZE - KSTK_TOP_GAP - PT_SIZE + PT_STATUS)

	.text
	.set	noreorder
	.set	hardfloat

	/* thread = task + task_thread_offset */
	.macro	thread_of thread, task
	lui	\thread, %hi(task_thread_offset)
	lw	\thread, %lo(task_thread_offset)(\thread)
	addu	\thread, \thread, \task
	.endm

	/* Branch to skip when Status (in status) has FR clear. */
	.macro	bfr0 status, tmp, skip
	sll	\tmp, \status, 5	/* FR (bit 26) into the sign */
	bgez	\tmp, \skip
	 nop
	.endm

	.macro	fpu_save thread, status, tmp
	cfc1	\tmp, $31		/* also waits for pending FP operations */
	bfr0	\status, \tmp, 10f
	.irp	n, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31
	sdc1	$f\n, THREAD_FPR(\n)(\thread)
	.endr
10:	cfc1	\tmp, $31
	.irp	n, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30
	sdc1	$f\n, THREAD_FPR(\n)(\thread)
	.endr
	sw	\tmp, THREAD_FCSR(\thread)
	.endm

	.macro	fpu_restore thread, status, tmp
	bfr0	\status, \tmp, 10f
	.irp	n, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31
	ldc1	$f\n, THREAD_FPR(\n)(\thread)
	.endr
10:	lw	\tmp, THREAD_FCSR(\thread)
	.irp	n, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30
	ldc1	$f\n, THREAD_FPR(\n)(\thread)
	.endr
	ctc1	\tmp, $31
	.endm

/*
 * resume(prev, next, next_ti, fp_save): save prev's switch registers (and
 * its FPU context when fp_save is 1), continue as next; returns prev in
 * next's context.  Runs with interrupts off.
 */
LEAF(resume)
	/* t9 keeps task_thread_offset for next's thread state below. */
	lui	t9, %hi(task_thread_offset)
	lw	t9, %lo(task_thread_offset)(t9)
	addu	t8, t9, a0
	mfc0	t1, CP0_STATUS
	sw	t1, THREAD_STATUS(t8)
	sw	s0, THREAD_REG16(t8)
	sw	s1, THREAD_REG17(t8)
	sw	s2, THREAD_REG18(t8)
	sw	s3, THREAD_REG19(t8)
	sw	s4, THREAD_REG20(t8)
	sw	s5, THREAD_REG21(t8)
	sw	s6, THREAD_REG22(t8)
	sw	s7, THREAD_REG23(t8)
	sw	sp, THREAD_REG29(t8)
	sw	fp, THREAD_REG30(t8)
	sw	ra, THREAD_REG31(t8)

	beqz	a3, 1f
	 addu	t7, t9, a1		/* next's thread state; the FPU save leaves t7 and t9 alone */
	/* prev gives up the FPU: its next FP instruction in user mode traps. */
	lw	t0, USER_STATUS(gp)
	lui	t2, %hi(ST0_CU1)
	nor	t2, zero, t2
	and	t0, t0, t2
	sw	t0, USER_STATUS(gp)
	fpu_save t8, t1, t0

1:	move	gp, a2
	lw	s0, THREAD_REG16(t7)
	lw	s1, THREAD_REG17(t7)
	lw	s2, THREAD_REG18(t7)
	lw	s3, THREAD_REG19(t7)
	lw	s4, THREAD_REG20(t7)
	lw	s5, THREAD_REG21(t7)
	lw	s6, THREAD_REG22(t7)
	lw	s7, THREAD_REG23(t7)
	lw	sp, THREAD_REG29(t7)
	lw	fp, THREAD_REG30(t7)
	lw	ra, THREAD_REG31(t7)

	/* The kernel stack the entry code loads when next comes from user mode. */
	addiu	t0, a2, THREAD_SIZE - KSTK_TOP_GAP
	mfc0	t1, CP0_CONTEXT
	srl	t1, t1, 23
	lui	t2, %hi(kernelsp)
	addu	t2, t2, t1
	sw	t0, %lo(kernelsp)(t2)

	/*
	 * next's Status, keeping this CPU's interrupt mask and IE: next ^
	 * ((next ^ now) & 0xff01) takes those bits from now and every other
	 * one from next, with no mask constant to build.
	 */
	mfc0	t1, CP0_STATUS
	lw	t0, THREAD_STATUS(t7)
	xor	t2, t0, t1
	andi	t2, t2, 0xff01
	xor	t0, t0, t2
	mtc0	t0, CP0_STATUS
	/* The return clears the execution hazard of the Status write, as an EHB would. */
	jr.hb	ra
	 move	v0, a0
END(resume)

/* _save_fp(task): the live FPU registers and FCSR into task's thread state. */
LEAF(_save_fp)
	thread_of t8, a0
	mfc0	t1, CP0_STATUS
	fpu_save t8, t1, t0
	jr	ra
	 nop
END(_save_fp)

/* _restore_fp(task): the live FPU registers and FCSR from task's thread state. */
LEAF(_restore_fp)
	thread_of t8, a0
	mfc0	t1, CP0_STATUS
	fpu_restore t8, t1, t0
	jr	ra
	 nop
END(_restore_fp)

/* _init_fpu(fcsr): enable the FPU, FCSR = fcsr, every register all ones. */
LEAF(_init_fpu)
	mfc0	t0, CP0_STATUS
	lui	t1, %hi(ST0_CU1)
	or	t0, t0, t1
	mtc0	t0, CP0_STATUS
	ehb
	ctc1	a0, $31
	li	t1, -1
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
	mtc1	t1, $f\n
	.endr
	bfr0	t0, t2, 1f
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
	mthc1	t1, $f\n
	.endr
1:	jr	ra
	 nop
END(_init_fpu)

/*
 * _save_fp_context(sc) / _restore_fp_context(sc): the live FPU registers
 * and FCSR to / from a user sigcontext; 0, or -EFAULT on a fault.
 */
LEAF(_save_fp_context)
	mfc0	t1, CP0_STATUS
	cfc1	t0, $31
	bfr0	t1, t2, 1f
	.irp	n, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31
	EXC(.Lfp_fault, sdc1 $f\n, SC_FPREGS + 8 * \n(a0))
	.endr
1:	.irp	n, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30
	EXC(.Lfp_fault, sdc1 $f\n, SC_FPREGS + 8 * \n(a0))
	.endr
	EXC(.Lfp_fault, sw t0, SC_FPC_CSR(a0))
	jr	ra
	 move	v0, zero
END(_save_fp_context)

LEAF(_restore_fp_context)
	mfc0	t1, CP0_STATUS
	bfr0	t1, t2, 1f
	.irp	n, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31
	EXC(.Lfp_fault, ldc1 $f\n, SC_FPREGS + 8 * \n(a0))
	.endr
1:	.irp	n, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30
	EXC(.Lfp_fault, ldc1 $f\n, SC_FPREGS + 8 * \n(a0))
	.endr
	EXC(.Lfp_fault, lw t0, SC_FPC_CSR(a0))
	ctc1	t0, $31
	jr	ra
	 move	v0, zero
END(_restore_fp_context)

.Lfp_fault:
	jr	ra
	 li	v0, -EFAULT
