/*
 * __strncpy_from_user_asm(dst, src, n): copies bytes of the string at src
 * to dst, including the terminating zero when one is met, stopping after
 * it or after n bytes.  Returns the bytes copied before the zero (n when
 * none was found), or -EFAULT when src fails the thread's address limit,
 * a byte cannot be read, or the scan crossed from user into kernel space
 * (src + count has another top bit than src).  The _kernel_ names are the
 * same routines; the _nocheck forms skip the address check.  Ordinary C
 * calling convention; every byte load has an exception-table entry.
 */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/uaccess.h>

#define EFAULT 14

	.set	noreorder
	.text

LEAF(__strncpy_from_user_asm)
EXPORT(__strncpy_from_kernel_asm)
	lw	v0, TI_ADDR_LIMIT(gp)
	and	v0, a1, v0
	bnez	v0, .Lfault
	 nop
EXPORT(__strncpy_from_user_nocheck_asm)
EXPORT(__strncpy_from_kernel_nocheck_asm)
	move	t0, zero		/* bytes copied */
	move	v1, a1
1:	beq	t0, a2, 2f
	 nop
EXC(.Lfault,	lbu	v0, 0(v1))
	addiu	v1, v1, 1
	sb	v0, 0(a0)
	addiu	a0, a0, 1
	bnez	v0, 1b
	 addiu	t0, t0, 1
	addiu	t0, t0, -1		/* the zero byte is not counted */
2:	addu	v1, a1, t0
	xor	v1, v1, a1
	bltz	v1, .Lfault
	 nop
	jr	ra
	 move	v0, t0
END(__strncpy_from_user_asm)

	/* Failed check or fault (reached also from the exception table). */
.Lfault:
	jr	ra
	 li	v0, -EFAULT
