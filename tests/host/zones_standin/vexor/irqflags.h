/*
 * Host stand-in for the local interrupt mask with the kernel's macro
 * forms: the per-thread flag of the shared stand-in, and local_irq_save
 * and local_irq_restore over it, for the page allocator's start-up tests.
 */
#pragma once

#include "../../standin/vexor/irqflags.h"

#define local_irq_save(flags)    ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define irqs_disabled()          arch_irqs_disabled()
