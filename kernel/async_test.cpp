/*
 * Tests of the asynchronous calls' ordering: a wait for a cookie waits for
 * the calls before it and no others, a domain of its own does not hold up
 * the full wait, and a call that cannot be queued runs in the caller with
 * the next cookie.  The waits run in a helper thread, so that a wait that
 * would not end shows as a failure instead of stopping the run.
 */
#include <vexor/ktest.h>
#include <vexor/async.h>
#include <vexor/completion.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/ktest_inject.h>
#include <vexor/kthread.h>
#include <vexor/sched.h>

namespace {

struct gated_call {
	struct completion gate;   /* the call waits here */
	struct completion ran;    /* and says when it is done */
	async_cookie_t cookie;
	struct task_struct *runner;
	bool in_worker_async;
};

void gated(void *data, async_cookie_t cookie)
{
	auto *g = static_cast<gated_call *>(data);
	g->cookie = cookie;
	g->runner = current;
	g->in_worker_async = current_is_async();
	wait_for_completion(&g->gate);
	complete(&g->ran);
}

void quick(void *data, async_cookie_t cookie)
{
	auto *g = static_cast<gated_call *>(data);
	g->cookie = cookie;
	g->runner = current;
	g->in_worker_async = current_is_async();
	complete(&g->ran);
}

struct waiter {
	void (*wait)(struct waiter *);
	async_cookie_t cookie;
	struct async_domain *domain;
	struct completion done;
};

int waiter_thread(void *arg)
{
	auto *w = static_cast<waiter *>(arg);
	w->wait(w);
	complete(&w->done);
	return 0;
}

/* Starts w's wait in a thread; true when it ended within ms milliseconds. */
bool wait_ends_within(waiter *w, unsigned int ms)
{
	init_completion(&w->done);
	struct task_struct *tsk = kthread_run(waiter_thread, w, "ktest-async");
	if (IS_ERR(tsk))
		return false;
	return wait_for_completion_timeout(&w->done, msecs_to_jiffies(ms)) != 0;
}

void wait_cookie(waiter *w) { async_synchronize_cookie_domain(w->cookie, w->domain); }
void wait_full(waiter *) { async_synchronize_full(); }
void wait_full_domain(waiter *w) { async_synchronize_full_domain(w->domain); }

} // namespace

KTEST(async, a_cookie_wait_waits_for_earlier_calls_only, KTEST_STAGE_LATE)
{
	async_synchronize_full();   /* nothing queued: returns at once */

	static gated_call g;
	init_completion(&g.gate);
	init_completion(&g.ran);
	async_cookie_t c = async_schedule(gated, &g);

	static waiter at_c, after_c, full;
	at_c = { .wait = wait_cookie, .cookie = c, .domain = nullptr, .done = {} };
	after_c = { .wait = wait_cookie, .cookie = c + 1, .domain = nullptr, .done = {} };
	full = { .wait = wait_full, .cookie = 0, .domain = nullptr, .done = {} };
	KT_EXPECT(t, wait_ends_within(&at_c, 1000));
	KT_EXPECT(t, !wait_ends_within(&after_c, 200));
	KT_EXPECT(t, !wait_ends_within(&full, 200));

	complete(&g.gate);
	KT_EXPECT(t, wait_for_completion_timeout(&after_c.done, msecs_to_jiffies(5000)) != 0);
	KT_EXPECT(t, wait_for_completion_timeout(&full.done, msecs_to_jiffies(5000)) != 0);
	KT_EXPECT(t, wait_for_completion_timeout(&g.ran, msecs_to_jiffies(5000)) != 0);
	KT_EXPECT_EQ(t, g.cookie, c);
	KT_EXPECT(t, g.runner != current);
	KT_EXPECT(t, g.in_worker_async);
	KT_EXPECT(t, !current_is_async());
}

KTEST(async, an_exclusive_domain_does_not_hold_up_the_full_wait, KTEST_STAGE_LATE)
{
	static ASYNC_DOMAIN_EXCLUSIVE(own);
	static gated_call g;
	init_completion(&g.gate);
	init_completion(&g.ran);
	async_cookie_t c = async_schedule_domain(gated, &g, &own);

	static waiter full, domain_full, domain_cookie;
	full = { .wait = wait_full, .cookie = 0, .domain = nullptr, .done = {} };
	domain_full = { .wait = wait_full_domain, .cookie = 0, .domain = &own, .done = {} };
	domain_cookie = { .wait = wait_cookie, .cookie = c + 1, .domain = &own, .done = {} };
	KT_EXPECT(t, wait_ends_within(&full, 1000));
	KT_EXPECT(t, !wait_ends_within(&domain_full, 200));
	KT_EXPECT(t, !wait_ends_within(&domain_cookie, 200));

	complete(&g.gate);
	KT_EXPECT(t, wait_for_completion_timeout(&domain_full.done, msecs_to_jiffies(5000)) != 0);
	KT_EXPECT(t, wait_for_completion_timeout(&domain_cookie.done, msecs_to_jiffies(5000)) != 0);
	KT_EXPECT(t, wait_for_completion_timeout(&g.ran, msecs_to_jiffies(5000)) != 0);
}

/* Without memory for the entry the call runs before async_schedule returns, with the next cookie. */
KTEST(async, an_unqueued_call_runs_in_the_caller_in_cookie_order, KTEST_STAGE_LATE)
{
	static gated_call first, second, third;
	gated_call *calls[] = { &first, &second, &third };
	for (gated_call *g : calls)
		init_completion(&g->ran);

	async_cookie_t c1 = async_schedule(quick, &first);
	ktest_inject::arm(current, 1);
	async_cookie_t c2 = async_schedule(quick, &second);
	ktest_inject::disarm();
	KT_EXPECT(t, completion_done(&second.ran));
	KT_EXPECT(t, second.runner == current);
	KT_EXPECT(t, !second.in_worker_async);
	async_cookie_t c3 = async_schedule(quick, &third);
	async_synchronize_full();
	KT_EXPECT(t, completion_done(&first.ran) && completion_done(&third.ran));
	KT_EXPECT(t, c1 < c2 && c2 < c3);
	KT_EXPECT_EQ(t, second.cookie, c2);
}
