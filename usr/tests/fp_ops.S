/*
 * The FP operations of the FP program, one function per instruction, so
 * that each runs exactly once, under the rounding mode the case asks for,
 * and nothing the compiler does moves it.  Each takes a struct fp_io:
 *	0: FCSR to run with	8: a	16: b	24: result	32: FCSR after
 * and leaves the FCSR at 0.  Last, the delay-slot cases: an FP instruction
 * in the delay slot of a taken and of an untaken branch.
 */
#include <asm/regdef.h>

	.set noreorder
	.text

	.macro	FP_OP name, load, store, insn:vararg
	.globl	\name
	.type	\name, @function
\name:
	lw	t0, 0(a0)
	ctc1	t0, $31
	\load	$f0, 8(a0)
	\load	$f2, 16(a0)
	\insn
	\store	$f4, 24(a0)
	cfc1	t0, $31
	sw	t0, 32(a0)
	ctc1	zero, $31
	jr	ra
	 nop
	.size	\name, .-\name
	.endm

	FP_OP	fp_add_d, ldc1, sdc1, add.d $f4, $f0, $f2
	FP_OP	fp_sub_d, ldc1, sdc1, sub.d $f4, $f0, $f2
	FP_OP	fp_mul_d, ldc1, sdc1, mul.d $f4, $f0, $f2
	FP_OP	fp_div_d, ldc1, sdc1, div.d $f4, $f0, $f2
	FP_OP	fp_sqrt_d, ldc1, sdc1, sqrt.d $f4, $f0
	FP_OP	fp_add_s, lwc1, swc1, add.s $f4, $f0, $f2
	FP_OP	fp_sub_s, lwc1, swc1, sub.s $f4, $f0, $f2
	FP_OP	fp_mul_s, lwc1, swc1, mul.s $f4, $f0, $f2
	FP_OP	fp_div_s, lwc1, swc1, div.s $f4, $f0, $f2
	FP_OP	fp_sqrt_s, lwc1, swc1, sqrt.s $f4, $f0
	FP_OP	fp_cvt_d_w, lwc1, sdc1, cvt.d.w $f4, $f0
	FP_OP	fp_cvt_w_d, ldc1, swc1, cvt.w.d $f4, $f0
	FP_OP	fp_trunc_w_d, ldc1, swc1, trunc.w.d $f4, $f0

	/* The two conversions between the formats load one and store the other. */
	.globl	fp_cvt_s_d
	.type	fp_cvt_s_d, @function
fp_cvt_s_d:
	lw	t0, 0(a0)
	ctc1	t0, $31
	ldc1	$f0, 8(a0)
	cvt.s.d	$f4, $f0
	swc1	$f4, 24(a0)
	cfc1	t0, $31
	sw	t0, 32(a0)
	ctc1	zero, $31
	jr	ra
	 nop
	.size	fp_cvt_s_d, .-fp_cvt_s_d

	.globl	fp_cvt_d_s
	.type	fp_cvt_d_s, @function
fp_cvt_d_s:
	lw	t0, 0(a0)
	ctc1	t0, $31
	lwc1	$f0, 8(a0)
	cvt.d.s	$f4, $f0
	sdc1	$f4, 24(a0)
	cfc1	t0, $31
	sw	t0, 32(a0)
	ctc1	zero, $31
	jr	ra
	 nop
	.size	fp_cvt_d_s, .-fp_cvt_d_s

/*
 * fp_delay_slots(io): result = a + b from the delay slot of a taken
 * integer branch, plus, in the upper word of "after", 1 for each of the
 * FP branches that went the right way: bc1t taken on a == a (its delay
 * slot adding 1.0 to $f6 on the way), bc1f not taken on the same
 * condition (its delay slot adding 1.0 again).  $f6 = 2.0 at the end goes
 * into the lower word as 2.
 */
	.globl	fp_delay_slots
	.type	fp_delay_slots, @function
fp_delay_slots:
	ctc1	zero, $31
	ldc1	$f0, 8(a0)
	ldc1	$f2, 16(a0)
	li	t1, 1
	bnez	t1, 1f
	 add.d	$f4, $f0, $f2		/* in the delay slot of a taken branch */
	b	9f
	 nop
1:	sdc1	$f4, 24(a0)
	mtc1	zero, $f6
	mthc1	zero, $f6
	li	t0, 0x3ff00000		/* 1.0 */
	mtc1	zero, $f8
	mthc1	t0, $f8
	move	t2, zero
	c.eq.d	$f0, $f0
	bc1t	2f
	 add.d	$f6, $f6, $f8		/* delay slot of a taken FP branch */
	b	3f
	 nop
2:	addiu	t2, t2, 1
3:	bc1f	4f
	 add.d	$f6, $f6, $f8		/* delay slot of an untaken FP branch */
	addiu	t2, t2, 1
4:	trunc.w.d $f6, $f6
	mfc1	t3, $f6
	sll	t2, t2, 16
	or	t2, t2, t3
	sw	t2, 32(a0)
9:	jr	ra
	 nop
	.size	fp_delay_slots, .-fp_delay_slots
