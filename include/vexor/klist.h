/*
 * Lists whose members carry their own reference count, so a member can be
 * deleted while other threads iterate: an iterator holds a reference on
 * the node it stands on, a deleted node is marked dead and skipped, and it
 * is unlinked only when its last reference goes.  The list's spin lock
 * guards the links; the get and put callbacks run outside it.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/spinlock.h>

struct klist_node;

struct klist {
	raw_spinlock_t lock;
	struct list_head head __guarded_by(lock);
	void (*get)(struct klist_node *n);   /* on add, before linking, without the lock */
	void (*put)(struct klist_node *n);   /* after the final unlink, without the lock */
} __aligned(sizeof(void *));                 /* the owner pointer's low bit is the dead mark */

struct klist_node {
	void *owner;                 /* the klist, low bit set once dead; null when on no list */
	struct list_head link;       /* guarded by the owner's lock */
	u32 refcount;                /* atomic: the list's reference plus one per iterator */
};

struct klist_iter {
	struct klist *list;
	struct klist_node *cur;      /* the node stood on, with a reference, or null */
};

#ifdef __cplusplus
extern "C" {
#endif

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
/* Marks the node dead and drops the list's reference. */
void klist_del(struct klist_node *n);
bool klist_node_attached(struct klist_node *n);

void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
/* The next live node, held by the iterator, or null at the end. */
struct klist_node *klist_next(struct klist_iter *i);
void klist_iter_exit(struct klist_iter *i);

#ifdef __cplusplus
}
#endif
