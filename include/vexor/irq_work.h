/*
 * Irq-work: asking, from any context (also where no lock may be taken),
 * for a small function to run soon in hard-interrupt context on a given
 * CPU.  This processor has no self-interrupt for it: work queued on the
 * current CPU runs from the next tick or cross-CPU call interrupt; work for
 * the other CPU sends it the cross-CPU call interrupt.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/llist.h>
#include <vexor/types.h>

/* flags, changed only atomically. */
#define IRQ_WORK_PENDING 0x1u	/* queued, not yet started */
#define IRQ_WORK_BUSY    0x2u	/* queued or running */
#define IRQ_WORK_FLAGS   (IRQ_WORK_PENDING | IRQ_WORK_BUSY)
#define IRQ_WORK_LAZY    0x4u	/* set by the user: the tick will do, no interrupt */

/* An item, owned by its user; the pending bit keeps it on at most one list. */
struct irq_work {
	u32 flags;
	struct llist_node llnode;
	void (*func)(struct irq_work *work);
};

#ifdef __cplusplus
extern "C" {
#endif

/* False when the item was already pending. */
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
/* Interrupts disabled: runs this CPU's ordinary items, then its lazy ones. */
void irq_work_run(void);
/* From the tick, interrupts disabled. */
void irq_work_tick(void);
/* True while this CPU holds queued items: the tick must keep running. */
bool irq_work_needs_cpu(void);
/* Spins until the item's function is not running. */
void irq_work_sync(struct irq_work *work);
/* The platform's self-interrupt hook: nothing on this processor. */
void arch_irq_work_raise(void);

#ifdef __cplusplus
}
#endif

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	work->flags = 0;
	work->llnode.next = nullptr;
	work->func = func;
}
