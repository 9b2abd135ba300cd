/*
 * The least of poll that a driver's poll operation needs: the event bits,
 * the table a caller hands in and poll_wait, which registers the file's
 * wait queue with the caller.  The poll and select calls build on it.
 */
#pragma once

#include <vexor/types.h>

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
