/*
 * The descriptor table: a fixed array of NR_IRQS descriptors indexed by
 * interrupt number, the map of numbers in use (guarded by sparse_irq_lock),
 * the per-CPU interrupt counts (a per-CPU counter per line), the lock of a descriptor by number and the
 * boot set-up.  Descriptors are never freed; allocating a number only marks
 * it used.  Relies on the flow handlers and chips of chip.cpp for defaults.
 */
#include "internals.h"

#include <vexor/bitmap.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kernel_stat.h>
#include <vexor/mutex.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#if !defined(VEXOR_HOST_TEST)
#include <asm/thread_info.h>
#endif

extern "C" {

int nr_irqs = NR_IRQS;
struct irq_desc irq_desc[NR_IRQS];
struct cpumask irq_default_affinity;
DEFINE_PER_CPU(struct kernel_stat, kstat);
DEFINE_MUTEX(sparse_irq_lock);

} // extern "C"

namespace {

/* The numbers in use. Guarded by sparse_irq_lock; read unlocked by irq_get_next_irq. */
DECLARE_BITMAP(allocated_irqs, NR_IRQS);

/* Per-CPU-devid lines keep their per-CPU enabled mask here: the table never grows. */
struct cpumask percpu_enabled_masks[NR_IRQS];

} // namespace

extern "C" {

unsigned int irq_this_cpu(void)
{
#if defined(VEXOR_HOST_TEST)
	return raw_smp_processor_id();
#else
	return current_thread_info()->cpu;
#endif
}

__weak unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	return from;
}

__weak int arch_probe_nr_irqs(void)
{
	return 0;
}

__weak int arch_early_irq_init(void)
{
	return 0;
}

void desc_set_defaults(unsigned int irq, struct irq_desc *desc, struct module *owner)
{
	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.irq = irq;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_data = nullptr;
	desc->irq_data.handler_data = nullptr;
	desc->irq_data.msi_desc = nullptr;
	irq_settings_clear(desc, IRQ_MODIFY_MASK);
	irqd_set(desc, LINE_DISABLED);
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->name = nullptr;
	desc->owner = owner;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, cpu_possible_mask))
			*per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
	desc->irq_data.affinity = irq_default_affinity;
}

int early_irq_init(void)
{
	cpumask_clear(&irq_default_affinity);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		cpumask_set_cpu(cpu, &irq_default_affinity);
	printk(KERN_INFO "NR_IRQS:%d\n", NR_IRQS);
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *desc = &irq_desc[i];
		desc->kstat_irqs = alloc_percpu(unsigned int);
		BUG_ON(!desc->kstat_irqs);
		cpumask_clear(&desc->irq_data.affinity);
		raw_spin_lock_init(&desc->lock);
		init_waitqueue_head(&desc->wait_for_threads);
		desc_set_defaults(i, desc, nullptr);
	}
	return arch_early_irq_init();
}

struct irq_desc *irq_to_desc(unsigned int irq)
{
	return irq < NR_IRQS ? &irq_desc[irq] : nullptr;
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : nullptr;
}

int generic_handle_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	generic_handle_irq_desc(irq, desc);
	return 0;
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
	__no_thread_safety_because("returns with the lock of the descriptor it returns, which has no name at the call")
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	if (check) {
		bool want_percpu = check == IRQ_GET_DESC_CHECK_PERCPU;
		if (want_percpu != irq_desc_is_percpu_devid(desc))
			return nullptr;
	}
	if (bus && desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
	__no_thread_safety_because("drops the lock __irq_get_desc_lock returned with, unnamed at its callers")
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, void *owner)
{
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if (from > static_cast<unsigned int>(irq))
			return -EINVAL;
		from = static_cast<unsigned int>(irq);
	} else {
		from = arch_dynirq_lower_bound(from);
	}

	mutex_lock(&sparse_irq_lock);
	unsigned long start = bitmap_find_next_zero_area_off(allocated_irqs, NR_IRQS, from, cnt, 0, 0);
	int ret;
	if (irq >= 0 && start != static_cast<unsigned long>(irq)) {
		ret = -EEXIST;
	} else if (start + cnt > static_cast<unsigned long>(nr_irqs)) {
		ret = -ENOMEM;
	} else {
		bitmap_set(allocated_irqs, static_cast<unsigned int>(start), cnt);
		ret = static_cast<int>(start);
	}
	mutex_unlock(&sparse_irq_lock);
	if (ret < 0)
		return ret;
	for (unsigned int i = 0; i < cnt; i++)
		irq_desc[start + i].owner = static_cast<struct module *>(owner);
	return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= static_cast<unsigned int>(nr_irqs) || cnt > static_cast<unsigned int>(nr_irqs) - from)
		return;
	for (unsigned int i = 0; i < cnt; i++) {
		struct irq_desc *desc = &irq_desc[from + i];
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		desc_set_defaults(from + i, desc, nullptr);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
	mutex_lock(&sparse_irq_lock);
	bitmap_clear(allocated_irqs, from, cnt);
	mutex_unlock(&sparse_irq_lock);
}

void irq_mark_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	mutex_lock(&sparse_irq_lock);
	bitmap_set(allocated_irqs, irq, 1);
	mutex_unlock(&sparse_irq_lock);
}

unsigned int irq_get_next_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return NR_IRQS;
	return static_cast<unsigned int>(find_next_bit(allocated_irqs, NR_IRQS, irq));
}

int irq_set_percpu_devid(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	cpumask_clear(&percpu_enabled_masks[irq]);
	desc->percpu_enabled = &percpu_enabled_masks[irq];
	irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PERCPU_DEVID);
	return 0;
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc)
		kstat_incr_irqs_this_cpu(irq, desc);
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || cpu < 0 || cpu >= NR_CPUS)
		return 0;
	return __atomic_load_n(per_cpu_ptr(desc->kstat_irqs, cpu), __ATOMIC_RELAXED);
}

unsigned int kstat_irqs(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return 0;
	unsigned int sum = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, cpu_possible_mask))
			sum += __atomic_load_n(per_cpu_ptr(desc->kstat_irqs, cpu), __ATOMIC_RELAXED);
	return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	return kstat_irqs(irq);
}

void kstat_incr_irqs_this_cpu(unsigned int, struct irq_desc *desc)
{
	unsigned int cpu = irq_this_cpu();
	(*per_cpu_ptr(desc->kstat_irqs, cpu))++;
	per_cpu(kstat, cpu).irqs_sum++;
}

} // extern "C"
