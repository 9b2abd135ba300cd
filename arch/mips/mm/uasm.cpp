/*
 * The micro-assembler.  Each emitter looks up its instruction in a table of
 * fixed encodings and field sets, places the operands in their fields and
 * stores the word at the code cursor.  Labels and PC-relative relocations
 * let generated code branch forwards and backwards; the relocations are
 * resolved once the code is complete (and after it has been copied to its
 * final place, if it is).  Pure code apart from the warning and panic
 * reports, so it is also built for the host.
 */
#include <asm/uasm.h>
#include <vexor/compiler.h>
#include <vexor/bug.h>
#include <vexor/panic.h>

namespace {

/* Field kinds: the bits of an instruction's field set, in operand order. */
enum : u32 {
	RS = 0x001,
	RT = 0x002,
	RD = 0x004,
	RE = 0x008,
	SIMM = 0x010,
	UIMM = 0x020,
	BIMM = 0x040,
	JIMM = 0x080,
	FUNC = 0x100,
	SET = 0x200,
	SCIMM = 0x400,
	SIMM9 = 0x800,
};

/* Instruction identifiers; 0 ends the table. */
enum opcode : int {
	insn_invalid,
	insn_addiu, insn_addu, insn_and, insn_andi, insn_bbit0, insn_bbit1,
	insn_beq, insn_beql, insn_bgez, insn_bgezl, insn_bltz, insn_bltzl,
	insn_bne, insn_cache, insn_daddiu, insn_daddu, insn_dins, insn_dinsm,
	insn_divu, insn_dmfc0, insn_dmtc0, insn_drotr, insn_drotr32, insn_dsll,
	insn_dsll32, insn_dsra, insn_dsrl, insn_dsrl32, insn_dsubu, insn_eret,
	insn_ext, insn_ins, insn_j, insn_jal, insn_jalr, insn_jr, insn_lb,
	insn_ld, insn_ldx, insn_lh, insn_ll, insn_lld, insn_lui, insn_lw,
	insn_lwx, insn_mfc0, insn_mfhc0, insn_mfhi, insn_mflo, insn_mtc0,
	insn_mthc0, insn_mul, insn_or, insn_ori, insn_pref, insn_rfe,
	insn_rotr, insn_sc, insn_scd, insn_sd, insn_sll, insn_sllv, insn_slt,
	insn_sltiu, insn_sltu, insn_sra, insn_srl, insn_srlv, insn_subu,
	insn_sw, insn_sync, insn_syscall, insn_tlbp, insn_tlbr, insn_tlbwi,
	insn_tlbwr, insn_wait, insn_wsbh, insn_xor, insn_xori, insn_yield,
};
static_assert(insn_yield == 81);

struct insn {
	int n;
	u32 match;
	u32 fields;
};

constexpr u32 op(u32 major) { return major << 26; }
constexpr u32 special(u32 funct) { return funct; }
constexpr u32 special2(u32 funct) { return op(0x1c) | funct; }
constexpr u32 special3(u32 funct) { return op(0x1f) | funct; }
constexpr u32 regimm(u32 rt) { return op(0x01) | rt << 16; }
constexpr u32 cop0(u32 rs) { return op(0x10) | rs << 21; }
constexpr u32 cop0_co(u32 funct) { return op(0x10) | 1u << 25 | funct; }

/* Encodings of MIPS32/MIPS64 before release 6. */
constexpr insn insn_table[] = {
	{ insn_addiu, op(0x09), RS | RT | SIMM },
	{ insn_addu, special(0x21), RS | RT | RD },
	{ insn_and, special(0x24), RS | RT | RD },
	{ insn_andi, op(0x0c), RS | RT | UIMM },
	{ insn_bbit0, op(0x32), RS | RT | BIMM },
	{ insn_bbit1, op(0x3a), RS | RT | BIMM },
	{ insn_beq, op(0x04), RS | RT | BIMM },
	{ insn_beql, op(0x14), RS | RT | BIMM },
	{ insn_bgez, regimm(0x01), RS | BIMM },
	{ insn_bgezl, regimm(0x03), RS | BIMM },
	{ insn_bltz, regimm(0x00), RS | BIMM },
	{ insn_bltzl, regimm(0x02), RS | BIMM },
	{ insn_bne, op(0x05), RS | RT | BIMM },
	{ insn_cache, op(0x2f), RS | RT | SIMM },
	{ insn_daddiu, op(0x19), RS | RT | SIMM },
	{ insn_daddu, special(0x2d), RS | RT | RD },
	{ insn_dins, special3(0x07), RS | RT | RD | RE },
	{ insn_dinsm, special3(0x05), RS | RT | RD | RE },
	{ insn_divu, special(0x1b), RS | RT },
	{ insn_dmfc0, cop0(0x01), RT | RD | SET },
	{ insn_dmtc0, cop0(0x05), RT | RD | SET },
	{ insn_drotr, special(0x3a) | 1u << 21, RT | RD | RE },
	{ insn_drotr32, special(0x3e) | 1u << 21, RT | RD | RE },
	{ insn_dsll, special(0x38), RT | RD | RE },
	{ insn_dsll32, special(0x3c), RT | RD | RE },
	{ insn_dsra, special(0x3b), RT | RD | RE },
	{ insn_dsrl, special(0x3a), RT | RD | RE },
	{ insn_dsrl32, special(0x3e), RT | RD | RE },
	{ insn_dsubu, special(0x2f), RS | RT | RD },
	{ insn_eret, cop0_co(0x18), 0 },
	{ insn_ext, special3(0x00), RS | RT | RD | RE },
	{ insn_ins, special3(0x04), RS | RT | RD | RE },
	{ insn_j, op(0x02), JIMM },
	{ insn_jal, op(0x03), JIMM },
	{ insn_jalr, special(0x09), RS | RD },
	{ insn_jr, special(0x08), RS },
	{ insn_lb, op(0x20), RS | RT | SIMM },
	{ insn_ld, op(0x37), RS | RT | SIMM },
	{ insn_ldx, special3(0x0a) | 0x08u << 6, RS | RT | RD },
	{ insn_lh, op(0x21), RS | RT | SIMM },
	{ insn_ll, op(0x30), RS | RT | SIMM },
	{ insn_lld, op(0x34), RS | RT | SIMM },
	{ insn_lui, op(0x0f), RT | SIMM },
	{ insn_lw, op(0x23), RS | RT | SIMM },
	{ insn_lwx, special3(0x0a), RS | RT | RD },
	{ insn_mfc0, cop0(0x00), RT | RD | SET },
	{ insn_mfhc0, cop0(0x02), RT | RD | SET },
	{ insn_mfhi, special(0x10), RD },
	{ insn_mflo, special(0x12), RD },
	{ insn_mtc0, cop0(0x04), RT | RD | SET },
	{ insn_mthc0, cop0(0x06), RT | RD | SET },
	{ insn_mul, special2(0x02), RS | RT | RD },
	{ insn_or, special(0x25), RS | RT | RD },
	{ insn_ori, op(0x0d), RS | RT | UIMM },
	{ insn_pref, op(0x33), RS | RT | SIMM },
	{ insn_rfe, cop0_co(0x10), 0 },
	{ insn_rotr, special(0x02) | 1u << 21, RT | RD | RE },
	{ insn_sc, op(0x38), RS | RT | SIMM },
	{ insn_scd, op(0x3c), RS | RT | SIMM },
	{ insn_sd, op(0x3f), RS | RT | SIMM },
	{ insn_sll, special(0x00), RT | RD | RE },
	{ insn_sllv, special(0x04), RS | RT | RD },
	{ insn_slt, special(0x2a), RS | RT | RD },
	{ insn_sltiu, op(0x0b), RS | RT | SIMM },
	{ insn_sltu, special(0x2b), RS | RT | RD },
	{ insn_sra, special(0x03), RT | RD | RE },
	{ insn_srl, special(0x02), RT | RD | RE },
	{ insn_srlv, special(0x06), RS | RT | RD },
	{ insn_subu, special(0x23), RS | RT | RD },
	{ insn_sw, op(0x2b), RS | RT | SIMM },
	{ insn_sync, special(0x0f), RE },
	{ insn_syscall, special(0x0c), SCIMM },
	{ insn_tlbp, cop0_co(0x08), 0 },
	{ insn_tlbr, cop0_co(0x01), 0 },
	{ insn_tlbwi, cop0_co(0x02), 0 },
	{ insn_tlbwr, cop0_co(0x06), 0 },
	{ insn_wait, cop0_co(0x20), SCIMM },
	{ insn_wsbh, special3(0x20) | 0x02u << 6, RT | RD },
	{ insn_xor, special(0x26), RS | RT | RD },
	{ insn_xori, op(0x0e), RS | RT | UIMM },
	{ insn_yield, special3(0x09), RS | RD },
	{ insn_invalid, 0, 0 },
};

/* A field overflow leaves wrong code behind, but start-up can go on. */
#define uasm_warn(msg) WARN(1, "%s", msg)

constexpr const char overflow[] = "Micro-assembler field overflow\n";
constexpr const char bad_target[] = "Invalid micro-assembler branch target\n";

u32 build_reg(unsigned long v, unsigned int shift)
{
	if (v > 0x1f)
		uasm_warn(overflow);
	return (u32)(v & 0x1f) << shift;
}

u32 build_simm(long v)
{
	if (v < -0x8000 || v > 0x7fff)
		uasm_warn(overflow);
	return (u32)v & 0xffff;
}

u32 build_uimm(unsigned long v)
{
	if (v > 0xffff)
		uasm_warn(overflow);
	return (u32)v & 0xffff;
}

u32 build_bimm(long v)
{
	if (v < -0x20000 || v > 0x1ffff)
		uasm_warn(overflow);
	if (v & 3)
		uasm_warn(bad_target);
	/* An arithmetic shift keeps the sign in bit 15. */
	return (u32)(v >> 2) & 0xffff;
}

u32 build_jimm(unsigned long v)
{
	if (v & ~0x0ffffffcul)
		uasm_warn(overflow);
	return (u32)(v >> 2) & 0x3ffffff;
}

u32 build_func(unsigned long v)
{
	if (v > 0x3f)
		uasm_warn(overflow);
	return (u32)v & 0x3f;
}

u32 build_set(unsigned long v)
{
	if (v > 7)
		uasm_warn(overflow);
	return (u32)v & 7;
}

u32 build_scimm(unsigned long v)
{
	if (v > 0xfffff)
		uasm_warn(overflow);
	return (u32)(v & 0xfffff) << 6;
}

u32 build_simm9(long v)
{
	if (v < -0x100 || v > 0xff)
		uasm_warn(overflow);
	return ((u32)v & 0x1ff) << 7;
}

/*
 * Operands come in field order (RS, RT, RD, RE, SIMM, UIMM, BIMM, JIMM,
 * FUNC, SET, SCIMM, SIMM9), one for each field in the set.  Signed values
 * travel as long so that the range checks see them as the caller meant.
 */
void build_insn(u32 **buf, int id, long a = 0, long b = 0, long c = 0, long d = 0)
{
	const insn *ip = insn_table;
	for (; ip->n != id || id == insn_invalid; ip++)
		if (ip->n == insn_invalid)
			panic("Unsupported Micro-assembler instruction %d", id);

	const long args[] = { a, b, c, d };
	unsigned int i = 0;
	auto next = [&] { return args[i++]; };
	u32 w = ip->match;
	u32 f = ip->fields;
	if (f & RS)
		w |= build_reg((unsigned long)next(), 21);
	if (f & RT)
		w |= build_reg((unsigned long)next(), 16);
	if (f & RD)
		w |= build_reg((unsigned long)next(), 11);
	if (f & RE)
		w |= build_reg((unsigned long)next(), 6);
	if (f & SIMM)
		w |= build_simm(next());
	if (f & UIMM)
		w |= build_uimm((unsigned long)next());
	if (f & BIMM)
		w |= build_bimm(next());
	if (f & JIMM)
		w |= build_jimm((unsigned long)next());
	if (f & FUNC)
		w |= build_func((unsigned long)next());
	if (f & SET)
		w |= build_set((unsigned long)next());
	if (f & SCIMM)
		w |= build_scimm((unsigned long)next());
	if (f & SIMM9)
		w |= build_simm9(next());

	**buf = w;
	(*buf)++;
}

void il_branch(u32 **buf, uasm_reloc **rel, int lid)
{
	uasm_r_mips_pc16(rel, *buf, lid);
}

} // namespace

extern "C" {

/* The emitters; operands are reordered into field order here. */
#define I_3R(name)                                                                 \
	void uasm_i_##name(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt) \
	{                                                                              \
		build_insn(buf, insn_##name, rs, rt, rd);                                 \
	}
I_3R(addu)
I_3R(and)
I_3R(daddu)
I_3R(dsubu)
I_3R(mul)
I_3R(or)
I_3R(slt)
I_3R(sltu)
I_3R(subu)
I_3R(xor)
I_3R(lwx)
I_3R(ldx)

#define I_VSHIFT(name)                                                             \
	void uasm_i_##name(u32 **buf, unsigned int rd, unsigned int rt, unsigned int rs) \
	{                                                                              \
		build_insn(buf, insn_##name, rs, rt, rd);                                 \
	}
I_VSHIFT(sllv)
I_VSHIFT(srlv)

#define I_SIMM(name)                                                               \
	void uasm_i_##name(u32 **buf, unsigned int rt, unsigned int rs, long imm)        \
	{                                                                              \
		build_insn(buf, insn_##name, rs, rt, imm);                                \
	}
I_SIMM(addiu)
I_SIMM(daddiu)
I_SIMM(sltiu)

#define I_UIMM(name)                                                                 \
	void uasm_i_##name(u32 **buf, unsigned int rt, unsigned int rs, unsigned long imm) \
	{                                                                                \
		build_insn(buf, insn_##name, rs, rt, (long)imm);                            \
	}
I_UIMM(andi)
I_UIMM(ori)
I_UIMM(xori)

#define I_SHIFT(name)                                                              \
	void uasm_i_##name(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa) \
	{                                                                              \
		build_insn(buf, insn_##name, rt, rd, sa);                                 \
	}
I_SHIFT(sll)
I_SHIFT(srl)
I_SHIFT(sra)
I_SHIFT(rotr)
I_SHIFT(dsll)
I_SHIFT(dsll32)
I_SHIFT(dsra)
I_SHIFT(dsrl)
I_SHIFT(dsrl32)
I_SHIFT(drotr)
I_SHIFT(drotr32)

#define I_MEM(name)                                                                \
	void uasm_i_##name(u32 **buf, unsigned int rt, long off, unsigned int base)      \
	{                                                                              \
		build_insn(buf, insn_##name, base, rt, off);                              \
	}
I_MEM(lb)
I_MEM(lh)
I_MEM(lw)
I_MEM(ld)
I_MEM(ll)
I_MEM(lld)
I_MEM(sc)
I_MEM(scd)
I_MEM(sw)
I_MEM(sd)
I_MEM(cache)
I_MEM(pref)

void uasm_i_lui(u32 **buf, unsigned int rt, long imm)
{
	build_insn(buf, insn_lui, rt, (s16)(imm & 0xffff));
}

#define I_BRANCH2(name)                                                            \
	void uasm_i_##name(u32 **buf, unsigned int rs, unsigned int rt, long off)        \
	{                                                                              \
		build_insn(buf, insn_##name, rs, rt, off);                                \
	}
I_BRANCH2(beq)
I_BRANCH2(beql)
I_BRANCH2(bne)
I_BRANCH2(bbit0)
I_BRANCH2(bbit1)

#define I_BRANCH1(name)                                                            \
	void uasm_i_##name(u32 **buf, unsigned int rs, long off)                         \
	{                                                                              \
		build_insn(buf, insn_##name, rs, off);                                    \
	}
I_BRANCH1(bgez)
I_BRANCH1(bgezl)
I_BRANCH1(bltz)
I_BRANCH1(bltzl)

void uasm_i_j(u32 **buf, unsigned long target)
{
	build_insn(buf, insn_j, (long)target);
}

void uasm_i_jal(u32 **buf, unsigned long target)
{
	build_insn(buf, insn_jal, (long)target);
}

void uasm_i_jr(u32 **buf, unsigned int rs)
{
	build_insn(buf, insn_jr, rs);
}

void uasm_i_jalr(u32 **buf, unsigned int rd, unsigned int rs)
{
	build_insn(buf, insn_jalr, rs, rd);
}

#define I_COP0(name)                                                                      \
	void uasm_i_##name(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel)      \
	{                                                                                     \
		build_insn(buf, insn_##name, rt, rd, sel);                                       \
	}
I_COP0(mfc0)
I_COP0(mtc0)
I_COP0(dmfc0)
I_COP0(dmtc0)
I_COP0(mfhc0)
I_COP0(mthc0)

void uasm_i_mfhi(u32 **buf, unsigned int rd)
{
	build_insn(buf, insn_mfhi, rd);
}

void uasm_i_mflo(u32 **buf, unsigned int rd)
{
	build_insn(buf, insn_mflo, rd);
}

void uasm_i_divu(u32 **buf, unsigned int rs, unsigned int rt)
{
	build_insn(buf, insn_divu, rs, rt);
}

/* Bit fields: RD carries the size or the last bit, RE the position. */
void uasm_i_ext(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size)
{
	build_insn(buf, insn_ext, rs, rt, (long)size - 1, pos);
}

void uasm_i_ins(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size)
{
	build_insn(buf, insn_ins, rs, rt, (long)pos + size - 1, pos);
}

void uasm_i_dins(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size)
{
	build_insn(buf, insn_dins, rs, rt, (long)pos + size - 1, pos);
}

void uasm_i_dinsm(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size)
{
	build_insn(buf, insn_dinsm, rs, rt, (long)pos + size - 33, pos);
}

#define I_0(name)                      \
	void uasm_i_##name(u32 **buf)      \
	{                                  \
		build_insn(buf, insn_##name);  \
	}
I_0(eret)
I_0(rfe)
I_0(tlbp)
I_0(tlbr)
I_0(tlbwi)
I_0(tlbwr)

void uasm_i_sync(u32 **buf, unsigned int stype)
{
	build_insn(buf, insn_sync, stype);
}

void uasm_i_wait(u32 **buf, unsigned int code)
{
	build_insn(buf, insn_wait, code);
}

void uasm_i_syscall(u32 **buf, unsigned int code)
{
	build_insn(buf, insn_syscall, code);
}

void uasm_i_wsbh(u32 **buf, unsigned int rd, unsigned int rt)
{
	build_insn(buf, insn_wsbh, rt, rd);
}

void uasm_i_yield(u32 **buf, unsigned int rd, unsigned int rs)
{
	build_insn(buf, insn_yield, rs, rd);
}

void uasm_build_label(struct uasm_label **lab, u32 *addr, int lid)
{
	(*lab)->addr = addr;
	(*lab)->lab = lid;
	(*lab)++;
}

void uasm_r_mips_pc16(struct uasm_reloc **rel, u32 *addr, int lid)
{
	(*rel)->addr = addr;
	(*rel)->type = R_MIPS_PC16;
	(*rel)->lab = lid;
	(*rel)++;
}

/*
 * The branch was emitted with a zero offset field, so ORing the offset in
 * is enough; the base is the delay slot.
 */
void uasm_resolve_relocs(struct uasm_reloc *rel, struct uasm_label *lab)
{
	for (; rel->lab; rel++) {
		for (struct uasm_label *l = lab; l->lab; l++) {
			if (l->lab != rel->lab)
				continue;
			if (rel->type != R_MIPS_PC16)
				panic("Unsupported Micro-assembler relocation %d", rel->type);
			long off = (l->addr - (rel->addr + 1)) * 4;
			if (off < -0x20000 || off > 0x1ffff)
				uasm_warn(overflow);
			if (off & 3)
				uasm_warn(bad_target);
			*rel->addr |= (u32)(off >> 2) & 0xffff;
		}
	}
}

void uasm_move_relocs(struct uasm_reloc *rel, u32 *first, u32 *end, long off)
{
	for (; rel->lab; rel++)
		if (rel->addr >= first && rel->addr < end)
			rel->addr += off;
}

void uasm_move_labels(struct uasm_label *lab, u32 *first, u32 *end, long off)
{
	for (; lab->lab; lab++)
		if (lab->addr >= first && lab->addr < end)
			lab->addr += off;
}

void uasm_copy_handler(struct uasm_reloc *rel, struct uasm_label *lab, u32 *first, u32 *end,
		       u32 *target)
{
	long off = target - first;
	for (u32 *src = first, *dst = target; src < end;)
		*dst++ = *src++;
	uasm_move_relocs(rel, first, end, off);
	uasm_move_labels(lab, first, end, off);
}

int uasm_insn_has_bdelay(struct uasm_reloc *rel, u32 *addr)
{
	for (; rel->lab; rel++)
		if (rel->addr == addr && (rel->type == R_MIPS_PC16 || rel->type == R_MIPS_26))
			return 1;
	return 0;
}

void uasm_il_b(u32 **buf, struct uasm_reloc **rel, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_beq(buf, 0, 0, 0);
}

void uasm_il_beq(u32 **buf, struct uasm_reloc **rel, unsigned int r1, unsigned int r2, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_beq(buf, r1, r2, 0);
}

void uasm_il_beqz(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_beq(buf, reg, 0, 0);
}

void uasm_il_beqzl(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_beql(buf, reg, 0, 0);
}

void uasm_il_bne(u32 **buf, struct uasm_reloc **rel, unsigned int r1, unsigned int r2, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_bne(buf, r1, r2, 0);
}

void uasm_il_bnez(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_bne(buf, reg, 0, 0);
}

void uasm_il_bgez(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_bgez(buf, reg, 0);
}

void uasm_il_bgezl(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_bgezl(buf, reg, 0);
}

void uasm_il_bltz(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_bltz(buf, reg, 0);
}

void uasm_il_bbit0(u32 **buf, struct uasm_reloc **rel, unsigned int reg, unsigned int bit, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_bbit0(buf, reg, bit, 0);
}

void uasm_il_bbit1(u32 **buf, struct uasm_reloc **rel, unsigned int reg, unsigned int bit, int lid)
{
	il_branch(buf, rel, lid);
	uasm_i_bbit1(buf, reg, bit, 0);
}

int uasm_in_compat_space_p(long)
{
	return 1;
}

/* Addresses are sign-extended 32-bit values, on the host too. */
int uasm_rel_hi(long val)
{
	return (int)(((long long)(s32)val + 0x8000) >> 16);
}

int uasm_rel_lo(long val)
{
	return (s16)(val & 0xffff);
}

void UASM_i_LA_mostly(u32 **buf, unsigned int rs, long addr)
{
	uasm_i_lui(buf, rs, uasm_rel_hi(addr));
}

void UASM_i_LA(u32 **buf, unsigned int rs, long addr)
{
	UASM_i_LA_mostly(buf, rs, addr);
	if (uasm_rel_lo(addr))
		uasm_i_addiu(buf, rs, rs, uasm_rel_lo(addr));
}

} // extern "C"
