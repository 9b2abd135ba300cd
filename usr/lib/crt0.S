/* Process entry: sp points at argc, then argv[], NULL, envp[], NULL. */
#include <asm/regdef.h>

	.set noreorder
	.text
	.globl _start
	.type _start, @function
_start:
	lw	a0, 0(sp)		/* argc */
	addiu	a1, sp, 4		/* argv */
	sll	t0, a0, 2
	addu	a2, a1, t0
	addiu	a2, a2, 4		/* envp */
	li	t0, -8
	and	sp, sp, t0
	addiu	sp, sp, -32
	jal	main
	 nop
	move	a0, v0
	jal	vx_exit
	 nop
1:	b	1b
	 nop
	.size _start, .-_start
