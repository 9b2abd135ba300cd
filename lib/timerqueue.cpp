/*
 * Timer queues of include/vexor/timerqueue.h on the red-black tree.  Equal
 * expiry descends to the right, so equal entries leave in the order they
 * came.  Adding an entry that is not cleared, or removing a cleared one, is
 * warned about once each with the position of the check; a cleared entry
 * is in no tree, so removing it leaves the queue alone.
 */
#include <vexor/timerqueue.h>
#include <vexor/bug.h>

extern "C" {

bool timerqueue_add(struct timerqueue *head, struct timerqueue_entry *entry)
{
	rb_node **p = &head->root.node, *parent = nullptr;

	WARN_ON_ONCE(!RB_EMPTY_NODE(&entry->node));

	while (*p) {
		parent = *p;
		auto *e = rb_entry(parent, timerqueue_entry, node);
		p = entry->expires < e->expires ? &parent->left : &parent->right;
	}
	rb_link_node(&entry->node, parent, p);
	rb_insert_color(&entry->node, &head->root);

	if (!head->next || entry->expires < head->next->expires) {
		head->next = entry;
		return true;
	}
	return false;
}

bool timerqueue_del(struct timerqueue *head, struct timerqueue_entry *entry)
{
	/* A cleared entry is in no tree: erasing it would wreck the tree. */
	if (WARN_ON_ONCE(RB_EMPTY_NODE(&entry->node)))
		return head->next != nullptr;

	if (head->next == entry) {
		rb_node *rbn = rb_next(&entry->node);
		head->next = rb_entry_safe(rbn, timerqueue_entry, node);
	}
	rb_erase(&entry->node, &head->root);
	RB_CLEAR_NODE(&entry->node);
	return head->next != nullptr;
}

struct timerqueue_entry *timerqueue_iterate_next(struct timerqueue_entry *entry)
{
	if (!entry)
		return nullptr;
	rb_node *next = rb_next(&entry->node);
	return rb_entry_safe(next, timerqueue_entry, node);
}

} // extern "C"
