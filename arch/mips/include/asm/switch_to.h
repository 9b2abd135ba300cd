/*
 * The processor's switch step around resume(): what the scheduler's
 * context switch runs immediately before resume (switch_to) and, in the
 * new task's context before interrupts come back on, after it
 * (finish_arch_switch).  Both run with the run-queue lock held and
 * interrupts off.  Relies on the task record (vexor/sched.h, included by
 * the user) and the DSP and CP0 accessors below.
 */
#pragma once

#include <vexor/types.h>
#include <asm/bitops.h>
#include <asm/cpu.h>
#include <asm/cpu-info.h>
#include <asm/fpu.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* Saves prev's switch registers (and FPU context if fp_save), continues as next; returns prev. */
struct task_struct *resume(struct task_struct *prev, struct task_struct *next,
			   struct thread_info *next_ti, s32 fp_save);

/* The software load-linked flag, for processors that cannot clear their own. */
extern int ll_bit;

#ifdef __cplusplus
}
#endif

static inline const struct cpuinfo_mips &switch_cpu_data_of(unsigned int cpu)
{
	return cpu_data[cpu < NR_CPU_DATA ? cpu : 0];
}

static inline const struct cpuinfo_mips &switch_cpu_data(void)
{
	return switch_cpu_data_of(current_thread_info()->cpu);
}

static inline bool cpu_has_dsp_now(void)
{
	return switch_cpu_data().ases & MIPS_ASE_DSP;
}

/* DSP accumulators 1-3 and DSPControl to / from a thread state. */
static inline void __save_dsp(struct mips_dsp_state *d)
{
	__asm__ __volatile__(".set push\n\t.set dsp\n\t"
			     "mfhi %0, $ac1\n\tmflo %1, $ac1\n\t"
			     "mfhi %2, $ac2\n\tmflo %3, $ac2\n\t"
			     "mfhi %4, $ac3\n\tmflo %5, $ac3\n\t"
			     "rddsp %6, 0x3ff\n\t.set pop"
			     : "=r"(d->dspr[0]), "=r"(d->dspr[1]), "=r"(d->dspr[2]),
			       "=r"(d->dspr[3]), "=r"(d->dspr[4]), "=r"(d->dspr[5]),
			       "=r"(d->dspcontrol));
}

static inline void __restore_dsp(const struct mips_dsp_state *d)
{
	__asm__ __volatile__(".set push\n\t.set dsp\n\t"
			     "mthi %0, $ac1\n\tmtlo %1, $ac1\n\t"
			     "mthi %2, $ac2\n\tmtlo %3, $ac2\n\t"
			     "mthi %4, $ac3\n\tmtlo %5, $ac3\n\t"
			     "wrdsp %6, 0x3ff\n\t.set pop"
			     :: "r"(d->dspr[0]), "r"(d->dspr[1]), "r"(d->dspr[2]),
			        "r"(d->dspr[3]), "r"(d->dspr[4]), "r"(d->dspr[5]),
			        "r"(d->dspcontrol));
}

/*
 * Drops a load-linked reservation so that prev's SC cannot succeed in next.
 * Only Release 5 and later cores can write their LL flag, so the software
 * flag is laid out as the straight path.
 */
static inline void __clear_ll_bit(const struct cpuinfo_mips &c)
{
	if (__builtin_expect((c.options & MIPS_CPU_RW_LLB) != 0, 0))
		__write_32bit_c0_register(17, 0, 0);	/* LLAddr */
	else
		ll_bit = 0;
}

/*
 * The FPU save mode of prev, taking its used-FPU and used-vector-unit
 * flags.  Only prev's own CPU sets these bits, so one plain read finds
 * the usual case (neither set) and the atomic clears follow a positive
 * test only.
 */
static inline s32 __switch_fp_save(struct thread_info *ti)
{
	const unsigned long used = (1UL << TIF_USEDFPU) | (1UL << TIF_USEDMSA);
	if (__builtin_expect(!(*(const volatile unsigned long *)&ti->flags & used), 1))
		return FP_SAVE_NONE;
	s32 fpsave = FP_SAVE_NONE;
	if (test_bit(TIF_USEDFPU, &ti->flags) && test_and_clear_bit(TIF_USEDFPU, &ti->flags))
		fpsave = FP_SAVE_SCALAR;
	if (test_bit(TIF_USEDMSA, &ti->flags))
		test_and_clear_bit(TIF_USEDMSA, &ti->flags);
	return fpsave;
}

/*
 * The switch with the running CPU's data c and prev's thread_info prev_ti
 * (the caller has both at hand already).
 */
#define switch_to_with(prev, prev_ti, next, last, c)				\
do {										\
	const struct cpuinfo_mips &__c = (c);					\
	if (__c.ases & MIPS_ASE_DSP)						\
		__save_dsp(&(prev)->thread.dsp);				\
	__clear_ll_bit(__c);							\
	s32 __fpsave = __switch_fp_save(prev_ti);				\
	(last) = resume(prev, next, task_thread_info(next), __fpsave);		\
} while (0)

#define switch_to(prev, next, last) switch_to_with(prev, task_thread_info(prev), next, last, switch_cpu_data())

/*
 * In the new task's context, with the running CPU's data c: its DSP state,
 * its thread pointer for RDHWR and its watch points, if it has any.
 */
#define finish_arch_switch_with(prev, c)					\
do {										\
	const struct cpuinfo_mips &__c = (c);					\
	if (__c.ases & MIPS_ASE_DSP)						\
		__restore_dsp(&current->thread.dsp);				\
	if (__c.options & MIPS_CPU_ULRI)					\
		__write_32bit_c0_register(4, 2, current_thread_info()->tp_value); \
	/* A tracer's watch points take effect only while their task runs. */	\
	if (__builtin_expect((current_thread_info()->flags >> TIF_LOAD_WATCH) & 1, 0)) \
		mips_install_watch_registers(&current->thread.watch);		\
} while (0)

#define finish_arch_switch(prev) finish_arch_switch_with(prev, switch_cpu_data())
