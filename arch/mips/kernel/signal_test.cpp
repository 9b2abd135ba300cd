/*
 * Tests of the o32 sigaction: only the first mask word is taken, and the
 * old record comes back with the other three words zero.
 */
#include <vexor/ktest.h>
#include <asm/ktest_user_window.h>
#include <vexor/errno.h>
#include <vexor/signal.h>
#include <vexor/string.h>

KTEST(o32_signal, sigaction_takes_and_gives_one_mask_word, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	struct k_sigaction saved;
	KT_ASSERT(t, do_sigaction(SIGUSR2, nullptr, &saved) == 0);

	struct record {
		u32 flags, handler, mask[4];
	};
	const record act = { SA_RESTART, 0x00400100, { (u32)(sigmask(SIGHUP) | sigmask(SIGKILL)), ~0u, ~0u, ~0u } };
	record old;
	memset(&old, 0x5a, sizeof(old));
	KT_EXPECT_EQ(t, sys_sigaction(SIGUSR2, ktest_user_window::user_addr(&act), 0), 0L);
	KT_EXPECT_EQ(t, sys_sigaction(SIGUSR2, 0, ktest_user_window::user_addr(&old)), 0L);
	KT_EXPECT_EQ(t, old.flags, (u32)SA_RESTART);
	KT_EXPECT_EQ(t, old.handler, 0x00400100u);
	KT_EXPECT_EQ(t, old.mask[0], (u32)sigmask(SIGHUP));	/* SIGKILL cannot be blocked */
	KT_EXPECT(t, old.mask[1] == 0 && old.mask[2] == 0 && old.mask[3] == 0);
	struct k_sigaction now;
	KT_EXPECT_EQ(t, do_sigaction(SIGUSR2, nullptr, &now), 0);
	KT_EXPECT(t, now.sa_mask.sig[1] == 0 && now.sa_mask.sig[3] == 0);

	KT_EXPECT_EQ(t, sys_sigaction(SIGKILL, ktest_user_window::user_addr(&act), 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_sigaction(SIGUSR2, 0x7ffffff0, 0), (long)-EFAULT);
	KT_EXPECT_EQ(t, sys_sigaction(SIGUSR2, 0, 0x7ffffff0), (long)-EFAULT);
	KT_EXPECT_EQ(t, do_sigaction(SIGUSR2, &saved, nullptr), 0);
}
