/*
 * Tests of the context switch: two hand-made threads, the running test
 * and thread A on its own 8 KiB stack, switched through resume and the
 * switch_to step without a scheduler.  Checked: callee-saved registers, gp
 * and the kernelsp slot follow the thread, the interrupt mask and IE stay
 * the CPU's, the FPU context is saved only when owned, the DSP state and
 * the thread pointer follow the thread.
 */
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/irqflags.h>
#include <vexor/start.h>
#include <asm/switch_to.h>
#include <asm/processor.h>
#include <asm/fpu.h>
#include <asm/mipsregs.h>

extern "C" {
u32 thread_test_switch(struct task_struct *prev, struct task_struct *next,
		       struct thread_info *next_ti, s32 fp_save);
extern struct task_struct *thread_test_last;
}

namespace {

/* Task records without construction: the tests fill them in. */
alignas(task_struct) unsigned char task_recs[3][sizeof(task_struct)];
task_struct &rec(int i) { return *reinterpret_cast<task_struct *>(task_recs[i]); }
#define t_main rec(0)
#define t_a rec(1)
#define t_pat rec(2)
alignas(THREAD_SIZE) unsigned long stack_a[THREAD_SIZE / sizeof(unsigned long)];
thread_info *main_ti;

/* What thread A saw each time it ran. */
struct {
	int runs;
	thread_info *gp;
	task_struct *prev;
	unsigned int status;
	unsigned long ksp;
	u32 mask;		/* A's registers that did not survive its last switch */
	u32 userlocal;
	mips_dsp_state dsp;
} a_obs;
void (*a_hook)(task_struct *prev);

thread_info *ti_a() { return reinterpret_cast<thread_info *>(stack_a); }
unsigned long top_of(const void *stack) { return (unsigned long)stack + THREAD_SIZE - 32; }
u32 &user_status(thread_info *ti) { return __stack_pt_regs(ti)->cp0_status; }

[[noreturn]] void thread_a_main(task_struct *prev)
{
	for (;;) {
		a_obs.runs++;
		a_obs.prev = prev;
		a_obs.gp = current_thread_info();
		a_obs.status = read_c0_status();
		a_obs.ksp = kernelsp[current_thread_info()->cpu];
		if (a_hook)
			a_hook(prev);
		a_obs.mask = thread_test_switch(&t_a, &t_main, main_ti, 0);
		prev = thread_test_last;
	}
}

/* Fresh records: the test as t_main, A about to start in thread_a_main. */
void reset_threads()
{
	main_ti = current_thread_info();
	memset(&t_main, 0, sizeof(t_main));
	memset(&t_a, 0, sizeof(t_a));
	memset(&a_obs, 0, sizeof(a_obs));
	a_hook = nullptr;
	t_main.stack = main_ti;
	t_a.stack = stack_a;
	*ti_a() = *main_ti;
	ti_a()->task = &t_a;
	ti_a()->flags = 0;
	t_a.thread.reg29 = top_of(stack_a) - PT_SIZE - 16;
	t_a.thread.reg31 = (unsigned long)&thread_a_main;
	t_a.thread.cp0_status = read_c0_status();
}

bool cpu_has(u64 option) { return cpu_data[current_thread_info()->cpu].options & option; }

} // namespace

KTEST(switch, resume_follows_thread, KTEST_STAGE_EARLY)
{
	unsigned long flags;
	local_irq_save(flags);
	reset_threads();
	unsigned int cpu = main_ti->cpu;
	unsigned long saved_ksp = kernelsp[cpu];
	unsigned int live = read_c0_status();
	/* A's own Status: the other interrupt mask, IE on and CU1 flipped. */
	t_a.thread.cp0_status = (live & ~0xff01u) ^ ST0_CU1;
	t_a.thread.cp0_status |= (~live & 0xff00u) | ST0_IE;
	unsigned int a_saved = t_a.thread.cp0_status;

	u32 m1 = thread_test_switch(&t_main, &t_a, ti_a(), FP_SAVE_NONE);
	task_struct *last1 = thread_test_last;
	unsigned int back1 = read_c0_status();
	unsigned long ksp1 = kernelsp[cpu];
	u32 m2 = thread_test_switch(&t_main, &t_a, ti_a(), FP_SAVE_NONE);
	kernelsp[cpu] = saved_ksp;
	local_irq_restore(flags);

	KT_EXPECT_EQ(t, m1, 0u);
	KT_EXPECT_EQ(t, m2, 0u);
	KT_EXPECT_EQ(t, a_obs.mask, 0u);	/* A's registers survived the test's switch too */
	KT_EXPECT_EQ(t, a_obs.runs, 2);
	KT_EXPECT(t, last1 == &t_a);
	KT_EXPECT(t, thread_test_last == &t_a);
	KT_EXPECT(t, a_obs.prev == &t_main);
	KT_EXPECT(t, a_obs.gp == ti_a());
	KT_EXPECT_EQ(t, a_obs.ksp, top_of(stack_a));
	KT_EXPECT_EQ(t, ksp1, top_of(main_ti));
	/* The CPU's interrupt mask and IE stay; every other bit is the thread's. */
	KT_EXPECT_EQ(t, a_obs.status & 0xff01u, live & 0xff01u);
	KT_EXPECT_EQ(t, a_obs.status & ~0xff01u, a_saved & ~0xff01u);
	KT_EXPECT_EQ(t, back1, live);
	KT_EXPECT_EQ(t, t_main.thread.cp0_status, live);
}

namespace {

constexpr u64 marker = 0xdead0000beef0000ull;

u64 pattern(int i) { return 0x0101010101010101ull * (unsigned)(i + 1) ^ 0x80000000ull; }

/* Live FPU registers from the pattern, the test's FP slots marked. */
void load_fpu_pattern()
{
	for (int i = 0; i < 32; i++) {
		t_pat.thread.fpu.fpr[i] = pattern(i);
		t_main.thread.fpu.fpr[i] = marker;
	}
	t_pat.thread.fpu.fcsr = 3;	/* round towards minus infinity */
	t_main.thread.fpu.fcsr = 0xdead;
	write_c0_status(read_c0_status() | ST0_CU1);
	ehb();
	_restore_fp(&t_pat);
}

void fpu_off()
{
	t_pat.thread.fpu.fcsr = 0;
	_restore_fp(&t_pat);
	write_c0_status(read_c0_status() & ~ST0_CU1);
	ehb();
}

} // namespace

KTEST(switch, fp_context_saved_only_when_owned, KTEST_STAGE_EARLY)
{
	static const struct { s32 fp_save; bool saved; } cases[] = {
		{ FP_SAVE_NONE, false },
		{ FP_SAVE_SCALAR, true },
	};
	for (const auto &c : cases) {
		unsigned long flags;
		local_irq_save(flags);
		reset_threads();
		unsigned long saved_ksp = kernelsp[main_ti->cpu];
		u32 saved_user = user_status(main_ti);
		user_status(main_ti) = saved_user | ST0_CU1 | ST0_KSU;
		load_fpu_pattern();
		u32 m = thread_test_switch(&t_main, &t_a, ti_a(), c.fp_save);
		u32 user = user_status(main_ti);
		fpu_off();
		user_status(main_ti) = saved_user;
		kernelsp[main_ti->cpu] = saved_ksp;
		local_irq_restore(flags);

		KT_EXPECT_EQ(t, m, 0u);
		/* An owner's next user FP instruction must trap; others keep CU1. */
		KT_EXPECT_EQ(t, user & ST0_CU1, c.saved ? 0u : ST0_CU1);
		KT_EXPECT_EQ(t, user & ST0_KSU, (u32)ST0_KSU);
		int bad = 0;
		for (int i = 0; i < 32; i++) {
			u64 want = (c.saved && !(i & 1)) ? pattern(i) : marker;	/* FR=0: pairs */
			bad += t_main.thread.fpu.fpr[i] != want;
		}
		KT_EXPECT_EQ(t, bad, 0);
		KT_EXPECT_EQ(t, t_main.thread.fpu.fcsr, c.saved ? 3u : 0xdeadu);
	}
}

namespace {

mips_dsp_state dsp_of(u32 base)
{
	mips_dsp_state d;
	for (int i = 0; i < 6; i++)
		d.dspr[i] = base + (u32)i;
	d.dspcontrol = 0x3fu & base;	/* pos field only: other fields are flags */
	return d;
}

void a_finish(task_struct *prev)
{
	finish_arch_switch(prev);
	if (cpu_has_dsp_now())
		__save_dsp(&a_obs.dsp);
	if (cpu_has(MIPS_CPU_ULRI))
		a_obs.userlocal = __read_32bit_c0_register(4, 2);
}

} // namespace

KTEST(switch, switch_step_hands_over_fpu_dsp_and_tls, KTEST_STAGE_EARLY)
{
	bool dsp = cpu_has_dsp_now();
	unsigned long flags;
	local_irq_save(flags);
	reset_threads();
	unsigned long saved_ksp = kernelsp[main_ti->cpu];
	unsigned long saved_flags = main_ti->flags;
	mips_dsp_state main_dsp_before = {};
	if (dsp) {
		__save_dsp(&main_dsp_before);
		mips_dsp_state d = dsp_of(0x11110020);
		__restore_dsp(&d);
	}
	t_a.thread.dsp = dsp_of(0x22220030);
	ti_a()->tp_value = 0x7ff01234;
	a_hook = a_finish;
	ll_bit = 1;
	u32 saved_user = user_status(main_ti);
	load_fpu_pattern();
	main_ti->flags |= (1ul << TIF_USEDFPU) | (1ul << TIF_USEDMSA) | (1ul << TIF_NEED_RESCHED);

	task_struct *last = nullptr;
	switch_to(&t_main, &t_a, last);

	unsigned long flags_after = main_ti->flags;
	main_ti->flags = saved_flags;
	fpu_off();
	if (dsp)
		__restore_dsp(&main_dsp_before);
	user_status(main_ti) = saved_user;
	kernelsp[main_ti->cpu] = saved_ksp;
	local_irq_restore(flags);

	KT_EXPECT(t, last == &t_a);
	KT_EXPECT_EQ(t, a_obs.runs, 1);
	KT_EXPECT_EQ(t, flags_after & ((1ul << TIF_USEDFPU) | (1ul << TIF_USEDMSA)), 0ul);
	KT_EXPECT_EQ(t, flags_after & (1ul << TIF_NEED_RESCHED), 1ul << TIF_NEED_RESCHED);
	KT_EXPECT_EQ(t, t_main.thread.fpu.fpr[6], pattern(6));	/* the owner's context was saved */
	KT_EXPECT_EQ(t, t_main.thread.fpu.fcsr, 3u);
	if (!cpu_has(MIPS_CPU_RW_LLB))
		KT_EXPECT_EQ(t, ll_bit, 0);
	if (dsp) {
		mips_dsp_state want_main = dsp_of(0x11110020), want_a = dsp_of(0x22220030);
		KT_EXPECT_EQ(t, memcmp(&t_main.thread.dsp, &want_main, sizeof(want_main)), 0);
		KT_EXPECT_EQ(t, memcmp(&a_obs.dsp, &want_a, sizeof(want_a)), 0);
	}
	if (cpu_has(MIPS_CPU_ULRI))
		KT_EXPECT_EQ(t, a_obs.userlocal, 0x7ff01234u);
	ktest_printf("switch: dsp %d, userlocal %d\n", dsp, cpu_has(MIPS_CPU_ULRI) ? 1 : 0);
}
