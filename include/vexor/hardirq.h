/*
 * Hard-interrupt context: entering and leaving it around one interrupt, and
 * waiting until a line's handlers have finished on every CPU.
 */
#pragma once

#include <vexor/preempt.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Enter and leave hard-interrupt context; irq_exit runs pending softirqs at the outermost level. */
void irq_enter(void);
void irq_exit(void);

/* True when no primary handler and no handler thread of the line is running. Does not sleep. */
bool synchronize_hardirq(unsigned int irq);
/* Waits for the primary handlers and then for the handler threads. May sleep. */
void synchronize_irq(unsigned int irq);

#ifdef __cplusplus
}
#endif
