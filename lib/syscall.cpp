/*
 * task_current_syscall: the system call a task is blocked in, read from
 * its saved user registers.  For another task the registers are read
 * between two waits for it to be off its CPU, and trusted only when it
 * did not switch in between.  o32 passes arguments 0-3 in a0-a3 and
 * the rest on the user stack from sp + 16; the indirect call (4000)
 * takes the real number as its first argument, so its arguments start
 * one position later.
 */
#include <vexor/syscall_info.h>

#include <vexor/errno.h>
#include <vexor/sched.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long NR_INDIRECT_SYSCALL = 4000;

/*
 * Argument position n of the call.  Stack words are read only from the
 * calling task's own memory: another task's stack is in its address
 * space, not the reader's, so those positions read as 0 for it.
 */
unsigned long syscall_arg(struct task_struct *target, struct pt_regs *regs, unsigned int n)
{
	if (n < 4)
		return regs->regs[4 + n];
	u32 word = 0;
	if (target == current &&
	    copy_from_user(&word, user_ptr<u32>(regs->regs[29] + 4 * n), sizeof(word)))
		word = 0;
	return word;
}

int collect_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
		    unsigned long *sp, unsigned long *pc)
{
	struct pt_regs *regs = task_pt_regs(target);
	if (!regs)
		return -EAGAIN;
	*sp = regs->regs[29];
	*pc = regs->cp0_epc;
	*callno = task_thread_info(target)->syscall;
	if (*callno != -1L && maxargs > 0) {
		unsigned int first = regs->regs[2] == NR_INDIRECT_SYSCALL ? 1 : 0;
		for (unsigned int k = 0; k < maxargs; k++)
			args[k] = syscall_arg(target, regs, first + k);
	}
	return 0;
}

} // namespace

extern "C" int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
				    unsigned int maxargs, unsigned long *sp, unsigned long *pc)
{
	if (maxargs > 6)
		return -EINVAL;
	if (target == current)
		return collect_syscall(target, callno, args, maxargs, sp, pc);

	long state = target->state;
	if (!state)
		return -EAGAIN;
	unsigned long ncsw = wait_task_inactive(target, state);
	if (!ncsw || collect_syscall(target, callno, args, maxargs, sp, pc) ||
	    wait_task_inactive(target, state) != ncsw)
		return -EAGAIN;
	return 0;
}
