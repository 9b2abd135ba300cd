/*
 * Timer queues: entries ordered by expiry in a red-black tree, with the
 * earliest one kept at hand in the head.  Entries with equal expiry keep
 * their insertion order.  Guarded by the user's lock.
 */
#pragma once

#include <vexor/ktime.h>
#include <vexor/rbtree.h>

struct timerqueue_entry {
	struct rb_node node;
	ktime_t expires;
};

struct timerqueue {
	struct rb_root root;
	struct timerqueue_entry *next;	/* earliest expiry, or null */
};

#ifdef __cplusplus
extern "C" {
#endif

/* True when the entry became the earliest. */
bool timerqueue_add(struct timerqueue *head, struct timerqueue_entry *entry);
/* True while the queue still holds entries. */
bool timerqueue_del(struct timerqueue *head, struct timerqueue_entry *entry);
struct timerqueue_entry *timerqueue_iterate_next(struct timerqueue_entry *entry);

#ifdef __cplusplus
}
#endif

static inline struct timerqueue_entry *timerqueue_getnext(struct timerqueue *head)
{
	return head->next;
}

static inline void timerqueue_init(struct timerqueue_entry *entry)
{
	RB_CLEAR_NODE(&entry->node);
}

static inline void timerqueue_init_head(struct timerqueue *head)
{
	head->root = RB_ROOT;
	head->next = nullptr;
}
