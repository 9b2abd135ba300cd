/*
 * Cross-CPU function calls: a call record is pushed on the target CPU's
 * lock-free queue and the target is sent the call-function IPI; its IPI
 * handler runs the queued calls in queueing order with interrupts off.
 * A waiting caller spins on the record's locked bit.  Also the CPU-count
 * boot options and the start of the other CPUs at boot (smp_init).
 * Relies on the platform's IPI senders (arch_send_call_function_*), the
 * CPU masks, the CPU notifier chain and cpu_up.
 */
#include <vexor/smp.h>

#include <vexor/bug.h>
#include <vexor/cmdline.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/irq_work.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/smpboot.h>

#include <asm/processor.h>
#include <asm/smp.h>

#include "../init/init_internal.h"

extern "C" {
unsigned int setup_max_cpus = NR_CPUS;
}

namespace {

/* Per-CPU variables: the calls queued for a CPU, and the records a CPU sends its own calls in. */
DEFINE_PER_CPU(llist_head, call_single_queue);
/* A CPU's record for its own calls that do not wait. */
DEFINE_PER_CPU(call_single_data, csd_data);

/* A CPU's records for calls to many CPUs: one per target, and the targets. */
struct call_function_data {
	call_single_data csd[NR_CPUS];
	cpumask mask;
};
DEFINE_PER_CPU(call_function_data, cfd_data);

unsigned int csd_flags(const call_single_data *csd)
{
	return __atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE);
}

void csd_lock_wait(const call_single_data *csd)
{
	while (csd_flags(csd) & CSD_FLAG_LOCK)
		cpu_relax();
}

void csd_lock(call_single_data *csd)
{
	csd_lock_wait(csd);
	__atomic_store_n(&csd->flags, csd->flags | CSD_FLAG_LOCK, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE);
}

void csd_unlock(call_single_data *csd)
{
	WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
	__atomic_store_n(&csd->flags, 0u, __ATOMIC_RELEASE);
}

/* Runs this CPU's queued calls; interrupts must be off. */
void flush_smp_call_function_queue(bool warn_cpu_offline)
{
	WARN_ON(!irqs_disabled());
	unsigned int cpu = smp_processor_id();
	llist_node *entry = llist_del_all(&per_cpu(call_single_queue, cpu));
	entry = llist_reverse_order(entry);

	static bool warned;
	if (warn_cpu_offline && entry && !cpu_online(cpu) && !warned) {
		warned = true;
		WARN(1, "IPI on offline CPU %d\n", cpu);
		for (llist_node *n = entry; n; n = n->next)
			pr_warn("IPI callback %pS sent to offline CPU\n",
				(void *)llist_entry(n, call_single_data, llist)->func);
	}

	while (entry) {
		call_single_data *csd = llist_entry(entry, call_single_data, llist);
		entry = entry->next;   /* the record may be reused once unlocked */
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		if (csd->flags & CSD_FLAG_SYNCHRONOUS) {
			func(info);
			csd_unlock(csd);
		} else {
			csd_unlock(csd);
			func(info);
		}
	}

	/* Work items raised for this CPU from the other one ride on the same IPI. */
	irq_work_run();
}

int generic_exec_single(int cpu, call_single_data *csd, smp_call_func_t func, void *info)
{
	if (cpu == (int)smp_processor_id()) {
		unsigned long flags;
		csd_unlock(csd);
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}
	if (cpu < 0 || (unsigned int)cpu >= nr_cpu_ids || !cpu_online((unsigned int)cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}
	csd->func = func;
	csd->info = info;
	/* A queue that was not empty already has an IPI on its way. */
	if (llist_add(&csd->llist, &per_cpu(call_single_queue, cpu)))
		arch_send_call_function_single_ipi(cpu);
	return 0;
}

bool oops_or_early()
{
	return oops_in_progress || early_boot_irqs_disabled;
}

int __init nosmp(char *)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);

int __init maxcpus(char *str)
{
	int n = 0;
	get_option(&str, &n);
	setup_max_cpus = (unsigned int)(n < 0 ? 0 : n);
	if (setup_max_cpus == 0)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

int __init nrcpus(char *str)
{
	int n = 0;
	get_option(&str, &n);
	if (n > 0 && (unsigned int)n < nr_cpu_ids)
		nr_cpu_ids = (unsigned int)n;
	return 0;
}
early_param("nr_cpus", nrcpus);

void do_nothing(void *) {}

} // namespace

extern "C" {

void generic_smp_call_function_single_interrupt(void)
{
	flush_smp_call_function_queue(true);
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	unsigned int this_cpu = get_cpu();
	WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress);

	call_single_data on_stack = {};
	call_single_data *csd = &on_stack;
	if (!wait) {
		csd = &per_cpu(csd_data, this_cpu);
		csd_lock(csd);
	} else {
		csd->flags = CSD_FLAG_LOCK | CSD_FLAG_SYNCHRONOUS;
	}
	int err = generic_exec_single(cpu, csd, func, info);
	if (wait)
		csd_lock_wait(csd);
	put_cpu();
	return err;
}

int smp_call_function_single_async(int cpu, struct call_single_data *csd)
{
	preempt_disable();
	if (WARN_ON_ONCE(csd->flags & CSD_FLAG_LOCK))
		csd_lock_wait(csd);
	__atomic_store_n(&csd->flags, CSD_FLAG_LOCK, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	int err = generic_exec_single(cpu, csd, csd->func, csd->info);
	preempt_enable();
	return err;
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	unsigned int cpu = get_cpu();
	if (!cpumask_test_cpu(cpu, mask))
		cpu = (unsigned int)cpumask_next_and(-1, mask, cpu_online_mask);
	int ret = smp_call_function_single((int)cpu, func, info, wait);
	put_cpu();
	return ret;
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	unsigned int this_cpu = smp_processor_id();
	WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_or_early());

	unsigned int cpu = (unsigned int)cpumask_next_and(-1, mask, cpu_online_mask);
	if (cpu == this_cpu)
		cpu = (unsigned int)cpumask_next_and((int)cpu, mask, cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		return;
	unsigned int next = (unsigned int)cpumask_next_and((int)cpu, mask, cpu_online_mask);
	if (next == this_cpu)
		next = (unsigned int)cpumask_next_and((int)next, mask, cpu_online_mask);
	if (next >= nr_cpu_ids) {
		/* Fails only for a CPU that went down meanwhile, which is no longer one to call. */
		(void)smp_call_function_single((int)cpu, func, info, wait);
		return;
	}

	call_function_data *cfd = &per_cpu(cfd_data, this_cpu);
	cpumask *targets = &cfd->mask;
	bitmap_and(targets->bits, mask->bits, cpu_online_mask->bits, NR_CPUS);
	cpumask_clear_cpu(this_cpu, targets);
	for_each_cpu(cpu, targets) {
		call_single_data *csd = &cfd->csd[cpu];
		csd_lock(csd);
		if (wait)
			csd->flags |= CSD_FLAG_SYNCHRONOUS;
		csd->func = func;
		csd->info = info;
		llist_add(&csd->llist, &per_cpu(call_single_queue, cpu));
	}
	arch_send_call_function_ipi_mask(targets);
	if (wait)
		for_each_cpu(cpu, targets)
			csd_lock_wait(&cfd->csd[cpu]);
}

int smp_call_function(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait);
	preempt_enable();
	return 0;
}

int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	int ret = smp_call_function(func, info, wait);
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	preempt_enable();
	return ret;
}

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	unsigned int cpu = get_cpu();
	smp_call_function_many(mask, func, info, wait);
	if (cpumask_test_cpu(cpu, mask)) {
		unsigned long flags;
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	}
	put_cpu();
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
		      gfp_t gfp_flags)
{
	if (gfp_flags & __GFP_WAIT)
		(void)_cond_resched();

	struct cpumask cpus;
	cpumask_clear(&cpus);
	unsigned int cpu;
	preempt_disable();
	for_each_online_cpu(cpu)
		if (cond_func((int)cpu, info))
			cpumask_set_cpu(cpu, &cpus);
	on_each_cpu_mask(&cpus, func, info, wait);
	preempt_enable();
}

void kick_all_cpus_sync(void)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus(void)
{
	unsigned int this_cpu = get_cpu();
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != this_cpu)
			wake_up_if_idle((int)cpu);
	put_cpu();
}

void call_function_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		init_llist_head(&per_cpu(call_single_queue, cpu));
}

void smp_init(void)
{
	idle_threads_init();
	unsigned int cpu;
	for_each_present_cpu(cpu) {
		if (num_online_cpus() >= setup_max_cpus)
			break;
		if (!cpu_online(cpu)) {
			int err = cpu_up(cpu);
			if (err)
				pr_err("CPU%u: not started: %d\n", cpu, err);
		}
	}
	pr_info("Brought up %d CPUs\n", num_online_cpus());
	smp_cpus_done(setup_max_cpus);
}

void setup_nr_cpu_ids(void)
{
	nr_cpu_ids = (unsigned int)find_last_bit(cpu_possible_mask->bits, NR_CPUS) + 1;
}

__attribute__((weak)) void arch_disable_smp_support(void) {}

} // extern "C"
