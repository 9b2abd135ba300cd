/*
 * The resizable hash table of include/vexor/rhashtable.h: set-up and
 * destruction, the bucket tables, the slow insertion and the rehash
 * request of the insert path, the deferred worker that grows, shrinks and
 * re-seeds by moving one entry at a time, and the walkers.
 *
 * Relies on the general and virtual allocators, the entropy pool for the
 * table seeds, the system workqueue, RCU-sched callbacks and the bucket
 * locks' bottom-half forms.
 */
#include <vexor/rhashtable.h>
#include <vexor/jhash.h>
#include <vexor/random.h>
#include <vexor/slab.h>
#include <vexor/vmalloc.h>

namespace {

constexpr unsigned int HASH_DEFAULT_SIZE = 64;
constexpr unsigned int HASH_MIN_SIZE = 4;
constexpr unsigned int BUCKET_LOCKS_PER_CPU = 128;
constexpr unsigned int DEFAULT_ELASTICITY = 16;
constexpr size_t KMALLOC_TABLE_MAX = 32768;

u32 roundup_pow2(u64 n)
{
	if (n <= 1)
		return 1;
	if (n > 0x80000000u)
		return 0x80000000u;
	return 1u << (32 - __builtin_clz(static_cast<u32>(n - 1)));
}

u32 rounddown_pow2(u32 n)
{
	return n ? 1u << (31 - __builtin_clz(n)) : 0;
}

bucket_table *last_table(bucket_table *tbl)
{
	bucket_table *next;
	while ((next = rcu_dereference(tbl->future_tbl)))
		tbl = next;
	return tbl;
}

int alloc_bucket_locks(rhashtable *ht, bucket_table *tbl, gfp_t gfp)
{
	unsigned int cpus = nr_cpu_ids < 32 ? nr_cpu_ids : 32;
	unsigned int n = roundup_pow2(static_cast<u64>(cpus) * ht->p.locks_mul);

	if (n > tbl->size / 2)
		n = tbl->size / 2;
	size_t bytes = n * sizeof(raw_spinlock_t);
	if (bytes > 4096 && gfp == GFP_KERNEL)
		tbl->locks = static_cast<raw_spinlock_t *>(vmalloc(bytes));
	else
		tbl->locks = static_cast<raw_spinlock_t *>(kmalloc(bytes, gfp));
	if (!tbl->locks)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++)
		raw_spin_lock_init(&tbl->locks[i]);
	tbl->locks_mask = n - 1;
	return 0;
}

void bucket_table_free(bucket_table *tbl)
{
	if (tbl)
		kvfree(tbl->locks);
	kvfree(tbl);
}

void bucket_table_free_rcu(rcu_head *head)
{
	bucket_table_free(container_of(head, bucket_table, rcu));
}

bucket_table *bucket_table_alloc(rhashtable *ht, unsigned int nbuckets, gfp_t gfp)
{
	size_t size = sizeof(bucket_table) + nbuckets * sizeof(rhash_link *);
	bucket_table *tbl = nullptr;

	if (size <= KMALLOC_TABLE_MAX || gfp != GFP_KERNEL)
		tbl = static_cast<bucket_table *>(kzalloc(size, gfp | __GFP_NOWARN | __GFP_NORETRY));
	if (!tbl && gfp == GFP_KERNEL)
		tbl = static_cast<bucket_table *>(vzalloc(size));
	if (!tbl)
		return nullptr;

	tbl->size = nbuckets;
	if (alloc_bucket_locks(ht, tbl, gfp) < 0) {
		kvfree(tbl);
		return nullptr;
	}
	INIT_LIST_HEAD(&tbl->walkers);
	get_random_bytes(&tbl->hash_rnd, sizeof(tbl->hash_rnd));
	for (unsigned int i = 0; i < nbuckets; i++)
		tbl->buckets[i] = rht_nulls_marker(ht->p.nulls_base, i);
	return tbl;
}

/*
 * Moves the last entry of an old chain into the last future table:
 * linked there first, then cut from the old chain, so that a reader
 * always finds it.  -ENOENT when the chain is empty.
 * Called with the old bucket's lock held.
 */
int rehash_one(rhashtable *ht, unsigned int old_hash)
{
	bucket_table *old_tbl = ht->tbl;
	bucket_table *new_tbl = last_table(old_tbl);
	rhash_link **pprev = &old_tbl->buckets[old_hash];
	rhash_link *entry = *pprev, *next = nullptr;

	if (rht_is_a_nulls(entry))
		return -ENOENT;
	for (;;) {
		next = entry->next;
		if (rht_is_a_nulls(next))
			break;
		pprev = &entry->next;
		entry = next;
	}

	unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry);
	raw_spinlock_t *new_lock = rht_bucket_lock(new_tbl, new_hash);
	/* Held under the old table's bucket lock: an older table's lock is always taken first. */
	raw_spin_lock_nested(new_lock, SINGLE_DEPTH_NESTING);
	entry->next = new_tbl->buckets[new_hash];
	rcu_assign_pointer(new_tbl->buckets[new_hash], entry);
	raw_spin_unlock(new_lock);

	/* next is the old chain's end marker. */
	rcu_assign_pointer(*pprev, next);
	return 0;
}

void rehash_chain(rhashtable *ht, unsigned int old_hash)
{
	bucket_table *old_tbl = ht->tbl;
	raw_spinlock_t *old_lock = rht_bucket_lock(old_tbl, old_hash);

	_raw_spin_lock_bh(old_lock);
	while (!rehash_one(ht, old_hash))
		;
	old_tbl->rehash++;
	_raw_spin_unlock_bh(old_lock);
}

/* -EEXIST when old_tbl already has a future table. */
int rehash_attach(bucket_table *old_tbl, bucket_table *new_tbl)
{
	raw_spinlock_t *lock = rht_bucket_lock(old_tbl, 0);
	int err = 0;

	_raw_spin_lock_bh(lock);
	if (old_tbl->future_tbl)
		err = -EEXIST;
	else
		rcu_assign_pointer(old_tbl->future_tbl, new_tbl);
	_raw_spin_unlock_bh(lock);
	return err;
}

int rehash_alloc(rhashtable *ht, bucket_table *old_tbl, unsigned int size)
{
	bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	int err = rehash_attach(old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

int shrink(rhashtable *ht)
{
	bucket_table *old_tbl = ht->tbl;
	unsigned int size = roundup_pow2(static_cast<u64>(rht_nelems(ht)) * 3 / 2);

	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (old_tbl->future_tbl)
		return -EEXIST;
	return rehash_alloc(ht, old_tbl, size);
}

/* Moves every entry of tbl into its future chain, then retires tbl.  Called with mutex held. */
int rehash_table(rhashtable *ht)
{
	bucket_table *old_tbl = ht->tbl;
	bucket_table *new_tbl = old_tbl->future_tbl;

	if (!new_tbl)
		return 0;
	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++)
		rehash_chain(ht, old_hash);

	rcu_assign_pointer(ht->tbl, new_tbl);

	rht_walk_anchor *walker;
	raw_spin_lock(&ht->lock);
	list_for_each_entry(walker, &old_tbl->walkers, list)
		walker->tbl = nullptr;
	raw_spin_unlock(&ht->lock);

	call_rcu_sched(&old_tbl->rcu, bucket_table_free_rcu);
	return rcu_dereference(new_tbl->future_tbl) ? -EAGAIN : 0;
}

void rht_deferred_worker(work_item *work)
{
	rhashtable *ht = container_of(work, rhashtable, run_work);

	mutex_lock(&ht->mutex);
	bucket_table *tbl = last_table(ht->tbl);
	if (rht_grow_above_75(ht, tbl))
		(void)rehash_alloc(ht, tbl, tbl->size * 2);
	else if (rht_shrink_below_30(ht, tbl))
		(void)shrink(ht);
	int err = rehash_table(ht);
	mutex_unlock(&ht->mutex);

	if (err)
		schedule_work(&ht->run_work);
}

} // namespace

extern "C" {

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	return jhash2(static_cast<const u32 *>(key), length, seed);
}

int rhashtable_insert_rehash(struct rhashtable *ht)
{
	bucket_table *old_tbl = rcu_dereference(ht->tbl);
	bucket_table *tbl = last_table(old_tbl);
	unsigned int size = tbl->size;

	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		return -EBUSY;	/* a rehash is under way */
	/* Otherwise the same size with a new seed, for a chain grown too long. */

	bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC);
	if (!new_tbl) {
		schedule_work(&ht->run_work);
		return -ENOMEM;
	}
	if (rehash_attach(tbl, new_tbl)) {
		/* Somebody else attached one. */
		bucket_table_free(new_tbl);
		return 0;
	}
	schedule_work(&ht->run_work);
	return 0;
}

int rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_link *obj,
			   struct bucket_table *tbl)
{
	tbl = last_table(tbl);
	unsigned int hash = rht_head_hashfn(ht, tbl, obj);
	raw_spinlock_t *lock = rht_bucket_lock(tbl, hash);
	int err;

	/* Called under the bucket lock of an older table (see above). */
	raw_spin_lock_nested(lock, SINGLE_DEPTH_NESTING);
	err = -EEXIST;
	if (key && rhashtable_lookup_fast(ht, key))
		goto out;
	err = -E2BIG;
	if (rht_grow_above_max(ht, tbl))
		goto out;
	err = -EAGAIN;
	if (ht->elasticity) {
		unsigned int n = 0;
		for (rhash_link *he = tbl->buckets[hash]; !rht_is_a_nulls(he); he = he->next)
			n++;
		if (n >= ht->elasticity)
			goto out;
	}
	if (rht_grow_above_100(ht, tbl))
		goto out;

	err = 0;
	obj->next = tbl->buckets[hash];
	rcu_assign_pointer(tbl->buckets[hash], obj);
	__atomic_fetch_add(&ht->nelems, 1, __ATOMIC_RELAXED);
out:
	raw_spin_unlock(lock);
	return err;
}

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;
	if (params->nulls_base && params->nulls_base < (1u << 27))
		return -EINVAL;

	unsigned int size = HASH_DEFAULT_SIZE;
	if (params->nelem_hint) {
		/* hint * 4 / 3 without a 64-bit division, which this processor lacks. */
		const size_t hint = params->nelem_hint;
		size = roundup_pow2(static_cast<u64>(hint / 3) * 4 + hint % 3 * 4 / 3);
		if (size < params->min_size)
			size = params->min_size;
	}

	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	raw_spin_lock_init(&ht->lock);
	ht->p = *params;

	if (ht->p.min_size)
		ht->p.min_size = roundup_pow2(ht->p.min_size);
	if (ht->p.max_size)
		ht->p.max_size = rounddown_pow2(ht->p.max_size);
	if (ht->p.max_entries)
		ht->p.max_entries = rounddown_pow2(ht->p.max_entries);
	else
		ht->p.max_entries = 2 * ht->p.max_size;
	if (ht->p.min_size < HASH_MIN_SIZE)
		ht->p.min_size = HASH_MIN_SIZE;
	ht->elasticity = ht->p.no_chain_limit ? 0 : DEFAULT_ELASTICITY;
	ht->p.locks_mul = ht->p.locks_mul ? roundup_pow2(ht->p.locks_mul) : BUCKET_LOCKS_PER_CPU;

	ht->key_len = static_cast<unsigned int>(ht->p.key_len);
	if (!params->hashfn) {
		ht->p.hashfn = jhash;
		if (!(ht->key_len & 3)) {
			ht->key_len /= 4;
			ht->p.hashfn = rhashtable_jhash2;
		}
	}

	bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	__atomic_store_n(&ht->nelems, 0, __ATOMIC_RELAXED);
	rcu_assign_pointer(ht->tbl, tbl);
	INIT_WORK(&ht->run_work, rht_deferred_worker);
	return 0;
}

/*
 * Frees every table of the chain, not only the current one: a table
 * attached by the insert path whose move the cancelled worker never made
 * holds entries too.
 */
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	cancel_work_sync(&ht->run_work);

	mutex_lock(&ht->mutex);
	bucket_table *tbl = ht->tbl;
	while (tbl) {
		bucket_table *next_tbl = tbl->future_tbl;
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				rhash_link *pos = tbl->buckets[i];
				while (!rht_is_a_nulls(pos)) {
					rhash_link *next = pos->next;
					free_fn(rht_obj(ht, pos), arg);
					pos = next;
				}
			}
		}
		bucket_table_free(tbl);
		tbl = next_tbl;
	}
	ht->tbl = nullptr;
	mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

int rhashtable_walk_init(struct rhashtable *ht, struct rhashtable_cursor *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->walker = static_cast<rht_walk_anchor *>(kmalloc(sizeof(*iter->walker), GFP_KERNEL));
	if (!iter->walker)
		return -ENOMEM;

	mutex_lock(&ht->mutex);
	iter->walker->tbl = ht->tbl;
	/* Other walkers park on the same list under lock alone. */
	raw_spin_lock(&ht->lock);
	list_add(&iter->walker->list, &iter->walker->tbl->walkers);
	raw_spin_unlock(&ht->lock);
	mutex_unlock(&ht->mutex);
	return 0;
}

void rhashtable_walk_exit(struct rhashtable_cursor *iter)
{
	rhashtable *ht = iter->ht;

	mutex_lock(&ht->mutex);
	raw_spin_lock(&ht->lock);
	if (iter->walker->tbl)
		list_del(&iter->walker->list);
	raw_spin_unlock(&ht->lock);
	mutex_unlock(&ht->mutex);
	kfree(iter->walker);
}

int rhashtable_walk_start(struct rhashtable_cursor *iter)
{
	rhashtable *ht = iter->ht;

	mutex_lock(&ht->mutex);
	raw_spin_lock(&ht->lock);
	if (iter->walker->tbl)
		list_del(&iter->walker->list);
	raw_spin_unlock(&ht->lock);
	rcu_read_lock();
	mutex_unlock(&ht->mutex);

	if (!iter->walker->tbl) {
		/* The table was replaced: go on at the same place in the new one. */
		iter->walker->tbl = rcu_dereference(ht->tbl);
		return -EAGAIN;
	}
	return 0;
}

void *rhashtable_walk_next(struct rhashtable_cursor *iter)
{
	bucket_table *tbl = iter->walker->tbl;
	rhashtable *ht = iter->ht;
	rhash_link *p = iter->p;

	if (p) {
		p = rht_load(&p->next);
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			return rht_obj(ht, p);
		}
		iter->skip = 0;
		iter->slot++;
	}

	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;
		for (p = rht_load(&tbl->buckets[iter->slot]); !rht_is_a_nulls(p); p = rht_load(&p->next)) {
			if (!skip)
				break;
			skip--;
		}
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			return rht_obj(ht, p);
		}
		iter->skip = 0;
	}

	iter->p = nullptr;
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	iter->walker->tbl = rcu_dereference(tbl->future_tbl);
	if (iter->walker->tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR<void>(-EAGAIN);
	}
	return nullptr;
}

void rhashtable_walk_stop(struct rhashtable_cursor *iter)
{
	bucket_table *tbl = iter->walker->tbl;

	if (tbl) {
		rhashtable *ht = iter->ht;
		raw_spin_lock(&ht->lock);
		if (tbl->rehash < tbl->size)
			list_add(&iter->walker->list, &tbl->walkers);
		else
			iter->walker->tbl = nullptr;
		raw_spin_unlock(&ht->lock);
	}
	iter->p = nullptr;
	rcu_read_unlock();
}

} // extern "C"
