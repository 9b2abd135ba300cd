/*
 * The NMI and EJTAG debug exception handlers that the entries in genex.S
 * call with a full frame, and the NMI notifier chain.  An NMI always ends
 * in die; a debug breakpoint is reported and stepped over.  Relies on die
 * (the trap handlers) and on the branch evaluation for a breakpoint in a
 * delay slot.
 */
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/branch.h>
#include <asm/mipsregs.h>
#include <vexor/notifier.h>
#include <vexor/debug_locks.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>

namespace {

RAW_NOTIFIER_HEAD(nmi_chain);

constexpr unsigned int debug_dbd = 1u << 31;	/* Debug.DBD: in a delay slot */

unsigned long read_c0_errorepc() { return __read_32bit_c0_register(30, 0); }
unsigned long read_c0_depc() { return __read_32bit_c0_register(24, 0); }
void write_c0_depc(unsigned long v) { __write_32bit_c0_register(24, 0, v); }
unsigned int read_c0_debug() { return __read_32bit_c0_register(23, 0); }

} // namespace

extern "C" {

int register_nmi_notifier(struct notifier *nb)
{
	return raw_notifier_chain_register(&nmi_chain, nb);
}

void nmi_exception_handler(struct pt_regs *regs)
{
	char str[100];

	raw_notifier_call_chain(&nmi_chain, 0, regs);
	bust_spinlocks(1);
	snprintf(str, sizeof(str), "CPU%d NMI taken, CP0_EPC=%lx\n", (int)current_thread_info()->cpu,
		 (unsigned long)regs->cp0_epc);
	regs->cp0_epc = read_c0_errorepc();
	die(str, regs);
}

/*
 * The resume address of a breakpoint in a delay slot is the branch's
 * outcome: evaluated on the frame with DEPC as its EPC, keeping the frame's
 * own EPC and ra.  The evaluation is asked for directly, because Cause.BD
 * says nothing about a debug exception.
 */
void ejtag_exception_handler(struct pt_regs *regs)
{
	printk(KERN_DEBUG "SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
	unsigned long depc = read_c0_depc();
	unsigned int debug = read_c0_debug();
	printk(KERN_DEBUG "c0_depc = %0*lx, DEBUG = %08x\n", 8, depc, debug);
	if (debug & debug_dbd) {
		u32 old_epc = regs->cp0_epc, old_ra = regs->regs[31];
		regs->cp0_epc = depc;
		if (__compute_return_epc(regs) >= 0)
			depc = regs->cp0_epc;
		else
			depc += 4;
		regs->cp0_epc = old_epc;
		regs->regs[31] = old_ra;
	} else {
		depc += 4;
	}
	write_c0_depc(depc);
}

} // extern "C"
