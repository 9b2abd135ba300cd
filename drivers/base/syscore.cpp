/*
 * The list of system-core operations.  Suspend walks it from the last
 * registered to the first and resume in registration order, so that what
 * was set up late comes down first.  Suspend and resume run single-threaded
 * with interrupts off and take no lock; registration and shutdown take
 * syscore_ops_lock.
 */
#include <vexor/syscore_ops.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>

extern "C" bool initcall_debug;

extern "C" {

/* Guards syscore_ops_list against registration and shutdown. */
DEFINE_MUTEX(syscore_ops_lock);
LIST_HEAD(syscore_ops_list);

/* Until wake-up sources are tracked, no event can be pending. */
__weak bool pm_wakeup_pending(void)
{
	return false;
}

} // extern "C"

namespace {

void note_call(const void *fn)
{
	if (initcall_debug)
		printk(KERN_INFO "PM: Calling %pF\n", fn);
}

void check_irqs_after(const void *fn)
{
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", fn);
}

} // namespace

extern "C" {

void register_syscore_ops(struct syscore_ops *ops)
{
	mutex_lock(&syscore_ops_lock);
	list_add_tail(&ops->node, &syscore_ops_list);
	mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(struct syscore_ops *ops)
{
	mutex_lock(&syscore_ops_lock);
	list_del(&ops->node);
	mutex_unlock(&syscore_ops_lock);
}

int syscore_suspend(void)
{
	if (pm_wakeup_pending())
		return -EBUSY;
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");

	struct syscore_ops *ops;
	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (!ops->suspend)
			continue;
		note_call(reinterpret_cast<const void *>(ops->suspend));
		int ret = ops->suspend();
		if (ret) {
			printk(KERN_ERR "PM: System core suspend callback %pF failed.\n",
			       reinterpret_cast<const void *>(ops->suspend));
			/* Those after the failed one were suspended: bring them back in order. */
			for (struct list_head *n = ops->node.next; n != &syscore_ops_list; n = n->next) {
				struct syscore_ops *later = list_entry(n, struct syscore_ops, node);
				if (later->resume)
					later->resume();
			}
			return ret;
		}
		check_irqs_after(reinterpret_cast<const void *>(ops->suspend));
	}
	return 0;
}

void syscore_resume(void)
{
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
	struct syscore_ops *ops;
	list_for_each_entry(ops, &syscore_ops_list, node) {
		if (!ops->resume)
			continue;
		note_call(reinterpret_cast<const void *>(ops->resume));
		ops->resume();
		check_irqs_after(reinterpret_cast<const void *>(ops->resume));
	}
}

void syscore_shutdown(void)
{
	mutex_lock(&syscore_ops_lock);
	struct syscore_ops *ops;
	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (!ops->shutdown)
			continue;
		note_call(reinterpret_cast<const void *>(ops->shutdown));
		ops->shutdown();
	}
	mutex_unlock(&syscore_ops_lock);
}

} // extern "C"
