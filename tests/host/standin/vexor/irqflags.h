/*
 * Host stand-in for the local interrupt mask: a host thread has no
 * interrupts to mask, so the state is a per-thread flag, with the same
 * macro forms as the kernel's header.  Tests that build kernel code using
 * interrupt-saving locks put this directory first on their include path.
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

static inline void arch_local_irq_restore(unsigned long flags)
{
	host_irqs_off = flags;
}

static inline bool arch_irqs_disabled(void)
{
	return host_irqs_off != 0;
}

#define local_irq_save(flags)    ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define irqs_disabled()          arch_irqs_disabled()
#define local_irq_disable()      ((void)(host_irqs_off = 1))
#define local_irq_enable()       ((void)(host_irqs_off = 0))
