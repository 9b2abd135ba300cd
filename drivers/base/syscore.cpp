/*
 * The registry of system-core operations: a small static table of const
 * operation tables, in registration order.  Suspend walks it from the last
 * registered to the first and resume in registration order, so that what
 * was set up late comes down first.  Suspend and resume run single-threaded
 * with interrupts off and take no lock; registration and shutdown take
 * syscore_ops_lock.  The tables themselves stay in read-only data: the
 * registry keeps its order in its own array, not in the tables.
 */
#include <vexor/syscore_ops.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>

extern "C" bool initcall_debug;

extern "C" {

/* Guards syscore_ops_table and nr_syscore_ops against registration and shutdown. */
DEFINE_MUTEX(syscore_ops_lock);
constinit const struct syscore_ops *syscore_ops_table[SYSCORE_OPS_MAX];
constinit unsigned int nr_syscore_ops;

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

void register_syscore_ops(const struct syscore_ops *ops)
{
	mutex_lock(&syscore_ops_lock);
	/* The table is sized for the core components of this kernel: one more is a build fault. */
	BUG_ON(nr_syscore_ops == SYSCORE_OPS_MAX);
	syscore_ops_table[nr_syscore_ops++] = ops;
	mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(const struct syscore_ops *ops)
{
	mutex_lock(&syscore_ops_lock);
	for (unsigned int i = 0; i < nr_syscore_ops; i++) {
		if (syscore_ops_table[i] != ops)
			continue;
		for (unsigned int j = i + 1; j < nr_syscore_ops; j++)
			syscore_ops_table[j - 1] = syscore_ops_table[j];
		syscore_ops_table[--nr_syscore_ops] = nullptr;
		break;
	}
	mutex_unlock(&syscore_ops_lock);
}

int syscore_suspend(void)
{
	if (pm_wakeup_pending())
		return -EBUSY;
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");

	for (unsigned int i = nr_syscore_ops; i-- > 0;) {
		const struct syscore_ops *ops = syscore_ops_table[i];
		if (!ops->suspend)
			continue;
		note_call(reinterpret_cast<const void *>(ops->suspend));
		int ret = ops->suspend();
		if (ret) {
			printk(KERN_ERR "PM: System core suspend callback %pF failed.\n",
			       reinterpret_cast<const void *>(ops->suspend));
			/* Those after the failed one were suspended: bring them back in order. */
			for (unsigned int j = i + 1; j < nr_syscore_ops; j++) {
				const struct syscore_ops *later = syscore_ops_table[j];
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
	for (unsigned int i = 0; i < nr_syscore_ops; i++) {
		const struct syscore_ops *ops = syscore_ops_table[i];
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
	for (unsigned int i = nr_syscore_ops; i-- > 0;) {
		const struct syscore_ops *ops = syscore_ops_table[i];
		if (!ops->shutdown)
			continue;
		note_call(reinterpret_cast<const void *>(ops->shutdown));
		ops->shutdown();
	}
	mutex_unlock(&syscore_ops_lock);
}

} // extern "C"
