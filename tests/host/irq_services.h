/*
 * What the interrupt-core host test observes through its stand-ins: the
 * recorded log, the handler threads created (run by hand with run_thread),
 * the tasks woken and the counts of the other hooks.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "irq_task.h"

struct work_item;

namespace irqhost {

struct fake_thread {
	struct task_struct *task;
	int (*fn)(void *data);
	void *data;
	std::string name;
	bool stopped = false;
};

extern std::string log;
extern std::vector<fake_thread *> threads;
extern std::vector<struct task_struct *> woken;
extern int thread_create_error;
extern int system_wakeups;
extern int timer_arms;
/* Queued work items, run by run_work as the system workqueue would. */
extern std::vector<struct work_item *> work;
void run_work();
extern std::function<void(unsigned int)> on_msleep;

/* A thread loop runs until it would sleep a second time. */
inline bool stop_flag;
inline bool thread_should_stop() { return stop_flag; }
inline void thread_scheduled() { stop_flag = true; }
inline int run_thread(fake_thread *t)
{
	stop_flag = false;
	return t->fn(t->data);
}

} // namespace irqhost
