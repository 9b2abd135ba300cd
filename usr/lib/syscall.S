/*
 * The system-call entry of the library.  vx_syscall(nr, a0, a1, a2, a3, a4,
 * a5): the o32 convention puts the fifth and sixth arguments at sp + 16 and
 * + 20 of the caller's frame, and the kernel flags an error with a3 set and
 * the positive error number in v0; we return it negated and keep it in
 * errno.  Also the clone entry, whose child starts on a stack of its own,
 * and the FP control register, which has no C form.
 */
#include <asm/regdef.h>
#include <generated/vxsyscall.h>

	.set noreorder
	.text
	.globl vx_syscall
	.type vx_syscall, @function
vx_syscall:
	addiu	sp, sp, -32
	move	v0, a0
	move	a0, a1
	move	a1, a2
	move	a2, a3
	lw	a3, 48(sp)		/* caller's 5th argument slot: our a3 */
	lw	t0, 52(sp)
	lw	t1, 56(sp)
	sw	t0, 16(sp)
	sw	t1, 20(sp)
	syscall
	beqz	a3, 1f
	 nop
	lui	t0, %hi(errno)
	sw	v0, %lo(errno)(t0)
	subu	v0, zero, v0
1:	jr	ra
	 addiu	sp, sp, 32
	.size vx_syscall, .-vx_syscall

/*
 * vx_clone(fn, stack, flags, arg, ptid, tls, ctid): fn and arg go on the
 * child's stack before the call, since the child shares no registers with
 * this frame once it runs; the call is clone(flags, stack, ptid, tls, ctid).
 */
	.globl vx_clone
	.type vx_clone, @function
vx_clone:
	addiu	sp, sp, -32
	addiu	a1, a1, -32		/* the child's frame: fn, arg, argument slots */
	li	t0, -8
	and	a1, a1, t0
	sw	a0, 24(a1)		/* fn */
	sw	a3, 28(a1)		/* arg */
	move	a0, a2			/* flags */
	lw	a2, 48(sp)		/* ptid */
	lw	a3, 52(sp)		/* tls */
	lw	t0, 56(sp)		/* ctid */
	sw	t0, 16(sp)
	li	v0, __NR_clone
	syscall
	bnez	a3, 2f
	 nop
	beqz	v0, 3f
	 nop
	jr	ra
	 addiu	sp, sp, 32
2:	lui	t0, %hi(errno)
	sw	v0, %lo(errno)(t0)
	subu	v0, zero, v0
	jr	ra
	 addiu	sp, sp, 32
	/* The child: sp is the frame made above. */
3:	lw	t9, 24(sp)
	lw	a0, 28(sp)
	jalr	t9
	 nop
	move	a0, v0
	li	v0, __NR_exit
	syscall
4:	b	4b
	 nop
	.size vx_clone, .-vx_clone

	.globl vx_get_fcsr
	.type vx_get_fcsr, @function
vx_get_fcsr:
	cfc1	v0, $31
	jr	ra
	 nop
	.size vx_get_fcsr, .-vx_get_fcsr

	.globl vx_set_fcsr
	.type vx_set_fcsr, @function
vx_set_fcsr:
	ctc1	a0, $31
	jr	ra
	 nop
	.size vx_set_fcsr, .-vx_set_fcsr
