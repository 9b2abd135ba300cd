/*
 * Tests of FPU ownership.  The emulator board reports no FPU, but QEMU's
 * core has one: the hardware paths run with cpu_data's FPU option set for
 * the duration of a test.  `current` is a record of the test's own stack.
 * Also the rules of the process FP mode switch, on a thread group of
 * records the tests build.
 */
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/irqflags.h>
#include <vexor/errno.h>
#include <vexor/cpumask.h>
#include <vexor/mm_types.h>
#include <vexor/signal.h>
#include <vexor/spinlock.h>
#include <asm/fpu.h>
#include <asm/processor.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/ktest_user_window.h>
#include <vexor/completion.h>
#include <vexor/preempt.h>

namespace {

/* 0: current, 1: a save target, 2: the clean context leave() loads. */
alignas(task_struct) unsigned char task_recs[3][sizeof(task_struct)];
task_struct &rec(int i) { return *reinterpret_cast<task_struct *>(task_recs[i]); }

constexpr unsigned int st0_fr = 1u << 26;
constexpr unsigned long mode_flags = (1ul << TIF_32BIT_FPREGS) | (1ul << TIF_HYBRID_FPREGS);

/* The state a test changes, put back afterwards. */
struct saved_state {
	task_struct *task;
	unsigned long ti_flags;
	u64 options;
	unsigned int status;
	u32 user_status;
	unsigned long irq;
};

u32 &user_status() { return __stack_pt_regs(current_thread_info())->cp0_status; }
u64 &options() { return cpu_data[current_thread_info()->cpu].options; }

saved_state enter(bool fpu, unsigned long mode)
{
	thread_info *ti = current_thread_info();
	saved_state s = { ti->task, ti->flags, options(), read_c0_status(), user_status(), 0 };
	local_irq_save(s.irq);
	memset(task_recs, 0, sizeof(task_recs));
	rec(0).stack = ti;
	/* A tick that lands meanwhile charges the stand-in: it needs the group's record. */
	rec(0).signal = ti->task->signal;
	rec(0).sighand = ti->task->sighand;
	ti->task = &rec(0);
	ti->flags = (ti->flags & ~(mode_flags | (1ul << TIF_USEDFPU))) | mode;
	options() = fpu ? options() | MIPS_CPU_FPU : options() & ~MIPS_CPU_FPU;
	user_status() = ST0_KSU | ST0_IE;
	write_c0_status(read_c0_status() & ~ST0_CU1);
	ehb();
	return s;
}

void leave(const saved_state &s)
{
	thread_info *ti = current_thread_info();
	/* A clean FCSR for whoever uses the FPU next. */
	write_c0_status(read_c0_status() | ST0_CU1);
	ehb();
	memset(&rec(2), 0, sizeof(task_struct));
	_restore_fp(&rec(2));
	write_c0_status(s.status);
	ehb();
	user_status() = s.user_status;
	options() = s.options;
	ti->flags = s.ti_flags;
	ti->task = s.task;
	local_irq_restore(s.irq);
}

bool owner_flag() { return (current_thread_info()->flags >> TIF_USEDFPU) & 1; }

} // namespace

KTEST(fpu, first_use_in_32bit_mode_fills_and_owns, KTEST_STAGE_EARLY)
{
	saved_state s = enter(true, 1ul << TIF_32BIT_FPREGS);
	rec(0).thread.fpu.fcsr = 0x00000002;	/* round towards plus infinity */
	write_c0_status(read_c0_status() | st0_fr);
	ehb();
	user_status() |= st0_fr;
	int ret = init_fpu();
	unsigned int live = read_c0_status();
	u32 user = user_status();
	bool owned = owner_flag();
	unsigned int pf = rec(0).flags;
	_save_fp(&rec(1));
	int ret2 = own_fpu_inatomic(1);		/* already the owner: nothing to do */
	leave(s);

	KT_EXPECT_EQ(t, ret, 0);
	KT_EXPECT_EQ(t, ret2, 0);
	KT_EXPECT_EQ(t, live & (ST0_CU1 | st0_fr), (unsigned int)ST0_CU1);
	KT_EXPECT_EQ(t, user & (ST0_CU1 | st0_fr | ST0_KSU), (u32)(ST0_CU1 | ST0_KSU));
	KT_EXPECT(t, owned);
	KT_EXPECT_EQ(t, pf, PF_USED_MATH);
	int bad = 0;
	for (int i = 0; i < 32; i += 2)
		bad += rec(1).thread.fpu.fpr[i] != ~0ull;
	KT_EXPECT_EQ(t, bad, 0);
	KT_EXPECT_EQ(t, rec(1).thread.fpu.fcsr, 2u);
}

KTEST(fpu, lose_and_retake_keeps_context, KTEST_STAGE_EARLY)
{
	saved_state s = enter(true, 1ul << TIF_32BIT_FPREGS);
	for (int i = 0; i < 32; i++)
		rec(0).thread.fpu.fpr[i] = 0x4000000000000000ull + (u64)i * 0x100000001ull;
	rec(0).thread.fpu.fcsr = 1;
	int take = own_fpu(1);
	memset(rec(0).thread.fpu.fpr, 0, sizeof(rec(0).thread.fpu.fpr));
	rec(0).thread.fpu.fcsr = 0;
	lose_fpu(1);
	unsigned int live = read_c0_status();
	u32 user = user_status();
	bool owned = owner_flag();
	int bad = 0;
	for (int i = 0; i < 32; i += 2)
		bad += rec(0).thread.fpu.fpr[i] != 0x4000000000000000ull + (u64)i * 0x100000001ull;
	u32 fcsr = rec(0).thread.fpu.fcsr;
	/* Giving up without saving leaves the thread state alone. */
	int take2 = own_fpu(1);
	rec(0).thread.fpu.fpr[0] = 7;
	lose_fpu(0);
	u64 kept = rec(0).thread.fpu.fpr[0];
	leave(s);

	KT_EXPECT_EQ(t, take, 0);
	KT_EXPECT_EQ(t, take2, 0);
	KT_EXPECT_EQ(t, live & ST0_CU1, 0u);
	KT_EXPECT_EQ(t, user & ST0_CU1, 0u);
	KT_EXPECT(t, !owned);
	KT_EXPECT_EQ(t, bad, 0);
	KT_EXPECT_EQ(t, fcsr, 1u);
	KT_EXPECT_EQ(t, kept, 7ull);
}

KTEST(fpu, modes_the_hardware_cannot_run_fail, KTEST_STAGE_EARLY)
{
	static const struct { unsigned long mode; const char *name; } cases[] = {
		{ 0, "64-bit" },
		{ 1ul << TIF_HYBRID_FPREGS, "hybrid" },	/* no FRE on this core */
	};
	for (const auto &c : cases) {
		saved_state s = enter(true, c.mode);
		bool fre = options() & MIPS_CPU_FRE;
		int r1 = own_fpu(1), r2 = own_fpu(1), r3 = init_fpu();
		unsigned int live = read_c0_status();
		bool owned = owner_flag();
		unsigned int pf = rec(0).flags;
		leave(s);
		if (fre && c.mode)
			continue;
		KT_EXPECT_EQ(t, r1, FPU_MODE_FAIL);
		KT_EXPECT_EQ(t, r2, FPU_MODE_FAIL);
		KT_EXPECT_EQ(t, r3, FPU_MODE_FAIL);
		KT_EXPECT_EQ(t, live & ST0_CU1, 0u);
		KT_EXPECT(t, !owned);
		KT_EXPECT_EQ(t, pf, 0u);
		if (t->failures)
			ktest_printf("fpu: mode %s\n", c.name);
	}
}

KTEST(fpu, without_fpu_first_use_fills_nan, KTEST_STAGE_EARLY)
{
	saved_state s = enter(false, 1ul << TIF_32BIT_FPREGS);
	int own = own_fpu(1);
	int ret = init_fpu();
	unsigned int live = read_c0_status();
	bool owned = owner_flag();
	unsigned int pf = rec(0).flags;
	int bad = 0;
	for (u64 r : rec(0).thread.fpu.fpr)
		bad += r != FPR_SNAN_FILL;
	leave(s);

	KT_EXPECT_EQ(t, own, 0);
	KT_EXPECT_EQ(t, ret, 0);
	KT_EXPECT_EQ(t, bad, 0);
	KT_EXPECT_EQ(t, pf, PF_USED_MATH);
	KT_EXPECT_EQ(t, live & ST0_CU1, 0u);
	KT_EXPECT(t, !owned);
}

KTEST(fpu, sigcontext_round_trip, KTEST_STAGE_EARLY)
{
	/* The FP part of a sigcontext: f0-f31 at 272 (64 bits each), FCSR at 532. */
	alignas(1024) static u8 sc[592];
	ktest_user_window window(sc, sizeof(sc));	/* the sigcontext is user memory */
	saved_state s = enter(true, 1ul << TIF_32BIT_FPREGS);
	memset(sc, 0xee, sizeof(sc));
	for (int i = 0; i < 32; i++)
		rec(0).thread.fpu.fpr[i] = 0x3ff0000000000000ull | (u64)i << 8;
	rec(0).thread.fpu.fcsr = 3;
	write_c0_status(read_c0_status() | ST0_CU1);
	ehb();
	_restore_fp(&rec(0));
	int saved = _save_fp_context(ktest_user_window::at(sc));
	u64 slot2, slot3;
	u32 fcsr, after_fcsr;
	memcpy(&slot2, sc + 272 + 16, 8);
	memcpy(&slot3, sc + 272 + 24, 8);
	memcpy(&fcsr, sc + 532, 4);
	u32 untouched = sc[528] | sc[536] << 8;
	/* Back from the sigcontext with a changed register and FCSR. */
	u64 v = 0x4008000000000000ull;
	memcpy(sc + 272 + 8 * 4, &v, 8);
	after_fcsr = 1;
	memcpy(sc + 532, &after_fcsr, 4);
	int restored = _restore_fp_context(ktest_user_window::at(sc));
	_save_fp(&rec(1));
	leave(s);

	KT_EXPECT_EQ(t, saved, 0);
	KT_EXPECT_EQ(t, restored, 0);
	KT_EXPECT_EQ(t, slot2, 0x3ff0000000000200ull);
	KT_EXPECT_EQ(t, slot3, 0xeeeeeeeeeeeeeeeeull);	/* FR=0: even registers only */
	KT_EXPECT_EQ(t, fcsr, 3u);
	KT_EXPECT_EQ(t, untouched, 0xeeeeu);
	KT_EXPECT_EQ(t, rec(1).thread.fpu.fpr[4], v);
	KT_EXPECT_EQ(t, rec(1).thread.fpu.fpr[6], 0x3ff0000000000600ull);
	KT_EXPECT_EQ(t, rec(1).thread.fpu.fcsr, 1u);
}

KTEST(fpu, fr1_moves_odd_registers_too, KTEST_STAGE_EARLY)
{
	saved_state s = enter(true, 1ul << TIF_HYBRID_FPREGS);
	write_c0_status(read_c0_status() | ST0_CU1 | st0_fr);
	ehb();
	bool fr = read_c0_status() & st0_fr;
	int bad = 0;
	if (fr) {
		for (int i = 0; i < 32; i++)
			rec(0).thread.fpu.fpr[i] = 0x4010000000000000ull + (u64)i;
		_restore_fp(&rec(0));
		_save_fp(&rec(1));
		for (int i = 0; i < 32; i++)
			bad += rec(1).thread.fpu.fpr[i] != rec(0).thread.fpu.fpr[i];
	}
	leave(s);
	if (!fr) {
		ktest_printf("fpu: Status.FR is fixed on this core, skipped\n");
		return;
	}
	KT_EXPECT_EQ(t, bad, 0);
}

namespace {

/*
 * A thread group of two sleeping threads that is not the test's own: the
 * mode switch changes their thread flags and must not wait for them.
 */
struct fp_group {
	alignas(task_struct) unsigned char tasks[2][sizeof(task_struct)];
	thread_info ti[2];
	alignas(signal_struct) unsigned char sig[sizeof(signal_struct)];
	alignas(sighand_struct) unsigned char sighand[sizeof(sighand_struct)];
	alignas(mm_struct) unsigned char mm[sizeof(mm_struct)];

	task_struct &task(int i) { return *reinterpret_cast<task_struct *>(tasks[i]); }
	signal_struct &signal() { return *reinterpret_cast<signal_struct *>(sig); }
	sighand_struct &hand() { return *reinterpret_cast<sighand_struct *>(sighand); }
	mm_struct &space() { return *reinterpret_cast<mm_struct *>(mm); }
	unsigned long flags(int i) const { return ti[i].flags; }
};

fp_group group;

constexpr unsigned long all_mode_flags = mode_flags | (1ul << TIF_MSA_CTX_LIVE);

void setup_group(unsigned long ti_flags)
{
	memset(&group, 0, sizeof(group));
	INIT_LIST_HEAD(&group.signal().thread_head);
	spin_lock_init(&group.hand().siglock);
	for (int i = 0; i < 2; i++) {
		task_struct &tk = group.task(i);
		tk.stack = &group.ti[i];
		group.ti[i].task = &tk;
		group.ti[i].flags = ti_flags;
		group.ti[i].cpu = current_thread_info()->cpu;
		atomic_set(&tk.usage, 2);
		tk.state = TASK_INTERRUPTIBLE;
		tk.signal = &group.signal();
		tk.sighand = &group.hand();
		tk.mm = &group.space();
		list_add_tail(&tk.thread_node, &group.signal().thread_head);
	}
}

/* This CPU's FPU description, replaced for one case. */
struct fpu_caps {
	bool fpu, f64, fre, r6;
};

struct saved_caps {
	u64 options;
	u32 fpu_id, isa_level;
};

cpuinfo_mips &this_cpu_data_rw() { return cpu_data[current_thread_info()->cpu]; }

saved_caps set_caps(const fpu_caps &c)
{
	cpuinfo_mips &d = this_cpu_data_rw();
	saved_caps s = { d.options, d.fpu_id, d.isa_level };
	d.options = (d.options & ~(MIPS_CPU_FPU | MIPS_CPU_FRE)) | (c.fpu ? MIPS_CPU_FPU : 0) |
		    (c.fre ? MIPS_CPU_FRE : 0);
	d.fpu_id = c.f64 ? d.fpu_id | (1u << 22) : d.fpu_id & ~(1u << 22);
	d.isa_level = c.r6 ? d.isa_level | MIPS_CPU_ISA_M32R6 : d.isa_level & ~MIPS_CPU_ISA_R6;
	return s;
}

void restore_caps(const saved_caps &s)
{
	cpuinfo_mips &d = this_cpu_data_rw();
	d.options = s.options;
	d.fpu_id = s.fpu_id;
	d.isa_level = s.isa_level;
}

} // namespace

/*
 * Late: the switch takes the group's siglock with spin_lock_irq, which
 * turns interrupts on, and the start-up stage is not ready for the tick.
 */
KTEST(fpu, fp_mode_switch_refuses_what_the_fpu_cannot_give, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned int mode;
		fpu_caps caps;
		int want;
	} cases[] = {
		{ 4, { true, true, true, false }, -EOPNOTSUPP },		/* no such bit */
		{ 5, { false, false, false, false }, -EOPNOTSUPP },
		{ PR_FP_MODE_FR, { true, false, true, false }, -EOPNOTSUPP },	/* no F64 */
		{ PR_FP_MODE_FR | PR_FP_MODE_FRE, { true, true, false, false }, -EOPNOTSUPP },	/* no FRE */
		{ 0, { true, true, true, true }, -EOPNOTSUPP },		/* release 6 has no FR=0 */
		{ PR_FP_MODE_FR, { false, false, false, false }, 0 },	/* the emulator gives every mode */
		{ PR_FP_MODE_FR | PR_FP_MODE_FRE, { false, false, false, true }, 0 },
		{ PR_FP_MODE_FR, { true, true, false, true }, 0 },
		{ 0, { true, false, false, false }, 0 },
	};
	const unsigned long start = (1ul << TIF_32BIT_FPREGS) | (1ul << TIF_HYBRID_FPREGS);
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const auto &c = cases[i];
		setup_group(start);
		saved_caps s = set_caps(c.caps);
		int r = mips_set_process_fp_mode(&group.task(0), c.mode);
		restore_caps(s);
		KT_EXPECT_EQ(t, r, c.want);
		KT_EXPECT_EQ(t, atomic_read(&group.space().context.fp_mode_switching), 0);
		if (r)
			KT_EXPECT_EQ(t, group.flags(0) & all_mode_flags, start);	/* nothing changed */
		if (t->failures) {
			ktest_printf("fpu: fp-mode case %u\n", i);
			return;
		}
	}
}

/* Regression: the switch waited for every other thread to be switched, and hung on a sleeping one. */
KTEST(fpu, fp_mode_switch_sets_every_thread_without_waiting_for_sleepers, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned int mode;
		unsigned long before, after;
	} cases[] = {
		{ 0, 1ul << TIF_MSA_CTX_LIVE, 1ul << TIF_32BIT_FPREGS },
		{ PR_FP_MODE_FR, 1ul << TIF_32BIT_FPREGS, 0 },
		{ PR_FP_MODE_FR | PR_FP_MODE_FRE, 1ul << TIF_32BIT_FPREGS, 1ul << TIF_HYBRID_FPREGS },
		{ PR_FP_MODE_FR, (1ul << TIF_HYBRID_FPREGS) | (1ul << TIF_MSA_CTX_LIVE), 1ul << TIF_MSA_CTX_LIVE },
	};
	const unsigned long other = (1ul << TIF_SIGPENDING) | (1ul << TIF_FIXADE);
	for (const auto &c : cases) {
		setup_group(c.before | other);
		saved_caps s = set_caps({ true, true, true, false });
		int r = mips_set_process_fp_mode(&group.task(1), c.mode);
		restore_caps(s);
		KT_EXPECT_EQ(t, r, 0);
		for (int i = 0; i < 2; i++) {
			KT_EXPECT_EQ(t, group.flags(i) & all_mode_flags, c.after);
			KT_EXPECT_EQ(t, group.flags(i) & other, other);
			KT_EXPECT_EQ(t, mips_get_process_fp_mode(&group.task(i)), (int)c.mode);
		}
		KT_EXPECT_EQ(t, atomic_read(&group.space().context.fp_mode_switching), 0);
		if (t->failures) {
			ktest_printf("fpu: fp-mode %u with %d CPUs online\n", c.mode, (int)num_online_cpus());
			return;
		}
	}
}

/*
 * The lazy hand-out across two kernel threads on one CPU, through the
 * coprocessor-unusable handler with synthetic user frames: each thread's
 * first FP use initialises and owns the FPU, a switch saves the owner's
 * registers and takes CU1 from its user Status, and the next trap loads
 * them back.  The CPU's FPU option is set for the test's duration.
 */
namespace {

struct handout {
	struct completion a_ready, b_done, a_done, b_exit;
	task_struct *a;
	/* Seen by thread A. */
	bool a_used_before, a_owned, a_used_math, a_user_cu1, a_fresh_ones;
	bool a_owned_after_switch, a_user_cu1_after_switch, a_saved_at_switch;
	bool a_owned_again, a_regs_back, a_fcsr_back, b_saved_at_switch;
	int a_first, a_second;
	/* Seen by thread B. */
	bool b_sees_a_given_up, b_sees_a_saved, b_fresh_ones;
	int b_first;
};
handout ho;

constexpr u64 a_vals[3] = { 0x400921fb54442d18ull, 0x4005bf0a8b145769ull, 0x3ff6a09e667f3bccull };
constexpr u64 b_vals[3] = { 0xc000000000000000ull, 0xc008000000000000ull, 0xc010000000000000ull };

void fp_write3(const u64 *v, u32 fcsr)
{
	__asm__ __volatile__(".set push\n\t.set hardfloat\n\t"
			     "ldc1 $f0, 0(%0)\n\tldc1 $f2, 8(%0)\n\tldc1 $f4, 16(%0)\n\tctc1 %1, $31\n\t.set pop"
			     : : "r"(v), "r"(fcsr) : "memory");
}

u32 fp_read3(u64 *v)
{
	u32 fcsr;
	__asm__ __volatile__(".set push\n\t.set hardfloat\n\t"
			     "sdc1 $f0, 0(%1)\n\tsdc1 $f2, 8(%1)\n\tsdc1 $f4, 16(%1)\n\tcfc1 %0, $31\n\t.set pop"
			     : "=r"(fcsr) : "r"(v) : "memory");
	return fcsr;
}

bool same3(const u64 *x, const u64 *y) { return x[0] == y[0] && x[1] == y[1] && x[2] == y[2]; }

/* The coprocessor-unusable trap of a user FP instruction (coprocessor 1). */
void cpu_trap()
{
	pt_regs r = {};
	r.cp0_status = ST0_KSU | ST0_IE;
	r.cp0_cause = 1u << 28 | 11u << 2;
	do_cpu(&r);
}

bool ti_flag(task_struct *p, int bit) { return (task_thread_info(p)->flags >> bit) & 1; }
bool user_cu1(task_struct *p) { return task_pt_regs(p)->cp0_status & ST0_CU1; }

int thread_a(void *)
{
	ho.a = current;
	set_tsk_thread_flag(current, TIF_32BIT_FPREGS);
	clear_tsk_thread_flag(current, TIF_HYBRID_FPREGS);
	current->thread.fpu.fcsr = 0x00000003;	/* round towards minus infinity */

	preempt_disable();
	ho.a_used_before = current->flags & PF_USED_MATH;
	cpu_trap();
	ho.a_owned = ti_flag(current, TIF_USEDFPU);
	ho.a_used_math = current->flags & PF_USED_MATH;
	ho.a_user_cu1 = user_cu1(current);
	u64 v[3];
	ho.a_first = (int)fp_read3(v);
	ho.a_fresh_ones = v[0] == ~0ull && v[1] == ~0ull && v[2] == ~0ull;
	fp_write3(a_vals, 0x00000001);
	preempt_enable();

	complete(&ho.a_ready);
	wait_for_completion(&ho.b_done);	/* switched out owning the FPU */

	preempt_disable();
	ho.a_owned_after_switch = ti_flag(current, TIF_USEDFPU);
	ho.a_user_cu1_after_switch = user_cu1(current);
	const u64 *f = current->thread.fpu.fpr;
	ho.a_saved_at_switch = f[0] == a_vals[0] && f[2] == a_vals[1] && f[4] == a_vals[2];
	cpu_trap();				/* the next FP instruction */
	ho.a_owned_again = ti_flag(current, TIF_USEDFPU) && user_cu1(current);
	ho.a_second = (int)fp_read3(v);
	ho.a_regs_back = same3(v, a_vals);
	ho.a_fcsr_back = ho.a_second == 1;
	lose_fpu(0);
	preempt_enable();
	complete_all(&ho.a_done);	/* for B and the test */
	return 0;
}

int thread_b(void *)
{
	wait_for_completion(&ho.a_ready);
	task_struct *a = ho.a;
	ho.b_sees_a_given_up = !ti_flag(a, TIF_USEDFPU) && !user_cu1(a);
	const u64 *f = a->thread.fpu.fpr;
	ho.b_sees_a_saved = f[0] == a_vals[0] && f[2] == a_vals[1] && f[4] == a_vals[2] && a->thread.fpu.fcsr == 1;

	set_tsk_thread_flag(current, TIF_32BIT_FPREGS);
	clear_tsk_thread_flag(current, TIF_HYBRID_FPREGS);
	current->thread.fpu.fcsr = 0;
	preempt_disable();
	cpu_trap();
	u64 v[3];
	ho.b_first = (int)fp_read3(v);
	ho.b_fresh_ones = v[0] == ~0ull && v[1] == ~0ull && v[2] == ~0ull;
	fp_write3(b_vals, 0x00000002);
	preempt_enable();

	complete(&ho.b_done);
	wait_for_completion(&ho.a_done);	/* switched out owning the FPU in turn */
	const u64 *g = current->thread.fpu.fpr;
	ho.b_saved_at_switch = g[0] == b_vals[0] && g[2] == b_vals[1] && g[4] == b_vals[2];
	lose_fpu(0);
	complete(&ho.b_exit);
	return 0;
}

} // namespace

KTEST(fpu, coprocessor_trap_hands_out_fpu_lazily_between_threads, KTEST_STAGE_LATE)
{
	unsigned int cpu = num_online_cpus() > 1 ? 1 : 0;
	memset(&ho, 0, sizeof(ho));
	init_completion(&ho.a_ready);
	init_completion(&ho.b_done);
	init_completion(&ho.a_done);
	init_completion(&ho.b_exit);
	u64 &opts = cpu_data[cpu].options;
	u64 old_opts = opts;
	opts |= MIPS_CPU_FPU;

	task_struct *b = ktest_kthread_on(thread_b, nullptr, cpu, "ktest-fpu-b");
	task_struct *a = IS_ERR(b) ? b : ktest_kthread_on(thread_a, nullptr, cpu, "ktest-fpu-a");
	bool started = !IS_ERR(a) && !IS_ERR(b);
	if (!IS_ERR(b)) {
		if (IS_ERR(a)) {
			/* B waits for A: let it go, with nothing to see. */
			complete(&ho.a_ready);
			complete_all(&ho.a_done);
		}
		wait_for_completion(&ho.b_exit);
	}
	if (!IS_ERR(a))
		wait_for_completion(&ho.a_done);
	opts = old_opts;
	KT_ASSERT(t, started);

	/* First use: a fresh context of all ones with the task's FCSR, owned. */
	KT_EXPECT(t, !ho.a_used_before);
	KT_EXPECT(t, ho.a_owned);
	KT_EXPECT(t, ho.a_used_math);
	KT_EXPECT(t, ho.a_user_cu1);
	KT_EXPECT(t, ho.a_fresh_ones);
	KT_EXPECT_EQ(t, ho.a_first, 3);
	/* Switched out: the registers saved, the FPU no longer A's. */
	KT_EXPECT(t, ho.b_sees_a_given_up);
	KT_EXPECT(t, ho.b_sees_a_saved);
	KT_EXPECT(t, ho.b_fresh_ones);
	KT_EXPECT_EQ(t, ho.b_first, 0);
	KT_EXPECT(t, !ho.a_owned_after_switch);
	KT_EXPECT(t, !ho.a_user_cu1_after_switch);
	KT_EXPECT(t, ho.a_saved_at_switch);
	/* The next trap gives A its own registers back, over B's. */
	KT_EXPECT(t, ho.a_owned_again);
	KT_EXPECT(t, ho.a_regs_back);
	KT_EXPECT(t, ho.a_fcsr_back);
	KT_EXPECT(t, ho.b_saved_at_switch);
}
