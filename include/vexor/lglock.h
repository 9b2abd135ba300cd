/*
 * Local-global locks: one ticket lock per CPU.  The local operations take
 * only one CPU's lock and never contend with other CPUs' local users; the
 * global operation takes every possible CPU's lock.  Global and double
 * operations take the locks in increasing CPU number, which keeps them
 * deadlock-free against each other.  The per-CPU locks are bare: taking
 * them neither disables interrupts nor counts as a preemption-disabled
 * region.  Relies on the ticket lock (asm/spinlock.h) and per-CPU
 * variables (vexor/percpu.h).
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/percpu.h>
#include <vexor/spinlock.h>

/*
 * For the validator an lglock is one lock, whichever of its per-CPU locks
 * a local operation takes, and a global or double operation takes it once.
 */
struct __capability("lglock") lglock {
	arch_spinlock_t *lock;	/* a per-CPU variable */
#ifdef CONFIG_LOCKDEP
	struct lockdep_map dep_map;
#endif
};

#define DEFINE_LGLOCK(name)                                                       \
	static DEFINE_PER_CPU(arch_spinlock_t, name##_lock) = __ARCH_SPIN_LOCK_UNLOCKED; \
	struct lglock name = { .lock = &name##_lock __LOCKDEP_MAP_INIT(#name) }
#define DEFINE_STATIC_LGLOCK(name)                                                \
	static DEFINE_PER_CPU(arch_spinlock_t, name##_lock) = __ARCH_SPIN_LOCK_UNLOCKED; \
	static struct lglock name = { .lock = &name##_lock __LOCKDEP_MAP_INIT(#name) }

#ifdef __cplusplus
extern "C" {
#endif

void lg_lock_init(struct lglock *lg, const char *name);
void lg_local_lock(struct lglock *lg) __acquires(lg);
void lg_local_unlock(struct lglock *lg) __releases(lg);
void lg_local_lock_cpu(struct lglock *lg, int cpu) __acquires(lg);
void lg_local_unlock_cpu(struct lglock *lg, int cpu) __releases(lg);
void lg_double_lock(struct lglock *lg, int cpu1, int cpu2) __acquires(lg);
void lg_double_unlock(struct lglock *lg, int cpu1, int cpu2) __releases(lg);
void lg_global_lock(struct lglock *lg) __acquires(lg);
void lg_global_unlock(struct lglock *lg) __releases(lg);

#ifdef __cplusplus
}
#endif
