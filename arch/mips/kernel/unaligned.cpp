/*
 * Unaligned-access emulation.  A load or store whose address is not a
 * multiple of its size raises an address error; do_ade emulates the
 * halfword and word integer forms (also in branch delay slots, resuming
 * where the branch goes) so that user programs and kernel code doing such
 * accesses keep running, and turns everything else into a signal or a
 * kernel fault.  Memory is touched only through the fault-handled copy
 * routines, so a fault during the emulation rolls the frame back and ends
 * at the faulting instruction's recovery point, if it has one.
 *
 * Relies on the branch evaluation (asm/branch.h), the user-copy routines
 * (asm/uaccess.h), thread_info (address limit, flags), the SoC's FP
 * hook (asm/vtrlstb_cpu.h) and forced signals (vexor/signal.h).
 */
#include <asm/branch.h>
#include <asm/inst.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/extable.h>
#include <asm/vtrlstb_cpu.h>
#include <vexor/compiler.h>
#include <vexor/errno.h>
#include <vexor/signal.h>

extern "C" {
u32 unaligned_instructions;
u32 unaligned_action = UNALIGNED_ACTION_QUIET;
}

namespace {

enum class outcome {
	emulated,	/* done: count it */
	abandoned,	/* the branch evaluation refused or signalled: return at once */
	fault,		/* a memory access faulted */
	sigbus,		/* not emulated: a form left to the program, or an address out of range */
	sigill,		/* not a load or store */
};

/* Copies n bytes from src to dst; false when an access faulted. */
bool copy(void *dst, const void *src, unsigned long n)
{
	return __copy_user_raw(dst, src, n) == 0;
}

const void *at(unsigned long addr)
{
	return (const void *)(uintptr_t)addr;
}

/* rt of a load: register 0's slot carries system-call restart state. */
void set_reg(pt_regs *regs, u32 r, u32 value)
{
	if (r)
		regs->regs[r] = value;
}

u32 get_reg(const pt_regs *regs, u32 r)
{
	return r ? regs->regs[r] : 0;
}

/* Called with the address limit already opened for a kernel-mode frame. */
outcome emulate_load_store_insn(pt_regs *regs, unsigned long addr, unsigned long pc)
{
	u32 insn;

	if (!__access_ok(pc, 4) || !copy(&insn, at(pc), 4))
		return outcome::fault;
	u32 rt = insn_rt(insn);

	switch (insn_op(insn)) {
	case lh_op:
	case lhu_op: {
		u16 v;
		if (!__access_ok(addr, 2))
			return outcome::sigbus;
		if (!copy(&v, at(addr), 2))
			return outcome::fault;
		if (compute_return_epc(regs) < 0)
			return outcome::abandoned;
		set_reg(regs, rt, insn_op(insn) == lh_op ? (u32)(s32)(s16)v : v);
		return outcome::emulated;
	}
	case lw_op: {
		u32 v;
		if (!__access_ok(addr, 4))
			return outcome::sigbus;
		if (!copy(&v, at(addr), 4))
			return outcome::fault;
		if (compute_return_epc(regs) < 0)
			return outcome::abandoned;
		set_reg(regs, rt, v);
		return outcome::emulated;
	}
	case sh_op:
	case sw_op: {
		unsigned long n = insn_op(insn) == sh_op ? 2 : 4;
		/* Little-endian: the low bytes of the word come first in memory. */
		u32 v = get_reg(regs, rt);
		if (!__access_ok(addr, n))
			return outcome::sigbus;
		if (compute_return_epc(regs) < 0)
			return outcome::abandoned;
		if (!copy((void *)(uintptr_t)addr, &v, n))
			return outcome::fault;
		return outcome::emulated;
	}
	case lwc1_op:
	case ldc1_op:
	case swc1_op:
	case sdc1_op: {
		int err = vtrl_unaligned_fp(addr, pc, regs);
		if (err == -EINVAL)
			return outcome::sigbus;
		if (err == -EFAULT)
			return outcome::fault;
		if (compute_return_epc(regs) < 0)
			return outcome::abandoned;
		return outcome::emulated;
	}
	case lwc2_op:
		cu2_notifier_call_chain(1, regs);
		return outcome::emulated;
	case ldc2_op:
		cu2_notifier_call_chain(2, regs);
		return outcome::emulated;
	case swc2_op:
		cu2_notifier_call_chain(3, regs);
		return outcome::emulated;
	case sdc2_op:
		cu2_notifier_call_chain(4, regs);
		return outcome::emulated;
	case ldl_op: case ldr_op: case lb_op: case lwl_op: case lbu_op: case lwr_op:
	case sb_op: case swl_op: case sdl_op: case sdr_op: case swr_op:
	case ll_op: case lld_op: case sc_op: case scd_op:
		return outcome::sigbus;
	default:
		return outcome::sigill;
	}
}

void die_if_kernel(const char *msg, pt_regs *regs)
{
	if (!user_mode(regs))
		die(msg, regs);
}

} // namespace

extern "C" void do_ade(struct pt_regs *regs)
{
	thread_info *ti = current_thread_info();
	const u32 epc = regs->cp0_epc, ra = regs->regs[31];

	/* A misaligned instruction fetch: nothing to emulate. */
	if (regs->cp0_badvaddr == epc)
		goto sigbus;
	/*
	 * The action chooses what user programs get; kernel code is always
	 * emulated, since refusing would only turn its access into an oops.
	 */
	if (user_mode(regs) &&
	    (!(ti->flags & (1ul << TIF_FIXADE)) || unaligned_action == UNALIGNED_ACTION_SIGNAL))
		goto sigbus;
	if (unaligned_action == UNALIGNED_ACTION_SHOW)
		show_registers(regs);

	{
		const unsigned long old_limit = ti->addr_limit;
		if (!user_mode(regs))
			ti->addr_limit = 0;
		outcome r = emulate_load_store_insn(regs, regs->cp0_badvaddr, epc + (delay_slot(regs) ? 4 : 0));
		ti->addr_limit = old_limit;

		switch (r) {
		case outcome::emulated:
			unaligned_instructions++;
			return;
		case outcome::abandoned:
			return;
		case outcome::fault:
			/* Undo the branch evaluation: the frame is as it was at the fault. */
			regs->cp0_epc = epc;
			regs->regs[31] = ra;
			if (fixup_exception(regs))
				return;
			die_if_kernel("Unhandled kernel unaligned access", regs);
			force_sig(SIGSEGV, current);
			return;
		case outcome::sigbus:
			die_if_kernel("Unhandled kernel unaligned access", regs);
			force_sig(SIGBUS, current);
			return;
		case outcome::sigill:
			die_if_kernel("Unhandled kernel unaligned access or invalid instruction", regs);
			force_sig(SIGILL, current);
			return;
		}
		return;
	}

sigbus:
	die_if_kernel("Kernel unaligned instruction access", regs);
	force_sig(SIGBUS, current);
}
