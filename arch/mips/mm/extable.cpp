/*
 * fixup_exception: a kernel instruction that faulted on a user address
 * resumes at its recovery code when the exception tables know it.  Called
 * by the page-fault path, the unaligned-access handler and the trap
 * handlers with the faulting frame.
 */
#include <asm/ptrace.h>
#include <asm/extable.h>
#include <asm/uaccess.h>
#include <vexor/extable.h>

extern "C" int fixup_exception(struct pt_regs *regs)
{
	unsigned long insn = regs->cp0_epc;
	if (regs->cp0_cause & (1u << 31))   /* in a branch delay slot */
		insn += 4;
	const extable_entry *e = search_exception_tables(insn);
	if (!e)
		return 0;
	regs->cp0_epc = e->fixup;
	return 1;
}
