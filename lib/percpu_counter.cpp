/*
 * Per-CPU counters.  The fast path adds to this CPU's delta with
 * interrupts off and takes no lock; once the delta would reach the batch
 * (either sign) the whole of it goes into the total under the counter's
 * lock.  So each online CPU holds back less than batch, which is what
 * lets __percpu_counter_compare answer from the total alone when the
 * limit is further away than batch x online CPUs.
 *
 * Deltas of offline CPUs are not summed: the hot-plug notifier folds a
 * dead CPU's delta into the total of every counter, all of which sit on
 * percpu_counters for that.  The notifier also keeps the default batch at
 * max(32, 2 x online CPUs).
 */
#include <vexor/percpu_counter.h>

#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>
#include <vexor/notifier.h>
#include <vexor/percpu.h>
#include <vexor/preempt.h>

namespace {

LIST_HEAD(percpu_counters);
DEFINE_RAW_SPINLOCK(percpu_counters_lock);

void compute_batch_value(void)
{
	int nr = static_cast<int>(num_online_cpus());
	percpu_counter_batch = max(32, nr * 2);
}

} // namespace

extern "C" {

int percpu_counter_batch = 32;

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	unsigned long flags;
	unsigned int cpu;
	raw_spin_lock_irqsave(&fbc->lock, flags);
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

/*
 * Preemption is off so that the delta read and the fold work on one CPU;
 * the delta itself is changed with interrupts off, since an interrupt on
 * this CPU may add to the same counter.
 */
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	preempt_disable();
	s32 *delta = this_cpu_ptr(fbc->counters);
	unsigned long flags;
	local_irq_save(flags);
	s64 count = *delta + amount;
	if (count >= batch || count <= -batch) {
		raw_spin_lock(&fbc->lock);
		fbc->count += count;
		*delta -= static_cast<s32>(count - amount);
		raw_spin_unlock(&fbc->lock);
	} else {
		*delta = static_cast<s32>(count);
	}
	local_irq_restore(flags);
	preempt_enable();
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	unsigned long flags;
	unsigned int cpu;
	raw_spin_lock_irqsave(&fbc->lock, flags);
	s64 ret = fbc->count;
	for_each_online_cpu(cpu)
		ret += *per_cpu_ptr(fbc->counters, cpu);
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
	return ret;
}

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, struct lock_class_key *key)
{
	raw_spin_lock_init(&fbc->lock);
	fbc->count = amount;
	fbc->counters = alloc_percpu_gfp(s32, gfp);
	if (!fbc->counters)
		return -ENOMEM;

	unsigned long flags;
	INIT_LIST_HEAD(&fbc->list);
	raw_spin_lock_irqsave(&percpu_counters_lock, flags);
	list_add(&fbc->list, &percpu_counters);
	raw_spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

void percpu_counter_destroy(struct percpu_counter *fbc)
{
	if (!fbc->counters)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&percpu_counters_lock, flags);
	list_del(&fbc->list);
	raw_spin_unlock_irqrestore(&percpu_counters_lock, flags);
	free_percpu(fbc->counters);
	fbc->counters = nullptr;
}

/* Compares with rhs; the exact sum is computed only when the total is within the drift bound. */
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);
	s64 diff = count - rhs;
	if ((diff < 0 ? -diff : diff) > static_cast<s64>(batch) * num_online_cpus())
		return count > rhs ? 1 : -1;
	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

/* Folds a dead CPU's deltas into the totals; every event recomputes the batch. */
int percpu_counter_hotcpu_callback(struct notifier *nb, unsigned long action, void *hcpu)
{
	compute_batch_value();
	if ((action & ~CPU_TASKS_FROZEN) != CPU_DEAD)
		return NOTIFY_OK;

	unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
	struct percpu_counter *fbc;
	unsigned long list_flags;
	raw_spin_lock_irqsave(&percpu_counters_lock, list_flags);
	list_for_each_entry(fbc, &percpu_counters, list) {
		unsigned long flags;
		raw_spin_lock_irqsave(&fbc->lock, flags);
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
		raw_spin_unlock_irqrestore(&fbc->lock, flags);
	}
	raw_spin_unlock_irqrestore(&percpu_counters_lock, list_flags);
	return NOTIFY_OK;
}

} // extern "C"

namespace {

struct notifier percpu_counter_nb = {
	.callback = percpu_counter_hotcpu_callback,
	.next = nullptr,
	.priority = 0,
};

int percpu_counter_startup(void)
{
	compute_batch_value();
	register_cpu_notifier(&percpu_counter_nb);
	return 0;
}

} // namespace

device_initcall(percpu_counter_startup);
