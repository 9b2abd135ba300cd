// Process identifier numbers and records in the initial namespace, over
// malloc-backed caches, an RCU queue the test drains and hand-made tasks.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <signal.h>
#include <thread>
#include <vector>

#include "host_printk.h"

#include "host_kmalloc.h"
/* The kernel's signal sets are not the C library's (as in host_rename.h). */
#define sigset_t vx_sigset_t
#include <vexor/bitops.h>
#include <vexor/errno.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/sched.h>
#include <vexor/user_namespace.h>

namespace {

std::vector<rcu_head *> rcu_queue;
std::vector<task_struct *> woken;
int work_queued;
task_struct test_current;

void drain_rcu()
{
	auto q = std::move(rcu_queue);
	rcu_queue.clear();
	for (rcu_head *h : q)
		h->func(h);
}

struct host_cache {
	size_t size;
};

/* host_kmalloc's bookkeeping is not thread-safe; the concurrent test allocates from two threads. */
std::mutex alloc_lock;

} // namespace

extern "C" {

struct task_struct init_task;
struct workqueue *system_wq;
struct user_namespace init_user_ns;

struct task_struct *get_current(void)
{
	return &test_current;
}

void warn_slowpath_null(const char *, int) {}
[[noreturn]] void __vexor_bug(const char *, int) { abort(); }

void call_rcu_sched(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	head->func = func;
	rcu_queue.push_back(head);
}

int wake_up_process(struct task_struct *p)
{
	woken.push_back(p);
	return 1;
}

bool queue_work_on(int, struct workqueue *, struct work_item *)
{
	work_queued++;
	return true;
}

int pid_ns_prepare_proc(struct pid_namespace *) { return 0; }
void proc_cleanup_work(struct work_item *) {}

struct kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*)(void *))
{
	return reinterpret_cast<kmem_cache *>(new host_cache{ size });
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags)
{
	std::lock_guard<std::mutex> g(alloc_lock);
	return kmalloc(reinterpret_cast<host_cache *>(cache)->size, flags);
}

void kmem_cache_free(struct kmem_cache *, void *obj)
{
	std::lock_guard<std::mutex> g(alloc_lock);
	kfree(obj);
}

void *alloc_large_system_hash(const char *, unsigned long bucketsize, unsigned long, int, int,
			      unsigned int *shift, unsigned int *, unsigned long, unsigned long)
{
	/* A small table, so that records share buckets. */
	*shift = 4;
	return calloc(16, bucketsize);
}

} // extern "C"

namespace {

class Pid : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		cpumask_set_cpu(0, &cpu_possible_bits);
		cpumask_set_cpu(1, &cpu_possible_bits);
		pidhash_init();
		pidmap_init();
		EXPECT_EQ(pid_max, 32768);
		EXPECT_EQ(pid_max_min, 301);
		test_current.pids[PIDTYPE_PID].pid = &init_struct_pid;
		/* Process 1 keeps the namespace alive: its last record gone, it closes. */
		init_pid_ns.last_pid = 0;
		anchor = alloc_pid(&init_pid_ns);
		ASSERT_EQ(pid_nr(anchor), 1);
	}

	static inline pid *anchor;

	/* Every number free again (0 stays reserved), the next search starting after last. */
	static void reset_numbers(int last)
	{
		memset(init_pid_ns.pidmap[0].page, 0, 4096);
		mark_used(0, 1);
		atomic_set(&init_pid_ns.pidmap[0].nr_free, BITS_PER_PAGE - 2);
		init_pid_ns.last_pid = last;
	}

	static void mark_used(int from, int to)
	{
		for (int nr = from; nr <= to; nr++) {
			set_bit((unsigned long)nr, static_cast<unsigned long *>(init_pid_ns.pidmap[0].page));
			atomic_dec(&init_pid_ns.pidmap[0].nr_free);
		}
	}

	void TearDown() override
	{
		drain_rcu();
		EXPECT_EQ(init_pid_ns.nr_hashed, PIDNS_HASH_ADDING | 1) << "a record is still hashed";
		init_pid_ns.nr_hashed = PIDNS_HASH_ADDING | 1;
	}

	/* A task using p for all three link types. */
	static void attach_all(task_struct *t, pid *p)
	{
		t->group_leader = t;
		for (int type = 0; type < PIDTYPE_MAX; type++) {
			t->pids[type].pid = p;
			attach_pid(t, type);
		}
	}
};

TEST_F(Pid, NumbersAscendThenWrapTo300)
{
	struct {
		int last;
		int want;
	} table[] = {
		{ 1, 2 }, { 298, 299 }, { 299, 300 }, { 1000, 1001 }, { 32766, 32767 }, { 32767, 300 },
	};
	for (auto &row : table) {
		reset_numbers(row.last);
		pid *p = alloc_pid(&init_pid_ns);
		ASSERT_FALSE(IS_ERR(p));
		EXPECT_EQ(pid_nr(p), row.want) << "after " << row.last;
		EXPECT_EQ(init_pid_ns.last_pid, row.want);
		free_pid(p);
	}

	/* The low numbers are skipped once the search has wrapped. */
	reset_numbers(32767);
	mark_used(300, 302);
	pid *p = alloc_pid(&init_pid_ns);
	EXPECT_EQ(pid_nr(p), 303);
	free_pid(p);
}

TEST_F(Pid, ExhaustionIsEagainAndLeavesNothingBehind)
{
	reset_numbers(5000);
	mark_used(300, 32767);
	int free_before = atomic_read(&init_pid_ns.pidmap[0].nr_free);
	pid *p = alloc_pid(&init_pid_ns);
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -EAGAIN);
	EXPECT_EQ(atomic_read(&init_pid_ns.pidmap[0].nr_free), free_before);

	/* After 300 itself the wrap gives up at once, though 1 to 299 are free. */
	reset_numbers(300);
	mark_used(301, 32767);
	EXPECT_EQ(PTR_ERR(alloc_pid(&init_pid_ns)), -EAGAIN);

	/* The freed number is found by the next search. */
	reset_numbers(32000);
	mark_used(300, 32767);
	clear_bit(4000, static_cast<unsigned long *>(init_pid_ns.pidmap[0].page));
	atomic_inc(&init_pid_ns.pidmap[0].nr_free);
	p = alloc_pid(&init_pid_ns);
	EXPECT_EQ(pid_nr(p), 4000);
	free_pid(p);

	host_kmalloc::fail_after(0);
	EXPECT_EQ(PTR_ERR(alloc_pid(&init_pid_ns)), -ENOMEM);
	host_kmalloc::fail_after(-1);

	disable_pid_allocation(&init_pid_ns);
	reset_numbers(10);
	EXPECT_EQ(PTR_ERR(alloc_pid(&init_pid_ns)), -ENOMEM);
	EXPECT_EQ(next_pidmap(&init_pid_ns, 1), -1) << "the refused number was released";
	init_pid_ns.nr_hashed |= PIDNS_HASH_ADDING;
}

TEST_F(Pid, RecordsOutliveTheirNumbers)
{
	reset_numbers(100);
	std::vector<pid *> pids;
	for (int i = 0; i < 40; i++)
		pids.push_back(alloc_pid(&init_pid_ns));
	for (pid *p : pids)
		EXPECT_EQ(find_pid_ns(pid_nr(p), &init_pid_ns), p);

	pid *old = pids[5];
	int nr = pid_nr(old);
	get_pid(old); /* a signal target, say */
	free_pid(old);
	EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), nullptr);
	EXPECT_EQ(find_ge_pid(nr, &init_pid_ns), find_pid_ns(nr + 1, &init_pid_ns));
	drain_rcu();
	EXPECT_EQ(atomic_read(&old->count), 1);

	/* The number comes back at once; the holder still sees its own record. */
	init_pid_ns.last_pid = nr - 1;
	pid *fresh = alloc_pid(&init_pid_ns);
	EXPECT_EQ(pid_nr(fresh), nr);
	EXPECT_NE(fresh, old);
	EXPECT_EQ(pid_nr_ns(old, &init_pid_ns), nr);
	put_pid(old);
	put_pid(nullptr);
	EXPECT_EQ(pid_nr_ns(nullptr, &init_pid_ns), 0);

	EXPECT_EQ(next_pidmap(&init_pid_ns, 100), 101);
	EXPECT_EQ(next_pidmap(&init_pid_ns, 32768), -1);
	EXPECT_EQ(find_ge_pid(141, &init_pid_ns), nullptr);

	free_pid(fresh);
	for (pid *p : pids)
		if (p != old)
			free_pid(p);
}

TEST_F(Pid, TasksAttachDetachAndLookUp)
{
	reset_numbers(500);
	task_struct a{}, b{};
	pid *pa = alloc_pid(&init_pid_ns);
	pid *pb = alloc_pid(&init_pid_ns);
	attach_all(&a, pa);
	b.group_leader = &b;
	b.pids[PIDTYPE_PID].pid = pb;
	attach_pid(&b, PIDTYPE_PID);
	/* b joins a's process group and session. */
	for (int type : { PIDTYPE_PGID, PIDTYPE_SID }) {
		b.pids[type].pid = pa;
		attach_pid(&b, type);
	}

	EXPECT_EQ(find_task_by_pid_ns(501, &init_pid_ns), &a);
	EXPECT_EQ(find_task_by_pid_ns(502, &init_pid_ns), &b);
	EXPECT_EQ(find_task_by_pid_ns(503, &init_pid_ns), nullptr);
	EXPECT_EQ(pid_task(pa, PIDTYPE_PGID), &b) << "the latest attached comes first";
	EXPECT_EQ(__task_pid_nr_ns(&b, PIDTYPE_PGID, &init_pid_ns), 501);
	EXPECT_EQ(task_active_pid_ns(&a), &init_pid_ns);

	pid *got = get_task_pid(&b, PIDTYPE_PID);
	EXPECT_EQ(got, pb);
	put_pid(got);

	/* a leaves its group: the record stays while b uses it. */
	detach_pid(&a, PIDTYPE_PGID);
	detach_pid(&a, PIDTYPE_SID);
	detach_pid(&a, PIDTYPE_PID);
	EXPECT_EQ(a.pids[PIDTYPE_PID].pid, nullptr);
	EXPECT_EQ(__task_pid_nr_ns(&a, PIDTYPE_PID, &init_pid_ns), 0);
	EXPECT_EQ(find_pid_ns(501, &init_pid_ns), pa);

	/* b moves to a group of its own: the last user of pa is gone, so pa is freed. */
	change_pid(&b, PIDTYPE_PGID, pb);
	change_pid(&b, PIDTYPE_SID, pb);
	EXPECT_EQ(find_pid_ns(501, &init_pid_ns), nullptr);
	EXPECT_EQ(__task_pid_nr_ns(&b, PIDTYPE_SID, &init_pid_ns), 502);

	/* An exec by a thread takes over b's thread id. */
	task_struct c{};
	c.group_leader = &c;
	transfer_pid(&b, &c, PIDTYPE_PID);
	EXPECT_EQ(find_task_by_pid_ns(502, &init_pid_ns), &c);
	for (int type = 0; type < PIDTYPE_MAX; type++) {
		task_struct *t = type == PIDTYPE_PID ? &c : &b;
		detach_pid(t, type);
	}
	EXPECT_EQ(find_pid_ns(502, &init_pid_ns), nullptr);
}

TEST_F(Pid, ConcurrentAllocationsGetDistinctNumbers)
{
	reset_numbers(0);
	std::vector<pid *> got[2];
	auto run = [&](int k) {
		for (int i = 0; i < 2000; i++)
			got[k].push_back(alloc_pid(&init_pid_ns));
	};
	std::thread t0(run, 0), t1(run, 1);
	t0.join();
	t1.join();
	std::set<int> nrs;
	for (auto &v : got)
		for (pid *p : v) {
			ASSERT_FALSE(IS_ERR(p));
			nrs.insert(pid_nr(p));
		}
	EXPECT_EQ(nrs.size(), 4000u);
	for (auto &v : got)
		for (pid *p : v)
			free_pid(p);
}

} // namespace
