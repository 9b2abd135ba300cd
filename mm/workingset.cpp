/*
 * Workingset detection.  Each zone keeps an inactive age, a clock that
 * ticks on every eviction of a page-cache page and every activation of a
 * file page.  An evicted page leaves a shadow entry in its page-cache slot
 * that records the clock after its eviction; when the page is read again,
 * the clock's advance since then (the refault distance) is the number of
 * inactive-list slots the page missed staying by.  If that is no more than
 * the active file pages, the page would have stayed with a smaller active
 * list, so it comes back straight onto the active list.
 *
 * Shadow entries cost radix-tree nodes: a node that holds only shadows is
 * on workingset_shadow_nodes (the page cache keeps it there under the
 * tree lock), and the shadow-node shrinker frees such nodes when there
 * are more than the active cache pages could use.
 *
 * A shadow is 32 bits: bits 0-1 the exceptional-entry marker 2, bit 2 the
 * zone index, bits 3-31 the low 29 bits of the zone's clock.  Lock order:
 * a mapping's tree lock, then the list's lock, which the shrinker's walk
 * holds, so it only tries tree locks.  Relies on the radix tree, list_lru,
 * the zone counters and the shrinker record.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/list_lru.h>
#include <vexor/mmzone.h>
#include <vexor/pagemap.h>
#include <vexor/radix-tree.h>
#include <vexor/sched.h>
#include <vexor/shrinker.h>
#include <vexor/spinlock.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>

namespace {

constexpr unsigned int exceptional_shift = 2;
constexpr unsigned int zone_bits = 1;
constexpr unsigned int eviction_shift = exceptional_shift + zone_bits;
constexpr unsigned long eviction_mask = ~0UL >> eviction_shift;

void *pack_shadow(unsigned long eviction, struct zone *zone)
{
	eviction = (eviction << zone_bits) | static_cast<unsigned long>(zone_idx(zone));
	eviction = eviction << exceptional_shift;
	return reinterpret_cast<void *>(eviction | RADIX_TREE_EXCEPTIONAL_ENTRY);
}

/* The shadow's zone and its refault distance now. */
void unpack_shadow(void *shadow, struct zone **zonep, unsigned long *distance)
{
	unsigned long entry = reinterpret_cast<unsigned long>(shadow) >> exceptional_shift;
	int zid = static_cast<int>(entry & ((1UL << zone_bits) - 1));
	unsigned long eviction = entry >> zone_bits;

	struct zone *zone = NODE_DATA(0)->node_zones + zid;
	unsigned long refault = static_cast<unsigned long>(atomic_read(&zone->inactive_age));

	/* Unsigned and masked: the clock may have wrapped since, once. */
	*zonep = zone;
	*distance = (refault - eviction) & eviction_mask;
}

unsigned long count_shadow_nodes(struct shrinker *, struct shrink_control *sc)
{
	/* The list lock nests inside the interrupt-safe tree lock. */
	local_irq_disable();
	unsigned long shadow_nodes = list_lru_count_node(&workingset_shadow_nodes, sc->nid);
	local_irq_enable();

	/*
	 * At most as many shadows as active cache pages fit: with nodes one
	 * eighth full on average, that is present pages / 16 nodes.
	 */
	unsigned long pages = NODE_DATA(sc->nid)->node_present_pages;
	unsigned long max_nodes = pages >> (1 + RADIX_TREE_MAP_SHIFT - 3);

	if (shadow_nodes <= max_nodes)
		return 0;
	return shadow_nodes - max_nodes;
}

/*
 * Called with the list lock held and interrupts off.  Frees one node of
 * shadows; the lock is dropped on the way, so the walk restarts.
 */
enum lru_status shadow_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock, void *)
	__no_thread_safety_because("the list walk holds lru_lock on entry and needs it held on return")
{
	struct radix_tree_node *node = container_of(item, struct radix_tree_node, private_list);
	auto *mapping = static_cast<struct address_space *>(node->private_data);
	enum lru_status ret;

	/* The list lock is held, which every mapping with nodes on the list outlives. */
	if (!spin_trylock(&mapping->tree_lock)) {
		spin_unlock(lru_lock);
		ret = LRU_RETRY;
		goto out;
	}

	list_lru_isolate(lru, item);
	spin_unlock(lru_lock);

	BUG_ON(!node->count);
	BUG_ON(workingset_node_pages(node));
	for (unsigned int i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		if (node->slots[i]) {
			BUG_ON(!radix_tree_exceptional_entry(node->slots[i]));
			node->slots[i] = nullptr;
			BUG_ON(workingset_node_shadows(node) == 0);
			workingset_node_shadows_dec(node);
			BUG_ON(!mapping->nrshadows);
			mapping->nrshadows--;
		}
	}
	BUG_ON(node->count);
	inc_zone_state(page_zone(virt_to_page(node)), WORKINGSET_NODERECLAIM);
	if (!__radix_tree_delete_node(&mapping->page_tree, node))
		BUG();

	spin_unlock(&mapping->tree_lock);
	ret = LRU_REMOVED_RETRY;
out:
	local_irq_enable();
	cond_resched();
	local_irq_disable();
	spin_lock(lru_lock);
	return ret;
}

unsigned long scan_shadow_nodes(struct shrinker *, struct shrink_control *sc)
{
	local_irq_disable();
	unsigned long ret = list_lru_walk_one(&workingset_shadow_nodes, sc->nid, nullptr, shadow_lru_isolate,
					      nullptr, &sc->nr_to_scan);
	local_irq_enable();
	return ret;
}

} // namespace

extern "C" {

struct list_lru workingset_shadow_nodes;

/* Registered by workingset_init, so that reclaim's slab pass trims the shadow-only nodes. */
struct shrinker workingset_shadow_shrinker = {
	.count_objects = count_shadow_nodes,
	.scan_objects = scan_shadow_nodes,
	.seeks = DEFAULT_SEEKS,
	.batch = 0,
	.flags = SHRINKER_NUMA_AWARE,
	.list = LIST_HEAD_INIT(workingset_shadow_shrinker.list),
	.nr_deferred = nullptr,
};

void *workingset_eviction(struct address_space *, struct page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long eviction = static_cast<unsigned long>(atomic_inc_return(&zone->inactive_age));
	return pack_shadow(eviction, zone);
}

bool workingset_refault(void *shadow)
{
	struct zone *zone;
	unsigned long refault_distance;

	unpack_shadow(shadow, &zone, &refault_distance);
	inc_zone_state(zone, WORKINGSET_REFAULT);

	if (refault_distance <= zone_page_state(zone, NR_ACTIVE_FILE)) {
		inc_zone_state(zone, WORKINGSET_ACTIVATE);
		return true;
	}
	return false;
}

void workingset_activation(struct page *page)
{
	atomic_inc(&page_zone(page)->inactive_age);
}

} // extern "C"

static int __init workingset_init(void)
{
	int ret = __list_lru_init(&workingset_shadow_nodes);
	if (ret)
		return ret;
	ret = register_shrinker(&workingset_shadow_shrinker);
	if (ret)
		list_lru_destroy(&workingset_shadow_nodes);
	return ret;
}
/* Shadow entries exist only once pages are evicted, which nothing does before the device initcalls. */
device_initcall(workingset_init);
