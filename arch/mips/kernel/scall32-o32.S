/*
 * System-call entry (exception code 8) of the o32 ABI: v0 holds the number
 * (4000 + index), a0-a3 arguments 1-4 and the caller's stack at sp + 16 ..
 * sp + 28 arguments 5-8.  Only the call-linkage registers are saved; the
 * handler runs with the user's a0-a3 still live and the stack arguments in
 * the frame's argument area.  On return v0 is the result or a positive
 * error number and a3 the error flag; after an error regs[0] keeps the
 * number and regs[26] the a3 of the call, for restarting.  Also the
 * indirect call sys_syscall and the table itself (generated from
 * syscalls/syscall_o32.tbl).
 */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>

#define NR_O32_FIRST	4000
#define EFAULT		14
#define ENOSYS		89
#define EMAXERRNO	1133

#define __SYSCALL(nr, handler, entry)
#include <generated/syscall_table_o32.h>	/* NR_O32_SYSCALLS */
#undef __SYSCALL

	.text
	.set	noreorder
	.align	5
NESTED(handle_sys, PT_SIZE, sp)
	SAVE_SOME
	STI

	lw	t1, PT_EPC(sp)		/* resume past the syscall instruction */
	addiu	t0, v0, -NR_O32_FIRST
	addiu	t1, t1, 4
	sw	t1, PT_EPC(sp)
	sltiu	t1, t0, NR_O32_SYSCALLS	/* unsigned: numbers below 4000 fail too */
	beqz	t1, illegal_syscall
	 sll	t0, t0, 2
	lui	t1, %hi(sys_call_table)
	addu	t1, t1, t0
	lw	t2, %lo(sys_call_table)(t1)
	beqz	t2, illegal_syscall
	 nop

	sw	a3, PT_R26(sp)		/* the call's a3, for restarting */

	/*
	 * Arguments 5-8 from the user stack.  A stack whose last argument word
	 * reaches the address limit is refused; a word whose load faults
	 * becomes 0 and the call goes on.
	 */
	lw	t0, PT_R29(sp)
	addiu	t4, t0, 32
	lw	t3, TI_ADDR_LIMIT($28)
	and	t4, t4, t3
	bltz	t4, bad_stack
	 nop
load_a4: lw	t5, 16(t0)
load_a5: lw	t6, 20(t0)
load_a6: lw	t7, 24(t0)
load_a7: lw	t8, 28(t0)
loads_done:
	sw	t5, PT_ARG4(sp)
	sw	t6, PT_ARG5(sp)
	sw	t7, PT_ARG6(sp)
	sw	t8, PT_ARG7(sp)

	lw	t0, TI_FLAGS($28)
	li	t1, _TIF_WORK_SYSCALL_ENTRY
	and	t0, t0, t1
	bnez	t0, syscall_trace_entry
	 nop

	jalr	t2
	 nop

	/* A result in -1133 .. -1 is an error: a3 = 1, v0 = the errno. */
	li	t0, -EMAXERRNO - 1
	sltu	t0, t0, v0
	sw	t0, PT_R7(sp)
	beqz	t0, 1f
	 lw	t1, PT_R2(sp)
	negu	v0, v0
	sw	t1, PT_R0(sp)		/* the number, for restarting */
1:	sw	v0, PT_R2(sp)
	j	syscall_exit_partial
	 nop

syscall_trace_entry:
	SAVE_STATIC
	lw	a1, PT_R2(sp)
	li	t0, NR_O32_FIRST
	bne	a1, t0, 2f
	 move	a0, sp
	lw	a1, PT_R4(sp)		/* the indirect call: the number it names */
2:	jal	syscall_trace_enter
	 nop
	bltz	v0, 3f			/* refused: the frame holds the result */
	 nop
	/*
	 * A tracer may have named another call at the entry stop by writing
	 * v0 (a debugger calling a function, an injected fault): the handler
	 * is looked up again from the frame.  A number that names no call
	 * fails with ENOSYS, still through the full exit, so that the tracer
	 * sees the exit stop and may set the result there.
	 */
	lw	t0, PT_R2(sp)
	addiu	t0, t0, -NR_O32_FIRST
	sltiu	t1, t0, NR_O32_SYSCALLS
	beqz	t1, 6f
	 sll	t0, t0, 2
	lui	t1, %hi(sys_call_table)
	addu	t1, t1, t0
	lw	t0, %lo(sys_call_table)(t1)
	beqz	t0, 6f
	 nop
	RESTORE_STATIC
	lw	a0, PT_R4(sp)
	lw	a1, PT_R5(sp)
	lw	a2, PT_R6(sp)
	jalr	t0
	 lw	a3, PT_R7(sp)

	li	t0, -EMAXERRNO - 1
	sltu	t0, t0, v0
	sw	t0, PT_R7(sp)
	beqz	t0, 4f
	 lw	t1, PT_R2(sp)
	negu	v0, v0
	sw	t1, PT_R0(sp)
4:	sw	v0, PT_R2(sp)
3:	j	syscall_exit
	 nop
6:	li	v0, ENOSYS
	sw	v0, PT_R2(sp)
	li	t0, 1
	j	syscall_exit
	 sw	t0, PT_R7(sp)

bad_stack:
	li	v0, EFAULT
	sw	v0, PT_R2(sp)
	li	t0, 1
	j	syscall_exit_partial
	 sw	t0, PT_R7(sp)

illegal_syscall:
	/* A traced caller stops at the entry of a call that does not exist too, so its stops pair up. */
	lw	t0, TI_FLAGS($28)
	li	t1, _TIF_WORK_SYSCALL_ENTRY
	and	t0, t0, t1
	beqz	t0, 5f
	 nop
	SAVE_STATIC
	move	a0, sp
	jal	syscall_trace_enter
	 lw	a1, PT_R2(sp)
	RESTORE_STATIC
5:	li	v0, ENOSYS
	sw	v0, PT_R2(sp)
	li	t0, 1
	j	syscall_exit_partial
	 sw	t0, PT_R7(sp)

	/* Recovery points of the argument loads: the word is 0, the next is tried. */
bad_stack_a4:
	b	load_a5
	 move	t5, zero
bad_stack_a5:
	b	load_a6
	 move	t6, zero
bad_stack_a6:
	b	load_a7
	 move	t7, zero
bad_stack_a7:
	b	loads_done
	 move	t8, zero

	.section __ex_table, "a"
	.word	load_a4, bad_stack_a4
	.word	load_a5, bad_stack_a5
	.word	load_a6, bad_stack_a6
	.word	load_a7, bad_stack_a7
	.previous
END(handle_sys)

/*
 * sys_syscall(number, a, b, c, ...): the indirect call.  Entered from
 * handle_sys with the frame as its stack; shifts the arguments down by one
 * and jumps to the handler, whose return goes straight back to handle_sys.
 */
LEAF(sys_syscall)
	addiu	t0, a0, -NR_O32_FIRST
	sltiu	v0, t0, NR_O32_SYSCALLS
	beqz	v0, einval
	 nop
	beqz	t0, einval		/* the indirect call of itself */
	 sll	t0, t0, 2
	lui	t1, %hi(sys_call_table)
	addu	t1, t1, t0
	lw	t2, %lo(sys_call_table)(t1)
	beqz	t2, einval
	 nop
	sw	a0, PT_R2(sp)		/* the real number, for restarting */

	move	a0, a1
	move	a1, a2
	move	a2, a3
	lw	a3, PT_ARG4(sp)
	lw	t4, PT_ARG5(sp)
	lw	t5, PT_ARG6(sp)
	lw	t6, PT_ARG7(sp)
	sw	t4, PT_ARG4(sp)
	sw	t5, PT_ARG5(sp)
	sw	t6, PT_ARG6(sp)
	sw	a0, PT_R4(sp)
	sw	a1, PT_R5(sp)
	sw	a2, PT_R6(sp)
	sw	a3, PT_R7(sp)
	jr	t2
	 sw	a3, PT_R26(sp)

einval:	jr	ra
	 li	v0, -ENOSYS
END(sys_syscall)

/*
 * sigreturn and rt_sigreturn: entered from handle_sys with the frame as
 * their stack.  The C side rewrites the whole frame from the signal
 * frame, the static registers included, so those are saved first, and the
 * exit is the full one without a result: v0 and a3 are the restored ones.
 */
NESTED(sys_sigreturn, PT_SIZE, sp)
	SAVE_STATIC
	jal	do_sigreturn
	 move	a0, sp
	j	syscall_exit
	 nop
END(sys_sigreturn)

NESTED(sys_rt_sigreturn, PT_SIZE, sp)
	SAVE_STATIC
	jal	do_rt_sigreturn
	 move	a0, sp
	j	syscall_exit
	 nop
END(sys_rt_sigreturn)

/*
 * fork and clone: the entry saved only what a call may clobber, but the
 * child starts from a copy of this frame, so the static registers go in
 * first.  The generic calls then run with the frame as their stack, as
 * any handler does.
 */
NESTED(__sys_fork, PT_SIZE, sp)
	SAVE_STATIC
	j	sys_fork
	 nop
END(__sys_fork)

NESTED(__sys_clone, PT_SIZE, sp)
	SAVE_STATIC
	j	sys_clone
	 nop
END(__sys_clone)

	/* Handler addresses for numbers 4000 .. 4356, then words the bound check never reaches. */
	.section .text.sys_call_table, "a"
	.align	2
	.type	sys_call_table, @object
EXPORT(sys_call_table)
#define __SYSCALL(nr, handler, entry) .word entry
#include <generated/syscall_table_o32.h>
#undef __SYSCALL
	.fill	6, 4, 0
	.size	sys_call_table, . - sys_call_table
