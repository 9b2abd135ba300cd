/*
 * Tests of the idle wait: the choice of the wait routine and "nowait",
 * and that the idle step returns with interrupts enabled without sleeping
 * when a reschedule is pending.
 */
#include <vexor/ktest.h>
#include <vexor/irqflags.h>
#include <asm/idle.h>
#include <asm/thread_info.h>
#include <asm/mipsregs.h>

KTEST(idle, nowait_leaves_no_wait_routine, KTEST_STAGE_EARLY)
{
	void (*saved)(void) = cpu_wait;
	bool saved_nowait = nowait;
	static const struct { bool nowait; void (*want)(void); } cases[] = {
		{ true, nullptr },
		{ false, r4k_wait },
	};
	for (const auto &c : cases) {
		cpu_wait = nullptr;
		nowait = c.nowait;
		check_wait();
		KT_EXPECT(t, cpu_wait == c.want);
	}
	cpu_wait = saved;
	nowait = saved_nowait;
}

KTEST(idle, idle_step_returns_with_interrupts_on, KTEST_STAGE_EARLY)
{
	void (*saved)(void) = cpu_wait;
	thread_info *ti = current_thread_info();
	unsigned long saved_flags = ti->flags;
	/* The reschedule flag keeps the wait routine from sleeping. */
	ti->flags |= 1ul << TIF_NEED_RESCHED;
	static void (*const routines[])(void) = { nullptr, r4k_wait };
	for (void (*w)(void) : routines) {
		cpu_wait = w;
		unsigned long flags;
		local_irq_save(flags);
		arch_cpu_idle();
		unsigned int status = read_c0_status();
		local_irq_restore(flags);
		KT_EXPECT_EQ(t, status & 0x1fu, (unsigned int)ST0_IE);
	}
	ti->flags = saved_flags;
	cpu_wait = saved;
}
