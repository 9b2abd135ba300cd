/*
 * Assembly side of the context-switch tests: a resume call whose caller
 * holds known values in every callee-saved register, and reports which of
 * them did not survive until it was resumed again.
 */
#include <asm/asm.h>
#include <asm/regdef.h>

	.data
	.align	2
	.globl	thread_test_last
thread_test_last:
	.word	0

	.text
	.set	noreorder

/*
 * u32 thread_test_switch(prev, next, next_ti, fp_save): s0-s7 and fp hold
 * prev + 0x10..0x17 and prev + 0x1e across resume; returns a mask of the
 * registers that changed (bit n: s<n>, bit 8: fp).  resume's result goes
 * to thread_test_last.
 */
NESTED(thread_test_switch, 48, ra)
	addiu	sp, sp, -48
	sw	s0, 0(sp)
	sw	s1, 4(sp)
	sw	s2, 8(sp)
	sw	s3, 12(sp)
	sw	s4, 16(sp)
	sw	s5, 20(sp)
	sw	s6, 24(sp)
	sw	s7, 28(sp)
	sw	fp, 32(sp)
	sw	ra, 36(sp)
	sw	a0, 40(sp)
	addiu	s0, a0, 0x10
	addiu	s1, a0, 0x11
	addiu	s2, a0, 0x12
	addiu	s3, a0, 0x13
	addiu	s4, a0, 0x14
	addiu	s5, a0, 0x15
	addiu	s6, a0, 0x16
	addiu	s7, a0, 0x17
	jal	resume
	 addiu	fp, a0, 0x1e

	lui	t0, %hi(thread_test_last)
	sw	v0, %lo(thread_test_last)(t0)
	lw	t1, 40(sp)
	move	v0, zero
	.irp	r, 16, 17, 18, 19, 20, 21, 22, 23
	addiu	t0, t1, \r		/* s<n> = prev + 0x10 + n */
	beq	t0, $\r, 1f
	 nop
	ori	v0, v0, 1 << (\r - 16)
1:
	.endr
	addiu	t0, t1, 0x1e
	beq	t0, fp, 1f
	 nop
	ori	v0, v0, 1 << 8
1:
	lw	s0, 0(sp)
	lw	s1, 4(sp)
	lw	s2, 8(sp)
	lw	s3, 12(sp)
	lw	s4, 16(sp)
	lw	s5, 20(sp)
	lw	s6, 24(sp)
	lw	s7, 28(sp)
	lw	fp, 32(sp)
	lw	ra, 36(sp)
	jr	ra
	 addiu	sp, sp, 48
END(thread_test_switch)
