/*
 * Read-copy update: the reader side, the callback record embedded in
 * objects freed after a grace period, and the updater's operations of the
 * two flavours (rcu_sched: a context switch, user-mode or idle tick, or
 * idle time is a quiescent state; rcu_bh: the end of softirq processing
 * is one as well).  The kernel has no preemption, so a read section costs
 * nothing: any stretch of code that does not schedule is one.  The
 * machinery lives in kernel/rcu/.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct rcu_head {
	struct rcu_head *next;
	void (*func)(struct rcu_head *head);
};

typedef void (*rcu_callback_t)(struct rcu_head *head);
typedef void (*call_rcu_func_t)(struct rcu_head *head, rcu_callback_t func);

struct notifier;

#ifdef __cplusplus
extern "C" {
#endif

/* Queueing: any context, never sleeps. */
void call_rcu_sched(struct rcu_head *head, rcu_callback_t func);
void call_rcu_bh(struct rcu_head *head, rcu_callback_t func);
/* Frees the object that starts offset (< 4096) bytes before head after a grace period. */
void kfree_call_rcu(struct rcu_head *head, rcu_callback_t offset);

/* Waiting (process context, may sleep). */
void synchronize_sched(void);
void synchronize_rcu_bh(void);
void synchronize_sched_expedited(void);
void synchronize_rcu_expedited(void);
void wait_rcu_gp(call_rcu_func_t crf);
void wakeme_after_rcu(struct rcu_head *head);
void rcu_barrier(void);
void rcu_barrier_sched(void);
void rcu_barrier_bh(void);
unsigned long get_state_synchronize_rcu(void);
void cond_synchronize_rcu(unsigned long oldstate);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);

/* Quiescent states and extended quiescent states, from the scheduler, tick, idle loop and interrupts. */
void rcu_note_context_switch(void);
void rcu_check_callbacks(int user);
void rcu_all_qs(void);
void rcu_sched_qs(void);
void rcu_bh_qs(void);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
bool rcu_is_watching(void);
bool __rcu_is_watching(void);
int rcu_needs_cpu(u64 basemono, u64 *nextevt);

/* Start-up and hotplug. */
void rcu_init(void);
void rcu_scheduler_starting(void);
int rcu_cpu_notify(struct notifier *self, unsigned long action, void *hcpu);
extern int rcu_scheduler_active;

/* State queries and the force-quiescent-state request. */
void rcu_force_quiescent_state(void);
void rcu_sched_force_quiescent_state(void);
void rcu_bh_force_quiescent_state(void);
unsigned long rcu_batches_started(void);
unsigned long rcu_batches_started_sched(void);
unsigned long rcu_batches_started_bh(void);
unsigned long rcu_batches_completed(void);
unsigned long rcu_batches_completed_sched(void);
unsigned long rcu_batches_completed_bh(void);
void show_rcu_gp_kthreads(void);
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed);
void rcutorture_record_test_transition(void);
void rcutorture_record_progress(unsigned long vernum);
void exit_rcu(void);
void rcu_end_inkernel_boot(void);
void rcu_early_boot_tests(void);

/* CPU-stall warnings. */
extern int rcu_cpu_stall_timeout;
extern int rcu_cpu_stall_suppress;
extern int rcu_expedited;
unsigned long rcu_jiffies_till_stall_check(void);
void rcu_cpu_stall_reset(void);
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);

#ifdef __cplusplus
}
#endif

static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }
static __always_inline void rcu_read_lock_sched(void) { barrier(); }
static __always_inline void rcu_read_unlock_sched(void) { barrier(); }

#define rcu_dereference_raw(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference(p) rcu_dereference_raw(p)
#define rcu_dereference_sched(p) rcu_dereference_raw(p)
#define rcu_dereference_bh(p) rcu_dereference_raw(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) __atomic_load_n(&(p), __ATOMIC_RELAXED)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) ((void)((p) = (v)))

/* Frees ptr, whose rcu_head member is field, with kfree after a grace period. */
#define kfree_rcu(ptr, field)                                                              \
	kfree_call_rcu(&(ptr)->field,                                                      \
		       reinterpret_cast<rcu_callback_t>(__builtin_offsetof(__typeof__(*(ptr)), field)))
