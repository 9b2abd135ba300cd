/*
 * Interrupt numbers: the fixed count of descriptors and the walk over the
 * numbers in use.
 */
#pragma once

#define NR_IRQS 160

#ifdef __cplusplus
extern "C" {
#endif

extern int nr_irqs;

/* The next used number at or above irq, or nr_irqs; reads the map unlocked. */
unsigned int irq_get_next_irq(unsigned int irq);

#ifdef __cplusplus
}
#endif

#define for_each_active_irq(irq) \
	for ((irq) = irq_get_next_irq(0); (irq) < static_cast<unsigned int>(nr_irqs); \
	     (irq) = irq_get_next_irq((irq) + 1))
