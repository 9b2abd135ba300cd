/*
 * The system-sleep notifier chain: services that must prepare for a
 * suspend or hibernation, or recover after one, register here, and the
 * sleep code calls the chain around each transition (PM_SUSPEND_PREPARE,
 * PM_POST_SUSPEND and the hibernation pair).  Registration works from
 * early boot on, as the notifier chains do.
 */
#include <vexor/notifier.h>

namespace {

BLOCKING_NOTIFIER_HEAD(pm_chain_head);

} // namespace

extern "C" {

int register_pm_notifier(struct notifier *nb);
int unregister_pm_notifier(struct notifier *nb);
int pm_notifier_call_chain(unsigned long event);

int register_pm_notifier(struct notifier *nb)
{
	return blocking_notifier_chain_register(&pm_chain_head, nb);
}

int unregister_pm_notifier(struct notifier *nb)
{
	return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}

/* 0, or the error of the first service that refused the transition. */
int pm_notifier_call_chain(unsigned long event)
{
	return notifier_to_errno(blocking_notifier_call_chain(&pm_chain_head, event, nullptr));
}

} // extern "C"
