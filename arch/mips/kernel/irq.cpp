/*
 * The architecture's side of interrupt handling: the entry for one decoded
 * interrupt number (do_IRQ), the report of an interrupt that has no handler,
 * and the count of spurious interrupts.  Relies on the generic interrupt
 * layer for the descriptors and hard-interrupt context.
 */
#include <asm/irq.h>
#include <vexor/irq.h>
#include <vexor/hardirq.h>
#include <vexor/irqdesc.h>
#include <vexor/printk.h>

extern "C" {

atomic_t irq_err_count = ATOMIC_INIT(0);

void do_IRQ(unsigned int irq)
{
	irq_enter();
	if (unlikely(generic_handle_irq(irq)))
		ack_bad_irq(irq); /* a number with no descriptor */
	irq_exit();
}

void ack_bad_irq(unsigned int irq)
{
	printk("unexpected IRQ # %d\n", irq);
}

/* atomic_inc disables interrupts itself on a core without LL/SC. */
void spurious_interrupt(void)
{
	atomic_inc(&irq_err_count);
}

} // extern "C"
