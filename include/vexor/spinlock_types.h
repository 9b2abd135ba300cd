/*
 * The lock words of the busy-waiting locks and the ticket arithmetic that
 * every implementation of them shares.
 *
 * A ticket lock is one 32-bit word: the low half is the ticket now served,
 * the high half the next ticket to hand out; it is free when the halves are
 * equal, and an initialised lock is 0.  The served half is a halfword of its
 * own (the low-addressed one on this little-endian processor), so that a
 * holder can release it with a halfword store while takers add to the
 * high half.  A read-write lock is one word: 0 free, 0x80000000 a writer,
 * otherwise the number of readers.  Both are plain data, so locks can be
 * initialised statically without constructors.  Portable: no processor
 * dependency.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

#define TICKET_SHIFT 16
#define TICKET_ONE   0x10000u	/* what a taker adds to the whole word */
#define TICKET_SPIN_PER_DISTANCE 32u	/* back-off iterations per waiter ahead */

typedef struct {
	union {
		volatile u32 slock;
		struct {
			volatile u16 serving_now;	/* low-addressed half */
			volatile u16 ticket;
		} h;
	};
} arch_spinlock_t;

#define RW_LOCK_WRITER 0x80000000u

typedef struct {
	volatile u32 lock;
} arch_rwlock_t;

#define __ARCH_SPIN_LOCK_UNLOCKED { { .slock = 0 } }
#define __ARCH_RW_LOCK_UNLOCKED   { .lock = 0 }

static_assert(sizeof(arch_spinlock_t) == 4, "one word");

/* The ticket a word hands out next and the one it serves. */
static constexpr __always_inline u16 __ticket_next(u32 word) { return (u16)(word >> TICKET_SHIFT); }
static constexpr __always_inline u16 __ticket_served(u32 word) { return (u16)word; }

/* How many tickets lie between served and ticket, modulo 65536. */
static constexpr __always_inline u16 __ticket_distance(u16 ticket, u16 served)
{
	return (u16)(ticket - served);
}

static constexpr __always_inline bool __ticket_word_locked(u32 word)
{
	return __ticket_next(word) != __ticket_served(word);
}

/* Held, and someone else has taken a ticket behind the holder. */
static constexpr __always_inline bool __ticket_word_contended(u32 word)
{
	return __ticket_distance(__ticket_next(word), __ticket_served(word)) > 1;
}

/*
 * The waiting half of a ticket acquire: the taker holds ticket, and served
 * was being served when it took it.  A waiter further back waits longer
 * between reads, so the shared word is read once per back-off.
 */
static inline void __ticket_spin_wait(const arch_spinlock_t *lock, u16 ticket, u16 served)
{
	u16 distance = __ticket_distance(ticket, served);
	for (;;) {
		for (u32 n = TICKET_SPIN_PER_DISTANCE * distance; n; n--)
			barrier();
		served = lock->h.serving_now;
		if (served == ticket)
			return;
		distance = (u16)(__ticket_distance(ticket, served) - 1);
	}
}
