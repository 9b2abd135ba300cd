/*
 * CPU hotplug notifications.
 * FIXME: declarations only, for code written ahead of CPU hotplug.
 */
#pragma once

#include <vexor/notifier.h>

#define CPU_DEAD          0x0007ul /* the CPU is gone */
#define CPU_TASKS_FROZEN  0x0010ul /* the event happens during suspend */
#define CPU_DEAD_FROZEN   (CPU_DEAD | CPU_TASKS_FROZEN)

#ifdef __cplusplus
extern "C" {
#endif

int register_cpu_notifier(struct notifier *nb);

#ifdef __cplusplus
}
#endif
