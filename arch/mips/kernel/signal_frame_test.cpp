/*
 * Tests of the o32 signal frames.  Process 1 plays the user task: a
 * signal is queued to it with a made-up handler address, and do_signal
 * builds the frame for a made-up pt_regs into a user stack of two wired
 * pages; the frame is checked byte by byte through the pages' kernel view,
 * then sigreturn is run on it.  The signal-return page is mapped into a
 * test address space; the address space do_signal sees is one whose
 * vdso address is set by hand.  Forced signals (SIGSEGV, SIGFPE) are
 * caught by ktest_force_sig_hook.  Everything process 1 had is put back.
 */
#include <vexor/ktest.h>
#include <asm/abi.h>
#include <asm/fpu.h>
#include <asm/ktest_user_window.h>
#include <asm/switch_to.h>
#include <asm/vdso.h>
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/mm.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>

namespace {

constexpr unsigned long ustack = 0x2b000000;	/* two pages, same colour as their kernel view */
constexpr unsigned long ustack_size = 2 * PAGE_SIZE;
constexpr unsigned long fake_vdso = 0x7fff7000;
constexpr u32 handler = 0x00400400;
constexpr u32 stack_fill = 0xa5a5a5a5;

/* Offsets in the classic frame, the SA_SIGINFO frame and the sigcontext. */
constexpr unsigned long sf_sc = 24, sf_mask = 616, sf_size = 632;
constexpr unsigned long rt_info = 24, rt_uc = 152, rt_stack = 160, rt_sc = 176, rt_mask = 768, rt_size = 784;
constexpr unsigned long sc_pc = 8, sc_regs = 16, sc_fpregs = 272, sc_fcsr = 532, sc_used_math = 540,
			sc_dspctl = 544, sc_hi = 552, sc_lo = 560, sc_acc = 568;
/* Words of the sigcontext the kernel leaves alone. */
constexpr unsigned long sc_unwritten[] = { 0, 4, 528, 536, 548 };

/* The user stack's memory, seen at ustack. */
alignas(2 * PAGE_SIZE) u8 stack_pages[2 * PAGE_SIZE];

int forced_sig;
void record_forced(int sig, struct task_struct *)
{
	forced_sig = sig;
}

/*
 * Process 1 as a user task with a signal to take: its actions, mask,
 * alternate stack, FP and DSP state saved and put back; every signal but
 * the test's blocked meanwhile; the stack pages wired; a test space with
 * a vdso address in use; forced signals recorded.
 */
struct frame_env {
	static inline struct k_sigaction saved_actions[_NSIG];
	sigset_t saved_blocked = current->blocked;
	unsigned int saved_flags = current->flags;
	fpu_context saved_fpu = current->thread.fpu;
	unsigned long saved_ss_sp = current->sas_ss_sp;
	size_t saved_ss_size = current->sas_ss_size;
	unsigned long saved_limit = current_thread_info()->addr_limit;
	mips_dsp_state saved_dsp = {};
	u8 *const kstack = stack_pages;
	ktest_user_pages pages{ ustack, stack_pages, 2 };
	struct mm_struct *mm;

	frame_env()
	{
		memcpy(saved_actions, current->sighand->action, sizeof(saved_actions));
		sigset_t all;
		sigfillset(&all);
		sigdelset(&all, SIGCHLD);
		set_current_blocked(&all);
		if (cpu_has_dsp_now())
			__save_dsp(&saved_dsp);
		memset(kstack, 0xa5, ustack_size);
		mm = mm_alloc();
		if (mm) {
			mm->context.vdso = fake_vdso;
			use_mm(mm);
		}
		forced_sig = 0;
		ktest_force_sig_hook = record_forced;
	}
	~frame_env()
	{
		ktest_force_sig_hook = nullptr;
		if (mm) {
			unuse_mm(mm);
			mmput(mm);
		}
		if (cpu_has_dsp_now())
			__restore_dsp(&saved_dsp);
		current_thread_info()->addr_limit = saved_limit;
		current->sas_ss_sp = saved_ss_sp;
		current->sas_ss_size = saved_ss_size;
		current->thread.fpu = saved_fpu;
		current->flags = saved_flags;
		flush_signals(current);
		spin_lock_irq(&current->sighand->siglock);
		memcpy(current->sighand->action, saved_actions, sizeof(saved_actions));
		spin_unlock_irq(&current->sighand->siglock);
		set_current_blocked(&saved_blocked);
	}
	bool ready() const { return mm; }

	u32 word(unsigned long uaddr) const
	{
		u32 v;
		memcpy(&v, kstack + (uaddr - ustack), 4);
		return v;
	}
	u64 dword(unsigned long uaddr) const { return word(uaddr) | (u64)word(uaddr + 4) << 32; }
	void set_word(unsigned long uaddr, u32 v) { memcpy(kstack + (uaddr - ustack), &v, 4); }

	/* SIGUSR1 queued and unblocked with the given action: do_signal will take it. */
	void queue_sigusr1(unsigned int flags, int value)
	{
		struct k_sigaction ka = {};
		ka.sa_handler = reinterpret_cast<void (*)(int)>(handler);
		ka.sa_flags = flags;
		sigemptyset(&ka.sa_mask);
		sigaddset(&ka.sa_mask, SIGUSR2);
		(void)do_sigaction(SIGUSR1, &ka, nullptr);
		siginfo_t info;
		memset(&info, 0, sizeof(info));
		info.si_signo = SIGUSR1;
		info.si_code = SI_QUEUE;
		info.si_pid = current->pid;
		info.si_int = value;
		(void)send_sig_info(SIGUSR1, &info, current);
		sigset_t open = current->blocked;
		sigdelset(&open, SIGUSR1);
		set_current_blocked(&open);
	}
};

/* An interrupted user context with a distinct value in every register. */
pt_regs user_regs(unsigned long sp)
{
	pt_regs r;
	memset(&r, 0, sizeof(r));
	for (int i = 1; i < 32; i++)
		r.regs[i] = 0x01010101u * (u32)i + 0x10000000u;
	r.regs[29] = (u32)sp;
	r.hi = 0x48494849;
	r.lo = 0x4c4f4c4f;
	r.cp0_status = 0x0000ff13;
	r.cp0_epc = 0x00400800;
	return r;
}

/* A failed system call in the frame: its number, the error and the caller's a3. */
void fail_syscall(pt_regs *r, u32 nr, u32 err)
{
	r->regs[0] = nr;
	r->regs[2] = err;
	r->regs[7] = 1;
	r->regs[26] = 0x0000a3a3;
}

void fill_fpu()
{
	for (int i = 0; i < 32; i++)
		current->thread.fpu.fpr[i] = 0x4000000000000000ULL + ((u64)i << 40) + (u64)i;
	current->thread.fpu.fcsr = 0x01000003;	/* FS, round down: no exception enabled */
}

bool regs_equal(const pt_regs &a, const pt_regs &b)
{
	return !memcmp(&a, &b, sizeof(a));
}

/* The sigcontext at sc holds the registers of r (r0 written 0) and its PC. */
void expect_sigcontext(struct ktest *t, const frame_env &env, unsigned long sc, const pt_regs &r)
{
	KT_EXPECT_EQ(t, env.dword(sc + sc_pc), (u64)r.cp0_epc);
	KT_EXPECT_EQ(t, env.dword(sc + sc_regs), 0ULL);
	int bad = 0;
	for (int i = 1; i < 32; i++)
		bad += env.dword(sc + sc_regs + 8 * i) != (u64)r.regs[i];
	KT_EXPECT_EQ(t, bad, 0);
	KT_EXPECT_EQ(t, env.dword(sc + sc_hi), (u64)r.hi);
	KT_EXPECT_EQ(t, env.dword(sc + sc_lo), (u64)r.lo);
	for (unsigned long off : sc_unwritten)
		KT_EXPECT_EQ(t, env.word(sc + off), stack_fill);
}

bool mask_is(const frame_env &env, unsigned long at, const sigset_t &set)
{
	for (int i = 0; i < 4; i++)
		if (env.word(at + 4 * i) != (u32)set.sig[i])
			return false;
	return true;
}

} // namespace

KTEST(o32_frame, classic_frame_has_the_layout_and_sigreturn_gives_the_context_back, KTEST_STAGE_LATE)
{
	frame_env env;
	KT_ASSERT(t, env.ready());
	/* Not a multiple of 8: the frame is rounded down below sp - 32. */
	const unsigned long sp = ustack + ustack_size - 0x5c;
	pt_regs regs = user_regs(sp);
	fail_syscall(&regs, 4003, ERESTARTSYS);
	current->flags |= PF_USED_MATH;
	fill_fpu();
	const fpu_context fpu = current->thread.fpu;
	mips_dsp_state dsp = { { 0x11, 0x12, 0x21, 0x22, 0x31, 0x32 }, 0x3f };
	if (cpu_has_dsp_now())
		__restore_dsp(&dsp);
	env.queue_sigusr1(0, 7);
	const sigset_t before = current->blocked;

	do_signal(&regs);

	/* No SA_RESTART: the interrupted call fails with EINTR, and that is what the frame keeps. */
	pt_regs interrupted = user_regs(sp);
	interrupted.regs[2] = EINTR;
	interrupted.regs[7] = 1;
	interrupted.regs[26] = 0x0000a3a3;
	KT_EXPECT_EQ(t, forced_sig, 0);
	const unsigned long frame = (sp - 32 - sf_size) & ~7UL;
	const unsigned long sc = frame + sf_sc;
	KT_EXPECT_EQ(t, regs.regs[29], (u32)frame);
	KT_EXPECT_EQ(t, regs.regs[4], (u32)SIGUSR1);
	KT_EXPECT_EQ(t, regs.regs[5], 0u);
	KT_EXPECT_EQ(t, regs.regs[6], (u32)sc);
	KT_EXPECT_EQ(t, regs.regs[31], (u32)fake_vdso);
	KT_EXPECT_EQ(t, regs.regs[25], handler);
	KT_EXPECT_EQ(t, regs.cp0_epc, handler);
	KT_EXPECT_EQ(t, regs.regs[0], 0u);

	expect_sigcontext(t, env, sc, interrupted);
	KT_EXPECT_EQ(t, env.word(sc + sc_used_math), 1u);
	int bad = 0;
	for (int i = 0; i < 32; i++)
		bad += env.dword(sc + sc_fpregs + 8 * i) != fpu.fpr[i];
	KT_EXPECT_EQ(t, bad, 0);
	KT_EXPECT_EQ(t, env.word(sc + sc_fcsr), fpu.fcsr);
	if (cpu_has_dsp_now()) {
		for (int i = 0; i < 6; i++)
			KT_EXPECT_EQ(t, env.word(sc + sc_acc + 4 * i), dsp.dspr[i]);
		KT_EXPECT_EQ(t, env.word(sc + sc_dspctl), dsp.dspcontrol);
	}
	KT_EXPECT(t, mask_is(env, frame + sf_mask, before));
	/* The handler runs with its own mask and its signal blocked. */
	KT_EXPECT(t, sigismember(&current->blocked, SIGUSR1) && sigismember(&current->blocked, SIGUSR2));

	/* The handler changes registers, FP and DSP state; sigreturn puts back the frame's. */
	pt_regs after = regs;
	for (int i = 1; i < 32; i++)
		after.regs[i] ^= 0xffff0000u;
	after.regs[29] = (u32)frame;
	after.hi = after.lo = 0;
	after.cp0_epc = (u32)fake_vdso + 4;
	memset(&current->thread.fpu, 0x77, sizeof(current->thread.fpu));
	if (cpu_has_dsp_now()) {
		static const mips_dsp_state other = {};
		__restore_dsp(&other);
	}
	do_sigreturn(&after);
	KT_EXPECT_EQ(t, forced_sig, 0);
	KT_EXPECT(t, regs_equal(after, interrupted));
	KT_EXPECT(t, !memcmp(current->thread.fpu.fpr, fpu.fpr, sizeof(fpu.fpr)));
	KT_EXPECT_EQ(t, current->thread.fpu.fcsr, fpu.fcsr);
	KT_EXPECT(t, current->flags & PF_USED_MATH);
	KT_EXPECT(t, !memcmp(&current->blocked, &before, sizeof(before)));
	KT_EXPECT(t, current->restart_block.fn == do_no_restart_syscall);
	if (cpu_has_dsp_now()) {
		mips_dsp_state now;
		__save_dsp(&now);
		KT_EXPECT(t, !memcmp(&now, &dsp, sizeof(dsp)));
	}
}

KTEST(o32_frame, siginfo_frame_goes_on_the_alternate_stack_and_rt_sigreturn_restores_it, KTEST_STAGE_LATE)
{
	frame_env env;
	KT_ASSERT(t, env.ready());
	/* The alternate stack is the first page; the interrupted sp is on the second. */
	current->sas_ss_sp = ustack;
	current->sas_ss_size = PAGE_SIZE;
	const unsigned long sp = ustack + ustack_size - 0x40;
	pt_regs regs = user_regs(sp);
	current->flags &= ~PF_USED_MATH;
	env.queue_sigusr1(SA_SIGINFO | SA_ONSTACK, 41);
	const sigset_t before = current->blocked;

	do_signal(&regs);

	KT_EXPECT_EQ(t, forced_sig, 0);
	const unsigned long frame = (ustack + PAGE_SIZE - rt_size) & ~7UL;
	KT_EXPECT_EQ(t, regs.regs[29], (u32)frame);
	KT_EXPECT_EQ(t, regs.regs[4], (u32)SIGUSR1);
	KT_EXPECT_EQ(t, regs.regs[5], (u32)(frame + rt_info));
	KT_EXPECT_EQ(t, regs.regs[6], (u32)(frame + rt_uc));
	KT_EXPECT_EQ(t, regs.regs[31], (u32)(fake_vdso + 8));
	KT_EXPECT_EQ(t, regs.cp0_epc, handler);
	KT_EXPECT_EQ(t, env.word(frame + rt_info), (u32)SIGUSR1);
	KT_EXPECT_EQ(t, env.word(frame + rt_info + 4), (u32)SI_QUEUE);
	KT_EXPECT_EQ(t, env.word(frame + rt_uc), 0u);
	KT_EXPECT_EQ(t, env.word(frame + rt_uc + 4), 0u);
	KT_EXPECT_EQ(t, env.word(frame + rt_stack), (u32)ustack);
	KT_EXPECT_EQ(t, env.word(frame + rt_stack + 4), (u32)PAGE_SIZE);
	KT_EXPECT_EQ(t, env.word(frame + rt_stack + 8), 0u);	/* sp was not on it */
	expect_sigcontext(t, env, frame + rt_sc, user_regs(sp));
	/* Without FP use the FP area is not touched. */
	KT_EXPECT_EQ(t, env.word(frame + rt_sc + sc_used_math), 0u);
	KT_EXPECT_EQ(t, env.word(frame + rt_sc + sc_fpregs), stack_fill);
	KT_EXPECT_EQ(t, env.word(frame + rt_sc + sc_fcsr), stack_fill);
	KT_EXPECT(t, mask_is(env, frame + rt_mask, before));

	/* A second signal while on the alternate stack nests below the interrupted sp. */
	pt_regs nested = user_regs(frame - 0x10);
	env.queue_sigusr1(SA_SIGINFO | SA_ONSTACK, 42);
	do_signal(&nested);
	KT_EXPECT_EQ(t, nested.regs[29], (u32)((frame - 0x10 - 32 - rt_size) & ~7UL));
	KT_EXPECT_EQ(t, env.word(nested.regs[29] + rt_stack + 8), (u32)SS_ONSTACK);

	/*
	 * The handler made FP state, and its frame asks for another alternate
	 * stack: rt_sigreturn drops the first and installs the second.
	 */
	current->flags |= PF_USED_MATH;
	env.set_word(frame + rt_stack + 4, 2 * PAGE_SIZE);
	pt_regs after = regs;
	after.regs[29] = (u32)frame;
	after.regs[2] = 0xdead;
	do_rt_sigreturn(&after);
	KT_EXPECT_EQ(t, forced_sig, 0);
	KT_EXPECT(t, regs_equal(after, user_regs(sp)));
	KT_EXPECT(t, !(current->flags & PF_USED_MATH));
	KT_EXPECT(t, !memcmp(&current->blocked, &before, sizeof(before)));
	KT_EXPECT_EQ(t, current->sas_ss_sp, ustack);
	KT_EXPECT_EQ(t, current->sas_ss_size, 2 * PAGE_SIZE);
}

KTEST(o32_frame, interrupted_system_calls_restart_as_the_handler_allows, KTEST_STAGE_LATE)
{
	frame_env env;
	KT_ASSERT(t, env.ready());
	constexpr u32 nr = 4003, epc = 0x00400800;
	enum { none, plain, restarting };
	static const struct {
		u32 err;
		int handler;
		u32 v0, a3, pc;
	} cases[] = {
		{ ERESTARTSYS, none, nr, 0xa3a3, epc - 4 },
		{ ERESTARTSYS, plain, EINTR, 1, epc },
		{ ERESTARTSYS, restarting, nr, 0xa3a3, epc - 4 },
		{ ERESTARTNOINTR, none, nr, 0xa3a3, epc - 4 },
		{ ERESTARTNOINTR, plain, nr, 0xa3a3, epc - 4 },
		{ ERESTARTNOHAND, none, nr, 0xa3a3, epc - 4 },
		{ ERESTARTNOHAND, restarting, EINTR, 1, epc },
		{ ERESTART_RESTARTBLOCK, none, 4253, 0xa3a3, epc - 4 },
		{ ERESTART_RESTARTBLOCK, restarting, EINTR, 1, epc },
		{ EINTR, none, EINTR, 1, epc },
		{ EINTR, plain, EINTR, 1, epc },
	};
	const unsigned long sp = ustack + ustack_size - 0x40;
	for (const auto &c : cases) {
		pt_regs regs = user_regs(sp);
		fail_syscall(&regs, nr, c.err);
		u32 v0, a3, pc;
		if (c.handler == none) {
			do_signal(&regs);
			v0 = regs.regs[2], a3 = regs.regs[7], pc = regs.cp0_epc;
		} else {
			env.queue_sigusr1(c.handler == restarting ? SA_RESTART : 0, 0);
			do_signal(&regs);
			const unsigned long sc = regs.regs[29] + sf_sc;
			v0 = env.word(sc + sc_regs + 8 * 2);
			a3 = env.word(sc + sc_regs + 8 * 7);
			pc = env.word(sc + sc_pc);
			sigset_t open = current->blocked;
			sigdelset(&open, SIGUSR1);
			set_current_blocked(&open);
		}
		if (v0 != c.v0 || a3 != c.a3 || pc != c.pc || regs.regs[0])
			ktest_fail(t, __FILE__, __LINE__, "error %u, handler %d: v0 %u a3 %#x pc %#x r0 %u", c.err,
				   c.handler, v0, a3, pc, regs.regs[0]);
	}
	/* Not a failed call (r0 is 0): a result that looks like a restart code is left alone. */
	pt_regs regs = user_regs(sp);
	regs.regs[2] = ERESTARTSYS;
	do_signal(&regs);
	KT_EXPECT_EQ(t, regs.regs[2], (u32)ERESTARTSYS);
	KT_EXPECT_EQ(t, regs.cp0_epc, epc);
	KT_EXPECT_EQ(t, forced_sig, 0);
}

KTEST(o32_frame, corrupt_frames_raise_sigsegv_and_pending_fp_exceptions_sigfpe, KTEST_STAGE_LATE)
{
	frame_env env;
	KT_ASSERT(t, env.ready());
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;

	/* Frames that would reach the end of user space. */
	static const struct {
		void (*ret)(struct pt_regs *);
		u32 sp;
	} beyond[] = {
		{ do_sigreturn, 0x7ffffd88 },
		{ do_rt_sigreturn, 0x7ffffcf0 },
		{ do_sigreturn, 0xfffffff8 },
	};
	for (const auto &b : beyond) {
		pt_regs regs = user_regs(b.sp);
		const pt_regs orig = regs;
		forced_sig = 0;
		b.ret(&regs);
		KT_EXPECT_EQ(t, forced_sig, SIGSEGV);
		KT_EXPECT(t, regs_equal(regs, orig));
	}

	/* A frame whose FCSR has an enabled exception pending, and the unimplemented bit. */
	const unsigned long sp = ustack + ustack_size - 0x40;
	pt_regs regs = user_regs(sp);
	current->flags |= PF_USED_MATH;
	fill_fpu();
	env.queue_sigusr1(0, 0);
	do_signal(&regs);
	const unsigned long sc = regs.regs[29] + sf_sc;
	constexpr u32 enable_v = 1u << 11, cause_v = 1u << 16, cause_z = 1u << 15, unimpl = 1u << 17;
	const u32 fcsr = 0x01000000 | enable_v | cause_v | cause_z | unimpl;
	env.set_word(sc + sc_fcsr, fcsr);
	forced_sig = 0;
	do_sigreturn(&regs);
	KT_EXPECT_EQ(t, forced_sig, SIGFPE);
	/* Only the enabled cause and the unimplemented bit go; the disabled cause stays. */
	const u32 left = fcsr & ~(cause_v | unimpl);
	KT_EXPECT_EQ(t, env.word(sc + sc_fcsr), left);
	KT_EXPECT_EQ(t, current->thread.fpu.fcsr, left);
	KT_EXPECT(t, regs_equal(regs, user_regs(sp)));
}

namespace {

/*
 * One mapped page, then a page that faults: a frame built from an sp
 * just above the hole's start lands in it.  Interrupts are off while the
 * fault vectors are installed, so only the frame code runs here.
 */
void frame_cannot_be_written_or_read(struct ktest *t, frame_env &env)
{
	constexpr unsigned long win = 0x2c000000;
	ktest_fault_window fw(win, env.kstack, 1);
	const unsigned int faults = ktest_fault_count;
	struct ksignal ksig = {};
	ksig.sig = SIGUSR1;
	ksig.ka.sa_handler = reinterpret_cast<void (*)(int)>(handler);
	ksig.info.si_signo = SIGUSR1;
	sigset_t set = current->blocked;
	static const struct {
		int (*setup)(unsigned long, struct ksignal *, struct pt_regs *, sigset_t *);
		unsigned long sp;
	} unwritable[] = {
		{ setup_frame, win + 2 * PAGE_SIZE - 0x20 },		/* wholly in the hole */
		{ setup_rt_frame, win + PAGE_SIZE + 0x100 },		/* starts mapped, ends in the hole */
	};
	for (const auto &u : unwritable) {
		pt_regs regs = user_regs(u.sp);
		const pt_regs orig = regs;
		KT_EXPECT_EQ(t, u.setup(fake_vdso, &ksig, &regs, &set), -EFAULT);
		KT_EXPECT(t, regs_equal(regs, orig));
	}

	/* sigreturn from a frame in the hole. */
	pt_regs regs = user_regs(win + PAGE_SIZE + 0x200);
	const pt_regs orig = regs;
	forced_sig = 0;
	do_sigreturn(&regs);
	KT_EXPECT_EQ(t, forced_sig, SIGSEGV);
	KT_EXPECT(t, regs_equal(regs, orig));
	KT_EXPECT(t, ktest_fault_count > faults);
}

} // namespace

KTEST(o32_frame, unwritable_or_unreadable_stack_fails_without_changing_registers, KTEST_STAGE_LATE)
{
	frame_env env;
	KT_ASSERT(t, env.ready());
	/*
	 * The fault vectors go in and out through a moment under BEV, when an
	 * interrupt would be taken by the boot vectors: interrupts are off
	 * from before the window is made until after it is gone.
	 */
	unsigned long flags;
	local_irq_save(flags);
	frame_cannot_be_written_or_read(t, env);
	local_irq_restore(flags);
}

namespace {

/* The free-range method exec would choose: the hint when it is free, else the highest free range. */
unsigned long test_unmapped_area(struct file *, unsigned long addr, unsigned long len, unsigned long,
				 unsigned long)
	__no_thread_safety_because("called from arch_setup_additional_pages under mmap_sem")
{
	if (addr && addr <= TASK_SIZE - len) {
		struct vm_area_struct *vma = find_vma(current->mm, addr);
		if (!vma || addr + len <= vma->vm_start)
			return addr;
	}
	struct vm_unmapped_area_info info = {
		.flags = VM_UNMAPPED_AREA_TOPDOWN,
		.length = len,
		.low_limit = PAGE_SIZE,
		.high_limit = TASK_SIZE,
		.align_mask = 0,
		.align_offset = 0,
	};
	return vm_unmapped_area(&info);
}

} // namespace

namespace {

/* The first mapping of the page in mm: its flags, name, and the trampolines; then a second one elsewhere. */
void check_vdso_mapping(struct ktest *t, struct mm_struct *mm, struct vm_area_struct *vma)
	__no_thread_safety_because("the caller holds mm->mmap_sem for writing")
{
	KT_EXPECT_EQ(t, vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC),
		     VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC);
	KT_EXPECT_STREQ(t, arch_vma_name(vma), "[vdso]");
	KT_EXPECT_EQ(t, mm->total_vm, 1UL);

	const u32 *words = static_cast<const u32 *>(page_address(*static_cast<struct page **>(vma->vm_private_data)));
	KT_EXPECT_EQ(t, words[0], 0x24021017u);
	KT_EXPECT_EQ(t, words[1], 0x0000000cu);
	KT_EXPECT_EQ(t, words[2], 0x24021061u);
	KT_EXPECT_EQ(t, words[3], 0x0000000cu);
	int nonzero = 0;
	for (unsigned long i = 4; i < PAGE_SIZE / 4; i++)
		nonzero += words[i] != 0;
	KT_EXPECT_EQ(t, nonzero, 0);

	/* The fixed address taken: another free page, and only that one is named. */
	KT_EXPECT_EQ(t, arch_setup_additional_pages(nullptr, 0), 0);
	KT_EXPECT(t, mm->context.vdso != VDSO_BASE_HINT && mm->context.vdso < TASK_SIZE);
	struct vm_area_struct *second = find_vma(mm, mm->context.vdso);
	KT_EXPECT(t, second && second->vm_start == mm->context.vdso);
	if (!second)
		return;
	KT_EXPECT(t, arch_vma_name(vma) == nullptr);
	KT_EXPECT_STREQ(t, arch_vma_name(second), "[vdso]");
}

} // namespace

KTEST(o32_frame, return_page_is_mapped_below_the_stack_top_and_holds_both_trampolines, KTEST_STAGE_LATE)
{
	struct mm_struct *mm = mm_alloc();
	KT_ASSERT(t, mm);
	mm->get_unmapped_area = test_unmapped_area;
	unsigned int saved_flags = current->flags;
	current->flags &= ~0x00400000u;	/* no randomisation: the address is the fixed one */
	use_mm(mm);
	down_write(&mm->mmap_sem);
	KT_EXPECT_EQ(t, arch_setup_additional_pages(nullptr, 0), 0);
	KT_EXPECT_EQ(t, mm->context.vdso, VDSO_BASE_HINT);
	struct vm_area_struct *vma = find_vma(mm, VDSO_BASE_HINT);
	const bool mapped = vma && vma->vm_start == VDSO_BASE_HINT && vma->vm_end == VDSO_BASE_HINT + PAGE_SIZE;
	KT_EXPECT(t, mapped);
	if (mapped)
		check_vdso_mapping(t, mm, vma);
	up_write(&mm->mmap_sem);
	unuse_mm(mm);
	current->flags = saved_flags;
	mmput(mm);
}
