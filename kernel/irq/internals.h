/*
 * What the files of the interrupt core share and nobody else sees: the
 * core state bits, the accessors of the three state words of a descriptor,
 * the descriptor lock by number, the line sequences (start, shutdown,
 * enable, disable, mask, unmask) and the hooks that the flow handlers call
 * into the spurious detector and the suspend logic.  At the end, the
 * services of other layers that this core is written against and that have
 * no header of their own yet.
 */
#pragma once

#include <vexor/async.h>
#include <vexor/kthread.h>
#include <vexor/irq.h>
#include <vexor/irqdesc.h>
#include <vexor/interrupt.h>
#include <vexor/compiler.h>

/* Core state bits, private to this directory. */
#define IRQS_AUTODETECT    0x1u
#define IRQS_SPURIOUS_OFF  0x2u
#define IRQS_POLLING       0x8u
#define IRQS_ONESHOT_MASK  0x20u
#define IRQS_REPLAY        0x40u
#define IRQS_WAITING       0x80u
#define IRQS_PENDING       0x200u
#define IRQS_SUSPENDED     0x800u

/* Probing asks the chip for this trigger type when it starts a line. */
#define IRQ_TRIGGER_PROBE  0x10u

/* The check argument of the lock by number. */
#define IRQ_GET_DESC_CHECK_GLOBAL 1u
#define IRQ_GET_DESC_CHECK_PERCPU 3u

/* Line state word. */
static inline u32 irqd_state(const struct irq_desc *desc) { return desc->irq_common_data.state_use_accessors; }
static inline bool irqd_test(const struct irq_desc *desc, u32 bits) { return irqd_state(desc) & bits; }
static inline void irqd_set(struct irq_desc *desc, u32 bits) { desc->irq_common_data.state_use_accessors |= bits; }
static inline void irqd_clear(struct irq_desc *desc, u32 bits) { desc->irq_common_data.state_use_accessors &= ~bits; }

/* Settings word. */
static inline bool irq_settings_test(const struct irq_desc *desc, u32 bits) { return desc->status_use_accessors & bits; }
static inline void irq_settings_set(struct irq_desc *desc, u32 bits) { desc->status_use_accessors |= bits; }
static inline void irq_settings_clear(struct irq_desc *desc, u32 bits) { desc->status_use_accessors &= ~bits; }
static inline u32 irq_settings_trigger(const struct irq_desc *desc) { return desc->status_use_accessors & IRQ_TRIGGER_SENSE; }

/* Core state word. */
static inline bool istate_test(const struct irq_desc *desc, u32 bits)
{
	return desc->core_internal_state__do_not_mess_with_it & bits;
}
static inline void istate_set(struct irq_desc *desc, u32 bits) { desc->core_internal_state__do_not_mess_with_it |= bits; }
static inline void istate_clear(struct irq_desc *desc, u32 bits) { desc->core_internal_state__do_not_mess_with_it &= ~bits; }

static inline bool irq_desc_is_percpu_devid(const struct irq_desc *desc)
{
	return irq_settings_test(desc, IRQ_PERCPU_DEVID);
}

#ifdef __cplusplus
extern "C" {
#endif

/* Counts one interrupt of the line on this CPU. Interrupts are off. */
void kstat_incr_irqs_this_cpu(unsigned int irq, struct irq_desc *desc);

extern bool noirqdebug;
extern int irqfixup;
extern int irq_poll_cpu;
extern struct mutex sparse_irq_lock;

/* The CPU running the caller. */
unsigned int irq_this_cpu(void);

/* Lock by number: null for an unknown number or a failed check. */
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);

/* Line sequences. Called with the descriptor lock held. */
int irq_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
void check_irq_resend(struct irq_desc *desc);
int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags);
void __enable_irq(struct irq_desc *desc, unsigned int irq);
void __disable_irq(struct irq_desc *desc, unsigned int irq);
void __irq_set_handler_locked(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained,
			      const char *name);

/* The chain. */
irqreturn_t handle_irq_event(struct irq_desc *desc);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
void print_irq_desc(unsigned int irq, struct irq_desc *desc);
void desc_set_defaults(unsigned int irq, struct irq_desc *desc, struct module *owner);

/* The spurious detector. note_interrupt runs without the descriptor lock. */
void note_interrupt(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret);
bool irq_wait_for_poll(struct irq_desc *desc);
void __report_bad_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret);
void poll_spurious_irqs(unsigned long dummy);

/* Suspend. Called with the descriptor lock held. */
void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action) __requires(desc->lock);
void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action) __requires(desc->lock);
bool irq_pm_check_wakeup(struct irq_desc *desc);

/* Affinity set-up of a newly started line. Called with the descriptor lock held. */
int irq_setup_affinity(unsigned int irq, struct irq_desc *desc, struct cpumask *mask);

/* The /proc/irq files of a line and of a handler. */
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);

/* Default platform hooks, weak. */
unsigned int arch_dynirq_lower_bound(unsigned int from);
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);

/*
 * FIXME: a service of a layer not in the tree yet (power management),
 * declared with its owner's name; it goes to its owner's header when that
 * lands.  pending.cpp holds its weak stand-in.
 */
struct task_struct;
void pm_system_wakeup(void);
#if defined(VEXOR_HOST_TEST)
/* Host tests have no preemption word of their own: the test provides this. */
void local_bh_disable(void);
#endif

#ifdef __cplusplus
}
#endif
