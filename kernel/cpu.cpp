/*
 * CPU hotplug: the CPU notifier chain and its events, bringing a CPU up
 * (idle thread, per-CPU threads, up prepare, the architecture's start,
 * online) and taking it down (down prepare, parked threads, the CPU's own
 * disable step under stop-machine, dead, post dead), with roll-back to
 * exactly the notifiers that had accepted.  Readers pin the online set
 * with get_online_cpus; one writer at a time changes it.  Also the
 * suspend-time take-down of the non-boot CPUs and the CPU-mask setters.
 * Relies on the architecture's __cpu_up/__cpu_disable/__cpu_die, the
 * per-CPU thread framework, stop_machine and the idle loop's dead flag.
 */
#include <vexor/cpu.h>

#include <vexor/bug.h>
#include <vexor/clockchips.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/kthread.h>
#include <vexor/mutex.h>
#include <vexor/notifier.h>
#include <vexor/panic.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/smpboot.h>
#include <vexor/stop_machine.h>
#include <vexor/tick.h>
#include <vexor/wait.h>

#include <asm/processor.h>
#include <asm/smp.h>

extern "C" {
int cpu_hotplug_disabled;
struct cpumask frozen_cpus;
/* Set by a CPU's idle loop once it is dead (kernel/sched/idle.cpp). */
DECLARE_PER_CPU(bool, cpu_dead_idle);
}

namespace {

DEFINE_MUTEX(cpu_add_remove_lock);
RAW_NOTIFIER_HEAD(cpu_chain);

struct {
	struct task_struct *active_writer;
	struct waitqueue_head wq;
	struct mutex lock;
	int refcount;
} cpu_hotplug = {
	.active_writer = nullptr,
	.wq = __WAIT_QUEUE_HEAD_INITIALIZER(cpu_hotplug.wq),
	.lock = __MUTEX_INITIALIZER(cpu_hotplug.lock),
	.refcount = 0,
};

void *cpu_arg(unsigned int cpu)
{
	return reinterpret_cast<void *>(static_cast<unsigned long>(cpu));
}

unsigned long frozen_flag(bool tasks_frozen)
{
	return tasks_frozen ? CPU_TASKS_FROZEN : 0;
}

int _cpu_up(unsigned int cpu, bool tasks_frozen)
{
	unsigned long mod = frozen_flag(tasks_frozen);
	int ret = 0, nr_calls = 0;

	cpu_hotplug_begin();
	if (cpu_online(cpu) || !cpumask_test_cpu(cpu, cpu_present_mask)) {
		ret = -EINVAL;
		goto out;
	}
	{
		struct task_struct *idle = idle_thread_get(cpu);
		if (IS_ERR(idle)) {
			ret = (int)PTR_ERR(idle);
			goto out;
		}
		ret = smpboot_create_threads(cpu);
		if (ret)
			goto out;

		ret = __cpu_notify(CPU_UP_PREPARE | mod, cpu, -1, &nr_calls);
		if (ret) {
			nr_calls--;
			pr_warn("%s: attempt to bring up CPU %u failed\n", "_cpu_up", cpu);
			goto out_notify;
		}

		ret = __cpu_up(cpu, idle);
		if (ret)
			goto out_notify;
		BUG_ON(!cpu_online(cpu));
		cpu_notify(CPU_ONLINE | mod, cpu);
		goto out;
	}
out_notify:
	__cpu_notify(CPU_UP_CANCELED | mod, cpu, nr_calls, nullptr);
out:
	cpu_hotplug_done();
	return ret;
}

struct take_cpu_down_param {
	unsigned long mod;
	unsigned int cpu;
};

/* Runs on the dying CPU itself, under stop-machine with interrupts off. */
int take_cpu_down(void *arg)
{
	auto *param = static_cast<take_cpu_down_param *>(arg);
	int err = __cpu_disable();
	if (err < 0)
		return err;
	cpu_notify(CPU_DYING | param->mod, param->cpu);
	tick_handover_do_timer();
	/* The stopper parks itself (it is self-parking) once this work returns. */
	(void)kthread_park(current);
	return 0;
}

/* Threads still queued on the dead CPU's run queue are reported: nothing will run them. */
void check_for_tasks(unsigned int dead_cpu)
{
	read_lock(&tasklist_lock);
	for (struct task_struct *g = list_next_entry(&init_task, tasks); g != &init_task;
	     g = list_next_entry(g, tasks)) {
		struct task_struct *p = g;
		do {
			if (p->on_rq && task_cpu(p) == dead_cpu)
				pr_warn("Task %s (pid=%d) is on cpu %d (state=%ld, flags=%x)\n", p->comm, p->pid,
					dead_cpu, p->state, p->flags);
			p = list_next_entry(p, thread_group);
		} while (p != g);
	}
	read_unlock(&tasklist_lock);
}

int _cpu_down(unsigned int cpu, bool tasks_frozen)
{
	unsigned long mod = frozen_flag(tasks_frozen);
	int err, nr_calls = 0;
	take_cpu_down_param param = { .mod = mod, .cpu = cpu };

	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_online(cpu))
		return -EINVAL;

	cpu_hotplug_begin();
	err = __cpu_notify(CPU_DOWN_PREPARE | mod, cpu, -1, &nr_calls);
	if (err) {
		nr_calls--;
		__cpu_notify(CPU_DOWN_FAILED | mod, cpu, nr_calls, nullptr);
		pr_warn("%s: attempt to take down CPU %u failed\n", "_cpu_down", cpu);
		goto out_release;
	}

	synchronize_sched();
	smpboot_park_threads(cpu);

	err = stop_machine(take_cpu_down, &param, cpumask_of(cpu));
	if (err) {
		smpboot_unpark_threads(cpu);
		cpu_notify_nofail(CPU_DOWN_FAILED | mod, cpu);
		goto out_release;
	}
	BUG_ON(cpu_online(cpu));

	while (!__atomic_load_n(&per_cpu(cpu_dead_idle, cpu), __ATOMIC_ACQUIRE))
		cpu_relax();
	per_cpu(cpu_dead_idle, cpu) = false;

	__cpu_die(cpu);
	tick_cleanup_dead_cpu((int)cpu);
	cpu_notify_nofail(CPU_DEAD | mod, cpu);
	check_for_tasks(cpu);

out_release:
	cpu_hotplug_done();
	if (!err)
		cpu_notify_nofail(CPU_POST_DEAD | mod, cpu);
	return err;
}

} // namespace

extern "C" {

void cpu_maps_update_begin(void) __acquires(cpu_add_remove_lock)
{
	mutex_lock(&cpu_add_remove_lock);
}

void cpu_maps_update_done(void) __releases(cpu_add_remove_lock)
{
	mutex_unlock(&cpu_add_remove_lock);
}

void get_online_cpus(void)
{
	if (cpu_hotplug.active_writer == current)
		return;
	mutex_lock(&cpu_hotplug.lock);
	cpu_hotplug.refcount++;
	mutex_unlock(&cpu_hotplug.lock);
}

bool try_get_online_cpus(void)
{
	if (cpu_hotplug.active_writer == current)
		return true;
	if (!mutex_trylock(&cpu_hotplug.lock))
		return false;
	cpu_hotplug.refcount++;
	mutex_unlock(&cpu_hotplug.lock);
	return true;
}

void put_online_cpus(void)
{
	if (cpu_hotplug.active_writer == current)
		return;
	mutex_lock(&cpu_hotplug.lock);
	int refcount = --cpu_hotplug.refcount;
	if (WARN_ON(refcount < 0))
		cpu_hotplug.refcount++;
	if (refcount <= 0 && waitqueue_active(&cpu_hotplug.wq))
		wake_up(&cpu_hotplug.wq);
	mutex_unlock(&cpu_hotplug.lock);
}

void cpu_hotplug_begin(void) __acquires(cpu_hotplug.lock)
{
	DEFINE_WAIT(wait);
	cpu_hotplug.active_writer = current;
	for (;;) {
		mutex_lock(&cpu_hotplug.lock);
		prepare_to_wait(&cpu_hotplug.wq, &wait, TASK_UNINTERRUPTIBLE);
		if (cpu_hotplug.refcount == 0)
			break;
		mutex_unlock(&cpu_hotplug.lock);
		schedule();
	}
	finish_wait(&cpu_hotplug.wq, &wait);
}

void cpu_hotplug_done(void) __releases(cpu_hotplug.lock)
{
	cpu_hotplug.active_writer = nullptr;
	mutex_unlock(&cpu_hotplug.lock);
}

int __register_cpu_notifier(struct notifier *nb)
{
	return raw_notifier_chain_register(&cpu_chain, nb);
}

int register_cpu_notifier(struct notifier *nb)
{
	cpu_maps_update_begin();
	int ret = __register_cpu_notifier(nb);
	cpu_maps_update_done();
	return ret;
}

void __unregister_cpu_notifier(struct notifier *nb)
{
	/* A notifier that is not on the chain leaves nothing to remove. */
	(void)raw_notifier_chain_unregister(&cpu_chain, nb);
}

void unregister_cpu_notifier(struct notifier *nb)
{
	cpu_maps_update_begin();
	__unregister_cpu_notifier(nb);
	cpu_maps_update_done();
}

int __cpu_notify(unsigned long val, unsigned int cpu, int nr_to_call, int *nr_calls)
{
	int ret = __raw_notifier_call_chain(&cpu_chain, val, cpu_arg(cpu), nr_to_call, nr_calls);
	return notifier_to_errno(ret);
}

int cpu_notify(unsigned long val, unsigned int cpu)
{
	return __cpu_notify(val, cpu, -1, nullptr);
}

void cpu_notify_nofail(unsigned long val, unsigned int cpu)
{
	BUG_ON(cpu_notify(val, cpu));
}

int cpu_up(unsigned int cpu)
{
	if (!cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}
	cpu_maps_update_begin();
	int err = cpu_hotplug_disabled ? -EBUSY : _cpu_up(cpu, false);
	cpu_maps_update_done();
	return err;
}

int cpu_down(unsigned int cpu)
{
	cpu_maps_update_begin();
	int err = cpu_hotplug_disabled ? -EBUSY : _cpu_down(cpu, false);
	cpu_maps_update_done();
	return err;
}

void cpu_hotplug_disable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled = 1;
	cpu_maps_update_done();
}

void cpu_hotplug_enable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled = 0;
	cpu_maps_update_done();
}

int disable_nonboot_cpus(void)
{
	int error = 0;
	cpu_maps_update_begin();
	unsigned int first_cpu = (unsigned int)cpumask_next(-1, cpu_online_mask);
	cpumask_clear(&frozen_cpus);
	pr_info("Disabling non-boot CPUs ...\n");
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == first_cpu)
			continue;
		error = _cpu_down(cpu, true);
		if (error) {
			pr_err("Error taking CPU%d down: %d\n", cpu, error);
			break;
		}
		cpumask_set_cpu(cpu, &frozen_cpus);
	}
	if (!error) {
		BUG_ON(num_online_cpus() > 1);
		cpu_hotplug_disabled = 1;
	} else {
		pr_err("Non-boot CPUs are not disabled\n");
	}
	cpu_maps_update_done();
	return error;
}

__attribute__((weak)) void arch_enable_nonboot_cpus_begin(void) {}
__attribute__((weak)) void arch_enable_nonboot_cpus_end(void) {}

void enable_nonboot_cpus(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled = 0;
	if (!cpumask_empty(&frozen_cpus)) {
		pr_info("Enabling non-boot CPUs ...\n");
		arch_enable_nonboot_cpus_begin();
		unsigned int cpu;
		for_each_cpu(cpu, &frozen_cpus) {
			int error = _cpu_up(cpu, true);
			if (!error)
				pr_info("CPU%d is up\n", cpu);
			else
				pr_warn("Error taking CPU%d up: %d\n", cpu, error);
		}
		arch_enable_nonboot_cpus_end();
		cpumask_clear(&frozen_cpus);
	}
	cpu_maps_update_done();
}

void notify_cpu_starting(unsigned int cpu)
{
	unsigned long val = CPU_STARTING;
	if (cpumask_test_cpu(cpu, &frozen_cpus))
		val = CPU_STARTING_FROZEN;
	cpu_notify(val, cpu);
}

int alloc_frozen_cpus(void)
{
	return 0;
}

void set_cpu_possible(unsigned int cpu, bool possible)
{
	if (possible)
		cpumask_set_cpu(cpu, &cpu_possible_bits);
	else
		cpumask_clear_cpu(cpu, &cpu_possible_bits);
}

void set_cpu_present(unsigned int cpu, bool present)
{
	if (present)
		cpumask_set_cpu(cpu, &cpu_present_bits);
	else
		cpumask_clear_cpu(cpu, &cpu_present_bits);
}

void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		cpumask_set_cpu(cpu, &cpu_online_bits);
		cpumask_set_cpu(cpu, &cpu_active_bits);
	} else {
		cpumask_clear_cpu(cpu, &cpu_online_bits);
	}
}

void set_cpu_active(unsigned int cpu, bool active)
{
	if (active)
		cpumask_set_cpu(cpu, &cpu_active_bits);
	else
		cpumask_clear_cpu(cpu, &cpu_active_bits);
}

void init_cpu_possible(const struct cpumask *src)
{
	cpu_possible_bits = *src;
}

void init_cpu_present(const struct cpumask *src)
{
	cpu_present_bits = *src;
}

void init_cpu_online(const struct cpumask *src)
{
	cpu_online_bits = *src;
}

void boot_cpu_init(void)
{
	unsigned int cpu = smp_processor_id();
	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
}

} // extern "C"
