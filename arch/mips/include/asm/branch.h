/*
 * Branch evaluation for handlers that emulate or skip an instruction in a
 * branch delay slot.  When such an instruction faults the processor sets
 * Cause.BD and leaves EPC at the branch; __compute_return_epc evaluates
 * that branch against the saved registers, writes the resume address into
 * cp0_epc and performs the branch's link write.  Relies on the frame of
 * asm/ptrace.h and on cpu_data for the DSP and release-6 checks.
 */
#pragma once

#include <vexor/types.h>
#include <asm/ptrace.h>

#define CAUSEF_BD	0x80000000u	/* Cause.BD: the exception hit a delay-slot instruction */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Evaluate the branch at the frame's EPC.  Returns 1 for a taken
 * branch-likely form, 0 for any other success, or a negative value when
 * the caller must not go on: -EFAULT after a signal was sent (misaligned
 * or unreadable EPC, DSP branch without the DSP extension, removed forms
 * on release 6), -4 for a refused linking form on release 6 (no signal).
 * Call only with Cause.BD set.
 */
int __compute_return_epc(struct pt_regs *regs);
int __compute_return_epc_for_insn(struct pt_regs *regs, u32 insn);

#ifdef __cplusplus
}

/* True when the exception hit the instruction in a branch delay slot. */
static inline bool delay_slot(const struct pt_regs *regs)
{
	return (regs->cp0_cause & CAUSEF_BD) != 0;
}

/* Step past the faulting instruction: through the branch when in a delay slot. */
static inline int compute_return_epc(struct pt_regs *regs)
{
	if (!delay_slot(regs)) {
		regs->cp0_epc += 4;
		return 0;
	}
	return __compute_return_epc(regs);
}
#endif
