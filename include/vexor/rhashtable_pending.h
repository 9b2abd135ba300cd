/*
 * What the resizable hash table needs beyond the headers that exist: the bucket
 * locks' bottom-half forms, the no-retry and no-warning allocation flags
 * and the entropy pool's bytes for the table seeds.
 * FIXME: move into spinlock.h, gfp.h and random.h with their owners; until then the
 * resizable hash table is not linked.
 */
#pragma once

#include <vexor/spinlock.h>

#ifndef __GFP_NOWARN
#define __GFP_NOWARN 0x200u
#endif
#ifndef __GFP_NORETRY
#define __GFP_NORETRY 0x1000u
#endif

#ifdef __cplusplus
extern "C" {
#endif

void _raw_spin_lock_bh(raw_spinlock_t *lock) __acquires(lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock) __releases(lock);
void get_random_bytes(void *buf, int nbytes);

#ifdef __cplusplus
}
#endif
