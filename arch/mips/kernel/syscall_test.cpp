/*
 * Tests of the processor's own system calls: the sysmips commands (the
 * unaligned-access flags, the atomic set with its address checks) and the
 * thread pointer that set_thread_area keeps (what a user program's RDHWR
 * then reads is checked by the ELF handler's exec test, from user mode).
 */
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <asm/ktest_user_window.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

extern "C" {
long SyS_sysmips(long cmd, unsigned long arg1, unsigned long arg2);
long SyS_set_thread_area(unsigned long addr);
long SyS_cachectl(unsigned long addr, unsigned long nbytes, unsigned long op);
}

namespace {

constexpr int tif_logade = 21;

} // namespace

KTEST(mips_syscalls, sysmips_commands_and_their_refusals, KTEST_STAGE_LATE)
{
	/* The frame the atomic set writes v0 and a3 into is this thread's own. */
	struct pt_regs *regs = task_pt_regs(current);
	struct pt_regs saved = *regs;
	unsigned long saved_flags = current_thread_info()->flags;

	KT_EXPECT_EQ(t, SyS_sysmips(7, 4, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, SyS_sysmips(7, 3, 0), 0L);
	KT_EXPECT(t, test_tsk_thread_flag(current, TIF_FIXADE) && test_tsk_thread_flag(current, tif_logade));
	KT_EXPECT_EQ(t, SyS_sysmips(7, 0, 0), 0L);
	KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_FIXADE) && !test_tsk_thread_flag(current, tif_logade));
	KT_EXPECT_EQ(t, SyS_sysmips(3, 0, 0), 0L);
	KT_EXPECT_EQ(t, SyS_sysmips(12345, 0, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, SyS_cachectl(0, 0, 0), (long)-ENOSYS);

	alignas(8) static u32 word[2];
	word[0] = 0x1234;
	{
		ktest_user_window w(word, sizeof(word));
		unsigned long ua = ktest_user_window::user_addr(word);
		KT_EXPECT_EQ(t, SyS_sysmips(2001, ua, 0x5678), 0x1234L);
		KT_EXPECT_EQ(t, word[0], 0x5678u);
		KT_EXPECT_EQ(t, regs->regs[2], 0x1234ul);
		KT_EXPECT_EQ(t, regs->regs[7], 0ul);
		KT_EXPECT_EQ(t, SyS_sysmips(2001, ua + 2, 1), (long)-EINVAL);	/* not word aligned */
		KT_EXPECT_EQ(t, word[0], 0x5678u);
	}
	KT_EXPECT_EQ(t, SyS_sysmips(2001, 0x80000000UL, 1), (long)-EINVAL);	/* beyond the user range */
	KT_EXPECT_EQ(t, SyS_sysmips(2001, 0x7ffffffcUL, 1), (long)-EFAULT);	/* nothing mapped there */

	*regs = saved;
	current_thread_info()->flags = saved_flags;
}

KTEST(mips_syscalls, set_thread_area_keeps_the_thread_pointer, KTEST_STAGE_LATE)
{
	unsigned long saved = current_thread_info()->tp_value;
	KT_EXPECT_EQ(t, SyS_set_thread_area(0x12345678), 0L);
	KT_EXPECT_EQ(t, current_thread_info()->tp_value, 0x12345678ul);
	KT_EXPECT_EQ(t, SyS_set_thread_area(saved), 0L);
}
