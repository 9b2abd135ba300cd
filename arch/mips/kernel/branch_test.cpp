/*
 * Tests of branch evaluation: the resume address, result and link write of
 * every branch class, taken and not taken, from synthetic frames; reading
 * the branch word at EPC and the refusals (misaligned or unreadable EPC,
 * DSP branch without the DSP extension, the forms release 6 removed).
 */
#include <asm/branch.h>
#include <asm/inst.h>
#include <asm/uaccess.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/string.h>
#include "emul_test.h"

namespace {

using emul_test::signals;
using emul_test::thread_state;

constexpr u32 t0 = 8, t1 = 9, t9 = 25, ra = 31;

/* The encoders against the assembler's own encodings. */
static_assert(insn_itype(beq_op, t0, t1, 4) == 0x11090004);
static_assert(insn_itype(bcond_op, t0, bltzal_op, 4) == 0x05100004);
static_assert(insn_itype(bcond_op, 0, bposge32_op, 4) == 0x041c0004);
static_assert(insn_itype(cop1_op, bc_op, 3 << 2 | 1, 4) == 0x450d0004);	/* bc1t $fcc3 */
static_assert(insn_rtype(spec_op, t9, 0, ra, 0, jalr_op) == 0x0320f809);
static_assert(insn_jtype(j_op, 0x03fffffc) == 0x0bfffffc);

constexpr u32 EPC = 0x00400100;

constexpr u32 br(u32 op, u32 rs, u32 rt, s32 words) { return insn_itype(op, rs, rt, (u32)words); }
constexpr u32 regimm(u32 rt, u32 rs, s32 words) { return insn_itype(bcond_op, rs, rt, (u32)words); }
constexpr u32 bc1(u32 cc, u32 nd_tf, s32 words) { return insn_itype(cop1_op, bc_op, cc << 2 | nd_tf, (u32)words); }

struct branch_case {
	const char *name;
	u32 insn;
	u32 t0_val, t1_val;	/* registers 8 and 9 */
	u32 fcsr;		/* the task's FCSR */
	u32 epc_after;
	int result;
	u32 link_reg, link_val;	/* 0: no link write */
	u32 epc = EPC;
};

constexpr u32 NEG = 0xffffffffu;
constexpr u32 taken16 = EPC + 4 + 16, not_taken = EPC + 8;

const branch_case cases[] = {
	{"beq_taken", br(beq_op, t0, t1, 4), 5, 5, 0, taken16, 0, 0, 0},
	{"beq_not_taken", br(beq_op, t0, t1, 4), 5, 6, 0, not_taken, 0, 0, 0},
	{"beq_backwards", br(beq_op, t0, t1, -3), 7, 7, 0, EPC + 4 - 12, 0, 0, 0},
	{"beq_zero_zero", br(beq_op, 0, 0, 4), 0, 0, 0, taken16, 0, 0, 0},
	{"bne_taken", br(bne_op, t0, t1, 4), 5, 6, 0, taken16, 0, 0, 0},
	{"bne_not_taken", br(bne_op, t0, t1, 4), 5, 5, 0, not_taken, 0, 0, 0},
	{"blez_zero", br(blez_op, t0, 0, 4), 0, 0, 0, taken16, 0, 0, 0},
	{"blez_negative", br(blez_op, t0, 0, 4), NEG, 0, 0, taken16, 0, 0, 0},
	{"blez_positive", br(blez_op, t0, 0, 4), 1, 0, 0, not_taken, 0, 0, 0},
	{"bgtz_positive", br(bgtz_op, t0, 0, 4), 1, 0, 0, taken16, 0, 0, 0},
	{"bgtz_zero", br(bgtz_op, t0, 0, 4), 0, 0, 0, not_taken, 0, 0, 0},
	{"bgtz_sign_bit", br(bgtz_op, t0, 0, 4), 0x80000000u, 0, 0, not_taken, 0, 0, 0},
	{"bltz_negative", regimm(bltz_op, t0, 4), NEG, 0, 0, taken16, 0, 0, 0},
	{"bltz_zero", regimm(bltz_op, t0, 4), 0, 0, 0, not_taken, 0, 0, 0},
	{"bgez_zero", regimm(bgez_op, t0, 4), 0, 0, 0, taken16, 0, 0, 0},
	{"bgez_negative", regimm(bgez_op, t0, 4), NEG, 0, 0, not_taken, 0, 0, 0},
	{"bltzal_taken", regimm(bltzal_op, t0, 4), NEG, 0, 0, taken16, 0, ra, EPC + 8},
	{"bltzal_not_taken_links", regimm(bltzal_op, t0, 4), 1, 0, 0, not_taken, 0, ra, EPC + 8},
	{"bltzal_zero_never_taken", regimm(bltzal_op, 0, 4), 0, 0, 0, not_taken, 0, ra, EPC + 8},
	{"bgezal_zero_always_taken", regimm(bgezal_op, 0, 4), 0, 0, 0, taken16, 0, ra, EPC + 8},
	{"bgezal_not_taken_links", regimm(bgezal_op, t0, 4), NEG, 0, 0, not_taken, 0, ra, EPC + 8},
	{"beql_taken", br(beql_op, t0, t1, 4), 3, 3, 0, taken16, 1, 0, 0},
	{"beql_not_taken", br(beql_op, t0, t1, 4), 3, 4, 0, not_taken, 0, 0, 0},
	{"bnel_taken", br(bnel_op, t0, t1, 4), 3, 4, 0, taken16, 1, 0, 0},
	{"blezl_taken", br(blezl_op, t0, 0, 4), 0, 0, 0, taken16, 1, 0, 0},
	{"bgtzl_not_taken", br(bgtzl_op, t0, 0, 4), 0, 0, 0, not_taken, 0, 0, 0},
	{"bltzl_taken", regimm(bltzl_op, t0, 4), NEG, 0, 0, taken16, 1, 0, 0},
	{"bgezl_taken", regimm(bgezl_op, t0, 4), 0, 0, 0, taken16, 1, 0, 0},
	{"bltzall_taken", regimm(bltzall_op, t0, 4), NEG, 0, 0, taken16, 1, ra, EPC + 8},
	{"bgezall_not_taken", regimm(bgezall_op, t0, 4), NEG, 0, 0, not_taken, 0, ra, EPC + 8},
	{"j", insn_jtype(j_op, 0x00123456), 0, 0, 0, 0x00000000u | 0x00123456u << 2, 0, 0, 0},
	{"j_region_of_delay_slot", insn_jtype(j_op, 0x10), 0, 0, 0, 0x20000040u, 0, 0, 0, 0x1ffffffcu},
	{"jal", insn_jtype(jal_op, 0x00100040), 0, 0, 0, 0x00400100u, 0, ra, EPC + 8},
	{"jr", insn_rtype(spec_op, t0, 0, 0, 0, jr_op), 0x80012344u, 0, 0, 0x80012344u, 0, 0, 0},
	{"jalr_ra", insn_rtype(spec_op, t0, 0, ra, 0, jalr_op), 0x80012344u, 0, 0, 0x80012344u, 0, ra, EPC + 8},
	{"jalr_other_link", insn_rtype(spec_op, t0, 0, t1, 0, jalr_op), 0x80012344u, 7, 0, 0x80012344u, 0, t1, EPC + 8},
	{"bc1f_cc0_clear", bc1(0, 0, 4), 0, 0, 0, taken16, 0, 0, 0},
	{"bc1f_cc0_set", bc1(0, 0, 4), 0, 0, 1u << 23, not_taken, 0, 0, 0},
	{"bc1t_cc0_set", bc1(0, 1, 4), 0, 0, 1u << 23, taken16, 0, 0, 0},
	{"bc1t_cc3_tests_bit27", bc1(3, 1, 4), 0, 0, 1u << 27, taken16, 0, 0, 0},
	{"bc1t_cc3_ignores_bit23", bc1(3, 1, 4), 0, 0, 1u << 23, not_taken, 0, 0, 0},
	{"bc1fl_taken", bc1(1, 2, 4), 0, 0, 1u << 23, taken16, 1, 0, 0},
	{"bc1tl_not_taken", bc1(7, 3, 4), 0, 0, 0, not_taken, 0, 0, 0},
	{"special_not_a_branch", insn_rtype(spec_op, t0, t1, t0, 0, 0x21), 1, 2, 0, EPC, 0, 0, 0},
	{"regimm_not_a_branch", regimm(8, t0, 4), 1, 0, 0, EPC, 0, 0, 0},
	{"addiu_not_a_branch", insn_itype(9, t0, t0, 4), 1, 0, 0, EPC, 0, 0, 0},
};

pt_regs frame(u32 epc)
{
	pt_regs r;
	memset(&r, 0, sizeof(r));
	r.cp0_epc = epc;
	r.cp0_cause = CAUSEF_BD;
	return r;
}

KTEST(branch, every_class_taken_and_not, KTEST_STAGE_EARLY)
{
	signals sig;
	for (const branch_case &c : cases) {
		pt_regs r = frame(c.epc);
		r.regs[0] = 0x4321;		/* a restart number: r0 still reads as zero */
		r.regs[t0] = c.t0_val;
		r.regs[t1] = c.t1_val;
		r.regs[ra] = 0xaaaa5555u;
		current->thread.fpu.fcsr = c.fcsr;
		int ret = __compute_return_epc_for_insn(&r, c.insn);
		if (ret != c.result || r.cp0_epc != c.epc_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: result %d epc %08x, expected %d %08x", c.name, ret,
				   r.cp0_epc, c.result, c.epc_after);
		if (c.link_reg && r.regs[c.link_reg] != c.link_val)
			ktest_fail(t, __FILE__, __LINE__, "%s: link %08x", c.name, r.regs[c.link_reg]);
		if (c.link_reg != ra && r.regs[ra] != 0xaaaa5555u)
			ktest_fail(t, __FILE__, __LINE__, "%s: ra written", c.name);
		if (r.regs[0] != 0x4321)
			ktest_fail(t, __FILE__, __LINE__, "%s: r0 slot written", c.name);
	}
	KT_EXPECT_EQ(t, signals::count, 0);
}

KTEST(branch, bposge32_reads_dspcontrol, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	const u32 insn = regimm(bposge32_op, 0, 4);
	if (ts.has_dsp()) {
		static constexpr u32 positions[] = {31, 32, 63};
		for (u32 pos : positions) {
			pt_regs r = frame(EPC);
			emul_test::set_dsp_pos(pos);
			KT_EXPECT_EQ(t, __compute_return_epc_for_insn(&r, insn), 0);
			KT_EXPECT_EQ(t, r.cp0_epc, pos >= 32 ? taken16 : not_taken);
		}
		emul_test::set_dsp_pos(0);
	}
	ts.cpu.ases &= ~MIPS_ASE_DSP;
	pt_regs r = frame(EPC);
	KT_EXPECT_EQ(t, __compute_return_epc_for_insn(&r, insn), -EFAULT);
	KT_EXPECT_EQ(t, r.cp0_epc, EPC);
	KT_EXPECT_EQ(t, signals::last, SIGBUS);
}

KTEST(branch, reads_the_branch_at_epc, KTEST_STAGE_EARLY)
{
	static u32 code[2] __aligned(8);
	thread_state ts;
	signals sig;
	const u32 epc = (u32)(uintptr_t)code;

	code[0] = br(bne_op, t0, t1, 8);
	pt_regs r = frame(epc);
	r.regs[t0] = 1;
	KT_EXPECT_EQ(t, __compute_return_epc(&r), 0);
	KT_EXPECT_EQ(t, r.cp0_epc, epc + 4 + 32);

	r = frame(epc + 2);
	KT_EXPECT_EQ(t, __compute_return_epc(&r), -EFAULT);
	KT_EXPECT_EQ(t, signals::last, SIGBUS);
	KT_EXPECT_EQ(t, r.cp0_epc, epc + 2);

	/* A user frame whose EPC lies in kernel space: its branch cannot be read. */
	ts.ti->addr_limit = USER_ADDR_LIMIT;
	r = frame(epc);
	r.cp0_status |= 0x10;	/* KSU user */
	KT_EXPECT_EQ(t, __compute_return_epc(&r), -EFAULT);
	ts.ti->addr_limit = ts.addr_limit;
	KT_EXPECT_EQ(t, signals::last, SIGSEGV);
	KT_EXPECT_EQ(t, r.cp0_epc, epc);
	KT_EXPECT_EQ(t, signals::count, 2);
}

KTEST(branch, release6_refuses_removed_forms, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	ts.cpu.isa_level |= MIPS_CPU_ISA_M32R6;
	struct {
		u32 insn;
		int result;
		int sig;
	} const refused[] = {
		{insn_rtype(spec_op, t0, 0, 0, 0, jr_op), -EFAULT, SIGILL},
		{br(beql_op, t0, t1, 4), -EFAULT, SIGILL},
		{regimm(bgezl_op, t0, 4), -EFAULT, SIGILL},
		{bc1(0, 3, 4), -EFAULT, SIGILL},
		{regimm(bltzal_op, t0, 4), -SIGILL, 0},
		{regimm(bgezall_op, 0, 4), -SIGILL, 0},
	};
	for (const auto &c : refused) {
		pt_regs r = frame(EPC);
		signals::last = 0;
		KT_EXPECT_EQ(t, __compute_return_epc_for_insn(&r, c.insn), c.result);
		KT_EXPECT_EQ(t, signals::last, c.sig);
		KT_EXPECT_EQ(t, r.cp0_epc, EPC);
		KT_EXPECT_EQ(t, r.regs[ra], 0u);
	}
	/* BAL (BGEZAL $zero) and JALR stay. */
	pt_regs r = frame(EPC);
	KT_EXPECT_EQ(t, __compute_return_epc_for_insn(&r, regimm(bgezal_op, 0, 4)), 0);
	KT_EXPECT_EQ(t, r.cp0_epc, taken16);
	KT_EXPECT_EQ(t, r.regs[ra], EPC + 8);
}

} // namespace
