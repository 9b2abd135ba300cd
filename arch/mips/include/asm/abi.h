/*
 * The signal ABI of a task (thread_struct::abi): the two frame builders,
 * where their return trampolines lie in the signal-return page, and the
 * number of the restart system call; o32 is the only one (mips_abi).
 * Also the signal work of the return to user mode and the sigreturn
 * calls, which take the caller's exception frame itself.
 */
#pragma once

#include <vexor/sched.h>
#include <asm/sigcontext.h>
#include <asm/uaccess.h>

struct ksignal;
struct pt_regs;

struct mips_abi {
	/* Build a frame for ksig on the user stack of regs; 0 or -EFAULT (regs then unchanged). */
	int (*setup_frame)(unsigned long trampoline, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set);
	unsigned long signal_return_offset;
	int (*setup_rt_frame)(unsigned long trampoline, struct ksignal *ksig, struct pt_regs *regs,
			      sigset_t *set);
	unsigned long rt_signal_return_offset;
	unsigned int restart;
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct mips_abi mips_abi;

/*
 * The pending work of the return to user mode (entry.S), with interrupts
 * off on entry; enables them.  do_signal delivers one signal, or settles
 * the restart of an interrupted system call when none is to be handled.
 */
void do_notify_resume(struct pt_regs *regs, void *unused, unsigned long thread_info_flags);
void do_signal(struct pt_regs *regs);

/* The user address of a new frame of frame_size bytes for ksig. */
unsigned long get_sigframe(struct ksignal *ksig, struct pt_regs *regs, unsigned long frame_size);
int setup_frame(unsigned long trampoline, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set);
int setup_rt_frame(unsigned long trampoline, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set);
/* Negative error, 0, or a signal to raise once the context is back (SIGFPE). */
int restore_sigcontext(struct pt_regs *regs, user_ptr<sigcontext> sc);

/*
 * Calls 4119 and 4193: sys_sigreturn and sys_rt_sigreturn
 * (scall32-o32.S) hand the caller's frame to these, which give it back
 * from the signal frame at its sp; a bad frame forces SIGSEGV.
 */
void do_sigreturn(struct pt_regs *regs);
void do_rt_sigreturn(struct pt_regs *regs);

#ifdef __cplusplus
}
#endif
