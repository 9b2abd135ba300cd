/*
 * Asynchronous function calls.  Every call gets the next cookie under
 * async_lock and joins its domain's pending list (and, for a registered
 * domain, the global one) in cookie order, so the first entry of a list is
 * the lowest cookie still in progress; waiting for a cookie is waiting
 * until that lowest one has reached it.  When no entry can be had (no
 * memory, or too many queued) the call runs at once in the caller, still
 * with a fresh cookie, so the ordering holds either way.
 */
#include <vexor/async.h>

#include <vexor/atomic.h>
#include <vexor/bug.h>
#include <vexor/gfp.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/wait.h>
#include <vexor/workqueue.h>
#include <vexor/kthread.h>
#include "workqueue_internal.h"

namespace {

constexpr async_cookie_t async_cookie_max = ~(async_cookie_t)0;   /* no limit */
constexpr int max_work = 32768;

struct async_entry {
	struct list_head domain_list;   /* (a) */
	struct list_head global_list;   /* (a) only for registered domains */
	struct work_item work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};

DEFINE_SPINLOCK(async_lock);
async_cookie_t next_cookie = 1;              /* (a) */
LIST_HEAD(async_global_pending);             /* (a) */
atomic_t entry_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(async_done);

async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	struct list_head *pending = domain ? &domain->pending : &async_global_pending;
	async_cookie_t ret = async_cookie_max;
	unsigned long flags;

	spin_lock_irqsave(&async_lock, flags);
	if (!list_empty(pending)) {
		if (domain)
			ret = list_first_entry(pending, struct async_entry, domain_list)->cookie;
		else
			ret = list_first_entry(pending, struct async_entry, global_list)->cookie;
	}
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

void async_run_entry_fn(struct work_item *work)
{
	struct async_entry *entry = container_of(work, struct async_entry, work);

	entry->func(entry->data, entry->cookie);

	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	wake_up(&async_done);
}

async_cookie_t __async_schedule(async_func_t func, void *data, struct async_domain *domain)
{
	unsigned long flags;
	async_cookie_t newcookie;

	/* Callers may have interrupts off: the allocation must not sleep. */
	auto *entry = (struct async_entry *)kzalloc(sizeof(struct async_entry), GFP_ATOMIC);
	if (!entry || atomic_read(&entry_count) > max_work) {
		kfree(entry);
		spin_lock_irqsave(&async_lock, flags);
		newcookie = next_cookie++;
		spin_unlock_irqrestore(&async_lock, flags);
		func(data, newcookie);
		return newcookie;
	}
	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;

	spin_lock_irqsave(&async_lock, flags);
	newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);

	/* The module loader waits for what a module's start-up left queued. */
	current->flags |= PF_USED_ASYNC;

	queue_work(system_unbound_wq, &entry->work);
	return newcookie;
}

} // namespace

extern "C" {

ASYNC_DOMAIN(async_dfl_domain);

async_cookie_t async_schedule(async_func_t func, void *data)
{
	return __async_schedule(func, data, &async_dfl_domain);
}

async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
	return __async_schedule(func, data, domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_cookie(async_cookie_t cookie)
{
	async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

void async_synchronize_full(void)
{
	async_synchronize_cookie_domain(async_cookie_max, nullptr);
}

void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(async_cookie_max, domain);
}

void async_unregister_domain(struct async_domain *domain)
{
	spin_lock_irq(&async_lock);
	WARN_ON(!domain->registered || !list_empty(&domain->pending));
	domain->registered = 0;
	spin_unlock_irq(&async_lock);
}

bool current_is_async(void)
{
	if (!(current->flags & PF_WQ_WORKER))
		return false;
	auto *worker = static_cast<struct worker *>(kthread_data(current));
	return worker && worker->current_func == async_run_entry_fn;
}

} // extern "C"
