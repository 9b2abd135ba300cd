/*
 * The capability tests every subsystem calls.  Only the initial user
 * namespace exists, so holding a capability means having its bit in the
 * effective set of the acting credentials; a successful test marks the
 * task as having used super-user privileges.
 */
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/user_namespace.h>

namespace {

/* Process flag: the task used super-user privileges. */
constexpr unsigned int pf_superpriv = 0x00000100;

} // namespace

extern "C" {

int cap_capable(const struct cred *cred, struct user_namespace *, int cap, int)
{
	/* Only the initial namespace exists: the effective set decides. */
	return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
}

bool ns_capable(struct user_namespace *ns, int cap)
{
	if (unlikely(!cap_valid(cap))) {
		printk(KERN_CRIT "capability: capable() called with invalid cap=%u\n", (unsigned int)cap);
		BUG();
	}
	if (cap_capable(current_cred(), ns, cap, 1) == 0) {
		current->flags |= pf_superpriv;
		return true;
	}
	return false;
}

bool capable(int cap)
{
	return ns_capable(&init_user_ns, cap);
}

bool ns_capable_noaudit(struct user_namespace *ns, int cap)
{
	if (unlikely(!cap_valid(cap))) {
		printk(KERN_CRIT "capability: capable() called with invalid cap=%u\n", (unsigned int)cap);
		BUG();
	}
	return cap_capable(current_cred(), ns, cap, 0) == 0;
}

bool has_ns_capability_noaudit(struct task_struct *task, struct user_namespace *ns, int cap)
{
	rcu_read_lock();
	const struct cred *cred = rcu_dereference(task->real_cred);
	const bool ret = cap_capable(cred, ns, cap, 0) == 0;
	rcu_read_unlock();
	return ret;
}

bool has_capability_noaudit(struct task_struct *task, int cap)
{
	return has_ns_capability_noaudit(task, &init_user_ns, cap);
}

bool has_ns_capability(struct task_struct *task, struct user_namespace *ns, int cap)
{
	rcu_read_lock();
	const struct cred *cred = rcu_dereference(task->real_cred);
	const bool ret = cap_capable(cred, ns, cap, 1) == 0;
	rcu_read_unlock();
	if (ret)
		current->flags |= pf_superpriv;
	return ret;
}

bool has_capability(struct task_struct *task, int cap)
{
	return has_ns_capability(task, &init_user_ns, cap);
}

} // extern "C"
