/*
 * Least paths of the power layer's wake-up sources and alarm, which the
 * cold-boot standby calls, until that layer exists.  No wake-up source can
 * be registered yet, so enabling them all does nothing; the alarm is armed
 * only on a standby flag that nothing can set yet: reaching it reports
 * itself and stops.
 */
#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/standin.h>

extern "C" {

__attribute__((weak)) void vtrl_pm_wakeup_enable(void)
{
}

__attribute__((weak)) void vtrl_pm_set_alarm(int seconds)
{
	pr_emerg("%s(%d): called, but the power layer does not exist yet\n", __func__, seconds);
	BUG();
}
STANDIN(vtrl_pm_set_alarm);

}
