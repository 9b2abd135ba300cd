/*
 * User-mode helpers and module requests.  A helper request is queued on
 * the ordered workqueue "khelper", whose worker forks the program; the
 * rescuer keeps requests moving when memory is short.  Helpers stay
 * disabled from boot until the start-up code enables them, and while
 * suspend, restart or power-off run; disabling waits for running helpers.
 * FIXME: starting programs comes with program execution; what is here is
 * the workqueue and the disabled state that its users bracket their calls
 * with.
 */
#include <vexor/kmod.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/freezer.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/sched.h>
#include <vexor/workqueue.h>
#include <vexor/printk.h>
#include <vexor/standin.h>

namespace {

/* How long disabling waits for running helpers. */
constexpr long running_helpers_timeout = 5 * HZ;

} // namespace

extern "C" {

struct workqueue *khelper_wq;
DECLARE_RWSEM(umhelper_sem);
int usermodehelper_disabled = UMH_DISABLED;
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
atomic_t running_helpers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);
DEFINE_SPINLOCK(umh_sysctl_lock);
u32 usermodehelper_bset[2] = { 0xFFFFFFFFu, 0x3Fu };
u32 usermodehelper_inheritable[2] = { 0xFFFFFFFFu, 0x3Fu };
char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";
atomic_t kmod_concurrent = ATOMIC_INIT(0);
int kmod_loop_msg;

void __init usermodehelper_init(void)
{
	khelper_wq = alloc_ordered_workqueue("khelper", WQ_MEM_RECLAIM);
	BUG_ON(!khelper_wq);
}

int usermodehelper_read_trylock(void)
{
	DEFINE_WAIT(wait);
	int ret = 0;

	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		if (usermodehelper_disabled == UMH_DISABLED)
			ret = -EAGAIN;
		up_read(&umhelper_sem);
		if (ret)
			break;
		/* Freezing: wait until the freeze ends, taking part in it ourselves. */
		schedule();
		if (freezing(current))
			(void)__refrigerator(false);
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return ret;
}

long usermodehelper_read_lock_wait(long timeout)
	__no_thread_safety_because("holds umhelper_sem for reading only when it returns a positive time left")
{
	DEFINE_WAIT(wait);

	if (timeout < 0)
		return -EINVAL;
	down_read(&umhelper_sem);
	for (;;) {
		prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
		if (!usermodehelper_disabled)
			break;
		up_read(&umhelper_sem);
		timeout = schedule_timeout(timeout);
		if (!timeout)
			break;
		down_read(&umhelper_sem);
	}
	finish_wait(&usermodehelper_disabled_waitq, &wait);
	return timeout;
}

void usermodehelper_read_unlock(void)
{
	up_read(&umhelper_sem);
}

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	wake_up_all(&usermodehelper_disabled_waitq);
	up_write(&umhelper_sem);
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
	if (!depth)
		return -EINVAL;

	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	up_write(&umhelper_sem);

	/* New helpers see the state now; the ones already past the check are waited for. */
	long left = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
				       running_helpers_timeout);
	if (left)
		return 0;
	__usermodehelper_set_disable_depth(UMH_ENABLED);
	return -EAGAIN;
}

/* FIXME: replaced by the helper start below once it is in. */
__attribute__((weak)) int call_usermodehelper(const char *path, char **, char **, int)
{
	printk(KERN_EMERG "call_usermodehelper(%s) called, but programs cannot be started yet\n", path);
	BUG();
}
STANDIN(call_usermodehelper);

} // extern "C"
