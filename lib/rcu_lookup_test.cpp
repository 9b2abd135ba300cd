/*
 * Lock-free readers against a writer on the other CPU: the radix tree and
 * the idr are read under RCU while a writer inserts and removes entries
 * (growing and shrinking the trees), and every entry a reader finds must
 * still be the live object stored at that index.  Removed objects are
 * poisoned after a grace period, so a reader that could reach a freed
 * object or node would see the poison.
 */
#include <vexor/atomic.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/idr.h>
#include <vexor/ktest.h>
#include <vexor/radix-tree.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>

namespace {

constexpr u32 live_magic = 0x5a17e000u;
constexpr u32 dead_magic = 0xdeadbeefu;
constexpr unsigned int slots = 48;

struct item {
	u32 magic;	/* live_magic ^ index while stored */
	struct rcu_head rcu;
};

atomic_t in_flight;

void retire(struct rcu_head *head)
{
	auto *it = container_of(head, item, rcu);
	it->magic = dead_magic;
	kfree(it);
	atomic_dec(&in_flight);
}

/* Indices spread over three levels of 64-way nodes, so nodes come and go. */
u32 tree_index(unsigned int slot)
{
	return slot * 5467u;
}

struct shared {
	struct radix_tree tree;
	struct idr idr;
	int ids[slots];
	spinlock_t lock;
	unsigned int rounds;
	atomic_t bad;
	atomic_t hits;
};

shared sh;

item *new_item(u32 index)
{
	auto *it = static_cast<item *>(kmalloc(sizeof(item), GFP_KERNEL));
	if (it) {
		it->magic = live_magic ^ index;
		atomic_inc(&in_flight);
	}
	return it;
}

void drop(item *it)
{
	call_rcu_sched(&it->rcu, retire);
}

constexpr unsigned int min_passes = 1500;

/*
 * Toggles one slot of each structure per round, in a scrambled order,
 * until the reader has had its share of passes over both (the CPUs run
 * in turns, so a short writer could finish before the reader starts).
 */
void writer(void *)
{
	for (unsigned int r = 0; r < 50 * sh.rounds; r++) {
		if (r >= sh.rounds && ktest_rcu_race_passes() >= min_passes)
			break;
		const unsigned int slot = (r * 29u) % slots;
		const u32 index = tree_index(slot);

		spin_lock(&sh.lock);
		auto *old = static_cast<item *>(radix_tree_delete(&sh.tree, index));
		spin_unlock(&sh.lock);
		if (old) {
			drop(old);
		} else if (item *it = new_item(index)) {
			if (radix_tree_preload(GFP_KERNEL) == 0) {
				spin_lock(&sh.lock);
				if (radix_tree_insert(&sh.tree, index, it) != 0)
					atomic_inc(&sh.bad);
				spin_unlock(&sh.lock);
				radix_tree_preload_end();
			} else {
				drop(it);
			}
		}

		if (sh.ids[slot] >= 0) {
			spin_lock(&sh.lock);
			auto *gone = static_cast<item *>(idr_find(&sh.idr, sh.ids[slot]));
			idr_remove(&sh.idr, sh.ids[slot]);
			spin_unlock(&sh.lock);
			sh.ids[slot] = -1;
			if (gone)
				drop(gone);
		} else if (item *it = new_item(0)) {
			idr_preload(GFP_KERNEL);
			spin_lock(&sh.lock);
			const int id = idr_alloc(&sh.idr, it, 0, 0, GFP_ATOMIC);
			if (id >= 0)
				it->magic = live_magic ^ (u32)id;
			spin_unlock(&sh.lock);
			idr_preload_end();
			if (id >= 0)
				sh.ids[slot] = id;
			else
				drop(it);
		}
		if (r % 64 == 0)
			cond_resched();
	}
}

/* One pass over both structures. */
void read_pass(void *)
{
	for (unsigned int slot = 0; slot < slots; slot++) {
		const u32 index = tree_index(slot);
		auto *it = static_cast<item *>(radix_tree_lookup(&sh.tree, index));
		if (it) {
			atomic_inc(&sh.hits);
			if (it->magic != (live_magic ^ index))
				atomic_inc(&sh.bad);
		}
	}
	/* Ids are reused by the writer: an id found must hold the object allocated for it. */
	for (int id = 0; id < (int)(2 * slots); id++) {
		auto *it = static_cast<item *>(idr_find(&sh.idr, id));
		if (it && it->magic != (live_magic ^ (u32)id) && it->magic != live_magic)
			atomic_inc(&sh.bad);
	}
}

} // namespace

KTEST(rcu_lookup, readers_on_one_cpu_never_see_freed_entries, KTEST_STAGE_LATE)
{
	INIT_RADIX_TREE(&sh.tree, GFP_KERNEL);
	idr_init(&sh.idr);
	spin_lock_init(&sh.lock);
	for (int &id : sh.ids)
		id = -1;
	sh.rounds = 20000;
	atomic_set(&sh.bad, 0);
	atomic_set(&sh.hits, 0);
	atomic_set(&in_flight, 0);

	KT_ASSERT(t, ktest_rcu_race(writer, read_pass, nullptr));

	KT_EXPECT_EQ(t, atomic_read(&sh.bad), 0);
	KT_EXPECT(t, ktest_rcu_race_passes() >= min_passes);
	KT_EXPECT(t, atomic_read(&sh.hits) > 0);

	/* Empty both, then every retired object must be released after a grace period. */
	for (unsigned int slot = 0; slot < slots; slot++) {
		if (auto *it = static_cast<item *>(radix_tree_delete(&sh.tree, tree_index(slot))))
			drop(it);
		if (sh.ids[slot] >= 0) {
			if (auto *it = static_cast<item *>(idr_find(&sh.idr, sh.ids[slot])))
				drop(it);
			idr_remove(&sh.idr, sh.ids[slot]);
		}
	}
	KT_EXPECT(t, sh.tree.rnode == nullptr);
	idr_destroy(&sh.idr);
	for (int i = 0; i < 2000 && atomic_read(&in_flight) != 0; i++)
		msleep(5);
	KT_EXPECT_EQ(t, atomic_read(&in_flight), 0);
}
