/*
 * Read-copy update, scheduler flavour: read sections and the grace-period
 * wait.  In this non-preemptive kernel a read section costs nothing.  While
 * only the boot CPU runs, the caller of synchronize_sched is itself the
 * only reader that could exist and is outside any read section, so the
 * grace period has already passed.
 * FIXME: the grace-period machinery must replace synchronize_sched before
 * the second CPU is started.
 */
#pragma once

#include <vexor/compiler.h>

static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }
static __always_inline void rcu_read_lock_sched(void) { barrier(); }
static __always_inline void rcu_read_unlock_sched(void) { barrier(); }

static inline void synchronize_sched(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

#define rcu_dereference_raw(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
