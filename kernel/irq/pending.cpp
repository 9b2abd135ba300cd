/*
 * Weak stand-ins for the services of internals.h whose owners are not in
 * the tree yet; the owners' definitions replace them at link time.  Where
 * doing nothing is what the missing layer would do with nothing to do
 * (no entropy pool, no asynchronous start-up work), they do nothing.  No
 * kernel thread can be made yet, so a threaded request fails with -ENOSYS;
 * the thread operations that only follow a successful creation report the
 * call and stop, because reaching them means memory was corrupted.  Until
 * the radix tree is linked a tree domain has no reverse map: inserting
 * fails with -ENOMEM and lookups find nothing.  Affinity notifications need
 * the system workqueue; queuing one before it exists is reported and stops.
 */
#include "internals.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/printk.h>
#include <vexor/radix-tree.h>
#include <vexor/workqueue.h>

namespace {

[[noreturn]] void no_service(const char *what)
{
	printk(KERN_EMERG "%s called, but its service is not in the kernel\n", what);
	BUG();
}

} // namespace

extern "C" {

__weak struct workqueue *system_wq;

__weak bool queue_work_on(int, struct workqueue *, struct work_item *)
{
	no_service("queue_work_on");
}

__weak int radix_tree_insert(struct radix_tree *, u32, void *)
{
	return -ENOMEM;
}

__weak void *radix_tree_lookup(struct radix_tree *, u32)
{
	return nullptr;
}

__weak void *radix_tree_delete(struct radix_tree *, u32)
{
	return nullptr;
}

__weak unsigned int radix_tree_gang_lookup(struct radix_tree *, void **, u32, unsigned int)
{
	return 0;
}

__weak void add_interrupt_randomness(int, int)
{
}

__weak void async_synchronize_full(void)
{
}

/* Without RCU's extended quiescent states and a tickless tick there is nothing to tell. */
__weak void rcu_irq_enter(void)
{
}

__weak void rcu_irq_exit(void)
{
}

__weak void tick_irq_enter(void)
{
}

__weak void tick_nohz_irq_exit(void)
{
}

__weak void pm_system_wakeup(void)
{
	no_service("pm_system_wakeup");
}

__weak struct task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char *, ...)
{
	return static_cast<struct task_struct *>(ERR_PTR(-ENOSYS));
}

__weak int kthread_stop(struct task_struct *)
{
	no_service("kthread_stop");
}

__weak bool kthread_should_stop(void)
{
	no_service("kthread_should_stop");
}

} // extern "C"
