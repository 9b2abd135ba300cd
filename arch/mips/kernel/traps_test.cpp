/*
 * Tests of the trap handlers with synthetic user-mode frames whose EPC
 * points at instruction words in a buffer: the signal each break and trap
 * code gives, the RDHWR, SYNC and LL/SC emulations, the FP signal codes.
 * The manual tests end in a fatal report and are judged from the console
 * by the boot cases in tests/CMakeLists.txt: the layout of a test oops
 * against golden text, an oops in interrupt context, BUG() raising a real
 * break exception, and two oopses of kernel threads counted in turn.
 */
#include <vexor/ktest.h>
#include <vexor/bug.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/inst.h>
#include <asm/uaccess.h>
#include <asm/cpu-info.h>
#include <asm/watch.h>
#include <asm/fpu.h>
#include <asm/ktest_user_window.h>
#include <asm/processor.h>
#include <vexor/sched.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/kthread.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include "traps_pending.h"

namespace {

constexpr u32 CAUSE_BD = 0x80000000;
constexpr u32 STATUS_USER = 0x10 | 0x1;   /* KSU user, interrupts on */

/* Instruction words a synthetic frame executes: [0] a branch, [1] its delay slot. */
u32 code_words[4] __aligned(16);

/*
 * Records the signal a handler sends while it lives; puts the thread's
 * state back.  It also shows code_words at a user address, where the
 * user frames below execute.
 */
struct caught_signals {
	unsigned long old_limit = current_thread_info()->addr_limit;
	unsigned long old_tp = current_thread_info()->tp_value;
	ktest_user_window code_window{code_words, sizeof(code_words)};

	caught_signals()
	{
		traps_caught = {};
		traps_catch_signals = 1;
	}
	~caught_signals()
	{
		traps_catch_signals = 0;
		current_thread_info()->addr_limit = old_limit;
		current_thread_info()->tp_value = old_tp;
	}
};

/* A user-mode frame stopped at code_words[0] (or in its delay slot), seen at its user address. */
pt_regs user_frame(u32 insn, unsigned int exccode, bool in_delay_slot = false)
{
	pt_regs r = {};
	r.cp0_status = STATUS_USER;
	r.cp0_cause = exccode << 2;
	r.cp0_epc = (u32)ktest_user_window::user_addr(&code_words[0]);
	if (in_delay_slot) {
		r.cp0_cause |= CAUSE_BD;
		code_words[0] = insn_itype(beq_op, 0, 0, 3);   /* beq $0, $0, .+16 */
		code_words[1] = insn;
	} else {
		code_words[0] = insn;
		code_words[1] = 0;
	}
	return r;
}

constexpr u32 break_insn(u32 field20) { return field20 << 6 | 0x0d; }
constexpr u32 rdhwr_insn(u32 rt, u32 rd) { return 0x7c00003b | rt << 16 | rd << 11; }

} // namespace

KTEST(traps, break_codes_give_their_signals, KTEST_STAGE_EARLY)
{
	static constexpr struct {
		u32 field;      /* bits 6-25 of the break */
		bool bd;
		int sig, code;
	} cases[] = {
		{ 7 << 10, false, SIGFPE, FPE_INTDIV },   /* break 7 */
		{ 6 << 10, false, SIGFPE, FPE_INTOVF },   /* break 6 */
		{ 12 << 10, false, SIGTRAP, -1 },         /* break 12, the kernel-bug code */
		{ 3072, false, SIGTRAP, -1 },             /* halves swapped: code 3 */
		{ 7, false, SIGFPE, FPE_INTDIV },         /* break 0, 7: a code below 1024 as it stands */
		{ 0, false, SIGTRAP, -1 },
		{ 7 << 10, true, SIGFPE, FPE_INTDIV },    /* in a delay slot: read at EPC + 4 */
	};
	for (const auto &c : cases) {
		caught_signals sigs;
		pt_regs r = user_frame(break_insn(c.field), 9, c.bd);
		u32 epc = r.cp0_epc;
		do_bp(&r);
		KT_EXPECT_EQ(t, traps_caught.count, 1);
		KT_EXPECT_EQ(t, traps_caught.sig, c.sig);
		KT_EXPECT_EQ(t, traps_caught.code, c.code);
		if (c.sig == SIGFPE)
			KT_EXPECT_EQ(t, traps_caught.addr, (unsigned long)epc);
		KT_EXPECT_EQ(t, r.cp0_epc, epc);   /* a signal leaves EPC at the break */
	}
}

KTEST(traps, trap_forms_and_unreadable_instructions, KTEST_STAGE_EARLY)
{
	static constexpr struct {
		u32 insn;
		int sig, code;
	} cases[] = {
		{ insn_rtype(spec_op, 4, 5, 0, 0, 0x34) | 7 << 6, SIGFPE, FPE_INTDIV },   /* teq with code 7 */
		{ insn_rtype(spec_op, 4, 5, 0, 0, 0x34) | 6 << 6, SIGFPE, FPE_INTOVF },
		{ insn_rtype(spec_op, 4, 5, 0, 0, 0x34) | 12 << 6, SIGTRAP, -1 },
		{ insn_itype(bcond_op, 4, 0x0c, 7), SIGTRAP, -1 },                      /* teqi: always code 0 */
	};
	for (const auto &c : cases) {
		caught_signals sigs;
		pt_regs r = user_frame(c.insn, 13);
		do_tr(&r);
		KT_EXPECT_EQ(t, traps_caught.sig, c.sig);
		KT_EXPECT_EQ(t, traps_caught.code, c.code);
	}

	/* An instruction outside the user address limit cannot be read: SIGSEGV. */
	static constexpr int excs[] = { 9, 13 };
	for (int exc : excs) {
		caught_signals sigs;
		pt_regs r = user_frame(break_insn(7 << 10), (unsigned int)exc);
		r.cp0_epc = (u32)(uintptr_t)&code_words[0];	/* its kernel address */
		current_thread_info()->addr_limit = USER_ADDR_LIMIT;
		if (exc == 9)
			do_bp(&r);
		else
			do_tr(&r);
		current_thread_info()->addr_limit = sigs.old_limit;
		KT_EXPECT_EQ(t, traps_caught.sig, SIGSEGV);
	}
}

KTEST(traps, reserved_instructions_emulate_or_signal, KTEST_STAGE_EARLY)
{
	constexpr u32 keep = 0x5a5a5a5a;
	static constexpr struct {
		u32 insn;
		bool bd;
		unsigned int rt;
		u32 want_rt;    /* the target afterwards */
		int sig;        /* 0: emulated and skipped */
	} cases[] = {
		{ rdhwr_insn(5, 3), false, 5, 2, 0 },          /* count resolution */
		{ rdhwr_insn(6, 5), false, 6, keep, 0 },       /* not implemented: unchanged, skipped */
		{ rdhwr_insn(7, 29), false, 7, 0x7f001234, 0 }, /* the thread pointer */
		{ rdhwr_insn(8, 0), false, 8, 0, 0 },          /* CPU number */
		{ rdhwr_insn(3, 3), true, 3, 2, 0 },           /* in a delay slot: resume at the target */
		{ 0x0000000f, false, 0, 0, 0 },                /* sync */
		{ 0x7c00003c, false, 9, keep, SIGILL },        /* no such instruction */
		{ insn_itype(cop1x_op, 0, 0, 0) | 2, false, 9, keep, SIGILL },   /* no such COP1X function */
	};
	for (const auto &c : cases) {
		caught_signals sigs;
		current_thread_info()->tp_value = 0x7f001234;
		pt_regs r = user_frame(c.insn, 10, c.bd);
		for (unsigned int i = 1; i < 32; i++)
			r.regs[i] = keep;
		u32 epc = r.cp0_epc;
		u32 ra = r.regs[31];
		do_ri(&r);
		if (c.sig) {
			KT_EXPECT_EQ(t, traps_caught.sig, c.sig);
			KT_EXPECT_EQ(t, r.cp0_epc, epc);      /* the skip is undone */
			KT_EXPECT_EQ(t, r.regs[31], ra);
		} else {
			KT_EXPECT_EQ(t, traps_caught.count, 0);
			KT_EXPECT_EQ(t, r.cp0_epc, c.bd ? epc + 16 : epc + 4);
		}
		if (c.rt)
			KT_EXPECT_EQ(t, r.regs[c.rt], c.want_rt);
	}

	/* Coprocessor 0 unusable runs the same RDHWR emulation. */
	caught_signals sigs;
	pt_regs r = user_frame(rdhwr_insn(5, 3), 11);
	do_cpu(&r);
	KT_EXPECT_EQ(t, traps_caught.count, 0);
	KT_EXPECT_EQ(t, r.regs[5], 2u);

	/* Coprocessor 2 goes to its chain, whose default answer to a user task is SIGILL. */
	r = user_frame(0, 11);
	r.cp0_cause |= 2u << 28;
	do_cpu(&r);
	KT_EXPECT_EQ(t, traps_caught.count, 1);
	KT_EXPECT_EQ(t, traps_caught.sig, SIGILL);
}

KTEST(traps, llsc_emulation_links_once, KTEST_STAGE_EARLY)
{
	static u32 word __aligned(4);
	pt_regs r = {};
	r.cp0_status = STATUS_USER;
	r.regs[4] = (u32)(uintptr_t)&word;
	const u32 ll = insn_itype(ll_op, 4, 2, 0), sc = insn_itype(sc_op, 4, 3, 0);

	word = 41;
	KT_EXPECT_EQ(t, simulate_llsc(&r, ll), 0);
	KT_EXPECT_EQ(t, r.regs[2], 41u);
	r.regs[3] = 42;
	KT_EXPECT_EQ(t, simulate_llsc(&r, sc), 0);
	KT_EXPECT_EQ(t, r.regs[3], 1u);
	KT_EXPECT_EQ(t, word, 42u);

	/* The link is used up: an SC without a new LL stores nothing and fails. */
	r.regs[3] = 43;
	KT_EXPECT_EQ(t, simulate_llsc(&r, sc), 0);
	KT_EXPECT_EQ(t, r.regs[3], 0u);
	KT_EXPECT_EQ(t, word, 42u);

	r.regs[4] += 2;
	KT_EXPECT_EQ(t, simulate_llsc(&r, ll), SIGBUS);
	KT_EXPECT_EQ(t, simulate_llsc(&r, sc), SIGBUS);
	KT_EXPECT_EQ(t, simulate_llsc(&r, 0x0000000f), -1);
}

KTEST(traps, fp_signal_codes_follow_enabled_causes, KTEST_STAGE_EARLY)
{
	constexpr u32 V = 1 << 4, Z = 1 << 3, O = 1 << 2, U = 1 << 1, I = 1 << 0;   /* flag bits */
	auto fcsr = [](u32 cause, u32 enable) -> unsigned long { return cause << 12 | enable << 7; };
	static const struct {
		unsigned long fcsr;
		int code;
	} cases[] = {
		{ fcsr(O | I, I), FPE_FLTRES },       /* overflow not enabled: only inexact counts */
		{ fcsr(V | Z, V | Z), FPE_FLTINV },
		{ fcsr(Z | O, Z | O), FPE_FLTDIV },
		{ fcsr(O, O), FPE_FLTOVF },
		{ fcsr(U, U), FPE_FLTUND },
		{ fcsr(O, 0), 0 },
	};
	for (const auto &c : cases) {
		caught_signals sigs;
		KT_EXPECT_EQ(t, process_fpemu_return(SIGFPE, 0x400100, c.fcsr), 1);
		KT_EXPECT_EQ(t, traps_caught.sig, SIGFPE);
		KT_EXPECT_EQ(t, traps_caught.code, c.code);
		KT_EXPECT_EQ(t, traps_caught.addr, 0x400100ul);
	}

	caught_signals sigs;
	KT_EXPECT_EQ(t, process_fpemu_return(0, 0x400100, 0), 0);
	KT_EXPECT_EQ(t, traps_caught.count, 0);
	KT_EXPECT_EQ(t, process_fpemu_return(SIGBUS, 0x400102, 0), 1);
	KT_EXPECT_EQ(t, traps_caught.code, BUS_ADRERR);

	/* Overflow from user code. */
	pt_regs r = user_frame(0, 12);
	do_ov(&r);
	KT_EXPECT_EQ(t, traps_caught.sig, SIGFPE);
	KT_EXPECT_EQ(t, traps_caught.code, FPE_INTOVF);
}

namespace {
int be_action;
int be_hook(struct pt_regs *, int) { return be_action; }
} // namespace

KTEST(traps, bus_errors_by_board_action, KTEST_STAGE_EARLY)
{
	static constexpr struct {
		bool hook;
		int action;
		int signals;
	} cases[] = {
		{ false, 0, 1 },               /* no hook, no recovery point: SIGBUS */
		{ true, MIPS_BE_DISCARD, 0 },  /* the board swallows it */
		{ true, MIPS_BE_FIXUP, 1 },    /* fixup asked, but there is no recovery point */
		{ true, MIPS_BE_FATAL, 1 },
	};
	for (const auto &c : cases) {
		caught_signals sigs;
		pt_regs r = user_frame(0, 7);
		r.cp0_cause |= 4;   /* data bus error */
		u32 epc = r.cp0_epc;
		be_action = c.action;
		board_be_handler = c.hook ? be_hook : nullptr;
		do_be(&r);
		board_be_handler = nullptr;
		KT_EXPECT_EQ(t, traps_caught.count, c.signals);
		if (c.signals)
			KT_EXPECT_EQ(t, traps_caught.sig, SIGBUS);
		KT_EXPECT_EQ(t, r.cp0_epc, epc);
	}
}

/*
 * A kernel-mode frame with known values for the golden report: register n
 * holds 0x11110000 + n, the stack is three words before an 8 KiB boundary
 * (one of them a kernel text address), EPC points at known words.
 */
namespace {
u32 oops_stack[2048] __aligned(8192);
u32 oops_code[12] __aligned(16);

pt_regs oops_frame()
{
	pt_regs r = {};
	for (unsigned int i = 0; i < 32; i++)
		r.regs[i] = 0x11110000 + i;
	oops_stack[2045] = 0xcafe0001;
	oops_stack[2046] = (u32)(uintptr_t)&do_tr;
	oops_stack[2047] = 0xcafe0003;
	r.regs[29] = (u32)(uintptr_t)&oops_stack[2045];
	for (unsigned int i = 0; i < 12; i++)
		oops_code[i] = 0xc0de0000 + i;
	r.cp0_epc = (u32)(uintptr_t)&oops_code[4];
	r.hi = 0xabcd;
	r.lo = 0x1234;
	r.cp0_status = 0x10000002;   /* CU0, EXL, kernel mode */
	r.cp0_cause = 9 << 2;
	return r;
}
} // namespace

KTEST_MANUAL(traps, test_oops, KTEST_STAGE_EARLY)
{
	pt_regs r = oops_frame();
	die("Test oops", &r);
}

KTEST_MANUAL(traps, oops_in_interrupt, KTEST_STAGE_EARLY)
{
	pt_regs r = oops_frame();
	current_thread_info()->preempt_count += 0x10000;   /* as in a hard-interrupt handler */
	die("Test oops", &r);
}

KTEST_MANUAL(traps, kernel_bug_traps, KTEST_STAGE_EARLY)
{
	BUG();
}

KTEST_MANUAL(traps, kernel_reserved_instruction, KTEST_STAGE_EARLY)
{
	__asm__ __volatile__(".word\t0x7c00003c");
}

namespace {
int oops_thread(void *)
{
	pt_regs r = oops_frame();
	die("Test oops", &r);
}
} // namespace

/* An oops kills only its task: the next one reports with the count 2. */
KTEST_MANUAL(traps, second_oops_counts_two, KTEST_STAGE_LATE)
{
	for (int i = 0; i < 2; i++) {
		task_struct *p = kthread_create(oops_thread, nullptr, "ktest-oops");
		KT_ASSERT(t, !IS_ERR(p));
		get_task_struct(p);
		wake_up_process(p);
		/* Generous: the report goes out on a slow serial console. */
		for (int ms = 0; ms < 60000 && !__atomic_load_n(&p->exit_state, __ATOMIC_ACQUIRE); ms += 10)
			msleep(10);
		bool dead = __atomic_load_n(&p->exit_state, __ATOMIC_ACQUIRE) != 0;
		put_task_struct(p);
		KT_ASSERT(t, dead);
	}
	KT_EXPECT(t, ktest_log_contains("Test oops[#1]:"));
	KT_EXPECT(t, ktest_log_contains("Test oops[#2]:"));
	KT_EXPECT(t, ktest_log_contains("Process ktest-oops (pid: "));
	KT_EXPECT(t, test_taint(TAINT_DIE));
	/* Regression: every oops left the log's locks busted for good. */
	KT_EXPECT_EQ(t, oops_in_progress, 0);
}

/* A watch hit of a task that owns watch points: its registers are read into the task, then SIGTRAP. */
KTEST(traps, watch_exception_reads_the_owners_registers, KTEST_STAGE_LATE)
{
	if (!cpu_data[current_thread_info()->cpu].watch_reg_use_cnt) {
		ktest_printf("traps: no watch registers on this CPU, skipped\n");
		return;
	}
	static constexpr bool owns[] = { true, false };
	for (bool owner : owns) {
		caught_signals sigs;
		mips3264_watch_reg_state &w = current->thread.watch;
		mips3264_watch_reg_state old = w;
		w.watchhi[0] = 0xffff;
		if (owner)
			set_tsk_thread_flag(current, TIF_LOAD_WATCH);
		pt_regs r = user_frame(0, 23);
		do_watch(&r);
		clear_tsk_thread_flag(current, TIF_LOAD_WATCH);
		unsigned int hi0 = w.watchhi[0];
		w = old;
		KT_EXPECT_EQ(t, traps_caught.count, owner ? 1 : 0);
		if (owner) {
			KT_EXPECT_EQ(t, traps_caught.sig, SIGTRAP);
			KT_EXPECT(t, hi0 <= 0xfff);		/* the status bits as read */
		} else {
			KT_EXPECT_EQ(t, hi0, 0xffffu);	/* left alone: the registers were cleared */
		}
	}
}

/*
 * Without an FPU (this board), the first FP instruction of a task gives it
 * a context of signalling NaNs and marks it an FP user, and the emulator
 * runs the instruction on it (mfc1 $2, $f0, up to the addu after it).
 * Later traps keep the context.
 */
KTEST(traps, fp_instruction_without_fpu_gets_a_nan_context, KTEST_STAGE_EARLY)
{
	struct task_struct *tsk = current;
	u64 &opts = cpu_data[current_thread_info()->cpu].options;
	const u64 old_opts = opts;
	const unsigned int old_flags = tsk->flags;
	const fpu_context old_ctx = tsk->thread.fpu;
	opts &= ~(u64)MIPS_CPU_FPU;
	tsk->flags &= ~PF_USED_MATH;
	for (u64 &r : tsk->thread.fpu.fpr)
		r = 0;

	int sigs_first, sigs_second, nan_first = 0, kept = 0;
	u32 moved_first, moved_second;
	bool used_math;
	{
		caught_signals sigs;
		pt_regs r = user_frame(insn_itype(cop1_op, 0, 2, 0), 11);
		code_words[1] = insn_rtype(spec_op, 0, 0, 0, 0, 0x21);	/* the FP run ends at an addu */
		r.cp0_cause |= 1u << 28;
		do_cpu(&r);
		sigs_first = traps_caught.count;
		moved_first = r.regs[2];
		used_math = tsk->flags & PF_USED_MATH;
		for (u64 v : tsk->thread.fpu.fpr)
			nan_first += v == FPR_SNAN_FILL;
		tsk->thread.fpu.fpr[0] = 0x4000000000000000ull;
		r = user_frame(insn_itype(cop1_op, 0, 2, 0), 11);
		code_words[1] = insn_rtype(spec_op, 0, 0, 0, 0, 0x21);
		r.cp0_cause |= 1u << 28;
		r.regs[2] = 0xdead;
		do_cpu(&r);
		sigs_second = traps_caught.count;
		moved_second = r.regs[2];
		kept = tsk->thread.fpu.fpr[0] == 0x4000000000000000ull;
	}
	tsk->thread.fpu = old_ctx;
	tsk->flags = old_flags;
	opts = old_opts;

	KT_EXPECT(t, used_math);
	KT_EXPECT_EQ(t, nan_first, 32);
	KT_EXPECT(t, kept);
	KT_EXPECT_EQ(t, sigs_first, 0);
	KT_EXPECT_EQ(t, sigs_second, 0);
	KT_EXPECT_EQ(t, moved_first, (u32)FPR_SNAN_FILL);
	KT_EXPECT_EQ(t, moved_second, 0u);
}
