/*
 * Lazy FPU ownership of the current task.  A task's FP register mode
 * (thread flags 27 and 28) decides Status.FR and Config5.FRE; this system
 * runs FR=1 only in hybrid mode, so a task in plain 64-bit mode never gets
 * the hardware FPU and its FP instructions go to the emulator.  Relies on
 * the task record (vexor/sched.h) and r4k_switch.S's register routines.
 */
#include <vexor/sched.h>
#include <vexor/preempt.h>
#include <asm/fpu.h>
#include <asm/processor.h>
#include <asm/mipsregs.h>

namespace {

constexpr unsigned int st0_fr = 1u << 26;
constexpr unsigned int config5_fre = 1u << 8;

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

} // namespace

extern "C" {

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
