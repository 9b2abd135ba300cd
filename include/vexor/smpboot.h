/*
 * Per-CPU kernel threads that follow CPU hotplug: a descriptor names the
 * thread, says when it has work and what it runs; the framework creates one
 * thread per CPU, parks it while its CPU is down and runs thread_fn
 * whenever thread_should_run says so.  Also each CPU's idle thread, and a
 * CPU-death handshake for architectures that check an outgoing CPU.
 */
#pragma once

#include <vexor/cpumask.h>
#include <vexor/list.h>

struct task_struct;

struct smp_hotplug_thread {
	struct task_struct **store;	/* per-CPU slot for the thread, indexed by CPU */
	struct list_head list;
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	/* Optional hooks (see the framework's description of each). */
	void (*create)(unsigned int cpu) = nullptr;
	void (*setup)(unsigned int cpu) = nullptr;
	void (*cleanup)(unsigned int cpu, bool online) = nullptr;
	void (*park)(unsigned int cpu) = nullptr;
	void (*unpark)(unsigned int cpu) = nullptr;
	void (*pre_unpark)(unsigned int cpu) = nullptr;
	struct cpumask cpumask = {};	/* set to every possible CPU at registration */
	bool selfparking = false;
	const char *thread_comm;	/* name pattern, given the CPU number */
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
int smpboot_update_cpumask_percpu_thread(struct smp_hotplug_thread *plug_thread, const struct cpumask *new_mask);
[[nodiscard]] int smpboot_create_threads(unsigned int cpu);
void smpboot_unpark_threads(unsigned int cpu);
void smpboot_park_threads(unsigned int cpu);
void smpboot_thread_init(void);

struct task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);

int cpu_report_state(int cpu);
[[nodiscard]] int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);
bool cpu_wait_death(unsigned int cpu, int seconds);
bool cpu_report_death(void);

#ifdef __cplusplus
}
#endif
