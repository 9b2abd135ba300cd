/* fixup_exception against the kernel's own exception table. */
#include <vexor/ktest.h>
#include <vexor/string.h>
#include <asm/extable.h>
#include <asm/ptrace.h>

KTEST(extable, fixup_moves_epc_to_the_recovery_code, KTEST_STAGE_EARLY)
{
	KT_ASSERT(t, +__start___ex_table < +__stop___ex_table);   /* the user-copy routines have entries */
	const extable_entry &e = __start___ex_table[0];

	pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	regs.cp0_epc = e.insn;
	KT_EXPECT_EQ(t, fixup_exception(&regs), 1);
	KT_EXPECT_EQ(t, regs.cp0_epc, e.fixup);

	/* In a delay slot the faulting instruction is the one after EPC. */
	memset(&regs, 0, sizeof(regs));
	regs.cp0_epc = e.insn - 4;
	regs.cp0_cause = 1u << 31;
	KT_EXPECT_EQ(t, fixup_exception(&regs), 1);
	KT_EXPECT_EQ(t, regs.cp0_epc, e.fixup);

	memset(&regs, 0, sizeof(regs));
	regs.cp0_epc = (u32)(uintptr_t)&fixup_exception;   /* no entry */
	KT_EXPECT_EQ(t, fixup_exception(&regs), 0);
	KT_EXPECT_EQ(t, regs.cp0_epc, (u32)(uintptr_t)&fixup_exception);
}
