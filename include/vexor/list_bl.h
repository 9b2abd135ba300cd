/*
 * Hash chains whose head word carries the chain's lock in bit 0: a table
 * of them costs one word per bucket.  Writers take the bit lock; readers
 * may walk the chain under RCU with the _rcu forms, which keep a removed
 * node's forward link so that a walker standing on it can go on.
 */
#pragma once

#include <asm/bitops.h>
#include <asm/processor.h>
#include <vexor/compiler.h>
#include <vexor/preempt.h>
#include <vexor/rcupdate.h>
#include <vexor/types.h>

#define LIST_BL_LOCKMASK 1UL

struct hlist_bl_node {
	struct hlist_bl_node *next, **pprev;
};

/*
 * A chain head.  Key: (b) bit 0 of first, the chain's lock; the nodes'
 * links change only under it.
 */
struct __capability("bit spinlock") hlist_bl_head {
	struct hlist_bl_node *first;
};

static inline void INIT_HLIST_BL_HEAD(struct hlist_bl_head *h) { h->first = nullptr; }
static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *n)
{
	n->next = nullptr;
	n->pprev = nullptr;
}
static inline bool hlist_bl_unhashed(const struct hlist_bl_node *n) { return !n->pprev; }

static inline bool hlist_bl_empty(const struct hlist_bl_head *h)
{
	return !((unsigned long)__atomic_load_n(&h->first, __ATOMIC_RELAXED) & ~LIST_BL_LOCKMASK);
}

static inline struct hlist_bl_node *hlist_bl_first(struct hlist_bl_head *h)
{
	return reinterpret_cast<struct hlist_bl_node *>((unsigned long)h->first & ~LIST_BL_LOCKMASK);
}

static inline struct hlist_bl_node *hlist_bl_first_rcu(struct hlist_bl_head *h)
{
	return reinterpret_cast<struct hlist_bl_node *>(
		(unsigned long)__atomic_load_n(&h->first, __ATOMIC_CONSUME) & ~LIST_BL_LOCKMASK);
}

static __always_inline void hlist_bl_lock(struct hlist_bl_head *b) __acquires(b)
	__no_thread_safety_because("the lock is a bit of the head word, taken by atomic bit operations")
{
	preempt_disable();
	while (test_and_set_bit_lock(0, reinterpret_cast<volatile unsigned long *>(&b->first))) {
		preempt_enable();
		do
			cpu_relax();
		while ((unsigned long)__atomic_load_n(&b->first, __ATOMIC_RELAXED) & LIST_BL_LOCKMASK);
		preempt_disable();
	}
}

static __always_inline void hlist_bl_unlock(struct hlist_bl_head *b) __releases(b)
	__no_thread_safety_because("the lock is a bit of the head word, released by an atomic bit operation")
{
	clear_bit_unlock(0, reinterpret_cast<volatile unsigned long *>(&b->first));
	preempt_enable();
}

static inline bool hlist_bl_is_locked(struct hlist_bl_head *b)
{
	return (unsigned long)__atomic_load_n(&b->first, __ATOMIC_RELAXED) & LIST_BL_LOCKMASK;
}

/* Called with the chain locked: publishes n at its head for RCU readers. */
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h) __requires(h)
{
	struct hlist_bl_node *first = hlist_bl_first(h);
	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = &h->first;
	/* The lock bit stays set in the head word. */
	__atomic_store_n(&h->first,
			 reinterpret_cast<struct hlist_bl_node *>((unsigned long)n | LIST_BL_LOCKMASK),
			 __ATOMIC_RELEASE);
}

/*
 * Called with the node's chain locked: unlinks n, keeping its forward
 * link for readers standing on it, and marks it unhashed.
 */
static inline void hlist_bl_del_init_rcu(struct hlist_bl_node *n)
{
	if (hlist_bl_unhashed(n))
		return;
	struct hlist_bl_node *next = n->next;
	struct hlist_bl_node **pprev = n->pprev;
	/* *pprev may be the head word: keep its lock bit. */
	unsigned long lockbit = (unsigned long)*pprev & LIST_BL_LOCKMASK;
	__atomic_store_n(pprev, reinterpret_cast<struct hlist_bl_node *>((unsigned long)next | lockbit),
			 __ATOMIC_RELEASE);
	if (next)
		next->pprev = pprev;
	n->pprev = nullptr;
}

#define hlist_bl_entry(ptr, type, member) container_of(ptr, type, member)

/* Walks a chain under RCU or with it locked. */
#define hlist_bl_for_each_entry_rcu(tpos, pos, head, member)                                       \
	for (pos = hlist_bl_first_rcu(head);                                                       \
	     pos && ({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); true; });             \
	     pos = __atomic_load_n(&(pos)->next, __ATOMIC_CONSUME))
