/*
 * The shrinker record: a cache that can give memory back registers one,
 * and reclaim asks it how much it could free (count_objects) and then to
 * free some (scan_objects).  The registry is mm/shrinker.cpp; page
 * reclaim calls its walk shrink_slab from every zone pass, and drop_slab
 * calls it on demand.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/atomic.h>
#include <vexor/types.h>

/* One request to a shrinker, made on the caller's stack. */
struct shrink_control {
	gfp_t gfp_mask;
	unsigned long nr_to_scan;	/* set for scan_objects only */
	int nid;			/* 0 unless the shrinker is node-aware */
};

#define SHRINK_STOP (~0UL)

struct shrinker {
	/* Freeable objects; 0: nothing to do.  May not sleep for long. */
	unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
	/* Objects freed, or SHRINK_STOP to end this round (e.g. the flags forbid file-system entry). */
	unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
	int seeks;		/* cost of re-creating an object; DEFAULT_SEEKS */
	long batch;		/* objects per scan call; 0: 128 */
	unsigned long flags;
	struct list_head list;	/* in the registry, in registration order */
	atomic_t *nr_deferred;		/* one per node: work carried over */
};

#define DEFAULT_SEEKS 2
#define SHRINKER_NUMA_AWARE (1 << 0)
#define SHRINKER_MEMCG_AWARE (1 << 1)

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -ENOMEM when its deferred counts cannot be allocated (then it is not registered). */
[[nodiscard]] int register_shrinker(struct shrinker *shrinker);
/* A shrinker that was never registered (or failed to be) is left alone. */
void unregister_shrinker(struct shrinker *shrinker);
/*
 * Asks every shrinker in registration order for a share of its objects in
 * proportion to nr_scanned of nr_eligible pages; the objects freed.  1
 * when a registration held the list (try again), never blocks on it.
 */
unsigned long shrink_slab(gfp_t gfp_mask, int nid, unsigned long nr_scanned, unsigned long nr_eligible);
/* Shrinks every cache until a round frees 10 objects or fewer. */
void drop_slab_node(int nid);
void drop_slab(void);

#ifdef __cplusplus
}
#endif
