/*
 * The parts of read-copy update that rcupdate.h does not offer yet: the
 * callback record embedded in objects freed after a grace period, the
 * queue that runs the callback, and the reader's load of a published
 * pointer.
 * FIXME: moves into rcupdate.h when the grace-period machinery lands; until
 * then nothing that calls call_rcu_sched is linked.
 */
#pragma once

#include <vexor/rcupdate.h>

struct rcu_head {
	struct rcu_head *next;
	void (*func)(struct rcu_head *head);
};

#ifdef __cplusplus
extern "C" {
#endif

void call_rcu_sched(struct rcu_head *head, void (*func)(struct rcu_head *head));

#ifdef __cplusplus
}
#endif

#ifndef rcu_dereference
#define rcu_dereference(p) rcu_dereference_raw(p)
#endif
