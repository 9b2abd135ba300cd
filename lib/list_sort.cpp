/*
 * list_sort of include/vexor/list_sort.h: bottom-up merge sort over a
 * null-terminated singly linked view of the list.  Level k of the partial
 * results holds a sorted run of 2^k entries; a new entry is merged upward
 * like a carry through a binary counter.  Only the final merge restores
 * the prev links and the circular head.  Needs no allocation.
 */
#include <vexor/list_sort.h>
#include <vexor/printk.h>

namespace {

constexpr int max_list_length_bits = 20;

/* Merges two null-terminated sorted runs; a's entries win ties (stability). */
list_head *merge(void *priv, list_cmp_func_t cmp, list_head *a, list_head *b)
{
	list_head head, *tail = &head;

	while (a && b) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a = a->next;
		} else {
			tail->next = b;
			b = b->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;
	return head.next;
}

/* The final merge, which also rebuilds the prev links and closes the circle at head. */
void merge_and_restore_back_links(void *priv, list_cmp_func_t cmp, list_head *head, list_head *a, list_head *b)
{
	list_head *tail = head;
	u8 count = 0;

	while (a && b) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			a = a->next;
		} else {
			tail->next = b;
			b->prev = tail;
			b = b->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;

	do {
		/* Every 256 entries of the uncompared tail, give cmp a chance to yield. */
		if (!++count)
			cmp(priv, tail->next, tail->next);
		tail->next->prev = tail;
		tail = tail->next;
	} while (tail->next);

	tail->next = head;
	head->prev = tail;
}

} // namespace

extern "C" {

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
	static bool warned;
	list_head *part[max_list_length_bits + 1] = {};
	int max_lev = 0;

	if (list_empty(head))
		return;

	head->prev->next = nullptr;
	list_head *list = head->next;

	while (list) {
		list_head *cur = list;
		list = list->next;
		cur->next = nullptr;

		int lev;
		for (lev = 0; part[lev]; lev++) {
			cur = merge(priv, cmp, part[lev], cur);
			part[lev] = nullptr;
		}
		if (lev > max_lev) {
			if (unlikely(lev >= max_list_length_bits)) {
				if (!warned) {
					warned = true;
					printk(KERN_DEBUG "list too long for efficiency\n");
				}
				lev--;
			}
			max_lev = lev;
		}
		part[lev] = cur;
	}

	/* Lower levels hold later entries, so they are the second operand. */
	for (int lev = 0; lev < max_lev; lev++)
		if (part[lev])
			list = merge(priv, cmp, part[lev], list);
	merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}

}
