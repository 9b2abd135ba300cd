/*
 * CPU stoppers and stop-machine.
 *
 * Each CPU has a stopper: a list of work items and a per-CPU thread
 * ("migration/%u", registered with the per-CPU thread framework) that the
 * stop class runs above every other class.  Queueing wakes the thread; it
 * runs the items one at a time in queueing order.  While its CPU is down
 * the stopper is disabled and refuses work, reporting it as not executed.
 *
 * stop_machine queues multi_cpu_stop on every online CPU's stopper; the
 * stoppers step together through prepare, interrupts off, run and exit,
 * so no CPU runs the function before every CPU has disabled interrupts,
 * and none leaves before it has returned.  Multi-CPU requests queue their
 * items under the global (or double) form of stop_cpus_lock, so every
 * pair of stoppers sees them in the same order and two such requests
 * cannot wait for each other.
 *
 * Relies on the per-CPU thread framework, the stop class
 * (sched_set_stop_task), completions, mutexes, the local-global lock and
 * the CPU hotplug readers.
 */
#include <vexor/stop_machine.h>

#include <vexor/atomic.h>
#include <vexor/bug.h>
#include <vexor/completion.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/lglock.h>
#include <vexor/mutex.h>
#include <vexor/percpu.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/smpboot.h>
#include <vexor/spinlock.h>

/* Shared by the works of one request; completed when the last one is done. */
struct cpu_stop_done {
	atomic_t nr_todo;	/* works still to finish */
	bool executed;		/* at least one ran */
	int ret;		/* the last non-zero result */
	struct completion completion;
};

namespace {

/* One CPU's stopper.  lock guards enabled and works. */
struct cpu_stopper {
	spinlock_t lock;
	bool enabled;
	struct list_head works;
};

DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
DEFINE_PER_CPU(cpu_stop_work, stop_cpus_work);
constinit task_struct *cpu_stopper_task[NR_CPUS];

DEFINE_MUTEX(stop_cpus_mutex);
DEFINE_STATIC_LGLOCK(stop_cpus_lock);

void cpu_stop_init_done(cpu_stop_done *done, unsigned int nr_todo)
{
	atomic_set(&done->nr_todo, (int)nr_todo);
	done->executed = false;
	done->ret = 0;
	init_completion(&done->completion);
}

void cpu_stop_signal_done(cpu_stop_done *done, bool executed)
{
	if (!done)
		return;
	if (executed)
		done->executed = true;
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

/* Queue on cpu's stopper and wake it; a disabled stopper refuses at once. */
void cpu_stop_queue_work(unsigned int cpu, cpu_stop_work *work)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	unsigned long flags;
	spin_lock_irqsave(&stopper->lock, flags);
	if (stopper->enabled) {
		list_add_tail(&work->list, &stopper->works);
		wake_up_process(cpu_stopper_task[cpu]);
	} else {
		cpu_stop_signal_done(work->done, false);
	}
	spin_unlock_irqrestore(&stopper->lock, flags);
}

/* ---- the multi-CPU state machine ---- */

enum multi_stop_state {
	MULTI_STOP_NONE = 0,
	MULTI_STOP_PREPARE,
	MULTI_STOP_DISABLE_IRQ,
	MULTI_STOP_RUN,
	MULTI_STOP_EXIT,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;
	const struct cpumask *active_cpus;	/* null: the first online CPU */
	volatile multi_stop_state state;
	atomic_t thread_ack;
};

void set_state(multi_stop_data *msdata, multi_stop_state newstate)
{
	/* The count is reset before the state is seen. */
	atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
	smp_wmb();
	msdata->state = newstate;
}

/* The last thread to acknowledge a state moves everyone to the next. */
void ack_state(multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, (multi_stop_state)(msdata->state + 1));
}

int multi_cpu_stop(void *data)
{
	auto *msdata = static_cast<multi_stop_data *>(data);
	multi_stop_state curstate = MULTI_STOP_NONE;
	unsigned int cpu = smp_processor_id();
	int err = 0;
	unsigned long flags;
	bool is_active;

	local_save_flags(flags);
	if (!msdata->active_cpus)
		is_active = cpu == cpumask_first(cpu_online_mask);
	else
		is_active = cpumask_test_cpu(cpu, msdata->active_cpus);

	do {
		cpu_relax();
		if (msdata->state != curstate) {
			curstate = msdata->state;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		}
	} while (curstate != MULTI_STOP_EXIT);

	local_irq_restore(flags);
	return err;
}

void queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg, cpu_stop_done *done)
{
	unsigned int cpu;
	for_each_cpu(cpu, cpumask) {
		cpu_stop_work *work = &per_cpu(stop_cpus_work, cpu);
		work->fn = fn;
		work->arg = arg;
		work->done = done;
	}
	/* In CPU order on every stopper, whoever else queues on several. */
	lg_global_lock(&stop_cpus_lock);
	for_each_cpu(cpu, cpumask)
		cpu_stop_queue_work(cpu, &per_cpu(stop_cpus_work, cpu));
	lg_global_unlock(&stop_cpus_lock);
}

/* Called with stop_cpus_mutex held: the per-CPU works are ours. */
int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	cpu_stop_done done;
	cpu_stop_init_done(&done, cpumask_weight(cpumask));
	queue_stop_cpus_work(cpumask, fn, arg, &done);
	wait_for_completion(&done.completion);
	return done.executed ? done.ret : -ENOENT;
}

/* ---- the stopper threads ---- */

int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	unsigned long flags;
	spin_lock_irqsave(&stopper->lock, flags);
	int run = !list_empty(&stopper->works);
	spin_unlock_irqrestore(&stopper->lock, flags);
	return run;
}

void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	for (;;) {
		cpu_stop_work *work = nullptr;
		spin_lock_irq(&stopper->lock);
		if (!list_empty(&stopper->works)) {
			work = list_first_entry(&stopper->works, cpu_stop_work, list);
			list_del_init(&work->list);
		}
		spin_unlock_irq(&stopper->lock);
		if (!work)
			return;

		/* The work may be on its requester's stack: copy what we need before it completes. */
		cpu_stop_done *done = work->done;
		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		int ret = fn(arg);
		if (ret && done)
			done->ret = ret;
		if (preempt_count())
			WARN_ONCE(1, "cpu_stop: %pf(%p) leaked preempt count\n", (void *)fn, arg);
		cpu_stop_signal_done(done, true);
	}
}

void cpu_stop_create(unsigned int cpu)
{
	sched_set_stop_task((int)cpu, cpu_stopper_task[cpu]);
}

/*
 * The CPU is going down: works still queued will not run.  They are taken
 * off the list as they are refused, since their records live on their
 * requesters' stacks, which are gone once the requesters have been told.
 */
void cpu_stop_park(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	unsigned long flags;
	spin_lock_irqsave(&stopper->lock, flags);
	while (!list_empty(&stopper->works)) {
		cpu_stop_work *work = list_first_entry(&stopper->works, cpu_stop_work, list);
		list_del_init(&work->list);
		cpu_stop_signal_done(work->done, false);
	}
	stopper->enabled = false;
	spin_unlock_irqrestore(&stopper->lock, flags);
}

void cpu_stop_unpark(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	spin_lock_irq(&stopper->lock);
	stopper->enabled = true;
	spin_unlock_irq(&stopper->lock);
}

/* Self-parking: take_cpu_down parks the dying CPU's stopper from inside it. */
constinit smp_hotplug_thread cpu_stop_threads = {
	.store = cpu_stopper_task,
	.list = {},
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = cpu_stop_unpark,
	.park = cpu_stop_park,
	.pre_unpark = cpu_stop_unpark,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

int __init cpu_stop_init()
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
		spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);

} // namespace

extern "C" {

bool stop_machine_initialized;

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	cpu_stop_done done;
	cpu_stop_work work = { .list = {}, .fn = fn, .arg = arg, .done = &done };
	cpu_stop_init_done(&done, 1);
	cpu_stop_queue_work(cpu, &work);
	wait_for_completion(&done.completion);
	return done.executed ? done.ret : -ENOENT;
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	/* Two works on one stopper run one after the other: the first would spin for ever. */
	if (cpu1 == cpu2)
		return stop_one_cpu(cpu1, fn, arg);

	cpu_stop_done done;
	multi_stop_data msdata;
	msdata.fn = fn;
	msdata.data = arg;
	msdata.num_threads = 2;
	msdata.active_cpus = cpumask_of(cpu1);
	msdata.state = MULTI_STOP_NONE;
	cpu_stop_work work1 = { .list = {}, .fn = multi_cpu_stop, .arg = &msdata, .done = &done };
	cpu_stop_work work2 = work1;

	preempt_disable();
	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);

	/*
	 * Both CPUs active: a take-down has not queued its stop-machine works
	 * yet, so ours run first on both stoppers (they are FIFO), and neither
	 * half can be refused while the other spins waiting for it.  A CPU
	 * already down is refused too: nothing clears its active bit yet.
	 */
	if (!cpu_active(cpu1) || !cpu_active(cpu2) || !cpu_online(cpu1) || !cpu_online(cpu2)) {
		preempt_enable();
		return -ENOENT;
	}
	lg_double_lock(&stop_cpus_lock, (int)cpu1, (int)cpu2);
	cpu_stop_queue_work(cpu1, &work1);
	cpu_stop_queue_work(cpu2, &work2);
	lg_double_unlock(&stop_cpus_lock, (int)cpu1, (int)cpu2);
	preempt_enable();

	wait_for_completion(&done.completion);
	return done.executed ? done.ret : -ENOENT;
}

void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	work_buf->fn = fn;
	work_buf->arg = arg;
	work_buf->done = nullptr;
	INIT_LIST_HEAD(&work_buf->list);
	cpu_stop_queue_work(cpu, work_buf);
}

int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	mutex_lock(&stop_cpus_mutex);
	int ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	if (!mutex_trylock(&stop_cpus_mutex))
		return -EAGAIN;
	int ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	if (!stop_machine_initialized) {
		/* Early boot: nothing else runs yet, or nothing can hold it still. */
		WARN_ON_ONCE(num_online_cpus() > 1);
		unsigned long flags;
		local_irq_save(flags);
		int ret = fn(data);
		local_irq_restore(flags);
		return ret;
	}

	multi_stop_data msdata;
	msdata.fn = fn;
	msdata.data = data;
	msdata.num_threads = num_online_cpus();
	msdata.active_cpus = cpus;
	msdata.state = MULTI_STOP_NONE;
	set_state(&msdata, MULTI_STOP_PREPARE);
	return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	get_online_cpus();
	int ret = __stop_machine(fn, data, cpus);
	put_online_cpus();
	return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	BUG_ON(cpu_active(smp_processor_id()));

	multi_stop_data msdata;
	msdata.fn = fn;
	msdata.data = data;
	msdata.active_cpus = cpus;
	msdata.state = MULTI_STOP_NONE;

	/* This CPU cannot sleep: spin for the mutex. */
	while (!mutex_trylock(&stop_cpus_mutex))
		cpu_relax();

	msdata.num_threads = num_active_cpus() + 1;
	set_state(&msdata, MULTI_STOP_PREPARE);

	cpu_stop_done done;
	cpu_stop_init_done(&done, num_active_cpus());
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	int ret = multi_cpu_stop(&msdata);

	while (!completion_done(&done.completion))
		cpu_relax();

	mutex_unlock(&stop_cpus_mutex);
	return ret ?: done.ret;
}

} // extern "C"
