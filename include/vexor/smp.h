/*
 * The number of the CPU that runs the caller: the cpu field of the
 * current thread_info, which the start-up and bring-up code fill in.
 * Without preemption disabled the answer may be stale at once; callers
 * that need it to stay true use get_cpu/put_cpu.  Also the cross-CPU
 * function call.
 */
#pragma once

#include <vexor/llist.h>
#include <vexor/preempt.h>

#if defined(VEXOR_HOST_TEST)
/* Host tests supply the CPU their thread pretends to run on. */
#ifdef __cplusplus
extern "C" {
#endif
unsigned int raw_smp_processor_id(void);
#ifdef __cplusplus
}
#endif
#else
#include <asm/thread_info.h>

static __always_inline unsigned int raw_smp_processor_id(void)
{
	return current_thread_info()->cpu;
}
#endif

#define smp_processor_id() raw_smp_processor_id()

struct cpumask;
typedef void (*smp_call_func_t)(void *info);

#ifdef __cplusplus
extern "C" {
#endif

/* Runs func(info) on every online CPU of mask; wait: until all are done. */
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);

/* Number of usable CPU ids is nr_cpu_ids (cpumask.h); CPUs to start at boot. */
extern unsigned int setup_max_cpus;

/* Flags of a call record: in use, and released only after the function returned. */
#define CSD_FLAG_LOCK        0x01u
#define CSD_FLAG_SYNCHRONOUS 0x02u

/* One queued cross-CPU call. */
struct call_single_data {
	struct llist_node llist;
	smp_call_func_t func;
	void *info;
	unsigned int flags;
};

[[nodiscard]] int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
[[nodiscard]] int smp_call_function_single_async(int cpu, struct call_single_data *csd);
[[nodiscard]] int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
int smp_call_function(smp_call_func_t func, void *info, int wait);
int on_each_cpu(smp_call_func_t func, void *info, int wait);
/* on_each_cpu_mask over the online CPUs for which cond_func holds. */
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
		      gfp_t gfp_flags);
void kick_all_cpus_sync(void);
void wake_up_all_idle_cpus(void);
/* The IPI handler's entry for the call-function action. */
void generic_smp_call_function_single_interrupt(void);
void call_function_init(void);
void smp_init(void);
void setup_nr_cpu_ids(void);
void arch_disable_smp_support(void);

#ifdef __cplusplus
}
#endif

#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()
