/*
 * Kernel threads.  Every one but process 1 and the idle threads is forked
 * by kthreadd from its clean context: a caller queues a request and sleeps,
 * the new thread reports back and sleeps until first woken.  The control
 * record lives on the thread's own stack and is found through its vfork
 * pointer, which names the record's exited completion; the hand-over of a
 * request is decided by an atomic exchange of its completion pointer.
 * kthread workers run queued items in order.  Relies on fork and exit, the
 * scheduler, completions and the freezer.
 */
#include <vexor/bitops.h>
#include <vexor/bug.h>
#include <vexor/completion.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/freezer.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/list.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <asm/uaccess.h>

namespace {

struct kthread_create_request {
	int (*threadfn)(void *data);
	void *data;
	int node;
	struct task_struct *result;
	struct completion *done;
	struct list_head list;
};

/* Bits of kthread_control::flags. */
constexpr unsigned long kthread_is_per_cpu = 0;
constexpr unsigned long kthread_should_stop_bit = 1;
constexpr unsigned long kthread_should_park_bit = 2;
constexpr unsigned long kthread_is_parked = 3;

struct kthread_control {
	unsigned long flags;
	unsigned int cpu;
	void *data;
	struct completion parked;
	struct completion exited;
};

/* Flags of the fork kthreadd makes: share fs context and files, SIGCHLD. */
constexpr unsigned long kthread_fork_flags = CLONE_FS | CLONE_FILES | SIGCHLD;

DEFINE_SPINLOCK(kthread_create_lock);
LIST_HEAD(kthread_create_list);

kthread_control *to_kthread(struct task_struct *k)
{
	return container_of(k->vfork_done, kthread_control, exited);
}

/* The record of a task that may not be a kernel thread of ours (null then). */
kthread_control *to_live_kthread(struct task_struct *k)
{
	struct completion *vfork = __atomic_load_n(&k->vfork_done, __ATOMIC_ACQUIRE);
	if (likely(vfork))
		return container_of(vfork, kthread_control, exited);
	return nullptr;
}

void __kthread_parkme(kthread_control *self)
{
	__set_current_state(TASK_PARKED);
	while (test_bit(kthread_should_park_bit, &self->flags)) {
		if (!test_and_set_bit(kthread_is_parked, &self->flags))
			complete(&self->parked);
		schedule();
		__set_current_state(TASK_PARKED);
	}
	clear_bit(kthread_is_parked, &self->flags);
	__set_current_state(TASK_RUNNING);
}

int kthread(void *arg)
{
	auto *create = static_cast<kthread_create_request *>(arg);
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;
	kthread_control self;

	self.flags = 0;
	self.cpu = 0;
	self.data = data;
	init_completion(&self.exited);
	init_completion(&self.parked);
	current->vfork_done = &self.exited;

	/* If the requester gave up, the request is ours to free. */
	struct completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST);
	if (!done) {
		kfree(create);
		do_exit(-EINTR);
	}

	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	complete(done);
	schedule();

	int ret = -EINTR;
	if (!test_bit(kthread_should_stop_bit, &self.flags)) {
		__kthread_parkme(&self);
		ret = threadfn(data);
	}
	do_exit(ret);
}

void create_kthread(kthread_create_request *create)
{
	long pid = kernel_thread(kthread, create, kthread_fork_flags);
	if (pid < 0) {
		struct completion *done = __atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST);
		if (!done) {
			kfree(create);
			return;
		}
		create->result = ERR_PTR<struct task_struct>((int)pid);
		complete(done);
	}
}

void __kthread_bind(struct task_struct *p, unsigned int cpu, long state)
{
	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	/* The task is not running: it cannot race with a change of its own affinity. */
	do_set_cpus_allowed(p, cpumask_of(cpu));
	p->flags |= PF_NO_SETAFFINITY;
}

void __kthread_unpark(struct task_struct *k, kthread_control *kthread)
{
	clear_bit(kthread_should_park_bit, &kthread->flags);
	/*
	 * A per-CPU thread may have been moved off its CPU while the CPU was
	 * down: bind it again before it runs.
	 */
	if (test_and_clear_bit(kthread_is_parked, &kthread->flags)) {
		if (test_bit(kthread_is_per_cpu, &kthread->flags))
			__kthread_bind(k, kthread->cpu, TASK_PARKED);
		wake_up_state(k, TASK_PARKED);
	}
}

struct kthread_flush_work {
	struct kthread_work work;
	struct completion done;
};

void kthread_flush_work_fn(struct kthread_work *work)
{
	auto *fwork = container_of(work, kthread_flush_work, work);
	complete(&fwork->done);
}

/* Caller holds worker->lock. */
void insert_kthread_work(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos)
{
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && likely(worker->task))
		wake_up_process(worker->task);
}

} // namespace

extern "C" {

struct task_struct *kthreadd_task;

int tsk_fork_get_node(struct task_struct *)
{
	return -1;
}

/*
 * Also asked by tasks that carry PF_KTHREAD without a record of ours (process
 * 1 before exec, kernel_thread children), through wait_woken: nobody can stop
 * those, so the answer is no.
 */
bool kthread_should_stop(void)
{
	if (!(current->flags & PF_KTHREAD))
		return false;
	kthread_control *self = to_live_kthread(current);
	return self && test_bit(kthread_should_stop_bit, &self->flags);
}

bool kthread_should_park(void)
{
	return test_bit(kthread_should_park_bit, &to_kthread(current)->flags);
}

bool kthread_freezable_should_stop(bool *was_frozen)
{
	bool frozen = false;
	if (unlikely(freezing(current)))
		frozen = __refrigerator(true);
	if (was_frozen)
		*was_frozen = frozen;
	return kthread_should_stop();
}

void *kthread_data(struct task_struct *task)
{
	return to_kthread(task)->data;
}

void *probe_kthread_data(struct task_struct *task)
{
	void *data = nullptr;
	/* Any task: a fault-handled read, so a bad record gives null. */
	if (probe_kernel_read(&data, &to_kthread(task)->data, sizeof(data)))
		return nullptr;
	return data;
}

void kthread_parkme(void)
{
	__kthread_parkme(to_kthread(current));
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
{
	DECLARE_COMPLETION(done);
	auto *create = static_cast<kthread_create_request *>(kmalloc(sizeof(kthread_create_request), GFP_KERNEL));
	if (!create)
		return ERR_PTR<struct task_struct>(-ENOMEM);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->result = nullptr;
	create->done = &done;

	spin_lock(&kthread_create_lock);
	list_add_tail(&create->list, &kthread_create_list);
	spin_unlock(&kthread_create_lock);
	wake_up_process(kthreadd_task);

	if (unlikely(wait_for_completion_killable(&done))) {
		/*
		 * Killed while kthreadd was busy: if the request is still ours,
		 * leave it to the thread or the daemon to free; else its answer
		 * is about to come.
		 */
		if (__atomic_exchange_n(&create->done, nullptr, __ATOMIC_SEQ_CST))
			return ERR_PTR<struct task_struct>(-EINTR);
		wait_for_completion(&done);
	}

	struct task_struct *task = create->result;
	if (!IS_ERR(task)) {
		static const struct sched_param param = { .sched_priority = 0 };
		char name[TASK_COMM_LEN];
		va_list args;
		va_start(args, namefmt);
		vsnprintf(name, sizeof(name), namefmt, args);
		va_end(args);
		set_task_comm(task, name);
		/* The daemon's policy and affinity are not the thread's to keep. */
		/* Neither can fail: a valid normal policy, and a mask of every CPU. */
		(void)sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
		(void)set_cpus_allowed_ptr(task, cpu_all_mask);
	}
	kfree(create);
	return task;
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt)
{
	struct task_struct *p = kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_control *kt = to_kthread(p);
	set_bit(kthread_is_per_cpu, &kt->flags);
	kt->cpu = cpu;
	/* It waits parked, not in the first uninterruptible sleep. */
	kthread_park(p);
	return p;
}

void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	__kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE);
}

void kthread_unpark(struct task_struct *k)
{
	kthread_control *kthread = to_live_kthread(k);
	if (kthread)
		__kthread_unpark(k, kthread);
}

int kthread_park(struct task_struct *k)
{
	kthread_control *kthread = to_live_kthread(k);
	if (!kthread)
		return -ENOSYS;
	if (!test_bit(kthread_is_parked, &kthread->flags)) {
		set_bit(kthread_should_park_bit, &kthread->flags);
		if (k != current) {
			wake_up_process(k);
			wait_for_completion(&kthread->parked);
		}
	}
	return 0;
}

int kthread_stop(struct task_struct *k)
{
	get_task_struct(k);
	kthread_control *kthread = to_live_kthread(k);
	if (kthread) {
		set_bit(kthread_should_stop_bit, &kthread->flags);
		__kthread_unpark(k, kthread);
		wake_up_process(k);
		wait_for_completion(&kthread->exited);
	}
	int ret = k->exit_code;
	put_task_struct(k);
	return ret;
}

int kthreadd(void *)
{
	struct task_struct *tsk = current;

	set_task_comm(tsk, "kthreadd");
	ignore_signals(tsk);
	/* Cannot fail: the mask holds the running CPU. */
	(void)set_cpus_allowed_ptr(tsk, cpu_all_mask);
	current->flags |= PF_NOFREEZE;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			auto *create = list_first_entry(&kthread_create_list, kthread_create_request, list);
			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);

			create_kthread(create);

			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
}

void __init_kthread_worker(struct kthread_worker *worker, const char *, void *)
{
	spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	worker->task = nullptr;
	worker->current_work = nullptr;
}

int kthread_worker_fn(void *worker_ptr)
{
	auto *worker = static_cast<struct kthread_worker *>(worker_ptr);

	WARN_ON(worker->task);
	worker->task = current;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			spin_lock_irq(&worker->lock);
			worker->task = nullptr;
			spin_unlock_irq(&worker->lock);
			return 0;
		}

		struct kthread_work *work = nullptr;
		spin_lock_irq(&worker->lock);
		if (!list_empty(&worker->work_list)) {
			work = list_first_entry(&worker->work_list, struct kthread_work, node);
			list_del_init(&work->node);
		}
		worker->current_work = work;
		spin_unlock_irq(&worker->lock);

		if (work) {
			__set_current_state(TASK_RUNNING);
			work->func(work);
		} else if (!freezing(current)) {
			schedule();
		}
		if (unlikely(freezing(current)))
			__refrigerator(false);
	}
}

bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work)
{
	bool ret = false;
	unsigned long flags;

	spin_lock_irqsave(&worker->lock, flags);
	if (list_empty(&work->node)) {
		insert_kthread_work(worker, work, &worker->work_list);
		ret = true;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void flush_kthread_work(struct kthread_work *work)
{
	kthread_flush_work fwork;
	init_kthread_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);

	struct kthread_worker *worker;
	bool noop = false;
retry:
	worker = __atomic_load_n(&work->worker, __ATOMIC_ACQUIRE);
	if (!worker)
		return;

	spin_lock_irq(&worker->lock);
	if (work->worker != worker) {
		spin_unlock_irq(&worker->lock);
		goto retry;
	}
	if (!list_empty(&work->node))
		insert_kthread_work(worker, &fwork.work, work->node.next);
	else if (worker->current_work == work)
		insert_kthread_work(worker, &fwork.work, worker->work_list.next);
	else
		noop = true;
	spin_unlock_irq(&worker->lock);

	if (!noop)
		wait_for_completion(&fwork.done);
}

void flush_kthread_worker(struct kthread_worker *worker)
{
	kthread_flush_work fwork;
	init_kthread_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);
	queue_kthread_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

} // extern "C"
