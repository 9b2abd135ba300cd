/*
 * Sleepable RCU on the host over two simulated CPUs: the two-index reader
 * counting and its zero check, a synchronous grace period on an idle
 * domain done in the caller's context, the hand-over to the work item
 * while a reader holds the old index, the callback batches with their
 * per-pass limit, and clean-up refusing a domain with a reader.
 */
#include <gtest/gtest.h>
#include <functional>
#include <vector>

#include "time_services.h"
#include "host_rename.h"
#include <vexor/preempt.h>

/* Callbacks run with softirqs disabled: the count is what the host can show. */
static inline void local_bh_disable(void) { __preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }
static inline void local_bh_enable(void) { __preempt_count_sub(SOFTIRQ_DISABLE_OFFSET); }

#include "../../kernel/rcu/srcu.cpp"

namespace {

constexpr unsigned long unit = 4096; /* CPU 1's copy lies one unit after CPU 0's */
std::vector<unsigned long> queued_delays;
int waits;
/* Run by the wait stand-in until the completion is done: plays the worker and other CPUs. */
std::function<void()> while_waiting;
struct workqueue *const power_efficient = reinterpret_cast<struct workqueue *>(0x1000);

} // namespace

extern "C" {
struct cpumask cpu_possible_bits = { { 3 } };
void __init_waitqueue_head(struct waitqueue_head *, const char *, void *) {}
unsigned long __per_cpu_offset[NR_CPUS] = { 0, unit };
struct workqueue *system_power_efficient_wq = power_efficient;

void *__alloc_percpu(size_t size, size_t)
{
	void *p = calloc(1, unit + size);
	return p;
}
void free_percpu(void *p) { free(p); }
void init_timer_key(struct timer_list *, unsigned int, const char *, void *) {}
void delayed_work_timer_fn(unsigned long) {}
bool queue_delayed_work_on(int, struct workqueue *wq, struct delayed_work *, unsigned long delay)
{
	EXPECT_EQ(wq, power_efficient);
	queued_delays.push_back(delay);
	return true;
}
void __udelay(unsigned long) {}
bool rcu_gp_is_expedited(void) { return false; }
void complete(struct completion *x) { x->done++; }
void wakeme_after_rcu(struct rcu_head *head) { complete(&container_of(head, struct rcu_synchronize, head)->completion); }
void wait_for_completion(struct completion *x)
{
	waits++;
	for (int i = 0; i < 100 && !x->done; i++)
		while_waiting();
	ASSERT_TRUE(x->done) << "the grace period never ended";
}
}

namespace {

std::vector<int> ran;
struct cb {
	rcu_head head;
	int id;
};
void record(rcu_head *h)
{
	EXPECT_TRUE(in_softirq());
	ran.push_back(container_of(h, cb, head)->id);
}

class Srcu : public ::testing::Test {
protected:
	srcu_struct sp;
	void SetUp() override
	{
		tsvc::reset();
		tsvc::cpu = 0;
		queued_delays.clear();
		ran.clear();
		waits = 0;
		while_waiting = [] {};
		ASSERT_EQ(init_srcu_struct(&sp), 0);
	}
	void TearDown() override
	{
		if (sp.per_cpu_ref)
			cleanup_srcu_struct(&sp);
	}
	u32 c(int cpu, int idx) { return ref(&sp, cpu)->c[idx]; }
};

TEST_F(Srcu, readers_count_per_cpu_and_may_unlock_elsewhere)
{
	tsvc::cpu = 0;
	int idx = srcu_read_lock(&sp);
	EXPECT_EQ(idx, 0);
	EXPECT_EQ(c(0, 0), 1u);
	tsvc::cpu = 1; /* slept and woke on the other CPU */
	srcu_read_unlock(&sp, idx);
	EXPECT_EQ(c(0, 0) + c(1, 0), 0u); /* the sum is what counts */
	EXPECT_EQ(ref(&sp, 0)->seq[0], 1u);
}

TEST_F(Srcu, idle_domain_grace_period_runs_in_the_callers_context)
{
	synchronize_srcu(&sp);
	EXPECT_EQ(waits, 0);
	EXPECT_EQ(srcu_batches_completed(&sp), 1ul);
	EXPECT_FALSE(sp.running);
	EXPECT_TRUE(queued_delays.empty());
	synchronize_srcu(&sp);
	EXPECT_EQ(srcu_batches_completed(&sp), 2ul);
}

TEST_F(Srcu, reader_on_the_old_index_holds_the_waiter_until_it_leaves)
{
	tsvc::cpu = 1;
	int idx = srcu_read_lock(&sp);
	tsvc::cpu = 0;
	int passes = 0;
	while_waiting = [&] {
		ASSERT_FALSE(queued_delays.empty());
		EXPECT_EQ(queued_delays.back(), 1ul); /* retried every jiffy */
		if (++passes == 3) {
			tsvc::cpu = 1;
			srcu_read_unlock(&sp, idx);
			tsvc::cpu = 0;
		}
		process_srcu(&sp.work.work);
	};
	synchronize_srcu(&sp);
	EXPECT_EQ(waits, 1);
	EXPECT_GE(passes, 3);
	/* One flip: the caller's first check found the new index clear, the old one waited. */
	EXPECT_EQ(srcu_batches_completed(&sp), 1ul);
	/* New readers use the other index, so they cannot hold the next grace period's first check. */
	EXPECT_EQ(srcu_read_lock(&sp), 1);
	srcu_read_unlock(&sp, 1);
}

TEST_F(Srcu, callbacks_run_ten_per_pass)
{
	static cb cbs[15];
	for (int i = 0; i < 15; i++) {
		cbs[i] = { {}, i };
		call_srcu(&sp, &cbs[i].head, record);
	}
	EXPECT_EQ(queued_delays, std::vector<unsigned long>{ 0 }); /* queued once, at once */
	EXPECT_TRUE(sp.running);
	process_srcu(&sp.work.work);
	EXPECT_EQ(ran.size(), 10u);
	EXPECT_EQ(queued_delays.back(), 1ul);
	process_srcu(&sp.work.work);
	EXPECT_EQ(ran.size(), 15u);
	EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
	process_srcu(&sp.work.work);
	EXPECT_FALSE(sp.running);
}

TEST_F(Srcu, cleanup_with_an_active_reader_warns_and_keeps_the_counters)
{
	int idx = srcu_read_lock(&sp);
	size_t warned = tsvc::warnings.size();
	cleanup_srcu_struct(&sp);
	EXPECT_GT(tsvc::warnings.size(), warned);
	ASSERT_NE(sp.per_cpu_ref, nullptr);
	srcu_read_unlock(&sp, idx);
}

} // namespace
