/*
 * Who may see kernel addresses printed with %pK.  The answer depends on
 * the task reading the text, so it is asked only in task context: from
 * an interrupt the reader is unknown.
 */
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/kernel.h>
#include <vexor/preempt.h>
#include <vexor/sched.h>

extern "C" enum kptr_context kptr_reader_context(void)
{
	if (in_irq() || in_serving_softirq() || (preempt_count() & NMI_MASK))
		return KPTR_CONTEXT_ATOMIC;
	if (!has_capability_noaudit(current, CAP_SYSLOG))
		return KPTR_CONTEXT_UNPRIVILEGED;
	/* A set-id program holds the capability on behalf of someone else. */
	const struct cred *cred = current_cred();
	if (!uid_eq(cred->euid, cred->uid) || !gid_eq(cred->egid, cred->gid))
		return KPTR_CONTEXT_UNPRIVILEGED;
	return KPTR_CONTEXT_PRIVILEGED;
}
