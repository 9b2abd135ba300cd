/*
 * Namespace sets.  Only the initial namespaces exist, held by
 * init_nsproxy: fork shares the caller's set, and a request for a new
 * namespace of any kind is refused with -EINVAL until its owner exists.
 */
#include <vexor/nsproxy.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/init.h>
#include <vexor/pid_namespace.h>
#include <vexor/sched.h>
#include <vexor/utsname.h>

namespace {

constexpr unsigned long new_namespace_flags =
	CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUSER;

} // namespace

extern "C" {

constinit struct nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = nullptr,
	.mnt_ns = nullptr,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = nullptr,
};

/* Nothing is allocated yet, so no cache is needed. */
void __init nsproxy_cache_init(void)
{
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;
	if (!(flags & new_namespace_flags)) {
		get_nsproxy(old_ns);
		return 0;
	}
	return -EINVAL;
}

/* Only init_nsproxy exists, and its count never drops to zero. */
void free_nsproxy(struct nsproxy *)
{
	BUG();
}

void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns)
{
	task_lock(tsk);
	struct nsproxy *ns = tsk->nsproxy;
	tsk->nsproxy = new_ns;
	task_unlock(tsk);
	if (ns)
		put_nsproxy(ns);
}

void exit_task_namespaces(struct task_struct *tsk)
{
	switch_task_namespaces(tsk, nullptr);
}

} // extern "C"
