/*
 * Load balancing of the fair class: periodic from the scheduler softirq,
 * new-idle when a CPU runs out of fair work (idle_balance, from the fair
 * pick), on behalf of tickless-idle CPUs (nohz balancing) and active
 * through the stopper when only a running task could move.  A balance at
 * a scheduling domain compares its groups by their per-entity load
 * averages and pulls load from the busiest group into the local one.
 * Relies on the fair class's queue records and load measures (fair.h),
 * the scheduling domains (sched.h), the scheduler softirq and the CPU
 * stoppers.
 */
#include "fair.h"

#include <vexor/kernel.h>
#include <vexor/bug.h>
#include <vexor/jiffies.h>
#include <vexor/irqflags.h>
#include <vexor/math64.h>
#include <vexor/time.h>
#include <vexor/cpu.h>
#include <vexor/notifier.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched_clock.h>
#include <vexor/softirq.h>
#include <vexor/spinlock.h>
#include <vexor/stop_machine.h>
#include <vexor/string.h>
#include <asm/smp.h>

namespace {
/* Utilisation scaled to the CPU's original capacity, at most that capacity. */
unsigned long get_cpu_usage(int cpu)
{
	unsigned long usage = cpu_rq(cpu)->cfs.utilization_load_avg;
	unsigned long capacity = capacity_orig_of(cpu);
	if (usage >= SCHED_CAPACITY_SCALE)
		return capacity;
	return (usage * capacity) >> 10;
}

/* The capacity left to fair tasks after the recent real-time run time. */
unsigned long scale_rt_capacity(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	/* Read without the lock: a torn value only skews one capacity estimate. */
	u64 age_stamp = *(volatile u64 *)&rq->age_stamp;
	u64 avg = *(volatile u64 *)&rq->rt_avg;
	s64 delta = (s64)(rq->clock - age_stamp);
	if (unlikely(delta < 0))
		delta = 0;
	u64 total = 500000000ULL + (u64)delta;
	u64 used = div_u64(avg, (u32)min(total, (u64)0xffffffffULL));
	if (likely(used < SCHED_CAPACITY_SCALE))
		return SCHED_CAPACITY_SCALE - (unsigned long)used;
	return 1;
}

void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
	unsigned long capacity = arch_scale_cpu_capacity(sd, cpu);
	cpu_rq(cpu)->cpu_capacity_orig = capacity;
	capacity = (capacity * scale_rt_capacity(cpu)) >> 10;
	if (!capacity)
		capacity = 1;
	cpu_rq(cpu)->cpu_capacity = capacity;
	sd->groups->sgc->capacity = (unsigned int)capacity;
}

unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy)
{
	unsigned long interval = sd->balance_interval;
	if (cpu_busy)
		interval *= sd->busy_factor;
	interval = msecs_to_jiffies((unsigned int)interval);
	return clamp(interval, 1UL, max_load_balance_interval);
}

/* One balance attempt. */
struct lb_env {
	struct sched_domain *sd;
	struct rq *src_rq;
	int src_cpu;
	int dst_cpu;
	struct rq *dst_rq;
	struct cpumask *dst_grpmask;
	int new_dst_cpu;
	enum cpu_idle_type idle;
	long imbalance;
	struct cpumask *cpus;
	unsigned int flags;
	unsigned int loop;
	unsigned int loop_break;
	unsigned int loop_max;
	struct list_head tasks;
};

constexpr unsigned int LBF_ALL_PINNED = 0x01;
constexpr unsigned int LBF_NEED_BREAK = 0x02;
constexpr unsigned int LBF_DST_PINNED = 0x04;
constexpr unsigned int LBF_SOME_PINNED = 0x08;

constexpr unsigned int sched_nr_migrate_break = 32;
constexpr unsigned int sysctl_sched_nr_migrate = 32;
constexpr unsigned int MAX_PINNED_INTERVAL = 512;

/* Guards the balance passes of SD_SERIALIZE domains. */
DEFINE_SPINLOCK(balancing);

/* Scratch of load_balance, per CPU. */
DEFINE_PER_CPU(struct cpumask, load_balance_mask);

/* Recently run on its CPU, so moving it costs its cache. */
bool task_hot(struct task_struct *p, struct lb_env *env)
{
	if (p->sched_class != &fair_sched_class)
		return false;
	if (unlikely(p->policy == SCHED_IDLE))
		return false;
	if (env->dst_rq->nr_running && (&p->se == env->src_rq->cfs.next || &p->se == env->src_rq->cfs.last))
		return true;
	s64 delta = (s64)(env->src_rq->clock_task - p->se.exec_start);
	return delta < (s64)sysctl_sched_migration_cost;
}

/* src_rq locked. */
bool can_migrate_task(struct task_struct *p, struct lb_env *env)
{
	if (!cpumask_test_cpu((unsigned int)env->dst_cpu, &p->cpus_allowed)) {
		env->flags |= LBF_SOME_PINNED;
		/* Another CPU of the local group may take it instead. */
		if (!env->dst_grpmask || (env->flags & LBF_DST_PINNED))
			return false;
		int cpu;
		for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
			if (cpumask_test_cpu((unsigned int)cpu, &p->cpus_allowed)) {
				env->flags |= LBF_DST_PINNED;
				env->new_dst_cpu = cpu;
				break;
			}
		}
		return false;
	}
	env->flags &= ~LBF_ALL_PINNED;
	if (task_running(env->src_rq, p))
		return false;
	return !task_hot(p, env) || env->sd->nr_balance_failed > env->sd->cache_nice_tries;
}

/* src_rq locked: take p off it, bound for dst_cpu. */
void detach_task(struct task_struct *p, struct lb_env *env) __requires(env->src_rq->lock)
{
	deactivate_task(env->src_rq, p, 0);
	p->on_rq = TASK_ON_RQ_MIGRATING;
	set_task_cpu(p, (unsigned int)env->dst_cpu);
}

/* The first task active balancing may move; src_rq locked. */
struct task_struct *detach_one_task(struct lb_env *env) __requires(env->src_rq->lock)
{
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &env->src_rq->cfs_tasks, se.group_node) {
		if (!can_migrate_task(p, env))
			continue;
		detach_task(p, env);
		return p;
	}
	return nullptr;
}

/* Takes up to imbalance worth of load off src_rq (locked); returns how many tasks. */
int detach_tasks(struct lb_env *env) __requires(env->src_rq->lock)
{
	struct list_head *tasks = &env->src_rq->cfs_tasks;
	int detached = 0;

	if (env->imbalance <= 0)
		return 0;

	while (!list_empty(tasks)) {
		struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);

		env->loop++;
		if (env->loop > env->loop_max)
			break;
		if (env->loop > env->loop_break) {
			env->loop_break += sched_nr_migrate_break;
			env->flags |= LBF_NEED_BREAK;
			break;
		}

		if (!can_migrate_task(p, env) || (long)(p->se.avg.load_avg_contrib / 2) > env->imbalance) {
			list_move_tail(&p->se.group_node, tasks);
			continue;
		}

		detach_task(p, env);
		list_add(&p->se.group_node, &env->tasks);
		detached++;
		env->imbalance -= (long)p->se.avg.load_avg_contrib;
		if (env->imbalance <= 0)
			break;
	}
	return detached;
}

/* rq locked. */
void attach_task(struct rq *rq, struct task_struct *p) __requires(rq->lock)
{
	BUG_ON((int)task_cpu(p) != cpu_of(rq));
	p->on_rq = TASK_ON_RQ_QUEUED;
	activate_task(rq, p, 0);
	check_preempt_curr(rq, p, 0);
}

void attach_one_task(struct rq *rq, struct task_struct *p)
{
	raw_spin_lock(&rq->lock);
	attach_task(rq, p);
	raw_spin_unlock(&rq->lock);
}

void attach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->tasks;
	raw_spin_lock(&env->dst_rq->lock);
	while (!list_empty(tasks)) {
		struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);
		list_del_init(&p->se.group_node);
		attach_task(env->dst_rq, p);
	}
	raw_spin_unlock(&env->dst_rq->lock);
}

/* ---- statistics ---- */

enum group_type {
	group_other = 0,
	group_imbalanced,
	group_overloaded,
};

struct sg_lb_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long sum_weighted_load;
	unsigned long load_per_task;
	unsigned long group_capacity;
	unsigned long group_usage;
	unsigned int sum_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	enum group_type group_type;
	int group_no_capacity;
};

struct sd_lb_stats {
	struct sched_group *busiest;
	struct sched_group *local;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long avg_load;
	struct sg_lb_stats busiest_stat;
	struct sg_lb_stats local_stat;
};

void init_sd_lb_stats(struct sd_lb_stats *sds)
{
	memset(sds, 0, sizeof(*sds));
	sds->busiest_stat.group_type = group_other;
}

int get_sd_load_idx(struct sched_domain *sd, enum cpu_idle_type idle)
{
	switch (idle) {
	case CPU_NOT_IDLE:
		return (int)sd->busy_idx;
	case CPU_NEWLY_IDLE:
		return (int)sd->newidle_idx;
	default:
		return (int)sd->idle_idx;
	}
}

bool group_has_capacity(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	return sgs->group_capacity * 100 > sgs->group_usage * env->sd->imbalance_pct;
}

bool group_is_overloaded(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	return sgs->group_capacity * 100 < sgs->group_usage * env->sd->imbalance_pct;
}

enum group_type group_classify(struct sched_group *group, struct sg_lb_stats *sgs)
{
	if (sgs->group_no_capacity)
		return group_overloaded;
	if (group->sgc->imbalance)
		return group_imbalanced;
	return group_other;
}

void update_sg_lb_stats(struct lb_env *env, struct sched_group *group, int load_idx, int local_group,
			struct sg_lb_stats *sgs, bool *overload)
{
	memset(sgs, 0, sizeof(*sgs));
	int i;
	for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long load = local_group ? target_load(i, load_idx) : source_load(i, load_idx);
		sgs->group_load += load;
		sgs->group_usage += get_cpu_usage(i);
		sgs->sum_nr_running += rq->cfs.h_nr_running;
		if (rq->nr_running > 1)
			*overload = true;
		sgs->sum_weighted_load += weighted_cpuload(i);
		if (idle_cpu(i))
			sgs->idle_cpus++;
	}
	sgs->group_capacity = group->sgc->capacity;
	sgs->avg_load = (sgs->group_load * SCHED_CAPACITY_SCALE) / sgs->group_capacity;
	if (sgs->sum_nr_running)
		sgs->load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
	sgs->group_weight = group->group_weight;
	sgs->group_no_capacity = group_is_overloaded(env, sgs);
	sgs->group_type = group_classify(group, sgs);
}

bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
			    struct sg_lb_stats *sgs)
{
	struct sg_lb_stats *busiest = &sds->busiest_stat;
	if (sgs->group_type > busiest->group_type)
		return true;
	if (sgs->group_type < busiest->group_type)
		return false;
	if (sgs->avg_load <= busiest->avg_load)
		return false;
	if (!(env->sd->flags & SD_ASYM_PACKING))
		return true;
	/* Asymmetric packing moves work to the lower-numbered CPUs. */
	if (sgs->sum_nr_running && env->dst_cpu < (int)group_first_cpu(sg)) {
		if (!sds->busiest)
			return true;
		if ((int)group_first_cpu(sds->busiest) > (int)group_first_cpu(sg))
			return true;
	}
	return false;
}

void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sched_domain *child = env->sd->child;
	struct sched_group *sg = env->sd->groups;
	int load_idx = get_sd_load_idx(env->sd, env->idle);
	bool overload = false;
	bool prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);

	do {
		struct sg_lb_stats tmp_sgs;
		struct sg_lb_stats *sgs = &tmp_sgs;
		int local_group = cpumask_test_cpu((unsigned int)env->dst_cpu, sched_group_cpus(sg));
		if (local_group) {
			sds->local = sg;
			sgs = &sds->local_stat;
			if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
				update_group_capacity(env->sd, env->dst_cpu);
		}
		update_sg_lb_stats(env, sg, load_idx, local_group, sgs, &overload);
		if (!local_group) {
			/* Spread over siblings first: a group running more than one task gives one away. */
			if (prefer_sibling && sds->local && group_has_capacity(env, &sds->local_stat) &&
			    sgs->sum_nr_running > 1) {
				sgs->group_no_capacity = 1;
				sgs->group_type = group_overloaded;
			}
			if (update_sd_pick_busiest(env, sds, sg, sgs)) {
				sds->busiest = sg;
				sds->busiest_stat = *sgs;
			}
		}
		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sg = sg->next;
	} while (sg != env->sd->groups);

	if (!env->sd->parent) {
		if (env->dst_rq->rd->overload != overload)
			env->dst_rq->rd->overload = overload;
	}
}

bool check_asym_packing(struct lb_env *env, struct sd_lb_stats *sds)
{
	if (!(env->sd->flags & SD_ASYM_PACKING))
		return false;
	if (!sds->busiest)
		return false;
	if (env->dst_cpu > (int)group_first_cpu(sds->busiest))
		return false;
	env->imbalance = (long)((sds->busiest_stat.avg_load * sds->busiest_stat.group_capacity +
				 SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE);
	return true;
}

void fix_small_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
	unsigned long imbn = 2;

	if (!local->sum_nr_running)
		local->load_per_task = cpu_avg_load_per_task(env->dst_cpu);
	else if (busiest->load_per_task > local->load_per_task)
		imbn = 1;

	unsigned long scaled_busy_load_per_task =
		(busiest->load_per_task * SCHED_CAPACITY_SCALE) / busiest->group_capacity;

	if (busiest->avg_load + scaled_busy_load_per_task >= local->avg_load + scaled_busy_load_per_task * imbn) {
		env->imbalance = (long)busiest->load_per_task;
		return;
	}

	/* Would moving one task raise the throughput of the two groups? */
	unsigned long capa_now = busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load);
	capa_now += local->group_capacity * min(local->load_per_task, local->avg_load);
	capa_now /= SCHED_CAPACITY_SCALE;

	unsigned long capa_move = 0;
	if (busiest->avg_load > scaled_busy_load_per_task)
		capa_move += busiest->group_capacity *
			     min(busiest->load_per_task, busiest->avg_load - scaled_busy_load_per_task);
	unsigned long tmp;
	if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * SCHED_CAPACITY_SCALE)
		tmp = (busiest->avg_load * busiest->group_capacity) / local->group_capacity;
	else
		tmp = (busiest->load_per_task * SCHED_CAPACITY_SCALE) / local->group_capacity;
	capa_move += local->group_capacity * min(local->load_per_task, local->avg_load + tmp);
	capa_move /= SCHED_CAPACITY_SCALE;

	if (capa_move > capa_now)
		env->imbalance = (long)busiest->load_per_task;
}

void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

	if (busiest->group_type == group_imbalanced)
		busiest->load_per_task = min(busiest->load_per_task, sds->avg_load);

	if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
		env->imbalance = 0;
		fix_small_imbalance(env, sds);
		return;
	}

	unsigned long load_above_capacity = ~0UL;
	if (busiest->group_type == group_overloaded && local->group_type == group_overloaded) {
		long above = (long)busiest->sum_nr_running * SCHED_CAPACITY_SCALE - (long)busiest->group_capacity;
		if (above > 0)
			load_above_capacity = (unsigned long)above;
	}
	unsigned long max_pull = min(busiest->avg_load - sds->avg_load, load_above_capacity);

	env->imbalance = (long)(min(max_pull * busiest->group_capacity,
				    (sds->avg_load - local->avg_load) * local->group_capacity) /
				SCHED_CAPACITY_SCALE);

	if ((unsigned long)env->imbalance < busiest->load_per_task)
		fix_small_imbalance(env, sds);
}

/* The busiest group of env's domain and how much load to move from it, or none. */
struct sched_group *find_busiest_group(struct lb_env *env)
{
	struct sd_lb_stats sds;
	init_sd_lb_stats(&sds);
	update_sd_lb_stats(env, &sds);
	struct sg_lb_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;

	if ((env->idle == CPU_IDLE || env->idle == CPU_NEWLY_IDLE) && check_asym_packing(env, &sds))
		return sds.busiest;

	if (!sds.busiest || busiest->sum_nr_running == 0)
		goto out_balanced;

	sds.avg_load = (SCHED_CAPACITY_SCALE * sds.total_load) / sds.total_capacity;

	if (busiest->group_type == group_imbalanced)
		goto force_balance;
	if (env->idle == CPU_NEWLY_IDLE && group_has_capacity(env, local) && busiest->group_no_capacity)
		goto force_balance;

	if (local->avg_load >= busiest->avg_load)
		goto out_balanced;
	if (local->avg_load >= sds.avg_load)
		goto out_balanced;

	if (env->idle == CPU_IDLE) {
		if (busiest->group_type != group_overloaded && local->idle_cpus <= busiest->idle_cpus + 1)
			goto out_balanced;
	} else {
		if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load)
			goto out_balanced;
	}

force_balance:
	calculate_imbalance(env, &sds);
	return sds.busiest;

out_balanced:
	env->imbalance = 0;
	return nullptr;
}

struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group)
{
	struct rq *busiest = nullptr;
	unsigned long busiest_load = 0, busiest_capacity = 1;
	int i;

	for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long capacity = capacity_of(i);
		unsigned long wl = weighted_cpuload(i);

		/* A lone task too heavy for the imbalance stays, unless its CPU is short of capacity. */
		if (rq->nr_running == 1 && wl > (unsigned long)env->imbalance &&
		    !(capacity * env->sd->imbalance_pct < capacity_orig_of(i) * 100))
			continue;

		if (wl * busiest_capacity > busiest_load * capacity) {
			busiest_load = wl;
			busiest_capacity = capacity;
			busiest = rq;
		}
	}
	return busiest;
}

bool need_active_balance(struct lb_env *env)
{
	struct sched_domain *sd = env->sd;

	if (env->idle == CPU_NEWLY_IDLE && (sd->flags & SD_ASYM_PACKING) && env->src_cpu > env->dst_cpu)
		return true;

	/* A lone fair task on a CPU eaten by higher classes goes where more capacity is. */
	if (env->idle != CPU_NOT_IDLE && env->src_rq->cfs.h_nr_running == 1 &&
	    capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_orig_of(env->src_cpu) * 100 &&
	    capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
		return true;

	return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

/* Only one CPU of the local group balances for it: the first idle one, else the balance CPU. */
bool should_we_balance(struct lb_env *env)
{
	struct sched_group *sg = env->sd->groups;
	if (env->idle == CPU_NEWLY_IDLE)
		return true;

	struct cpumask *sg_cpus = sched_group_cpus(sg), *sg_mask = sched_group_mask(sg);
	int balance_cpu = -1, cpu;
	for_each_cpu_and(cpu, sg_cpus, env->cpus) {
		if (!cpumask_test_cpu((unsigned int)cpu, sg_mask) || !idle_cpu(cpu))
			continue;
		balance_cpu = cpu;
		break;
	}
	if (balance_cpu == -1)
		balance_cpu = group_balance_cpu(sg);
	return balance_cpu == env->dst_cpu;
}

/*
 * Pulls load from the busiest queue of sd into this_rq.  Called without
 * run-queue locks, interrupts on, from the softirq or (new-idle) the
 * scheduler with this_rq's lock dropped.
 */
int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
		 int *continue_balancing)
{
	int ld_moved = 0, cur_ld_moved, active_balance = 0;
	struct sched_domain *sd_parent = sd->parent;
	struct sched_group *group;
	struct rq *busiest;
	unsigned long flags;
	struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);

	struct lb_env env = {
		.sd = sd,
		.src_rq = nullptr,
		.src_cpu = 0,
		.dst_cpu = this_cpu,
		.dst_rq = this_rq,
		.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : sched_group_cpus(sd->groups),
		.new_dst_cpu = 0,
		.idle = idle,
		.imbalance = 0,
		.cpus = cpus,
		.flags = 0,
		.loop = 0,
		.loop_break = sched_nr_migrate_break,
		.loop_max = 0,
		.tasks = {},
	};
	INIT_LIST_HEAD(&env.tasks);
	cpumask_copy(cpus, cpu_active_mask);

redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto out_balanced;
	}
	group = find_busiest_group(&env);
	if (!group)
		goto out_balanced;
	busiest = find_busiest_queue(&env, group);
	if (!busiest)
		goto out_balanced;
	BUG_ON(busiest == env.dst_rq);

	env.src_cpu = busiest->cpu;
	env.src_rq = busiest;

	if (busiest->nr_running > 1) {
		env.flags |= LBF_ALL_PINNED;
		env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);
more_balance:
		raw_spin_lock_irqsave(&busiest->lock, flags);
		rq_lock_held(env.src_rq);
		cur_ld_moved = detach_tasks(&env);
		raw_spin_unlock(&busiest->lock);
		if (cur_ld_moved) {
			attach_tasks(&env);
			ld_moved += cur_ld_moved;
		}
		local_irq_restore(flags);

		if (env.flags & LBF_NEED_BREAK) {
			env.flags &= ~LBF_NEED_BREAK;
			goto more_balance;
		}

		if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
			/* Another CPU of the local group may take what this one may not. */
			cpumask_clear_cpu((unsigned int)env.dst_cpu, env.cpus);
			env.dst_rq = cpu_rq(env.new_dst_cpu);
			env.dst_cpu = env.new_dst_cpu;
			env.flags &= ~LBF_DST_PINNED;
			env.loop = 0;
			env.loop_break = sched_nr_migrate_break;
			goto more_balance;
		}

		if (sd_parent) {
			int *group_imbalance = &sd_parent->groups->sgc->imbalance;
			if ((env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
				*group_imbalance = 1;
		}

		if (unlikely(env.flags & LBF_ALL_PINNED)) {
			cpumask_clear_cpu((unsigned int)cpu_of(busiest), cpus);
			if (!cpumask_empty(cpus)) {
				env.loop = 0;
				env.loop_break = sched_nr_migrate_break;
				goto redo;
			}
			goto out_all_pinned;
		}
	}

	if (!ld_moved) {
		if (idle != CPU_NEWLY_IDLE)
			sd->nr_balance_failed++;

		if (need_active_balance(&env)) {
			raw_spin_lock_irqsave(&busiest->lock, flags);
			if (!cpumask_test_cpu((unsigned int)this_cpu, &busiest->curr->cpus_allowed)) {
				raw_spin_unlock_irqrestore(&busiest->lock, flags);
				env.flags |= LBF_ALL_PINNED;
				goto out_one_pinned;
			}
			if (!busiest->active_balance) {
				busiest->active_balance = 1;
				busiest->push_cpu = this_cpu;
				active_balance = 1;
			}
			raw_spin_unlock_irqrestore(&busiest->lock, flags);
			if (active_balance)
				stop_one_cpu_nowait((unsigned int)cpu_of(busiest), active_load_balance_cpu_stop,
						    busiest, &busiest->active_balance_work);
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}

	if (likely(!active_balance))
		sd->balance_interval = (unsigned int)sd->min_interval;
	else if (sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	return ld_moved;

out_balanced:
	if (sd_parent) {
		int *group_imbalance = &sd_parent->groups->sgc->imbalance;
		if (*group_imbalance)
			*group_imbalance = 0;
	}
	sd->nr_balance_failed = 0;
	goto out_one_pinned;

out_all_pinned:
	sd->nr_balance_failed = 0;

out_one_pinned:
	if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
	    sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	return 0;
}

/* The next balance time of sd folded into *next_balance. */
void update_next_balance(struct sched_domain *sd, int cpu_busy, unsigned long *next_balance)
{
	unsigned long next = sd->last_balance + get_sd_balance_interval(sd, cpu_busy);
	if (time_after(*next_balance, next))
		*next_balance = next;
}

/* ---- nohz balancing ---- */

struct {
	struct cpumask idle_cpus_mask;
	atomic_t nr_cpus;
	unsigned long next_balance;
} nohz;

void set_cpu_sd_state_busy()
{
	int cpu = (int)smp_processor_id();
	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(per_cpu(sd_busy, cpu));
	if (sd && sd->nohz_idle) {
		sd->nohz_idle = 0;
		atomic_inc(&sd->groups->sgc->nr_busy_cpus);
	}
	rcu_read_unlock();
}

void nohz_balance_exit_idle(int cpu)
{
	unsigned long *flags = &cpu_rq(cpu)->nohz_flags;
	if (unlikely(test_bit(NOHZ_TICK_STOPPED, flags))) {
		if (likely(cpumask_test_cpu((unsigned int)cpu, &nohz.idle_cpus_mask))) {
			cpumask_clear_cpu((unsigned int)cpu, &nohz.idle_cpus_mask);
			atomic_dec(&nohz.nr_cpus);
		}
		clear_bit(NOHZ_TICK_STOPPED, flags);
	}
}

int find_new_ilb()
{
	int ilb = (int)cpumask_first(&nohz.idle_cpus_mask);
	if (ilb < (int)nr_cpu_ids && idle_cpu(ilb))
		return ilb;
	return (int)nr_cpu_ids;
}

void nohz_balancer_kick()
{
	nohz.next_balance++;
	int ilb_cpu = find_new_ilb();
	if (ilb_cpu >= (int)nr_cpu_ids)
		return;
	if (test_and_set_bit(NOHZ_BALANCE_KICK, &cpu_rq(ilb_cpu)->nohz_flags))
		return;
	/* The reschedule IPI makes the idle CPU look at the kick. */
	smp_send_reschedule(ilb_cpu);
}

bool nohz_kick_needed(struct rq *rq)
{
	unsigned long now = jiffies;
	int cpu = rq->cpu;
	bool kick = false;

	if (unlikely(rq->idle_balance))
		return false;
	set_cpu_sd_state_busy();
	nohz_balance_exit_idle(cpu);

	if (likely(!atomic_read(&nohz.nr_cpus)))
		return false;
	if (time_before(now, nohz.next_balance))
		return false;
	if (rq->nr_running >= 2)
		return true;

	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(per_cpu(sd_busy, cpu));
	if (sd && atomic_read(&sd->groups->sgc->nr_busy_cpus) > 1) {
		kick = true;
		goto unlock;
	}
	sd = rcu_dereference(rq->sd);
	if (sd && rq->cfs.h_nr_running >= 1 &&
	    capacity_of(cpu) * sd->imbalance_pct < capacity_orig_of(cpu) * 100) {
		kick = true;
		goto unlock;
	}
	sd = rcu_dereference(per_cpu(sd_asym, cpu));
	if (sd) {
		int i;
		for_each_cpu_and(i, sched_domain_span(sd), &nohz.idle_cpus_mask) {
			if (i < cpu) {
				kick = true;
				break;
			}
		}
	}
unlock:
	rcu_read_unlock();
	return kick;
}

void rebalance_domains(struct rq *rq, enum cpu_idle_type idle);

/* On an idle CPU that was kicked: balance for every tickless-idle CPU. */
void nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle)
{
	int this_cpu = this_rq->cpu;

	if (idle != CPU_IDLE || !test_bit(NOHZ_BALANCE_KICK, &this_rq->nohz_flags))
		goto end;

	int balance_cpu;
	for_each_cpu(balance_cpu, &nohz.idle_cpus_mask) {
		if (balance_cpu == this_cpu || !idle_cpu(balance_cpu))
			continue;
		/* Work arrived here meanwhile: stop and let it run. */
		if (need_resched())
			break;
		struct rq *rq = cpu_rq(balance_cpu);
		if (time_after_eq(jiffies, rq->next_balance)) {
			raw_spin_lock_irq(&rq->lock);
			update_rq_clock(rq);
			if (!rq->cfs.runnable_load_avg) {
				unsigned long pending = jiffies - rq->last_load_update_tick;
				if (pending) {
					rq->last_load_update_tick = jiffies;
					__update_cpu_load(rq, 0, pending);
				}
			}
			raw_spin_unlock_irq(&rq->lock);
			rebalance_domains(rq, CPU_IDLE);
		}
		if (time_after(this_rq->next_balance, rq->next_balance))
			this_rq->next_balance = rq->next_balance;
	}
	/*
	 * Also when no other tickless CPU was examined: the next kick is due
	 * at this CPU's own next balance, not at the next tick of the kicker.
	 */
	nohz.next_balance = this_rq->next_balance;
end:
	clear_bit(NOHZ_BALANCE_KICK, &this_rq->nohz_flags);
}

/*
 * One step of rebalance_domains: balance sd when its interval has passed
 * since its last balance; returns the interval from then on.
 */
unsigned long balance_domain_if_due(struct rq *rq, struct sched_domain *sd, enum cpu_idle_type *idle,
				    int *continue_balancing, unsigned long interval)
{
	if (!time_after_eq(jiffies, sd->last_balance + interval))
		return interval;
	int cpu = rq->cpu;
	if (load_balance(cpu, rq, sd, *idle, continue_balancing)) {
		/* Tasks arrived: the CPU is no longer idle. */
		*idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
	}
	sd->last_balance = jiffies;
	return get_sd_balance_interval(sd, *idle != CPU_IDLE);
}

/* Periodic balancing of rq's CPU over its domains; from the scheduler softirq. */
void rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
	int continue_balancing = 1;
	int cpu = rq->cpu;
	unsigned long next_balance = jiffies + 60 * HZ;
	int update_next_balance_flag = 0;
	bool need_decay = false;
	u64 max_cost = 0;
	struct sched_domain *sd;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
			sd->max_newidle_lb_cost = (sd->max_newidle_lb_cost * 253) / 256;
			sd->next_decay_max_lb_cost = jiffies + HZ;
			need_decay = true;
		}
		if (sd->max_newidle_lb_cost > max_cost)
			max_cost = sd->max_newidle_lb_cost;

		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}

		unsigned long interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
		/* A serialised domain is skipped while another CPU balances one. */
		if (!(sd->flags & SD_SERIALIZE)) {
			interval = balance_domain_if_due(rq, sd, &idle, &continue_balancing, interval);
		} else if (spin_trylock(&balancing)) {
			interval = balance_domain_if_due(rq, sd, &idle, &continue_balancing, interval);
			spin_unlock(&balancing);
		}
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next_balance_flag = 1;
		}
	}
	if (need_decay)
		rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
	rcu_read_unlock();

	if (likely(update_next_balance_flag))
		rq->next_balance = next_balance;
}

/* The scheduler softirq. */
void run_rebalance_domains(struct softirq_action *)
{
	struct rq *this_rq = this_rq();
	enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;

	/* Balance for the tickless-idle CPUs first: they may then pull from this one. */
	nohz_idle_balance(this_rq, idle);
	rebalance_domains(this_rq, idle);
}

int sched_ilb_notifier(struct notifier *, unsigned long action, void *)
{
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_DYING:
		nohz_balance_exit_idle((int)smp_processor_id());
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

constinit struct notifier sched_ilb_nb = { .callback = sched_ilb_notifier, .next = nullptr, .priority = 0 };

} // namespace

extern "C" {

unsigned long max_load_balance_interval = HZ / 10;

#ifdef CONFIG_KTEST
/* The idle-balance record, for a test that finds no kick to say why. */
void ktest_print_nohz_state(void)
{
	const unsigned long now = jiffies;
	char buf[192];
	int n = scnprintf(buf, sizeof(buf), "nohz: next balance %+ld, %d tickless (mask %#lx); cpu: flags/next balance/running",
			  (long)(nohz.next_balance - now), atomic_read(&nohz.nr_cpus),
			  cpumask_bits(&nohz.idle_cpus_mask)[0]);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct rq *rq = cpu_rq((int)cpu);
		n += scnprintf(buf + n, sizeof(buf) - (size_t)n, " %u: %#lx/%+ld/%u", cpu, rq->nohz_flags,
			       (long)(rq->next_balance - now), rq->nr_running);
	}
	ktest_printf("ktest: %s\n", buf);
}
#endif

unsigned long arch_scale_cpu_capacity(struct sched_domain *sd, int cpu)
{
	(void)cpu;
	if (sd && (sd->flags & SD_SHARE_CPUCAPACITY) && sd->span_weight > 1)
		return sd->smt_gain / sd->span_weight;
	return SCHED_CAPACITY_SCALE;
}

void update_max_interval(void)
{
	max_load_balance_interval = HZ * num_online_cpus() / 10;
}

void update_group_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group *group, *sdg = sd->groups;

	unsigned long interval = msecs_to_jiffies(sd->balance_interval);
	interval = clamp(interval, 1UL, max_load_balance_interval);
	sdg->sgc->next_update = jiffies + interval;

	if (!child) {
		update_cpu_capacity(sd, cpu);
		return;
	}

	unsigned long capacity = 0;
	if (child->flags & SD_OVERLAP) {
		int i;
		for_each_cpu(i, sched_group_cpus(sdg)) {
			struct rq *rq = cpu_rq(i);
			struct sched_domain *base = rcu_dereference(rq->sd);
			/* Not attached yet: its own capacity stands in. */
			if (unlikely(!base)) {
				capacity += capacity_of(i);
				continue;
			}
			capacity += base->groups->sgc->capacity;
		}
	} else {
		group = child->groups;
		do {
			capacity += group->sgc->capacity;
			group = group->next;
		} while (group != child->groups);
	}
	sdg->sgc->capacity = (unsigned int)capacity;
}

/*
 * Called as the CPU is about to go idle, from pick_next_task_fair with
 * this_rq locked (dropped while balancing).  Returns the number of tasks
 * pulled, or -1 when a task of a higher class appeared meanwhile.
 */
int idle_balance(struct rq *this_rq) __requires(this_rq->lock)
{
	unsigned long next_balance = jiffies + HZ;
	int this_cpu = this_rq->cpu;
	struct sched_domain *sd;
	int pulled_task = 0;
	u64 curr_cost = 0;

	idle_enter_fair(this_rq);
	this_rq->idle_stamp = this_rq->clock;

	if (this_rq->avg_idle < sysctl_sched_migration_cost || !this_rq->rd->overload) {
		rcu_read_lock();
		sd = rcu_dereference(this_rq->sd);
		if (sd)
			update_next_balance(sd, 0, &next_balance);
		rcu_read_unlock();
		goto out;
	}

	raw_spin_unlock(&this_rq->lock);

	rcu_read_lock();
	for_each_domain(this_cpu, sd) {
		int continue_balancing = 1;
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		/* Balancing would cost more than the idle time is likely to be. */
		if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
			update_next_balance(sd, 0, &next_balance);
			break;
		}
		if (sd->flags & SD_BALANCE_NEWIDLE) {
			u64 t0 = sched_clock_cpu(this_cpu);
			pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
			u64 domain_cost = sched_clock_cpu(this_cpu) - t0;
			if (domain_cost > sd->max_newidle_lb_cost)
				sd->max_newidle_lb_cost = domain_cost;
			curr_cost += domain_cost;
		}
		update_next_balance(sd, 0, &next_balance);
		if (pulled_task || this_rq->nr_running > 0)
			break;
	}
	rcu_read_unlock();

	raw_spin_lock(&this_rq->lock);
	if (curr_cost > this_rq->max_idle_balance_cost)
		this_rq->max_idle_balance_cost = curr_cost;
	/* Something was queued while the lock was dropped: run it. */
	if (this_rq->cfs.h_nr_running && !pulled_task)
		pulled_task = 1;

out:
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;
	if (this_rq->nr_running != this_rq->cfs.h_nr_running)
		pulled_task = -1;
	if (pulled_task) {
		idle_exit_fair(this_rq);
		this_rq->idle_stamp = 0;
	}
	return pulled_task;
}

/* The stopper of the busiest CPU pushes one running-queue task to push_cpu. */
int active_load_balance_cpu_stop(void *data)
{
	struct rq *busiest_rq = static_cast<struct rq *>(data);
	int busiest_cpu = cpu_of(busiest_rq);
	struct task_struct *p = nullptr;
	struct sched_domain *sd;

	raw_spin_lock_irq(&busiest_rq->lock);
	/* Set with active_balance, under this lock. */
	int target_cpu = busiest_rq->push_cpu;
	struct rq *target_rq = cpu_rq(target_cpu);
	if (unlikely(busiest_cpu != (int)smp_processor_id() || !busiest_rq->active_balance))
		goto out_unlock;
	if (busiest_rq->nr_running <= 1)
		goto out_unlock;
	BUG_ON(busiest_rq == target_rq);

	rcu_read_lock();
	for_each_domain(target_cpu, sd) {
		if ((sd->flags & SD_LOAD_BALANCE) &&
		    cpumask_test_cpu((unsigned int)busiest_cpu, sched_domain_span(sd)))
			break;
	}
	if (likely(sd)) {
		struct lb_env env = {
			.sd = sd,
			.src_rq = busiest_rq,
			.src_cpu = busiest_rq->cpu,
			.dst_cpu = target_cpu,
			.dst_rq = target_rq,
			.dst_grpmask = nullptr,
			.new_dst_cpu = 0,
			.idle = CPU_IDLE,
			.imbalance = 0,
			.cpus = nullptr,
			.flags = 0,
			.loop = 0,
			.loop_break = 0,
			.loop_max = 0,
			.tasks = {},
		};
		INIT_LIST_HEAD(&env.tasks);
		rq_lock_held(env.src_rq);
		p = detach_one_task(&env);
	}
	rcu_read_unlock();
out_unlock:
	busiest_rq->active_balance = 0;
	raw_spin_unlock(&busiest_rq->lock);
	if (p)
		attach_one_task(target_rq, p);
	local_irq_enable();
	return 0;
}

/* From the scheduler tick. */
void trigger_load_balance(struct rq *rq)
{
	if (unlikely(!rcu_dereference(rq->sd)))
		return;
	if (time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
	if (nohz_kick_needed(rq))
		nohz_balancer_kick();
}

/* The tickless-idle code stops this CPU's tick: it joins the CPUs balanced for by others. */
void nohz_balance_enter_idle(int cpu)
{
	if (!cpumask_test_cpu((unsigned int)cpu, cpu_active_mask))
		return;
	if (test_bit(NOHZ_TICK_STOPPED, &cpu_rq(cpu)->nohz_flags))
		return;
	if (!rcu_dereference(cpu_rq(cpu)->sd))
		return;
	cpumask_set_cpu((unsigned int)cpu, &nohz.idle_cpus_mask);
	atomic_inc(&nohz.nr_cpus);
	set_bit(NOHZ_TICK_STOPPED, &cpu_rq(cpu)->nohz_flags);
}

void set_cpu_sd_state_idle(void)
{
	int cpu = (int)smp_processor_id();
	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(per_cpu(sd_busy, cpu));
	if (sd && !sd->nohz_idle) {
		sd->nohz_idle = 1;
		atomic_dec(&sd->groups->sgc->nr_busy_cpus);
	}
	rcu_read_unlock();
}

void init_sched_fair_class(void)
{
	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
	nohz.next_balance = jiffies;
	cpumask_clear(&nohz.idle_cpus_mask);
	/* Registering links a block into a chain and cannot fail. */
	(void)register_cpu_notifier(&sched_ilb_nb);
}

} // extern "C"
