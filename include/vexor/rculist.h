/*
 * Hash-list changes that RCU readers may watch: a node is published with
 * a release store after its own links are set, and an unlinked node keeps
 * its forward link so that a reader standing on it can go on.  Writers
 * serialise among themselves with their own lock.
 */
#pragma once

#include <vexor/list.h>

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
	if (first)
		first->pprev = &n->next;
}

/* Unlinks n; its next stays valid for readers until a grace period has passed. */
static inline void hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	n->pprev = reinterpret_cast<struct hlist_node **>(LIST_POISON2);
}

/* Puts new_node in the place of old on its list. */
static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *new_node)
{
	struct hlist_node *next = old->next;
	new_node->next = next;
	new_node->pprev = old->pprev;
	__atomic_store_n(new_node->pprev, new_node, __ATOMIC_RELEASE);
	if (next)
		next->pprev = &new_node->next;
	old->pprev = reinterpret_cast<struct hlist_node **>(LIST_POISON2);
}

#define hlist_first_rcu(head) __atomic_load_n(&(head)->first, __ATOMIC_CONSUME)
#define hlist_next_rcu(node) __atomic_load_n(&(node)->next, __ATOMIC_CONSUME)

#define hlist_for_each_entry_rcu(pos, head, member)                                             \
	for (pos = hlist_entry_safe(hlist_first_rcu(head), __typeof__(*(pos)), member); pos;        \
	     pos = hlist_entry_safe(hlist_next_rcu(&(pos)->member), __typeof__(*(pos)), member))

/* The same for doubly linked lists: new is published after its own links. */
static inline void list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
	struct list_head *prev = head->prev;
	n->next = head;
	n->prev = prev;
	__atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
	head->prev = n;
}

/* Unlinks entry; its next stays valid for readers until a grace period has passed. */
static inline void list_del_rcu(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	entry->prev->next = entry->next;
	entry->prev = reinterpret_cast<struct list_head *>(LIST_POISON2);
}

#define list_next_rcu(node) __atomic_load_n(&(node)->next, __ATOMIC_CONSUME)

#define list_for_each_entry_rcu(pos, head, member)                                       \
	for (pos = list_entry(list_next_rcu(head), __typeof__(*(pos)), member); &(pos)->member != (head); \
	     pos = list_entry(list_next_rcu(&(pos)->member), __typeof__(*(pos)), member))
