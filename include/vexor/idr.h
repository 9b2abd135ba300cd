/*
 * ID allocators.  An idr maps small non-negative integer ids (0 to
 * 0x7FFFFFFF) to pointers through a tree of up to four 256-slot layers; an
 * ida hands out bare ids, keeping a 992-bit leaf bitmap in each leaf slot
 * of an idr.
 *
 * Writers of one idr or ida are serialised by its user.  idr_find,
 * idr_find_slowpath, idr_for_each and idr_get_next may run under the RCU
 * read lock: layers are published after a write barrier and freed after a
 * grace period.  The idr's own lock guards only its spare layers (and an
 * ida's spare leaf), so ida_pre_get needs no lock of the user's.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/gfp.h>
#include <vexor/preempt.h>
#include <vexor/rcupdate.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>

#define IDR_BITS 8
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK (IDR_SIZE - 1)
#define MAX_IDR_SHIFT 31
#define MAX_IDR_BIT (1u << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
#define MAX_IDR_FREE (MAX_IDR_LEVEL * 2)

struct idr_layer {
	int prefix;                 /* id bits above this layer's span */
	int layer;                  /* distance from the leaves */
	void *slots[IDR_SIZE];      /* leaf: stored pointers; above: child layers */
	int count;                  /* non-null slots */
	union {
		u32 bitmap[IDR_SIZE / 32]; /* leaf: id allocated; above: subtree full */
		struct rcu_head rcu_head;
	};
};

/* Key: (u) serialised by the idr's user, (l) lock. */
struct idr {
	struct idr_layer *hint;     /* (u) leaf of the last allocation */
	struct idr_layer *top;      /* (u) */
	int layers;                 /* (u) */
	int next_cyclic;            /* (u) */
	raw_spinlock_t lock;
	int free_count __guarded_by(lock);
	struct idr_layer *free_list __guarded_by(lock);
};

#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_WORDS (IDA_CHUNK_SIZE / 4 - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_WORDS * 32)

struct ida_leaf {
	u32 busy_count;
	u32 bitmap[IDA_BITMAP_WORDS];
};
static_assert(sizeof(struct ida_leaf) == IDA_CHUNK_SIZE);

struct ida {
	struct idr idr;
	struct ida_leaf *free_bitmap; /* (idr.lock) one spare leaf */
};

#ifdef __cplusplus
extern "C" {
#endif

void idr_init_cache(void);
void idr_init(struct idr *idp);
void idr_preload(gfp_t gfp_mask);
[[nodiscard]] int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
[[nodiscard]] int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
void *idr_find_slowpath(struct idr *idp, int id);
void *idr_replace(struct idr *idp, void *ptr, int id);
void idr_remove(struct idr *idp, int id);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idp, int *nextid);
bool idr_is_empty(struct idr *idp);
void idr_destroy(struct idr *idp);

void ida_init(struct ida *ida);
int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
[[nodiscard]] int ida_get_new_above(struct ida *ida, int starting_id, int *p_id);
void ida_remove(struct ida *ida, int id);
void ida_destroy(struct ida *ida);
[[nodiscard]] int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(struct ida *ida, unsigned int id);

#ifdef __cplusplus
}
#endif

/* Ends the section that idr_preload began. */
static inline void idr_preload_end(void)
{
	preempt_enable();
}

/*
 * The pointer stored under id, or null.  Safe under the RCU read lock; the
 * hint answers ids in the leaf of the last allocation with one compare.
 */
static inline void *idr_find(struct idr *idp, int id)
{
	struct idr_layer *hint = rcu_dereference_raw(idp->hint);

	if (hint && (id & ~IDR_MASK) == hint->prefix)
		return rcu_dereference_raw(hint->slots[id & IDR_MASK]);
	return idr_find_slowpath(idp, id);
}
