/*
 * Irq-work queues: two lock-free lists per CPU, raised_list for ordinary
 * items and lazy_list for items that may wait for the tick.  Queuing works
 * from any context on either CPU, even while the list is being run; a list
 * is run only by its own CPU with interrupts disabled.  The pending bit
 * guarantees an item is on at most one list; the busy bit lets
 * irq_work_sync wait for a running function.
 *
 * Relies on the lock-free lists (vexor/llist.h), the tick layer's stopped
 * test and the platform's cross-CPU call interrupt.
 */
#include <vexor/bug.h>
#include <vexor/cpumask.h>
#include <vexor/irq_work.h>
#include <vexor/irqflags.h>
#include <vexor/preempt.h>
#include <vexor/smp.h>
#include <vexor/tick.h>
#include <asm/smp.h>

namespace {

/* FIXME: indexed by CPU number until the per-CPU areas hold them. */
llist_head raised_list[NR_CPUS];
llist_head lazy_list[NR_CPUS];

/*
 * Claims an item for queuing: false when it is pending already.  A busy but
 * not pending item (its function runs) can be claimed again and runs once
 * more.
 */
bool irq_work_claim(irq_work *work)
{
	u32 flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
	for (;;) {
		u32 expected = flags;
		if (__atomic_compare_exchange_n(&work->flags, &expected, flags | IRQ_WORK_FLAGS, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return true;
		if (expected & IRQ_WORK_PENDING)
			return false;
		flags = expected;
	}
}

void irq_work_run_list(llist_head *list)
{
	BUG_ON(!irqs_disabled());

	if (llist_empty(list))
		return;

	/* Detached newest first; run in the order queued. */
	llist_node *node = llist_reverse_order(llist_del_all(list));
	while (node) {
		irq_work *work = llist_entry(node, irq_work, llnode);
		node = node->next;

		/* From the cleared pending bit on the item may be queued again. */
		u32 flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
		__atomic_exchange_n(&work->flags, flags, __ATOMIC_SEQ_CST);
		work->func(work);
		/* Re-claimed meanwhile: the flags differ and busy stays set. */
		__atomic_compare_exchange_n(&work->flags, &flags, flags & ~IRQ_WORK_BUSY, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_RELAXED);
	}
}

} // namespace

extern "C" {

void arch_irq_work_raise(void)
{
}

bool irq_work_queue(struct irq_work *work)
{
	if (!irq_work_claim(work))
		return false;

	const unsigned int cpu = smp_processor_id();
	if (__atomic_load_n(&work->flags, __ATOMIC_RELAXED) & IRQ_WORK_LAZY) {
		/* The tick runs lazy items; only a stopped tick needs the interrupt. */
		if (llist_add(&work->llnode, &lazy_list[cpu]) && tick_nohz_tick_stopped())
			arch_irq_work_raise();
	} else {
		if (llist_add(&work->llnode, &raised_list[cpu]))
			arch_irq_work_raise();
	}
	return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	WARN_ON_ONCE(!cpumask_test_cpu(static_cast<unsigned int>(cpu), cpu_online_mask));
	WARN_ON_ONCE(preempt_count() & NMI_MASK);

	if (!irq_work_claim(work))
		return false;
	if (llist_add(&work->llnode, &raised_list[cpu]))
		arch_send_call_function_single_ipi(cpu);
	return true;
}

bool irq_work_needs_cpu(void)
{
	const unsigned int cpu = smp_processor_id();
	if (llist_empty(&raised_list[cpu]) && llist_empty(&lazy_list[cpu]))
		return false;
	WARN_ON_ONCE(!cpumask_test_cpu(cpu, cpu_online_mask));
	return true;
}

void irq_work_run(void)
{
	const unsigned int cpu = smp_processor_id();
	irq_work_run_list(&raised_list[cpu]);
	irq_work_run_list(&lazy_list[cpu]);
}

void irq_work_tick(void)
{
	const unsigned int cpu = smp_processor_id();
	if (!llist_empty(&raised_list[cpu]))
		irq_work_run_list(&raised_list[cpu]);
	irq_work_run_list(&lazy_list[cpu]);
}

void irq_work_sync(struct irq_work *work)
{
	WARN_ON_ONCE(irqs_disabled());
	while (__atomic_load_n(&work->flags, __ATOMIC_ACQUIRE) & IRQ_WORK_BUSY)
		__atomic_signal_fence(__ATOMIC_SEQ_CST);
}

} // extern "C"
