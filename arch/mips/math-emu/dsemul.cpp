/*
 * Delay-slot emulation.  When the FPU emulator carries out a taken FP
 * branch whose delay slot holds an ordinary instruction, that instruction
 * must run in user mode before the thread goes on at the branch target.
 * mips_dsemul writes a frame just below the user stack pointer: the
 * instruction, BREAK 514, a marker and the continuation address, and
 * points EPC at it.  The thread runs the instruction natively, the break
 * traps, and do_dsemulret checks the frame and sends the thread on to the
 * continuation.  The frame stays where it is; the next push overwrites it
 * (signal frames start 32 bytes below the stack pointer, clear of it).
 *
 * Relies on the fault-handled user-copy routines and the address limit,
 * the signal-frame cache flush, and the task layer's forced signals.
 */
#include <asm/branch.h>
#include <asm/cacheflush.h>
#include <asm/fpu_emulator.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <vexor/percpu.h>
#include <vexor/sched.h>
#include <vexor/signal.h>

extern "C" {

int mips_dsemul(struct pt_regs *regs, u32 ir, u32 cpc)
{
	if (ir == 0) {
		/* A NOP needs no frame. */
		regs->cp0_epc = cpc;
		regs->cp0_cause &= ~CAUSEF_BD;
		return 0;
	}

	/* Below the live stack, 8-byte aligned. */
	u32 fr = (regs->regs[29] - DSEMUL_FRAME_SIZE) & ~7u;
	if (!__access_ok(fr, DSEMUL_FRAME_SIZE))
		return SIGBUS;
	const u32 frame[4] = { ir, DSEMUL_BREAK_INSN, DSEMUL_FRAME_MARKER, cpc };
	if (__copy_user_raw((void *)(uintptr_t)fr, frame, sizeof(frame))) {
		MIPS_FPU_EMU_INC_STATS(errors);
		return SIGBUS;
	}
	regs->cp0_epc = fr;
	flush_cache_sigtramp(fr);
	return 0;
}

int do_dsemulret(struct pt_regs *xcp)
{
	u32 fr = xcp->cp0_epc - 4;
	if (!__access_ok(fr, DSEMUL_FRAME_SIZE))
		return 0;

	u32 check[2];
	if (__copy_user_raw(check, (const void *)(uintptr_t)(fr + 4), sizeof(check)) ||
	    check[0] != DSEMUL_BREAK_INSN || check[1] != DSEMUL_FRAME_MARKER) {
		/* Not a frame of ours: an ordinary breakpoint. */
		MIPS_FPU_EMU_INC_STATS(errors);
		return 0;
	}
	u32 cont;
	if (__copy_user_raw(&cont, (const void *)(uintptr_t)(fr + 12), sizeof(cont))) {
		force_sig(SIGBUS, current);
		return 0;
	}
	xcp->cp0_epc = cont;
	MIPS_FPU_EMU_INC_STATS(ds_emul);
	return 1;
}

} // extern "C"
