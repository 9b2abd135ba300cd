/*
 * Tests of the FPU emulator on synthetic user frames: encoded instructions
 * in a kernel buffer at EPC, data in kernel buffers (the test's address
 * limit lets the emulator reach them), the current thread's FP context as
 * the emulated registers.  A table of single instructions and their
 * results; runs of instructions and where they stop; enabled exceptions;
 * FP branches with FP and ordinary delay slots, including the delay-slot
 * frame and its return; a trap in the delay slot of a branch; the control
 * registers; the ISA gates; the counters.
 */
#include <asm/cpu-info.h>
#include <asm/fpu_emulator.h>
#include <asm/inst.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/cpumask.h>
#include <vexor/percpu.h>
#include <stddef.h>
#include "../kernel/emul_test.h"
#include "ieee754.h"

namespace {

constexpr u32 CAUSE_BD = 0x80000000u;
constexpr u32 SIG_ILL = 4, SIG_FPE = 8, SIG_BUS = 10;
constexpr u32 t0 = 8, t1 = 9, a0 = 4, sp = 29, ra = 31;
constexpr u32 FMT_S = 16, FMT_D = 17, FMT_W = 20;

constexpr u32 cop1(u32 fmt, u32 ft, u32 fs, u32 fd, u32 func)
{
	return insn_rtype(cop1_op, fmt, ft, fs, fd, func);
}
constexpr u32 cop1_move(u32 rs, u32 rt, u32 fs) { return insn_rtype(cop1_op, rs, rt, fs, 0, 0); }
constexpr u32 cfc1(u32 rt, u32 fs) { return cop1_move(2, rt, fs); }
constexpr u32 ctc1(u32 rt, u32 fs) { return cop1_move(6, rt, fs); }
constexpr u32 bc1(u32 cc, bool likely, bool on_true, s32 words)
{
	return insn_itype(cop1_op, 8, cc << 2 | (likely ? 2 : 0) | (on_true ? 1 : 0), (u32)words);
}
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return insn_rtype(spec_op, rs, rt, rd, 0, 0x21); }
constexpr u32 cop1x(u32 fr, u32 ft, u32 fs, u32 fd, u32 func)
{
	return insn_rtype(cop1x_op, fr, ft, fs, fd, func);
}

static_assert(cop1(FMT_S, 4, 2, 0, 0) == 0x46041000);	/* add.s $f0, $f2, $f4 */
static_assert(bc1(0, false, true, 3) == 0x45010003);	/* bc1t .+16 */

/* Code at EPC and data the instructions reach. */
u32 code[16] __aligned(16);
u64 data[4] __aligned(16);
u32 stack[16] __aligned(16);

u32 code_addr(int i = 0) { return (u32)(uintptr_t)&code[i]; }
u32 data_addr() { return (u32)(uintptr_t)data; }

/* The current thread's FP context, cleared for the test and put back after. */
struct fp_state {
	fpu_context *ctx = &current->thread.fpu;
	fpu_context saved = *ctx;
	u32 isa = cpu_data[0].isa_level;
	emul_test::thread_state ts;
	emul_test::signals sigs;

	fp_state() { memset(ctx, 0, sizeof(*ctx)); }
	~fp_state()
	{
		*ctx = saved;
		cpu_data[0].isa_level = isa;
	}
	u32 s(u32 n) const { return n & 1 ? (u32)(ctx->fpr[n & ~1u] >> 32) : (u32)ctx->fpr[n]; }
	u64 d(u32 n) const { return ctx->fpr[n & ~1u]; }
	void set_s(u32 n, u32 v)
	{
		u64 &slot = ctx->fpr[n & ~1u];
		slot = n & 1 ? (slot & 0xffffffffull) | (u64)v << 32 : (slot & ~0xffffffffull) | v;
	}
	void set_d(u32 n, u64 v) { ctx->fpr[n & ~1u] = v; }
	u32 cause() const { return (ctx->fcsr >> 12) & 0x3f; }
	u32 flags() const { return (ctx->fcsr >> 2) & 0x1f; }
};

/* A user frame at code[0] running the given words, then an ordinary addu. */
template <size_t N>
pt_regs program(const u32 (&words)[N])
{
	static_assert(N < 15);
	memset(code, 0, sizeof(code));
	for (size_t i = 0; i < N; i++)
		code[i] = words[i];
	code[N] = addu(t0, t0, t1);
	pt_regs r = {};
	r.cp0_status = emul_test::status_user;
	r.cp0_epc = code_addr();
	return r;
}

u64 stat(size_t offset)
{
	u64 v = 0;
	(void)fpuemu_stat_get((void *)offset, &v);
	return v;
}

#define STAT(field) stat(offsetof(mips_fpu_emulator_stats, field))

int run(pt_regs *r, unsigned long *fault = nullptr, int has_fpu = 0)
{
	unsigned long f = 0;
	int sig = fpu_emulator_cop1Handler(r, &current->thread.fpu, has_fpu, fault ? fault : &f);
	return sig;
}

constexpr u32 ONE_S = 0x3f800000, TWO_S = 0x40000000;
constexpr u64 ONE_D = 0x3ff0000000000000ull, TWO_D = 0x4000000000000000ull, THREE_D = 0x4008000000000000ull;
constexpr u64 TWO_AND_HALF_D = 0x4004000000000000ull, MINUS_TWO_AND_HALF_D = 0xc004000000000000ull;

} // namespace

/* One instruction each: the value its destination gets and the cause bits it leaves. */
KTEST(fpuemu, arithmetic_conversions_and_register_views, KTEST_STAGE_EARLY)
{
	static constexpr struct {
		const char *name;
		u32 insn;
		u32 rm;			/* rounding mode in the FCSR */
		u64 f2, f4;		/* operands: slots 2 and 4 */
		bool single;		/* the result is single register 0, else double 0 */
		u64 result;
		u32 cause;
	} cases[] = {
		{ "add.s", cop1(FMT_S, 4, 2, 0, 0), 0, 0x3fc00000, 0x40100000, true, 0x40700000, 0 },
		{ "sub.d", cop1(FMT_D, 4, 2, 0, 1), 0, ONE_D, THREE_D, false, 0xc000000000000000ull, 0 },
		{ "mul.s", cop1(FMT_S, 4, 2, 0, 2), 0, 0x40400000, 0x40400000, true, 0x41100000, 0 },
		{ "div.d 1/3", cop1(FMT_D, 4, 2, 0, 3), 0, ONE_D, THREE_D, false, 0x3fd5555555555555ull, 0x01 },
		{ "div.d 1/3 up", cop1(FMT_D, 4, 2, 0, 3), 2, ONE_D, THREE_D, false, 0x3fd5555555555556ull, 0x01 },
		/* (1/3 rounded) * 3 is an exact tie: to even in nearest, down toward zero. */
		{ "mul.d tie", cop1(FMT_D, 4, 2, 0, 2), 0, 0x3fd5555555555555ull, THREE_D, false, ONE_D, 0x01 },
		{ "mul.d tie rz", cop1(FMT_D, 4, 2, 0, 2), 1, 0x3fd5555555555555ull, THREE_D, false,
		  0x3fefffffffffffffull, 0x01 },
		{ "sqrt.s 2", cop1(FMT_S, 0, 2, 0, 4), 0, TWO_S, 0, true, 0x3fb504f3, 0x01 },
		{ "sqrt.d 2", cop1(FMT_D, 0, 2, 0, 4), 0, TWO_D, 0, false, 0x3ff6a09e667f3bcdull, 0x01 },
		{ "abs.d", cop1(FMT_D, 0, 2, 0, 5), 0, 0xc000000000000000ull, 0, false, TWO_D, 0 },
		{ "neg.s", cop1(FMT_S, 0, 2, 0, 7), 0, ONE_S, 0, true, 0xbf800000, 0 },
		{ "mov.d", cop1(FMT_D, 0, 2, 0, 6), 0, 0x123456789abcdef0ull, 0, false, 0x123456789abcdef0ull, 0 },
		{ "cvt.s.d", cop1(FMT_D, 0, 2, 0, 32), 0, THREE_D, 0, true, 0x40400000, 0 },
		{ "cvt.d.s", cop1(FMT_S, 0, 2, 0, 33), 0, TWO_S, 0, false, TWO_D, 0 },
		{ "cvt.s.w", cop1(FMT_W, 0, 2, 0, 32), 0, (u32)-3, 0, true, 0xc0400000, 0 },
		{ "cvt.d.w", cop1(FMT_W, 0, 2, 0, 33), 0, 7, 0, false, 0x401c000000000000ull, 0 },
		/* cvt.w.d of 2.5 and -2.5 in the current mode, and the four fixed-mode forms. */
		{ "cvt.w.d rn", cop1(FMT_D, 0, 2, 0, 36), 0, TWO_AND_HALF_D, 0, true, 2, 0x01 },
		{ "cvt.w.d rz", cop1(FMT_D, 0, 2, 0, 36), 1, TWO_AND_HALF_D, 0, true, 2, 0x01 },
		{ "cvt.w.d ru", cop1(FMT_D, 0, 2, 0, 36), 2, TWO_AND_HALF_D, 0, true, 3, 0x01 },
		{ "cvt.w.d rd", cop1(FMT_D, 0, 2, 0, 36), 3, TWO_AND_HALF_D, 0, true, 2, 0x01 },
		{ "cvt.w.d rn -", cop1(FMT_D, 0, 2, 0, 36), 0, MINUS_TWO_AND_HALF_D, 0, true, (u32)-2, 0x01 },
		{ "cvt.w.d rd -", cop1(FMT_D, 0, 2, 0, 36), 3, MINUS_TWO_AND_HALF_D, 0, true, (u32)-3, 0x01 },
		{ "round.w.d", cop1(FMT_D, 0, 2, 0, 12), 3, 0x400c000000000000ull, 0, true, 4, 0x01 },
		{ "trunc.w.d", cop1(FMT_D, 0, 2, 0, 13), 2, MINUS_TWO_AND_HALF_D, 0, true, (u32)-2, 0x01 },
		{ "ceil.w.d", cop1(FMT_D, 0, 2, 0, 14), 0, TWO_AND_HALF_D, 0, true, 3, 0x01 },
		{ "floor.w.d", cop1(FMT_D, 0, 2, 0, 15), 0, MINUS_TWO_AND_HALF_D, 0, true, (u32)-3, 0x01 },
		{ "cvt.w.d overflow", cop1(FMT_D, 0, 2, 0, 36), 0, 0x41f0000000000000ull, 0, true, 0x7fffffff, 0x10 },
		/* Odd single registers are the high halves of the even slots. */
		{ "add.s $f1,$f3,$f5", cop1(FMT_S, 5, 3, 1, 0), 0, (u64)ONE_S << 32, (u64)ONE_S << 32, true,
		  (u64)TWO_S << 32, 0 },
		{ "div.s by zero", cop1(FMT_S, 4, 2, 0, 3), 0, ONE_S, 0, true, 0x7f800000, 0x08 },
		{ "sub.s signalling NaN", cop1(FMT_S, 4, 2, 0, 1), 0, 0x7fc00000, ONE_S, true, 0x7fbfffff, 0x10 },
	};
	for (const auto &c : cases) {
		fp_state fp;
		fp.ctx->fcsr = c.rm;
		fp.set_d(2, c.f2);
		fp.set_d(4, c.f4);
		fp.set_d(0, 0x5555555555555555ull);
		pt_regs r = program({ c.insn });
		int sig = run(&r);
		u64 got = c.single ? (c.insn >> 6 & 31) == 1 ? fp.d(0) & ~0xffffffffull : fp.s(0) : fp.d(0);
		if (sig != 0 || r.cp0_epc != code_addr(1) || got != c.result || fp.cause() != c.cause ||
		    (fp.ctx->fcsr & 3) != c.rm)
			ktest_fail(t, __FILE__, __LINE__, "%s: sig %d epc +%u result %08x%08x cause %02x", c.name,
				   sig, r.cp0_epc - code_addr(), (u32)(got >> 32), (u32)got, fp.cause());
		/* A single result leaves the other half of its slot alone. */
		if (c.single && (c.insn >> 6 & 31) == 0 && (fp.d(0) >> 32) != 0x55555555u)
			ktest_fail(t, __FILE__, __LINE__, "%s: high half changed", c.name);
	}
}

KTEST(fpuemu, a_run_ends_at_the_first_ordinary_instruction, KTEST_STAGE_EARLY)
{
	fp_state fp;
	fp.set_s(2, TWO_S);
	fp.set_s(4, ONE_S);
	u64 emulated = STAT(emulated), cp1ops = STAT(cp1ops);
	pt_regs r = program({ cop1(FMT_S, 4, 2, 0, 0), cop1(FMT_S, 0, 0, 6, 2) });	/* add.s; mul.s $f6, $f0, $f0 */
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr(2));
	KT_EXPECT_EQ(t, fp.s(6), 0x41100000u);	/* 9 */
	KT_EXPECT_EQ(t, STAT(emulated) - emulated, 3u);	/* and the addu that ended the run */
	KT_EXPECT_EQ(t, STAT(cp1ops) - cp1ops, 2u);

	/* With a hardware FPU behind the trap only one instruction is emulated. */
	r = program({ cop1(FMT_S, 4, 2, 0, 0), cop1(FMT_S, 0, 0, 6, 2) });
	KT_EXPECT_EQ(t, run(&r, nullptr, 1), 0);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr(1));

	/* An ordinary first instruction is refused and EPC stays. */
	r = program({ addu(t0, t0, t0) });
	KT_EXPECT_EQ(t, run(&r), (int)SIG_ILL);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr());

	/* A zero word is skipped without being counted; the addu after it is. */
	emulated = STAT(emulated);
	r = program({ 0u });
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr(1));
	KT_EXPECT_EQ(t, STAT(emulated) - emulated, 1u);

	/* A backward branch ends the run at its target. */
	fp.ctx->fcsr = 0;
	r = program({ cop1(FMT_S, 4, 2, 0, 0), bc1(0, false, false, -2), cop1(FMT_S, 4, 2, 0, 0) });
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr());
}

KTEST(fpuemu, enabled_exceptions_stop_before_the_result_is_written, KTEST_STAGE_EARLY)
{
	constexpr u32 Z_ENABLE = 1u << 10, O_ENABLE = 1u << 9;
	fp_state fp;
	unsigned long fault = 0;

	/* div.d by zero with Z enabled: SIGFPE, cause and flag Z, destination and EPC unchanged. */
	fp.ctx->fcsr = Z_ENABLE;
	fp.set_d(2, ONE_D);
	fp.set_d(4, 0);
	fp.set_d(0, THREE_D);
	u64 zerodiv = STAT(ieee754_zerodiv);
	pt_regs r = program({ cop1(FMT_D, 4, 2, 0, 3) });
	KT_EXPECT_EQ(t, run(&r, &fault), (int)SIG_FPE);
	KT_EXPECT_EQ(t, fp.cause(), 0x08u);
	KT_EXPECT_EQ(t, fp.flags(), 0x08u);
	KT_EXPECT_EQ(t, fp.d(0), THREE_D);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr());
	KT_EXPECT_EQ(t, fault, (unsigned long)code_addr());
	KT_EXPECT_EQ(t, STAT(ieee754_zerodiv) - zerodiv, 1u);

	/* Disabled: infinity, and the flag outlives the next instruction's cause field. */
	fp.ctx->fcsr = 0;
	r = program({ cop1(FMT_D, 4, 2, 0, 3), cop1(FMT_D, 2, 2, 6, 0) });
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, fp.d(0), 0x7ff0000000000000ull);
	KT_EXPECT_EQ(t, fp.d(6), TWO_D);
	KT_EXPECT_EQ(t, fp.cause(), 0u);
	KT_EXPECT_EQ(t, fp.flags(), 0x08u);

	/* madd.s whose product overflows with O enabled: fd already holds the result. */
	fp.ctx->fcsr = O_ENABLE;
	fp.set_s(2, 0x7f000000);	/* fs */
	fp.set_s(4, 0x7f000000);	/* ft */
	fp.set_s(6, ONE_S);		/* fr */
	fp.set_s(0, 0);
	r = program({ cop1x(6, 4, 2, 0, 0x20) });
	KT_EXPECT_EQ(t, run(&r), (int)SIG_FPE);
	KT_EXPECT_EQ(t, fp.s(0), 0x7f800000u);
	KT_EXPECT_EQ(t, fp.cause(), 0x05u);	/* overflow and inexact */
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr());
}

KTEST(fpuemu, loads_and_stores_through_memory, KTEST_STAGE_EARLY)
{
	fp_state fp;
	unsigned long fault = 0;
	data[0] = 0x1122334455667788ull;
	data[1] = 0;

	pt_regs r = program({ insn_itype(ldc1_op, a0, 2, 0), insn_itype(lwc1_op, a0, 5, 4),
			      insn_itype(sdc1_op, a0, 2, 8), insn_itype(swc1_op, a0, 5, 8) });
	r.regs[a0] = data_addr();
	u64 loads = STAT(loads), stores = STAT(stores);
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr(4));
	KT_EXPECT_EQ(t, fp.d(2), 0x1122334455667788ull);
	KT_EXPECT_EQ(t, fp.s(5), 0x11223344u);
	KT_EXPECT_EQ(t, data[1], 0x1122334411223344ull);
	KT_EXPECT_EQ(t, STAT(loads) - loads, 2u);
	KT_EXPECT_EQ(t, STAT(stores) - stores, 2u);

	/* The indexed forms (release 2 has them) add two registers. */
	r = program({ cop1x(a0, t1, 0, 6, 1) });	/* ldxc1 $f6, $t1($a0) */
	r.regs[a0] = data_addr();
	r.regs[t1] = 8;
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, fp.d(6), 0x1122334411223344ull);

	/* A range past the end of the address space is refused: SIGBUS at the data address. */
	u64 errors = STAT(errors);
	r = program({ insn_itype(lwc1_op, a0, 0, 0) });
	r.regs[a0] = 0xfffffffe;
	KT_EXPECT_EQ(t, run(&r, &fault), (int)SIG_BUS);
	KT_EXPECT_EQ(t, fault, 0xfffffffeul);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr());
	KT_EXPECT_EQ(t, STAT(errors) - errors, 1u);
	/* An access that faults gives SIGSEGV at the data address: the user-space fp test shows it. */

	/* An instruction word the thread may not read: SIGBUS at that word. */
	fp.ts.ti->addr_limit = USER_ADDR_LIMIT;
	r = program({ insn_itype(lwc1_op, a0, 0, 0) });
	KT_EXPECT_EQ(t, run(&r, &fault), (int)SIG_BUS);
	fp.ts.ti->addr_limit = fp.ts.addr_limit;
	KT_EXPECT_EQ(t, fault, (unsigned long)code_addr());
}

KTEST(fpuemu, compares_and_branches_on_condition_codes, KTEST_STAGE_EARLY)
{
	fp_state fp;
	fp.set_d(2, ONE_D);
	fp.set_d(4, TWO_D);

	/* c.lt.d sets cc 0; bc1t taken runs its FP delay slot and goes on at the target. */
	pt_regs r = program({ cop1(FMT_D, 4, 2, 0, 48 + 12), bc1(0, false, true, 3),
			      cop1(FMT_D, 2, 2, 6, 0), cop1(FMT_D, 4, 4, 8, 0), addu(t0, t0, t0),
			      cop1(FMT_D, 4, 4, 10, 0) });
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, fp.ctx->fcsr & 0x00800000, 0x00800000u);
	KT_EXPECT_EQ(t, fp.d(6), TWO_D);		/* delay slot ran */
	KT_EXPECT_EQ(t, fp.d(8), 0ull);			/* skipped over */
	KT_EXPECT_EQ(t, fp.d(10), 0x4010000000000000ull);	/* the target */
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr(6));
	KT_EXPECT_EQ(t, r.cp0_cause & CAUSE_BD, 0u);

	/* Not taken: the delay slot runs next as an ordinary step; the likely form skips it. */
	fp.set_d(6, 0);
	r = program({ cop1(FMT_D, 2, 4, 0, 48 + 12), bc1(0, false, true, 5), cop1(FMT_D, 2, 2, 6, 0) });
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, fp.d(6), TWO_D);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr(3));
	fp.set_d(6, 0);
	r = program({ bc1(0, true, true, 5), cop1(FMT_D, 2, 2, 6, 0) });
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, fp.d(6), 0ull);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr(2));

	/* Every condition on an unordered pair, on cc 3: the unordered ones are true. */
	fp.set_d(4, 0x7ff0000000000001ull);	/* a quiet NaN */
	for (u32 cond = 0; cond < 16; cond++) {
		fp.ctx->fcsr = 0;
		r = program({ cop1(FMT_D, 4, 2, 3 << 2, 48 + cond), cfc1(t0, 25) });
		r.regs[t0] = 0xdead;
		int sig = run(&r);
		bool unordered = cond & 1;
		if (sig != 0 || r.regs[t0] != (unordered ? 8u : 0u) || fp.cause() != (cond & 8 ? 0x10u : 0u))
			ktest_fail(t, __FILE__, __LINE__, "cond %u: sig %d fccr %x cause %x", cond, sig,
				   r.regs[t0], fp.cause());
	}
	/* A signalling compare of a NaN with V enabled traps and leaves the condition code. */
	fp.ctx->fcsr = 1u << 11 | 0x08000000;
	r = program({ cop1(FMT_D, 4, 2, 3 << 2, 48 + 8) });
	KT_EXPECT_EQ(t, run(&r), (int)SIG_FPE);
	KT_EXPECT_EQ(t, fp.ctx->fcsr & 0x08000000, 0x08000000u);

	/* movt: a general register moves on a set condition code. */
	fp.ctx->fcsr = 0x00800000;
	r = program({ insn_rtype(spec_op, t1, 1, t0, 0, 1) });	/* movt $t0, $t1, $fcc0 */
	r.regs[t1] = 42;
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, r.regs[t0], 42u);
}

KTEST(fpuemu, ordinary_delay_slot_runs_in_a_frame_on_the_user_stack, KTEST_STAGE_EARLY)
{
	fp_state fp;
	fp.ctx->fcsr = 0x00800000;	/* cc 0 set */
	u32 base = (u32)(uintptr_t)&stack[4];

	pt_regs r = program({ bc1(0, false, true, 4), addu(t0, t0, t1) });
	r.regs[sp] = base + 0x14;
	KT_EXPECT_EQ(t, run(&r), 0);
	/* The frame: the instruction, BREAK 514, the marker, the target; EPC at it. */
	KT_EXPECT_EQ(t, r.cp0_epc, base);
	KT_EXPECT_EQ(t, stack[4], addu(t0, t0, t1));
	KT_EXPECT_EQ(t, stack[5], 0x0202000du);
	KT_EXPECT_EQ(t, stack[6], 0x0000bd36u);
	KT_EXPECT_EQ(t, stack[7], code_addr(5));

	/* The thread ran the instruction and hit the break: on to the target. */
	u64 ds = STAT(ds_emul);
	r.cp0_epc = base + 4;
	KT_EXPECT_EQ(t, do_dsemulret(&r), 1);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr(5));
	KT_EXPECT_EQ(t, STAT(ds_emul) - ds, 1u);

	/* A break that is not in a frame is an ordinary one. */
	u64 errors = STAT(errors);
	stack[6] = 0;
	r.cp0_epc = base + 4;
	KT_EXPECT_EQ(t, do_dsemulret(&r), 0);
	KT_EXPECT_EQ(t, r.cp0_epc, base + 4);
	KT_EXPECT_EQ(t, STAT(errors) - errors, 1u);

	/* A NOP in the slot needs no frame. */
	stack[4] = 0;
	r = program({ bc1(0, false, true, 4), 0u });
	code[5] = addu(t0, t0, t1);
	r.regs[sp] = base + 0x14;
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, stack[4], 0u);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr(5));

	/* A frame that cannot be written: SIGBUS at the frame, EPC back at the branch. */
	unsigned long fault = 0;
	r = program({ bc1(0, false, true, 4), addu(t0, t0, t1) });
	r.regs[sp] = 8;
	KT_EXPECT_EQ(t, run(&r, &fault), (int)SIG_BUS);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr());
	KT_EXPECT_EQ(t, fault, 0xfffffff8ul);
}

/* A trap in the delay slot of an ordinary branch: the branch is settled, then the slot runs. */
KTEST(fpuemu, trap_in_a_delay_slot_continues_where_the_branch_goes, KTEST_STAGE_EARLY)
{
	fp_state fp;
	fp.set_s(2, ONE_S);
	const struct {
		const char *name;
		u32 branch;
		u32 resume;	/* index in code */
		bool links;
	} cases[] = {
		{ "beq taken", insn_itype(beq_op, 0, 0, 3), 4, false },
		{ "bne not taken", insn_itype(bne_op, 0, 0, 3), 2, false },
		{ "bgezal", insn_itype(bcond_op, 0, bgezal_op, 3), 4, true },
		{ "jal", insn_jtype(jal_op, (code_addr(4) >> 2) & 0x03ffffff), 4, true },
		{ "jr", insn_rtype(spec_op, t1, 0, 0, 0, jr_op), 4, false },
	};
	for (const auto &c : cases) {
		fp.set_s(0, 0);
		pt_regs r = program({ c.branch, cop1(FMT_S, 2, 2, 0, 0), addu(t0, t0, t0), addu(t0, t0, t0) });
		r.cp0_cause = CAUSE_BD;
		r.regs[t1] = code_addr(4);
		r.regs[ra] = 0;
		int sig = run(&r);
		if (sig != 0 || fp.s(0) != TWO_S || r.cp0_epc != code_addr(c.resume) ||
		    r.regs[ra] != (c.links ? code_addr(2) : 0u) || (r.cp0_cause & CAUSE_BD))
			ktest_fail(t, __FILE__, __LINE__, "%s: sig %d epc +%u ra %x", c.name, sig,
				   r.cp0_epc - code_addr(), r.regs[ra]);
	}
}

KTEST(fpuemu, control_registers, KTEST_STAGE_EARLY)
{
	fp_state fp;

	/* c.eq.s to cc 3; FCCR bit 3 is condition code 3, FCSR bit 27. */
	fp.set_s(2, ONE_S);
	pt_regs r = program({ cop1(FMT_S, 2, 2, 3 << 2, 50), cfc1(t0, 25), cfc1(t1, 0) });
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, r.regs[t0], 8u);
	KT_EXPECT_EQ(t, fp.ctx->fcsr & 0xfe800000, 0x08000000u);
	KT_EXPECT_EQ(t, r.regs[t1], cpu_data[0].fpu_id);

	/* FENR writes enables, rounding mode and FS (from bit 2). */
	r = program({ ctc1(t0, 28), cfc1(t1, 31) });
	r.regs[t0] = 0xf83 | 4;
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, r.regs[t1] & 0x01000f83, 0x01000f83u);

	/* CTC1 $31 with the unimplemented-operation cause and no enables: stored, no trap. */
	u32 v = 0x00020000 | 1;
	r = program({ ctc1(t0, 31) });
	r.regs[t0] = v;
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, fp.ctx->fcsr & ~cpu_data[0].fpu_msk31, v & ~cpu_data[0].fpu_msk31);
	/* An enabled cause traps at once, EPC unmoved, the value kept. */
	r = program({ ctc1(t0, 31) });
	r.regs[t0] = 0x00010000 | 1u << 11;
	KT_EXPECT_EQ(t, run(&r), (int)SIG_FPE);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr());
	KT_EXPECT_EQ(t, fp.ctx->fcsr & 0x00010800, 0x00010800u);
}

KTEST(fpuemu, isa_gates, KTEST_STAGE_EARLY)
{
	fp_state fp;
	const u32 gated[] = {
		cop1x(6, 4, 2, 0, 0x20),		/* madd.s */
		cop1x(a0, t1, 0, 6, 0),			/* lwxc1 */
		cop1(FMT_S, 0, 2, 0, 21),		/* recip.s */
		cop1(FMT_S, 0, 2, 0, 37),		/* cvt.l.s */
		cop1_move(1, t0, 2),			/* dmfc1 */
		cop1_move(7, t0, 2),			/* mthc1 */
	};
	/* MIPS32 release 1 has none of them. */
	cpu_data[0].isa_level = MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1;
	for (u32 insn : gated) {
		pt_regs r = program({ insn });
		r.regs[a0] = data_addr();
		KT_EXPECT_EQ(t, run(&r), (int)SIG_ILL);
		KT_EXPECT_EQ(t, r.cp0_epc, code_addr());
	}
	/* Release 2 has the multiply-add family and the reciprocal. */
	cpu_data[0].isa_level = MIPS_CPU_ISA_II | MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2;
	fp.set_s(2, TWO_S);
	fp.set_s(4, TWO_S);
	fp.set_s(6, ONE_S);
	pt_regs r = program({ cop1x(6, 4, 2, 0, 0x20), cop1(FMT_S, 0, 2, 8, 21) });
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, fp.s(0), 0x40a00000u);	/* 2 * 2 + 1 */
	KT_EXPECT_EQ(t, fp.s(8), 0x3f000000u);	/* 1 / 2 */

	/* ... and the high-half moves, which build a double from two words. */
	r = program({ cop1_move(4, t0, 10), cop1_move(7, t1, 10), cop1_move(3, a0, 10) });
	r.regs[t0] = 0x667f3bcd;
	r.regs[t1] = 0x3ff6a09e;
	KT_EXPECT_EQ(t, run(&r), 0);
	KT_EXPECT_EQ(t, fp.d(10), 0x3ff6a09e667f3bcdull);
	KT_EXPECT_EQ(t, r.regs[a0], 0x3ff6a09eu);
}

/* A counter reads as the sum of every online CPU's record (nothing else emulates meanwhile). */
KTEST(fpuemu, statistics_sum_over_the_online_cpus, KTEST_STAGE_LATE)
{
	const u64 before = STAT(ds_emul);
	unsigned int online = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (cpu_online(cpu)) {
			per_cpu(fpuemustats, cpu).ds_emul += cpu + 1;
			online += cpu + 1;
		}
	}
	KT_EXPECT(t, online > 0);
	KT_EXPECT_EQ(t, STAT(ds_emul) - before, (u64)online);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			per_cpu(fpuemustats, cpu).ds_emul -= cpu + 1;
	KT_EXPECT_EQ(t, STAT(ds_emul), before);
}
