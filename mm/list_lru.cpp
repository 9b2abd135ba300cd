/*
 * Per-node lists of reclaimable objects with their walk.  The system has
 * one memory node, so every item goes to node 0; the per-node array keeps
 * the interface of a multi-node system.  Relies on the object allocator.
 */
#include <vexor/list_lru.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/slab.h>

namespace {

constexpr int nr_lru_nodes = 1;

struct list_lru_node *node_of(struct list_lru *lru, [[maybe_unused]] struct list_head *item)
{
	return &lru->node[0];
}

} // namespace

extern "C" {

int __list_lru_init(struct list_lru *lru)
{
	auto *nodes = static_cast<struct list_lru_node *>(kzalloc(nr_lru_nodes * sizeof(*lru->node), GFP_KERNEL));
	if (!nodes)
		return -ENOMEM;
	for (int i = 0; i < nr_lru_nodes; i++) {
		spin_lock_init(&nodes[i].lock);
		INIT_LIST_HEAD(&nodes[i].lru.list);
		nodes[i].lru.nr_items = 0;
	}
	lru->node = nodes;
	return 0;
}

void list_lru_destroy(struct list_lru *lru)
{
	if (!lru->node)
		return;
	kfree(lru->node);
	lru->node = nullptr;
}

bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
	struct list_lru_node *nlru = node_of(lru, item);
	spin_lock(&nlru->lock);
	bool added = list_empty(item);
	if (added) {
		list_add_tail(item, &nlru->lru.list);
		nlru->lru.nr_items++;
	}
	spin_unlock(&nlru->lock);
	return added;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
	struct list_lru_node *nlru = node_of(lru, item);
	spin_lock(&nlru->lock);
	bool listed = !list_empty(item);
	if (listed) {
		list_del_init(item);
		nlru->lru.nr_items--;
	}
	spin_unlock(&nlru->lock);
	return listed;
}

void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}

void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}

unsigned long list_lru_count_one(struct list_lru *lru, int nid, [[maybe_unused]] void *memcg)
{
	struct list_lru_node *nlru = &lru->node[nid];
	spin_lock(&nlru->lock);
	long n = nlru->lru.nr_items;
	spin_unlock(&nlru->lock);
	return n > 0 ? (unsigned long)n : 0;
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
	return list_lru_count_one(lru, nid, nullptr);
}

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, [[maybe_unused]] void *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = &lru->node[nid];
	unsigned long isolated = 0;

	spin_lock(&nlru->lock);
restart:
	for (struct list_head *item = nlru->lru.list.next, *next = item->next; item != &nlru->lru.list;
	     item = next, next = item->next) {
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;

		enum lru_status ret = isolate(item, &nlru->lru, &nlru->lock, cb_arg);
		switch (ret) {
		case LRU_REMOVED_RETRY:
			BUG_ON(!raw_spin_is_locked(&nlru->lock));
			isolated++;
			goto restart;
		case LRU_REMOVED:
			isolated++;
			break;
		case LRU_ROTATE:
			list_move_tail(item, &nlru->lru.list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			BUG_ON(!raw_spin_is_locked(&nlru->lock));
			goto restart;
		default:
			BUG();
		}
	}
	spin_unlock(&nlru->lock);
	return isolated;
}

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk)
{
	return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

} // extern "C"
