/*
 * Tests of the notifier chains: priority order, stop and veto encoding,
 * the call limit, self-removal during a walk, conditional registration,
 * and SRCU chains whose removal waits for callers still inside.
 */
#include <vexor/ktest.h>
#include <vexor/notifier.h>
#include <vexor/errno.h>
#include <vexor/completion.h>
#include <vexor/delay.h>
#include <vexor/kthread.h>
#include <vexor/sched.h>
#include <vexor/start.h>

namespace {

struct probe {
	struct notifier nb;
	int id;
	int result;
	struct raw_notifier_head *remove_from;
	int remove_ret;
};

int order[8];
int norder;

int probe_cb(struct notifier *nb, unsigned long, void *)
{
	probe *p = container_of(nb, probe, nb);
	if (norder < 8)
		order[norder++] = p->id;
	if (p->remove_from)
		p->remove_ret = raw_notifier_chain_unregister(p->remove_from, nb);
	return p->result;
}

void probe_init(probe *p, int id, int prio, int result)
{
	*p = {};
	p->nb.callback = probe_cb;
	p->nb.priority = prio;
	p->id = id;
	p->result = result;
}

} // namespace

KTEST(notifier, priority_order_and_veto, KTEST_STAGE_EARLY)
{
	RAW_NOTIFIER_HEAD(chain);
	probe p[4];
	static constexpr int prio[4] = { 10, 0, 10, -5 };
	for (int i = 0; i < 4; i++) {
		probe_init(&p[i], i, prio[i], NOTIFY_OK);
		KT_EXPECT_EQ(t, raw_notifier_chain_register(&chain, &p[i].nb), 0);
	}
	norder = 0;
	KT_EXPECT_EQ(t, raw_notifier_call_chain(&chain, 1, nullptr), NOTIFY_OK);
	static constexpr int want[4] = { 0, 2, 1, 3 };
	KT_ASSERT(t, norder == 4);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, order[i], want[i]);

	/* The second 10 vetoes: the walk stops there and the owner reads -1. */
	p[2].result = NOTIFY_BAD;
	norder = 0;
	int r = raw_notifier_call_chain(&chain, 1, nullptr);
	KT_EXPECT_EQ(t, r, 0x8002);
	KT_EXPECT_EQ(t, norder, 2);
	KT_EXPECT_EQ(t, notifier_to_errno(r), -1);

	/* An error number survives the trip through the chain. */
	p[2].result = notifier_from_errno(-EBUSY);
	KT_EXPECT_EQ(t, p[2].result, 0x8000 | (1 + 16));
	KT_EXPECT_EQ(t, notifier_to_errno(raw_notifier_call_chain(&chain, 1, nullptr)), -EBUSY);
	KT_EXPECT_EQ(t, notifier_to_errno(NOTIFY_OK), 0);
	KT_EXPECT_EQ(t, notifier_to_errno(NOTIFY_STOP), 0);
	KT_EXPECT_EQ(t, notifier_from_errno(0), NOTIFY_OK);

	/* Removing a block that is not there changes nothing. */
	probe stray;
	probe_init(&stray, 9, 0, NOTIFY_OK);
	KT_EXPECT_EQ(t, raw_notifier_chain_unregister(&chain, &stray.nb), -ENOENT);
	p[2].result = NOTIFY_OK;
	norder = 0;
	(void)raw_notifier_call_chain(&chain, 1, nullptr);
	KT_EXPECT_EQ(t, norder, 4);
}

KTEST(notifier, call_limit_counts_calls, KTEST_STAGE_EARLY)
{
	RAW_NOTIFIER_HEAD(chain);
	probe p[5];
	for (int i = 0; i < 5; i++) {
		probe_init(&p[i], i, 0, NOTIFY_DONE);
		(void)raw_notifier_chain_register(&chain, &p[i].nb);
	}
	int calls = 0;
	norder = 0;
	KT_EXPECT_EQ(t, __raw_notifier_call_chain(&chain, 0, nullptr, 2, &calls), NOTIFY_DONE);
	KT_EXPECT_EQ(t, calls, 2);
	KT_EXPECT_EQ(t, norder, 2);
	KT_EXPECT_EQ(t, order[1], 1);

	/* Empty chains of every kind answer 0 without calling anything. */
	RAW_NOTIFIER_HEAD(empty_raw);
	ATOMIC_NOTIFIER_HEAD(empty_atomic);
	BLOCKING_NOTIFIER_HEAD(empty_blocking);
	KT_EXPECT_EQ(t, raw_notifier_call_chain(&empty_raw, 0, nullptr), 0);
	KT_EXPECT_EQ(t, atomic_notifier_call_chain(&empty_atomic, 0, nullptr), 0);
	KT_EXPECT_EQ(t, blocking_notifier_call_chain(&empty_blocking, 0, nullptr), 0);
}

KTEST(notifier, self_removal_keeps_walking, KTEST_STAGE_EARLY)
{
	RAW_NOTIFIER_HEAD(chain);
	probe p[3];
	for (int i = 0; i < 3; i++) {
		probe_init(&p[i], i, 0, NOTIFY_OK);
		(void)raw_notifier_chain_register(&chain, &p[i].nb);
	}
	p[1].remove_from = &chain;
	norder = 0;
	(void)raw_notifier_call_chain(&chain, 0, nullptr);
	KT_EXPECT_EQ(t, norder, 3);
	KT_EXPECT_EQ(t, p[1].remove_ret, 0);
	norder = 0;
	(void)raw_notifier_call_chain(&chain, 0, nullptr);
	KT_EXPECT_EQ(t, norder, 2);
	KT_EXPECT_EQ(t, order[1], 2);
}

KTEST(notifier, atomic_and_blocking_chains, KTEST_STAGE_EARLY)
{
	ATOMIC_NOTIFIER_HEAD(ach);
	BLOCKING_NOTIFIER_HEAD(bch);
	probe a, b, c;
	probe_init(&a, 1, 5, NOTIFY_OK);
	probe_init(&b, 2, 7, NOTIFY_STOP);
	probe_init(&c, 3, 1, NOTIFY_OK);
	(void)atomic_notifier_chain_register(&ach, &a.nb);
	(void)atomic_notifier_chain_register(&ach, &b.nb);
	norder = 0;
	KT_EXPECT_EQ(t, atomic_notifier_call_chain(&ach, 0, nullptr), NOTIFY_STOP);
	KT_EXPECT_EQ(t, norder, 1);
	KT_EXPECT_EQ(t, atomic_notifier_chain_unregister(&ach, &b.nb), 0);
	KT_EXPECT_EQ(t, atomic_notifier_chain_unregister(&ach, &b.nb), -ENOENT);
	KT_EXPECT_EQ(t, atomic_notifier_chain_unregister(&ach, &a.nb), 0);

	/* A block already on the chain is not added twice. */
	(void)blocking_notifier_chain_register(&bch, &a.nb);
	(void)blocking_notifier_chain_register(&bch, &c.nb);
	KT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&bch, &a.nb), 0);
	KT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&bch, &c.nb), 0);
	norder = 0;
	KT_EXPECT_EQ(t, blocking_notifier_call_chain(&bch, 0, nullptr), NOTIFY_OK);
	KT_EXPECT_EQ(t, norder, 2);
	KT_EXPECT_EQ(t, blocking_notifier_chain_unregister(&bch, &a.nb), 0);
	KT_EXPECT_EQ(t, blocking_notifier_chain_unregister(&bch, &c.nb), 0);
}

KTEST(notifier, srcu_chain_order_veto_and_limit, KTEST_STAGE_LATE)
{
	static srcu_notifier_head sch;
	srcu_init_notifier_head(&sch);
	KT_EXPECT_EQ(t, srcu_notifier_call_chain(&sch, 0, nullptr), 0);

	probe p[4];
	static constexpr int prio[4] = { 10, 0, 10, -5 };
	for (int i = 0; i < 4; i++) {
		probe_init(&p[i], i, prio[i], NOTIFY_OK);
		KT_EXPECT_EQ(t, srcu_notifier_chain_register(&sch, &p[i].nb), 0);
	}
	norder = 0;
	KT_EXPECT_EQ(t, srcu_notifier_call_chain(&sch, 1, nullptr), NOTIFY_OK);
	static constexpr int want[4] = { 0, 2, 1, 3 };
	KT_ASSERT(t, norder == 4);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, order[i], want[i]);

	/* A veto by the second 10 stops the walk; the owner reads -1. */
	p[2].result = NOTIFY_BAD;
	norder = 0;
	int r = srcu_notifier_call_chain(&sch, 1, nullptr);
	KT_EXPECT_EQ(t, r, NOTIFY_BAD);
	KT_EXPECT_EQ(t, norder, 2);
	KT_EXPECT_EQ(t, notifier_to_errno(r), -1);
	p[2].result = NOTIFY_OK;

	int calls = 0;
	norder = 0;
	KT_EXPECT_EQ(t, __srcu_notifier_call_chain(&sch, 1, nullptr, 3, &calls), NOTIFY_OK);
	KT_EXPECT_EQ(t, calls, 3);
	KT_EXPECT_EQ(t, norder, 3);

	probe stray;
	probe_init(&stray, 9, 0, NOTIFY_OK);
	KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sch, &stray.nb), -ENOENT);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&sch, &p[i].nb), 0);
	KT_EXPECT_EQ(t, srcu_notifier_call_chain(&sch, 1, nullptr), 0);
	srcu_cleanup_notifier_head(&sch);
}

namespace {

/*
 * A callback that sleeps inside the call until the block's removal has
 * begun, and then some more: a removal that returned before the callback
 * left would let its caller free a block still in use.
 */
struct slow_reader {
	struct srcu_notifier_head head;
	struct notifier nb;
	struct completion entered;
	struct completion caller_done;
	volatile bool removal_started;
	volatile bool callback_left;
	int calls;
};

slow_reader sr;

int slow_cb(struct notifier *, unsigned long, void *)
{
	sr.calls++;
	complete(&sr.entered);
	while (!sr.removal_started)
		msleep(1);
	msleep(20);
	sr.callback_left = true;
	return NOTIFY_OK;
}

int slow_caller(void *)
{
	(void)srcu_notifier_call_chain(&sr.head, 7, nullptr);
	complete(&sr.caller_done);
	return 0;
}

} // namespace

KTEST(notifier, srcu_unregister_waits_for_callers, KTEST_STAGE_LATE)
{
	srcu_init_notifier_head(&sr.head);
	sr.nb = { .callback = slow_cb, .next = nullptr, .priority = 0 };
	init_completion(&sr.entered);
	init_completion(&sr.caller_done);
	sr.removal_started = false;
	sr.callback_left = false;
	sr.calls = 0;
	KT_EXPECT_EQ(t, srcu_notifier_chain_register(&sr.head, &sr.nb), 0);

	struct task_struct *caller = kthread_run(slow_caller, nullptr, "ktest-srcu-caller");
	KT_ASSERT(t, !IS_ERR(caller));
	wait_for_completion(&sr.entered);

	/*
	 * Removal skips its wait while the system is still booting, which it
	 * is during these tests; the running system's rule is the one tested.
	 */
	system_state = SYSTEM_RUNNING;
	sr.removal_started = true;
	int ret = srcu_notifier_chain_unregister(&sr.head, &sr.nb);
	bool left = sr.callback_left;
	system_state = SYSTEM_BOOTING;
	KT_EXPECT_EQ(t, ret, 0);
	KT_EXPECT(t, left);

	wait_for_completion(&sr.caller_done);
	KT_EXPECT_EQ(t, srcu_notifier_call_chain(&sr.head, 7, nullptr), 0);
	KT_EXPECT_EQ(t, sr.calls, 1);
	srcu_cleanup_notifier_head(&sr.head);
}
