/*
 * Interrupt descriptors: one per interrupt number in a fixed table of
 * NR_IRQS entries that are never freed or moved, the lookups, the per-CPU
 * counts and the entry into a line's flow handler.  Relies on vexor/irq.h
 * for the line data and the chip table.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/cpumask.h>
#include <vexor/spinlock.h>
#include <vexor/wait.h>
#include <vexor/irq.h>

struct irq_affinity_notify;
struct proc_dir_entry;
struct module;

/*
 * One interrupt line.  Locks: (d) the descriptor lock; (a) changed with
 * atomic operations; (c) changed only by its own CPU with interrupts off;
 * (r) by the run of the action chain without the lock, one run at a time
 * while LINE_INPROGRESS is set.
 * The action chain is changed under (d) with interrupts disabled, so a flow
 * handler on the other CPU sees either the old or the new chain.
 */
struct __aligned(32) irq_desc {
	struct irq_common_data irq_common_data;	/* (d) line state word */
	struct irq_data irq_data;		/* (d) */
	unsigned int *kstat_irqs;		/* (c) per-CPU: interrupts handled on each CPU */
	irq_flow_handler_t handle_irq;		/* (d) handle_bad_irq by default */
	struct irqaction *action;		/* (d) chain in registration order */
	unsigned int status_use_accessors;	/* (d) settings word, IRQ_* */
	unsigned int core_internal_state__do_not_mess_with_it; /* (d) IRQS_* */
	unsigned int depth;			/* (d) outstanding disables */
	unsigned int wake_depth;		/* (d) outstanding wake enables */
	unsigned int irq_count;			/* (r), reset under (d): spurious detector */
	unsigned long last_unhandled;		/* (r) jiffies */
	unsigned int irqs_unhandled;		/* (r), reset under (d) */
	unsigned int threads_handled;		/* (a) */
	unsigned int threads_handled_last;	/* (r) bit 31: deferred */
	raw_spinlock_t lock;
	struct cpumask *percpu_enabled;		/* set before the line is requested; the mask (d); per-CPU-devid only */
	const struct cpumask *affinity_hint;	/* (d) */
	struct irq_affinity_notify *affinity_notify; /* (d); free_irq clears a forgotten one without */
	unsigned int threads_oneshot;		/* (d); (r) sets bits */
	unsigned int threads_active;		/* (a) */
	struct waitqueue_head wait_for_threads;
	unsigned int nr_actions __guarded_by(lock);		/* (d) suspend counters */
	unsigned int no_suspend_depth __guarded_by(lock);		/* (d) */
	unsigned int cond_suspend_depth __guarded_by(lock);	/* (d) */
	unsigned int force_resume_depth __guarded_by(lock);	/* (d) */
	struct proc_dir_entry *dir;
	struct module *owner;
	const char *name;			/* (d) flow handler's name */
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct irq_desc irq_desc[NR_IRQS];

struct irq_desc *irq_to_desc(unsigned int irq);
[[nodiscard]] int generic_handle_irq(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);
void kstat_incr_irq_this_cpu(unsigned int irq);
int early_irq_init(void);

#ifdef __cplusplus
}
#endif

static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
	return container_of(data->common, struct irq_desc, irq_common_data);
}

static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline const struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_chip_data(struct irq_desc *desc) { return desc->irq_data.chip_data; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->irq_data.handler_data; }

/* Runs a line's flow handler; for demultiplexing handlers that hold the descriptor. */
static inline void generic_handle_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	desc->handle_irq(irq, desc);
}

static inline bool irq_has_action(unsigned int irq)
{
	return irq < NR_IRQS && irq_desc[irq].action != nullptr;
}

static inline bool irq_balancing_disabled(unsigned int irq)
{
	return irq_desc[irq].status_use_accessors & IRQ_NOBALANCING;
}

static inline bool irq_is_percpu(unsigned int irq)
{
	return irq_desc[irq].status_use_accessors & IRQ_PER_CPU;
}
