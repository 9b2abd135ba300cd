/*
 * Lazy FPU ownership of the current task.  A task's FP register mode
 * (thread flags 27 and 28) decides Status.FR and Config5.FRE; this system
 * runs FR=1 only in hybrid mode, so a task in plain 64-bit mode never gets
 * the hardware FPU and its FP instructions go to the emulator.  Also the
 * switch of a whole process's FP register mode (the process-control call).
 * Relies on the task record and thread groups (vexor/sched.h, signal.h)
 * and r4k_switch.S's register routines.
 */
#include <vexor/sched.h>
#include <vexor/preempt.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/mm_types.h>
#include <vexor/signal.h>
#include <vexor/spinlock.h>
#include <vexor/smp.h>
#include <asm/barrier.h>
#include <asm/fpu.h>
#include <asm/processor.h>
#include <asm/mipsregs.h>

namespace {

constexpr unsigned int st0_fr = 1u << 26;
constexpr unsigned int config5_fre = 1u << 8;
constexpr u32 fpir_f64 = 1u << 22;

unsigned int read_c0_config5() { return __read_32bit_c0_register(16, 5); }
void write_c0_config5(unsigned int v) { __write_32bit_c0_register(16, 5, v); }

const cpuinfo_mips &this_cpu()
{
	unsigned int cpu = current_thread_info()->cpu;
	return cpu_data[cpu < NR_CPU_DATA ? cpu : 0];
}

bool has_fre() { return this_cpu().options & MIPS_CPU_FRE; }

fpu_mode current_fpu_mode()
{
	if (test_ti_thread_flag(current_thread_info(), TIF_HYBRID_FPREGS))
		return FPU_HYBRID;
	if (test_ti_thread_flag(current_thread_info(), TIF_32BIT_FPREGS))
		return FPU_32BIT;
	return FPU_64BIT;
}

/* Enables the FPU in the current task's mode and makes the task its owner. */
int take_fpu()
{
	fpu_mode mode = current_fpu_mode();
	switch (mode) {
	case FPU_64BIT:
		return FPU_MODE_FAIL;
	case FPU_HYBRID:
		if (!has_fre())
			return FPU_MODE_FAIL;
		write_c0_config5(read_c0_config5() | config5_fre);
		ehb();
		break;
	case FPU_32BIT:
		if (has_fre()) {
			write_c0_config5(read_c0_config5() & ~config5_fre);
			ehb();
		}
		break;
	}

	unsigned int fr = mode == FPU_HYBRID ? st0_fr : 0;
	write_c0_status((read_c0_status() & ~st0_fr) | ST0_CU1 | fr);
	ehb();
	unsigned int status = read_c0_status();
	if ((status & st0_fr) != fr) {
		/* This FPU cannot change FR. */
		write_c0_status(status & ~ST0_CU1);
		ehb();
		return FPU_MODE_FAIL;
	}

	pt_regs *regs = task_pt_regs(current);
	regs->cp0_status = (regs->cp0_status & ~st0_fr) | ST0_CU1 | fr;
	set_ti_thread_flag(current_thread_info(), TIF_USEDFPU);
	return 0;
}

/* Called with the group's siglock held: is t on another CPU right now? */
bool running_elsewhere(const struct task_struct *t)
{
	return __atomic_load_n(&t->on_cpu, __ATOMIC_RELAXED) && task_cpu(t) != raw_smp_processor_id();
}

unsigned long switch_count(const struct task_struct *t)
{
	return __atomic_load_n(&t->nvcsw, __ATOMIC_RELAXED) + __atomic_load_n(&t->nivcsw, __ATOMIC_RELAXED);
}

/*
 * Waits until every other thread of task's group that runs on another CPU
 * has been switched out once, so none still runs in the old mode with the
 * FPU live.  A thread that is not running already left its FPU context in
 * its thread state: waiting for it would hang on a sleeping thread.
 * Called with sighand->siglock held and interrupts off; drops and retakes
 * it while waiting.
 */
void wait_for_group_switch(struct task_struct *task, struct sighand_struct *sighand) __requires(sighand->siglock)
{
	struct task_struct *t;
restart:
	list_for_each_entry(t, &task->signal->thread_head, thread_node) {
		if (t == current || !running_elsewhere(t))
			continue;
		unsigned long seen = switch_count(t);
		get_task_struct(t);
		do {
			spin_unlock_irq(&sighand->siglock);
			_cond_resched();
			spin_lock_irq(&sighand->siglock);
		} while (!list_empty(&t->thread_node) && running_elsewhere(t) && switch_count(t) == seen);
		bool gone = list_empty(&t->thread_node);
		put_task_struct(t);
		/* An exited thread no longer links the walk: start it again. */
		if (gone)
			goto restart;
	}
}

} // namespace

extern "C" {

int mips_set_process_fp_mode(struct task_struct *task, unsigned int value)
{
	const cpuinfo_mips &c = this_cpu();
	bool fpu = c.options & MIPS_CPU_FPU;

	if (value & ~(PR_FP_MODE_FR | PR_FP_MODE_FRE))
		return -EOPNOTSUPP;
	if ((value & PR_FP_MODE_FR) && fpu && !(c.fpu_id & fpir_f64))
		return -EOPNOTSUPP;
	if ((value & PR_FP_MODE_FRE) && fpu && !(c.options & MIPS_CPU_FRE))
		return -EOPNOTSUPP;
	if (!(value & PR_FP_MODE_FR) && fpu && (c.isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)))
		return -EOPNOTSUPP;

	/* The caller's own live registers go to its thread state in the old mode. */
	if (task->signal == current->signal)
		lose_fpu(1);

	struct mm_struct *mm = task->mm;
	if (mm) {
		atomic_set(&mm->context.fp_mode_switching, 1);
		smp_mb();
	}

	struct sighand_struct *sighand = task->sighand;
	if (sighand) {
		spin_lock_irq(&sighand->siglock);
		if (num_online_cpus() > 1)
			wait_for_group_switch(task, sighand);

		struct task_struct *t;
		list_for_each_entry(t, &task->signal->thread_head, thread_node) {
			struct thread_info *ti = task_thread_info(t);
			if (value & PR_FP_MODE_FR) {
				clear_ti_thread_flag(ti, TIF_32BIT_FPREGS);
			} else {
				set_ti_thread_flag(ti, TIF_32BIT_FPREGS);
				clear_ti_thread_flag(ti, TIF_MSA_CTX_LIVE);
			}
			if (value & PR_FP_MODE_FRE)
				set_ti_thread_flag(ti, TIF_HYBRID_FPREGS);
			else
				clear_ti_thread_flag(ti, TIF_HYBRID_FPREGS);
		}
		spin_unlock_irq(&sighand->siglock);
	}

	if (mm) {
		smp_mb();
		atomic_set(&mm->context.fp_mode_switching, 0);
	}
	return 0;
}

int mips_get_process_fp_mode(struct task_struct *task)
{
	const struct thread_info *ti = task_thread_info(task);
	int value = 0;

	if (!test_ti_thread_flag(ti, TIF_32BIT_FPREGS))
		value |= PR_FP_MODE_FR;
	if (test_ti_thread_flag(ti, TIF_HYBRID_FPREGS))
		value |= PR_FP_MODE_FRE;
	return value;
}

int own_fpu_inatomic(int restore)
{
	if (!raw_cpu_has_fpu() || test_ti_thread_flag(current_thread_info(), TIF_USEDFPU))
		return 0;
	int ret = take_fpu();
	if (ret)
		return ret;
	if (restore)
		_restore_fp(current);
	return 0;
}

int own_fpu(int restore)
{
	preempt_disable();
	int ret = own_fpu_inatomic(restore);
	preempt_enable();
	return ret;
}

int init_fpu(void)
{
	struct task_struct *tsk = current;
	if (raw_cpu_has_fpu()) {
		int ret = take_fpu();
		if (ret)
			return ret;
		if (has_fre()) {
			/* FRE would trap the odd single-register writes of the fill. */
			unsigned int config5 = read_c0_config5();
			write_c0_config5(config5 & ~config5_fre);
			ehb();
			_init_fpu(tsk->thread.fpu.fcsr);
			write_c0_config5(config5);
			ehb();
		} else {
			_init_fpu(tsk->thread.fpu.fcsr);
		}
	} else {
		for (u64 &r : tsk->thread.fpu.fpr)
			r = FPR_SNAN_FILL;
	}
	tsk->flags |= PF_USED_MATH;
	return 0;
}

void lose_fpu_inatomic(int save)
{
	struct task_struct *tsk = current;
	if (is_fpu_owner()) {
		if (save)
			_save_fp(tsk);
		write_c0_status(read_c0_status() & ~ST0_CU1);
		ehb();
	}
	task_pt_regs(tsk)->cp0_status &= ~ST0_CU1;
	clear_ti_thread_flag(current_thread_info(), TIF_USEDFPU);
}

void lose_fpu(int save)
{
	preempt_disable();
	lose_fpu_inatomic(save);
	preempt_enable();
}

} // extern "C"
