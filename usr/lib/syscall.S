/*
 * vx_syscall(nr, a0, a1, a2, a3, a4, a5): the o32 convention puts the
 * fifth and sixth arguments at sp + 16 and + 20 of the caller's frame.
 */
#include <asm/regdef.h>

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
	subu	v0, zero, v0		/* error: the kernel returned a positive errno */
1:	jr	ra
	 addiu	sp, sp, 32
	.size vx_syscall, .-vx_syscall
