/*
 * Lazy ownership of the floating-point unit by the current task: taking
 * it (own_fpu), the first FP use (init_fpu), giving it up (lose_fpu), and
 * the routines that move the registers between the live FPU and a thread
 * state or a user sigcontext (r4k_switch.S).  Whether a CPU has an FPU is
 * cpu_data's MIPS_CPU_FPU option.  Relies on the task record (vexor/sched.h).
 */
#pragma once

#include <vexor/types.h>
#include <asm/cpu.h>
#include <asm/cpu-info.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

/* Task flag: the task has used FP, its thread state holds an FP context. */
#define PF_USED_MATH		0x00002000u

/* fp_save selector of resume(): what of the old task's FPU state is live. */
#define FP_SAVE_NONE		0
#define FP_SAVE_SCALAR		1

/* FP register modes of a task (from thread flags 27 and 28). */
enum fpu_mode {
	FPU_32BIT = 0,		/* FR=0 */
	FPU_64BIT,		/* FR=1 without FRE: never run on the hardware */
	FPU_HYBRID,		/* FR=1 with FRE */
};

/* Result of taking the FPU when the task's mode cannot run on it. */
#define FPU_MODE_FAIL		8	/* SIGFPE */

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

void _save_fp(struct task_struct *tsk);
void _restore_fp(struct task_struct *tsk);
void _init_fpu(unsigned int fcsr);
/* sc: a sigcontext in user memory; the accesses are fault-handled. */
[[nodiscard]] int _save_fp_context(user_ptr<> sc);
[[nodiscard]] int _restore_fp_context(user_ptr<> sc);

/*
 * For the current task, with preemption disabled.  own_fpu_inatomic:
 * become the owner and (restore) load the saved context; 0 or
 * FPU_MODE_FAIL.  init_fpu: the first FP use; 0 or FPU_MODE_FAIL.
 * lose_fpu_inatomic: (save) store the live registers, then give the FPU
 * up; the registers keep their values.  own_fpu and lose_fpu disable
 * preemption themselves.
 */
[[nodiscard]] int own_fpu_inatomic(int restore);
[[nodiscard]] int own_fpu(int restore);
[[nodiscard]] int init_fpu(void);
void lose_fpu_inatomic(int save);
void lose_fpu(int save);

#ifdef __cplusplus
}
#endif

static inline bool raw_cpu_has_fpu(void)
{
	unsigned int cpu = current_thread_info()->cpu;
	return cpu_data[cpu < NR_CPU_DATA ? cpu : 0].options & MIPS_CPU_FPU;
}

static inline bool is_fpu_owner(void)
{
	return raw_cpu_has_fpu() && ((current_thread_info()->flags >> TIF_USEDFPU) & 1);
}
