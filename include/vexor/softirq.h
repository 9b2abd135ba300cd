/*
 * Softirqs and tasklets: the ten fixed vectors of deferred work that run
 * after hard interrupts with interrupts enabled (or in the per-CPU thread
 * "ksoftirqd/%u" when they overrun their budget), and tasklets, small
 * functions queued per CPU on the HI and TASKLET vectors that never run on
 * two CPUs at once.  The pending word of each CPU is changed only by that
 * CPU with interrupts disabled.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/compiler.h>
#include <vexor/cpumask.h>
#include <vexor/percpu.h>
#include <vexor/smp.h>
#include <vexor/types.h>

enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	BLOCK_IOPOLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,	/* never raised: high-resolution timers run from the tick */
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};

/* One vector's handler; it receives the address of its own entry. */
struct softirq_action {
	void (*action)(struct softirq_action *h);
};

/* A CPU's pending bits, bit n for vector n; one cache line per CPU. */
struct __aligned(32) irq_cpustat {
	unsigned int __softirq_pending;
};
typedef struct irq_cpustat irq_cpustat_t;

/*
 * Tasklet state bits, changed atomically.  Scheduled: queued and not yet
 * started; running: a CPU executes it.
 */
#define TASKLET_STATE_SCHED 0
#define TASKLET_STATE_RUN   1

/*
 * A tasklet, owned by its user.  next links it on one CPU's list (that
 * CPU's, with interrupts disabled); count > 0 keeps it from running.
 */
struct tasklet {
	struct tasklet *next;
	unsigned long state;
	atomic_t count;
	void (*func)(unsigned long data);
	unsigned long data;
};

#ifdef __cplusplus
extern "C" {
#endif

/* A per-CPU variable: each CPU's pending vectors, touched only by that CPU. */
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
extern const char *const softirq_to_name[NR_SOFTIRQS];

/* Boot: installs the handler of vector nr. */
void open_softirq(unsigned int nr, void (*action)(struct softirq_action *h));
/* Any context. */
void raise_softirq(unsigned int nr);
/* Interrupts disabled; wakes ksoftirqd when not in interrupt. */
void raise_softirq_irqoff(unsigned int nr);
/* Interrupts disabled; only sets the pending bit. */
void __raise_softirq_irqoff(unsigned int nr);
/* Runs pending softirqs unless in interrupt. */
void do_softirq(void);
/* Runs pending softirqs; entered and left with interrupts disabled. */
void __do_softirq(void);
/*
 * Called by irq_exit with interrupts disabled once the hard-interrupt count
 * is removed: runs what is pending, or hands it to ksoftirqd when handlers
 * are forced into threads.
 */
void invoke_softirq(void);
void softirq_init(void);

void tasklet_init(struct tasklet *t, void (*func)(unsigned long), unsigned long data);
/* The caller has just set the scheduled bit, which was clear. Any context. */
void __tasklet_schedule(struct tasklet *t);
void __tasklet_hi_schedule(struct tasklet *t);
/* Interrupts disabled: queues t first on the high-priority list. */
void __tasklet_hi_schedule_first(struct tasklet *t);
/* Process context: waits until t is neither queued nor running. */
void tasklet_kill(struct tasklet *t);
/* CPU hot-unplug: unqueues t from an offline CPU's list. */
void tasklet_kill_immediate(struct tasklet *t, unsigned int cpu);

#ifdef __cplusplus
}
#endif

#define local_softirq_pending() (raw_cpu_ptr(&irq_stat)->__softirq_pending)

static inline bool tasklet_test_and_set_state(struct tasklet *t, int bit)
{
	return (__atomic_fetch_or(&t->state, 1ul << bit, __ATOMIC_SEQ_CST) >> bit) & 1;
}

static inline void tasklet_schedule(struct tasklet *t)
{
	if (!tasklet_test_and_set_state(t, TASKLET_STATE_SCHED))
		__tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(struct tasklet *t)
{
	if (!tasklet_test_and_set_state(t, TASKLET_STATE_SCHED))
		__tasklet_hi_schedule(t);
}

static inline void tasklet_hi_schedule_first(struct tasklet *t)
{
	if (!tasklet_test_and_set_state(t, TASKLET_STATE_SCHED))
		__tasklet_hi_schedule_first(t);
}

static inline void tasklet_unlock_wait(struct tasklet *t)
{
	while ((__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) >> TASKLET_STATE_RUN) & 1)
		__atomic_signal_fence(__ATOMIC_SEQ_CST);
}

static inline void tasklet_disable_nosync(struct tasklet *t)
{
	atomic_inc(&t->count);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

/* Also waits for a run in progress on the other CPU to end. */
static inline void tasklet_disable(struct tasklet *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static inline void tasklet_enable(struct tasklet *t)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	atomic_dec(&t->count);
}
