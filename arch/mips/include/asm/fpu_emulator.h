/*
 * The floating-point instruction emulator: the trap handlers hand it every
 * coprocessor-1 instruction that no FPU runs, and it carries the run of FP
 * instructions from the frame's EPC out on the thread's saved FP context
 * (arch/mips/math-emu).  Also the delay-slot emulation frame through which
 * a taken FP branch runs an ordinary delay-slot instruction in user mode,
 * and the emulator's per-CPU counters.  Relies on pt_regs, the FP context
 * (asm/processor.h) and per-CPU variables.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/percpu.h>

struct pt_regs;
struct fpu_context;

/* One CPU's counters, in this order (the statistics files use the byte offsets). */
struct mips_fpu_emulator_stats {
	u32 emulated;		/* instructions decoded */
	u32 loads;
	u32 stores;
	u32 cp1ops;		/* COP1 arithmetic */
	u32 cp1xops;		/* COP1X instructions */
	u32 errors;		/* unreadable instructions, refused accesses, bad frames */
	u32 ieee754_inexact;
	u32 ieee754_underflow;
	u32 ieee754_overflow;
	u32 ieee754_zerodiv;
	u32 ieee754_invalidop;
	u32 ds_emul;		/* delay-slot frames completed */
};

static_assert(sizeof(struct mips_fpu_emulator_stats) == 48);

/* The delay-slot frame: BREAK 514 behind the instruction, then a marker and the continuation. */
#define DSEMUL_BREAK_INSN	0x0202000du
#define DSEMUL_FRAME_MARKER	0x0000bd36u
#define DSEMUL_FRAME_SIZE	16

#ifdef __cplusplus
extern "C" {
#endif

DECLARE_PER_CPU(struct mips_fpu_emulator_stats, fpuemustats);

/*
 * Emulates the FP instruction at xcp's EPC and, unless has_fpu (a hardware
 * FPU trapped: one instruction only), those after it, up to the first
 * ordinary instruction or a backward branch.  ctx is the current thread's
 * FP context.  0 (resume at the updated EPC), SIGILL (the first instruction
 * is not one the emulator takes), SIGFPE (an enabled IEEE exception; the
 * cause bits stay in ctx->fcsr), SIGBUS or SIGSEGV; *fault_addr is set for
 * the last three.  Process context; may sleep.
 */
int fpu_emulator_cop1Handler(struct pt_regs *xcp, struct fpu_context *ctx, int has_fpu,
			     unsigned long *fault_addr);

/*
 * Runs the ordinary instruction ir of a taken branch's delay slot in user
 * mode through a frame on the user stack, continuing at cpc: 0 (EPC now at
 * the frame, or at cpc for a NOP) or SIGBUS.  do_dsemulret, from the
 * breakpoint handler for BREAK 514: 1 when EPC was at a frame's break and
 * now holds its continuation, 0 otherwise (SIGBUS sent when the
 * continuation could not be read).
 */
int mips_dsemul(struct pt_regs *regs, u32 ir, u32 cpc);
int do_dsemulret(struct pt_regs *xcp);

/* The sum over the online CPUs of the counter `data` bytes into the record. */
int fpuemu_stat_get(void *data, u64 *val);

/* Multiply-add family (fd = fs * ft +/- fr, negated), reciprocal and reciprocal root. */
u32 fpemu_sp_madd(u32 r, u32 s, u32 t);
u32 fpemu_sp_msub(u32 r, u32 s, u32 t);
u32 fpemu_sp_nmadd(u32 r, u32 s, u32 t);
u32 fpemu_sp_nmsub(u32 r, u32 s, u32 t);
u64 fpemu_dp_madd(u64 r, u64 s, u64 t);
u64 fpemu_dp_msub(u64 r, u64 s, u64 t);
u64 fpemu_dp_nmadd(u64 r, u64 s, u64 t);
u64 fpemu_dp_nmsub(u64 r, u64 s, u64 t);
u32 fpemu_sp_recip(u32 s);
u32 fpemu_sp_rsqrt(u32 s);
u64 fpemu_dp_recip(u64 s);
u64 fpemu_dp_rsqrt(u64 s);

#ifdef __cplusplus
}
#endif

#define MIPS_FPU_EMU_INC_STATS(M) this_cpu_inc(fpuemustats.M)
