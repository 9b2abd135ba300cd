/*
 * Task records for the interrupt-core host test (irq_task.cpp): opaque to
 * the files that also include the C library.
 */
#pragma once

struct task_struct;

extern "C" {
extern int irqhost_waiter_wakeups;
struct task_struct *irqhost_task_new(void);
void irqhost_task_delete(struct task_struct *t);
}
