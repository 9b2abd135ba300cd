/*
 * The micro-assembler: emitters that append one MIPS instruction word to a
 * caller's buffer, labels and branch relocations inside generated code, the
 * 32-bit address loads and the copy of finished code to its final place.
 * Used at start-up by the code generators (TLB handlers, page clear/copy,
 * exception-vector stubs).  Allocates nothing: the callers supply the code
 * buffer and fixed arrays of labels and relocations, each ended by a record
 * whose label identifier is 0.  Every emitter takes the address of the code
 * cursor and advances it by one word.
 */
#pragma once

#include <vexor/types.h>

struct uasm_label {
	u32 *addr;               /* the labelled instruction word */
	int lab;                 /* identifier, non-zero; 0 ends an array */
};

struct uasm_reloc {
	u32 *addr;               /* the branch instruction word */
	int type;                /* R_MIPS_PC16 */
	int lab;                 /* the label it goes to; 0 ends an array */
};

/* Relocation types (the ELF numbers). */
#define R_MIPS_26   4
#define R_MIPS_PC16 10

#ifdef __cplusplus
extern "C" {
#endif

/* rd, rs, rt */
void uasm_i_addu(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_and(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_daddu(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_dsubu(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_mul(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_or(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_slt(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_sltu(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_subu(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_xor(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_lwx(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);
void uasm_i_ldx(u32 **buf, unsigned int rd, unsigned int rs, unsigned int rt);

/* rd, rt, rs */
void uasm_i_sllv(u32 **buf, unsigned int rd, unsigned int rt, unsigned int rs);
void uasm_i_srlv(u32 **buf, unsigned int rd, unsigned int rt, unsigned int rs);

/* rt, rs, immediate (signed for the first three, unsigned for the others) */
void uasm_i_addiu(u32 **buf, unsigned int rt, unsigned int rs, long imm);
void uasm_i_daddiu(u32 **buf, unsigned int rt, unsigned int rs, long imm);
void uasm_i_sltiu(u32 **buf, unsigned int rt, unsigned int rs, long imm);
void uasm_i_andi(u32 **buf, unsigned int rt, unsigned int rs, unsigned long imm);
void uasm_i_ori(u32 **buf, unsigned int rt, unsigned int rs, unsigned long imm);
void uasm_i_xori(u32 **buf, unsigned int rt, unsigned int rs, unsigned long imm);

/* rd, rt, shift amount */
void uasm_i_sll(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_srl(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_sra(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_rotr(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_dsll(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_dsll32(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_dsra(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_dsrl(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_dsrl32(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_drotr(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);
void uasm_i_drotr32(u32 **buf, unsigned int rd, unsigned int rt, unsigned int sa);

/* rt, signed offset, base */
void uasm_i_lb(u32 **buf, unsigned int rt, long off, unsigned int base);
void uasm_i_lh(u32 **buf, unsigned int rt, long off, unsigned int base);
void uasm_i_lw(u32 **buf, unsigned int rt, long off, unsigned int base);
void uasm_i_ld(u32 **buf, unsigned int rt, long off, unsigned int base);
void uasm_i_ll(u32 **buf, unsigned int rt, long off, unsigned int base);
void uasm_i_lld(u32 **buf, unsigned int rt, long off, unsigned int base);
void uasm_i_sc(u32 **buf, unsigned int rt, long off, unsigned int base);
void uasm_i_scd(u32 **buf, unsigned int rt, long off, unsigned int base);
void uasm_i_sw(u32 **buf, unsigned int rt, long off, unsigned int base);
void uasm_i_sd(u32 **buf, unsigned int rt, long off, unsigned int base);
/* operation or hint, signed offset, base */
void uasm_i_cache(u32 **buf, unsigned int op, long off, unsigned int base);
void uasm_i_pref(u32 **buf, unsigned int hint, long off, unsigned int base);

/* rt, immediate: the low 16 bits are taken */
void uasm_i_lui(u32 **buf, unsigned int rt, long imm);

/* Branches: byte offset from the delay slot. */
void uasm_i_beq(u32 **buf, unsigned int rs, unsigned int rt, long off);
void uasm_i_beql(u32 **buf, unsigned int rs, unsigned int rt, long off);
void uasm_i_bne(u32 **buf, unsigned int rs, unsigned int rt, long off);
void uasm_i_bbit0(u32 **buf, unsigned int rs, unsigned int bit, long off);
void uasm_i_bbit1(u32 **buf, unsigned int rs, unsigned int bit, long off);
void uasm_i_bgez(u32 **buf, unsigned int rs, long off);
void uasm_i_bgezl(u32 **buf, unsigned int rs, long off);
void uasm_i_bltz(u32 **buf, unsigned int rs, long off);
void uasm_i_bltzl(u32 **buf, unsigned int rs, long off);

/* Jumps: the 26-bit forms take the target's address bits 27..0. */
void uasm_i_j(u32 **buf, unsigned long target);
void uasm_i_jal(u32 **buf, unsigned long target);
void uasm_i_jr(u32 **buf, unsigned int rs);
void uasm_i_jalr(u32 **buf, unsigned int rd, unsigned int rs);

/* rt, coprocessor 0 register, select */
void uasm_i_mfc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);
void uasm_i_mtc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);
void uasm_i_dmfc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);
void uasm_i_dmtc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);
void uasm_i_mfhc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);
void uasm_i_mthc0(u32 **buf, unsigned int rt, unsigned int rd, unsigned int sel);

void uasm_i_mfhi(u32 **buf, unsigned int rd);
void uasm_i_mflo(u32 **buf, unsigned int rd);
void uasm_i_divu(u32 **buf, unsigned int rs, unsigned int rt);

/* rt, rs, position, size */
void uasm_i_ext(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size);
void uasm_i_ins(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size);
void uasm_i_dins(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size);
void uasm_i_dinsm(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos, unsigned int size);

void uasm_i_eret(u32 **buf);
void uasm_i_rfe(u32 **buf);
void uasm_i_tlbp(u32 **buf);
void uasm_i_tlbr(u32 **buf);
void uasm_i_tlbwi(u32 **buf);
void uasm_i_tlbwr(u32 **buf);

void uasm_i_sync(u32 **buf, unsigned int stype);
void uasm_i_wait(u32 **buf, unsigned int code);
void uasm_i_syscall(u32 **buf, unsigned int code);
void uasm_i_wsbh(u32 **buf, unsigned int rd, unsigned int rt);
void uasm_i_yield(u32 **buf, unsigned int rd, unsigned int rs);

/* Labels and relocations. */
void uasm_build_label(struct uasm_label **lab, u32 *addr, int lid);
void uasm_r_mips_pc16(struct uasm_reloc **rel, u32 *addr, int lid);
void uasm_resolve_relocs(struct uasm_reloc *rel, struct uasm_label *lab);
void uasm_move_relocs(struct uasm_reloc *rel, u32 *first, u32 *end, long off);
void uasm_move_labels(struct uasm_label *lab, u32 *first, u32 *end, long off);
void uasm_copy_handler(struct uasm_reloc *rel, struct uasm_label *lab, u32 *first, u32 *end,
		       u32 *target);
int uasm_insn_has_bdelay(struct uasm_reloc *rel, u32 *addr);

/* Branches to a label: a relocation at the cursor, then the branch with offset 0. */
void uasm_il_b(u32 **buf, struct uasm_reloc **rel, int lid);
void uasm_il_beq(u32 **buf, struct uasm_reloc **rel, unsigned int r1, unsigned int r2, int lid);
void uasm_il_beqz(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_beqzl(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_bne(u32 **buf, struct uasm_reloc **rel, unsigned int r1, unsigned int r2, int lid);
void uasm_il_bnez(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_bgez(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_bgezl(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_bltz(u32 **buf, struct uasm_reloc **rel, unsigned int reg, int lid);
void uasm_il_bbit0(u32 **buf, struct uasm_reloc **rel, unsigned int reg, unsigned int bit, int lid);
void uasm_il_bbit1(u32 **buf, struct uasm_reloc **rel, unsigned int reg, unsigned int bit, int lid);

/* 32-bit addresses: value == (uasm_rel_hi(value) << 16) + uasm_rel_lo(value). */
int uasm_in_compat_space_p(long addr);
int uasm_rel_hi(long val);
int uasm_rel_lo(long val);
/* lui reg, hi; the caller adds uasm_rel_lo(addr) in its next load or addiu. */
void UASM_i_LA_mostly(u32 **buf, unsigned int rs, long addr);
/* lui reg, hi, and addiu reg, reg, lo when the low half is non-zero. */
void UASM_i_LA(u32 **buf, unsigned int rs, long addr);

#ifdef __cplusplus
}
#endif

/* A no-op. */
static inline void uasm_i_nop(u32 **buf)
{
	uasm_i_sll(buf, 0, 0, 0);
}
