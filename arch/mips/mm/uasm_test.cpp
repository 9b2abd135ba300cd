/*
 * Smoke test of the micro-assembler in the MIPS build, where long is 32
 * bits: address halves of kernel-segment addresses, sign-carrying fields
 * and a branch fix-up, against the words the host tests check with a
 * reference assembler.
 */
#include <asm/uasm.h>
#include <vexor/ktest.h>

KTEST(uasm, fields_and_addresses, KTEST_STAGE_EARLY)
{
	u32 buf[16], *p = buf;
	UASM_i_LA(&p, 26, (long)0x80840000u);          /* lui k0, 0x8084 */
	UASM_i_LA(&p, 26, (long)0x80848000u);          /* lui k0, 0x8085; addiu k0, k0, -32768 */
	uasm_i_lw(&p, 27, -32768, 26);
	uasm_i_ext(&p, 2, 3, 5, 3);
	uasm_i_mfc0(&p, 26, 31, 7);
	uasm_i_bne(&p, 6, 4, -64);
	uasm_i_j(&p, 0x0ffffffc);
	const u32 want[] = { 0x3c1a8084, 0x3c1a8085, 0x275a8000, 0x8f5b8000, 0x7c621140,
			     0x401af807, 0x14c4fff0, 0x0bffffff };
	KT_ASSERT(t, p - buf == (long)ARRAY_SIZE(want));
	for (unsigned int i = 0; i < ARRAY_SIZE(want); i++)
		KT_EXPECT_EQ(t, buf[i], want[i]);
	KT_EXPECT_EQ(t, uasm_rel_hi((long)0x80848000u), (int)0xffff8085);
	KT_EXPECT_EQ(t, uasm_rel_lo((long)0x80848000u), -32768);
}

KTEST(uasm, branch_to_itself_and_forward, KTEST_STAGE_EARLY)
{
	u32 buf[4], *p = buf;
	uasm_label labels[3] = {}, *l = labels;
	uasm_reloc relocs[3] = {}, *r = relocs;
	uasm_build_label(&l, p, 1);
	uasm_il_b(&p, &r, 1);
	uasm_il_bnez(&p, &r, 2, 2);
	uasm_i_nop(&p);
	uasm_build_label(&l, p, 2);
	uasm_resolve_relocs(relocs, labels);
	KT_EXPECT_EQ(t, buf[0], 0x1000ffffu);
	KT_EXPECT_EQ(t, buf[1], 0x14400001u);
	KT_EXPECT_EQ(t, uasm_insn_has_bdelay(relocs, &buf[1]), 1);
	KT_EXPECT_EQ(t, uasm_insn_has_bdelay(relocs, &buf[2]), 0);
}
