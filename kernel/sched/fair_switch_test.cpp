/*
 * The quick cases of the fair class's switch slots (enqueue, dequeue,
 * wake-up preemption, pick) against its general paths: two private run
 * queues start alike and are driven through the same long walk of
 * wake-ups, sleeps, switches, preemptions, migrations, ticks, buddies and
 * clock steps, one through fair_sched_class and one through
 * fair_sched_class_general(); after every step each record the fair class
 * keeps must be the same on both, down to the tree's links and colours.
 * Most clock steps are zero, as with the tick-grained scheduler clock, so
 * the quick cases are taken often; the others send them to the general
 * paths at every kind of boundary.  Interrupts stay off while a test owns
 * the queues.
 */
#include <vexor/ktest.h>
#include <vexor/irqflags.h>
#include <vexor/string.h>
#include "fair.h"
#include "test_task.h"

namespace {

constexpr u64 MS = 1000000;
constexpr int NT = 4;

struct twin {
	struct rq rq;
	struct root_domain rd;
	struct task_struct task[NT];
	struct thread_info ti[NT];
	bool started[NT];	/* queued once: later enqueues are wake-ups or moves */
	bool relative[NT];	/* vruntime relative to the queue (moved, or new) */
	const struct sched_class *cls;
};

constinit twin twins[2] = {};
constinit struct task_struct idle_task_rec = {};
constinit struct thread_info idle_ti = {};

struct twin_case {
	const char *name;
	u32 seed;
	int nice[NT];
	unsigned int policy[NT];
	unsigned int zero_clock_pct;	/* share of clock steps that do not move it */
};

const twin_case cases[] = {
	{ "nice0", 0x1234567u, { 0, 0, 0, 0 }, { SCHED_NORMAL, SCHED_NORMAL, SCHED_NORMAL, SCHED_NORMAL }, 85 },
	{ "nice0_moving_clock", 0xdeadbeefu, { 0, 0, 0, 0 },
	  { SCHED_NORMAL, SCHED_NORMAL, SCHED_NORMAL, SCHED_NORMAL }, 40 },
	{ "mixed_nice", 0x0badf00du, { 0, -5, 7, 0 }, { SCHED_NORMAL, SCHED_NORMAL, SCHED_NORMAL, SCHED_NORMAL }, 80 },
	{ "batch_and_idle", 0x600dcafeu, { 0, 0, 3, 0 }, { SCHED_NORMAL, SCHED_BATCH, SCHED_IDLE, SCHED_NORMAL }, 80 },
	{ "all_idle_policy", 0x5eed5eedu, { 0, 0, 0, -2 }, { SCHED_IDLE, SCHED_IDLE, SCHED_NORMAL, SCHED_IDLE }, 70 },
	{ "still_clock", 0x13579bdfu, { 0, 0, 1, 0 }, { SCHED_NORMAL, SCHED_NORMAL, SCHED_NORMAL, SCHED_BATCH }, 97 },
};

/* The clock steps; zero most of the time, per the case. */
constexpr u64 clock_steps[] = { MS, MS, 1u << 20, 3 * MS, 40 * MS, 2100 * MS, 1 };

struct rng {
	u32 s;
	u32 next()
	{
		s ^= s << 13;
		s ^= s >> 17;
		s ^= s << 5;
		return s;
	}
	u32 below(u32 n) { return next() % n; }
};

void setup(twin &w, const sched_class *cls, const twin_case &c)
{
	memset(&w, 0, sizeof(w));
	raw_spin_lock_init(&w.rq.lock);
	init_cfs_rq(&w.rq.cfs);
	INIT_LIST_HEAD(&w.rq.cfs_tasks);
	w.rq.cpu = (int)smp_processor_id();
	w.rq.clock_task = 1000 * MS;
	w.rq.rd = &w.rd;
	w.rq.idle = &idle_task_rec;
	w.rq.curr = &idle_task_rec;
	w.cls = cls;
	for (int i = 0; i < NT; i++) {
		struct task_struct *p = &w.task[i];
		ktest_init_fair_record(p, &w.ti[i], c.nice[i], c.policy[i]);
		p->se.vruntime = (u64)i * MS / 3;	/* relative, as a new task's */
		w.relative[i] = true;
	}
}

bool is_test_task(const twin &w, const struct task_struct *p)
{
	return p >= &w.task[0] && p < &w.task[NT];
}

/* Index of the task an entity belongs to, -1 for null, -2 for anything else. */
int se_index(const twin &w, const struct sched_entity *se)
{
	if (!se)
		return -1;
	for (int i = 0; i < NT; i++)
		if (se == &w.task[i].se)
			return i;
	return -2;
}

/* Index of the task a tree node belongs to; -3 for the node's own address (cleared). */
int node_index(const twin &w, const struct rb_node *n, const struct rb_node *self)
{
	if (!n)
		return -1;
	if (n == self)
		return -3;
	return se_index(w, container_of(const_cast<struct rb_node *>(n), struct sched_entity, run_node));
}

struct entity_snap {
	unsigned long weight, inv_weight;
	unsigned int on_rq;
	u64 exec_start, sum_exec_runtime, vruntime, prev_sum_exec_runtime;
	u64 last_runnable_update;
	s64 decay_count;
	unsigned long load_avg_contrib, utilization_avg_contrib;
	u32 runnable_avg_sum, avg_period, running_avg_sum;
	int parent, left, right;
	unsigned long colour;
	bool need_resched;
};

struct snap {
	unsigned long load_weight, load_inv, rq_load_weight, rq_load_inv;
	unsigned int nr_running, h_nr_running, rq_nr_running;
	u64 min_vruntime, min_vruntime_copy;
	int root, leftmost, curr, next, last, skip, rq_curr;
	unsigned long runnable_load_avg, blocked_load_avg, utilization_load_avg;
	s64 decay_counter, removed_load;
	u64 last_decay;
	bool overload;
	int order[NT + 1];	/* cfs_tasks, front to back, ended by -1 */
	entity_snap e[NT];
};

void take(const twin &w, snap &s)
{
	memset(&s, 0, sizeof(s));
	const struct cfs_rq *cfs = &w.rq.cfs;
	s.load_weight = cfs->load.weight;
	s.load_inv = cfs->load.inv_weight;
	s.rq_load_weight = w.rq.load.weight;
	s.rq_load_inv = w.rq.load.inv_weight;
	s.nr_running = cfs->nr_running;
	s.h_nr_running = cfs->h_nr_running;
	s.rq_nr_running = w.rq.nr_running;
	s.min_vruntime = cfs->min_vruntime;
	s.min_vruntime_copy = cfs->min_vruntime_copy;
	s.root = node_index(w, cfs->tasks_timeline.node, nullptr);
	s.leftmost = node_index(w, cfs->rb_leftmost, nullptr);
	s.curr = se_index(w, cfs->curr);
	s.next = se_index(w, cfs->next);
	s.last = se_index(w, cfs->last);
	s.skip = se_index(w, cfs->skip);
	s.rq_curr = w.rq.curr == &idle_task_rec ? -4 : se_index(w, &w.rq.curr->se);
	s.runnable_load_avg = cfs->runnable_load_avg;
	s.blocked_load_avg = cfs->blocked_load_avg;
	s.utilization_load_avg = cfs->utilization_load_avg;
	s.decay_counter = cfs->decay_counter.counter;
	s.removed_load = cfs->removed_load.counter;
	s.last_decay = cfs->last_decay;
	s.overload = w.rd.overload;

	int n = 0;
	const struct list_head *head = &w.rq.cfs_tasks;
	for (const struct list_head *l = head->next; l != head && n < NT; l = l->next)
		s.order[n++] = se_index(w, container_of(const_cast<struct list_head *>(l), struct sched_entity, group_node));
	s.order[n] = head->next == head || n == NT ? -1 : -2;

	for (int i = 0; i < NT; i++) {
		const struct task_struct *p = &w.task[i];
		const struct sched_entity *se = &p->se;
		entity_snap &e = s.e[i];
		e.weight = se->load.weight;
		e.inv_weight = se->load.inv_weight;
		e.on_rq = se->on_rq;
		e.exec_start = se->exec_start;
		e.sum_exec_runtime = se->sum_exec_runtime;
		e.vruntime = se->vruntime;
		e.prev_sum_exec_runtime = se->prev_sum_exec_runtime;
		e.last_runnable_update = se->avg.last_runnable_update;
		e.decay_count = se->avg.decay_count;
		e.load_avg_contrib = se->avg.load_avg_contrib;
		e.utilization_avg_contrib = se->avg.utilization_avg_contrib;
		e.runnable_avg_sum = se->avg.runnable_avg_sum;
		e.avg_period = se->avg.avg_period;
		e.running_avg_sum = se->avg.running_avg_sum;
		const struct rb_node *self = &se->run_node;
		e.parent = node_index(w, rb_parent(self), self);
		e.left = node_index(w, self->left, self);
		e.right = node_index(w, self->right, self);
		e.colour = self->parent_color & 3;
		e.need_resched = test_tsk_need_resched(p);
	}
}

/* The first field in which the two snapshots differ, or null. */
const char *differs(const snap &a, const snap &b)
{
#define SAME(f)                 \
	if (a.f != b.f)         \
		return #f;
	SAME(load_weight) SAME(load_inv) SAME(rq_load_weight) SAME(rq_load_inv)
	SAME(nr_running) SAME(h_nr_running) SAME(rq_nr_running)
	SAME(min_vruntime) SAME(min_vruntime_copy)
	SAME(root) SAME(leftmost) SAME(curr) SAME(next) SAME(last) SAME(skip) SAME(rq_curr)
	SAME(runnable_load_avg) SAME(blocked_load_avg) SAME(utilization_load_avg)
	SAME(decay_counter) SAME(removed_load) SAME(last_decay) SAME(overload)
	for (int i = 0; i <= NT; i++)
		SAME(order[i])
	for (int i = 0; i < NT; i++) {
		SAME(e[i].weight) SAME(e[i].inv_weight) SAME(e[i].on_rq)
		SAME(e[i].exec_start) SAME(e[i].sum_exec_runtime) SAME(e[i].vruntime)
		SAME(e[i].prev_sum_exec_runtime) SAME(e[i].last_runnable_update) SAME(e[i].decay_count)
		SAME(e[i].load_avg_contrib) SAME(e[i].utilization_avg_contrib)
		SAME(e[i].runnable_avg_sum) SAME(e[i].avg_period) SAME(e[i].running_avg_sum)
		SAME(e[i].parent) SAME(e[i].left) SAME(e[i].right) SAME(e[i].colour)
		SAME(e[i].need_resched)
	}
#undef SAME
	return nullptr;
}

enum op_kind {
	OP_WAKE,		/* enqueue a sleeping or moved task, then the wake-up preemption test */
	OP_SLEEP,		/* the running task sleeps and the CPU switches */
	OP_PREEMPT,		/* the running task is switched out while still queued */
	OP_DEQUEUE_OTHER,	/* a queued task that is not running leaves (moved, or asleep) */
	OP_MOVE_CURR,		/* the running task leaves for another CPU and the CPU switches */
	OP_CLOCK,
	OP_BUDDY,
	OP_TICK,
	OP_CHECK_PREEMPT,
	OP_ARRIVE,		/* a sleeper comes back from another CPU: relative, its decays owed or none */
	OP_KINDS,
};

/* The switch of __schedule: the class's pick, or the idle task when it has none. */
void do_switch(twin &w)
{
	struct task_struct *prev = w.rq.curr;
	struct task_struct *next = w.cls->pick_next_task(&w.rq, prev);
	if (!next) {
		/* The idle class's pick puts prev back. */
		prev->sched_class->put_prev_task(&w.rq, prev);
		next = &idle_task_rec;
	}
	if (is_test_task(w, prev))
		clear_tsk_need_resched(prev);
	w.rq.curr = next;
}

/* One step, decided by the draws a[], the same for both queues. */
void step(twin &w, const u32 *a, const twin_case &c)
{
	struct cfs_rq *cfs = &w.rq.cfs;
	struct task_struct *curr = is_test_task(w, w.rq.curr) ? w.rq.curr : nullptr;
	int i = (int)(a[1] % NT);
	struct task_struct *p = &w.task[i];

	switch (a[0] % OP_KINDS) {
	case OP_WAKE: {
		if (p->se.on_rq)
			return;
		int flags;
		if (!w.started[i]) {
			flags = 0;
		} else if (w.relative[i]) {
			flags = a[2] % 2 ? ENQUEUE_WAKEUP | ENQUEUE_WAKING : 0;
		} else if (a[2] % 4 < 2) {
			/* task_waking_fair on this queue makes it relative first. */
			p->se.vruntime -= cfs->min_vruntime;
			flags = ENQUEUE_WAKEUP | ENQUEUE_WAKING;
		} else if (a[2] % 4 == 2) {
			/* Queued again without a wake-up, its blocked load still here. */
			p->se.vruntime -= cfs->min_vruntime;
			flags = 0;
		} else {
			flags = ENQUEUE_WAKEUP;
		}
		w.cls->enqueue_task(&w.rq, p, flags);
		w.started[i] = true;
		w.relative[i] = false;
		if (curr && curr != p)
			w.cls->check_preempt_curr(&w.rq, p, 0);
		return;
	}
	case OP_SLEEP:
		if (!curr || !curr->se.on_rq)
			return;
		w.cls->dequeue_task(&w.rq, curr, DEQUEUE_SLEEP);
		do_switch(w);
		return;
	case OP_PREEMPT:
		if (curr && !curr->se.on_rq)
			return;
		do_switch(w);
		return;
	case OP_DEQUEUE_OTHER: {
		if (!p->se.on_rq || p == curr)
			return;
		bool sleep = a[2] % 2;
		w.cls->dequeue_task(&w.rq, p, sleep ? DEQUEUE_SLEEP : 0);
		w.relative[i] = !sleep;
		return;
	}
	case OP_MOVE_CURR:
		if (!curr || !curr->se.on_rq)
			return;
		w.cls->dequeue_task(&w.rq, curr, 0);
		w.relative[curr - w.task] = true;
		do_switch(w);
		return;
	case OP_CLOCK:
		if (a[2] % 100 >= c.zero_clock_pct)
			w.rq.clock_task += clock_steps[a[3] % (sizeof(clock_steps) / sizeof(clock_steps[0]))];
		return;
	case OP_BUDDY: {
		struct sched_entity *se = p->se.on_rq && a[3] % 4 ? &p->se : nullptr;
		switch (a[2] % 3) {
		case 0: cfs->next = se; break;
		case 1: cfs->last = se; break;
		default: cfs->skip = se; break;
		}
		return;
	}
	case OP_TICK:
		if (curr && curr->se.on_rq)
			w.cls->task_tick(&w.rq, curr, 0);
		return;
	case OP_CHECK_PREEMPT:
		/* Also the running task itself, as a wake-up of a task still running tests it. */
		if (curr && (p == curr || p->se.on_rq))
			w.cls->check_preempt_curr(&w.rq, p, 0);
		return;
	case OP_ARRIVE:
		/*
		 * What the move to another CPU and back leaves (migrate_task_rq_fair
		 * would charge the real queue of this CPU): a count of missed
		 * decays as a negative decay_count, 0 for a task moved awake.
		 */
		if (p->se.on_rq || !w.started[i] || w.relative[i])
			return;
		p->se.vruntime -= cfs->min_vruntime;
		p->se.avg.decay_count = -(s64)(a[2] % 3);
		p->se.exec_start = 0;
		w.relative[i] = true;
		return;
	}
}

} // namespace

KTEST(fair, quick_switch_paths_match_the_general_paths, KTEST_STAGE_EARLY)
{
	unsigned long flags;
	local_irq_save(flags);
	update_sysctl();
	idle_task_rec.stack = &idle_ti;
	idle_ti.task = &idle_task_rec;
	idle_ti.cpu = smp_processor_id();
	idle_task_rec.sched_class = &idle_sched_class;

	static snap sa, sb;
	for (const twin_case &c : cases) {
		setup(twins[0], &fair_sched_class, c);
		setup(twins[1], fair_sched_class_general(), c);
		rng r{ c.seed };
		for (int n = 0; n < 1500; n++) {
			u32 a[4] = { r.next(), r.next(), r.next(), r.next() };
			step(twins[0], a, c);
			step(twins[1], a, c);
			take(twins[0], sa);
			take(twins[1], sb);
			if (const char *f = differs(sa, sb)) {
				ktest_fail(t, __FILE__, __LINE__, "case %s, step %d (op %u): %s differs", c.name, n,
					   a[0] % OP_KINDS, f);
				break;
			}
		}
		/* Leave no flag behind on the tasks of the walk. */
		for (twin &w : twins)
			for (struct task_struct &p : w.task)
				clear_tsk_need_resched(&p);
	}
	local_irq_restore(flags);
}
