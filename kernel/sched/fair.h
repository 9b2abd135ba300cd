/*
 * The fair class's entry points outside its class table: the tunables and
 * their scaling, the load measures that balancing and placement read, and
 * the load-history catch-up after tickless idle.  Relies on sched.h.
 */
#pragma once

#include "sched.h"

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_tunable_scaling;

/* Scaling modes of the tunables by the number of online CPUs. */
#define SCHED_TUNABLESCALING_NONE	0
#define SCHED_TUNABLESCALING_LOG	1
#define SCHED_TUNABLESCALING_LINEAR	2

void update_sysctl(void);
void sched_init_granularity(void);
void init_cfs_rq(struct cfs_rq *cfs_rq);
void init_task_runnable_average(struct task_struct *p);

u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial);

void update_cpu_load_active(struct rq *this_rq);
void update_cpu_load_nohz(void);
void __update_cpu_load(struct rq *this_rq, unsigned long this_load, unsigned long pending_updates);
unsigned long source_load(int cpu, int type);
unsigned long target_load(int cpu, int type);

/*
 * The load measures of a CPU that placement (fair.cpp) and balancing
 * (load_balance.cpp) read, without the CPU's run-queue lock.
 */
/* The weighted load of a CPU: its fair queue's runnable average. */
static inline unsigned long weighted_cpuload(int cpu)
{
	return cpu_rq(cpu)->cfs.runnable_load_avg;
}

static inline unsigned long capacity_of(int cpu)
{
	return cpu_rq(cpu)->cpu_capacity;
}

static inline unsigned long capacity_orig_of(int cpu)
{
	return cpu_rq(cpu)->cpu_capacity_orig;
}

static inline unsigned long cpu_avg_load_per_task(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long nr = __atomic_load_n(&rq->cfs.h_nr_running, __ATOMIC_RELAXED);
	return nr ? weighted_cpuload(cpu) / nr : 0;
}

/* Load balancing (load_balance.cpp; the scheduling domains are in sched.h). */
unsigned long arch_scale_cpu_capacity(struct sched_domain *sd, int cpu);
void trigger_load_balance(struct rq *rq);
void init_sched_fair_class(void);
void nohz_balance_enter_idle(int cpu);
void set_cpu_sd_state_idle(void);

/* Where group scheduling would hook in: nothing to do without task groups. */
void init_cfs_bandwidth(void);
void free_fair_sched_group(void);
void unregister_fair_sched_group(void);
int alloc_fair_sched_group(void);
void idle_enter_fair(struct rq *this_rq);
void idle_exit_fair(struct rq *this_rq);

#ifdef __cplusplus
}
#endif
