/*
 * Services of layers not fully built yet that the trap handlers and the
 * fatal report call: the FPU emulator, the delay-slot emulation's return
 * (arch/mips/math-emu/dsemul.cpp) and the module list (kernel/module.cpp).
 * FIXME: the FPU emulator is still declared weak and tested at its call
 * sites, and the tests read its absence the same way; it becomes a plain
 * declaration when the emulator lands.  Each declaration moves to its
 * owner's header then.
 */
#pragma once

#include <vexor/compiler.h>
#include "pending_services.h"

#include <uapi/signal.h>

struct pt_regs;
struct task_struct;
struct fpu_context;

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when the break ended a delay-slot emulation frame. */
int do_dsemulret(struct pt_regs *regs);
void print_modules(void);
/*
 * The FPU emulator: carries out the FP instruction at the frame's EPC (and
 * those after it) on ctx.  0, or the signal for the thread, with
 * *fault_addr set for SIGBUS and SIGSEGV.
 */
int fpu_emulator_cop1Handler(struct pt_regs *regs, struct fpu_context *ctx, int has_fpu,
			     unsigned long *fault_addr) __weak;

#ifdef __cplusplus
}
#endif
