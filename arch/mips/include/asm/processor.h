/*
 * The processor part of every task: the registers saved at a context switch,
 * the FP and DSP contexts, the watch points, the last fault, the signal ABI
 * record; the stack-frame helpers (KSTK_*, task_pt_regs) and cpu_relax.
 * The THREAD_* byte offsets are for the switch code in assembly and are
 * checked against the structure.  Relies on asm/stackframe.h, asm/ptrace.h
 * and asm/watch.h.
 */
#pragma once

#include <asm/stackframe.h>

/* Byte offsets within struct thread_struct, for r4k_switch.S. */
#define THREAD_REG16		0
#define THREAD_REG17		4
#define THREAD_REG18		8
#define THREAD_REG19		12
#define THREAD_REG20		16
#define THREAD_REG21		20
#define THREAD_REG22		24
#define THREAD_REG23		28
#define THREAD_REG29		32
#define THREAD_REG30		36
#define THREAD_REG31		40
#define THREAD_STATUS		44
#define THREAD_FPU		48
#define THREAD_FPR(n)		(THREAD_FPU + 8 * (n))
#define THREAD_FCSR		(THREAD_FPU + 256)

/* Space above a task's user frame at the top of its kernel stack. */
#define KSTK_TOP_GAP		32

/* Fill of every FP register slot of a task that first uses FP without an FPU. */
#define FPR_SNAN_FILL		0x7ff800007ff80000ULL

#ifndef __ASSEMBLY__
#include <vexor/types.h>
#include <asm/ptrace.h>
#include <asm/watch.h>

struct task_struct;
struct mips_abi;

/* The FP registers (even slots only in FR=0 mode) and FCSR of a thread. */
struct fpu_context {
	u64 fpr[32];
	u32 fcsr;
};

/* DSP accumulators 1-3 (hi1, lo1, hi2, lo2, hi3, lo3) and DSPControl. */
struct mips_dsp_state {
	u32 dspr[6];
	u32 dspcontrol;
};

struct thread_struct {
	/* Callee-saved registers, sp, fp and ra at the switch. */
	u32 reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23;
	u32 reg29, reg30, reg31;
	u32 cp0_status;			/* Status of the switched-out kernel context */
	struct fpu_context fpu;
	struct mips_dsp_state dsp;
	struct mips3264_watch_reg_state watch;
	u32 cp0_baduaddr;		/* last faulting user address */
	u32 error_code;			/* of the last trap */
	const struct mips_abi *abi;	/* signal-frame builders */
	u32 cp0_badvaddr;		/* address of the last bad user access */
};

#ifdef __cplusplus
#include <stddef.h>
static_assert(offsetof(thread_struct, reg16) == THREAD_REG16);
static_assert(offsetof(thread_struct, reg23) == THREAD_REG23);
static_assert(offsetof(thread_struct, reg29) == THREAD_REG29);
static_assert(offsetof(thread_struct, reg30) == THREAD_REG30);
static_assert(offsetof(thread_struct, reg31) == THREAD_REG31);
static_assert(offsetof(thread_struct, cp0_status) == THREAD_STATUS);
static_assert(offsetof(thread_struct, fpu) == THREAD_FPU);
static_assert(offsetof(thread_struct, fpu.fpr[2]) == THREAD_FPR(2));
static_assert(offsetof(thread_struct, fpu.fcsr) == THREAD_FCSR);
#endif

/* The user frame of the task whose kernel stack begins at stack. */
#define __stack_pt_regs(stack)							\
	((struct pt_regs *)((unsigned long)(stack) + THREAD_SIZE -		\
			    KSTK_TOP_GAP) - 1)
/* task_stack_page() comes with the task record (vexor/sched.h). */
#define task_pt_regs(tsk)	__stack_pt_regs(task_stack_page(tsk))
#define KSTK_EIP(tsk)		(task_pt_regs(tsk)->cp0_epc)
#define KSTK_ESP(tsk)		(task_pt_regs(tsk)->regs[29])
#define KSTK_STATUS(tsk)	(task_pt_regs(tsk)->cp0_status)

static inline void cpu_relax(void)
{
	__asm__ __volatile__("" ::: "memory");
}

#define PR_FP_MODE_FR	(1u << 0)	/* 64-bit FP registers */
#define PR_FP_MODE_FRE	(1u << 1)	/* 32-bit single accesses to odd registers emulated */

#ifdef __cplusplus
extern "C" {
#endif

int copy_thread(unsigned long clone_flags, unsigned long usp_or_fn, unsigned long arg,
		struct task_struct *p);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
unsigned long thread_saved_pc(struct task_struct *tsk);
unsigned long get_wchan(struct task_struct *p);
void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp);
void exit_thread(void);
void flush_thread(void);
unsigned long arch_align_stack(unsigned long sp);

/*
 * The FP register mode of a whole process (the process-control call):
 * PR_FP_MODE_FR for 64-bit registers, with PR_FP_MODE_FRE the hybrid mode.
 * Set: 0, or -EOPNOTSUPP for a mode this CPU cannot give (nothing changes).
 * Process context; may sleep while other threads of the group are switched.
 */
[[nodiscard]] int mips_set_process_fp_mode(struct task_struct *task, unsigned int value);
int mips_get_process_fp_mode(struct task_struct *task);

#ifdef __cplusplus
}
#endif
#endif /* !__ASSEMBLY__ */
