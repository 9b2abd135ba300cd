/*
 * Interrupt masking of the local CPU: save the interrupt-enable state and
 * disable interrupts, restore the saved state, ask whether they are off.
 * MIPS32r2 "di"/"ei" change only the IE bit of CP0 Status atomically.
 */
#pragma once

#include <vexor/compiler.h>

static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags;
	__asm__ __volatile__("di %0\n\tehb" : "=r"(flags) : : "memory");
	return flags & 1;
}

static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	if (flags & 1)
		__asm__ __volatile__("ei\n\tehb" : : : "memory");
}

static __always_inline void arch_local_irq_disable(void)
{
	__asm__ __volatile__("di\n\tehb" : : : "memory");
}

static __always_inline void arch_local_irq_enable(void)
{
	__asm__ __volatile__("ei\n\tehb" : : : "memory");
}

static __always_inline bool arch_irqs_disabled(void)
{
	unsigned long status;
	__asm__ __volatile__("mfc0 %0, $12" : "=r"(status));
	return !(status & 1);
}

#define local_irq_save(flags)    ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable()      arch_local_irq_disable()
#define local_irq_enable()       arch_local_irq_enable()
#define irqs_disabled()          arch_irqs_disabled()
