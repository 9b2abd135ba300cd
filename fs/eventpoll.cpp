/*
 * Event poll: an instance is an anonymous file "[eventpoll]" that holds a
 * red-black tree of watched items, one per (file, descriptor) pair.  Each
 * item hooks a callback into the wait queues its file's poll operation
 * names; a readiness wake-up puts the item on the instance's ready list
 * and wakes one waiter, so epoll_wait only ever looks at ready items.
 * While events are being copied out, wake-ups go to the overflow chain
 * and are merged back afterwards.
 *
 * Instances can watch instances.  Adds that could make a loop or deep or
 * numerous wake-up paths are checked under the global epmutex; nested
 * walks go through records of active calls that refuse loops and more
 * than four levels.
 *
 * Lock order: epmutex, then an instance's mtx (an outer instance before
 * an inner one), then its lock; a watched file's f_lock only around its
 * list of items.  The readiness callback runs under the watched queue's
 * lock and takes only the instance lock.  An instance's epoll_wait queue
 * (wq) is guarded by the instance lock, not by its own.
 *
 * Items hold no reference on the files they watch: the file's final
 * release removes them (eventpoll_release_file), and items are freed an
 * RCU-sched grace period later so that the path check's walk of a
 * file's item list stays safe.
 */
#include <vexor/anon_inodes.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/eventpoll.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/hrtimer.h>
#include <vexor/init.h>
#include <vexor/list.h>
#include <vexor/mm_init.h>
#include <vexor/mutex.h>
#include <vexor/pm_wakeup.h>
#include <vexor/poll.h>
#include <vexor/printk.h>
#include <vexor/rbtree.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/smp.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/timekeeping.h>
#include <vexor/wait.h>
#include <asm/uaccess.h>
#include <uapi/eventpoll.h>

namespace {

constexpr u32 EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET;
constexpr int EP_MAX_NESTS = 4;
constexpr int EP_MAX_EVENTS = 0x7fffffff / (int)sizeof(struct epoll_event);
/* The cost of one watch: an item and one poll wait entry. */
constexpr unsigned long EP_ITEM_COST = 116;
constexpr int PATH_ARR_SIZE = 5;

struct epitem;
struct eventpoll;

/* The inactive marker of the overflow chain and of an item's link on it. */
epitem *const EP_UNACTIVE_PTR = reinterpret_cast<epitem *>(~0UL);

struct epoll_filefd {
	struct file *file;
	int fd;
};

/* One hook of an item into a wait queue of its file (cache "eventpoll_pwq"). */
struct eppoll_entry {
	struct list_head llink;		/* on the item's pwqlist */
	struct epitem *base;
	struct wait_queue_entry wait;
	/* The queue; cleared (release store) by the callback when the queue's owner frees it. */
	struct waitqueue_head *whead;
};

/*
 * One watched (file, descriptor) pair (cache "eventpoll_epi").  Key: (t)
 * the instance's mtx; (l) the instance's lock, or (t) while a transfer
 * runs (the callback then uses the overflow chain only); (f) the watched
 * file's f_lock for writers, RCU for the path check's readers.
 */
struct epitem {
	union {
		struct rb_node rbn;		/* (t) in the instance's tree */
		struct rcu_head rcu;		/* the freeing, after removal */
	};
	struct list_head rdllink;		/* (l) on the ready list; self-linked when not */
	struct epitem *next;			/* (l) overflow chain; EP_UNACTIVE_PTR when not on it */
	struct epoll_filefd ffd;		/* (t) the tree key */
	int nwait;				/* hooks made; -1 after a failed hook */
	struct list_head pwqlist;		/* (t) the hooks */
	struct eventpoll *ep;
	struct list_head fllink;		/* (f) on the watched file's f_ep_links */
	struct wakeup_source *ws;		/* (t) written, RCU read */
	struct epoll_event event;		/* (t) written, (l) read by the callback */
};

/*
 * One instance, the private data of its file.  Key: (l) lock, taken with
 * interrupts off; (t) mtx.
 */
struct eventpoll {
	spinlock_t lock;
	struct mutex mtx;
	struct waitqueue_head wq;		/* (l) epoll_wait callers */
	struct waitqueue_head poll_wait;	/* pollers of the instance file */
	struct list_head rdllist;		/* (l) */
	struct rb_root rbr;			/* (t) */
	struct epitem *ovflist;			/* (l) */
	struct wakeup_source *ws;		/* (t) */
	struct user_struct *user;		/* counted; holds the watch count */
	struct file *file;
	int visited;				/* epmutex: loop check */
	struct list_head visited_list_link;	/* epmutex */
};

/* The records of active nested calls, one per kind of walk. */
struct nested_call_node {
	struct list_head llink;
	void *cookie;
	void *ctx;
};

struct nested_calls {
	struct list_head tasks_call_list;
	spinlock_t lock;
};

/* The queueing table of an insertion, with the item it hooks. */
struct ep_pqueue {
	poll_table pt;
	struct epitem *epi;
};

/* The arguments of a transfer to user space. */
struct ep_send_events_data {
	int maxevents;
	unsigned long events;
};

constinit struct mutex epmutex = __MUTEX_INITIALIZER(epmutex);
constinit LIST_HEAD(visited_list);
/* Files whose wake-up paths are checked after an add (epmutex). */
constinit LIST_HEAD(tfile_check_list);

constinit nested_calls poll_loop_ncalls = {
	.tasks_call_list = LIST_HEAD_INIT(poll_loop_ncalls.tasks_call_list),
	.lock = __SPIN_LOCK_UNLOCKED(poll_loop_ncalls.lock),
};
constinit nested_calls poll_safewake_ncalls = {
	.tasks_call_list = LIST_HEAD_INIT(poll_safewake_ncalls.tasks_call_list),
	.lock = __SPIN_LOCK_UNLOCKED(poll_safewake_ncalls.lock),
};
constinit nested_calls poll_readywalk_ncalls = {
	.tasks_call_list = LIST_HEAD_INIT(poll_readywalk_ncalls.tasks_call_list),
	.lock = __SPIN_LOCK_UNLOCKED(poll_readywalk_ncalls.lock),
};

struct kmem_cache *epi_cache;
struct kmem_cache *pwq_cache;

/* The per-user limit of items (fs.epoll.max_user_watches). */
constinit unsigned long max_user_watches = 0;
constinit unsigned long long_zero = 0;
constinit unsigned long long_max = __LONG_MAX__;

/* Path counts of the check in progress, by length (epmutex). */
constinit int path_count[PATH_ARR_SIZE];
constexpr int path_limits[PATH_ARR_SIZE] = { 1000, 500, 100, 50, 10 };

} // namespace

extern "C" {
unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait);
int ep_eventpoll_release(struct inode *inode, struct file *file);
void ep_show_fdinfo(struct seq_file *m, struct file *f);

constinit const struct file_operations eventpoll_fops = {
	.llseek = noop_llseek,
	.poll = ep_eventpoll_poll,
	.release = ep_eventpoll_release,
	.show_fdinfo = ep_show_fdinfo,
};
}

namespace {

bool is_file_epoll(const struct file *f)
{
	return f->f_op == &eventpoll_fops;
}

bool ep_is_linked(const struct list_head *p)
{
	return !list_empty(p);
}

epitem *ep_item_from_wait(struct wait_queue_entry *p)
{
	return container_of(p, eppoll_entry, wait)->base;
}

epitem *ep_item_from_epqueue(poll_table *p)
{
	return container_of(p, ep_pqueue, pt)->epi;
}

bool ep_events_available(const eventpoll *ep)
{
	return !list_empty(&ep->rdllist) || ep->ovflist != EP_UNACTIVE_PTR;
}

int ep_cmp_ffd(const epoll_filefd *p1, const epoll_filefd *p2)
{
	if (p1->file != p2->file)
		return p1->file > p2->file ? 1 : -1;
	return p1->fd - p2->fd;
}

/* Links for the path check's lock-free walk: publish a complete entry, keep a removed one walkable. */
void ep_list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
	struct list_head *prev = head->prev;
	n->next = head;
	n->prev = prev;
	__atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
	head->prev = n;
}

void ep_list_del_rcu(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	__atomic_store_n(&entry->prev->next, entry->next, __ATOMIC_RELEASE);
	entry->prev = nullptr;
}

/*
 * Runs nproc(priv, cookie, depth) unless this context already runs a
 * call with the same cookie (a loop) or EP_MAX_NESTS of them (too deep):
 * then -1.
 */
int ep_call_nested(nested_calls *ncalls, int max_nests, int (*nproc)(void *, void *, int), void *priv,
		   void *cookie, void *ctx)
{
	int error, call_nests = 0;
	nested_call_node tnode;
	unsigned long flags;
	spin_lock_irqsave(&ncalls->lock, flags);
	nested_call_node *tncur;
	list_for_each_entry (tncur, &ncalls->tasks_call_list, llink) {
		if (tncur->ctx == ctx && (tncur->cookie == cookie || ++call_nests > max_nests)) {
			error = -1;
			goto out_unlock;
		}
	}
	tnode.ctx = ctx;
	tnode.cookie = cookie;
	list_add(&tnode.llink, &ncalls->tasks_call_list);
	spin_unlock_irqrestore(&ncalls->lock, flags);

	error = nproc(priv, cookie, call_nests);

	spin_lock_irqsave(&ncalls->lock, flags);
	list_del(&tnode.llink);
out_unlock:
	spin_unlock_irqrestore(&ncalls->lock, flags);
	return error;
}

int ep_poll_wakeup_proc(void *, void *cookie, int call_nests)
{
	auto *wq = static_cast<struct waitqueue_head *>(cookie);
	unsigned long flags;
	/* Each level of instances wakes the next queue of the same class: one subclass per level. */
	local_irq_save(flags);
	spin_lock_nested(&wq->lock, 1 + (unsigned int)call_nests);
	__wake_up_locked_key(wq, __WAKE_NORMAL, reinterpret_cast<void *>((unsigned long)POLLIN));
	spin_unlock(&wq->lock);
	local_irq_restore(flags);
	return 0;
}

/* Wakes the pollers of an instance without recursing forever through chains of instances. */
void ep_poll_safewake(struct waitqueue_head *wq)
{
	int this_cpu = get_cpu();
	(void)ep_call_nested(&poll_safewake_ncalls, EP_MAX_NESTS, ep_poll_wakeup_proc, nullptr, wq,
			     reinterpret_cast<void *>((long)this_cpu));
	put_cpu();
}

/* Called with ep->lock held: wq is guarded by it. */
void ep_wake_waiters_locked(eventpoll *ep) __no_thread_safety_because("the instance lock guards wq")
{
	if (waitqueue_active(&ep->wq))
		__wake_up_locked(&ep->wq, __WAKE_NORMAL, 1);
}

void ep_remove_wait_queue(eppoll_entry *pwq)
{
	rcu_read_lock();
	struct waitqueue_head *whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
	rcu_read_unlock();
}

/* Unhooks every wait entry of epi; called with the instance mtx or epmutex held. */
void ep_unregister_pollwait(eventpoll *, epitem *epi)
{
	struct list_head *lsthead = &epi->pwqlist;
	while (!list_empty(lsthead)) {
		eppoll_entry *pwq = list_first_entry(lsthead, eppoll_entry, llink);
		list_del(&pwq->llink);
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

struct wakeup_source *ep_wakeup_source(epitem *epi)
{
	return __atomic_load_n(&epi->ws, __ATOMIC_CONSUME);
}

void ep_pm_stay_awake(epitem *epi)
{
	if (epi->ws)
		__pm_stay_awake(epi->ws);
}

bool ep_has_wakeup_source(epitem *epi)
{
	return __atomic_load_n(&epi->ws, __ATOMIC_RELAXED) != nullptr;
}

void ep_pm_stay_awake_rcu(epitem *epi)
{
	rcu_read_lock();
	struct wakeup_source *ws = ep_wakeup_source(epi);
	if (ws)
		__pm_stay_awake(ws);
	rcu_read_unlock();
}

int ep_create_wakeup_source(epitem *epi)
{
	if (!epi->ep->ws) {
		epi->ep->ws = wakeup_source_register("eventpoll");
		if (!epi->ep->ws)
			return -ENOMEM;
	}
	char name[64];
	const struct hashed_name *dn = &epi->ffd.file->f_path.dentry->d_name;
	size_t len = dn->len < sizeof(name) - 1 ? dn->len : sizeof(name) - 1;
	memcpy(name, dn->name, len);
	name[len] = '\0';
	struct wakeup_source *ws = wakeup_source_register(name);
	if (!ws)
		return -ENOMEM;
	__atomic_store_n(&epi->ws, ws, __ATOMIC_RELEASE);
	return 0;
}

void ep_destroy_wakeup_source(epitem *epi)
{
	struct wakeup_source *ws = ep_wakeup_source(epi);
	__atomic_store_n(&epi->ws, nullptr, __ATOMIC_RELEASE);
	/* The callback reads ws under RCU-sched: wait for the readers before freeing. */
	synchronize_sched();
	wakeup_source_unregister(ws);
}

void ep_ptable_queue_proc(struct file *, struct waitqueue_head *whead, poll_table *pt);
int ep_poll_readyevents_locked_proc(void *priv, void *, int call_nests);

unsigned int ep_item_poll(epitem *epi, poll_table *pt)
{
	pt->_key = epi->event.events;
	struct file *file = epi->ffd.file;
	if (is_file_epoll(file) && pt->_qproc == ep_ptable_queue_proc) {
		/*
		 * An add of an instance holds the target's mtx already: its
		 * ready list is walked under that hold, not by its own poll,
		 * which would take the mtx again.
		 */
		auto *tep = static_cast<eventpoll *>(file->private_data);
		poll_wait(file, &tep->poll_wait, pt);
		int ready = ep_call_nested(&poll_readywalk_ncalls, EP_MAX_NESTS, ep_poll_readyevents_locked_proc, tep,
					   tep, current);
		return (ready != -1 ? (unsigned int)ready : 0) & epi->event.events;
	}
	return file->f_op->poll(file, pt) & epi->event.events;
}

/*
 * Moves the ready list aside for sproc while wake-ups go to the
 * overflow chain, then merges both back.  Takes the instance mtx unless
 * ep_locked says the caller holds it.
 */
int ep_scan_ready_list(eventpoll *ep, int (*sproc)(eventpoll *, struct list_head *, void *), void *priv,
		       int depth, bool ep_locked) __no_thread_safety_because("mtx is taken on ep_locked")
{
	int error, pwake = 0;
	unsigned long flags;
	LIST_HEAD(txlist);
	if (!ep_locked)
		mutex_lock_nested(&ep->mtx, (unsigned int)depth);

	spin_lock_irqsave(&ep->lock, flags);
	list_splice_init(&ep->rdllist, &txlist);
	ep->ovflist = nullptr;
	spin_unlock_irqrestore(&ep->lock, flags);

	error = sproc(ep, &txlist, priv);

	spin_lock_irqsave(&ep->lock, flags);
	for (epitem *epi = ep->ovflist, *nepi; epi; epi = nepi) {
		nepi = epi->next;
		epi->next = EP_UNACTIVE_PTR;
		if (!ep_is_linked(&epi->rdllink)) {
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
		}
	}
	ep->ovflist = EP_UNACTIVE_PTR;
	list_splice(&txlist, &ep->rdllist);
	__pm_relax(ep->ws);
	if (!list_empty(&ep->rdllist)) {
		ep_wake_waiters_locked(ep);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irqrestore(&ep->lock, flags);

	if (!ep_locked)
		mutex_unlock(&ep->mtx);
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return error;
}

void epi_rcu_free(struct rcu_head *head)
{
	epitem *epi = container_of(head, epitem, rcu);
	kmem_cache_free(epi_cache, epi);
}

/* Called with the instance mtx held (and epmutex on the release paths). */
int ep_remove(eventpoll *ep, epitem *epi)
{
	struct file *file = epi->ffd.file;
	unsigned long flags;
	ep_unregister_pollwait(ep, epi);

	spin_lock(&file->f_lock);
	ep_list_del_rcu(&epi->fllink);
	spin_unlock(&file->f_lock);

	rb_erase(&epi->rbn, &ep->rbr);

	spin_lock_irqsave(&ep->lock, flags);
	if (ep_is_linked(&epi->rdllink))
		list_del_init(&epi->rdllink);
	spin_unlock_irqrestore(&ep->lock, flags);

	wakeup_source_unregister(ep_wakeup_source(epi));
	call_rcu_sched(&epi->rcu, epi_rcu_free);
	atomic_dec(&ep->user->epoll_watches);
	return 0;
}

void ep_free(eventpoll *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(&ep->poll_wait);

	/* Unhook first, so that no callback runs while the items go. */
	mutex_lock(&epmutex);
	for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		epitem *epi = rb_entry(rbp, epitem, rbn);
		ep_unregister_pollwait(ep, epi);
		cond_resched();
	}
	mutex_lock(&ep->mtx);
	struct rb_node *rbp;
	while ((rbp = rb_first(&ep->rbr)) != nullptr) {
		epitem *epi = rb_entry(rbp, epitem, rbn);
		(void)ep_remove(ep, epi);
		cond_resched();
	}
	mutex_unlock(&ep->mtx);
	mutex_unlock(&epmutex);
	free_uid(ep->user);
	wakeup_source_unregister(ep->ws);
	kfree(ep);
}

int ep_read_events_proc(eventpoll *ep, struct list_head *head, void *)
{
	poll_table pt;
	init_poll_funcptr(&pt, nullptr);
	epitem *epi, *tmp;
	list_for_each_entry_safe (epi, tmp, head, rdllink) {
		if (ep_item_poll(epi, &pt))
			return POLLIN | POLLRDNORM;
		/* Not ready after all: it leaves the list until its file signals again. */
		__pm_relax(ep_wakeup_source(epi));
		list_del_init(&epi->rdllink);
	}
	(void)ep;
	return 0;
}

int ep_poll_readyevents_proc(void *priv, void *, int call_nests)
{
	return ep_scan_ready_list(static_cast<eventpoll *>(priv), ep_read_events_proc, nullptr, call_nests + 1, false);
}

int ep_poll_readyevents_locked_proc(void *priv, void *, int call_nests)
{
	return ep_scan_ready_list(static_cast<eventpoll *>(priv), ep_read_events_proc, nullptr, call_nests + 1, true);
}

} // namespace

extern "C" {

unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait)
{
	auto *ep = static_cast<eventpoll *>(file->private_data);
	poll_wait(file, &ep->poll_wait, wait);
	int pollflags = ep_call_nested(&poll_readywalk_ncalls, EP_MAX_NESTS, ep_poll_readyevents_proc, ep, ep,
				       current);
	return pollflags != -1 ? (unsigned int)pollflags : 0;
}

int ep_eventpoll_release(struct inode *, struct file *file)
{
	auto *ep = static_cast<eventpoll *>(file->private_data);
	if (ep)
		ep_free(ep);
	return 0;
}

void ep_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *ep = static_cast<eventpoll *>(f->private_data);
	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		epitem *epi = rb_entry(rbp, epitem, rbn);
		seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->ffd.fd, epi->event.events,
			   (unsigned long long)epi->event.data);
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&ep->mtx);
}

void eventpoll_release_file(struct file *file)
{
	mutex_lock(&epmutex);
	epitem *epi, *next;
	list_for_each_entry_safe (epi, next, &file->f_ep_links, fllink) {
		eventpoll *ep = epi->ep;
		mutex_lock_nested(&ep->mtx, 0);
		(void)ep_remove(ep, epi);
		mutex_unlock(&ep->mtx);
	}
	mutex_unlock(&epmutex);
}

} // extern "C"

namespace {

int ep_alloc(eventpoll **pep)
{
	struct user_struct *user = get_uid(current_user());
	auto *ep = static_cast<eventpoll *>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
	if (!ep) {
		free_uid(user);
		return -ENOMEM;
	}
	spin_lock_init(&ep->lock);
	mutex_init(&ep->mtx);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr = RB_ROOT;
	ep->ovflist = EP_UNACTIVE_PTR;
	ep->user = user;
	INIT_LIST_HEAD(&ep->visited_list_link);
	*pep = ep;
	return 0;
}

/* Called with the instance mtx held. */
epitem *ep_find(eventpoll *ep, struct file *file, int fd)
{
	epoll_filefd ffd = { file, fd };
	for (struct rb_node *rbp = ep->rbr.node; rbp;) {
		epitem *epi = rb_entry(rbp, epitem, rbn);
		int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
		if (kcmp > 0)
			rbp = rbp->right;
		else if (kcmp < 0)
			rbp = rbp->left;
		else
			return epi;
	}
	return nullptr;
}

/*
 * The wake function of an item's hooks: runs under the watched queue's
 * lock, with key the event's poll bits or 0.
 */
int ep_poll_callback(struct wait_queue_entry *wait, unsigned int, int, void *key)
{
	epitem *epi = ep_item_from_wait(wait);
	eventpoll *ep = epi->ep;
	unsigned long keybits = reinterpret_cast<unsigned long>(key);
	int pwake = 0;
	unsigned long flags;

	if (keybits & POLLFREE) {
		/* The queue goes away: unhook now (its lock is held) and tell the remover. */
		list_del_init(&wait->entry);
		__atomic_store_n(&container_of(wait, eppoll_entry, wait)->whead, nullptr, __ATOMIC_RELEASE);
	}

	spin_lock_irqsave(&ep->lock, flags);
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out_unlock;
	if (key && !(keybits & epi->event.events))
		goto out_unlock;
	if (ep->ovflist != EP_UNACTIVE_PTR) {
		if (epi->next == EP_UNACTIVE_PTR) {
			epi->next = ep->ovflist;
			ep->ovflist = epi;
			if (epi->ws)
				__pm_stay_awake(ep->ws);
		}
		goto out_unlock;
	}
	if (!ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		ep_pm_stay_awake_rcu(epi);
	}
	ep_wake_waiters_locked(ep);
	if (waitqueue_active(&ep->poll_wait))
		pwake++;
out_unlock:
	spin_unlock_irqrestore(&ep->lock, flags);
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 1;
}

void ep_ptable_queue_proc(struct file *, struct waitqueue_head *whead, poll_table *pt)
{
	epitem *epi = ep_item_from_epqueue(pt);
	eppoll_entry *pwq;
	if (epi->nwait >= 0 && (pwq = static_cast<eppoll_entry *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL)))) {
		init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
		pwq->whead = whead;
		pwq->base = epi;
		add_wait_queue(whead, &pwq->wait);
		list_add_tail(&pwq->llink, &epi->pwqlist);
		epi->nwait++;
	} else {
		epi->nwait = -1;
	}
}

void ep_rbtree_insert(eventpoll *ep, epitem *epi)
{
	struct rb_node **p = &ep->rbr.node, *parent = nullptr;
	while (*p) {
		parent = *p;
		epitem *epic = rb_entry(parent, epitem, rbn);
		int kcmp = ep_cmp_ffd(&epi->ffd, &epic->ffd);
		p = kcmp > 0 ? &parent->right : &parent->left;
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color(&epi->rbn, &ep->rbr);
}

int path_count_inc(int nests)
{
	/* Paths of one (the file's own watchers) are never limited. */
	if (nests == 0)
		return 0;
	if (++path_count[nests] > path_limits[nests])
		return -1;
	return 0;
}

void path_count_init()
{
	for (int &c : path_count)
		c = 0;
}

int reverse_path_check_proc(void *priv, void *, int call_nests)
{
	auto *file = static_cast<struct file *>(priv);
	int error = 0;
	rcu_read_lock();
	for (struct list_head *p = __atomic_load_n(&file->f_ep_links.next, __ATOMIC_CONSUME); p != &file->f_ep_links;
	     p = __atomic_load_n(&p->next, __ATOMIC_CONSUME)) {
		epitem *epi = container_of(p, epitem, fllink);
		struct file *child_file = epi->ep->file;
		if (is_file_epoll(child_file)) {
			if (list_empty(&child_file->f_ep_links)) {
				if (path_count_inc(call_nests)) {
					error = -1;
					break;
				}
			} else {
				error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc,
						       child_file, child_file, current);
			}
			if (error != 0)
				break;
		} else {
			printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
		}
	}
	rcu_read_unlock();
	return error;
}

/* Called with epmutex held: -1 when a file on the check list has too many wake-up paths. */
int reverse_path_check()
{
	int error = 0;
	struct file *current_file;
	list_for_each_entry (current_file, &tfile_check_list, f_tfile_llink) {
		path_count_init();
		error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc, current_file,
				       current_file, current);
		if (error)
			break;
	}
	return error;
}

/* Called with the instance mtx held (and epmutex for a full check). */
int ep_insert(eventpoll *ep, struct epoll_event *event, struct file *tfile, int fd, bool full_check)
{
	int error, pwake = 0;
	unsigned int revents;
	unsigned long flags;
	ep_pqueue epq;

	if ((unsigned long)atomic_read(&ep->user->epoll_watches) >= max_user_watches)
		return -ENOSPC;
	auto *epi = static_cast<epitem *>(kmem_cache_alloc(epi_cache, GFP_KERNEL));
	if (!epi)
		return -ENOMEM;

	INIT_LIST_HEAD(&epi->rdllink);
	INIT_LIST_HEAD(&epi->fllink);
	INIT_LIST_HEAD(&epi->pwqlist);
	epi->ep = ep;
	epi->ffd = { tfile, fd };
	epi->event = *event;
	epi->nwait = 0;
	epi->next = EP_UNACTIVE_PTR;
	epi->ws = nullptr;
	if (epi->event.events & EPOLLWAKEUP) {
		error = ep_create_wakeup_source(epi);
		if (error)
			goto error_create_wakeup_source;
	}

	epq.epi = epi;
	init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
	revents = ep_item_poll(epi, &epq.pt);

	error = -ENOMEM;
	if (epi->nwait < 0)
		goto error_unregister;

	spin_lock(&tfile->f_lock);
	ep_list_add_tail_rcu(&epi->fllink, &tfile->f_ep_links);
	spin_unlock(&tfile->f_lock);

	ep_rbtree_insert(ep, epi);

	error = -EINVAL;
	if (full_check && reverse_path_check())
		goto error_remove_epi;

	spin_lock_irqsave(&ep->lock, flags);
	if ((revents & event->events) && !ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		ep_pm_stay_awake(epi);
		ep_wake_waiters_locked(ep);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irqrestore(&ep->lock, flags);

	atomic_inc(&ep->user->epoll_watches);
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 0;

error_remove_epi:
	spin_lock(&tfile->f_lock);
	ep_list_del_rcu(&epi->fllink);
	spin_unlock(&tfile->f_lock);
	rb_erase(&epi->rbn, &ep->rbr);
error_unregister:
	ep_unregister_pollwait(ep, epi);
	/* A wake-up may have queued it meanwhile. */
	spin_lock_irqsave(&ep->lock, flags);
	if (ep_is_linked(&epi->rdllink))
		list_del_init(&epi->rdllink);
	spin_unlock_irqrestore(&ep->lock, flags);
	wakeup_source_unregister(ep_wakeup_source(epi));
error_create_wakeup_source:
	/* Readers of f_ep_links may still see it: free after a grace period. */
	call_rcu_sched(&epi->rcu, epi_rcu_free);
	return error;
}

/* Called with the instance mtx held. */
int ep_modify(eventpoll *ep, epitem *epi, struct epoll_event *event)
{
	int pwake = 0;
	poll_table pt;
	init_poll_funcptr(&pt, nullptr);

	epi->event.events = event->events;
	epi->event.data = event->data;
	if (epi->event.events & EPOLLWAKEUP) {
		if (!ep_has_wakeup_source(epi))
			(void)ep_create_wakeup_source(epi);
	} else if (ep_has_wakeup_source(epi)) {
		ep_destroy_wakeup_source(epi);
	}

	/* The new events must be visible to the callback before the file is asked. */
	smp_mb();
	unsigned int revents = ep_item_poll(epi, &pt);
	if (revents & event->events) {
		unsigned long flags;
		spin_lock_irqsave(&ep->lock, flags);
		if (!ep_is_linked(&epi->rdllink)) {
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
			ep_wake_waiters_locked(ep);
			if (waitqueue_active(&ep->poll_wait))
				pwake++;
		}
		spin_unlock_irqrestore(&ep->lock, flags);
	}
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 0;
}

int ep_send_events_proc(eventpoll *ep, struct list_head *head, void *priv)
{
	auto *esed = static_cast<ep_send_events_data *>(priv);
	unsigned long uevent = esed->events;
	int eventcnt = 0;
	poll_table pt;
	init_poll_funcptr(&pt, nullptr);

	while (!list_empty(head) && eventcnt < esed->maxevents) {
		epitem *epi = list_first_entry(head, epitem, rdllink);
		struct wakeup_source *ws = ep_wakeup_source(epi);
		if (ws) {
			if (__atomic_load_n(&ws->active, __ATOMIC_RELAXED))
				__pm_stay_awake(ep->ws);
			__pm_relax(ws);
		}
		list_del_init(&epi->rdllink);

		unsigned int revents = ep_item_poll(epi, &pt);
		if (!revents)
			continue;
		u32 ev = revents;
		u64 data = epi->event.data;
		if (copy_to_user(user_ptr<u32>(uevent), &ev, sizeof(ev)) ||
		    copy_to_user(user_ptr<u64>(uevent + offsetof(struct epoll_event, data)), &data, sizeof(data))) {
			list_add(&epi->rdllink, head);
			ep_pm_stay_awake(epi);
			return eventcnt ? eventcnt : -EFAULT;
		}
		eventcnt++;
		uevent += sizeof(struct epoll_event);
		if (epi->event.events & EPOLLONESHOT) {
			epi->event.events &= EP_PRIVATE_BITS;
		} else if (!(epi->event.events & EPOLLET)) {
			/*
			 * Level-triggered: back on the ready list for the next
			 * wait.  The callback uses the overflow chain while the
			 * transfer runs, and the mtx is held, so the list is ours.
			 */
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
		}
	}
	return eventcnt;
}

int ep_send_events(eventpoll *ep, unsigned long events, int maxevents)
{
	ep_send_events_data esed = { maxevents, events };
	return ep_scan_ready_list(ep, ep_send_events_proc, &esed, 0, false);
}

int ep_poll(eventpoll *ep, unsigned long events, int maxevents, long timeout)
{
	int res = 0;
	bool timed_out = false;
	u64 slack = 0;
	ktime_t expires, *to = nullptr;
	unsigned long flags;
	bool eavail;
	struct wait_queue_entry wait;

	if (timeout > 0) {
		struct timespec64 end_time;
		(void)poll_select_set_timeout(&end_time, timeout / MSEC_PER_SEC, NSEC_PER_MSEC * (timeout % MSEC_PER_SEC));
		slack = select_estimate_accuracy(&end_time);
		expires = timespec64_to_ktime(end_time);
		to = &expires;
	} else if (timeout == 0) {
		timed_out = true;
	}

fetch_events:
	spin_lock_irqsave(&ep->lock, flags);
	if (!timed_out && !ep_events_available(ep)) {
		/* Exclusive and at the head: one wake-up, the most recent waiter first. */
		init_waitqueue_entry(&wait, current);
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		list_add(&wait.entry, &ep->wq.task_list);
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			if (ep_events_available(ep) || timed_out)
				break;
			if (signal_pending(current)) {
				res = -EINTR;
				break;
			}
			spin_unlock_irqrestore(&ep->lock, flags);
			if (!schedule_hrtimeout_range(to, (u32)slack, HRTIMER_MODE_ABS))
				timed_out = true;
			spin_lock_irqsave(&ep->lock, flags);
		}
		list_del_init(&wait.entry);
		__set_current_state(TASK_RUNNING);
	}
	eavail = ep_events_available(ep);
	spin_unlock_irqrestore(&ep->lock, flags);

	if (!res && eavail && !(res = ep_send_events(ep, events, maxevents)) && !timed_out)
		goto fetch_events;
	return res;
}

int ep_loop_check_proc(void *priv, void *, int call_nests)
{
	auto *file = static_cast<struct file *>(priv);
	auto *ep = static_cast<eventpoll *>(file->private_data);
	int error = 0;

	mutex_lock_nested(&ep->mtx, (unsigned int)call_nests + 1);
	ep->visited = 1;
	list_add(&ep->visited_list_link, &visited_list);
	for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		epitem *epi = rb_entry(rbp, epitem, rbn);
		if (unlikely(is_file_epoll(epi->ffd.file))) {
			auto *ep_tovisit = static_cast<eventpoll *>(epi->ffd.file->private_data);
			if (ep_tovisit->visited)
				continue;
			error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, epi->ffd.file,
					       ep_tovisit, current);
			if (error != 0)
				break;
		} else if (list_empty(&epi->ffd.file->f_tfile_llink)) {
			/* A file reached through an instance: its paths are checked after the add. */
			list_add(&epi->ffd.file->f_tfile_llink, &tfile_check_list);
		}
	}
	mutex_unlock(&ep->mtx);
	return error;
}

/* Called with epmutex held: non-zero when ep watching file would close a loop or nest too deep. */
int ep_loop_check(eventpoll *ep, struct file *file)
{
	int ret = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, file, ep, current);
	eventpoll *ep_cur, *ep_next;
	list_for_each_entry_safe (ep_cur, ep_next, &visited_list, visited_list_link) {
		ep_cur->visited = 0;
		list_del_init(&ep_cur->visited_list_link);
	}
	return ret;
}

void clear_tfile_check_list()
{
	while (!list_empty(&tfile_check_list)) {
		struct file *file = list_first_entry(&tfile_check_list, struct file, f_tfile_llink);
		list_del_init(&file->f_tfile_llink);
	}
}

bool ep_op_has_event(int op)
{
	return op != EPOLL_CTL_DEL;
}

} // namespace

extern "C" {

long sys_epoll_create1(int flags)
{
	if (flags & ~EPOLL_CLOEXEC)
		return -EINVAL;
	eventpoll *ep = nullptr;
	int error = ep_alloc(&ep);
	if (error < 0)
		return error;
	int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
	if (fd < 0) {
		error = fd;
		goto out_free_ep;
	}
	{
		struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
		if (IS_ERR(file)) {
			error = (int)PTR_ERR(file);
			goto out_free_fd;
		}
		ep->file = file;
		fd_install((unsigned int)fd, file);
	}
	return fd;

out_free_fd:
	put_unused_fd((unsigned int)fd);
out_free_ep:
	ep_free(ep);
	return error;
}

long sys_epoll_create(int size)
{
	if (size <= 0)
		return -EINVAL;
	return sys_epoll_create1(0);
}

long sys_epoll_ctl(int epfd, int op, int fd, unsigned long event)
	__no_thread_safety_because("epmutex and the target's mtx are taken only for a full check")
{
	int error;
	bool full_check = false;
	struct fd f, tf;
	eventpoll *ep, *tep = nullptr;
	epitem *epi;
	struct epoll_event epds = {};

	error = -EFAULT;
	if (ep_op_has_event(op) && copy_from_user(&epds, user_ptr<struct epoll_event>(event), sizeof(epds)))
		goto error_return;

	error = -EBADF;
	f = fdget((unsigned int)epfd);
	if (!f.file)
		goto error_return;
	tf = fdget((unsigned int)fd);
	if (!tf.file)
		goto error_fput;

	error = -EPERM;
	if (!tf.file->f_op || !tf.file->f_op->poll)
		goto error_tgt_fput;

	/* The wake-up bit without the right to block suspend is dropped, not refused. */
	if (ep_op_has_event(op) && (epds.events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND))
		epds.events &= ~EPOLLWAKEUP;

	error = -EINVAL;
	if (f.file == tf.file || !is_file_epoll(f.file))
		goto error_tgt_fput;

	ep = static_cast<eventpoll *>(f.file->private_data);
	mutex_lock_nested(&ep->mtx, 0);
	if (op == EPOLL_CTL_ADD) {
		if (!list_empty(&f.file->f_ep_links) || is_file_epoll(tf.file)) {
			full_check = true;
			mutex_unlock(&ep->mtx);
			mutex_lock(&epmutex);
			if (is_file_epoll(tf.file)) {
				error = -ELOOP;
				if (ep_loop_check(ep, tf.file) != 0) {
					clear_tfile_check_list();
					goto error_tgt_fput;
				}
			} else {
				list_add(&tf.file->f_tfile_llink, &tfile_check_list);
			}
			mutex_lock_nested(&ep->mtx, 0);
			if (is_file_epoll(tf.file)) {
				tep = static_cast<eventpoll *>(tf.file->private_data);
				mutex_lock_nested(&tep->mtx, 1);
			}
		}
	}

	epi = ep_find(ep, tf.file, fd);
	error = -EINVAL;
	switch (op) {
	case EPOLL_CTL_ADD:
		if (!epi) {
			epds.events |= POLLERR | POLLHUP;
			error = ep_insert(ep, &epds, tf.file, fd, full_check);
		} else {
			error = -EEXIST;
		}
		if (full_check)
			clear_tfile_check_list();
		break;
	case EPOLL_CTL_DEL:
		error = epi ? ep_remove(ep, epi) : -ENOENT;
		break;
	case EPOLL_CTL_MOD:
		if (epi) {
			epds.events |= POLLERR | POLLHUP;
			error = ep_modify(ep, epi, &epds);
		} else {
			error = -ENOENT;
		}
		break;
	}
	if (tep)
		mutex_unlock(&tep->mtx);
	mutex_unlock(&ep->mtx);

error_tgt_fput:
	if (full_check)
		mutex_unlock(&epmutex);
	fdput(tf);
error_fput:
	fdput(f);
error_return:
	return error;
}

long sys_epoll_wait(int epfd, unsigned long events, int maxevents, int timeout)
{
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(user_ptr<struct epoll_event>(events), (unsigned long)maxevents * sizeof(struct epoll_event)))
		return -EFAULT;
	struct fd f = fdget((unsigned int)epfd);
	if (!f.file)
		return -EBADF;
	int error = -EINVAL;
	if (is_file_epoll(f.file))
		error = ep_poll(static_cast<eventpoll *>(f.file->private_data), events, maxevents, timeout);
	fdput(f);
	return error;
}

long sys_epoll_pwait(int epfd, unsigned long events, int maxevents, int timeout, unsigned long sigmask,
		     size_t sigsetsize)
{
	sigset_t ksigmask, sigsaved;
	if (sigmask) {
		if (sigsetsize != sizeof(sigset_t))
			return -EINVAL;
		if (copy_from_user(&ksigmask, user_ptr<sigset_t>(sigmask), sizeof(ksigmask)))
			return -EFAULT;
		sigsaved = current->blocked;
		set_current_blocked(&ksigmask);
	}
	long error = sys_epoll_wait(epfd, events, maxevents, timeout);
	if (sigmask) {
		if (error == -EINTR) {
			/* Deliver under the given mask, then put the old one back. */
			current->saved_sigmask = sigsaved;
			set_restore_sigmask();
		} else {
			set_current_blocked(&sigsaved);
		}
	}
	return error;
}

constinit struct ctl_table epoll_table[] = {
	{
		.procname = "max_user_watches",
		.data = &max_user_watches,
		.maxlen = sizeof(max_user_watches),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = &long_zero,
		.extra2 = &long_max,
	},
	{},
};

} // extern "C"

namespace {

int eventpoll_init()
{
	/* A twenty-fifth of memory (all of it is low here) for watches at most. */
	max_user_watches = ((totalram_pages / 25) << 12) / EP_ITEM_COST;
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epitem), 0, SLAB_PANIC, nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eppoll_entry), 0, SLAB_PANIC, nullptr);
	return 0;
}

} // namespace

fs_initcall(eventpoll_init);
