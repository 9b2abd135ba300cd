/*
 * Assembly side of the exception-entry tests: register-exact trap and
 * system-call round trips from kernel mode, and a trap entry of the
 * standard shape that calls the test's C routine.
 */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>

	.text
	.set	noreorder

/* The shape of every handle_* entry with interrupts on, for code 13. */
NESTED(handle_entry_test_tr, PT_SIZE, sp)
	SAVE_ALL
	STI
	lui	ra, %hi(ret_from_exception)
	addiu	ra, ra, %lo(ret_from_exception)
	j	entry_test_trap_handler
	 move	a0, sp
END(handle_entry_test_tr)

/* entry_test_trap(in, out) */
NESTED(entry_test_trap, 48, ra)
	.set	push
	.set	noat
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
	sw	gp, 40(sp)
	sw	a1, 44(sp)
	lw	t0, 128(a0)
	mthi	t0
	lw	t0, 132(a0)
	mtlo	t0
	lw	$1, 4(a0)
	lw	$2, 8(a0)
	lw	$3, 12(a0)
	lw	$5, 20(a0)
	lw	$6, 24(a0)
	lw	$7, 28(a0)
	lw	$8, 32(a0)
	lw	$9, 36(a0)
	lw	$10, 40(a0)
	lw	$11, 44(a0)
	lw	$12, 48(a0)
	lw	$13, 52(a0)
	lw	$14, 56(a0)
	lw	$15, 60(a0)
	lw	$16, 64(a0)
	lw	$17, 68(a0)
	lw	$18, 72(a0)
	lw	$19, 76(a0)
	lw	$20, 80(a0)
	lw	$21, 84(a0)
	lw	$22, 88(a0)
	lw	$23, 92(a0)
	lw	$24, 96(a0)
	lw	$25, 100(a0)
	lw	$30, 120(a0)
	lw	$31, 124(a0)
	lw	$4, 16(a0)
EXPORT(entry_test_trap_insn)
	teq	zero, zero
	/* out is reloaded through k0-free means: the trap does not keep k0/k1 */
	sw	$4, -4(sp)
	lw	$4, 44(sp)
	sw	$1, 4($4)
	sw	$2, 8($4)
	sw	$3, 12($4)
	lw	$2, -4(sp)
	sw	$2, 16($4)
	sw	$5, 20($4)
	sw	$6, 24($4)
	sw	$7, 28($4)
	sw	$8, 32($4)
	sw	$9, 36($4)
	sw	$10, 40($4)
	sw	$11, 44($4)
	sw	$12, 48($4)
	sw	$13, 52($4)
	sw	$14, 56($4)
	sw	$15, 60($4)
	sw	$16, 64($4)
	sw	$17, 68($4)
	sw	$18, 72($4)
	sw	$19, 76($4)
	sw	$20, 80($4)
	sw	$21, 84($4)
	sw	$22, 88($4)
	sw	$23, 92($4)
	sw	$24, 96($4)
	sw	$25, 100($4)
	sw	$28, 112($4)
	sw	$29, 116($4)
	sw	$30, 120($4)
	sw	$31, 124($4)
	mfhi	t0
	sw	t0, 128($4)
	mflo	t0
	sw	t0, 132($4)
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
	lw	gp, 40(sp)
	jr	ra
	 addiu	sp, sp, 48
	.set	pop
END(entry_test_trap)

/* Offsets in struct entry_test_call. */
#define C_NR		0
#define C_A		4
#define C_STACK		20
#define C_V0		36
#define C_V1		40
#define C_A3		44
#define C_SP		48
#define C_KEPT		52
#define C_FRAME		56

/* entry_test_syscall(c): the call from a stack with its arguments 5-8 at sp + 16. */
NESTED(entry_test_syscall, 88, ra)
	addiu	sp, sp, -88
	sw	s0, 32(sp)
	sw	s1, 36(sp)
	sw	s2, 40(sp)
	sw	s3, 44(sp)
	sw	s4, 48(sp)
	sw	s5, 52(sp)
	sw	s6, 56(sp)
	sw	s7, 60(sp)
	sw	fp, 64(sp)
	sw	ra, 68(sp)
	sw	a0, 72(sp)
	move	s7, a0
	lw	t0, C_STACK + 0(s7)
	sw	t0, 16(sp)
	lw	t0, C_STACK + 4(s7)
	sw	t0, 20(sp)
	lw	t0, C_STACK + 8(s7)
	sw	t0, 24(sp)
	lw	t0, C_STACK + 12(s7)
	sw	t0, 28(sp)
	sw	sp, C_SP(s7)
	li	s0, 0x50505050
	li	s1, 0x51515151
	li	s2, 0x52525252
	li	s3, 0x53535353
	li	s4, 0x54545454
	li	s5, 0x55555555
	li	s6, 0x56565656
	li	fp, 0x5f5f5f5f
	lw	v0, C_NR(s7)
	lw	a0, C_A + 0(s7)
	lw	a1, C_A + 4(s7)
	lw	a2, C_A + 8(s7)
	lw	a3, C_A + 12(s7)
EXPORT(entry_test_syscall_insn)
	syscall
	sw	v0, C_V0(s7)
	sw	v1, C_V1(s7)
	sw	a3, C_A3(s7)
	/* the frame, below sp, before anything else can reuse that memory */
	addiu	t0, sp, -PT_SIZE
	addiu	t1, s7, C_FRAME
	li	t2, PT_SIZE
1:	lw	t3, 0(t0)
	addiu	t2, t2, -4
	sw	t3, 0(t1)
	addiu	t0, t0, 4
	bnez	t2, 1b
	 addiu	t1, t1, 4
	/* s0-s6 and fp as they were set (s7 holds c) */
	li	t0, 0x50505050
	xor	t1, s0, t0
	li	t0, 0x51515151
	xor	t2, s1, t0
	or	t1, t1, t2
	li	t0, 0x52525252
	xor	t2, s2, t0
	or	t1, t1, t2
	li	t0, 0x53535353
	xor	t2, s3, t0
	or	t1, t1, t2
	li	t0, 0x54545454
	xor	t2, s4, t0
	or	t1, t1, t2
	li	t0, 0x55555555
	xor	t2, s5, t0
	or	t1, t1, t2
	li	t0, 0x56565656
	xor	t2, s6, t0
	or	t1, t1, t2
	li	t0, 0x5f5f5f5f
	xor	t2, fp, t0
	or	t1, t1, t2
	lw	t0, 72(sp)
	xor	t2, s7, t0
	or	t1, t1, t2
	sltiu	t1, t1, 1
	sw	t1, C_KEPT(s7)
	lw	s0, 32(sp)
	lw	s1, 36(sp)
	lw	s2, 40(sp)
	lw	s3, 44(sp)
	lw	s4, 48(sp)
	lw	s5, 52(sp)
	lw	s6, 56(sp)
	lw	s7, 60(sp)
	lw	fp, 64(sp)
	lw	ra, 68(sp)
	jr	ra
	 addiu	sp, sp, 88
END(entry_test_syscall)

/* An entry for TLB load exceptions that calls entry_test_tlbl_handler(frame). */
NESTED(handle_entry_test_tlbl, PT_SIZE, sp)
	SAVE_ALL
	mfc0	t0, $8
	sw	t0, PT_BVADDR(sp)
	CLI
	lui	ra, %hi(ret_from_exception)
	addiu	ra, ra, %lo(ret_from_exception)
	j	entry_test_tlbl_handler
	 move	a0, sp
END(handle_entry_test_tlbl)

/*
 * entry_test_enter_user(epc, sp): user mode at epc with stack sp, until a
 * system call sends the frame back to entry_test_user_return with the
 * kernel sp saved here.
 */
NESTED(entry_test_enter_user, 48, ra)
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
	sw	gp, 40(sp)
	lui	t0, %hi(entry_test_kernel_sp)
	sw	sp, %lo(entry_test_kernel_sp)(t0)
	mfc0	t0, $12
	li	t1, ~0x1000001f		/* CU0 and KSU/ERL/EXL/IE */
	and	t0, t0, t1
	ori	t0, t0, 0x13		/* user mode, EXL, IE */
	mtc0	t0, $12
	ehb
	mtc0	a0, $14
	move	sp, a1
	ehb
	eret
EXPORT(entry_test_user_return)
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
	lw	gp, 40(sp)
	jr	ra
	 addiu	sp, sp, 48
END(entry_test_enter_user)

/* The user program, copied to a page mapped at 0x00400000. */
	.align	2
EXPORT(entry_test_user_code)
	rdhwr	v1, $29			/* the thread pointer: the fast path */
	move	a0, v1
	li	a1, 0x11
	li	a2, 0x22
	li	a3, 0x33
	lui	sp, 0x0040
	ori	sp, sp, 0x2800
	li	v0, 4017
EXPORT(entry_test_user_syscall1)
	syscall				/* call 1 */
	move	a1, v0
	move	a2, a3
	lui	sp, 0x0040
	ori	sp, sp, 0x2fe8		/* arguments 7 and 8 on the invalid page */
	li	a0, 0x5eed
	li	v0, 4017
	syscall				/* call 2: back to the kernel */
1:	b	1b
	 nop
EXPORT(entry_test_user_code_end)

	.data
	.align	2
EXPORT(entry_test_kernel_sp)
	.word	0
