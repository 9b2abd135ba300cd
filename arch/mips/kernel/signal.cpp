/*
 * Signal delivery on the o32 ABI, the processor's side.  On the way back
 * to user mode with a signal pending, do_signal decides what becomes of
 * an interrupted system call, builds the classic frame (sigframe) or, for
 * SA_SIGINFO handlers, the rt_sigframe on the user stack and points the
 * registers at the handler; the handler returns into the trampolines of
 * the signal-return page (vdso.cpp), whose sigreturn and rt_sigreturn
 * calls put the interrupted context back from the frame.  Which signal
 * comes, the masks, the siginfo and the alternate-stack record are the
 * generic signal code's.  Also the o32 sigaction and sigsuspend.
 *
 * Everything runs in the task itself.  The FP context moves with page
 * faults disabled, so a fault comes back at once; the frame is then
 * touched with faults enabled and the move is tried again.
 */
#include <asm/abi.h>
#include <asm/fpu.h>
#include <asm/sigcontext.h>
#include <asm/switch_to.h>
#include <asm/ucontext.h>
#include <asm/uaccess.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/mm_types.h>
#include <vexor/preempt.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/task_work.h>
#include <vexor/uaccess.h>
#include <stddef.h>

namespace {

/* The o32 sigaction record: flags, handler, four mask words of which the first counts. */
struct o32_sigaction {
	u32 sa_flags;
	u32 sa_handler;
	u32 sa_mask[4];
};
static_assert(sizeof(o32_sigaction) == 24);

/* The classic frame: the handler's argument-save area, the context and the mask to restore. */
struct sigframe {
	u32 sf_ass[4];
	u32 sf_pad[2];
	struct sigcontext sf_sc;
	u32 sf_mask[4];
};
static_assert(sizeof(sigframe) == 632);
static_assert(offsetof(sigframe, sf_sc) == 24 && offsetof(sigframe, sf_mask) == 616);

/* The SA_SIGINFO frame: the argument-save area, the siginfo and the ucontext. */
struct rt_sigframe {
	u32 rs_ass[4];
	u32 rs_pad[2];
	siginfo_t rs_info;
	struct ucontext rs_uc;
};
static_assert(sizeof(rt_sigframe) == 784);
static_assert(offsetof(rt_sigframe, rs_info) == 24 && offsetof(rt_sigframe, rs_uc) == 152);
static_assert(offsetof(rt_sigframe, rs_uc.uc_mcontext) == 176 && offsetof(rt_sigframe, rs_uc.uc_sigmask) == 768);

static_assert(sizeof(sigset_t) == 16);

constexpr u32 fcsr_enables = 0x00000f80;	/* bits 7-11 */
constexpr u32 fcsr_causes = 0x0001f000;		/* bits 12-16 */
constexpr u32 fcsr_unimplemented = 0x00020000;	/* bit 17: always raises */

/* The user address of a field of a user record. */
template <typename F, typename T>
user_ptr<F> field(user_ptr<T> p, unsigned long offset)
{
	return (p.template cast<char>() + offset).template cast<F>();
}

#define SC_FIELD(sc, type, member) field<type>(sc, offsetof(sigcontext, member))

/* Both put and get: 0, or -EFAULT when a byte of the range could not be moved. */
template <typename T>
int put(user_ptr<T> to, const void *from, unsigned long n)
{
	return copy_to_user(to, from, n) ? -EFAULT : 0;
}

template <typename T>
int get(void *to, user_ptr<T> from, unsigned long n)
{
	return copy_from_user(to, from, n) ? -EFAULT : 0;
}

int copy_fp_to_sigcontext(user_ptr<sigcontext> sc)
{
	const fpu_context &fpu = current->thread.fpu;
	int err = put(SC_FIELD(sc, u64, sc_fpregs), fpu.fpr, sizeof(fpu.fpr));
	err |= put(SC_FIELD(sc, u32, sc_fpc_csr), &fpu.fcsr, sizeof(fpu.fcsr));
	return err;
}

int copy_fp_from_sigcontext(user_ptr<sigcontext> sc)
{
	fpu_context fpu;
	if (get(fpu.fpr, SC_FIELD(sc, u64, sc_fpregs), sizeof(fpu.fpr)) ||
	    get(&fpu.fcsr, SC_FIELD(sc, u32, sc_fpc_csr), sizeof(fpu.fcsr)))
		return -EFAULT;
	current->thread.fpu = fpu;
	return 0;
}

/* The live FPU when this CPU has one, else the thread state. */
int smp_save_fp_context(user_ptr<sigcontext> sc)
{
	return raw_cpu_has_fpu() ? _save_fp_context(sc.cast<void>()) : copy_fp_to_sigcontext(sc);
}

int smp_restore_fp_context(user_ptr<sigcontext> sc)
{
	return raw_cpu_has_fpu() ? _restore_fp_context(sc.cast<void>()) : copy_fp_from_sigcontext(sc);
}

/* Set by signal_setup. */
constinit int (*save_fp_context)(user_ptr<sigcontext> sc) = nullptr;
constinit int (*restore_fp_context)(user_ptr<sigcontext> sc) = nullptr;

/* The live registers when the task owns this CPU's FPU, else its thread state. */
int save_fp_into(user_ptr<sigcontext> sc)
{
	pagefault_disable();
	preempt_disable();
	int err = is_fpu_owner() ? save_fp_context(sc) : copy_fp_to_sigcontext(sc);
	preempt_enable();
	pagefault_enable();
	return err;
}

int restore_fp_from(user_ptr<sigcontext> sc)
{
	pagefault_disable();
	preempt_disable();
	int err = is_fpu_owner() ? restore_fp_context(sc) : copy_fp_from_sigcontext(sc);
	preempt_enable();
	pagefault_enable();
	return err;
}

int save_fp_to_frame(user_ptr<sigcontext> sc)
{
	for (;;) {
		if (!save_fp_into(sc))
			return 0;
		/* Fault the frame's FP area in and try again, unless it cannot be written at all. */
		const u64 zero64 = 0;
		const u32 zero32 = 0;
		if (put(SC_FIELD(sc, u64, sc_fpregs[0]), &zero64, 8) ||
		    put(SC_FIELD(sc, u64, sc_fpregs[31]), &zero64, 8) ||
		    put(SC_FIELD(sc, u32, sc_fpc_csr), &zero32, 4))
			return -EFAULT;
	}
}

int restore_fp_from_frame(user_ptr<sigcontext> sc)
{
	for (;;) {
		if (!restore_fp_from(sc))
			return 0;
		u64 v64;
		u32 v32;
		if (get(&v64, SC_FIELD(sc, u64, sc_fpregs[0]), 8) || get(&v64, SC_FIELD(sc, u64, sc_fpregs[31]), 8) ||
		    get(&v32, SC_FIELD(sc, u32, sc_fpc_csr), 4))
			return -EFAULT;
	}
}

/*
 * Enabled FP exceptions still pending in the frame's FCSR would trap at
 * once in the restored context: clear them there and raise SIGFPE instead.
 */
int take_pending_fpe(user_ptr<sigcontext> sc, bool *sigfpe)
{
	u32 fcsr;
	if (get(&fcsr, SC_FIELD(sc, u32, sc_fpc_csr), 4))
		return -EFAULT;
	u32 pending = (fcsr & fcsr_causes & ((fcsr & fcsr_enables) << 5)) | (fcsr & fcsr_unimplemented);
	if (!pending)
		return 0;
	*sigfpe = true;
	fcsr &= ~pending;
	return put(SC_FIELD(sc, u32, sc_fpc_csr), &fcsr, 4);
}

/* Where the user registers go in a sigcontext: PC and r0-r31, contiguous. */
struct sc_regs {
	u64 pc;
	u64 regs[32];
};
static_assert(offsetof(sigcontext, sc_regs) == offsetof(sigcontext, sc_pc) + 8);

struct sc_dsp_acc {
	u32 acc[6];
};

int setup_sigcontext(struct pt_regs *regs, user_ptr<sigcontext> sc)
{
	sc_regs r;
	r.pc = regs->cp0_epc;
	r.regs[0] = 0;
	for (int i = 1; i < 32; i++)
		r.regs[i] = regs->regs[i];
	int err = put(SC_FIELD(sc, sc_regs, sc_pc), &r, sizeof(r));
	const u64 hilo[2] = { regs->hi, regs->lo };
	err |= put(SC_FIELD(sc, u64, sc_mdhi), hilo, sizeof(hilo));

	if (cpu_has_dsp_now()) {
		mips_dsp_state dsp;
		preempt_disable();
		__save_dsp(&dsp);
		preempt_enable();
		err |= put(SC_FIELD(sc, sc_dsp_acc, sc_hi1), dsp.dspr, sizeof(dsp.dspr));
		err |= put(SC_FIELD(sc, u32, sc_dsp), &dsp.dspcontrol, 4);
	}

	const u32 used_math = (current->flags & PF_USED_MATH) ? 1 : 0;
	err |= put(SC_FIELD(sc, u32, sc_used_math), &used_math, 4);
	if (used_math)
		err |= save_fp_to_frame(sc);
	return err ? -EFAULT : 0;
}

} // namespace

extern "C" {

int restore_sigcontext(struct pt_regs *regs, user_ptr<sigcontext> sc)
{
	/* A restart call after this one must not resume what the handler interrupted. */
	current->restart_block.fn = do_no_restart_syscall;

	sc_regs r;
	u64 hilo[2];
	int err = get(&r, SC_FIELD(sc, sc_regs, sc_pc), sizeof(r));
	err |= get(hilo, SC_FIELD(sc, u64, sc_mdhi), sizeof(hilo));
	mips_dsp_state dsp;
	const bool dsp_now = cpu_has_dsp_now();
	if (dsp_now) {
		err |= get(dsp.dspr, SC_FIELD(sc, sc_dsp_acc, sc_hi1), sizeof(dsp.dspr));
		err |= get(&dsp.dspcontrol, SC_FIELD(sc, u32, sc_dsp), 4);
	}
	u32 used_math = 0;
	err |= get(&used_math, SC_FIELD(sc, u32, sc_used_math), 4);
	if (err)
		return -EFAULT;

	regs->cp0_epc = (u32)r.pc;
	for (int i = 1; i < 32; i++)
		regs->regs[i] = (u32)r.regs[i];
	regs->hi = (u32)hilo[0];
	regs->lo = (u32)hilo[1];
	if (dsp_now) {
		preempt_disable();
		__restore_dsp(&dsp);
		preempt_enable();
	}

	if (!used_math) {
		/* The handler's FP state, if it made one, goes. */
		current->flags &= ~PF_USED_MATH;
		lose_fpu(0);
		return 0;
	}
	current->flags |= PF_USED_MATH;
	bool sigfpe = false;
	err = take_pending_fpe(sc, &sigfpe);
	if (!err)
		err = restore_fp_from_frame(sc);
	if (err)
		return err;
	return sigfpe ? SIGFPE : 0;
}

unsigned long get_sigframe(struct ksignal *ksig, struct pt_regs *regs, unsigned long frame_size)
{
	unsigned long sp = regs->regs[29] - 32;
	if ((ksig->ka.sa_flags & SA_ONSTACK) && current->sas_ss_size && !on_sig_stack(sp))
		sp = current->sas_ss_sp + current->sas_ss_size;
	return (sp - frame_size) & ~7UL;
}

int setup_frame(unsigned long trampoline, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set)
{
	auto frame = user_ptr<sigframe>(get_sigframe(ksig, regs, sizeof(sigframe)));
	if (!access_ok(frame, sizeof(sigframe)))
		return -EFAULT;
	auto sc = field<sigcontext>(frame, offsetof(sigframe, sf_sc));
	int err = setup_sigcontext(regs, sc);
	err |= put(field<u32>(frame, offsetof(sigframe, sf_mask)), set, sizeof(*set));
	if (err)
		return -EFAULT;

	regs->regs[4] = (u32)ksig->sig;
	regs->regs[5] = 0;
	regs->regs[6] = (u32)sc.uaddr();
	regs->regs[29] = (u32)frame.uaddr();
	regs->regs[31] = (u32)trampoline;
	regs->regs[25] = regs->cp0_epc = (u32) reinterpret_cast<unsigned long>(ksig->ka.sa_handler);
	return 0;
}

int setup_rt_frame(unsigned long trampoline, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set)
{
	auto frame = user_ptr<rt_sigframe>(get_sigframe(ksig, regs, sizeof(rt_sigframe)));
	if (!access_ok(frame, sizeof(rt_sigframe)))
		return -EFAULT;
	auto info = field<siginfo_t>(frame, offsetof(rt_sigframe, rs_info));
	auto uc = field<ucontext>(frame, offsetof(rt_sigframe, rs_uc));
	int err = copy_siginfo_to_user(info, &ksig->info);
	const u32 flags_link[2] = { 0, 0 };
	err |= put(uc, flags_link, sizeof(flags_link));
	err |= __save_altstack(field<void>(uc, offsetof(ucontext, uc_stack)), regs->regs[29]);
	err |= setup_sigcontext(regs, field<sigcontext>(uc, offsetof(ucontext, uc_mcontext)));
	err |= put(field<u32>(uc, offsetof(ucontext, uc_sigmask)), set, sizeof(*set));
	if (err)
		return -EFAULT;

	regs->regs[4] = (u32)ksig->sig;
	regs->regs[5] = (u32)info.uaddr();
	regs->regs[6] = (u32)uc.uaddr();
	regs->regs[29] = (u32)frame.uaddr();
	regs->regs[31] = (u32)trampoline;
	regs->regs[25] = regs->cp0_epc = (u32) reinterpret_cast<unsigned long>(ksig->ka.sa_handler);
	return 0;
}

constinit const struct mips_abi mips_abi = {
	.setup_frame = setup_frame,
	.signal_return_offset = 0,
	.setup_rt_frame = setup_rt_frame,
	.rt_signal_return_offset = 8,
	.restart = 4253,	/* restart_syscall */
};

} // extern "C"

namespace {

const struct mips_abi *task_abi()
{
	/* o32 is the only ABI: a task that has not been through exec has none recorded yet. */
	return current->thread.abi ? current->thread.abi : &mips_abi;
}

/* Re-execute the SYSCALL instruction, as call nr, with the call's original a3. */
void restart_syscall_insn(struct pt_regs *regs, u32 nr)
{
	regs->regs[2] = nr;
	regs->regs[7] = regs->regs[26];
	regs->cp0_epc -= 4;
}

/*
 * What becomes of a failed system call (regs[0] holds its number, v0
 * the positive error) now that ksig's handler runs, or none when null.
 */
void syscall_restart(struct pt_regs *regs, const struct ksignal *ksig, const struct mips_abi *abi)
{
	if (!regs->regs[0])
		return;
	switch (signal_restart_action(-(long)regs->regs[2], ksig)) {
	case RESTART_AGAIN:
		restart_syscall_insn(regs, regs->regs[0]);
		break;
	case RESTART_SYSCALL:
		restart_syscall_insn(regs, abi->restart);
		break;
	case RESTART_EINTR:
		regs->regs[2] = EINTR;
		break;
	default:
		break;
	}
	/* Once decided, a later return to user mode must not decide again. */
	regs->regs[0] = 0;
}

void handle_signal(struct ksignal *ksig, struct pt_regs *regs, const struct mips_abi *abi)
{
	sigset_t *oldset = sigmask_to_save();
	syscall_restart(regs, ksig, abi);
	struct mm_struct *mm = current->mm;
	unsigned long page = mm ? mm->context.vdso : 0;
	int ret;
	if (ksig->ka.sa_flags & SA_SIGINFO)
		ret = abi->setup_rt_frame(page + abi->rt_signal_return_offset, ksig, regs, oldset);
	else
		ret = abi->setup_frame(page + abi->signal_return_offset, ksig, regs, oldset);
	signal_setup_done(ret, ksig, 0);
}

template <typename Frame>
user_ptr<Frame> sigreturn_frame(struct pt_regs *regs)
{
	return user_ptr<Frame>(regs->regs[29]);
}

/* Makes the frame's mask the blocked one; false when it cannot be read. */
bool restore_mask(user_ptr<u32> mask)
{
	sigset_t blocked;
	if (get(&blocked, mask, sizeof(blocked)))
		return false;
	set_current_blocked(&blocked);
	return true;
}

} // namespace

extern "C" {

void do_signal(struct pt_regs *regs)
{
	const struct mips_abi *abi = task_abi();
	struct ksignal ksig;
	if (get_signal(&ksig)) {
		handle_signal(&ksig, regs, abi);
		return;
	}
	syscall_restart(regs, nullptr, abi);
	/* No handler ran: the mask a sigsuspend replaced comes back now. */
	restore_saved_sigmask();
}

void do_notify_resume(struct pt_regs *regs, void *, unsigned long thread_info_flags)
{
	local_irq_enable();
	if (thread_info_flags & (1UL << TIF_SIGPENDING))
		do_signal(regs);
	if (thread_info_flags & (1UL << TIF_NOTIFY_RESUME)) {
		clear_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
		task_work_run();
	}
}

void do_sigreturn(struct pt_regs *regs)
{
	auto frame = sigreturn_frame<sigframe>(regs);
	if (!access_ok(frame, sizeof(sigframe)) || !restore_mask(field<u32>(frame, offsetof(sigframe, sf_mask))))
		goto badframe;
	{
		int sig = restore_sigcontext(regs, field<sigcontext>(frame, offsetof(sigframe, sf_sc)));
		if (sig < 0)
			goto badframe;
		if (sig)
			force_sig(sig, current);
	}
	return;
badframe:
	force_sig(SIGSEGV, current);
}

void do_rt_sigreturn(struct pt_regs *regs)
{
	auto frame = sigreturn_frame<rt_sigframe>(regs);
	auto uc = field<ucontext>(frame, offsetof(rt_sigframe, rs_uc));
	if (!access_ok(frame, sizeof(rt_sigframe)) || !restore_mask(field<u32>(uc, offsetof(ucontext, uc_sigmask))))
		goto badframe;
	{
		int sig = restore_sigcontext(regs, field<sigcontext>(uc, offsetof(ucontext, uc_mcontext)));
		if (sig < 0)
			goto badframe;
		if (sig)
			force_sig(sig, current);
		if (restore_altstack(field<void>(uc, offsetof(ucontext, uc_stack))))
			goto badframe;
	}
	return;
badframe:
	force_sig(SIGSEGV, current);
}

long sys_sigaction(int sig, unsigned long act, unsigned long oact)
{
	struct k_sigaction new_ka, old_ka;
	if (act) {
		o32_sigaction u;
		auto uact = user_ptr<o32_sigaction>(act);
		if (!access_ok(uact, sizeof(u)) || copy_from_user(&u, uact, sizeof(u)))
			return -EFAULT;
		new_ka.sa_handler = reinterpret_cast<void (*)(int)>(u.sa_handler);
		new_ka.sa_flags = u.sa_flags;
		siginitset(&new_ka.sa_mask, u.sa_mask[0]);
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		o32_sigaction u = {
			.sa_flags = old_ka.sa_flags,
			.sa_handler = (u32) reinterpret_cast<unsigned long>(old_ka.sa_handler),
			.sa_mask = { (u32)old_ka.sa_mask.sig[0], 0, 0, 0 },
		};
		auto uoact = user_ptr<o32_sigaction>(oact);
		if (!access_ok(uoact, sizeof(u)) || copy_to_user(uoact, &u, sizeof(u)))
			return -EFAULT;
	}
	return ret;
}

long sys_sigsuspend(unsigned long mask_ptr)
{
	return sys_rt_sigsuspend(mask_ptr, sizeof(sigset_t));
}

static int __init signal_setup(void)
{
	save_fp_context = smp_save_fp_context;
	restore_fp_context = smp_restore_fp_context;
	return 0;
}
arch_initcall(signal_setup);

} // extern "C"
