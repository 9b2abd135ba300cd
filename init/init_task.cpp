/*
 * The boot task: init_task, the head of the task list and the parent of
 * the first processes, and its 8 KiB stack init_thread_union, whose
 * thread_info the start-up code points gp at.  Both are static so that the
 * kernel has a current task from its first instruction.  The credentials
 * and pid record are linked in when their owners are.
 */
#include <vexor/sched.h>
#include <vexor/cred.h>
#include <vexor/pid.h>
#include <vexor/fdtable.h>
#include <vexor/fs_struct.h>
#include <vexor/nsproxy.h>
#include <vexor/signal.h>


#define INIT_LIST(member) { &init_task.member, &init_task.member }

extern "C" {

__attribute__((section(".data..init_task"), aligned(THREAD_SIZE)))
union thread_union init_thread_union = { INIT_THREAD_INFO(init_task) };

/* Only addresses of its own members are taken while it is initialised. */
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wuninitialized"

/* Two references: one the scheduler's, one the task list's; neither is ever dropped. */
constinit struct task_struct init_task = {
	.state = TASK_RUNNING,
	.stack = &init_thread_union,
	.usage = ATOMIC_INIT(2),
	.flags = PF_KTHREAD,
	.prio = MAX_PRIO - 20,
	.static_prio = MAX_PRIO - 20,
	.normal_prio = MAX_PRIO - 20,
	.se = { .group_node = INIT_LIST(se.group_node) },
	.rt = { .run_list = INIT_LIST(rt.run_list), .time_slice = 100 },
	.policy = SCHED_NORMAL,
	.nr_cpus_allowed = NR_CPUS,
	.cpus_allowed = { { (1UL << NR_CPUS) - 1 } },
	.pushable_tasks = PLIST_NODE_INIT(init_task.pushable_tasks, MAX_PRIO),
	.tasks = INIT_LIST(tasks),
	.real_parent = &init_task,
	.parent = &init_task,
	.children = INIT_LIST(children),
	.sibling = INIT_LIST(sibling),
	.group_leader = &init_task,
	.ptraced = INIT_LIST(ptraced),
	.ptrace_entry = INIT_LIST(ptrace_entry),
	.pids = {
		{ .node = { nullptr, nullptr }, .pid = &init_struct_pid },
		{ .node = { nullptr, nullptr }, .pid = &init_struct_pid },
		{ .node = { nullptr, nullptr }, .pid = &init_struct_pid },
	},
	.thread_group = INIT_LIST(thread_group),
	.thread_node = { &init_signals.thread_head, &init_signals.thread_head },
	.cpu_timers = { INIT_LIST(cpu_timers[0]), INIT_LIST(cpu_timers[1]), INIT_LIST(cpu_timers[2]) },
	.real_cred = &init_cred,
	.cred = &init_cred,
	.comm = "swapper",
	.sysvshm = { .shm_clist = INIT_LIST(sysvshm.shm_clist) },
	.fs = &init_fs,
	.files = &init_files,
	.nsproxy = &init_nsproxy,
	.signal = &init_signals,
	.sighand = &init_sighand,
	.pending = { .list = INIT_LIST(pending.list), .signal = {} },
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.pi_waiters = RB_ROOT,
	.pi_state_list = INIT_LIST(pi_state_list),
	.timer_slack_ns = 50000,
};

#pragma clang diagnostic pop

} // extern "C"
