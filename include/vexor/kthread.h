/*
 * Kernel threads: creation through the kthreadd daemon, the cooperative
 * stop and park protocol, binding to a CPU, and kthread workers that run
 * queued work items in order.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/spinlock.h>
#include <vexor/compiler.h>

struct task_struct;
struct kthread_work;

typedef void (*kthread_work_func_t)(struct kthread_work *work);

struct kthread_worker {
	spinlock_t lock;
	struct list_head work_list;
	struct task_struct *task;
	struct kthread_work *current_work;
};

struct kthread_work {
	struct list_head node;
	kthread_work_func_t func;
	struct kthread_worker *worker;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct task_struct *kthreadd_task;

int kthreadd(void *unused);
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...) __printf(4, 5);
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt);
bool kthread_should_stop(void);
bool kthread_should_park(void);
bool kthread_freezable_should_stop(bool *was_frozen);
void kthread_parkme(void);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
int kthread_stop(struct task_struct *k);
void kthread_bind(struct task_struct *p, unsigned int cpu);
void *kthread_data(struct task_struct *task);
void *probe_kthread_data(struct task_struct *task);
int tsk_fork_get_node(struct task_struct *tsk);

void __init_kthread_worker(struct kthread_worker *worker, const char *name, void *key);
int kthread_worker_fn(void *worker_ptr);
bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work);
void flush_kthread_work(struct kthread_work *work);
void flush_kthread_worker(struct kthread_worker *worker);

#ifdef __cplusplus
}
#endif

#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

/* Creates the thread and wakes it at once. */
#define kthread_run(threadfn, data, namefmt, ...)                                          \
	({                                                                                 \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                          \
			wake_up_process(__k);                                              \
		__k;                                                                       \
	})

#define init_kthread_worker(worker) __init_kthread_worker((worker), "(worker)->lock", nullptr)

static inline void init_kthread_work(struct kthread_work *work, kthread_work_func_t fn)
{
	INIT_LIST_HEAD(&work->node);
	work->func = fn;
	work->worker = nullptr;
}
