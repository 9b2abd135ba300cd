/*
 * memset and __bzero.  __bzero is also what clears user memory: every
 * store has an exception-table entry whose recovery code leaves the number
 * of bytes not cleared in a2.
 *
 * Register convention of __bzero (called from inline assembly in
 * asm/uaccess.h): a0 destination, a1 the fill word (zero to clear), a2
 * length; the bytes not cleared come back in a2.  Clobbered: t0, t1, a0,
 * a2.  memset(dst, c, n) is the ordinary C function and returns dst in v0.
 *
 * The recovery code relies on the fault path having stored the faulting
 * address in the current task's bad-user-address word (asm/uaccess.h).
 */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/uaccess.h>

	.set	noreorder
	.text

LEAF(memset)
	move	v0, a0
	beqz	a1, __bzero
	 andi	a1, a1, 0xff
	sll	t1, a1, 8
	or	a1, a1, t1
	sll	t1, a1, 16
	or	a1, a1, t1
EXPORT(__bzero)
	sltiu	t0, a2, 4
	bnez	t0, .Lsmall
	 andi	t0, a0, 3
	beqz	t0, .Laligned
	 li	t1, 4
	/* One partial store fills up to the word boundary. */
EXC(.Lfirst_fixup,	swr	a1, 0(a0))
	subu	t1, t1, t0
	addu	a0, a0, t1
	subu	a2, a2, t1
.Laligned:
	/* 64-byte blocks; t1 is the end of their stretch. */
	li	t1, -64
	and	t1, a2, t1
	beqz	t1, .Lpartial
	 addu	t1, a0, t1
1:
EXC(.Lfwd_fixup,	sw	a1, 0(a0))
EXC(.Lfwd_fixup,	sw	a1, 4(a0))
EXC(.Lfwd_fixup,	sw	a1, 8(a0))
EXC(.Lfwd_fixup,	sw	a1, 12(a0))
EXC(.Lfwd_fixup,	sw	a1, 16(a0))
EXC(.Lfwd_fixup,	sw	a1, 20(a0))
EXC(.Lfwd_fixup,	sw	a1, 24(a0))
EXC(.Lfwd_fixup,	sw	a1, 28(a0))
EXC(.Lfwd_fixup,	sw	a1, 32(a0))
EXC(.Lfwd_fixup,	sw	a1, 36(a0))
EXC(.Lfwd_fixup,	sw	a1, 40(a0))
EXC(.Lfwd_fixup,	sw	a1, 44(a0))
EXC(.Lfwd_fixup,	sw	a1, 48(a0))
EXC(.Lfwd_fixup,	sw	a1, 52(a0))
EXC(.Lfwd_fixup,	sw	a1, 56(a0))
EXC(.Lfwd_fixup,	sw	a1, 60(a0))
	addiu	a0, a0, 64
	bne	a0, t1, 1b
	 nop
.Lpartial:
	/*
	 * The whole words left (a2 & 0x3c bytes): jump into the tail of an
	 * unrolled run of 16 stores, each one instruction long.
	 */
	andi	t0, a2, 0x3c
	la	t1, .Lrun_end
	subu	t1, t1, t0
	jr	t1
	 addu	a0, a0, t0
.Lrun:
EXC(.Lpartial_fixup,	sw	a1, -64(a0))
EXC(.Lpartial_fixup,	sw	a1, -60(a0))
EXC(.Lpartial_fixup,	sw	a1, -56(a0))
EXC(.Lpartial_fixup,	sw	a1, -52(a0))
EXC(.Lpartial_fixup,	sw	a1, -48(a0))
EXC(.Lpartial_fixup,	sw	a1, -44(a0))
EXC(.Lpartial_fixup,	sw	a1, -40(a0))
EXC(.Lpartial_fixup,	sw	a1, -36(a0))
EXC(.Lpartial_fixup,	sw	a1, -32(a0))
EXC(.Lpartial_fixup,	sw	a1, -28(a0))
EXC(.Lpartial_fixup,	sw	a1, -24(a0))
EXC(.Lpartial_fixup,	sw	a1, -20(a0))
EXC(.Lpartial_fixup,	sw	a1, -16(a0))
EXC(.Lpartial_fixup,	sw	a1, -12(a0))
EXC(.Lpartial_fixup,	sw	a1, -8(a0))
EXC(.Lpartial_fixup,	sw	a1, -4(a0))
.Lrun_end:
	/* The last n & 3 bytes: one partial store ending at the last byte. */
	andi	a2, a2, 3
	beqz	a2, 2f
	 addu	t0, a0, a2
EXC(.Llast_fixup,	swl	a1, -1(t0))
2:	jr	ra
	 move	a2, zero

.Lsmall:
	beqz	a2, 2f
	 nop
1:
EXC(.Lsmall_fixup,	sb	a1, 0(a0))
	addiu	a2, a2, -1
	bnez	a2, 1b
	 addiu	a0, a0, 1
2:	jr	ra
	 nop
END(memset)

	.section .fixup, "ax"
	/* Nothing cleared yet, or a2 already counts exactly what is left. */
.Lfirst_fixup:
.Llast_fixup:
.Lsmall_fixup:
	jr	ra
	 nop

	/* (end of the block stretch - fault address) + the bytes after it */
.Lfwd_fixup:
	lw	t0, TI_TASK(gp)
	lw	t0, TASK_THREAD_BUADDR(t0)
	andi	a2, a2, 0x3f
	subu	t1, t1, t0
	jr	ra
	 addu	a2, a2, t1

	/* (end of the word tail - fault address) + (n & 3) */
.Lpartial_fixup:
	lw	t0, TI_TASK(gp)
	lw	t0, TASK_THREAD_BUADDR(t0)
	andi	a2, a2, 3
	subu	t1, a0, t0
	jr	ra
	 addu	a2, a2, t1
	.previous
