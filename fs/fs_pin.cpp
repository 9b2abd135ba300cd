/*
 * Pins and their kill protocol: exactly one caller runs a pin's kill
 * operation (the one that moves it from live to being killed); the others
 * sleep on the pin's queue until pin_remove marks it done.  The kill
 * loops find pins under RCU and always restart from the head, since each
 * kill takes its pin off the lists.
 */
#include "mount.h"

#include <vexor/fs.h>
#include <vexor/fs_pin.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>

namespace {

/* Guards both kinds of list links of every pin. */
constinit DEFINE_SPINLOCK(pin_lock);

/* The waker's list_del_init leaves the entry pointing at itself; read without the queue lock. */
bool off_queue(struct wait_queue_entry *wait)
{
	return __atomic_load_n(&wait->entry.next, __ATOMIC_ACQUIRE) == &wait->entry &&
	       __atomic_load_n(&wait->entry.prev, __ATOMIC_RELAXED) == &wait->entry;
}

} // namespace

extern "C" {

void pin_remove(struct fs_pin *pin)
{
	spin_lock(&pin_lock);
	hlist_del_init(&pin->m_list);
	hlist_del_init(&pin->s_list);
	spin_unlock(&pin_lock);
	unsigned long flags;
	spin_lock_irqsave(&pin->wait.lock, flags);
	pin->done = 1;
	__wake_up_locked(&pin->wait, __WAKE_NORMAL, 0);
	spin_unlock_irqrestore(&pin->wait.lock, flags);
}

/* On group when one is given, and on the pins of m's mount when m is given. */
void pin_insert_group(struct fs_pin *pin, struct vfsmount *m, struct hlist_head *group)
{
	spin_lock(&pin_lock);
	if (group)
		hlist_add_head(&pin->s_list, group);
	if (m)
		hlist_add_head(&pin->m_list, &real_mount(m)->mnt_pins);
	spin_unlock(&pin_lock);
}

void pin_insert(struct fs_pin *pin, struct vfsmount *m)
{
	pin_insert_group(pin, m, &m->mnt_sb->s_pins);
}

void pin_kill(struct fs_pin *p)
{
	if (!p) {
		rcu_read_unlock();
		return;
	}
	DEFINE_WAIT(wait);
	unsigned long flags;
	spin_lock_irqsave(&p->wait.lock, flags);
	if (!p->done) {
		p->done = -1;
		spin_unlock_irqrestore(&p->wait.lock, flags);
		rcu_read_unlock();
		p->kill(p);
		return;
	}
	if (p->done > 0) {
		spin_unlock_irqrestore(&p->wait.lock, flags);
		rcu_read_unlock();
		return;
	}
	/* Another task is killing it: wait for its pin_remove. */
	__add_wait_queue(&p->wait, &wait);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock_irqrestore(&p->wait.lock, flags);
		rcu_read_unlock();
		schedule();
		rcu_read_lock();
		/* Taken off the queue by pin_remove's wake-up: the pin may be gone already. */
		if (off_queue(&wait))
			break;
		/* Still queued, so pin_remove has not run yet and the pin is still there. */
		spin_lock_irqsave(&p->wait.lock, flags);
		if (p->done > 0) {
			list_del_init(&wait.entry);
			spin_unlock_irqrestore(&p->wait.lock, flags);
			break;
		}
	}
	__set_current_state(TASK_RUNNING);
	rcu_read_unlock();
}

void mnt_pin_kill(struct mount *m)
{
	for (;;) {
		rcu_read_lock();
		struct hlist_node *p = __atomic_load_n(&m->mnt_pins.first, __ATOMIC_ACQUIRE);
		if (!p) {
			rcu_read_unlock();
			break;
		}
		pin_kill(hlist_entry(p, struct fs_pin, m_list));
	}
}

void group_pin_kill(struct hlist_head *group)
{
	for (;;) {
		rcu_read_lock();
		struct hlist_node *q = __atomic_load_n(&group->first, __ATOMIC_ACQUIRE);
		if (!q) {
			rcu_read_unlock();
			break;
		}
		pin_kill(hlist_entry(q, struct fs_pin, s_list));
	}
}

} // extern "C"
