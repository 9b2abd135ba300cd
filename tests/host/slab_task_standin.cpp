/*
 * The slab test's running task: a zeroed task record with its own
 * thread_info, so that the allocator's reschedule test reads real thread
 * flags.  Kept apart from slab_test.cpp, whose host C library headers and
 * the scheduler's header do not mix.
 */
/* Built like the kernel sources of a host test, with their renames. */
#include "host_rename.h"

#include <vexor/sched.h>

namespace {
alignas(struct task_struct) unsigned char task_bytes[sizeof(struct task_struct)];
struct thread_info task_thread;
struct task_struct *task;
}

extern "C" {

struct task_struct *get_current(void)
{
	if (!task) {
		task = reinterpret_cast<struct task_struct *>(task_bytes);
		task->stack = &task_thread;
	}
	return task;
}

void host_set_need_resched(bool due)
{
	if (due)
		set_tsk_need_resched(get_current());
	else
		clear_tsk_need_resched(get_current());
}

} // extern "C"
