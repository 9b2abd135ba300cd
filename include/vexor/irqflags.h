/*
 * Interrupt masking of the local CPU.  The box's core has no interrupt
 * enable/disable instructions, so the state is changed by rewriting CP0
 * Status: disabling clears bits 0-4 (IE, EXL, ERL and the mode bits, i.e.
 * kernel mode with interrupts off), saving returns the whole previous
 * Status, restoring puts back only its IE bit.  Each Status write is
 * followed by the execution-hazard barrier.
 */
#pragma once

#include <vexor/compiler.h>

/* The kernel is built for MIPS32r2, where EHB alone clears the hazard. */
#define __irq_hazard() __asm__ __volatile__("ehb" ::: "memory")

static __always_inline unsigned long __irq_read_status(void)
{
	unsigned long status;
	__asm__ __volatile__("mfc0 %0, $12" : "=r"(status) : : "memory");
	return status;
}

static __always_inline void __irq_write_status(unsigned long status)
{
	__asm__ __volatile__("mtc0 %0, $12" : : "r"(status) : "memory");
	__irq_hazard();
}

/* status with bits 0-4 cleared: one INS, where the compiler would load a mask first. */
static __always_inline unsigned long __irq_status_off(unsigned long status)
{
	__asm__("ins	%0, $0, 0, 5" : "+r"(status));
	return status;
}

static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = __irq_read_status();
	__irq_write_status(__irq_status_off(flags));
	return flags;
}

static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	__irq_write_status((__irq_read_status() & ~0x1fUL) | (flags & 1));
}

static __always_inline void arch_local_irq_disable(void)
{
	__irq_write_status(__irq_status_off(__irq_read_status()));
}

static __always_inline void arch_local_irq_enable(void)
{
	__irq_write_status((__irq_read_status() & ~0x1fUL) | 1);
}

static __always_inline bool arch_irqs_disabled_flags(unsigned long flags)
{
	return !(flags & 1);
}

static __always_inline bool arch_irqs_disabled(void)
{
	return arch_irqs_disabled_flags(__irq_read_status());
}

#define local_irq_save(flags)    ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags)  ((flags) = __irq_read_status())
#define local_irq_disable()      arch_local_irq_disable()
#define local_irq_enable()       arch_local_irq_enable()
#define irqs_disabled()          arch_irqs_disabled()
#define irqs_disabled_flags(f)   arch_irqs_disabled_flags(f)
