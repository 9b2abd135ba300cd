/*
 * Lock-less lists of include/vexor/llist.h.  Both operations retry a
 * compare-and-swap on the head's first pointer; the swap is a full
 * barrier, so a node's contents are visible before the node is.
 */
#include <vexor/llist.h>

extern "C" {

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head)
{
	llist_node *first = __atomic_load_n(&head->first, __ATOMIC_RELAXED);
	do {
		new_last->next = first;
	} while (!__atomic_compare_exchange_n(&head->first, &first, new_first, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return !first;
}

struct llist_node *llist_del_first(struct llist_head *head)
{
	llist_node *entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
	while (entry) {
		llist_node *next = __atomic_load_n(&entry->next, __ATOMIC_RELAXED);
		/* On failure entry is reloaded with what the head holds now. */
		if (__atomic_compare_exchange_n(&head->first, &entry, next, false, __ATOMIC_SEQ_CST,
						__ATOMIC_ACQUIRE))
			break;
	}
	return entry;
}

struct llist_node *llist_reverse_order(struct llist_node *head)
{
	llist_node *new_head = nullptr;
	while (head) {
		llist_node *tmp = head;
		head = head->next;
		tmp->next = new_head;
		new_head = tmp;
	}
	return new_head;
}

}
