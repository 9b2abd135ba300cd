/*
 * Lengths of strings in user memory: __strlen_user_asm(s) and
 * __strnlen_user_asm(s, n) return the length including the terminating
 * zero (n when none comes within n bytes), or 0 when the address fails the
 * thread's address limit or a byte cannot be read.  The _kernel_ names are
 * the same routines; the _nocheck forms skip the address check.  Ordinary
 * C calling convention; every byte load has an exception-table entry.
 */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/uaccess.h>

	.set	noreorder
	.text

LEAF(__strlen_user_asm)
EXPORT(__strlen_kernel_asm)
	lw	v0, TI_ADDR_LIMIT(gp)
	and	v0, a0, v0
	bnez	v0, .Lfault
	 move	v0, a0
1:
EXC(.Lfault,	lbu	v1, 0(v0))
	bnez	v1, 1b
	 addiu	v0, v0, 1
	jr	ra
	 subu	v0, v0, a0
END(__strlen_user_asm)

LEAF(__strnlen_user_asm)
EXPORT(__strnlen_kernel_asm)
	lw	v0, TI_ADDR_LIMIT(gp)
	and	v0, a0, v0
	bnez	v0, .Lfault
	 nop
EXPORT(__strnlen_user_nocheck_asm)
EXPORT(__strnlen_kernel_nocheck_asm)
	move	v0, a0
	addu	a1, a0, a1
1:	beq	v0, a1, 2f
	 nop
EXC(.Lfault,	lbu	v1, 0(v0))
	bnez	v1, 1b
	 addiu	v0, v0, 1
2:	jr	ra
	 subu	v0, v0, a0
END(__strnlen_user_asm)

	/* Failed check or fault (reached also from the exception table). */
.Lfault:
	jr	ra
	 move	v0, zero
