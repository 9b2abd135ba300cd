/*
 * Counting semaphores (console_sem and its like): down, down_trylock, up.
 * Until the scheduler provides sleeping waits, down waits by spinning for
 * the count, which is correct while nothing else can run in the meantime
 * except another CPU or an interrupt handler that calls up.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/spinlock.h>

struct __capability("semaphore") semaphore {
	raw_spinlock_t lock;
	unsigned int count;
};

#define __SEMAPHORE_INITIALIZER(name, n) { .lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock), .count = (n) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, int val) __no_thread_safety
{
	raw_spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
}

/* 0 when taken, 1 when the count was 0. */
[[nodiscard]] static inline int down_trylock(struct semaphore *sem) __try_acquires(false, sem) __no_thread_safety
{
	unsigned long flags;
	int busy = 1;
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (sem->count > 0) {
		sem->count--;
		busy = 0;
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

static inline void down(struct semaphore *sem) __acquires(sem) __no_thread_safety
{
	while (down_trylock(sem))
		while (!*(volatile unsigned int *)&sem->count)
			;
}

static inline void up(struct semaphore *sem) __releases(sem) __no_thread_safety
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->lock, flags);
	sem->count++;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}
