/*
 * The kernel side of the scheduler stand-in for the sleeping-lock host
 * tests: the current task, sleeps handed to the test's hook, wake-ups that
 * honour the state mask, wake queues, task references, priority changes
 * and the sleeper timers (which never fire on their own here).
 */
#include <vexor/sched.h>
#include <vexor/hrtimer.h>
#include <vexor/wait.h>

long host_sleep(struct task_struct *task, long timeout);
void host_woke(struct task_struct *task);

namespace {

struct host_task_record {
	struct task_struct task;
	struct thread_info ti;
};

host_task_record pool[64];
unsigned int pool_used;
struct task_struct *current_task;

long sleep(long timeout)
{
	struct task_struct *task = current_task;
	long left = host_sleep(task, timeout);
	task->state = TASK_RUNNING;
	return left;
}

} // namespace

struct task_struct *host_task_new(const char *name, int prio, int pid)
{
	host_task_record *r = &pool[pool_used++ % 64];
	__builtin_memset(static_cast<void *>(r), 0, sizeof(*r));
	r->task.stack = &r->ti;
	r->ti.task = &r->task;
	r->task.prio = r->task.normal_prio = r->task.static_prio = prio;
	r->task.pid = pid;
	atomic_set(&r->task.usage, 2);
	raw_spin_lock_init(&r->task.pi_lock);
	r->task.pi_waiters = RB_ROOT;
	for (int i = 0; name[i] && i < TASK_COMM_LEN - 1; i++)
		r->task.comm[i] = name[i];
	return &r->task;
}

void host_task_signal(struct task_struct *t, bool fatal)
{
	task_thread_info(t)->flags |= 1UL << TIF_SIGPENDING;
	if (fatal)
		t->pending.signal.sig[0] |= 1UL << (SIGKILL - 1);
}

long host_task_state(const struct task_struct *t) { return t->state; }
void host_task_set_state(struct task_struct *t, long state) { t->state = state; }
int host_task_prio(const struct task_struct *t) { return t->prio; }
void host_task_set_deadline(struct task_struct *t, u64 deadline) { t->dl.deadline = deadline; }
int host_task_usage(const struct task_struct *t) { return atomic_read(&t->usage); }
void host_task_get(struct task_struct *t) { get_task_struct(t); }
struct rt_mutex_waiter *host_task_blocked_on(const struct task_struct *t) { return t->pi_blocked_on; }
bool host_task_has_pi_waiters(const struct task_struct *t) { return !RB_EMPTY_ROOT(&t->pi_waiters); }
const char *host_task_comm(const struct task_struct *t) { return t->comm; }
void host_set_current(struct task_struct *t) { current_task = t; }

struct hrtimer_sleeper *host_sleeper_new(struct task_struct *t)
{
	static struct hrtimer_sleeper sleepers[4];
	static unsigned int used;
	struct hrtimer_sleeper *sl = &sleepers[used++ % 4];
	__builtin_memset(static_cast<void *>(sl), 0, sizeof(*sl));
	sl->task = t;
	return sl;
}

/* What hrtimer_wakeup does when the timer fires. */
void host_sleeper_fire(struct hrtimer_sleeper *sl)
{
	struct task_struct *t = sl->task;
	sl->task = nullptr;
	if (t)
		wake_up_process(t);
}

extern "C" {

struct task_struct *get_current(void)
{
	return current_task;
}

unsigned int preempt_count(void)
{
	return 0;
}

int _cond_resched(void)
{
	return 0;
}

void schedule(void)
{
	(void)sleep(MAX_SCHEDULE_TIMEOUT);
}

void schedule_preempt_disabled(void)
{
	(void)sleep(MAX_SCHEDULE_TIMEOUT);
}

long schedule_timeout(long timeout)
{
	return sleep(timeout);
}

long io_schedule_timeout(long timeout)
{
	return sleep(timeout);
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int)
{
	if (!(p->state & state))
		return 0;
	p->state = TASK_RUNNING;
	host_woke(p);
	return 1;
}

int wake_up_process(struct task_struct *p)
{
	return try_to_wake_up(p, TASK_NORMAL, 0);
}

int default_wake_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *)
{
	return try_to_wake_up(entry->task, mode, flags);
}

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	if (node->next)
		return;
	node->next = WAKE_Q_TAIL;
	get_task_struct(task);
	*head->lastp = node;
	head->lastp = &node->next;
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		node = node->next;
		task->wake_q.next = nullptr;
		wake_up_process(task);
		put_task_struct(task);
	}
}

void __put_task_struct(struct task_struct *)
{
}

/* No thread of these tests is ever told to stop. */
bool kthread_should_stop(void)
{
	return false;
}

void rt_mutex_setprio(struct task_struct *p, int prio)
{
	p->prio = prio;
}

void hrtimer_start_range_ns(struct hrtimer *, ktime_t, u32, enum hrtimer_mode)
{
}

int hrtimer_cancel(struct hrtimer *)
{
	return 0;
}

} // extern "C"
