/*
 * The o32 sigcontext: the interrupted user context as a signal handler
 * sees it and sigreturn reads it back.  Every register slot is 64 bits,
 * low word first; a 32-bit value is stored zero-extended and only its low
 * word is read back.  The word fields the kernel does not write (register
 * mask, status, two words beside the FCSR) keep what the stack held.
 */
#pragma once

#include <vexor/types.h>

struct sigcontext {
	u32 sc_regmask;		/* not written */
	u32 sc_status;		/* not written */
	u64 sc_pc;		/* the user EPC */
	u64 sc_regs[32];	/* r0 (written 0) to r31 */
	u64 sc_fpregs[32];	/* f0-f31 */
	u32 sc_acx;		/* not written */
	u32 sc_fpc_csr;		/* FCSR */
	u32 sc_fpc_eir;		/* not written */
	u32 sc_used_math;	/* 1: the FP area holds the task's context */
	u32 sc_dsp;		/* DSPControl */
	u32 sc_pad;
	u64 sc_mdhi;
	u64 sc_mdlo;
	u32 sc_hi1, sc_lo1, sc_hi2, sc_lo2, sc_hi3, sc_lo3;	/* DSP accumulators 1-3 */
};

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(sigcontext) == 592);
static_assert(offsetof(sigcontext, sc_pc) == 8);
static_assert(offsetof(sigcontext, sc_regs) == 16);
static_assert(offsetof(sigcontext, sc_fpregs) == 272);	/* SC_FPREGS of r4k_switch.S */
static_assert(offsetof(sigcontext, sc_fpc_csr) == 532);	/* SC_FPC_CSR of r4k_switch.S */
static_assert(offsetof(sigcontext, sc_used_math) == 540);
static_assert(offsetof(sigcontext, sc_dsp) == 544);
static_assert(offsetof(sigcontext, sc_mdhi) == 552);
static_assert(offsetof(sigcontext, sc_mdlo) == 560);
static_assert(offsetof(sigcontext, sc_hi1) == 568);
#endif
