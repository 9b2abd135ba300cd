/*
 * Per-CPU tag allocator on two host "CPUs" (the current one is a variable
 * the test sets): batch moves between the global stack and a CPU list,
 * the return of a batch from a full list, stealing from the other CPU,
 * the walk over free tags, waiting (schedule is a hook in which the test
 * frees a tag or raises a signal) and the set-up errors.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host_printk.h"

#include "host_kmalloc.h"

#include <vexor/errno.h>
#include <vexor/percpu.h>
#include <vexor/percpu_ida.h>

#include <vexor/sched.h>

namespace {

unsigned int this_cpu;
std::function<void()> on_schedule;
int signal_pending; /* 0 none, 1 ordinary, 2 fatal */
int wait_queued, wait_finished, wakes, schedules;
const char *wait_name;

alignas(64) char percpu_arena[NR_CPUS][1 << 16];
size_t percpu_used;
int percpu_live;

} // namespace

extern "C" {

unsigned long __per_cpu_offset[NR_CPUS];

unsigned int raw_smp_processor_id(void)
{
	return this_cpu;
}

void *__alloc_percpu(size_t size, size_t align)
{
	if (host_kmalloc::should_fail())
		return nullptr;
	percpu_used = (percpu_used + align - 1) / align * align;
	void *p = percpu_arena[0] + percpu_used;
	for (auto &a : percpu_arena)
		memset(a + percpu_used, 0, size);
	percpu_used += size;
	percpu_live++;
	return p;
}

void free_percpu(void *ptr)
{
	if (ptr)
		percpu_live--;
}

struct task_struct *get_current(void)
{
	static char task;
	return reinterpret_cast<task_struct *>(&task);
}

void schedule(void)
{
	schedules++;
	EXPECT_FALSE(host_irqs_off) << "slept with interrupts off";
	if (on_schedule)
		on_schedule();
}

bool signal_pending_state(long state, const struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) || !signal_pending)
		return false;
	return (state & TASK_INTERRUPTIBLE) || signal_pending == 2;
}

void __init_waitqueue_head(struct waitqueue_head *head, const char *name, void *key)
{
	wait_name = name;
	INIT_LIST_HEAD(&head->task_list);
}

void prepare_to_wait(struct waitqueue_head *head, struct wait_queue_entry *entry, int state)
{
	if (list_empty(&entry->entry)) {
		list_add(&entry->entry, &head->task_list);
		wait_queued++;
	}
}

void finish_wait(struct waitqueue_head *head, struct wait_queue_entry *entry)
{
	if (!list_empty(&entry->entry))
		list_del_init(&entry->entry);
	wait_finished++;
}

void __wake_up(struct waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key)
{
	EXPECT_EQ(mode, 3u);
	EXPECT_EQ(nr_exclusive, 1);
	wakes++;
}

int autoremove_wake_function(struct wait_queue_entry *entry, unsigned int mode, int sync, void *key)
{
	return 1;
}

[[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
	abort();
}

} // extern "C"

namespace {

struct ida_fixture : ::testing::Test {
	percpu_ida pool;
	bool live = false;

	void SetUp() override
	{
		for (unsigned int c = 0; c < NR_CPUS; c++) {
			__per_cpu_offset[c] = static_cast<unsigned long>(percpu_arena[c] - percpu_arena[0]);
			cpumask_set_cpu(c, &cpu_possible_bits);
		}
		nr_cpu_ids = NR_CPUS;
		this_cpu = 0;
		printk_log.clear();
		on_schedule = nullptr;
		signal_pending = 0;
		wait_queued = wait_finished = wakes = schedules = 0;
		host_kmalloc::live.clear();
		host_kmalloc::fail_after(-1);
	}
	void TearDown() override
	{
		if (live)
			percpu_ida_destroy(&pool);
		EXPECT_TRUE(host_kmalloc::live.empty());
		EXPECT_EQ(percpu_live, 0);
		EXPECT_FALSE(host_irqs_off) << "interrupts left off";
	}
	void init(unsigned long nr, unsigned long max, unsigned long batch)
	{
		ASSERT_EQ(__percpu_ida_init(&pool, nr, max, batch), 0);
		live = true;
	}
	std::vector<unsigned int> cpu_list(unsigned int cpu)
	{
		percpu_ida_cpu *t = per_cpu_ptr(pool.tag_cpu, cpu);
		return std::vector<unsigned int>(t->freelist, t->freelist + t->nr_free);
	}
	std::multiset<unsigned int> all_free()
	{
		std::multiset<unsigned int> s;
		EXPECT_EQ(percpu_ida_for_each_free(
				  &pool,
				  [](unsigned int tag, void *data) {
					  static_cast<std::multiset<unsigned int> *>(data)->insert(tag);
					  return 0;
				  },
				  &s),
			  0);
		return s;
	}
};

TEST_F(ida_fixture, first_allocation_takes_a_batch_from_the_top)
{
	init(8, 6, 4);
	EXPECT_STREQ(wait_name, "&pool->wait");
	EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), 7);
	EXPECT_EQ(cpu_list(0), (std::vector<unsigned int>{4, 5, 6}));
	EXPECT_EQ(percpu_ida_free_tags(&pool, NR_CPUS), 4u);
	EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 3u);
	EXPECT_TRUE(cpumask_test_cpu(0, &pool.cpus_have_tags));
	EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), 6);
}

TEST_F(ida_fixture, full_cpu_list_gives_a_batch_back)
{
	init(16, 6, 4);
	std::vector<int> got;
	for (int i = 0; i < 8; i++)
		got.push_back(percpu_ida_alloc(&pool, TASK_RUNNING));
	EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 0u);
	EXPECT_EQ(percpu_ida_free_tags(&pool, NR_CPUS), 8u);
	for (int i = 0; i < 5; i++)
		percpu_ida_free(&pool, got[i]);
	EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 5u);
	wakes = 0;
	percpu_ida_free(&pool, got[5]); /* the list reaches 6: 4 go back */
	EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 2u);
	EXPECT_EQ(percpu_ida_free_tags(&pool, NR_CPUS), 12u);
	EXPECT_EQ(wakes, 1);
	/* The top four of the CPU list went, in order, onto the global stack. */
	EXPECT_EQ(pool.freelist[pool.nr_free - 1], unsigned(got[5]));
	EXPECT_EQ(pool.freelist[pool.nr_free - 4], unsigned(got[2]));
	EXPECT_EQ(all_free().size(), 14u);
}

TEST_F(ida_fixture, empty_cpu_steals_from_the_other)
{
	init(8, 8, 4);
	std::vector<int> got;
	for (int i = 0; i < 8; i++)
		got.push_back(percpu_ida_alloc(&pool, TASK_RUNNING));
	EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);
	this_cpu = 1;
	percpu_ida_free(&pool, got[0]);
	percpu_ida_free(&pool, got[1]);
	EXPECT_TRUE(cpumask_test_cpu(1, &pool.cpus_have_tags));
	this_cpu = 0;
	std::set<int> stolen = { percpu_ida_alloc(&pool, TASK_RUNNING), percpu_ida_alloc(&pool, TASK_RUNNING) };
	EXPECT_EQ(stolen, (std::set<int>{got[0], got[1]}));
	EXPECT_EQ(pool.cpu_last_stolen, 1u);
	EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 0u);
	EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);
	EXPECT_EQ(schedules, 0);
	EXPECT_EQ(wait_queued, 0);
}

TEST_F(ida_fixture, every_tag_once_through_any_mix_of_cpus)
{
	init(100, 10, 5);
	std::vector<int> held;
	unsigned int seed = 1;
	for (int step = 0; step < 5000; step++) {
		seed = seed * 1103515245 + 12345;
		this_cpu = (seed >> 16) & 1;
		if (((seed >> 8) & 3) != 0 || held.empty()) {
			int tag = percpu_ida_alloc(&pool, TASK_RUNNING);
			if (tag == -ENOSPC) {
				ASSERT_EQ(held.size(), 100u);
				continue;
			}
			ASSERT_GE(tag, 0);
			ASSERT_EQ(std::count(held.begin(), held.end(), tag), 0) << "tag handed out twice";
			held.push_back(tag);
		} else {
			size_t i = (seed >> 20) % held.size();
			percpu_ida_free(&pool, held[i]);
			held.erase(held.begin() + i);
		}
		if (step % 97 == 0) {
			std::multiset<unsigned int> free_tags = all_free();
			ASSERT_EQ(free_tags.size() + held.size(), 100u);
			for (int t : held)
				ASSERT_EQ(free_tags.count(t), 0u);
			for (unsigned int c = 0; c < NR_CPUS; c++)
				if (percpu_ida_free_tags(&pool, c)) {
					ASSERT_TRUE(cpumask_test_cpu(c, &pool.cpus_have_tags));
				}
		}
	}
}

TEST_F(ida_fixture, for_each_free_stops_at_first_nonzero)
{
	init(8, 4, 2);
	(void)percpu_ida_alloc(&pool, TASK_RUNNING); /* CPU 0 holds 6; global 0..5 */
	std::vector<unsigned int> seen;
	auto fn = [](unsigned int tag, void *data) {
		auto *v = static_cast<std::vector<unsigned int> *>(data);
		v->push_back(tag);
		return tag == 3 ? -7 : 0;
	};
	EXPECT_EQ(percpu_ida_for_each_free(&pool, fn, &seen), -7);
	EXPECT_EQ(seen, (std::vector<unsigned int>{6, 0, 1, 2, 3}));
}

TEST_F(ida_fixture, waiting_caller_sleeps_until_a_tag_is_freed)
{
	init(4, 4, 2);
	std::vector<int> got;
	for (int i = 0; i < 4; i++)
		got.push_back(percpu_ida_alloc(&pool, TASK_RUNNING));
	on_schedule = [&] {
		if (schedules == 2) {
			this_cpu = 1; /* freed on the other CPU; we run there afterwards */
			percpu_ida_free(&pool, got[2]);
		}
	};
	EXPECT_EQ(percpu_ida_alloc(&pool, TASK_INTERRUPTIBLE), got[2]);
	EXPECT_EQ(schedules, 2);
	EXPECT_EQ(wait_queued, 1);
	EXPECT_EQ(wait_finished, 1);
	EXPECT_TRUE(list_empty(&pool.wait.task_list));
}

TEST_F(ida_fixture, signal_ends_the_wait)
{
	init(2, 2, 1);
	(void)percpu_ida_alloc(&pool, TASK_RUNNING);
	(void)percpu_ida_alloc(&pool, TASK_RUNNING);
	struct {
		int state, signal, result, sleeps;
	} cases[] = {
		{ TASK_INTERRUPTIBLE, 1, -ERESTARTSYS, 0 },
		{ TASK_KILLABLE, 2, -ERESTARTSYS, 0 },
		{ TASK_KILLABLE, 1, -ERESTARTSYS, 1 },   /* ordinary signal: sleeps until a fatal one */
		{ TASK_UNINTERRUPTIBLE, 2, -ERESTARTSYS, 1 },
	};
	for (auto &c : cases) {
		schedules = wait_queued = wait_finished = 0;
		signal_pending = c.signal;
		on_schedule = [&] { signal_pending = c.state == TASK_UNINTERRUPTIBLE ? 0 : 2; };
		if (c.state == TASK_UNINTERRUPTIBLE) {
			/* No signal can end this one: a tag freed during the sleep does. */
			on_schedule = [&] { percpu_ida_free(&pool, 0); };
			EXPECT_EQ(percpu_ida_alloc(&pool, c.state), 0);
		} else {
			EXPECT_EQ(percpu_ida_alloc(&pool, c.state), c.result) << c.state;
		}
		EXPECT_EQ(schedules, c.sleeps) << c.state;
		EXPECT_EQ(wait_finished, 1);
		EXPECT_TRUE(list_empty(&pool.wait.task_list));
	}
}

TEST_F(ida_fixture, init_errors)
{
	EXPECT_EQ(__percpu_ida_init(&pool, (1UL << 31) + 1, 8, 4), -EINVAL);
	EXPECT_EQ(printk_log, "\0013percpu_ida_init(): nr_tags too large\n");
	EXPECT_EQ(__percpu_ida_init(&pool, 16, 4, 5), -EINVAL) << "batch larger than a CPU list";
	EXPECT_EQ(__percpu_ida_init(&pool, 16, 4, 0), -EINVAL);
	host_kmalloc::fail_after(0);
	EXPECT_EQ(__percpu_ida_init(&pool, 16, 4, 2), -ENOMEM);
	host_kmalloc::fail_after(1); /* the pages, then the per-CPU records fail */
	EXPECT_EQ(__percpu_ida_init(&pool, 16, 4, 2), -ENOMEM);
	host_kmalloc::fail_after(-1);
	/* 2048 tags fill two pages exactly; one more needs four. */
	init(2049, 4, 2);
	EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), 2048);
}

TEST_F(ida_fixture, freeing_an_out_of_range_tag_is_fatal)
{
	init(8, 4, 2);
	EXPECT_DEATH(percpu_ida_free(&pool, 8), "kernel BUG");
}

} // namespace
