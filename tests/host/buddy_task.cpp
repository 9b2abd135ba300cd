/*
 * The current task of the buddy allocator's host tests, in a file of its
 * own: the task record's header and the host C library's signal header
 * cannot meet in one translation unit.
 */
#include "host_rename.h"
#include <vexor/sched.h>

namespace {

task_struct task;
thread_info task_ti;

} // namespace

extern "C" struct task_struct *get_current(void) { return &task; }

namespace buddy_host {

void reset_task();
void set_task_prio(int prio);

void reset_task()
{
	task = {};
	task_ti = {};
	task.stack = &task_ti;
	task.prio = 120;
	const char name[] = "test";
	for (unsigned int i = 0; i < sizeof(name); i++)
		task.comm[i] = name[i];
}

void set_task_prio(int prio) { task.prio = prio; }

} // namespace buddy_host
