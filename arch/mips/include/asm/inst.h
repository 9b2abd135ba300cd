/*
 * MIPS32 instruction formats: the major opcodes, the REGIMM and SPECIAL
 * sub-codes and field extractors that the instruction emulators (branch
 * evaluation, unaligned-access emulation, trap handlers) decode with.
 * Plain constants and constexpr helpers; nothing here touches the machine.
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus

/* Major opcode, bits 26-31. */
enum major_op : u32 {
	spec_op = 0, bcond_op = 1, j_op = 2, jal_op = 3,
	beq_op = 4, bne_op = 5, blez_op = 6, bgtz_op = 7,
	cop0_op = 16, cop1_op = 17, cop2_op = 18, cop1x_op = 19,
	beql_op = 20, bnel_op = 21, blezl_op = 22, bgtzl_op = 23,
	ldl_op = 26, ldr_op = 27, spec3_op = 31,
	lb_op = 32, lh_op = 33, lwl_op = 34, lw_op = 35,
	lbu_op = 36, lhu_op = 37, lwr_op = 38, lwu_op = 39,
	sb_op = 40, sh_op = 41, swl_op = 42, sw_op = 43,
	sdl_op = 44, sdr_op = 45, swr_op = 46, cache_op = 47,
	ll_op = 48, lwc1_op = 49, lwc2_op = 50, pref_op = 51,
	lld_op = 52, ldc1_op = 53, ldc2_op = 54, ld_op = 55,
	sc_op = 56, swc1_op = 57, swc2_op = 58,
	scd_op = 60, sdc1_op = 61, sdc2_op = 62, sd_op = 63,
};

/* REGIMM (bcond_op) rt field. */
enum rt_op : u32 {
	bltz_op = 0, bgez_op = 1, bltzl_op = 2, bgezl_op = 3,
	bltzal_op = 16, bgezal_op = 17, bltzall_op = 18, bgezall_op = 19,
	bposge32_op = 28,
};

/* SPECIAL function field, bits 0-5. */
enum func_op : u32 {
	jr_op = 8, jalr_op = 9, sync_op = 15,
};

/* COP1 rs field of the branch-on-condition forms. */
constexpr u32 bc_op = 8;

constexpr u32 insn_op(u32 w) { return w >> 26; }
constexpr u32 insn_rs(u32 w) { return (w >> 21) & 31; }
constexpr u32 insn_rt(u32 w) { return (w >> 16) & 31; }
constexpr u32 insn_rd(u32 w) { return (w >> 11) & 31; }
constexpr u32 insn_func(u32 w) { return w & 63; }
constexpr u32 insn_imm(u32 w) { return w & 0xffff; }
constexpr s32 insn_simm(u32 w) { return (s16)(w & 0xffff); }
constexpr u32 insn_target(u32 w) { return w & 0x03ffffff; }

/* Encoders, for code that builds instructions and for tests. */
constexpr u32 insn_itype(u32 op, u32 rs, u32 rt, u32 imm)
{
	return op << 26 | (rs & 31) << 21 | (rt & 31) << 16 | (imm & 0xffff);
}
constexpr u32 insn_rtype(u32 op, u32 rs, u32 rt, u32 rd, u32 sa, u32 func)
{
	return op << 26 | (rs & 31) << 21 | (rt & 31) << 16 | (rd & 31) << 11 | (sa & 31) << 6 | (func & 63);
}
constexpr u32 insn_jtype(u32 op, u32 target) { return op << 26 | (target & 0x03ffffff); }

#endif /* __cplusplus */
