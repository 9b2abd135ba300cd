/*
 * Per-CPU hotplug threads: one kernel thread per CPU for each registered
 * descriptor, created parked before its CPU starts, unparked once the CPU
 * is online, parked while it is down.  Also each CPU's idle thread
 * (forked once at start-up, re-initialised at every bring-up) and the
 * CPU-death handshake.  Relies on kthreads (create on a CPU, park,
 * unpark, stop), fork_idle, init_idle and the CPU notifier chain.
 */
#include <vexor/smpboot.h>

#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/smp.h>

namespace {

constinit task_struct *idle_threads[NR_CPUS];
constinit int cpu_hotplug_state[NR_CPUS] = {};

LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

enum { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE, HP_THREAD_PARKED };

struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	smp_hotplug_thread *ht;
};

int smpboot_thread_fn(void *data)
{
	auto *td = static_cast<smpboot_thread_data *>(data);
	smp_hotplug_thread *ht = td->ht;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->cleanup)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != smp_processor_id());
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}
		BUG_ON(td->cpu != smp_processor_id());

		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}

		if (!ht->thread_should_run(td->cpu)) {
			/* Going to sleep anyway: drop the count without a reschedule point. */
			__preempt_count_sub(PREEMPT_OFFSET);
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			ht->thread_fn(td->cpu);
		}
	}
}

int __smpboot_create_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
	if (ht->store[cpu])
		return 0;
	auto *td = static_cast<smpboot_thread_data *>(kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;

	task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return (int)PTR_ERR(tsk);
	}
	get_task_struct(tsk);
	ht->store[cpu] = tsk;
	if (ht->create) {
		/* The hook may touch the thread only once it sits parked, off its CPU. */
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

void smpboot_unpark_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
	/* Self-parking threads are unparked too: only parking leaves them alone. */
	if (ht->pre_unpark)
		ht->pre_unpark(cpu);
	kthread_unpark(ht->store[cpu]);
}

void smpboot_park_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
	task_struct *tsk = ht->store[cpu];
	if (tsk && !ht->selfparking)
		(void)kthread_park(tsk);
}

void smpboot_destroy_threads(smp_hotplug_thread *ht)
{
	unsigned int cpu;
	/* Threads of online CPUs outside the mask were parked by us: let them run to their end. */
	for_each_online_cpu(cpu) {
		task_struct *tsk = ht->store[cpu];
		if (tsk && !cpumask_test_cpu(cpu, &ht->cpumask))
			kthread_unpark(tsk);
	}
	for_each_possible_cpu(cpu) {
		task_struct *tsk = ht->store[cpu];
		if (tsk) {
			(void)kthread_stop(tsk);
			put_task_struct(tsk);
			ht->store[cpu] = nullptr;
		}
	}
}

int smpboot_thread_call(struct notifier *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_DOWN_FAILED:
	case CPU_ONLINE:
		smpboot_unpark_threads(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

constinit notifier smpboot_thread_notifier = {
	.callback = smpboot_thread_call,
	.next = nullptr,
	.priority = 9,
};

} // namespace

extern "C" {

int smpboot_create_threads(unsigned int cpu)
{
	int ret = 0;
	mutex_lock(&smpboot_threads_lock);
	smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list) {
		ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			break;
	}
	mutex_unlock(&smpboot_threads_lock);
	return ret;
}

void smpboot_unpark_threads(unsigned int cpu)
{
	mutex_lock(&smpboot_threads_lock);
	smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list)
		if (cpumask_test_cpu(cpu, &cur->cpumask))
			smpboot_unpark_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
}

void smpboot_park_threads(unsigned int cpu)
{
	mutex_lock(&smpboot_threads_lock);
	smp_hotplug_thread *cur;
	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
}

void smpboot_thread_init(void)
{
	(void)register_cpu_notifier(&smpboot_thread_notifier);
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	int ret = 0;
	plug_thread->cpumask = *cpu_possible_mask;
	get_online_cpus();
	mutex_lock(&smpboot_threads_lock);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		ret = __smpboot_create_thread(plug_thread, cpu);
		if (ret) {
			smpboot_destroy_threads(plug_thread);
			goto out;
		}
		smpboot_unpark_thread(plug_thread, cpu);
	}
	list_add(&plug_thread->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	put_online_cpus();
	return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	get_online_cpus();
	mutex_lock(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
	mutex_unlock(&smpboot_threads_lock);
	put_online_cpus();
}

int smpboot_update_cpumask_percpu_thread(struct smp_hotplug_thread *plug_thread, const struct cpumask *new_mask)
{
	get_online_cpus();
	mutex_lock(&smpboot_threads_lock);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		bool was = cpumask_test_cpu(cpu, &plug_thread->cpumask);
		bool now = cpumask_test_cpu(cpu, new_mask);
		if (was && !now)
			smpboot_park_thread(plug_thread, cpu);
		else if (!was && now)
			smpboot_unpark_thread(plug_thread, cpu);
	}
	plug_thread->cpumask = *new_mask;
	mutex_unlock(&smpboot_threads_lock);
	put_online_cpus();
	return 0;
}

struct task_struct *idle_thread_get(unsigned int cpu)
{
	task_struct *tsk = idle_threads[cpu];
	if (!tsk)
		return ERR_PTR<task_struct>(-ENOMEM);
	init_idle(tsk, (int)cpu);
	return tsk;
}

void idle_thread_set_boot_cpu(void)
{
	idle_threads[smp_processor_id()] = current;
}

void idle_threads_init(void)
{
	unsigned int boot_cpu = smp_processor_id();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == boot_cpu || idle_threads[cpu])
			continue;
		task_struct *tsk = fork_idle((int)cpu);
		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			idle_threads[cpu] = tsk;
	}
}

int cpu_report_state(int cpu)
{
	return __atomic_load_n(&cpu_hotplug_state[cpu], __ATOMIC_SEQ_CST);
}

int cpu_check_up_prepare(int cpu)
{
	switch (cpu_report_state(cpu)) {
	case CPU_POST_DEAD:
		__atomic_store_n(&cpu_hotplug_state[cpu], (int)CPU_UP_PREPARE, __ATOMIC_SEQ_CST);
		return 0;
	case CPU_DEAD_FROZEN:
		return -EBUSY;
	case 12: /* broken */
		return -EAGAIN;
	default:
		return -EIO;
	}
}

void cpu_set_state_online(int cpu)
{
	(void)__atomic_exchange_n(&cpu_hotplug_state[cpu], (int)CPU_ONLINE, __ATOMIC_SEQ_CST);
}

bool cpu_wait_death(unsigned int cpu, int seconds)
{
	long jf_left = (long)seconds * HZ;
	long sleep_jf = 1;
	int oldstate;
	if (cpu_report_state((int)cpu) == CPU_DEAD)
		goto update_state;
	udelay(5);
	while (cpu_report_state((int)cpu) != CPU_DEAD) {
		if (jf_left <= 0)
			break;
		__set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(sleep_jf);
		jf_left -= sleep_jf;
		sleep_jf = (sleep_jf * 11 + 9) / 10;
	}
update_state:
	oldstate = cpu_report_state((int)cpu);
	if (oldstate == CPU_DEAD) {
		__atomic_store_n(&cpu_hotplug_state[cpu], (int)CPU_POST_DEAD, __ATOMIC_SEQ_CST);
		return true;
	}
	while (!__atomic_compare_exchange_n(&cpu_hotplug_state[cpu], &oldstate, 12, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST)) {
		if (oldstate == CPU_DEAD) {
			__atomic_store_n(&cpu_hotplug_state[cpu], (int)CPU_POST_DEAD, __ATOMIC_SEQ_CST);
			return true;
		}
	}
	return false;
}

bool cpu_report_death(void)
{
	int cpu = (int)smp_processor_id();
	int oldstate, newstate;
	do {
		oldstate = cpu_report_state(cpu);
		newstate = oldstate == 12 ? (int)CPU_DEAD_FROZEN : (int)CPU_DEAD;
	} while (!__atomic_compare_exchange_n(&cpu_hotplug_state[cpu], &oldstate, newstate, false,
					      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
	return newstate == CPU_DEAD;
}

} // extern "C"
