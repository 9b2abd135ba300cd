/*
 * Sequence counters and sequence locks: writers bracket a change with two
 * increments (odd while the change is in progress), readers retry when the
 * count was odd or changed.  Readers never block; writers serialise among
 * themselves (a seqlock_t carries its own spin lock for that).
 */
#pragma once

#include <asm/barrier.h>
#include <vexor/compiler.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>

typedef struct seqcount {
	unsigned int sequence;
} seqcount_t;

typedef struct {
	seqcount_t seqcount;
	raw_spinlock_t lock;
} seqlock_t;

#define SEQCNT_ZERO { .sequence = 0 }
#define __SEQLOCK_UNLOCKED(name) { .seqcount = SEQCNT_ZERO, .lock = __RAW_SPIN_LOCK_UNLOCKED(name) }
#define DEFINE_SEQLOCK(name) seqlock_t name = __SEQLOCK_UNLOCKED(name)

static inline unsigned int raw_read_seqcount(const seqcount_t *s)
{
	unsigned int ret = *(const volatile unsigned int *)&s->sequence;
	smp_rmb();
	return ret;
}

static inline unsigned int read_seqcount_begin(const seqcount_t *s)
{
	unsigned int ret;
	while ((ret = *(const volatile unsigned int *)&s->sequence) & 1)
		barrier();
	smp_rmb();
	return ret;
}

static inline bool read_seqcount_retry(const seqcount_t *s, unsigned int start)
{
	smp_rmb();
	return *(const volatile unsigned int *)&s->sequence != start;
}

static inline void raw_write_seqcount_latch(seqcount_t *s)
{
	smp_wmb();
	s->sequence++;
	smp_wmb();
}

static inline void write_seqcount_begin(seqcount_t *s)
{
	s->sequence++;
	smp_wmb();
}

static inline void write_seqcount_end(seqcount_t *s)
{
	smp_wmb();
	s->sequence++;
}

static inline unsigned int read_seqbegin(const seqlock_t *sl)
{
	return read_seqcount_begin(&sl->seqcount);
}

static inline bool read_seqretry(const seqlock_t *sl, unsigned int start)
{
	return read_seqcount_retry(&sl->seqcount, start);
}

static inline void write_seqlock(seqlock_t *sl) __acquires(sl->lock)
{
	raw_spin_lock(&sl->lock);
	write_seqcount_begin(&sl->seqcount);
}

static inline void write_sequnlock(seqlock_t *sl) __releases(sl->lock)
{
	write_seqcount_end(&sl->seqcount);
	raw_spin_unlock(&sl->lock);
}

/* The writers' lock gets the class of the initialisation site. */
static inline void __seqlock_init(seqlock_t *sl, struct lock_class_key *key)
{
	sl->seqcount.sequence = 0;
	__raw_spin_lock_init(&sl->lock, key);
}
#define seqlock_init(sl) __seqlock_init((sl), LOCKDEP_KEY(#sl))

/*
 * A reader that may fall back to the lock: *seq even starts a lockless
 * pass, odd takes the lock (interrupts saved in the returned flags).
 * Loop while need_seqretry, then done_seqretry_irqrestore.
 */
static inline unsigned long read_seqbegin_or_lock_irqsave(seqlock_t *sl, unsigned int *seq)
	__no_thread_safety_because("takes the lock only on an odd pass")
{
	unsigned long flags = 0;
	if (!(*seq & 1)) {
		*seq = read_seqbegin(sl);
	} else {
		local_irq_save(flags);
		raw_spin_lock(&sl->lock);
	}
	return flags;
}

static inline bool need_seqretry(const seqlock_t *sl, unsigned int seq)
{
	return !(seq & 1) && read_seqretry(sl, seq);
}

static inline void done_seqretry_irqrestore(seqlock_t *sl, unsigned int seq, unsigned long flags)
	__no_thread_safety_because("releases the lock only after an odd pass")
{
	if (seq & 1) {
		raw_spin_unlock(&sl->lock);
		local_irq_restore(flags);
	}
}
