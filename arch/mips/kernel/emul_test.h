/*
 * Fixtures shared by the tests of branch evaluation and unaligned-access
 * emulation: catching the signals the emulators send, supplying the
 * task's saved FCSR, putting the thread's flags, address limit and the
 * unaligned action back afterwards, and setting the live DSPControl.
 */
#pragma once

#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <vexor/irqflags.h>
#include <vexor/sched.h>
#include <vexor/signal.h>

namespace emul_test {

/* Records every signal sent while it lives; puts the task's saved FCSR back (tests set it). */
struct signals {
	static inline int last;
	static inline int count;
	u32 saved_fcsr = current->thread.fpu.fcsr;

	signals()
	{
		last = count = 0;
		current->thread.fpu.fcsr = 0;
		ktest_force_sig_hook = record;
	}
	~signals()
	{
		ktest_force_sig_hook = nullptr;
		current->thread.fpu.fcsr = saved_fcsr;
	}
	static void record(int sig, struct task_struct *) { last = sig, count++; }
};

/* Puts back what a test changes in the thread and the emulation's settings. */
struct thread_state {
	thread_info *ti = current_thread_info();
	unsigned long flags = ti->flags, addr_limit = ti->addr_limit;
	u32 action = unaligned_action;
	cpuinfo_mips &cpu = cpu_data[ti->cpu < NR_CPU_DATA ? ti->cpu : 0];
	u32 ases = cpu.ases, isa_level = cpu.isa_level;

	~thread_state()
	{
		ti->flags = flags;
		ti->addr_limit = addr_limit;
		unaligned_action = action;
		cpu.ases = ases;
		cpu.isa_level = isa_level;
	}
	void fixade(bool on)
	{
		if (on)
			ti->flags |= 1ul << TIF_FIXADE;
		else
			ti->flags &= ~(1ul << TIF_FIXADE);
	}
	bool has_dsp() const { return ases & MIPS_ASE_DSP; }
};

/* Sets the DSPControl position field (with DSP instructions enabled for the write). */
inline void set_dsp_pos(u32 pos)
{
	unsigned long flags;
	local_irq_save(flags);
	u32 status = read_c0_status();
	write_c0_status(status | 0x01000000);
	ehb();
	__asm__ __volatile__(".set\tpush\n\t.set\tdsp\n\twrdsp\t%0, 0x01\n\t.set\tpop" : : "r"(pos));
	write_c0_status(status);
	ehb();
	local_irq_restore(flags);
}

constexpr u32 status_user = 0x10;	/* saved Status of a frame from user mode */

} // namespace emul_test
