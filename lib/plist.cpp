/*
 * Priority-sorted lists of include/vexor/plist.h.  prio_list links one
 * node per distinct priority (the first of its run), so plist_add walks
 * the distinct priorities only.  A node that is already linked is warned
 * about and added anyway; requeueing a node that is on no list is a bug.
 */
#include <vexor/plist.h>
#include <vexor/bug.h>

namespace {

plist_node *prio_entry(list_head *l)
{
	return list_entry(l, plist_node, prio_list);
}

} // namespace

extern "C" {

void plist_add(struct plist_node *node, struct plist_head *head)
{
	list_head *node_next = &head->node_list;

	WARN_ON(!plist_node_empty(node));
	WARN_ON(!list_empty(&node->prio_list));

	if (!plist_head_empty(head)) {
		plist_node *first = plist_first(head), *iter = first, *prev = nullptr;
		do {
			if (node->prio < iter->prio) {
				node_next = &iter->node_list;
				break;
			}
			prev = iter;
			iter = prio_entry(iter->prio_list.next);
		} while (iter != first);

		/* A new priority gets a place on prio_list before the one it stopped at. */
		if (!prev || prev->prio != node->prio)
			list_add_tail(&node->prio_list, &iter->prio_list);
	}
	list_add_tail(&node->node_list, node_next);
}

void plist_del(struct plist_node *node, struct plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		/* The next node of the same priority becomes its representative. */
		if (node->node_list.next != &head->node_list) {
			plist_node *next = plist_next(node);
			if (list_empty(&next->prio_list))
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}

void plist_requeue(struct plist_node *node, struct plist_head *head)
{
	BUG_ON(plist_head_empty(head));
	BUG_ON(plist_node_empty(node));

	if (node == plist_last(head))
		return;
	plist_node *iter = plist_next(node);
	if (node->prio != iter->prio)
		return;

	plist_del(node, head);
	list_head *node_next = &head->node_list;
	for (; &iter->node_list != &head->node_list; iter = plist_next(iter)) {
		if (node->prio != iter->prio) {
			node_next = &iter->node_list;
			break;
		}
	}
	list_add_tail(&node->node_list, node_next);
}

}
