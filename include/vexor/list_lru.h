/*
 * Lists of reclaimable objects, one per memory node (a single node here),
 * each with its own lock and item count.  Items are list links embedded
 * in the owner's objects; a link on no list is empty (points to itself).
 * The walk hands each item to the owner's isolate callback, which decides
 * whether to take it off, rotate it to the tail, skip it or start over.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>

/* Verdicts of an isolate callback. */
enum lru_status {
	LRU_REMOVED = 0,	/* taken off with list_lru_isolate{,_move}; the walk counts it */
	LRU_REMOVED_RETRY = 1,	/* taken off, and the node lock was dropped and retaken: restart */
	LRU_ROTATE = 2,		/* the walk moves it to the tail */
	LRU_SKIP = 3,		/* left where it is */
	LRU_RETRY = 4,		/* not taken off, but the lock was dropped and retaken: restart */
};

/*
 * One node's list.  Key: (l) the lock of the list_lru_node holding it,
 * which the walk holds across each isolate callback.
 */
struct list_lru_one {
	struct list_head list;	/* (l) */
	long nr_items;		/* (l) */
};

struct list_lru_node {
	spinlock_t lock;
	struct list_lru_one lru;
};

struct list_lru {
	struct list_lru_node *node;	/* one record per node, zeroed at init */
};

/*
 * Called with the node lock held.  May drop and retake it only when it
 * then answers LRU_REMOVED_RETRY or LRU_RETRY.
 */
typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
					     spinlock_t *lock, void *cb_arg);

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int __list_lru_init(struct list_lru *lru);
void list_lru_destroy(struct list_lru *lru);
bool list_lru_add(struct list_lru *lru, struct list_head *item);
bool list_lru_del(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, void *memcg);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, void *memcg, list_lru_walk_cb isolate,
				void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk);

/* For isolate callbacks; the node lock is held, which list's owner guards. */
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head);

#ifdef __cplusplus
}
#endif

#define list_lru_init(lru) __list_lru_init(lru)
