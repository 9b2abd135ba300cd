/*
 * Notifier chains.  One core keeps a singly linked list sorted by
 * descending priority (equal priorities in registration order) and walks
 * it; the chain kinds wrap the core with their protection.  Walkers read a
 * block's next pointer before calling it, so a callback may remove its own
 * block, and removal leaves the removed block's next intact for a walker
 * standing on it.  Relies on raw spin locks, rw semaphores, mutexes,
 * RCU-sched and SRCU.
 */
#include <vexor/notifier.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/rcupdate.h>
#include <vexor/start.h>

namespace {

int notifier_chain_register(struct notifier **nl, struct notifier *n)
{
	while (*nl && (*nl)->priority >= n->priority)
		nl = &(*nl)->next;
	n->next = *nl;
	/* A walker that sees the new block must also see its next field. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	rcu_assign_pointer(*nl, n);
	return 0;
}

int notifier_chain_cond_register(struct notifier **nl, struct notifier *n)
{
	while (*nl && (*nl)->priority >= n->priority) {
		if (*nl == n)
			return 0;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	rcu_assign_pointer(*nl, n);
	return 0;
}

int notifier_chain_unregister(struct notifier **nl, struct notifier *n)
{
	while (*nl) {
		if (*nl == n) {
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

int notifier_call_chain(struct notifier **nl, unsigned long event, void *data, int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier *nb = rcu_dereference_raw(*nl);

	while (nb && nr_to_call) {
		struct notifier *next_nb = rcu_dereference_raw(nb->next);
		ret = nb->callback(nb, event, data);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

ATOMIC_NOTIFIER_HEAD(die_chain);

} // namespace

extern "C" {

/* ---- atomic chains ---- */

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier *n)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_register(&nh->head, n);
	raw_spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier *n)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_unregister(&nh->head, n);
	raw_spin_unlock_irqrestore(&nh->lock, flags);
	/* Walkers take no lock: the caller may free the block only after they ended. */
	synchronize_sched();
	return ret;
}

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long event, void *data,
				 int nr_to_call, int *nr_calls)
{
	rcu_read_lock();
	int ret = notifier_call_chain(&nh->head, event, data, nr_to_call, nr_calls);
	rcu_read_unlock();
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long event, void *data)
{
	return __atomic_notifier_call_chain(nh, event, data, -1, nullptr);
}

/* ---- blocking chains ---- */

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier *n)
{
	/* While booting only one thread runs, and interrupts may still be off. */
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n);

	down_write(&nh->rwsem);
	int ret = notifier_chain_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier *n)
{
	down_write(&nh->rwsem);
	int ret = notifier_chain_cond_register(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);

	down_write(&nh->rwsem);
	int ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data,
				   int nr_to_call, int *nr_calls)
{
	int ret = NOTIFY_DONE;

	/* An empty chain costs one load and never touches the semaphore. */
	if (rcu_dereference_raw(nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain(&nh->head, event, data, nr_to_call, nr_calls);
		up_read(&nh->rwsem);
	}
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long event, void *data)
{
	return __blocking_notifier_call_chain(nh, event, data, -1, nullptr);
}

/* ---- raw chains: the owner serialises everything ---- */

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier *n)
{
	return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long event, void *data,
			      int nr_to_call, int *nr_calls)
{
	return notifier_call_chain(&nh->head, event, data, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long event, void *data)
{
	return __raw_notifier_call_chain(nh, event, data, -1, nullptr);
}

/* ---- SRCU chains: callers may sleep and never wait for writers ---- */

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	/* A chain without its domain could never be called safely. */
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}

void srcu_cleanup_notifier_head(struct srcu_notifier_head *nh)
{
	cleanup_srcu_struct(&nh->srcu);
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n);

	mutex_lock(&nh->mutex);
	int ret = notifier_chain_register(&nh->head, n);
	mutex_unlock(&nh->mutex);
	return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);

	mutex_lock(&nh->mutex);
	int ret = notifier_chain_unregister(&nh->head, n);
	mutex_unlock(&nh->mutex);
	/* A caller may still stand on the block: the caller of this may free it only after them. */
	synchronize_srcu(&nh->srcu);
	return ret;
}

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long event, void *data,
			       int nr_to_call, int *nr_calls)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, event, data, nr_to_call, nr_calls);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long event, void *data)
{
	return __srcu_notifier_call_chain(nh, event, data, -1, nullptr);
}

/* ---- the die chain: fatal and debug exceptions ---- */

int notify_die(int event, const char *str, struct pt_regs *regs, int err, int trap, int sig)
{
	struct die_report args = {
		.regs = regs,
		.str = str,
		.err = err,
		.trapnr = trap,
		.signr = sig,
	};
	return atomic_notifier_call_chain(&die_chain, (unsigned long)event, &args);
}

int register_die_notifier(struct notifier *nb)
{
	/* vmalloc_sync_all has nothing to do on this processor. */
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}

} // extern "C"
