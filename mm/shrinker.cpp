/*
 * The shrinker registry and the walk that asks every registered cache to
 * give objects back, in proportion to the pages a reclaim pass scanned
 * (shrink_zone) or, for drop_slab, until the caches give little back.
 * The list is guarded by shrinker_rwsem; the walk only tries it, so that
 * reclaim never waits behind a registration.
 */
#include <vexor/shrinker.h>
#include <vexor/atomic.h>
#include <vexor/errno.h>
#include <vexor/math64.h>
#include <vexor/printk.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/vmstat.h>

namespace {

DECLARE_RWSEM(shrinker_rwsem);
LIST_HEAD(shrinker_list);

constexpr int nr_shrinker_nodes = 1;
constexpr long SHRINK_BATCH = 128;
/* What a reclaim pass that scanned no pages counts as. */
constexpr unsigned long SWAP_CLUSTER_MAX = 32;

unsigned long do_shrink_slab(struct shrink_control *sc, struct shrinker *shrinker, unsigned long nr_scanned,
			     unsigned long nr_eligible)
{
	unsigned long freeable = shrinker->count_objects(shrinker, sc);
	if (freeable == 0)
		return 0;

	long batch = shrinker->batch ? shrinker->batch : SHRINK_BATCH;
	long nr = atomic_xchg(&shrinker->nr_deferred[sc->nid], 0);
	u64 delta = div_u64(4ull * nr_scanned, (u32)shrinker->seeks);
	delta *= freeable;
	delta = div64_u64(delta, (u64)nr_eligible + 1);
	long total_scan = nr + (long)delta;
	if (total_scan < 0) {
		printk(KERN_ERR "vmscan: shrink_slab: %pF negative objects to delete nr=%ld\n",
		       reinterpret_cast<void *>(shrinker->scan_objects), total_scan);
		total_scan = (long)freeable;
	}
	/* Work carried over from small requests alone never empties the cache. */
	if (delta < freeable / 4 && total_scan > (long)(freeable / 2))
		total_scan = (long)(freeable / 2);
	if (total_scan > (long)(freeable * 2))
		total_scan = (long)(freeable * 2);

	unsigned long freed = 0;
	while (total_scan >= batch || total_scan >= (long)freeable) {
		unsigned long nr_to_scan = (unsigned long)(total_scan < batch ? total_scan : batch);
		sc->nr_to_scan = nr_to_scan;
		unsigned long ret = shrinker->scan_objects(shrinker, sc);
		if (ret == SHRINK_STOP)
			break;
		freed += ret;
		count_vm_events(SLABS_SCANNED, (long)nr_to_scan);
		total_scan -= (long)nr_to_scan;
		cond_resched();
	}
	if (total_scan > 0)
		atomic_add((int)total_scan, &shrinker->nr_deferred[sc->nid]);
	return freed;
}

} // namespace

extern "C" {

int register_shrinker(struct shrinker *shrinker)
{
	/* One memory node: a node-aware shrinker would only ever see node 0. */
	shrinker->flags &= ~SHRINKER_NUMA_AWARE;
	shrinker->nr_deferred = static_cast<atomic_t *>(kzalloc(nr_shrinker_nodes * sizeof(atomic_t), GFP_KERNEL));
	if (!shrinker->nr_deferred)
		return -ENOMEM;
	down_write(&shrinker_rwsem);
	list_add_tail(&shrinker->list, &shrinker_list);
	up_write(&shrinker_rwsem);
	return 0;
}

void unregister_shrinker(struct shrinker *shrinker)
{
	if (!shrinker->nr_deferred)
		return;
	down_write(&shrinker_rwsem);
	list_del(&shrinker->list);
	up_write(&shrinker_rwsem);
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = nullptr;
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, unsigned long nr_scanned, unsigned long nr_eligible)
{
	if (nr_scanned == 0)
		nr_scanned = SWAP_CLUSTER_MAX;
	if (!down_read_trylock(&shrinker_rwsem)) {
		/* A registration is under way: report progress so that the caller tries again. */
		cond_resched();
		return 1;
	}
	unsigned long freed = 0;
	struct shrinker *shrinker;
	list_for_each_entry(shrinker, &shrinker_list, list) {
		struct shrink_control sc = {
			.gfp_mask = gfp_mask,
			.nr_to_scan = 0,
			.nid = (shrinker->flags & SHRINKER_NUMA_AWARE) ? nid : 0,
		};
		freed += do_shrink_slab(&sc, shrinker, nr_scanned, nr_eligible);
	}
	up_read(&shrinker_rwsem);
	cond_resched();
	return freed;
}

void drop_slab_node(int nid)
{
	unsigned long freed;
	do {
		freed = shrink_slab(GFP_KERNEL, nid, 1000, 1000);
	} while (freed > 10);
}

void drop_slab(void) { drop_slab_node(0); }

} // extern "C"
