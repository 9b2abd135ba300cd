/*
 * Readiness polling: the event bits, the table a file's poll operation
 * is handed and poll_wait, which registers the file's wait queue with the
 * caller, and the waiting context that the select and poll calls
 * (fs/select.cpp) collect their registrations in.  Relies on the wait
 * queues (vexor/wait.h) and the high-resolution sleeps.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/wait.h>
#include <vexor/ktime.h>
#include <vexor/time.h>

struct file;
struct waitqueue_head;

/* Events, in this processor family's values. */
#define POLLIN		0x0001
#define POLLPRI		0x0002
#define POLLOUT		0x0004
#define POLLERR		0x0008
#define POLLHUP		0x0010
#define POLLNVAL	0x0020
#define POLLRDNORM	0x0040
#define POLLRDBAND	0x0080
#define POLLWRNORM	POLLOUT
#define POLLWRBAND	0x0100
#define POLLMSG		0x0400
#define POLLRDHUP	0x2000

struct poll_table_struct;
/* Adds an entry for the waiter behind the table to the queue. */
typedef void (*poll_queue_proc)(struct file *file, struct waitqueue_head *head, struct poll_table_struct *pt);

/* Handed to a poll operation; null, or a null _qproc, when the caller only wants the mask. */
struct poll_table_struct {
	poll_queue_proc _qproc;
	unsigned long _key;		/* the events the caller waits for */
};
typedef struct poll_table_struct poll_table;

static inline void poll_wait(struct file *filp, struct waitqueue_head *wait_address, poll_table *p)
{
	if (p && p->_qproc && wait_address)
		p->_qproc(filp, wait_address, p);
}

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
	pt->_qproc = qproc;
	pt->_key = ~0UL;
}

/* Wake-up keys and table keys only. */
#define POLLFREE	0x4000		/* the queue's owner is freeing it: unhook now */
#define POLL_BUSY_LOOP	0x8000		/* busy polling asked for, or possible */

/* What a file without a poll operation reports: always ready. */
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM)

/* The events the caller waits for, all of them when it gave no table. */
static inline unsigned long poll_requested_events(const poll_table *p)
{
	return p ? p->_key : ~0UL;
}

/* True when the caller registers nothing: the poll operation can skip its queues. */
static inline bool poll_does_not_wait(const poll_table *p)
{
	return p == nullptr || p->_qproc == nullptr;
}

/*
 * One registration of a select or poll call on one wait queue.  The
 * file is referenced until the call tears its registrations down, so a
 * file closed meanwhile keeps the queue the entry sits on.  wait.task is
 * the entry's private word: it holds the waiting context (pollwake hands
 * the context's task to the scheduler, never this word).
 */
struct poll_table_entry {
	struct file *filp;
	unsigned long key;			/* the table's key when registered */
	struct wait_queue_entry wait;
	struct waitqueue_head *wait_address;
};

/* An extra page of entries: the link to the older page, the next free entry, then the entries. */
struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry;
	struct poll_table_entry entries[(4096 - 2 * sizeof(void *)) / sizeof(struct poll_table_entry)];
};

#define N_INLINE_POLL_ENTRIES 18

/*
 * The waiting context of one select or poll call, on the caller's stack.
 * Registration and teardown run in the calling task only; triggered is
 * set by wake-ups (under the woken queue's lock) and read and cleared by
 * the caller around its sleep.
 */
struct poll_wait_set {
	poll_table pt;
	struct poll_table_page *table;		/* extra entry pages, newest first */
	struct task_struct *polling_task;
	int triggered;
	int error;				/* -ENOMEM after a page could not be had */
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

struct restart_block;

#ifdef __cplusplus
extern "C" {
#endif

void poll_initwait(struct poll_wait_set *pwq);
void poll_freewait(struct poll_wait_set *pwq);
/* The queueing callback of a select or poll call's table. */
void __pollwait(struct file *filp, struct waitqueue_head *wait_address, poll_table *p);
int pollwake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key);
/*
 * Sleeps in state until a registration fired or the absolute monotonic
 * expiry (null: none) passed: 0 when it passed, else -EINTR.
 */
int poll_schedule_timeout(struct poll_wait_set *pwq, int state, ktime_t *expires, unsigned long slack);
/* Sets *to to now + (sec, nsec), or to 0/0 for a call that must not wait; -EINVAL when invalid. */
[[nodiscard]] int poll_select_set_timeout(struct timespec64 *to, time64_t sec, s64 nsec);
/* The slack allowed to a sleep until end_time, in nanoseconds. */
u64 select_estimate_accuracy(struct timespec64 *end_time);
int core_sys_select(int n, unsigned long inp, unsigned long outp, unsigned long exp, struct timespec64 *end_time);
int do_sys_poll(unsigned long ufds, unsigned int nfds, struct timespec64 *end_time);
long do_restart_poll(struct restart_block *restart_block);

long sys_select(int n, unsigned long inp, unsigned long outp, unsigned long exp, unsigned long tvp);
long sys_pselect6(int n, unsigned long inp, unsigned long outp, unsigned long exp, unsigned long tsp,
		  unsigned long sig);
long sys_poll(unsigned long ufds, unsigned int nfds, int timeout_msecs);
long sys_ppoll(unsigned long ufds, unsigned int nfds, unsigned long tsp, unsigned long sigmask,
	       size_t sigsetsize);

/* The network core's busy-poll setting in microseconds (0: no busy polling). */
extern unsigned int sysctl_net_busy_poll;

#ifdef __cplusplus
}
#endif
