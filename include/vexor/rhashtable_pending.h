/*
 * What the resizable hash table needs beyond the headers that exist: the
 * bucket locks' bottom-half forms (declared here too because host builds
 * get only the common lock forms from spinlock.h) and the entropy pool's
 * bytes for the table seeds.
 * FIXME: move get_random_bytes into random.h with its owner; until then the
 * resizable hash table is not linked.
 */
#pragma once

#include <vexor/spinlock.h>

#include <vexor/gfp.h>

#ifdef __cplusplus
extern "C" {
#endif

void _raw_spin_lock_bh(raw_spinlock_t *lock) __acquires(lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock) __releases(lock);
void get_random_bytes(void *buf, int nbytes);

#ifdef __cplusplus
}
#endif
