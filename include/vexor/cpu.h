/*
 * CPU hotplug: the notifier chain that every per-CPU subsystem follows,
 * bringing a CPU up and taking it down, pinning the set of online CPUs
 * (get_online_cpus), the suspend-time take-down of the non-boot CPUs, and
 * the CPU-mask setters.
 */
#pragma once

#include <vexor/notifier.h>

struct cpumask;

/* Notifier events; the data pointer carries the CPU number. */
#define CPU_ONLINE           0x0002ul /* the CPU is up and online */
#define CPU_UP_PREPARE       0x0003ul /* the CPU is about to come up (refusable) */
#define CPU_UP_CANCELED      0x0004ul /* up prepare or the start failed */
#define CPU_DOWN_PREPARE     0x0005ul /* the CPU is about to go down (refusable) */
#define CPU_DOWN_FAILED      0x0006ul /* down prepare or the stop failed */
#define CPU_DEAD             0x0007ul /* the CPU is gone */
#define CPU_DYING            0x0008ul /* on the dying CPU, interrupts off */
#define CPU_POST_DEAD        0x0009ul /* after the hotplug lock is released */
#define CPU_STARTING         0x000Aul /* on the new CPU, interrupts off */
#define CPU_TASKS_FROZEN     0x0010ul /* the event happens during suspend */
#define CPU_ONLINE_FROZEN      (CPU_ONLINE | CPU_TASKS_FROZEN)
#define CPU_UP_PREPARE_FROZEN  (CPU_UP_PREPARE | CPU_TASKS_FROZEN)
#define CPU_UP_CANCELED_FROZEN (CPU_UP_CANCELED | CPU_TASKS_FROZEN)
#define CPU_DOWN_PREPARE_FROZEN (CPU_DOWN_PREPARE | CPU_TASKS_FROZEN)
#define CPU_DOWN_FAILED_FROZEN (CPU_DOWN_FAILED | CPU_TASKS_FROZEN)
#define CPU_DEAD_FROZEN        (CPU_DEAD | CPU_TASKS_FROZEN)
#define CPU_DYING_FROZEN       (CPU_DYING | CPU_TASKS_FROZEN)
#define CPU_STARTING_FROZEN    (CPU_STARTING | CPU_TASKS_FROZEN)

/* The state cpu_startup_entry is entered with by a CPU coming online. */
#define CPUHP_ONLINE 0

#ifdef __cplusplus
extern "C" {
#endif

extern int cpu_hotplug_disabled;
extern struct cpumask frozen_cpus;

void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
void get_online_cpus(void);
void put_online_cpus(void);
bool try_get_online_cpus(void);
void cpu_hotplug_begin(void);
void cpu_hotplug_done(void);

int register_cpu_notifier(struct notifier *nb);
int __register_cpu_notifier(struct notifier *nb);
void unregister_cpu_notifier(struct notifier *nb);
void __unregister_cpu_notifier(struct notifier *nb);
int __cpu_notify(unsigned long val, unsigned int cpu, int nr_to_call, int *nr_calls);
int cpu_notify(unsigned long val, unsigned int cpu);
void cpu_notify_nofail(unsigned long val, unsigned int cpu);

[[nodiscard]] int cpu_up(unsigned int cpu);
[[nodiscard]] int cpu_down(unsigned int cpu);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
[[nodiscard]] int disable_nonboot_cpus(void);
void enable_nonboot_cpus(void);
void arch_enable_nonboot_cpus_begin(void);
void arch_enable_nonboot_cpus_end(void);
void notify_cpu_starting(unsigned int cpu);
int alloc_frozen_cpus(void);

void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
void init_cpu_possible(const struct cpumask *src);
void init_cpu_present(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);

/* Marks the running CPU online, active, present and possible. */
void boot_cpu_init(void);

#ifdef __cplusplus
}
#endif
