/*
 * The driver's side of interrupts: installing and removing handlers,
 * enabling and disabling lines, waiting for running handlers, routing lines
 * to CPUs and arming them as wake-up sources.  A handler is a primary
 * handler run in hard-interrupt context, a thread function run by the
 * line's handler thread "irq/%d-%s", or both.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/cpumask.h>
#include <vexor/irqreturn.h>
#include <vexor/irqnr.h>
#include <vexor/hardirq.h>
#include <vexor/workqueue.h>
#if __has_include(<vexor/softirq.h>)
#include <vexor/softirq.h>
#endif

struct task_struct;
struct proc_dir_entry;
struct device;

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

/* Request flags: the trigger bits (IRQ_TRIGGER_*, vexor/irq.h) and these. */
#define IRQ_REQ_SHARED        0x80u
#define IRQ_REQ_PROBE_SHARED  0x100u
#define IRQ_REQ_TIMER         0x200u
#define IRQ_REQ_PERCPU        0x400u
#define IRQ_REQ_NOBALANCING   0x800u
#define IRQ_REQ_POLL          0x1000u
#define IRQ_REQ_ONESHOT       0x2000u
#define IRQ_REQ_NO_SUSPEND    0x4000u
#define IRQ_REQ_FORCE_RESUME  0x8000u
#define IRQ_REQ_NO_THREAD     0x10000u
#define IRQ_REQ_EARLY_RESUME  0x20000u
#define IRQ_REQ_COND_SUSPEND  0x40000u
#define IRQ_REQ_TRIGGER_MASK  0xFu

/* Thread flags of an action, bit numbers; changed only with atomic bit operations. */
#define IRQT_RUN      0
#define IRQT_WARNED   1
#define IRQT_AFFINITY 2
#define IRQT_FORCED   3

/*
 * One installed handler.  Allocated zeroed by the request functions or
 * supplied by the caller of setup_irq/setup_percpu_irq.  The chain link is
 * changed only under the descriptor lock.
 */
struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void *percpu_dev_id;		/* per-CPU-devid lines: the per-CPU cookie */
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;	/* IRQT_* bits */
	unsigned long thread_mask;	/* bit in the line's threads-oneshot mask */
	const char *name;
	struct proc_dir_entry *dir;
};

/*
 * A driver's notification of affinity changes of its line.  The core holds
 * a reference while a notification is queued; release runs when the count
 * reaches 0 and frees the notifier.
 */
struct irq_affinity_notify {
	unsigned int irq;
	unsigned int refcount;
	struct work_item work;
	void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
	void (*release)(unsigned int *refcount);
};

#ifdef __cplusplus
extern "C" {
#endif

extern bool force_irqthreads;

irqreturn_t no_action(int irq, void *dev_id);

[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
				       unsigned long flags, const char *name, void *dev_id);
[[nodiscard]] int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
					  const char *name, void *dev_id);
[[nodiscard]] int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
				     void *percpu_dev_id);
[[nodiscard]] int setup_irq(unsigned int irq, struct irqaction *act);
[[nodiscard]] int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void free_irq(unsigned int irq, void *dev_id);
void remove_irq(unsigned int irq, struct irqaction *act);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);

/* Device-managed requests: releasing the device's resources frees the line. May sleep. */
struct device;
[[nodiscard]] int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
					    irq_handler_t thread_fn, unsigned long irqflags, const char *devname,
					    void *dev_id);
[[nodiscard]] int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
					       unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);

/* /proc: one position of /proc/interrupts (0 to nr_irqs, v points at it); and /proc/irq at start-up. */
struct seq_file;
int show_interrupts(struct seq_file *p, void *v);
void init_irq_proc(void);

int disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
void irq_wake_thread(unsigned int irq, void *dev_id);
bool can_request_irq(unsigned int irq, unsigned long irqflags);

[[nodiscard]] int irq_set_irq_wake(unsigned int irq, unsigned int on);

/* Affinity: any context. */
int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force);
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
void irq_affinity_notify_put(struct irq_affinity_notify *notify);
bool irq_can_set_affinity(unsigned int irq);
int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);

/* System suspend: around the devices' no-interrupt steps. */
void suspend_device_irqs(void);
void resume_device_irqs(void);
void irq_pm_syscore_resume(void);

/* Autoprobing: process context, one probe at a time. */
unsigned long probe_irq_on(void);
unsigned int probe_irq_mask(unsigned long val);
int probe_irq_off(unsigned long val);

#ifdef __cplusplus
}
#endif

[[nodiscard]] static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
					    const char *name, void *dev_id)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

static inline int irq_set_affinity(unsigned int irq, const struct cpumask *mask)
{
	return __irq_set_affinity(irq, mask, false);
}

static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
