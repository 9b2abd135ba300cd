/*
 * Host stand-in for the local interrupt mask: a per-thread flag, with every
 * form the kernel's header offers.
 */
#pragma once

#include <vexor/compiler.h>

inline thread_local unsigned long host_irqs_off;

static inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = host_irqs_off;
	host_irqs_off = 1;
	return flags;
}

static inline void arch_local_irq_restore(unsigned long flags) { host_irqs_off = flags; }
static inline void arch_local_irq_disable(void) { host_irqs_off = 1; }
static inline void arch_local_irq_enable(void) { host_irqs_off = 0; }
static inline bool arch_irqs_disabled(void) { return host_irqs_off != 0; }

#define local_irq_save(flags)    ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable()      arch_local_irq_disable()
#define local_irq_enable()       arch_local_irq_enable()
#define irqs_disabled()          arch_irqs_disabled()
