/*
 * memcpy, memmove and the user-copy routines.  memcpy, __copy_user and
 * __copy_user_inatomic share one body so that kernel and user copies get
 * the same unrolled loops; alignment is reached with the unaligned loads
 * (LWL/LWR) and partial stores (SWL/SWR) instead of byte loops.
 *
 * Register convention (the user-copy routines are called from inline
 * assembly in asm/uaccess.h): a0 destination, a1 source, a2 length, AT the
 * end of the source (a1 + a2).  The bytes not copied come back in a2;
 * memcpy and memmove also return the destination in v0.  Clobbered: AT,
 * v0, t0-t7, a0-a2 and ra of the caller's jal.
 *
 * Every load and store has an exception-table entry.  The recovery code
 * relies on the fault path having stored the faulting address in the
 * current task's bad-user-address word (asm/uaccess.h), and on a0/a1 still
 * pointing at the start of the group the faulting access belongs to (both
 * are advanced only after a group completes).
 */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/uaccess.h>

	.set	noreorder
	.set	noat
	.text

/* The in-atomic form leaves the destination after a source fault alone. */
LEAF(__copy_user_inatomic)
	b	.Lcopy_start
	 li	t6, 1
END(__copy_user_inatomic)

LEAF(memcpy)
	move	v0, a0
	addu	AT, a1, a2
EXPORT(__copy_user)
	li	t6, 0
.Lcopy_start:
	sltiu	t2, a2, 4
	bnez	t2, .Lbytes
	 andi	t1, a0, 3
	bnez	t1, .Ldst_unaligned
	 andi	t0, a1, 3
.Ldst_aligned:
	bnez	t0, .Lsrc_unaligned
	 sltiu	t2, a2, 32
	bnez	t2, .Lless_than_32
	 nop

	/* Both aligned: 32-byte blocks, loads interleaved with stores. */
.Lloop32:
EXC(.Ll_exc,	lw	t0, 0(a1))
EXC(.Ll_exc,	lw	t1, 4(a1))
EXC(.Ll_exc,	lw	t2, 8(a1))
EXC(.Ll_exc,	lw	t3, 12(a1))
EXC(.Ls_exc,	sw	t0, 0(a0))
EXC(.Ls_exc,	sw	t1, 4(a0))
EXC(.Ls_exc,	sw	t2, 8(a0))
EXC(.Ls_exc,	sw	t3, 12(a0))
EXC(.Ll_exc,	lw	t4, 16(a1))
EXC(.Ll_exc,	lw	t5, 20(a1))
EXC(.Ll_exc,	lw	t7, 24(a1))
EXC(.Ll_exc,	lw	t0, 28(a1))
EXC(.Ls_exc,	sw	t4, 16(a0))
EXC(.Ls_exc,	sw	t5, 20(a0))
EXC(.Ls_exc,	sw	t7, 24(a0))
EXC(.Ls_exc,	sw	t0, 28(a0))
	addiu	a2, a2, -32
	addiu	a1, a1, 32
	sltiu	t2, a2, 32
	beqz	t2, .Lloop32
	 addiu	a0, a0, 32

.Lless_than_32:
	sltiu	t2, a2, 16
	bnez	t2, .Lwords
	 nop
EXC(.Ll_exc,	lw	t0, 0(a1))
EXC(.Ll_exc,	lw	t1, 4(a1))
EXC(.Ll_exc,	lw	t2, 8(a1))
EXC(.Ll_exc,	lw	t3, 12(a1))
EXC(.Ls_exc,	sw	t0, 0(a0))
EXC(.Ls_exc,	sw	t1, 4(a0))
EXC(.Ls_exc,	sw	t2, 8(a0))
EXC(.Ls_exc,	sw	t3, 12(a0))
	addiu	a2, a2, -16
	addiu	a1, a1, 16
	addiu	a0, a0, 16

.Lwords:
	sltiu	t2, a2, 4
	bnez	t2, .Ltail_aligned
	 nop
1:
EXC(.Ll_exc,	lw	t0, 0(a1))
EXC(.Ls_exc,	sw	t0, 0(a0))
	addiu	a2, a2, -4
	addiu	a1, a1, 4
	sltiu	t2, a2, 4
	beqz	t2, 1b
	 addiu	a0, a0, 4

	/*
	 * The last 1-3 bytes: load the whole source word (it cannot cross a
	 * word, hence a page, boundary), move the wanted bytes to the top and
	 * store them with one SWL at the last byte.
	 */
.Ltail_aligned:
	beqz	a2, .Ldone
	 li	t1, 4
EXC(.Ll_exc,	lw	t0, 0(a1))
	subu	t1, t1, a2
	sll	t1, t1, 3
	sllv	t0, t0, t1
	addu	t2, a0, a2
EXC(.Ls_exc,	swl	t0, -1(t2))
	jr	ra
	 move	a2, zero

	/* Destination unaligned: one partial store up to the word boundary. */
.Ldst_unaligned:
EXC(.Ll_exc,	lwr	t0, 0(a1))
EXC(.Ll_exc,	lwl	t0, 3(a1))
	li	t2, 4
	subu	t2, t2, t1
EXC(.Ls_exc,	swr	t0, 0(a0))
	subu	a2, a2, t2
	addu	a1, a1, t2
	beqz	a2, .Ldone
	 addu	a0, a0, t2
	sltiu	t2, a2, 4
	bnez	t2, .Lbytes
	 nop
	b	.Ldst_aligned
	 andi	t0, a1, 3

	/* Source unaligned, destination aligned: LWL/LWR pairs. */
.Lsrc_unaligned:
	sltiu	t2, a2, 16
	bnez	t2, .Lsu_words
	 nop
1:
EXC(.Ll_exc,	lwr	t0, 0(a1))
EXC(.Ll_exc,	lwl	t0, 3(a1))
EXC(.Ll_exc,	lwr	t1, 4(a1))
EXC(.Ll_exc,	lwl	t1, 7(a1))
EXC(.Ll_exc,	lwr	t2, 8(a1))
EXC(.Ll_exc,	lwl	t2, 11(a1))
EXC(.Ll_exc,	lwr	t3, 12(a1))
EXC(.Ll_exc,	lwl	t3, 15(a1))
EXC(.Ls_exc,	sw	t0, 0(a0))
EXC(.Ls_exc,	sw	t1, 4(a0))
EXC(.Ls_exc,	sw	t2, 8(a0))
EXC(.Ls_exc,	sw	t3, 12(a0))
	addiu	a2, a2, -16
	addiu	a1, a1, 16
	sltiu	t4, a2, 16
	beqz	t4, 1b
	 addiu	a0, a0, 16
.Lsu_words:
	sltiu	t2, a2, 4
	bnez	t2, .Lbytes
	 nop
1:
EXC(.Ll_exc,	lwr	t0, 0(a1))
EXC(.Ll_exc,	lwl	t0, 3(a1))
EXC(.Ls_exc,	sw	t0, 0(a0))
	addiu	a2, a2, -4
	addiu	a1, a1, 4
	sltiu	t2, a2, 4
	beqz	t2, 1b
	 addiu	a0, a0, 4

	/* Fewer than four bytes. */
.Lbytes:
	beqz	a2, .Ldone
	 nop
1:
EXC(.Ll_exc,	lb	t0, 0(a1))
EXC(.Ls_exc,	sb	t0, 0(a0))
	addiu	a2, a2, -1
	addiu	a1, a1, 1
	bnez	a2, 1b
	 addiu	a0, a0, 1
.Ldone:
	jr	ra
	 nop
END(memcpy)

	.section .fixup, "ax"
	/*
	 * A load faulted.  The first unreadable byte is the faulting word's
	 * first byte (an LWL reports an address up to three bytes into the
	 * word), but never before the group start: copy the readable bytes of
	 * the group one by one, then count from there to the source end.
	 */
.Ll_exc:
	lw	t0, TI_TASK(gp)
	lw	t0, TASK_THREAD_BUADDR(t0)
	li	t1, -4
	and	t0, t0, t1
	sltu	t1, t0, a1
	movn	t0, a1, t1
1:	beq	a1, t0, 2f
	 nop
	lb	t1, 0(a1)
EXC(.Ls_exc,	sb	t1, 0(a0))
	addiu	a1, a1, 1
	b	1b
	 addiu	a0, a0, 1
2:	subu	a2, AT, t0
	bnez	t6, 4f
	 move	t1, a2
	/* Zero the rest, so no stale kernel data reaches the caller. */
	beqz	t1, 4f
	 nop
3:
EXC(.Ls_exc_zero,	sb	zero, 0(a0))
	addiu	t1, t1, -1
	bnez	t1, 3b
	 addiu	a0, a0, 1
4:	jr	ra
	 nop

	/* A store faulted: a2 still counts the failing group. */
.Ls_exc:
.Ls_exc_zero:
	jr	ra
	 nop

	.text

/*
 * memmove: memcpy unless the ranges overlap; overlapping ranges are copied
 * byte by byte in the direction that reads every byte before it is
 * overwritten.
 */
LEAF(memmove)
	addu	t0, a0, a2
	addu	t1, a1, a2
	sltu	t0, a1, t0
	sltu	t1, a0, t1
	and	t0, t0, t1
	beqz	t0, memcpy
	 nop
EXPORT(__rmemcpy)
	move	v0, a0
	beqz	a2, 3f
	 sltu	t0, a1, a0
	beqz	t0, 2f
	 nop
	/* src < dst: from the end downwards. */
	addu	a0, a0, a2
	addu	a1, a1, a2
1:	lb	t1, -1(a1)
	addiu	a2, a2, -1
	addiu	a1, a1, -1
	sb	t1, -1(a0)
	bnez	a2, 1b
	 addiu	a0, a0, -1
	jr	ra
	 nop
	/* src >= dst: from the start upwards. */
2:	lb	t1, 0(a1)
	addiu	a2, a2, -1
	addiu	a1, a1, 1
	sb	t1, 0(a0)
	bnez	a2, 2b
	 addiu	a0, a0, 1
3:	jr	ra
	 nop
END(memmove)
