/*
 * Tests of the unaligned-access emulation on synthetic frames: real
 * instruction words in a kernel buffer at EPC, misaligned data in another.
 * Every emulated load and store form at each misalignment, from kernel and
 * user frames; the forms that are refused and the signal each gets; the
 * policy (thread flag, action, misaligned fetch); and a misaligned load or
 * store in the delay slot of each branch class, resuming where the branch
 * goes.
 */
#include <asm/branch.h>
#include <asm/inst.h>
#include <asm/uaccess.h>
#include <asm/ktest_user_window.h>
#include <vexor/ktest.h>
#include <vexor/string.h>
#include "emul_test.h"
#include "unaligned_cases.h"

namespace {

using emul_test::signals;

constexpr u32 a0 = 4, t0 = 8, t1 = 9, t2 = 10, t9 = 25, ra = 31;

static_assert(insn_itype(lw_op, a0, t0, 1) == 0x8c880001);	/* lw $8, 1($4) */
static_assert(insn_itype(lh_op, a0, t1, 3) == 0x84890003);	/* lh $9, 3($4) */
static_assert(insn_itype(sw_op, a0, t0, 1) == 0xac880001);	/* sw $8, 1($4) */
static_assert(insn_itype(lwl_op, a0, t0, 1) == 0x88880001);	/* lwl $8, 1($4) */

u32 code[2] __aligned(8);
u8 data[8] __aligned(8);

/*
 * The frames execute code at its user address (a user frame's instruction
 * is read as user memory); the fixture shows it there while it lives.
 */
u32 code_addr() { return (u32)ktest_user_window::user_addr(code); }

struct thread_state : emul_test::thread_state {
	ktest_user_window code_window{code, sizeof(code)};
};
u32 data_addr() { return (u32)(uintptr_t)data; }

/* A frame at the fault of `insn` (base a0 = data) touching data + off. */
pt_regs frame(bool user, u32 insn, u32 off)
{
	pt_regs r;
	memset(&r, 0, sizeof(r));
	code[0] = insn;
	r.cp0_status = user ? emul_test::status_user : 0;
	r.cp0_epc = code_addr();
	r.cp0_badvaddr = data_addr() + off;
	r.regs[a0] = data_addr();
	return r;
}

KTEST(unaligned, every_form_and_offset, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	ts.fixade(true);
	for (int user = 0; user < 2; user++) {
		for (const unaligned_case &c : unaligned_cases) {
			memcpy(data, unaligned_case_pattern, sizeof(data));
			pt_regs r = frame(user, insn_itype(c.op, a0, t0, c.offset), c.offset);
			r.regs[t0] = c.rt;
			u32 before = unaligned_instructions;
			do_ade(&r);
			bool store = c.op == UC_SH || c.op == UC_SW;
			const u8 *mem = store ? c.mem : unaligned_case_pattern;
			if (r.cp0_epc != code_addr() + 4 || unaligned_instructions != before + 1)
				ktest_fail(t, __FILE__, __LINE__, "%s/%d: epc %08x count %u", c.name, user, r.cp0_epc,
					   unaligned_instructions - before);
			if (!store && r.regs[t0] != c.value)
				ktest_fail(t, __FILE__, __LINE__, "%s/%d: rt %08x", c.name, user, r.regs[t0]);
			if (memcmp(data, mem, sizeof(data)) != 0)
				ktest_fail(t, __FILE__, __LINE__, "%s/%d: memory changed wrongly", c.name, user);
		}
	}
	KT_EXPECT_EQ(t, signals::count, 0);
}

/* Register 0's slot holds system-call restart state: loads leave it, stores store zero. */
KTEST(unaligned, register_zero, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	memcpy(data, unaligned_case_pattern, sizeof(data));
	pt_regs r = frame(false, insn_itype(lw_op, a0, 0, 1), 1);
	r.regs[0] = 4166;
	do_ade(&r);
	KT_EXPECT_EQ(t, r.regs[0], 4166u);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr() + 4);

	r = frame(false, insn_itype(sw_op, a0, 0, 1), 1);
	r.regs[0] = 4166;
	do_ade(&r);
	static const u8 zeroed[8] = {0x11, 0, 0, 0, 0, 0xa6, 0x77, 0x88};
	KT_EXPECT(t, memcmp(data, zeroed, sizeof(data)) == 0);
	KT_EXPECT_EQ(t, signals::count, 0);
}

KTEST(unaligned, refused_forms_signal_without_change, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	ts.fixade(true);
	struct {
		u32 op;
		int sig;
	} const refused[] = {
		{lwl_op, SIGBUS}, {lwr_op, SIGBUS}, {swl_op, SIGBUS}, {swr_op, SIGBUS},
		{ll_op, SIGBUS}, {sc_op, SIGBUS}, {lb_op, SIGBUS}, {lbu_op, SIGBUS}, {sb_op, SIGBUS},
		{ldl_op, SIGBUS}, {ldr_op, SIGBUS}, {sdl_op, SIGBUS}, {sdr_op, SIGBUS},
		{lld_op, SIGBUS}, {scd_op, SIGBUS},
		{lwu_op, SIGILL}, {ld_op, SIGILL}, {sd_op, SIGILL}, {cache_op, SIGILL},
		{pref_op, SIGILL}, {9 /* addiu */, SIGILL}, {spec_op, SIGILL},
	};
	for (const auto &c : refused) {
		memcpy(data, unaligned_case_pattern, sizeof(data));
		pt_regs r = frame(true, insn_itype(c.op, a0, t0, 1), 1);
		r.regs[t0] = 0x5a5a5a5a;
		u32 before = unaligned_instructions;
		signals::last = 0;
		do_ade(&r);
		if (signals::last != c.sig || r.cp0_epc != code_addr() || r.regs[t0] != 0x5a5a5a5a ||
		    unaligned_instructions != before || memcmp(data, unaligned_case_pattern, sizeof(data)))
			ktest_fail(t, __FILE__, __LINE__, "opcode %u: signal %d, epc %08x", c.op, signals::last,
				   r.cp0_epc);
	}
}

KTEST(unaligned, policy, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	const u32 lw = insn_itype(lw_op, a0, t0, 1);
	struct {
		const char *name;
		bool user, fixade;
		u32 action;
		bool emulated;
	} const cases[] = {
		{"user_flag_clear", true, false, UNALIGNED_ACTION_QUIET, false},
		{"user_action_signal", true, true, UNALIGNED_ACTION_SIGNAL, false},
		{"user_action_show", true, true, UNALIGNED_ACTION_SHOW, true},
		{"kernel_flag_clear", false, false, UNALIGNED_ACTION_QUIET, true},
		{"kernel_action_signal", false, false, UNALIGNED_ACTION_SIGNAL, true},
	};
	for (const auto &c : cases) {
		memcpy(data, unaligned_case_pattern, sizeof(data));
		ts.fixade(c.fixade);
		unaligned_action = c.action;
		pt_regs r = frame(c.user, lw, 1);
		u32 before = unaligned_instructions;
		signals::last = 0;
		do_ade(&r);
		bool emulated = r.cp0_epc == code_addr() + 4 && r.regs[t0] == 0x95443322u &&
				unaligned_instructions == before + 1 && signals::last == 0;
		bool refused = r.cp0_epc == code_addr() && r.regs[t0] == 0 &&
			       unaligned_instructions == before && signals::last == SIGBUS;
		if (c.emulated ? !emulated : !refused)
			ktest_fail(t, __FILE__, __LINE__, "%s: epc %08x rt %08x signal %d", c.name, r.cp0_epc,
				   r.regs[t0], signals::last);
	}

	/* A misaligned instruction fetch is never emulated. */
	ts.fixade(true);
	unaligned_action = UNALIGNED_ACTION_QUIET;
	pt_regs r = frame(true, lw, 1);
	r.cp0_epc = r.cp0_badvaddr = code_addr() + 2;
	signals::last = 0;
	do_ade(&r);
	KT_EXPECT_EQ(t, signals::last, SIGBUS);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr() + 2);
}

/* A kernel frame reaches kernel memory under a user address limit, which comes back after. */
KTEST(unaligned, kernel_frame_opens_address_limit, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	memcpy(data, unaligned_case_pattern, sizeof(data));
	ts.ti->addr_limit = USER_ADDR_LIMIT;
	pt_regs r = frame(false, insn_itype(lhu_op, a0, t0, 3), 3);
	do_ade(&r);
	KT_EXPECT_EQ(t, ts.ti->addr_limit, USER_ADDR_LIMIT);
	ts.ti->addr_limit = ts.addr_limit;
	KT_EXPECT_EQ(t, r.regs[t0], 0x9544u);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr() + 4);
}

constexpr u32 br(u32 op, u32 rs, u32 rt, s32 words) { return insn_itype(op, rs, rt, (u32)words); }
constexpr u32 regimm(u32 rt, u32 rs, s32 words) { return insn_itype(bcond_op, rs, rt, (u32)words); }

/* Resume addresses relative to the branch: taken (+4 + 16) or past the slot (+8); else absolute. */
constexpr u32 TAKEN = 1, NOT_TAKEN = 2, TARGET = 3;

struct slot_case {
	const char *name;
	u32 branch;
	u32 t0_val, t1_val;
	u32 resume;		/* TAKEN, NOT_TAKEN or TARGET (t9) */
	u32 link_reg;
	u32 fcsr = 0;
	bool dsp = false;	/* BPOSGE32 with the position field at 32 */
};

constexpr u32 NEG = 0xffffffffu, TGT = 0x80010040u;

const slot_case slot_cases[] = {
	{"beq_taken", br(beq_op, t0, t1, 4), 1, 1, TAKEN, 0},
	{"beq_not_taken", br(beq_op, t0, t1, 4), 1, 2, NOT_TAKEN, 0},
	{"bne_taken", br(bne_op, t0, t1, 4), 1, 2, TAKEN, 0},
	{"blez_taken", br(blez_op, t0, 0, 4), 0, 0, TAKEN, 0},
	{"bgtz_not_taken", br(bgtz_op, t0, 0, 4), 0, 0, NOT_TAKEN, 0},
	{"bltz_taken", regimm(bltz_op, t0, 4), NEG, 0, TAKEN, 0},
	{"bgez_not_taken", regimm(bgez_op, t0, 4), NEG, 0, NOT_TAKEN, 0},
	{"bltzal_taken", regimm(bltzal_op, t0, 4), NEG, 0, TAKEN, ra},
	{"bal", regimm(bgezal_op, 0, 4), 0, 0, TAKEN, ra},
	{"beql_taken", br(beql_op, t0, t1, 4), 3, 3, TAKEN, 0},
	{"bgezall_taken", regimm(bgezall_op, t0, 4), 0, 0, TAKEN, ra},
	{"jr", insn_rtype(spec_op, t9, 0, 0, 0, jr_op), 0, 0, TARGET, 0},
	{"jalr", insn_rtype(spec_op, t9, 0, ra, 0, jalr_op), 0, 0, TARGET, ra},
	{"bc1t_taken", insn_itype(cop1_op, bc_op, 1, 4), 0, 0, TAKEN, 0, 1u << 23},
	{"bc1f_not_taken", insn_itype(cop1_op, bc_op, 0, 4), 0, 0, NOT_TAKEN, 0, 1u << 23},
	{"bposge32_taken", regimm(bposge32_op, 0, 4), 0, 0, TAKEN, 0, 0, true},
};

u32 expected_resume(const slot_case &c)
{
	u32 epc = code_addr();
	return c.resume == TAKEN ? epc + 4 + 16 : c.resume == NOT_TAKEN ? epc + 8 : TGT;
}

KTEST(unaligned, load_in_delay_slot_of_each_branch, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	ts.fixade(true);
	for (const slot_case &c : slot_cases) {
		if (c.dsp && !ts.has_dsp())
			continue;
		if (c.dsp)
			emul_test::set_dsp_pos(32);
		current->thread.fpu.fcsr = c.fcsr;
		memcpy(data, unaligned_case_pattern, sizeof(data));
		pt_regs r = frame(true, c.branch, 1);
		code[1] = insn_itype(lw_op, a0, t2, 1);
		r.cp0_cause = CAUSEF_BD;
		r.regs[t0] = c.t0_val;
		r.regs[t1] = c.t1_val;
		r.regs[t9] = TGT;
		u32 before = unaligned_instructions;
		do_ade(&r);
		if (r.cp0_epc != expected_resume(c) || r.regs[t2] != 0x95443322u ||
		    unaligned_instructions != before + 1)
			ktest_fail(t, __FILE__, __LINE__, "%s: epc %08x, expected %08x; rt %08x", c.name, r.cp0_epc,
				   expected_resume(c), r.regs[t2]);
		if (c.link_reg && r.regs[c.link_reg] != code_addr() + 8)
			ktest_fail(t, __FILE__, __LINE__, "%s: link %08x", c.name, r.regs[c.link_reg]);
	}
	emul_test::set_dsp_pos(0);
	KT_EXPECT_EQ(t, signals::count, 0);
}

/* The branch sees the registers from before the delay-slot load, which overwrites one. */
KTEST(unaligned, branch_decides_before_slot_load, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	memcpy(data, unaligned_case_pattern, sizeof(data));
	pt_regs r = frame(false, br(beq_op, t0, t1, 4), 1);
	code[1] = insn_itype(lw_op, a0, t0, 1);
	r.cp0_cause = CAUSEF_BD;
	r.regs[t0] = r.regs[t1] = 7;
	do_ade(&r);
	KT_EXPECT_EQ(t, r.cp0_epc, code_addr() + 4 + 16);
	KT_EXPECT_EQ(t, r.regs[t0], 0x95443322u);
}

KTEST(unaligned, store_in_delay_slot, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	memcpy(data, unaligned_case_pattern, sizeof(data));
	pt_regs r = frame(false, insn_rtype(spec_op, t9, 0, ra, 0, jalr_op), 3);
	code[1] = insn_itype(sh_op, a0, t0, 3);
	r.cp0_cause = CAUSEF_BD;
	r.regs[t0] = 0xbeefcafe;
	r.regs[t9] = TGT;
	do_ade(&r);
	static const u8 stored[8] = {0x11, 0x22, 0x33, 0xfe, 0xca, 0xa6, 0x77, 0x88};
	KT_EXPECT(t, memcmp(data, stored, sizeof(data)) == 0);
	KT_EXPECT_EQ(t, r.cp0_epc, TGT);
	KT_EXPECT_EQ(t, r.regs[ra], code_addr() + 8);
}

/* A branch that cannot be evaluated stops the emulation: nothing loaded, nothing counted. */
KTEST(unaligned, failed_branch_abandons_emulation, KTEST_STAGE_EARLY)
{
	thread_state ts;
	signals sig;
	ts.cpu.ases &= ~MIPS_ASE_DSP;
	ts.fixade(true);
	pt_regs r = frame(true, regimm(bposge32_op, 0, 4), 1);
	code[1] = insn_itype(lw_op, a0, t2, 1);
	r.cp0_cause = CAUSEF_BD;
	u32 before = unaligned_instructions;
	do_ade(&r);
	KT_EXPECT_EQ(t, signals::last, SIGBUS);
	KT_EXPECT_EQ(t, signals::count, 1);
	KT_EXPECT_EQ(t, r.regs[t2], 0u);
	KT_EXPECT_EQ(t, unaligned_instructions, before);
}

} // namespace

namespace {

/* Real misaligned accesses of kernel code, through the address-error vectors. */
KTEST(unaligned, real_kernel_accesses, KTEST_STAGE_EARLY)
{
	memcpy(data, unaligned_case_pattern, sizeof(data));
	u32 before = unaligned_instructions;
	u32 w, h, skipped = 1, passed = 0;

	__asm__ __volatile__("lw\t%0, 1(%1)" : "=r"(w) : "r"(data) : "memory");
	KT_EXPECT_EQ(t, w, 0x95443322u);
	__asm__ __volatile__("lh\t%0, 3(%1)" : "=r"(h) : "r"(data) : "memory");
	KT_EXPECT_EQ(t, h, 0xffff9544u);
	__asm__ __volatile__("sw\t%0, 3(%1)" : : "r"(0x01020304u), "r"(data) : "memory");
	static const u8 stored[8] = {0x11, 0x22, 0x33, 0x04, 0x03, 0x02, 0x01, 0x88};
	KT_EXPECT(t, memcmp(data, stored, sizeof(data)) == 0);

	/* In the delay slot of a taken branch, then of one not taken. */
	__asm__ __volatile__(".set\tpush\n\t.set\tnoreorder\n\t"
			     "beq\t$0, $0, 1f\n\t"
			     " lw\t%0, 1(%2)\n\t"
			     "move\t%1, $0\n"
			     "1:\n\t.set\tpop"
			     : "=&r"(w), "+r"(skipped) : "r"(data) : "memory");
	KT_EXPECT_EQ(t, w, 0x03043322u);
	KT_EXPECT_EQ(t, skipped, 1u);
	__asm__ __volatile__(".set\tpush\n\t.set\tnoreorder\n\t"
			     "bne\t$0, $0, 1f\n\t"
			     " lhu\t%0, 1(%2)\n\t"
			     "li\t%1, 1\n"
			     "1:\n\t.set\tpop"
			     : "=&r"(h), "+r"(passed) : "r"(data) : "memory");
	KT_EXPECT_EQ(t, h, 0x3322u);
	KT_EXPECT_EQ(t, passed, 1u);
	KT_EXPECT_EQ(t, unaligned_instructions, before + 5);
}

} // namespace
