/*
 * The exception frame: what the entry code saves of an interrupted context
 * on the kernel stack, 46 words.  The first eight words are the o32
 * argument area (words 4-7 carry system-call arguments 5-8), then the 32
 * general registers (k0 and k1 are not saved; regs[0] and regs[26] hold the
 * system-call restart state), then the CP0 and multiply state.  The PT_*
 * byte offsets are for the assembly entry code and are checked against the
 * structure below.  Relies only on vexor/types.h.
 */
#pragma once

#define PT_ARG4		16	/* arg_area words 4-7: system-call arguments 5-8 */
#define PT_ARG5		20
#define PT_ARG6		24
#define PT_ARG7		28
#define PT_R0		32
#define PT_R1		36
#define PT_R2		40
#define PT_R3		44
#define PT_R4		48
#define PT_R5		52
#define PT_R6		56
#define PT_R7		60
#define PT_R8		64
#define PT_R9		68
#define PT_R10		72
#define PT_R11		76
#define PT_R12		80
#define PT_R13		84
#define PT_R14		88
#define PT_R15		92
#define PT_R16		96
#define PT_R17		100
#define PT_R18		104
#define PT_R19		108
#define PT_R20		112
#define PT_R21		116
#define PT_R22		120
#define PT_R23		124
#define PT_R24		128
#define PT_R25		132
#define PT_R26		136
#define PT_R27		140
#define PT_R28		144
#define PT_R29		148
#define PT_R30		152
#define PT_R31		156
#define PT_STATUS	160
#define PT_HI		164
#define PT_LO		168
#define PT_BVADDR	172
#define PT_CAUSE	176
#define PT_EPC		180
#define PT_SIZE		184	/* 46 words */

#ifndef __ASSEMBLY__
#include <vexor/types.h>

struct pt_regs {
	u32 arg_area[8];	/* o32 argument area; words 4-7 are system-call arguments 5-8 */
	u32 regs[32];		/* regs[0]: restart number; regs[26]: the call's a3; regs[27] unused */
	u32 cp0_status;
	u32 hi;
	u32 lo;
	u32 cp0_badvaddr;	/* saved only by the handlers that need it */
	u32 cp0_cause;
	u32 cp0_epc;		/* the resume address */
};

#ifdef __cplusplus
#include <stddef.h>
static_assert(sizeof(struct pt_regs) == PT_SIZE, "pt_regs is 46 words");
static_assert(offsetof(pt_regs, arg_area[4]) == PT_ARG4);
static_assert(offsetof(pt_regs, arg_area[7]) == PT_ARG7);
static_assert(offsetof(pt_regs, regs[0]) == PT_R0);
static_assert(offsetof(pt_regs, regs[2]) == PT_R2);
static_assert(offsetof(pt_regs, regs[7]) == PT_R7);
static_assert(offsetof(pt_regs, regs[26]) == PT_R26);
static_assert(offsetof(pt_regs, regs[31]) == PT_R31);
static_assert(offsetof(pt_regs, cp0_status) == PT_STATUS);
static_assert(offsetof(pt_regs, hi) == PT_HI);
static_assert(offsetof(pt_regs, lo) == PT_LO);
static_assert(offsetof(pt_regs, cp0_badvaddr) == PT_BVADDR);
static_assert(offsetof(pt_regs, cp0_cause) == PT_CAUSE);
static_assert(offsetof(pt_regs, cp0_epc) == PT_EPC);
#endif

/* Saved Status bit 4 (KSU user) set: the frame interrupted user mode. */
#define user_mode(regs)		(((regs)->cp0_status & 0x10) != 0)
#define instruction_pointer(regs) ((regs)->cp0_epc)
#endif /* !__ASSEMBLY__ */
