/*
 * Reference-counted lists of include/vexor/klist.h.  A node's owner word
 * holds its list with the dead mark in bit 0.  Every change of the links
 * happens under the list's lock; reference counts change atomically.  The
 * final reference unlinks the node (and poisons its link), clears the
 * owner and then calls the list's put callback outside the lock.
 */
#include <vexor/klist.h>
#include <vexor/bug.h>

namespace {

constexpr uintptr_t knode_dead_bit = 1;

klist *knode_klist(const klist_node *n)
{
	return reinterpret_cast<klist *>((uintptr_t)n->owner & ~knode_dead_bit);
}

bool knode_dead(const klist_node *n)
{
	return (uintptr_t)n->owner & knode_dead_bit;
}

void knode_set_klist(klist_node *n, klist *k)
{
	n->owner = k;
	/* A list at an odd address would read as a dead node. */
	WARN_ON(knode_dead(n));
}

void knode_kill(klist_node *n)
{
	/* A node is deleted only once. */
	WARN_ON(knode_dead(n));
	n->owner = reinterpret_cast<void *>((uintptr_t)n->owner | knode_dead_bit);
}

klist_node *to_klist_node(list_head *l)
{
	return container_of(l, klist_node, link);
}

void klist_node_init(klist *k, klist_node *n)
{
	INIT_LIST_HEAD(&n->link);
	__atomic_store_n(&n->refcount, 1u, __ATOMIC_RELAXED);
	knode_set_klist(n, k);
	if (k->get)
		k->get(n);
}

void knode_get(klist_node *n)
{
	u32 old = __atomic_fetch_add(&n->refcount, 1u, __ATOMIC_RELAXED);
	WARN_ON_ONCE(old == 0);
}

/*
 * Drops one reference.  Called with the node's list lock held; true when
 * that was the last one and the node has been unlinked.
 */
bool klist_dec_and_del(klist *k, klist_node *n) __requires(k->lock)
{
	if (__atomic_sub_fetch(&n->refcount, 1u, __ATOMIC_ACQ_REL) != 0)
		return false;
	WARN_ON(!knode_dead(n));
	list_del(&n->link);
	knode_set_klist(n, nullptr);
	return true;
}

void klist_put(klist_node *n, bool kill)
{
	klist *k = knode_klist(n);
	void (*put)(klist_node *) = k->put;

	raw_spin_lock(&k->lock);
	if (kill)
		knode_kill(n);
	bool released = klist_dec_and_del(k, n);
	raw_spin_unlock(&k->lock);
	if (released && put)
		put(n);
}

} // namespace

extern "C" {

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *))
{
	raw_spin_lock_init(&k->lock);
	raw_spin_lock(&k->lock);
	INIT_LIST_HEAD(&k->head);
	raw_spin_unlock(&k->lock);
	k->get = get;
	k->put = put;
}

void klist_add_head(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	raw_spin_lock(&k->lock);
	list_add(&n->link, &k->head);
	raw_spin_unlock(&k->lock);
}

void klist_add_tail(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	raw_spin_lock(&k->lock);
	list_add_tail(&n->link, &k->head);
	raw_spin_unlock(&k->lock);
}

void klist_add_behind(struct klist_node *n, struct klist_node *pos)
{
	klist *k = knode_klist(pos);
	klist_node_init(k, n);
	raw_spin_lock(&k->lock);
	list_add(&n->link, &pos->link);
	raw_spin_unlock(&k->lock);
}

void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
	klist *k = knode_klist(pos);
	klist_node_init(k, n);
	raw_spin_lock(&k->lock);
	list_add_tail(&n->link, &pos->link);
	raw_spin_unlock(&k->lock);
}

void klist_del(struct klist_node *n)
{
	klist_put(n, true);
}

bool klist_node_attached(struct klist_node *n)
{
	return n->owner != nullptr;
}

void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
	i->list = k;
	i->cur = n;
	if (n)
		knode_get(n);
}

void klist_iter_init(struct klist *k, struct klist_iter *i)
{
	klist_iter_init_node(k, i, nullptr);
}

void klist_iter_exit(struct klist_iter *i)
{
	if (i->cur) {
		klist_put(i->cur, false);
		i->cur = nullptr;
	}
}

struct klist_node *klist_next(struct klist_iter *i)
{
	klist *k = i->list;
	void (*put)(klist_node *) = k->put;
	klist_node *last = i->cur, *next;
	bool released = false;

	raw_spin_lock(&k->lock);
	if (last) {
		/* The successor is read before dropping last, which may unlink it. */
		next = to_klist_node(last->link.next);
		released = klist_dec_and_del(k, last);
	} else {
		next = to_klist_node(k->head.next);
	}

	i->cur = nullptr;
	for (; &next->link != &k->head; next = to_klist_node(next->link.next)) {
		if (likely(!knode_dead(next))) {
			knode_get(next);
			i->cur = next;
			break;
		}
	}
	raw_spin_unlock(&k->lock);

	if (released && put)
		put(last);
	return i->cur;
}

}
