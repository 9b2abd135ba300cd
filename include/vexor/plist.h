/*
 * Priority-sorted lists.  All nodes are on the head's node_list in
 * ascending prio (equal prios in insertion order); the first node of each
 * distinct prio is also on prio_list, so an insertion walks priorities,
 * not nodes.  Lower prio sorts first.  No locking: the caller's lock
 * guards the list.
 */
#pragma once

#include <vexor/list.h>

struct plist_head {
	struct list_head node_list;
};

struct plist_node {
	int prio;
	struct list_head prio_list;   /* linked only while first of its prio */
	struct list_head node_list;
};

#define PLIST_HEAD_INIT(head) { .node_list = LIST_HEAD_INIT((head).node_list) }
#define PLIST_NODE_INIT(node, __prio)                                          \
	{ .prio = (__prio), .prio_list = LIST_HEAD_INIT((node).prio_list),         \
	  .node_list = LIST_HEAD_INIT((node).node_list) }

static inline void plist_head_init(struct plist_head *head)
{
	INIT_LIST_HEAD(&head->node_list);
}

static inline void plist_node_init(struct plist_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}

static inline bool plist_head_empty(const struct plist_head *head)
{
	return list_empty(&head->node_list);
}

static inline bool plist_node_empty(const struct plist_node *node)
{
	return list_empty(&node->node_list);
}

/* The node that sorts first; the head must not be empty. */
static inline struct plist_node *plist_first(const struct plist_head *head)
{
	return list_entry(head->node_list.next, struct plist_node, node_list);
}

static inline struct plist_node *plist_last(const struct plist_head *head)
{
	return list_entry(head->node_list.prev, struct plist_node, node_list);
}

#define plist_next(pos) list_next_entry(pos, node_list)
#define plist_prev(pos) list_prev_entry(pos, node_list)
#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_safe(pos, n, head) list_for_each_entry_safe(pos, n, &(head)->node_list, node_list)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->node_list, mem.node_list)

#ifdef __cplusplus
extern "C" {
#endif

/* Inserts behind every node of lower or equal prio. */
void plist_add(struct plist_node *node, struct plist_head *head);
/* Removes the node and leaves both its links empty. */
void plist_del(struct plist_node *node, struct plist_head *head);
/* Moves the node behind the last node of its own prio. */
void plist_requeue(struct plist_node *node, struct plist_head *head);

#ifdef __cplusplus
}
#endif
