/*
 * Branch evaluation: where a thread resumes after the instruction in a
 * branch delay slot was emulated or skipped.  The branch at EPC is decoded
 * and evaluated against the saved registers of the frame; the link write
 * of the linking forms is done here too.  Relies on the user-access
 * routines to read the branch word, on cpu_data for the DSP and release-6
 * checks and on the live DSPControl and FCSR (or the task's saved FCSR).
 */
#include <asm/branch.h>
#include <asm/cpu-info.h>
#include <asm/inst.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/signal.h>

namespace {

/* The refusal of a linking REGIMM form on release 6: -SIGILL, no signal sent. */
constexpr int refused_r6_link = -SIGILL;

const cpuinfo_mips &this_cpu_data()
{
	u32 cpu = current_thread_info()->cpu;
	return cpu_data[cpu < NR_CPU_DATA ? cpu : 0];
}

bool cpu_is_r6()
{
	return (this_cpu_data().isa_level & MIPS_CPU_ISA_R6) != 0;
}

constexpr u32 st0_mx = 0x01000000;	/* Status.MX: DSP instructions enabled */

/*
 * DSPControl position field (bits 0-5); the task's DSP state is live.  MX
 * is set for the read so that a frame whose task has DSP off cannot turn
 * the read itself into a DSP-disabled exception in the kernel.
 */
u32 dsp_pos()
{
	unsigned long flags;
	u32 v;

	local_irq_save(flags);
	u32 status = read_c0_status();
	write_c0_status(status | st0_mx);
	ehb();
	__asm__ __volatile__(".set\tpush\n\t.set\tdsp\n\trddsp\t%0, 0x01\n\t.set\tpop" : "=r"(v));
	write_c0_status(status);
	ehb();
	local_irq_restore(flags);
	return v & 0x3f;
}

/* The FCSR as the task sees it: live while it owns the FPU, else its saved copy. */
u32 task_fcsr()
{
	if ((this_cpu_data().options & MIPS_CPU_FPU) &&
	    (current_thread_info()->flags & (1ul << TIF_USEDFPU))) {
		u32 v;
		__asm__ __volatile__(".set\tpush\n\t.set\thardfloat\n\tcfc1\t%0, $31\n\t.set\tpop" : "=r"(v));
		return v;
	}
	return current->thread.fpu.fcsr;
}

/* The saved value of a general register; r0 is zero whatever its slot holds. */
s32 reg(const pt_regs *regs, u32 r)
{
	return r ? (s32)regs->regs[r] : 0;
}

/* The slot of register 0 carries system-call restart state: never link into it. */
void link(pt_regs *regs, u32 r, u32 value)
{
	if (r)
		regs->regs[r] = value;
}

int refuse_r2_branch()
{
	printk(KERN_INFO "%s: R2 branch but r2-to-r6 emulator is not preset - sending SIGILL.\n",
	       current->comm);
	force_sig(SIGILL, current);
	return -EFAULT;
}

/* Resume at the target or past the delay slot; 1 for a taken branch-likely form. */
int branch(pt_regs *regs, u32 epc, u32 insn, bool taken, bool likely)
{
	regs->cp0_epc = taken ? epc + 4 + ((u32)insn_simm(insn) << 2) : epc + 8;
	return taken && likely ? 1 : 0;
}

int regimm(pt_regs *regs, u32 epc, u32 insn)
{
	u32 rt = insn_rt(insn), rs = insn_rs(insn);
	s32 v = reg(regs, rs);

	switch (rt) {
	case bltz_op:
	case bltzl_op:
	case bgez_op:
	case bgezl_op: {
		bool likely = rt == bltzl_op || rt == bgezl_op;
		if (likely && cpu_is_r6())
			return refuse_r2_branch();
		bool lt = rt == bltz_op || rt == bltzl_op;
		return branch(regs, epc, insn, lt ? v < 0 : v >= 0, likely);
	}
	case bltzal_op:
	case bltzall_op:
	case bgezal_op:
	case bgezall_op: {
		bool likely = rt == bltzall_op || rt == bgezall_op;
		if (cpu_is_r6() && (likely || rs != 0))
			return refused_r6_link;
		bool lt = rt == bltzal_op || rt == bltzall_op;
		link(regs, 31, epc + 8);
		return branch(regs, epc, insn, lt ? v < 0 : v >= 0, likely);
	}
	case bposge32_op:
		if (!(this_cpu_data().ases & MIPS_ASE_DSP)) {
			printk(KERN_DEFAULT "%s: DSP branch but not DSP ASE - sending SIGBUS.\n",
			       current->comm);
			force_sig(SIGBUS, current);
			return -EFAULT;
		}
		return branch(regs, epc, insn, dsp_pos() >= 32, false);
	default:
		return 0;
	}
}

int cop1_branch(pt_regs *regs, u32 epc, u32 insn)
{
	u32 rt = insn_rt(insn);
	u32 cc = rt >> 2;
	u32 bit = cc == 0 ? 23 : 24 + cc;
	bool set = (task_fcsr() >> bit) & 1;
	bool on_true = rt & 1, likely = rt & 2;

	if (likely && cpu_is_r6())
		return refuse_r2_branch();
	return branch(regs, epc, insn, on_true ? set : !set, likely);
}

} // namespace

extern "C" {

int __compute_return_epc_for_insn(struct pt_regs *regs, u32 insn)
{
	u32 epc = regs->cp0_epc;
	u32 op = insn_op(insn);
	s32 rs = reg(regs, insn_rs(insn)), rt = reg(regs, insn_rt(insn));
	bool likely = op >= beql_op && op <= bgtzl_op;

	switch (op) {
	case spec_op:
		if (insn_func(insn) == jalr_op) {
			u32 target = (u32)rs;
			link(regs, insn_rd(insn), epc + 8);
			regs->cp0_epc = target;
		} else if (insn_func(insn) == jr_op) {
			if (cpu_is_r6())
				return refuse_r2_branch();
			regs->cp0_epc = (u32)rs;
		}
		return 0;
	case bcond_op:
		return regimm(regs, epc, insn);
	case jal_op:
		link(regs, 31, epc + 8);
		[[fallthrough]];
	case j_op:
		regs->cp0_epc = ((epc + 4) & 0xf0000000u) | insn_target(insn) << 2;
		return 0;
	case beq_op:
	case beql_op:
	case bne_op:
	case bnel_op:
	case blez_op:
	case blezl_op:
	case bgtz_op:
	case bgtzl_op: {
		if (likely && cpu_is_r6())
			return refuse_r2_branch();
		bool taken;
		switch (op) {
		case beq_op: case beql_op: taken = rs == rt; break;
		case bne_op: case bnel_op: taken = rs != rt; break;
		case blez_op: case blezl_op: taken = rs <= 0; break;
		default: taken = rs > 0; break;
		}
		return branch(regs, epc, insn, taken, likely);
	}
	case cop1_op:
		return cop1_branch(regs, epc, insn);
	default:
		return 0;
	}
}

int __compute_return_epc(struct pt_regs *regs)
{
	u32 epc = regs->cp0_epc;
	u32 insn;

	if (epc & 3) {
		printk(KERN_DEFAULT "%s: unaligned epc - sending SIGBUS.\n", current->comm);
		force_sig(SIGBUS, current);
		return -EFAULT;
	}
	/* A kernel-mode frame's branch is kernel text: probe it, never as a user address. */
	bool unreadable = user_mode(regs) ? copy_from_user(&insn, user_ptr<u32>(epc), sizeof(insn)) != 0
					  : probe_kernel_read(&insn, reinterpret_cast<const void *>(epc), sizeof(insn)) != 0;
	if (unreadable) {
		force_sig(SIGSEGV, current);
		return -EFAULT;
	}
	return __compute_return_epc_for_insn(regs, insn);
}

} // extern "C"
