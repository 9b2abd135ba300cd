/*
 * Resizable hash tables of intrusive entries.  Readers search under RCU
 * without locks; writers change a chain under its bucket lock (bottom
 * halves off).  Growing above 75 % fill, shrinking below 30 % and
 * re-seeding after a too-long chain happen in a work item on the system
 * workqueue, which attaches a future table and moves the entries into it
 * one at a time while readers keep finding them in one table or the next.
 *
 * A chain ends in a nulls marker (bit 0 set) naming its bucket.  The
 * bucket of a hash is (hash >> 5) & (size - 1).
 *
 * Lookup, insertion and removal are inline below; they rely on
 * rhashtable_insert_slow and rhashtable_insert_rehash for the cases that
 * need a new table.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/errno.h>
#include <vexor/list.h>
#include <vexor/mutex.h>
#include <vexor/rcupdate.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/types.h>
#include <vexor/workqueue.h>

struct rhash_link {
	struct rhash_link *next;	/* next link, or a nulls marker */
};

struct rhashtable;

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	size_t nelem_hint;
	size_t key_len;
	size_t key_offset;
	size_t head_offset;
	u32 max_entries;	/* 0: twice max_size */
	u32 max_size;		/* 0: unlimited */
	u32 min_size;
	u32 nulls_base;		/* 0, or at least 2^27 */
	bool no_chain_limit;
	bool automatic_shrinking;
	size_t locks_mul;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

/*
 * One allocation: header and buckets.  Buckets below rehash have been
 * moved to the future table and are empty here.
 * Locking: bucket b by locks[b & locks_mask]; future_tbl set under the
 * lock of bucket 0; walkers by the table's lock.
 */
struct bucket_table {
	unsigned int size;
	unsigned int rehash;
	u32 hash_rnd;
	unsigned int locks_mask;
	raw_spinlock_t *locks;
	struct list_head walkers;
	struct rcu_head rcu;
	struct bucket_table *future_tbl;
	struct rhash_link *buckets[];
};

/*
 * tbl: published under RCU, replaced by the worker under mutex.
 * nelems: atomic.  mutex: worker, walker set-up, destruction.
 * lock: the walker lists and the clearing of walkers' tables.
 */
struct rhashtable {
	struct bucket_table *tbl;
	int nelems;
	unsigned int key_len;
	unsigned int elasticity;
	struct rhashtable_params p;
	struct work_item run_work;
	struct mutex mutex;
	raw_spinlock_t lock;
};

/* A walker's place while it is outside its RCU read section. */
struct rht_walk_anchor {
	struct list_head list;
	struct bucket_table *tbl;	/* null once that table was replaced */
};

struct rhashtable_cursor {
	struct rhashtable *ht;
	struct rhash_link *p;
	struct rht_walk_anchor *walker;
	unsigned int slot;
	unsigned int skip;
};

extern "C" {

[[nodiscard]] int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
void rhashtable_destroy(struct rhashtable *ht);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);

/* Called under the RCU read lock with the caller's bucket lock held. */
[[nodiscard]] int rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_link *obj,
					 struct bucket_table *tbl);
[[nodiscard]] int rhashtable_insert_rehash(struct rhashtable *ht);

[[nodiscard]] int rhashtable_walk_init(struct rhashtable *ht, struct rhashtable_cursor *iter);
void rhashtable_walk_exit(struct rhashtable_cursor *iter);
[[nodiscard]] int rhashtable_walk_start(struct rhashtable_cursor *iter);
void *rhashtable_walk_next(struct rhashtable_cursor *iter);
void rhashtable_walk_stop(struct rhashtable_cursor *iter);

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);

}

static inline bool rht_is_a_nulls(const struct rhash_link *p)
{
	return reinterpret_cast<unsigned long>(p) & 1UL;
}

static inline struct rhash_link *rht_nulls_marker(u32 nulls_base, unsigned int bucket)
{
	return reinterpret_cast<struct rhash_link *>((static_cast<unsigned long>(nulls_base + bucket) << 1) | 1UL);
}

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_link *he)
{
	return reinterpret_cast<char *>(const_cast<struct rhash_link *>(he)) - ht->p.head_offset;
}

static inline unsigned int rht_nelems(const struct rhashtable *ht)
{
	return static_cast<unsigned int>(__atomic_load_n(&ht->nelems, __ATOMIC_RELAXED));
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, u32 hash)
{
	return (hash >> 5) & (tbl->size - 1);
}

static inline unsigned int rht_key_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl,
					  const void *key)
{
	return rht_bucket_index(tbl, ht->p.hashfn(key, ht->key_len, tbl->hash_rnd));
}

static inline unsigned int rht_head_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl,
					   const struct rhash_link *he)
{
	const char *obj = static_cast<const char *>(rht_obj(ht, he));
	u32 hash;

	if (ht->p.obj_hashfn)
		hash = ht->p.obj_hashfn(obj, ht->p.key_len ? static_cast<u32>(ht->p.key_len) : ht->key_len,
					tbl->hash_rnd);
	else
		hash = ht->p.hashfn(obj + ht->p.key_offset, ht->key_len, tbl->hash_rnd);
	return rht_bucket_index(tbl, hash);
}

static inline raw_spinlock_t *rht_bucket_lock(const struct bucket_table *tbl, unsigned int hash)
{
	return &tbl->locks[hash & tbl->locks_mask];
}

static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return rht_nelems(ht) > tbl->size / 4 * 3 && (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return ht->p.automatic_shrinking && rht_nelems(ht) < tbl->size * 3 / 10 && tbl->size > ht->p.min_size;
}

static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return rht_nelems(ht) > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_table *)
{
	return ht->p.max_entries && rht_nelems(ht) >= ht->p.max_entries;
}

/* 0 when the object at he carries key. */
static inline int rht_obj_cmp(struct rhashtable *ht, const void *key, const struct rhash_link *he)
{
	const void *obj = rht_obj(ht, he);
	if (ht->p.obj_cmpfn) {
		struct rhashtable_compare_arg arg = { .ht = ht, .key = key };
		return ht->p.obj_cmpfn(&arg, obj);
	}
	return memcmp(static_cast<const char *>(obj) + ht->p.key_offset, key, ht->p.key_len);
}

static inline struct rhash_link *rht_load(struct rhash_link *const *p)
{
	return __atomic_load_n(p, __ATOMIC_CONSUME);
}

/* The object with this key, or null.  Takes the RCU read lock itself. */
static inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key)
{
	rcu_read_lock();
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	while (tbl) {
		unsigned int hash = rht_key_hashfn(ht, tbl, key);
		for (struct rhash_link *he = rht_load(&tbl->buckets[hash]); !rht_is_a_nulls(he);
		     he = rht_load(&he->next)) {
			if (!rht_obj_cmp(ht, key, he)) {
				rcu_read_unlock();
				return rht_obj(ht, he);
			}
		}
		/* An entry being moved is linked in the next table before it leaves this one. */
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		tbl = rcu_dereference(tbl->future_tbl);
	}
	rcu_read_unlock();
	return nullptr;
}

/* With a key, -EEXIST when an object with that key is present. */
[[nodiscard]] static inline int __rhashtable_insert_fast(struct rhashtable *ht, const void *key,
							 struct rhash_link *obj)
{
	struct bucket_table *tbl, *new_tbl;
	raw_spinlock_t *lock;
	unsigned int hash, elasticity;
	int err;

restart:
	rcu_read_lock();
	tbl = rcu_dereference(ht->tbl);
	for (;;) {
		hash = rht_head_hashfn(ht, tbl, obj);
		lock = rht_bucket_lock(tbl, hash);
		_raw_spin_lock_bh(lock);
		if (tbl->rehash <= hash)
			break;
		/* This bucket has already moved on. */
		_raw_spin_unlock_bh(lock);
		tbl = rcu_dereference(tbl->future_tbl);
	}

	new_tbl = rcu_dereference(tbl->future_tbl);
	if (new_tbl) {
		err = rhashtable_insert_slow(ht, key, obj, new_tbl);
		if (err == -EAGAIN)
			goto slow_path;
		goto out;
	}

	err = -E2BIG;
	if (rht_grow_above_max(ht, tbl))
		goto out;
	if (unlikely(rht_grow_above_100(ht, tbl)))
		goto slow_path;

	err = -EEXIST;
	elasticity = ht->elasticity;
	for (struct rhash_link *he = tbl->buckets[hash]; !rht_is_a_nulls(he); he = he->next) {
		if (key && !rht_obj_cmp(ht, key, he))
			goto out;
		if (!--elasticity)
			goto slow_path;
	}

	err = 0;
	obj->next = tbl->buckets[hash];
	rcu_assign_pointer(tbl->buckets[hash], obj);
	__atomic_fetch_add(&ht->nelems, 1, __ATOMIC_RELAXED);
	if (rht_grow_above_75(ht, tbl))
		schedule_work(&ht->run_work);
out:
	_raw_spin_unlock_bh(lock);
	rcu_read_unlock();
	return err;

slow_path:
	_raw_spin_unlock_bh(lock);
	err = rhashtable_insert_rehash(ht);
	rcu_read_unlock();
	if (err)
		return err;
	goto restart;
}

/* Inserts without a key check. */
[[nodiscard]] static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_link *obj)
{
	return __rhashtable_insert_fast(ht, nullptr, obj);
}

/* Inserts unless an object with the same key (at key_offset) is present. */
[[nodiscard]] static inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_link *obj)
{
	return __rhashtable_insert_fast(ht, static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset, obj);
}

static inline int __rhashtable_remove_fast(struct rhashtable *ht, struct bucket_table *tbl,
					   struct rhash_link *obj)
{
	unsigned int hash = rht_head_hashfn(ht, tbl, obj);
	raw_spinlock_t *lock = rht_bucket_lock(tbl, hash);
	int err = -ENOENT;

	_raw_spin_lock_bh(lock);
	struct rhash_link **pprev = &tbl->buckets[hash];
	for (struct rhash_link *he = *pprev; !rht_is_a_nulls(he); he = he->next) {
		if (he != obj) {
			pprev = &he->next;
			continue;
		}
		rcu_assign_pointer(*pprev, obj->next);
		err = 0;
		break;
	}
	_raw_spin_unlock_bh(lock);
	return err;
}

/* 0, or -ENOENT when the object is in no table. */
[[nodiscard]] static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_link *obj)
{
	int err;

	rcu_read_lock();
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	/* Not in this table: it may have moved on already. */
	while ((err = __rhashtable_remove_fast(ht, tbl, obj)) && (tbl = rcu_dereference(tbl->future_tbl)))
		;
	if (!err) {
		__atomic_fetch_sub(&ht->nelems, 1, __ATOMIC_RELAXED);
		if (rht_shrink_below_30(ht, tbl))
			schedule_work(&ht->run_work);
	}
	rcu_read_unlock();
	return err;
}
