/*
 * Workqueue tests on the real pools and kworkers: non-reentrance,
 * concurrency management, flush colours beyond the 14 in flight,
 * concurrent cancels, draining, max_active, delayed items and a rescuer
 * taking over when worker creation fails on purpose.
 */
#include "workqueue_internal.h"

#include <vexor/atomic.h>
#include <vexor/completion.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/wait.h>
#include <vexor/workqueue.h>

namespace {

constexpr unsigned long WAIT = 10 * HZ;	/* generous: a loaded host is slow, never wrong */

/* Polls cond for up to WAIT; true when it became true. */
template <typename F>
bool wait_until(F cond)
{
	unsigned long end = jiffies + WAIT;
	while (!cond()) {
		if (time_after(jiffies, end))
			return false;
		msleep(5);
	}
	return true;
}

/* Whether the kernel log holds the text (a raw scan of the ring; records keep their text whole). */
bool log_has(const char *needle)
{
	const char *buf = log_buf_addr_get();
	size_t len = log_buf_len_get(), n = strlen(needle);
	for (size_t i = 0; i + n <= len; i++)
		if (buf[i] == needle[0] && !memcmp(buf + i, needle, n))
			return true;
	return false;
}

/* No sanity check of the workqueue code fired so far. */
bool no_workqueue_warnings()
{
	return !log_has("at kernel/workqueue.cpp");
}

struct reentry_probe {
	struct work_item work;
	atomic_t inside;
	atomic_t runs;
	int max_inside;
};

void reentry_fn(struct work_item *work)
{
	auto *p = container_of(work, reentry_probe, work);
	int now = atomic_inc_return(&p->inside);
	if (now > p->max_inside)
		p->max_inside = now;
	/* Sleeping hands the CPU to other workers: a second instance would start here. */
	msleep(1);
	atomic_dec(&p->inside);
	atomic_inc(&p->runs);
}

KTEST(workqueue, item_never_runs_concurrently_with_itself, KTEST_STAGE_LATE)
{
	struct workqueue *wq = alloc_workqueue("wqtest_reentry", 0, 0);
	KT_ASSERT(t, wq);
	static reentry_probe p;
	p.max_inside = 0;
	atomic_set(&p.inside, 0);
	atomic_set(&p.runs, 0);
	INIT_WORK(&p.work, reentry_fn);

	/* Queued alternately on both CPUs while it runs: a re-queue follows the running instance. */
	int queued = 0;
	for (int i = 0; i < 200; i++) {
		if (queue_work_on(i & 1, wq, &p.work))
			queued++;
		if (i % 8 == 0)
			msleep(1);
	}
	flush_work(&p.work);
	flush_workqueue(wq);
	KT_EXPECT_EQ(t, p.max_inside, 1);
	KT_EXPECT(t, atomic_read(&p.runs) >= 1);
	KT_EXPECT(t, atomic_read(&p.runs) <= queued);
	/* Idle again: pending clear, no queue pointer. */
	KT_EXPECT_EQ(t, work_busy(&p.work), 0u);
	KT_EXPECT_EQ(t, p.work.data & (WORK_STRUCT_PENDING | WORK_STRUCT_PWQ), 0L);
	destroy_workqueue(wq);
}

KTEST(workqueue, queue_flush_and_busy_state, KTEST_STAGE_LATE)
{
	static struct work_item w;
	static atomic_t runs;
	atomic_set(&runs, 0);
	INIT_WORK(&w, [](struct work_item *) { atomic_inc(&runs); });

	/* An idle item flushes at once. */
	KT_EXPECT(t, !flush_work(&w));
	KT_EXPECT(t, queue_work_on(0, system_wq, &w));
	/* Pending until a worker takes it; a second queueing may or may not find it pending. */
	(void)queue_work_on(0, system_wq, &w);
	KT_EXPECT(t, flush_work(&w) || atomic_read(&runs) >= 1);
	KT_EXPECT(t, atomic_read(&runs) >= 1 && atomic_read(&runs) <= 2);
	KT_EXPECT(t, !work_pending(&w));
	/* The data word keeps the pool it last ran on. */
	KT_EXPECT((t), ((unsigned long)w.data & 0xFFFFFFFFul) >> WORK_OFFQ_POOL_SHIFT != WORK_OFFQ_POOL_NONE);

	/* Cancelling an idle item gives it the fresh value. */
	KT_EXPECT(t, !cancel_work_sync(&w));
	KT_EXPECT_EQ(t, w.data, WORK_STRUCT_NO_POOL);
}

struct cm_fixture {
	struct workqueue *wq;
	struct work_item a, b;
	struct completion a_started, b_done;
	struct task_struct *a_task, *b_task;
	bool a_saw_b;
	atomic_t b_queued, b_started;
	bool b_ran_during_a;
};

cm_fixture cm;

void cm_sleeper(struct work_item *)
{
	cm.a_task = current;
	complete(&cm.a_started);
	cm.a_saw_b = wait_for_completion_timeout(&cm.b_done, WAIT) > 0;
}

void cm_waker(struct work_item *)
{
	cm.b_task = current;
	atomic_set(&cm.b_started, 1);
	complete(&cm.b_done);
}

/*
 * Queues B behind itself: the kernel does not preempt a running item, so
 * the test's task, which shares the CPU, could not queue it meanwhile.
 */
void cm_spinner(struct work_item *)
{
	complete(&cm.a_started);
	atomic_set(&cm.b_queued, queue_work_on(0, cm.wq, &cm.b) ? 1 : 0);
	/* Running, not sleeping: the pool must not start the next item meanwhile. */
	unsigned long until = jiffies + HZ / 20;
	while (time_before(jiffies, until))
		cpu_relax();
	cm.b_ran_during_a = atomic_read(&cm.b_started);
}

KTEST(workqueue, sleeping_item_lets_the_next_one_run, KTEST_STAGE_LATE)
{
	struct workqueue *wq = alloc_workqueue("wqtest_cm", 0, 0);
	KT_ASSERT(t, wq);
	cm.wq = wq;

	/* A blocks until B ran: B needs another worker of CPU 0's pool, woken by A's sleep. */
	init_completion(&cm.a_started);
	init_completion(&cm.b_done);
	atomic_set(&cm.b_started, 0);
	cm.a_saw_b = false;
	INIT_WORK(&cm.a, cm_sleeper);
	INIT_WORK(&cm.b, cm_waker);
	KT_EXPECT(t, queue_work_on(0, wq, &cm.a));
	KT_EXPECT(t, wait_for_completion_timeout(&cm.a_started, WAIT) > 0);
	KT_EXPECT(t, queue_work_on(0, wq, &cm.b));
	flush_work(&cm.a);
	flush_work(&cm.b);
	KT_EXPECT(t, cm.a_saw_b);
	KT_EXPECT(t, cm.a_task != cm.b_task);

	/* A spins without sleeping: B waits for it, no second worker runs on the CPU. */
	init_completion(&cm.a_started);
	atomic_set(&cm.b_queued, 0);
	atomic_set(&cm.b_started, 0);
	cm.b_ran_during_a = true;
	INIT_WORK(&cm.a, cm_spinner);
	INIT_WORK(&cm.b, cm_waker);
	init_completion(&cm.b_done);
	KT_EXPECT(t, queue_work_on(0, wq, &cm.a));
	KT_EXPECT(t, wait_for_completion_timeout(&cm.a_started, WAIT) > 0);
	flush_work(&cm.a);
	flush_work(&cm.b);
	KT_EXPECT_EQ(t, atomic_read(&cm.b_queued), 1);
	KT_EXPECT(t, !cm.b_ran_during_a);
	KT_EXPECT_EQ(t, atomic_read(&cm.b_started), 1);
	destroy_workqueue(wq);
	KT_EXPECT(t, no_workqueue_warnings());
}

struct gate_fixture {
	struct work_item work;
	struct completion started, gate;
	atomic_t runs;
};

void gated_fn(struct work_item *work)
{
	auto *g = container_of(work, gate_fixture, work);
	complete(&g->started);
	wait_for_completion(&g->gate);
	atomic_inc(&g->runs);
}

void gate_init(gate_fixture *g)
{
	INIT_WORK(&g->work, gated_fn);
	init_completion(&g->started);
	init_completion(&g->gate);
	atomic_set(&g->runs, 0);
}

constexpr int NR_FLUSHERS = 20;	/* beyond the 14 colours that can be in flight */

struct flush_fixture {
	struct workqueue *wq;
	gate_fixture x;
	atomic_t entered, early, returned;
	struct completion done;
};

flush_fixture ff;

int flusher_thread(void *)
{
	atomic_inc(&ff.entered);
	flush_workqueue(ff.wq);
	if (!atomic_read(&ff.x.runs))
		atomic_inc(&ff.early);
	atomic_inc(&ff.returned);
	complete(&ff.done);
	return 0;
}

KTEST(workqueue, flushers_beyond_the_colours_all_wait_and_return, KTEST_STAGE_LATE)
{
	ff.wq = alloc_workqueue("wqtest_flush", 0, 0);
	KT_ASSERT(t, ff.wq);
	gate_init(&ff.x);
	atomic_set(&ff.entered, 0);
	atomic_set(&ff.early, 0);
	atomic_set(&ff.returned, 0);
	init_completion(&ff.done);

	KT_EXPECT(t, queue_work_on(0, ff.wq, &ff.x.work));
	KT_EXPECT(t, wait_for_completion_timeout(&ff.x.started, WAIT) > 0);
	int started = 0;
	for (int i = 0; i < NR_FLUSHERS; i++) {
		struct task_struct *k = kthread_run(flusher_thread, nullptr, "wqflush/%d", i);
		if (!IS_ERR(k))
			started++;
	}
	KT_EXPECT_EQ(t, started, NR_FLUSHERS);
	KT_EXPECT(t, wait_until([&] { return atomic_read(&ff.entered) == started; }));
	msleep(50);
	/* Every flusher waits for the item queued before it. */
	KT_EXPECT_EQ(t, atomic_read(&ff.returned), 0);

	complete(&ff.x.gate);
	for (int i = 0; i < started; i++)
		KT_EXPECT(t, wait_for_completion_timeout(&ff.done, WAIT) > 0);
	KT_EXPECT_EQ(t, atomic_read(&ff.early), 0);
	KT_EXPECT_EQ(t, atomic_read(&ff.returned), started);

	/* The colours wrapped round and still work. */
	for (int i = 0; i < 3 * WORK_NR_COLORS; i++)
		flush_workqueue(ff.wq);
	destroy_workqueue(ff.wq);
	KT_EXPECT(t, no_workqueue_warnings());
}

struct cancel_fixture {
	gate_fixture c;
	atomic_t returned, true_results;
	struct completion done;
};

cancel_fixture cf;

int canceller_thread(void *)
{
	if (cancel_work_sync(&cf.c.work))
		atomic_inc(&cf.true_results);
	atomic_inc(&cf.returned);
	complete(&cf.done);
	return 0;
}

KTEST(workqueue, concurrent_cancels_wait_for_the_running_instance, KTEST_STAGE_LATE)
{
	gate_init(&cf.c);
	atomic_set(&cf.returned, 0);
	atomic_set(&cf.true_results, 0);
	init_completion(&cf.done);

	KT_EXPECT(t, queue_work(system_wq, &cf.c.work));
	KT_EXPECT(t, wait_for_completion_timeout(&cf.c.started, WAIT) > 0);
	/* Queued again while it runs: this instance is the one to cancel. */
	KT_EXPECT(t, queue_work(system_wq, &cf.c.work));
	KT_EXPECT_EQ(t, work_busy(&cf.c.work), WORK_BUSY_PENDING | WORK_BUSY_RUNNING);

	for (int i = 0; i < 2; i++)
		KT_EXPECT(t, !IS_ERR(kthread_run(canceller_thread, nullptr, "wqcancel/%d", i)));
	msleep(50);
	KT_EXPECT_EQ(t, atomic_read(&cf.returned), 0);

	complete_all(&cf.c.gate);
	for (int i = 0; i < 2; i++)
		KT_EXPECT(t, wait_for_completion_timeout(&cf.done, WAIT) > 0);
	KT_EXPECT_EQ(t, atomic_read(&cf.returned), 2);
	/* One of them took the queued instance back; the other found the item idle. */
	KT_EXPECT_EQ(t, atomic_read(&cf.true_results), 1);
	KT_EXPECT_EQ(t, atomic_read(&cf.c.runs), 1);
	KT_EXPECT_EQ(t, cf.c.work.data, WORK_STRUCT_NO_POOL);
	KT_EXPECT(t, no_workqueue_warnings());
}

struct drain_fixture {
	struct workqueue *wq;
	struct work_item work;
	atomic_t runs;
	int rounds;
};

drain_fixture df;

void requeue_fn(struct work_item *work)
{
	/* Slow enough that each flush round finds the next instance queued. */
	msleep(2);
	if (atomic_inc_return(&df.runs) < df.rounds)
		(void)queue_work(df.wq, work);
}

KTEST(workqueue, drain_waits_for_items_that_requeue_themselves, KTEST_STAGE_LATE)
{
	df.wq = alloc_workqueue("wqtest_drain", 0, 0);
	KT_ASSERT(t, df.wq);
	atomic_set(&df.runs, 0);
	df.rounds = 30;	/* past the 10 rounds of the first warning */
	INIT_WORK(&df.work, requeue_fn);
	KT_EXPECT(t, queue_work(df.wq, &df.work));
	drain_workqueue(df.wq);
	KT_EXPECT_EQ(t, atomic_read(&df.runs), df.rounds);
	KT_EXPECT(t, log_has("workqueue wqtest_drain: drain_workqueue() isn't complete after 10 tries"));
	KT_EXPECT(t, !work_pending(&df.work));
	/* Draining is over: outsiders may queue again. */
	KT_EXPECT(t, queue_work(df.wq, &df.work));
	flush_workqueue(df.wq);
	destroy_workqueue(df.wq);
}

KTEST(workqueue, max_active_delays_items, KTEST_STAGE_LATE)
{
	struct workqueue *wq = alloc_workqueue("wqtest_max", 0, 1);
	KT_ASSERT(t, wq);
	static gate_fixture a;
	static struct work_item b;
	static atomic_t b_runs;
	gate_init(&a);
	atomic_set(&b_runs, 0);
	INIT_WORK(&b, [](struct work_item *) { atomic_inc(&b_runs); });

	KT_EXPECT(t, queue_work_on(0, wq, &a.work));
	KT_EXPECT(t, wait_for_completion_timeout(&a.started, WAIT) > 0);
	KT_EXPECT(t, !workqueue_congested(0, wq));
	KT_EXPECT(t, queue_work_on(0, wq, &b));
	/* The second item waits on the delayed list while the first is active. */
	KT_EXPECT(t, workqueue_congested(0, wq));
	msleep(20);
	KT_EXPECT_EQ(t, atomic_read(&b_runs), 0);
	complete(&a.gate);
	flush_workqueue(wq);
	KT_EXPECT_EQ(t, atomic_read(&b_runs), 1);
	KT_EXPECT(t, !workqueue_congested(0, wq));
	destroy_workqueue(wq);
}

/* The freezer walks the records of each freezable workqueue under its mutex, as they leave the list under it. */
KTEST(workqueue, freezer_waits_for_active_items_and_holds_back_new_ones, KTEST_STAGE_LATE)
{
	struct workqueue *wq = alloc_workqueue("wqtest_frz", WQ_FREEZABLE, 0);
	KT_ASSERT(t, wq);
	static gate_fixture a;
	static struct work_item b;
	static atomic_t b_runs;
	gate_init(&a);
	atomic_set(&b_runs, 0);
	INIT_WORK(&b, [](struct work_item *) { atomic_inc(&b_runs); });

	KT_EXPECT(t, queue_work_on(0, wq, &a.work));
	KT_EXPECT(t, wait_for_completion_timeout(&a.started, WAIT) > 0);
	freeze_workqueues_begin();
	/* Active before the freeze: the freezer waits for it. */
	KT_EXPECT(t, freeze_workqueues_busy());
	KT_EXPECT(t, queue_work_on(0, wq, &b));
	complete(&a.gate);
	msleep(20);
	/* Queued while frozen: held back until the thaw. */
	KT_EXPECT_EQ(t, atomic_read(&a.runs), 1);
	KT_EXPECT_EQ(t, atomic_read(&b_runs), 0);
	thaw_workqueues();
	flush_workqueue(wq);
	KT_EXPECT_EQ(t, atomic_read(&b_runs), 1);
	destroy_workqueue(wq);
}

struct delayed_fixture {
	struct delayed_work dw;
	atomic_t runs;
	unsigned long ran_at;
	struct completion done;
};

delayed_fixture dfx;

void delayed_fn(struct work_item *)
{
	dfx.ran_at = jiffies;
	atomic_inc(&dfx.runs);
	complete(&dfx.done);
}

KTEST(workqueue, delayed_work_fires_after_its_timer, KTEST_STAGE_LATE)
{
	INIT_DELAYED_WORK(&dfx.dw, delayed_fn);
	atomic_set(&dfx.runs, 0);
	init_completion(&dfx.done);

	unsigned long queued_at = jiffies;
	KT_EXPECT(t, queue_delayed_work(system_wq, &dfx.dw, 30));
	KT_EXPECT(t, !queue_delayed_work(system_wq, &dfx.dw, 30));
	KT_EXPECT(t, wait_for_completion_timeout(&dfx.done, WAIT) > 0);
	KT_EXPECT(t, (long)(dfx.ran_at - queued_at) >= 30);
	flush_delayed_work(&dfx.dw);

	/* No delay: queued at once, no timer. */
	KT_EXPECT(t, queue_delayed_work(system_wq, &dfx.dw, 0));
	KT_EXPECT(t, !timer_pending(&dfx.dw.timer));
	KT_EXPECT(t, wait_for_completion_timeout(&dfx.done, WAIT) > 0);
	flush_delayed_work(&dfx.dw);

	/* mod on an idle item queues it (false); on a pending one re-arms it (true). */
	int before = atomic_read(&dfx.runs);
	unsigned long armed_at = jiffies;
	KT_EXPECT(t, !mod_delayed_work(system_wq, &dfx.dw, 100 * HZ));
	KT_EXPECT(t, mod_delayed_work(system_wq, &dfx.dw, 10));
	KT_EXPECT(t, wait_for_completion_timeout(&dfx.done, WAIT) > 0);
	KT_EXPECT(t, time_before(dfx.ran_at, armed_at + 100 * HZ));
	KT_EXPECT_EQ(t, atomic_read(&dfx.runs), before + 1);
	flush_delayed_work(&dfx.dw);

	/* A pending timer is cancelled without the item ever running. */
	before = atomic_read(&dfx.runs);
	KT_EXPECT(t, queue_delayed_work(system_wq, &dfx.dw, 100 * HZ));
	KT_EXPECT(t, cancel_delayed_work(&dfx.dw));
	KT_EXPECT(t, !cancel_delayed_work(&dfx.dw));
	KT_EXPECT(t, !flush_delayed_work(&dfx.dw));
	KT_EXPECT_EQ(t, atomic_read(&dfx.runs), before);

	/*
	 * flush_delayed_work runs a pending item now.  Its result is not
	 * checked: flush_work first offers to reschedule, and the worker the
	 * queueing woke may run the item then, before the flush looks.
	 */
	KT_EXPECT(t, queue_delayed_work(system_wq, &dfx.dw, 100 * HZ));
	(void)flush_delayed_work(&dfx.dw);
	KT_EXPECT_EQ(t, atomic_read(&dfx.runs), before + 1);
	KT_EXPECT(t, !cancel_delayed_work_sync(&dfx.dw));
	KT_EXPECT_EQ(t, dfx.dw.work.data, WORK_STRUCT_NO_POOL);
}

/*
 * Items that each hold the worker that runs them, unless it is the rescuer:
 * queued one after another, they take every worker the pool has until the
 * next one can only be run by the rescuer.
 */
constexpr int NR_RESCUE_ITEMS = 16;

struct rescue_item {
	struct work_item work;
	struct completion started, gate;
	bool by_rescuer;
	atomic_t runs;
};

struct rescue_fixture {
	struct work_item probe;
	rescue_item items[NR_RESCUE_ITEMS];
};

rescue_fixture rf;

void rescue_item_fn(struct work_item *work)
{
	auto *r = container_of(work, rescue_item, work);
	r->by_rescuer = current_is_workqueue_rescuer();
	complete(&r->started);
	if (!r->by_rescuer)
		wait_for_completion(&r->gate);
	atomic_inc(&r->runs);
}

KTEST(workqueue, rescuer_runs_items_when_workers_cannot_be_created, KTEST_STAGE_LATE)
{
	struct workqueue *wq = alloc_workqueue("wqtest_rescue", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
	KT_ASSERT(t, wq);
	/* A nice value of its own gives the workqueue a fresh pool nobody else uses. */
	struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
	KT_ASSERT(t, attrs);
	attrs->nice = 7;
	KT_EXPECT_EQ(t, apply_workqueue_attrs(wq, attrs), 0);
	free_workqueue_attrs(attrs);

	/* The probe's data word names the pool it ran on. */
	INIT_WORK(&rf.probe, [](struct work_item *) {});
	KT_EXPECT(t, queue_work(wq, &rf.probe));
	flush_work(&rf.probe);
	int pool_id = (int)(((unsigned long)rf.probe.data & 0xFFFFFFFFul) >> WORK_OFFQ_POOL_SHIFT);
	KT_ASSERT(t, pool_id != WORK_OFFQ_POOL_NONE);

	/*
	 * However many workers the pool made before creation failed (a spare
	 * idle one may be among them), each takes an item and holds it; the
	 * first item with no worker left must reach the rescuer.
	 */
	/*
	 * The probe's worker made a spare before it ran the probe; it is idle
	 * again only some time after the flush (later still on a loaded host).
	 * With one idle worker, the first item would need a new one at once.
	 */
	const unsigned long idle_by = jiffies + 10 * HZ;
	while (wq_pool_nr_idle(pool_id) < 2 && time_before(jiffies, idle_by))
		msleep(1);
	wq_fail_create_worker_pool = pool_id;
	int queued = 0;
	bool rescued = false;
	while (queued < NR_RESCUE_ITEMS && !rescued) {
		rescue_item &r = rf.items[queued++];
		INIT_WORK(&r.work, rescue_item_fn);
		init_completion(&r.started);
		init_completion(&r.gate);
		r.by_rescuer = false;
		atomic_set(&r.runs, 0);
		KT_EXPECT(t, queue_work(wq, &r.work));
		wait_for_completion(&r.started);
		rescued = r.by_rescuer;
	}
	wq_fail_create_worker_pool = -1;
	KT_EXPECT(t, rescued);
	KT_EXPECT(t, queued >= 2);   /* the pool had a worker of its own first */
	for (int i = 0; i < queued; i++)
		complete(&rf.items[i].gate);
	flush_workqueue(wq);
	for (int i = 0; i < queued; i++)
		KT_EXPECT_EQ(t, atomic_read(&rf.items[i].runs), 1);
	destroy_workqueue(wq);
	KT_EXPECT(t, no_workqueue_warnings());
}

KTEST(workqueue, max_active_out_of_range_is_clamped, KTEST_STAGE_LATE)
{
	static const struct {
		int requested;
		const char *name, *message;
	} cases[] = {
		{1000, "wqtest_clamp_hi",
		 "workqueue: max_active 1000 requested for wqtest_clamp_hi is out of range, clamping between 1 and 512"},
		{-3, "wqtest_clamp_lo",
		 "workqueue: max_active -3 requested for wqtest_clamp_lo is out of range, clamping between 1 and 512"},
	};
	for (const auto &c : cases) {
		struct workqueue *wq = alloc_workqueue("%s", 0, c.requested, c.name);
		KT_ASSERT(t, wq);
		KT_EXPECT(t, log_has(c.message));
		destroy_workqueue(wq);
	}
	/* 0 asks for the default and is not out of range. */
	struct workqueue *wq = alloc_workqueue("wqtest_clamp_dfl", 0, 0);
	KT_ASSERT(t, wq);
	KT_EXPECT(t, !log_has("requested for wqtest_clamp_dfl"));
	destroy_workqueue(wq);
}

KTEST(workqueue, worker_description_shows_in_task_dumps, KTEST_STAGE_LATE)
{
	struct workqueue *wq = alloc_workqueue("wqtest_desc", 0, 0);
	KT_ASSERT(t, wq);
	static struct work_item w;
	static bool rescuer;
	INIT_WORK(&w, [](struct work_item *) {
		set_worker_desc("wqtest %d", 42);
		rescuer = current_is_workqueue_rescuer();
		print_worker_info(KERN_INFO, current);
	});
	KT_EXPECT(t, queue_work(wq, &w));
	flush_work(&w);
	KT_EXPECT(t, !rescuer);
	KT_EXPECT(t, log_has("Workqueue: wqtest_desc "));
	KT_EXPECT(t, log_has(" (wqtest 42)"));
	/* Not a worker: nothing to describe. */
	KT_EXPECT(t, !current_is_workqueue_rescuer());
	destroy_workqueue(wq);
}

KTEST(workqueue, on_each_cpu_and_work_on_cpu, KTEST_STAGE_LATE)
{
	static atomic_t seen[NR_CPUS];
	for (auto &s : seen)
		atomic_set(&s, 0);
	KT_EXPECT_EQ(t, schedule_on_each_cpu([](struct work_item *) { atomic_inc(&seen[raw_smp_processor_id()]); }),
		     0);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KT_EXPECT_EQ(t, atomic_read(&seen[cpu]), 1);
		long got = work_on_cpu((int)cpu, [](void *arg) -> long {
			return (long)raw_smp_processor_id() + reinterpret_cast<long>(arg);
		}, reinterpret_cast<void *>(100));
		KT_EXPECT_EQ(t, got, (long)cpu + 100);
	}
}

} // namespace

namespace {

int nap_until_stopped(void *)
{
	while (!kthread_should_stop())
		msleep(5);
	return 0;
}

} // namespace

namespace {

/* Live workers of CPU 1's normal pool: "kworker/1:N" (a dying one is renamed first). */
int cpu1_pool_workers()
{
	int n = 0;
	read_lock(&tasklist_lock);
	for (struct task_struct *p = list_next_entry(&init_task, tasks); p != &init_task;
	     p = list_next_entry(p, tasks)) {
		const char *c = p->comm;
		if (strncmp(c, "kworker/1:", 10) || !c[10] || (p->flags & PF_EXITING))
			continue;
		bool digits = true;
		for (const char *d = c + 10; *d; d++)
			digits = digits && *d >= '0' && *d <= '9';
		n += digits;
	}
	read_unlock(&tasklist_lock);
	return n;
}

struct sleepy_items {
	struct work_item work[7];
	struct waitqueue_head release_wait;
	volatile bool release;
	atomic_t inside;
};

sleepy_items sleepy;

/* Sleeps, so that the pool wakes or makes another worker for the next item. */
void sleep_until_released(struct work_item *)
{
	atomic_inc(&sleepy.inside);
	wait_event(sleepy.release_wait, sleepy.release);
	atomic_dec(&sleepy.inside);
}

} // namespace

/*
 * Workers left idle beyond two are reaped once they have idled the idle
 * time (shortened here from five minutes); the last two stay.
 */
KTEST(workqueue, surplus_idle_workers_are_reaped_down_to_two, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	const unsigned long saved_timeout = wq_idle_worker_timeout;
	wq_idle_worker_timeout = HZ / 5;
	struct workqueue *wq = alloc_workqueue("wqtest_reap", 0, 0);
	KT_ASSERT(t, wq != nullptr);
	init_waitqueue_head(&sleepy.release_wait);
	sleepy.release = false;
	atomic_set(&sleepy.inside, 0);
	for (auto &w : sleepy.work) {
		INIT_WORK(&w, sleep_until_released);
		KT_EXPECT(t, queue_work_on(1, wq, &w));
	}
	/* Seven sleeping items hold seven workers; releasing them leaves those idle. */
	KT_EXPECT(t, wait_until([] { return atomic_read(&sleepy.inside) == 7; }));
	const int busy_peak = cpu1_pool_workers();
	KT_EXPECT(t, busy_peak >= 7);
	sleepy.release = true;
	wake_up_all(&sleepy.release_wait);
	flush_workqueue(wq);

	/*
	 * The reaping timer is deferrable: an idle tickless CPU 1 would not
	 * wake for it.  A thread napping there keeps its timers running.
	 */
	struct task_struct *napper = ktest_kthread_on(nap_until_stopped, nullptr, 1, "ktest-napper");
	KT_ASSERT(t, !IS_ERR(napper));
	/* Two idle ones stay; another user's item may hold a third busy meanwhile. */
	bool reaped = wait_until([] { return cpu1_pool_workers() <= 3; });
	if (!reaped)
		ktest_printf("ktest: %d workers of %d left\n", cpu1_pool_workers(), busy_peak);
	KT_EXPECT(t, reaped);
	/* Two idle workers are never reaped, however long they idle. */
	msleep(10 * (HZ / 5) * 1000 / HZ);
	KT_EXPECT(t, cpu1_pool_workers() >= 2);
	KT_EXPECT_EQ(t, kthread_stop(napper), 0);
	wq_idle_worker_timeout = saved_timeout;
	destroy_workqueue(wq);
	KT_EXPECT(t, no_workqueue_warnings());
}
