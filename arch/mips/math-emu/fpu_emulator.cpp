/*
 * The floating-point instruction emulator.  This processor has no FPU, so
 * every coprocessor-1 instruction of a user program traps; the trap
 * handler calls fpu_emulator_cop1Handler, which decodes the instruction
 * from user memory and carries it out on the thread's saved FP context
 * with the IEEE 754 library (ieee754.cpp), then goes on with the next
 * instruction, so that a run of FP code costs one trap.  Registers follow
 * the 32-bit model (FR=0): single register n is half n & 1 of slot n & ~1,
 * double register n is the whole slot n & ~1.  A taken FP branch whose
 * delay slot holds an ordinary instruction finishes through the
 * delay-slot frame (dsemul.cpp).
 *
 * Relies on the frame (asm/ptrace.h), cpu_data's ISA level, FPU id and
 * FCSR mask, the fault-handled user-copy routines and the address limit
 * (asm/uaccess.h), and the voluntary reschedule point.
 */
#include <asm/branch.h>
#include <asm/cpu-info.h>
#include <asm/fpu.h>
#include <asm/fpu_emulator.h>
#include <asm/inst.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <vexor/compiler.h>
#include <vexor/percpu.h>
#include <vexor/sched.h>
#include "ieee754.h"

/* Signal numbers of this processor family, until the signal header has them. */
#ifndef SIGILL
#define SIGILL		4
#endif
#ifndef SIGFPE
#define SIGFPE		8
#endif
#ifndef SIGBUS
#define SIGBUS		10
#endif
#ifndef SIGSEGV
#define SIGSEGV		11
#endif

extern "C" {
DEFINE_PER_CPU(struct mips_fpu_emulator_stats, fpuemustats);

/* The library works on the current thread's saved FCSR, the one the emulator is handed. */
u32 *ieee754_fcsr(void)
{
	return &current->thread.fpu.fcsr;
}
}

namespace {

/* The FCSR bit of each condition code. */
constexpr u32 fpucondbit[8] = {
	0x00800000, 0x02000000, 0x04000000, 0x08000000,
	0x10000000, 0x20000000, 0x40000000, 0x80000000,
};

/* Predicate masks of the compare conditions' low three bits. */
constexpr u8 cmptab[8] = {
	0, IEEE754_CUN, IEEE754_CEQ, IEEE754_CEQ | IEEE754_CUN,
	IEEE754_CLT, IEEE754_CLT | IEEE754_CUN, IEEE754_CLT | IEEE754_CEQ,
	IEEE754_CLT | IEEE754_CEQ | IEEE754_CUN,
};

constexpr u32 IEEE754_ALL = 0x1f;
constexpr u32 jalx_op = 29;

/*
 * ISA gates.  The multiply-add family, the indexed loads and stores,
 * RECIP and RSQRT are part of release 2 of MIPS32 as well as of MIPS IV,
 * V and release 6; the doubleword moves need a 64-bit ISA.
 */
constexpr u32 gate_cop1x = MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_M32R2 |
			   MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_R6;
constexpr u32 gate_dmtc1 = MIPS_CPU_ISA_III | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_M64R6;
constexpr u32 gate_long = MIPS_CPU_ISA_III | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_R6;
/* The high-half moves came with release 2; code built for either register model uses them. */
constexpr u32 gate_mxhc1 = MIPS_CPU_ISA_R2_R6;

bool isa_has(u32 gate) { return (cpu_data[0].isa_level & gate) != 0; }

/* What emulating one instruction came to, beyond a signal number. */
enum : int {
	EMU_DONE = 0,		/* completed, EPC updated */
	EMU_IN_FRAME = -1,	/* the thread resumes in a delay-slot frame: the run ends */
	EMU_COMPLETE = -2,	/* complete the instruction at the continuation address */
};

/* --- registers --- */

u32 gpr(const pt_regs *xcp, u32 r) { return r ? xcp->regs[r] : 0; }

/* Register 0's slot carries system-call restart state: never write it. */
void set_gpr(pt_regs *xcp, u32 r, u32 v)
{
	if (r)
		xcp->regs[r] = v;
}

u32 sreg(const fpu_context *ctx, u32 n)
{
	u64 slot = ctx->fpr[n & ~1u];
	return n & 1 ? (u32)(slot >> 32) : (u32)slot;
}

void set_sreg(fpu_context *ctx, u32 n, u32 v)
{
	u64 &slot = ctx->fpr[n & ~1u];
	slot = n & 1 ? (slot & 0xffffffffull) | (u64)v << 32 : (slot & ~0xffffffffull) | v;
}

u64 dreg(const fpu_context *ctx, u32 n) { return ctx->fpr[n & ~1u]; }
void set_dreg(fpu_context *ctx, u32 n, u64 v) { ctx->fpr[n & ~1u] = v; }

u32 fd_field(u32 ir) { return (ir >> 6) & 31; }

/* --- user memory --- */

bool copy_in(void *dst, u32 addr, unsigned long n)
{
	return __copy_user_raw(dst, (const void *)(uintptr_t)addr, n) == 0;
}

bool copy_out(u32 addr, const void *src, unsigned long n)
{
	return __copy_user_raw((void *)(uintptr_t)addr, src, n) == 0;
}

/* A data access of n bytes: SIGBUS outside the address limit, SIGSEGV on a fault. */
int load(void *dst, u32 addr, unsigned long n, unsigned long *fault_addr)
{
	int sig = 0;
	if (!__access_ok(addr, n))
		sig = SIGBUS;
	else if (!copy_in(dst, addr, n))
		sig = SIGSEGV;
	if (sig) {
		MIPS_FPU_EMU_INC_STATS(errors);
		*fault_addr = addr;
	}
	return sig;
}

int store(u32 addr, const void *src, unsigned long n, unsigned long *fault_addr)
{
	int sig = 0;
	if (!__access_ok(addr, n))
		sig = SIGBUS;
	else if (!copy_out(addr, src, n))
		sig = SIGSEGV;
	if (sig) {
		MIPS_FPU_EMU_INC_STATS(errors);
		*fault_addr = addr;
	}
	return sig;
}

/* --- exceptions --- */

/* Makes `cause` the whole cause field (and sets its flags); true when one of them is enabled. */
bool set_cause(fpu_context *ctx, u32 cause)
{
	ctx->fcsr = (ctx->fcsr & ~FPU_CSR_ALL_X) | cause << FPU_CSR_CAUSE_SHIFT |
		    cause << FPU_CSR_FLAG_SHIFT;
	u32 enables = (ctx->fcsr & FPU_CSR_ALL_E) >> FPU_CSR_ENABLE_SHIFT;
	return (cause & enables) != 0;
}

/*
 * Keeps of the library's cause bits those in `which`, counts them and
 * makes them the cause field; true when one is enabled, which means SIGFPE.
 */
bool update_exceptions(fpu_context *ctx, u32 which)
{
	u32 cause = (ctx->fcsr >> FPU_CSR_CAUSE_SHIFT) & which;
	if (cause & IEEE754_INEXACT)
		MIPS_FPU_EMU_INC_STATS(ieee754_inexact);
	if (cause & IEEE754_UNDERFLOW)
		MIPS_FPU_EMU_INC_STATS(ieee754_underflow);
	if (cause & IEEE754_OVERFLOW)
		MIPS_FPU_EMU_INC_STATS(ieee754_overflow);
	if (cause & IEEE754_ZERO_DIVIDE)
		MIPS_FPU_EMU_INC_STATS(ieee754_zerodiv);
	if (cause & IEEE754_INVALID_OPERATION)
		MIPS_FPU_EMU_INC_STATS(ieee754_invalidop);
	return set_cause(ctx, cause);
}

/* Runs f with the library's rounding mode set to mode, then puts the mode back. */
template <typename Fn>
auto with_rounding(fpu_context *ctx, u32 mode, Fn f)
{
	u32 saved = ctx->fcsr & FPU_CSR_RM;
	ctx->fcsr = (ctx->fcsr & ~FPU_CSR_RM) | mode;
	auto r = f();
	ctx->fcsr = (ctx->fcsr & ~FPU_CSR_RM) | saved;
	return r;
}

bool cond_bit(const fpu_context *ctx, u32 cc) { return (ctx->fcsr & fpucondbit[cc]) != 0; }

/* --- control registers --- */

u32 read_control(const fpu_context *ctx, u32 reg)
{
	u32 f = ctx->fcsr;
	switch (reg) {
	case 0:		/* FIR */
		return cpu_data[0].fpu_id;
	case 25:	/* FCCR: the condition codes */
		return ((f >> 24) & 0xfe) | ((f >> 23) & 1);
	case 26:	/* FEXR: causes and flags */
		return f & 0x0003f07c;
	case 28:	/* FENR: enables, FS and rounding mode */
		return (f & 0xf83) | ((f >> 22) & 4);
	case 31:
		return f;
	default:
		return 0;
	}
}

void write_control(fpu_context *ctx, u32 reg, u32 v)
{
	u32 f = ctx->fcsr;
	switch (reg) {
	case 25:
		f = (f & 0x017fffff) | (v & 1) << 23 | (v & 0xfe) << 24;
		break;
	case 26:
		f = (f & 0xfffc0f83) | (v & 0x0003f07c);
		break;
	case 28:
		f = (f & 0xfefff07c) | (v & 0xf83) | (v & 4) << 22;
		break;
	case 31: {
		u32 fixed = cpu_data[0].fpu_msk31;
		f = (f & fixed) | (v & ~fixed);
		break;
	}
	default:
		return;
	}
	ctx->fcsr = f;
}

/* --- arithmetic --- */

/* Where an arithmetic result goes. */
enum class dest { none, single, dbl };

struct result {
	dest to = dest::none;
	u64 value = 0;
	bool moved = false;	/* a conditional move: no exceptions, the cause field cleared */
	bool settled = false;	/* a compare: its exceptions are already dealt with */
};

/* One format's operations, so that S and D share the decode. */
struct sp_ops {
	static constexpr dest view = dest::single;
	static u64 get(const fpu_context *c, u32 n) { return sreg(c, n); }
	static u64 add(u64 x, u64 y) { return ieee754sp_add((u32)x, (u32)y); }
	static u64 sub(u64 x, u64 y) { return ieee754sp_sub((u32)x, (u32)y); }
	static u64 mul(u64 x, u64 y) { return ieee754sp_mul((u32)x, (u32)y); }
	static u64 div(u64 x, u64 y) { return ieee754sp_div((u32)x, (u32)y); }
	static u64 sqrt(u64 x) { return ieee754sp_sqrt((u32)x); }
	static u64 abs(u64 x) { return ieee754sp_abs((u32)x); }
	static u64 neg(u64 x) { return ieee754sp_neg((u32)x); }
	static u64 tlong(u64 x) { return (u64)ieee754sp_tlong((u32)x); }
	static u64 tint(u64 x) { return (u32)ieee754sp_tint((u32)x); }
	static u64 recip(u64 x) { return fpemu_sp_recip((u32)x); }
	static u64 rsqrt(u64 x) { return fpemu_sp_rsqrt((u32)x); }
	static int cmp(u64 x, u64 y, int c, int s) { return ieee754sp_cmp((u32)x, (u32)y, c, s); }
};

struct dp_ops {
	static constexpr dest view = dest::dbl;
	static u64 get(const fpu_context *c, u32 n) { return dreg(c, n); }
	static u64 add(u64 x, u64 y) { return ieee754dp_add(x, y); }
	static u64 sub(u64 x, u64 y) { return ieee754dp_sub(x, y); }
	static u64 mul(u64 x, u64 y) { return ieee754dp_mul(x, y); }
	static u64 div(u64 x, u64 y) { return ieee754dp_div(x, y); }
	static u64 sqrt(u64 x) { return ieee754dp_sqrt(x); }
	static u64 abs(u64 x) { return ieee754dp_abs(x); }
	static u64 neg(u64 x) { return ieee754dp_neg(x); }
	static u64 tlong(u64 x) { return (u64)ieee754dp_tlong(x); }
	static u64 tint(u64 x) { return (u32)ieee754dp_tint(x); }
	static u64 recip(u64 x) { return fpemu_dp_recip(x); }
	static u64 rsqrt(u64 x) { return fpemu_dp_rsqrt(x); }
	static int cmp(u64 x, u64 y, int c, int s) { return ieee754dp_cmp(x, y, c, s); }
};

/*
 * COP1 arithmetic in format S or D (Ops).  Fills *r, or returns SIGILL;
 * a compare sets its condition code itself and may return SIGFPE.
 */
template <class Ops>
int arith(pt_regs *xcp, fpu_context *ctx, u32 ir, result *r)
{
	u32 ft = insn_rt(ir), fs = insn_rd(ir), func = insn_func(ir);
	u64 x = Ops::get(ctx, fs);

	r->to = Ops::view;
	switch (func) {
	case 0:
		r->value = Ops::add(x, Ops::get(ctx, ft));
		return 0;
	case 1:
		r->value = Ops::sub(x, Ops::get(ctx, ft));
		return 0;
	case 2:
		r->value = Ops::mul(x, Ops::get(ctx, ft));
		return 0;
	case 3:
		r->value = Ops::div(x, Ops::get(ctx, ft));
		return 0;
	case 4:
		r->value = Ops::sqrt(x);
		return 0;
	case 5:
		r->value = Ops::abs(x);
		return 0;
	case 6:		/* MOV: no library call; the previous operation's causes stand */
		r->value = x;
		return 0;
	case 7:
		r->value = Ops::neg(x);
		return 0;
	case 8: case 9: case 10: case 11:	/* ROUND, TRUNC, CEIL, FLOOR to long */
		if (!isa_has(gate_long))
			return SIGILL;
		r->to = dest::dbl;
		r->value = with_rounding(ctx, func & 3, [&] { return Ops::tlong(x); });
		return 0;
	case 12: case 13: case 14: case 15:	/* ... to word */
		r->to = dest::single;
		r->value = with_rounding(ctx, func & 3, [&] { return Ops::tint(x); });
		return 0;
	case 17:	/* MOVF.fmt, MOVT.fmt */
		if (cond_bit(ctx, ft >> 2) != (ft & 1)) {
			r->to = dest::none;
			return 0;
		}
		r->value = x;
		r->moved = true;
		return 0;
	case 18:	/* MOVZ.fmt */
	case 19:	/* MOVN.fmt */
		if ((gpr(xcp, ft) == 0) != (func == 18)) {
			r->to = dest::none;
			return 0;
		}
		r->value = x;
		r->moved = true;
		return 0;
	case 21:
	case 22:
		if (!isa_has(gate_cop1x))
			return SIGILL;
		r->value = func == 21 ? Ops::recip(x) : Ops::rsqrt(x);
		return 0;
	case 32:	/* CVT.S.D */
		if (Ops::view != dest::dbl)
			return SIGILL;
		r->to = dest::single;
		r->value = ieee754sp_fdp(x);
		return 0;
	case 33:	/* CVT.D.S */
		if (Ops::view != dest::single)
			return SIGILL;
		r->to = dest::dbl;
		r->value = ieee754dp_fsp((u32)x);
		return 0;
	case 36:	/* CVT.W.fmt */
		r->to = dest::single;
		r->value = Ops::tint(x);
		return 0;
	case 37:	/* CVT.L.fmt */
		if (!isa_has(gate_long))
			return SIGILL;
		r->to = dest::dbl;
		r->value = Ops::tlong(x);
		return 0;
	default:
		break;
	}
	if (func < 48)
		return SIGILL;

	/* C.cond.fmt: a condition code, no register. */
	u32 cond = func - 48;
	int sig = cond & 8;
	bool rv = Ops::cmp(x, Ops::get(ctx, ft), cmptab[cond & 7], sig);
	bool enabled;
	if (sig && (ctx->fcsr & (IEEE754_INVALID_OPERATION << FPU_CSR_CAUSE_SHIFT)))
		enabled = set_cause(ctx, IEEE754_INVALID_OPERATION);
	else
		enabled = update_exceptions(ctx, IEEE754_ALL);
	if (enabled)
		return SIGFPE;
	u32 cc = fd_field(ir) >> 2;
	if (rv)
		ctx->fcsr |= fpucondbit[cc];
	else
		ctx->fcsr &= ~fpucondbit[cc];
	r->to = dest::none;
	r->settled = true;
	return 0;
}

/* COP1 with rs 16-31: cp1ops by format. */
int cop1_arith(pt_regs *xcp, fpu_context *ctx, u32 ir)
{
	u32 fs = insn_rd(ir), func = insn_func(ir);
	result r;
	int sig;

	MIPS_FPU_EMU_INC_STATS(cp1ops);
	switch (insn_rs(ir) & 15) {
	case 0:
		sig = arith<sp_ops>(xcp, ctx, ir, &r);
		break;
	case 1:
		sig = arith<dp_ops>(xcp, ctx, ir, &r);
		break;
	case 4:		/* W: conversions only */
		if (func == 32)
			r = { dest::single, ieee754sp_fint((s32)sreg(ctx, fs)) };
		else if (func == 33)
			r = { dest::dbl, ieee754dp_fint((s32)sreg(ctx, fs)) };
		else
			return SIGILL;
		sig = 0;
		break;
	case 5:		/* L */
		if (!isa_has(gate_long))
			return SIGILL;
		if (func == 32)
			r = { dest::single, ieee754sp_flong((s64)dreg(ctx, fs)) };
		else if (func == 33)
			r = { dest::dbl, ieee754dp_flong((s64)dreg(ctx, fs)) };
		else
			return SIGILL;
		sig = 0;
		break;
	default:
		return SIGILL;
	}
	if (sig)
		return sig;
	if (r.moved)
		set_cause(ctx, 0);
	else if (!r.settled && update_exceptions(ctx, IEEE754_ALL))
		return SIGFPE;	/* the destination keeps its value */

	u32 fd = fd_field(ir);
	if (r.to == dest::single)
		set_sreg(ctx, fd, (u32)r.value);
	else if (r.to == dest::dbl)
		set_dreg(ctx, fd, r.value);
	return 0;
}

/* COP1X: indexed loads and stores, the multiply-add family, PREFX. */
int cop1x(pt_regs *xcp, fpu_context *ctx, u32 ir, unsigned long *fault_addr)
{
	u32 fr = insn_rs(ir), ft = insn_rt(ir), fs = insn_rd(ir), fd = fd_field(ir);
	u32 func = insn_func(ir);
	u32 addr = gpr(xcp, insn_rs(ir)) + gpr(xcp, insn_rt(ir));

	MIPS_FPU_EMU_INC_STATS(cp1xops);
	switch (func) {
	case 0: {	/* LWXC1 */
		MIPS_FPU_EMU_INC_STATS(loads);
		u32 v;
		if (int sig = load(&v, addr, 4, fault_addr))
			return sig;
		set_sreg(ctx, fd, v);
		return 0;
	}
	case 1: {	/* LDXC1 */
		MIPS_FPU_EMU_INC_STATS(loads);
		u64 v;
		if (int sig = load(&v, addr, 8, fault_addr))
			return sig;
		set_dreg(ctx, fd, v);
		return 0;
	}
	case 8: {	/* SWXC1 */
		MIPS_FPU_EMU_INC_STATS(stores);
		u32 v = sreg(ctx, fs);
		return store(addr, &v, 4, fault_addr);
	}
	case 9: {	/* SDXC1 */
		MIPS_FPU_EMU_INC_STATS(stores);
		u64 v = dreg(ctx, fs);
		return store(addr, &v, 8, fault_addr);
	}
	case 15:	/* PREFX */
		return 0;
	case 32: case 40: case 48: case 56: {
		static u32 (*const op[4])(u32, u32, u32) = {
			fpemu_sp_madd, fpemu_sp_msub, fpemu_sp_nmadd, fpemu_sp_nmsub,
		};
		set_sreg(ctx, fd, op[(func >> 3) & 3](sreg(ctx, fr), sreg(ctx, fs), sreg(ctx, ft)));
		break;
	}
	case 33: case 41: case 49: case 57: {
		static u64 (*const op[4])(u64, u64, u64) = {
			fpemu_dp_madd, fpemu_dp_msub, fpemu_dp_nmadd, fpemu_dp_nmsub,
		};
		set_dreg(ctx, fd, op[(func >> 3) & 3](dreg(ctx, fr), dreg(ctx, fs), dreg(ctx, ft)));
		break;
	}
	default:
		return SIGILL;
	}
	/* The result is written first; a multiply-add cannot divide by zero. */
	constexpr u32 no_z = IEEE754_ALL & ~IEEE754_ZERO_DIVIDE;
	return update_exceptions(ctx, no_z) ? SIGFPE : 0;
}

/* The FCSR a branch tests: live while the thread owns a hardware FPU. */
u32 branch_fcsr(const fpu_context *ctx)
{
	if (is_fpu_owner()) {
		u32 v;
		__asm__ __volatile__(".set\tpush\n\t.set\thardfloat\n\tcfc1\t%0, $31\n\t.set\tpop" : "=r"(v));
		return v;
	}
	return ctx->fcsr;
}

/*
 * The instruction at EPC of a trap taken in its delay slot: if it is a
 * branch, writes its link register and sets *contpc to where execution
 * goes after the delay slot, as the processor would.
 */
bool branch_continuation(pt_regs *xcp, const fpu_context *ctx, u32 ir, u32 *contpc)
{
	u32 epc = xcp->cp0_epc, rt = insn_rt(ir);
	s32 rs = (s32)gpr(xcp, insn_rs(ir));
	bool taken;

	switch (insn_op(ir)) {
	case spec_op:
		if (insn_func(ir) == jalr_op) {
			set_gpr(xcp, insn_rd(ir), epc + 8);
			*contpc = (u32)rs;
			return true;
		}
		if (insn_func(ir) == jr_op) {
			*contpc = (u32)rs;
			return true;
		}
		return false;
	case bcond_op:
		switch (rt) {
		case bltzal_op:
		case bltzall_op:
		case bgezal_op:
		case bgezall_op:
			set_gpr(xcp, 31, epc + 8);
			[[fallthrough]];
		case bltz_op:
		case bltzl_op:
		case bgez_op:
		case bgezl_op:
			taken = (rt & 1) ? rs >= 0 : rs < 0;
			break;
		default:
			return false;
		}
		break;
	case jal_op:
	case jalx_op:
		set_gpr(xcp, 31, epc + 8);
		[[fallthrough]];
	case j_op:
		*contpc = ((epc + 4) & 0xf0000000u) | insn_target(ir) << 2;
		return true;
	case beq_op:
	case beql_op:
		taken = rs == (s32)gpr(xcp, rt);
		break;
	case bne_op:
	case bnel_op:
		taken = rs != (s32)gpr(xcp, rt);
		break;
	case blez_op:
	case blezl_op:
		taken = rs <= 0;
		break;
	case bgtz_op:
	case bgtzl_op:
		taken = rs > 0;
		break;
	case cop0_op:
	case cop1_op:
	case cop2_op:
	case cop1x_op: {
		if (insn_rs(ir) != bc_op)
			return false;
		u32 cc = rt >> 2, bit = cc == 0 ? 23 : 24 + cc;
		bool set = (branch_fcsr(ctx) >> bit) & 1;
		taken = (rt & 1) ? set : !set;
		break;
	}
	default:
		return false;
	}
	*contpc = taken ? epc + 4 + ((u32)insn_simm(ir) << 2) : epc + 8;
	return true;
}

int emulate(pt_regs *xcp, fpu_context *ctx, u32 ir, u32 next, u32 contpc, bool in_ds,
	    unsigned long *fault_addr);

/*
 * BC1F, BC1T, BC1FL, BC1TL at EPC.  A taken branch runs its delay slot at
 * once: an FP instruction here, any other through the delay-slot frame.
 * EMU_COMPLETE with *contpc for a branch not taken; otherwise what running
 * the delay slot came to.
 */
int fp_branch(pt_regs *xcp, fpu_context *ctx, u32 ir, u32 next, u32 *contpc,
	      unsigned long *fault_addr)
{
	u32 rt = insn_rt(ir);
	bool cond = cond_bit(ctx, rt >> 2);
	if (!(rt & 1))
		cond = !cond;
	bool likely = rt & 2;

	xcp->cp0_cause |= CAUSEF_BD;
	u32 branch_pc = xcp->cp0_epc;
	if (!cond) {
		/* Not taken: the delay slot runs next, or is skipped by the likely forms. */
		*contpc = branch_pc + (likely ? 8 : 4);
		return EMU_COMPLETE;
	}

	xcp->cp0_epc = branch_pc + 4;
	u32 target = xcp->cp0_epc + ((u32)insn_simm(ir) << 2);
	int sig;
	switch (insn_op(next)) {
	case cop1x_op:
		if (!isa_has(gate_cop1x)) {
			xcp->cp0_epc = branch_pc;
			return SIGILL;
		}
		[[fallthrough]];
	case lwc1_op:
	case swc1_op:
	case ldc1_op:
	case sdc1_op:
	case cop1_op:
		sig = emulate(xcp, ctx, next, 0, target, true, fault_addr);
		break;
	case spec_op:
		if (insn_func(next) == 1) {
			sig = emulate(xcp, ctx, next, 0, target, true, fault_addr);
			break;
		}
		[[fallthrough]];
	default: {
		u32 frame = (xcp->regs[29] - DSEMUL_FRAME_SIZE) & ~7u;
		sig = mips_dsemul(xcp, next, target);
		if (sig) {
			xcp->cp0_epc = branch_pc;
			if (sig == SIGBUS)
				*fault_addr = frame;
			return sig;
		}
		return next ? EMU_IN_FRAME : EMU_DONE;
	}
	}
	/* A refused delay-slot instruction is the branch's fault: the thread sees it there. */
	if (sig == SIGILL)
		xcp->cp0_epc = branch_pc;
	return sig;
}

/*
 * Emulates ir, which sits at EPC or (in_ds) in the delay slot of a branch
 * already decided, and on completion resumes at contpc.  next is the word
 * after EPC.  0, EMU_IN_FRAME or a signal; on a signal EPC stays put.
 */
int emulate(pt_regs *xcp, fpu_context *ctx, u32 ir, u32 next, u32 contpc, bool in_ds,
	    unsigned long *fault_addr)
{
	u32 rt = insn_rt(ir), fs = insn_rd(ir);
	u32 addr = gpr(xcp, insn_rs(ir)) + (u32)insn_simm(ir);
	int sig = 0;

	MIPS_FPU_EMU_INC_STATS(emulated);
	switch (insn_op(ir)) {
	case lwc1_op: {
		MIPS_FPU_EMU_INC_STATS(loads);
		u32 v;
		sig = load(&v, addr, 4, fault_addr);
		if (!sig)
			set_sreg(ctx, rt, v);
		break;
	}
	case ldc1_op: {
		MIPS_FPU_EMU_INC_STATS(loads);
		u64 v;
		sig = load(&v, addr, 8, fault_addr);
		if (!sig)
			set_dreg(ctx, rt, v);
		break;
	}
	case swc1_op: {
		MIPS_FPU_EMU_INC_STATS(stores);
		u32 v = sreg(ctx, rt);
		sig = store(addr, &v, 4, fault_addr);
		break;
	}
	case sdc1_op: {
		MIPS_FPU_EMU_INC_STATS(stores);
		u64 v = dreg(ctx, rt);
		sig = store(addr, &v, 8, fault_addr);
		break;
	}
	case cop1_op:
		switch (insn_rs(ir)) {
		case 0:		/* MFC1 */
			set_gpr(xcp, rt, sreg(ctx, fs));
			break;
		case 1:		/* DMFC1 */
			if (!isa_has(gate_dmtc1))
				return SIGILL;
			set_gpr(xcp, rt, (u32)dreg(ctx, fs));
			break;
		case 3:		/* MFHC1: the high word of double fs */
			if (!isa_has(gate_mxhc1))
				return SIGILL;
			set_gpr(xcp, rt, (u32)(dreg(ctx, fs) >> 32));
			break;
		case 2:		/* CFC1 */
			set_gpr(xcp, rt, read_control(ctx, fs));
			break;
		case 4:		/* MTC1 */
			set_sreg(ctx, fs, gpr(xcp, rt));
			break;
		case 7:		/* MTHC1 */
			if (!isa_has(gate_mxhc1))
				return SIGILL;
			set_dreg(ctx, fs, (dreg(ctx, fs) & 0xffffffffull) | (u64)gpr(xcp, rt) << 32);
			break;
		case 5:		/* DMTC1 */
			if (!isa_has(gate_dmtc1))
				return SIGILL;
			set_dreg(ctx, fs, gpr(xcp, rt));
			break;
		case 6: {	/* CTC1 */
			write_control(ctx, fs, gpr(xcp, rt));
			/* A cause whose exception is enabled traps now (E has no enable). */
			u32 f = ctx->fcsr;
			if ((f >> FPU_CSR_CAUSE_SHIFT) & (f >> FPU_CSR_ENABLE_SHIFT) & IEEE754_ALL)
				return SIGFPE;
			break;
		}
		case bc_op:
			if (in_ds)
				return SIGILL;
			sig = fp_branch(xcp, ctx, ir, next, &contpc, fault_addr);
			if (sig != EMU_COMPLETE)
				return sig;	/* the delay slot ran (or failed) with the branch */
			sig = 0;
			break;
		default:
			if (insn_rs(ir) < 16)
				return SIGILL;
			sig = cop1_arith(xcp, ctx, ir);
			break;
		}
		break;
	case cop1x_op:
		if (!isa_has(gate_cop1x))
			return SIGILL;
		sig = cop1x(xcp, ctx, ir, fault_addr);
		break;
	case spec_op:
		if (insn_func(ir) != 1)
			return SIGILL;
		/* MOVF, MOVT */
		if (cond_bit(ctx, rt >> 2) == (rt & 1))
			set_gpr(xcp, insn_rd(ir), gpr(xcp, insn_rs(ir)));
		break;
	default:
		return SIGILL;
	}
	if (sig)
		return sig;
	xcp->cp0_epc = contpc;
	xcp->cp0_cause &= ~CAUSEF_BD;
	return EMU_DONE;
}

/*
 * The multiply-add family: each step a separately rounded library
 * operation, the cause bits of all steps together in the cause field.
 */
u32 step_causes() { return *ieee754_fcsr() & FPU_CSR_ALL_X; }

void keep_causes(u32 causes) { *ieee754_fcsr() |= causes; }

template <typename B, B (*mul)(B, B), B (*addsub)(B, B), B (*neg)(B)>
B fused(B r, B s, B t, bool negate)
{
	B p = mul(s, t);
	u32 c = step_causes();
	B v = addsub(p, r);
	c |= step_causes();
	if (negate) {
		v = neg(v);
		c |= step_causes();
	}
	keep_causes(c);
	return v;
}


} // namespace

extern "C" {

int fpu_emulator_cop1Handler(struct pt_regs *xcp, struct fpu_context *ctx, int has_fpu,
			     unsigned long *fault_addr)
{
	u32 oldepc = xcp->cp0_epc, prevepc;
	int sig = 0;

	do {
		prevepc = xcp->cp0_epc;
		/* The instruction and the word after it, which a branch needs. */
		u32 words[2];
		for (int i = 0; i < 2; i++) {
			u32 a = prevepc + 4 * i;
			if (!__access_ok(a, 4) || !copy_in(&words[i], a, 4)) {
				MIPS_FPU_EMU_INC_STATS(errors);
				*fault_addr = a;
				return SIGBUS;
			}
		}
		if (words[0] == 0) {
			xcp->cp0_epc += 4;	/* a NOP */
		} else {
			u32 ir = words[0], contpc = prevepc + 4;
			bool in_ds = false;
			if (xcp->cp0_cause & CAUSEF_BD) {
				/* The trap hit the delay slot: settle the branch, then run the slot. */
				if (branch_continuation(xcp, ctx, ir, &contpc)) {
					ir = words[1];
					in_ds = true;
				} else {
					xcp->cp0_cause &= ~CAUSEF_BD;
				}
			}
			sig = emulate(xcp, ctx, ir, words[1], contpc, in_ds, fault_addr);
			if (sig == EMU_IN_FRAME)
				return 0;
		}
		if (has_fpu || sig)
			break;
		_cond_resched();
	} while (xcp->cp0_epc > prevepc);

	/* The run of FP instructions ended at an ordinary one: the processor runs that. */
	if (sig == SIGILL && xcp->cp0_epc != oldepc)
		sig = 0;
	if (sig == SIGFPE)
		*fault_addr = xcp->cp0_epc;
	return sig;
}


u32 fpemu_sp_madd(u32 r, u32 s, u32 t)
{
	return fused<u32, ieee754sp_mul, ieee754sp_add, ieee754sp_neg>(r, s, t, false);
}

u32 fpemu_sp_msub(u32 r, u32 s, u32 t)
{
	return fused<u32, ieee754sp_mul, ieee754sp_sub, ieee754sp_neg>(r, s, t, false);
}

u32 fpemu_sp_nmadd(u32 r, u32 s, u32 t)
{
	return fused<u32, ieee754sp_mul, ieee754sp_add, ieee754sp_neg>(r, s, t, true);
}

u32 fpemu_sp_nmsub(u32 r, u32 s, u32 t)
{
	return fused<u32, ieee754sp_mul, ieee754sp_sub, ieee754sp_neg>(r, s, t, true);
}

u64 fpemu_dp_madd(u64 r, u64 s, u64 t)
{
	return fused<u64, ieee754dp_mul, ieee754dp_add, ieee754dp_neg>(r, s, t, false);
}

u64 fpemu_dp_msub(u64 r, u64 s, u64 t)
{
	return fused<u64, ieee754dp_mul, ieee754dp_sub, ieee754dp_neg>(r, s, t, false);
}

u64 fpemu_dp_nmadd(u64 r, u64 s, u64 t)
{
	return fused<u64, ieee754dp_mul, ieee754dp_add, ieee754dp_neg>(r, s, t, true);
}

u64 fpemu_dp_nmsub(u64 r, u64 s, u64 t)
{
	return fused<u64, ieee754dp_mul, ieee754dp_sub, ieee754dp_neg>(r, s, t, true);
}

u32 fpemu_sp_recip(u32 s)
{
	return ieee754sp_div(__ieee754sp_spcvals[IEEE754_SPCVAL_PONE], s);
}

u64 fpemu_dp_recip(u64 s)
{
	return ieee754dp_div(__ieee754dp_spcvals[IEEE754_SPCVAL_PONE], s);
}

/* 1 / sqrt(s), with the root's inexact kept in the cause field. */
u32 fpemu_sp_rsqrt(u32 s)
{
	u32 root = ieee754sp_sqrt(s);
	u32 c = step_causes();
	u32 v = ieee754sp_div(__ieee754sp_spcvals[IEEE754_SPCVAL_PONE], root);
	keep_causes(c);
	return v;
}

u64 fpemu_dp_rsqrt(u64 s)
{
	u64 root = ieee754dp_sqrt(s);
	u32 c = step_causes();
	u64 v = ieee754dp_div(__ieee754dp_spcvals[IEEE754_SPCVAL_PONE], root);
	keep_causes(c);
	return v;
}

} // extern "C"
