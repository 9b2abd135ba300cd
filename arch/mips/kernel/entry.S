/*
 * The common exception return paths.  Each label is entered with sp at the
 * frame.  Returning to user mode first runs the pending work (reschedule,
 * then signals and notify-resume work, then the flags again) with the
 * flags sampled with interrupts off right before the decision to restore;
 * returning to kernel mode never reschedules.  Also where new threads
 * start (ret_from_fork, ret_from_kernel_thread).
 */
#include <asm/asm.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>

	.text
	.set	noreorder
	.align	5

NESTED(ret_from_exception, PT_SIZE, sp)
	local_irq_disable
	b	resume_userspace_check
	 nop
END(ret_from_exception)

NESTED(ret_from_irq, PT_SIZE, sp)
	sw	s0, TI_REGS($28)
	/* continues as resume_userspace_check */
END(ret_from_irq)

NESTED(resume_userspace_check, PT_SIZE, sp)
	lw	t0, PT_STATUS(sp)
	andi	t0, t0, 0x10		/* KSU user */
	beqz	t0, restore_all
	 nop
EXPORT(resume_userspace)
	local_irq_disable
	lw	a2, TI_FLAGS($28)
	andi	t0, a2, _TIF_WORK_MASK
	bnez	t0, work_pending
	 nop
	b	restore_all
	 nop
END(resume_userspace_check)

NESTED(ret_from_kernel_thread, PT_SIZE, sp)
	jal	schedule_tail
	 move	a0, v0
	jalr	s0
	 move	a0, s1
	b	syscall_exit
	 nop
END(ret_from_kernel_thread)

NESTED(ret_from_fork, PT_SIZE, sp)
	jal	schedule_tail
	 move	a0, v0
	/* continues as syscall_exit */
END(ret_from_fork)

NESTED(syscall_exit, PT_SIZE, sp)
	local_irq_disable
	lw	a2, TI_FLAGS($28)
	li	t0, _TIF_ALLWORK_MASK
	and	t0, a2, t0
	bnez	t0, syscall_exit_work
	 nop
EXPORT(restore_all)
	.set	push
	.set	noat
	RESTORE_TEMP
	RESTORE_AT
	RESTORE_STATIC
	.set	pop
EXPORT(restore_partial)
	mfc0	a0, $12
	ins	a0, zero, 0, 5		/* IE, EXL, ERL and KSU */
	mtc0	a0, $12
	srl	a0, a0, 8		/* the live interrupt mask */
EXPORT(restore_partial_merge)
	RESTORE_SOME_MERGE
	RESTORE_SP_AND_RET
END(syscall_exit)

NESTED(work_pending, PT_SIZE, sp)
	andi	t0, a2, (1 << TIF_NEED_RESCHED)
	beqz	t0, work_notifysig
	 nop
EXPORT(work_resched)
	jal	schedule
	 nop
	local_irq_disable
	lw	a2, TI_FLAGS($28)
	andi	t0, a2, _TIF_WORK_MASK
	beqz	t0, restore_all
	 andi	t0, a2, (1 << TIF_NEED_RESCHED)
	bnez	t0, work_resched
	 nop
EXPORT(work_notifysig)
	move	a0, sp
	jal	do_notify_resume	/* (frame, 0, flags) */
	 li	a1, 0
	b	resume_userspace_check
	 nop
END(work_pending)
