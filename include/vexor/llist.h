/*
 * Lock-less singly linked lists (a stack of nodes).  Adds may run
 * concurrently from any context, interrupts included; removals of single
 * nodes must be serialised by their callers among themselves, since a
 * node popped and pushed back could otherwise be popped with a stale next.
 * Only the head's first pointer is changed, by compare-and-swap.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct llist_node {
	struct llist_node *next;
};

struct llist_head {
	struct llist_node *first;   /* the newest node, or null */
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list)
{
	list->first = nullptr;
}

static inline bool llist_empty(const struct llist_head *head)
{
	return __atomic_load_n(&head->first, __ATOMIC_RELAXED) == nullptr;
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)

#ifdef __cplusplus
extern "C" {
#endif

/* Pushes the chain new_first..new_last; true when the list was empty. */
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head);
/* Pops the newest node, or null. */
struct llist_node *llist_del_first(struct llist_head *head);
/* Reverses a detached chain; returns its new first node (the oldest). */
struct llist_node *llist_reverse_order(struct llist_node *head);

#ifdef __cplusplus
}
#endif

static inline bool llist_add(struct llist_node *node, struct llist_head *head)
{
	return llist_add_batch(node, node, head);
}

/* Takes the whole chain, newest first; safe against concurrent adds. */
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return __atomic_exchange_n(&head->first, nullptr, __ATOMIC_SEQ_CST);
}
