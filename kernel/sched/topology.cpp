/*
 * Root domains and scheduling domains.  A root domain is the set of CPUs
 * that balance together (the real-time push/pull, the overload hints);
 * every run queue belongs to one and is online in it while its CPU is
 * active.  The scheduling domains of a CPU are the levels of the topology
 * table, each split into groups, that the fair class balances over.  This
 * system has one level: a domain spanning both CPUs, a group per CPU.
 * Also here: the partition of the active CPUs into domain sets and its
 * rebuild when CPUs come and go, sched_init_smp, and the "isolcpus=" and
 * "relax_domain_level=" options.  Relies on the run queues (sched.h), the
 * sized allocator, the per-CPU allocator and rcu_sched for freeing what
 * lock-free readers may still see.
 */
#include "sched.h"
#include "fair.h"

#include <vexor/kernel.h>
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/mutex.h>
#include <vexor/notifier.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>

extern "C" {

struct root_domain def_root_domain;

DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(struct sched_domain *, sd_busy);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);
DEFINE_PER_CPU(struct sched_domain *, sd_asym);

/* Guards the partition state below and every domain build. */
DEFINE_MUTEX(sched_domains_mutex);

struct cpumask cpu_isolated_map;
int sched_domain_level_max;

} // extern "C"

namespace {

/* Per level and CPU: the records a build allocates and the domains claim. */
struct sd_data {
	struct sched_domain **sd;		/* per-CPU pointers */
	struct sched_group **sg;
	struct sched_group_capacity **sgc;
};

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);

#define SDTL_OVERLAP	0x01

struct sched_domain_topology_level {
	sched_domain_mask_f mask;
	sched_domain_flags_f sd_flags;
	int flags;
	struct sd_data data;
};

/* The CPUs of the only level: every online CPU. */
const struct cpumask *cpu_cpu_mask(int)
{
	return cpu_online_mask;
}

constinit struct sched_domain_topology_level default_topology[] = {
	{ .mask = cpu_cpu_mask, .sd_flags = nullptr, .flags = 0, .data = {} },
	{ .mask = nullptr, .sd_flags = nullptr, .flags = 0, .data = {} },
};

struct sched_domain_topology_level *sched_domain_topology = default_topology;

#define for_each_sd_topology(tl) for (tl = sched_domain_topology; tl->mask; tl++)

/* The flags a topology level may add to its domains. */
constexpr int TOPOLOGY_SD_FLAGS = SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES | SD_NUMA |
				  SD_ASYM_PACKING | SD_SHARE_POWERDOMAIN;

/* Flags that mean something only with more than one group. */
constexpr int SD_GROUP_FLAGS_DEGENERATE = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK |
					  SD_BALANCE_EXEC | SD_SHARE_CPUCAPACITY |
					  SD_SHARE_PKG_RESOURCES | SD_SHARE_POWERDOMAIN;
constexpr int SD_GROUP_FLAGS_PARENT = SD_GROUP_FLAGS_DEGENERATE | SD_SERIALIZE | SD_PREFER_SIBLING;

/* The current partition (sched_domains_mutex). */
struct cpumask *doms_cur;
struct sched_domain_attr *dattr_cur;
int ndoms_cur;
struct cpumask fallback_doms;
int default_relax_domain_level = -1;

/* Scratch mask of the group build (sched_domains_mutex). */
struct cpumask sched_domains_tmpmask;

/* CPUs frozen for suspend by the cpuset handlers. */
int num_cpus_frozen;

/* ---- root domains ---- */

void free_rootdomain(struct rcu_head *rcu)
{
	struct root_domain *rd = container_of(rcu, struct root_domain, rcu);
	cpupri_cleanup(&rd->cpupri);
	cpudl_cleanup(&rd->cpudl);
	kfree(rd);
}

[[nodiscard]] int init_rootdomain(struct root_domain *rd)
{
	memset(rd, 0, sizeof(*rd));
	init_dl_bw(&rd->dl_bw);
	if (cpudl_init(&rd->cpudl) != 0)
		return -ENOMEM;
	if (cpupri_init(&rd->cpupri) != 0) {
		cpudl_cleanup(&rd->cpudl);
		return -ENOMEM;
	}
	return 0;
}

struct root_domain *alloc_rootdomain()
{
	auto *rd = static_cast<struct root_domain *>(kmalloc(sizeof(struct root_domain), GFP_KERNEL));
	if (!rd)
		return nullptr;
	if (init_rootdomain(rd) != 0) {
		kfree(rd);
		return nullptr;
	}
	return rd;
}

/* ---- freeing domains ---- */

void free_sched_domain(struct rcu_head *rcu)
{
	struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);
	/* Each domain holds one reference on the group it starts its ring at. */
	if (atomic_dec_and_test(&sd->groups->ref)) {
		kfree(sd->groups->sgc);
		kfree(sd->groups);
	}
	kfree(sd);
}

void destroy_sched_domain(struct sched_domain *sd)
{
	call_rcu_sched(&sd->rcu, free_sched_domain);
}

void destroy_sched_domains(struct sched_domain *sd)
{
	for (; sd; sd = sd->parent)
		destroy_sched_domain(sd);
}

/* ---- degenerate domains ---- */

bool sd_degenerate(struct sched_domain *sd)
{
	if (cpumask_weight(sched_domain_span(sd)) == 1)
		return true;
	if (sd->flags & SD_GROUP_FLAGS_DEGENERATE)
		return sd->groups == sd->groups->next;
	return !(sd->flags & SD_WAKE_AFFINE);
}

bool sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	if (sd_degenerate(parent))
		return true;
	if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
		return false;
	unsigned long cflags = (unsigned long)sd->flags, pflags = (unsigned long)parent->flags;
	if (parent->groups == parent->groups->next)
		pflags &= ~(unsigned long)SD_GROUP_FLAGS_PARENT;
	return !(~cflags & pflags);
}

void update_top_cache_domain(int cpu)
{
	struct sched_domain *sd = nullptr, *busy_sd = nullptr;
	int id = cpu, size = 1;

	/* The highest domain sharing package resources is the last-level cache. */
	for (struct sched_domain *tmp = rcu_dereference(cpu_rq(cpu)->sd); tmp; tmp = tmp->parent) {
		if (!(tmp->flags & SD_SHARE_PKG_RESOURCES))
			break;
		sd = tmp;
	}
	if (sd) {
		id = (int)cpumask_first(sched_domain_span(sd));
		size = (int)cpumask_weight(sched_domain_span(sd));
		busy_sd = sd->parent;
	}
	rcu_assign_pointer(per_cpu(sd_busy, cpu), busy_sd);
	rcu_assign_pointer(per_cpu(sd_llc, cpu), sd);
	per_cpu(sd_llc_size, cpu) = size;
	per_cpu(sd_llc_id, cpu) = id;

	struct sched_domain *numa = nullptr, *asym = nullptr;
	for (struct sched_domain *tmp = rcu_dereference(cpu_rq(cpu)->sd); tmp; tmp = tmp->parent) {
		if (!numa && (tmp->flags & SD_NUMA))
			numa = tmp;
		if (tmp->flags & SD_ASYM_PACKING)
			asym = tmp;
	}
	rcu_assign_pointer(per_cpu(sd_numa, cpu), numa);
	rcu_assign_pointer(per_cpu(sd_asym, cpu), asym);
}

} // namespace

/* ------------------------------------------------------------------ */
/* Run queues in root domains.                                          */

extern "C" void set_rq_online(struct rq *rq)
{
	if (rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->online);
	rq->online = 1;
	for_each_class(cls)
		if (cls->rq_online)
			cls->rq_online(rq);
}

extern "C" void set_rq_offline(struct rq *rq)
{
	if (!rq->online)
		return;
	for_each_class(cls)
		if (cls->rq_offline)
			cls->rq_offline(rq);
	cpumask_clear_cpu((unsigned int)rq->cpu, &rq->rd->online);
	rq->online = 0;
}

extern "C" void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old_rd = nullptr;
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd) {
		old_rd = rq->rd;
		if (cpumask_test_cpu((unsigned int)rq->cpu, &old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu((unsigned int)rq->cpu, &old_rd->span);
		/* The last run queue leaving frees it, after the readers. */
		if (!atomic_dec_and_test(&old_rd->refcount))
			old_rd = nullptr;
	}
	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu((unsigned int)rq->cpu, &rd->span);
	if (cpumask_test_cpu((unsigned int)rq->cpu, cpu_active_mask))
		set_rq_online(rq);
	raw_spin_unlock_irqrestore(&rq->lock, flags);

	if (old_rd)
		call_rcu_sched(&old_rd->rcu, free_rootdomain);
}

extern "C" void init_defrootdomain(void)
{
	/* Without its priority map no real-time task could be placed: start-up cannot go on. */
	BUG_ON(init_rootdomain(&def_root_domain) != 0);
	atomic_set(&def_root_domain.refcount, 1);
}

extern "C" int group_balance_cpu(struct sched_group *sg)
{
	struct cpumask both;
	cpumask_and(&both, sched_group_cpus(sg), sched_group_mask(sg));
	return (int)cpumask_first(&both);
}

namespace {

/*
 * Attach a CPU's new domain chain (nullptr: none) and root domain, dropping
 * the levels that add nothing.  Called with sched_domains_mutex held.
 */
void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	for (struct sched_domain *tmp = sd; tmp;) {
		struct sched_domain *parent = tmp->parent;
		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			tmp->parent = parent->parent;
			if (parent->parent)
				parent->parent->child = tmp;
			if (parent->flags & SD_PREFER_SIBLING)
				tmp->flags |= SD_PREFER_SIBLING;
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}
	if (sd && sd_degenerate(sd)) {
		struct sched_domain *tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd)
			sd->child = nullptr;
	}

	rq_attach_root(rq, rd);
	struct sched_domain *old = rq->sd;
	rcu_assign_pointer(rq->sd, sd);
	destroy_sched_domains(old);

	update_top_cache_domain(cpu);
}

/* ---- building ---- */

void __sdt_free(const struct cpumask *cpu_map)
{
	struct sched_domain_topology_level *tl;
	for_each_sd_topology(tl) {
		struct sd_data *sdd = &tl->data;
		int j;
		for_each_cpu(j, cpu_map) {
			if (sdd->sd)
				kfree(*per_cpu_ptr(sdd->sd, j));
			if (sdd->sg)
				kfree(*per_cpu_ptr(sdd->sg, j));
			if (sdd->sgc)
				kfree(*per_cpu_ptr(sdd->sgc, j));
		}
		free_percpu(sdd->sd);
		sdd->sd = nullptr;
		free_percpu(sdd->sg);
		sdd->sg = nullptr;
		free_percpu(sdd->sgc);
		sdd->sgc = nullptr;
	}
}

[[nodiscard]] int __sdt_alloc(const struct cpumask *cpu_map)
{
	struct sched_domain_topology_level *tl;
	for_each_sd_topology(tl) {
		struct sd_data *sdd = &tl->data;
		int j;
		sdd->sd = alloc_percpu(struct sched_domain *);
		if (!sdd->sd)
			return -ENOMEM;
		for_each_cpu(j, cpu_map)
			*per_cpu_ptr(sdd->sd, j) = nullptr;
		sdd->sg = alloc_percpu(struct sched_group *);
		if (!sdd->sg)
			return -ENOMEM;
		for_each_cpu(j, cpu_map)
			*per_cpu_ptr(sdd->sg, j) = nullptr;
		sdd->sgc = alloc_percpu(struct sched_group_capacity *);
		if (!sdd->sgc)
			return -ENOMEM;
		for_each_cpu(j, cpu_map)
			*per_cpu_ptr(sdd->sgc, j) = nullptr;
		for_each_cpu(j, cpu_map) {
			auto *sd = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
			if (!sd)
				return -ENOMEM;
			*per_cpu_ptr(sdd->sd, j) = sd;
			auto *sg = static_cast<struct sched_group *>(kzalloc(sizeof(struct sched_group), GFP_KERNEL));
			if (!sg)
				return -ENOMEM;
			sg->next = sg;
			*per_cpu_ptr(sdd->sg, j) = sg;
			auto *sgc = static_cast<struct sched_group_capacity *>(
				kzalloc(sizeof(struct sched_group_capacity), GFP_KERNEL));
			if (!sgc)
				return -ENOMEM;
			*per_cpu_ptr(sdd->sgc, j) = sgc;
		}
	}
	return 0;
}

struct sched_domain *sd_init(struct sched_domain_topology_level *tl, int cpu)
{
	struct sched_domain *sd = *per_cpu_ptr(tl->data.sd, cpu);
	int sd_weight = (int)cpumask_weight(tl->mask(cpu));
	int sd_flags = 0;

	if (tl->sd_flags)
		sd_flags = tl->sd_flags();
	if (WARN_ONCE(sd_flags & ~TOPOLOGY_SD_FLAGS, "wrong sd_flags in topology description\n"))
		sd_flags &= TOPOLOGY_SD_FLAGS;

	sd->min_interval = (unsigned long)sd_weight;
	sd->max_interval = 2 * (unsigned long)sd_weight;
	sd->busy_factor = 32;
	sd->imbalance_pct = 125;
	sd->cache_nice_tries = 0;
	sd->busy_idx = sd->idle_idx = sd->newidle_idx = sd->wake_idx = sd->forkexec_idx = 0;
	sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK |
		    SD_WAKE_AFFINE | sd_flags;
	sd->last_balance = jiffies;
	sd->balance_interval = (unsigned int)sd_weight;
	sd->smt_gain = 0;
	sd->max_newidle_lb_cost = 0;
	sd->next_decay_max_lb_cost = jiffies;

	if (sd->flags & SD_SHARE_CPUCAPACITY) {
		sd->flags |= SD_PREFER_SIBLING;
		sd->imbalance_pct = 110;
		sd->smt_gain = 1178;
	} else if (sd->flags & SD_SHARE_PKG_RESOURCES) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
	} else {
		sd->flags |= SD_PREFER_SIBLING;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
		sd->idle_idx = 1;
	}
	sd->private_data = &tl->data;
	return sd;
}

void set_domain_attribute(struct sched_domain *sd, const struct sched_domain_attr *attr)
{
	int request;
	if (!attr || attr->relax_domain_level < 0) {
		if (default_relax_domain_level < 0)
			return;
		request = default_relax_domain_level;
	} else {
		request = attr->relax_domain_level;
	}
	if (request < sd->level)
		sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
	else
		sd->flags |= (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl,
					const struct cpumask *cpu_map,
					const struct sched_domain_attr *attr,
					struct sched_domain *child, int cpu)
{
	struct sched_domain *sd = sd_init(tl, cpu);
	cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
	if (child) {
		sd->level = child->level + 1;
		sched_domain_level_max = max(sched_domain_level_max, sd->level);
		child->parent = sd;
		sd->child = child;
		if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
			pr_err("BUG: arch topology borken\n");
			cpumask_or(sched_domain_span(sd), sched_domain_span(sd), sched_domain_span(child));
		}
	}
	set_domain_attribute(sd, attr);
	return sd;
}

/* The first CPU of the group that cpu's domain at this level sees cpu in; fills *sg. */
int get_group(int cpu, struct sd_data *sdd, struct sched_group **sg)
{
	struct sched_domain *sd = *per_cpu_ptr(sdd->sd, cpu);
	struct sched_domain *child = sd->child;
	if (child)
		cpu = (int)cpumask_first(sched_domain_span(child));
	if (sg) {
		*sg = *per_cpu_ptr(sdd->sg, cpu);
		(*sg)->sgc = *per_cpu_ptr(sdd->sgc, cpu);
		/* Claimed: claim_allocations must not free it. */
		atomic_set(&(*sg)->sgc->ref, 1);
	}
	return cpu;
}

/* Builds the ring of groups once, from the first CPU of the span. */
void build_sched_groups(struct sched_domain *sd, int cpu)
{
	auto *sdd = static_cast<struct sd_data *>(sd->private_data);
	const struct cpumask *span = sched_domain_span(sd);
	struct cpumask *covered = &sched_domains_tmpmask;
	struct sched_group *first = nullptr, *last = nullptr;

	get_group(cpu, sdd, &sd->groups);
	atomic_inc(&sd->groups->ref);
	if (cpu != (int)cpumask_first(span))
		return;

	cpumask_clear(covered);
	int i;
	for_each_cpu(i, span) {
		if (cpumask_test_cpu((unsigned int)i, covered))
			continue;
		struct sched_group *sg;
		int group = get_group(i, sdd, &sg);
		cpumask_setall(sched_group_mask(sg));
		cpumask_clear(sched_group_cpus(sg));
		int j;
		for_each_cpu(j, span) {
			if (get_group(j, sdd, nullptr) != group)
				continue;
			cpumask_set_cpu((unsigned int)j, covered);
			cpumask_set_cpu((unsigned int)j, sched_group_cpus(sg));
		}
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	last->next = first;
}

/* The records this CPU's domain now owns are no longer the build's to free. */
void claim_allocations(int cpu, struct sched_domain *sd)
{
	auto *sdd = static_cast<struct sd_data *>(sd->private_data);
	WARN_ON_ONCE(*per_cpu_ptr(sdd->sd, cpu) != sd);
	*per_cpu_ptr(sdd->sd, cpu) = nullptr;
	if (atomic_read(&(*per_cpu_ptr(sdd->sg, cpu))->ref))
		*per_cpu_ptr(sdd->sg, cpu) = nullptr;
	if (atomic_read(&(*per_cpu_ptr(sdd->sgc, cpu))->ref))
		*per_cpu_ptr(sdd->sgc, cpu) = nullptr;
}

void init_sched_groups_capacity(int cpu, struct sched_domain *sd)
{
	struct sched_group *sg = sd->groups;
	do {
		sg->group_weight = cpumask_weight(sched_group_cpus(sg));
		sg = sg->next;
	} while (sg != sd->groups);

	if (cpu != group_balance_cpu(sg))
		return;
	update_group_capacity(sd, cpu);
	atomic_set(&sg->sgc->nr_busy_cpus, (int)sg->group_weight);
}

/* Called with sched_domains_mutex held. */
[[nodiscard]] int build_sched_domains(const struct cpumask *cpu_map, const struct sched_domain_attr *attr)
{
	struct sched_domain *base[NR_CPUS] = {};
	struct root_domain *rd = nullptr;
	int i, ret = -ENOMEM;

	if (__sdt_alloc(cpu_map) != 0)
		goto out;
	rd = alloc_rootdomain();
	if (!rd)
		goto out;

	/* Each CPU's chain from the lowest level up to the first that spans the whole map. */
	for_each_cpu(i, cpu_map) {
		struct sched_domain_topology_level *tl;
		struct sched_domain *sd = nullptr;
		for_each_sd_topology(tl) {
			sd = build_sched_domain(tl, cpu_map, attr, sd, i);
			if (tl == sched_domain_topology)
				base[i] = sd;
			if (tl->flags & SDTL_OVERLAP)
				sd->flags |= SD_OVERLAP;
			if (cpumask_equal(cpu_map, sched_domain_span(sd)))
				break;
		}
	}

	for_each_cpu(i, cpu_map) {
		for (struct sched_domain *sd = base[i]; sd; sd = sd->parent) {
			sd->span_weight = cpumask_weight(sched_domain_span(sd));
			build_sched_groups(sd, i);
		}
	}

	for (i = (int)nr_cpu_ids - 1; i >= 0; i--) {
		if (!cpumask_test_cpu((unsigned int)i, cpu_map))
			continue;
		for (struct sched_domain *sd = base[i]; sd; sd = sd->parent) {
			claim_allocations(i, sd);
			init_sched_groups_capacity(i, sd);
		}
	}

	rcu_read_lock();
	for_each_cpu(i, cpu_map)
		cpu_attach_domain(base[i], rd, i);
	rcu_read_unlock();
	ret = 0;
out:
	if (ret && rd)
		free_rootdomain(&rd->rcu);
	__sdt_free(cpu_map);
	return ret;
}

} // namespace

/* ------------------------------------------------------------------ */
/* Partitions of the active CPUs.                                       */

namespace {

/* Called with sched_domains_mutex held. */
void detach_destroy_domains(const struct cpumask *cpu_map)
{
	int i;
	rcu_read_lock();
	for_each_cpu(i, cpu_map)
		cpu_attach_domain(nullptr, &def_root_domain, i);
	rcu_read_unlock();
}

/* A missing attribute is the default relax level. */
bool dattrs_equal(const struct sched_domain_attr *cur, int idx_cur, const struct sched_domain_attr *nw,
		  int idx_new)
{
	int a = cur ? cur[idx_cur].relax_domain_level : -1;
	int b = nw ? nw[idx_new].relax_domain_level : -1;
	return a == b;
}

/* The active CPUs outside the isolated set. */
void non_isolated_active(struct cpumask *m)
{
	cpumask_andnot(m, cpu_active_mask, &cpu_isolated_map);
}

int arch_update_cpu_topology()
{
	return 0;
}

} // namespace

extern "C" struct cpumask *alloc_sched_domains(unsigned int ndoms)
{
	return static_cast<struct cpumask *>(kmalloc(ndoms * sizeof(struct cpumask), GFP_KERNEL));
}

extern "C" void free_sched_domains(struct cpumask *doms, unsigned int)
{
	kfree(doms);
}

extern "C" void partition_sched_domains(int ndoms_new, struct cpumask *doms_new,
					struct sched_domain_attr *dattr_new)
{
	mutex_lock(&sched_domains_mutex);

	/* Whether the topology changed: the partition is rebuilt either way. */
	(void)arch_update_cpu_topology();
	int n = doms_new ? ndoms_new : 0;

	for (int i = 0; i < ndoms_cur; i++) {
		bool kept = false;
		for (int j = 0; j < n && !kept; j++)
			kept = cpumask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j);
		if (!kept)
			detach_destroy_domains(&doms_cur[i]);
	}

	n = ndoms_cur;
	if (!doms_new) {
		n = 0;
		doms_new = &fallback_doms;
		non_isolated_active(&doms_new[0]);
		WARN_ON_ONCE(dattr_new);
	}

	for (int i = 0; i < ndoms_new; i++) {
		bool kept = false;
		for (int j = 0; j < n && !kept; j++)
			kept = cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j);
		/* On failure the CPUs stay with no domain in def_root_domain. */
		if (!kept && build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr))
			pr_warn("sched: out of memory, CPUs %lx left without scheduling domains\n",
				doms_new[i].bits[0]);
	}

	if (doms_cur != &fallback_doms)
		free_sched_domains(doms_cur, (unsigned int)ndoms_cur);
	kfree(dattr_cur);
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;

	mutex_unlock(&sched_domains_mutex);
}

namespace {

/* Called with sched_domains_mutex held: the start-up partition. */
[[nodiscard]] int init_sched_domains(const struct cpumask *cpu_map)
{
	/* Whether the topology changed: this is the first partition. */
	(void)arch_update_cpu_topology();
	ndoms_cur = 1;
	doms_cur = alloc_sched_domains(1);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	cpumask_andnot(doms_cur, cpu_map, &cpu_isolated_map);
	return build_sched_domains(doms_cur, nullptr);
}

/* ---- hotplug handlers of the partition ---- */

int cpuset_cpu_active(struct notifier *, unsigned long action, void *)
{
	switch (action) {
	case CPU_ONLINE_FROZEN:
	case CPU_DOWN_FAILED_FROZEN:
		/* Resuming from suspend: one frozen CPU fewer. */
		num_cpus_frozen--;
		partition_sched_domains(1, nullptr, nullptr);
		break;
	case CPU_ONLINE:
		partition_sched_domains(1, nullptr, nullptr);
		break;
	default:
		return NOTIFY_DONE;
	}
	return NOTIFY_OK;
}

/* Whether the deadline bandwidth admitted in cpu's root domain fits its active CPUs. */
bool dl_bandwidth_overflows(int cpu)
{
	unsigned long flags;
	rcu_read_lock_sched();
	struct dl_bw *dl_b = dl_bw_of(cpu);
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	const u64 cpus = (u64)dl_bw_cpus(cpu);
	const bool overflow = dl_b->bw != (u64)-1 && dl_b->bw * cpus < dl_b->total_bw;
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	rcu_read_unlock_sched();
	return overflow;
}

int cpuset_cpu_inactive(struct notifier *, unsigned long action, void *hcpu)
{
	switch (action) {
	case CPU_DOWN_PREPARE:
		/* The admitted deadline tasks must still fit on the CPUs that stay. */
		if (dl_bandwidth_overflows((int)(unsigned long)hcpu))
			return notifier_from_errno(-EBUSY);
		partition_sched_domains(1, nullptr, nullptr);
		break;
	case CPU_DOWN_PREPARE_FROZEN:
		num_cpus_frozen++;
		partition_sched_domains(1, nullptr, nullptr);
		break;
	default:
		return NOTIFY_DONE;
	}
	return NOTIFY_OK;
}

int sched_domains_numa_masks_update(struct notifier *, unsigned long, void *)
{
	return NOTIFY_DONE;
}

constinit struct notifier numa_masks_nb = { .callback = sched_domains_numa_masks_update, .next = nullptr,
					    .priority = 0x7fffffff };
constinit struct notifier cpuset_active_nb = { .callback = cpuset_cpu_active, .next = nullptr,
					       .priority = 0x7ffffffe };
constinit struct notifier cpuset_inactive_nb = { .callback = cpuset_cpu_inactive, .next = nullptr,
						 .priority = (int)0x80000000 };

/* ---- boot options ---- */

int __init isolated_cpu_setup(char *str)
{
	struct cpumask m;
	cpumask_clear(&m);
	if (bitmap_parselist(str, m.bits, (int)nr_cpu_ids) == 0)
		cpu_isolated_map = m;
	return 1;
}

int __init setup_relax_domain_level(char *str)
{
	if (kstrtoint(str, 0, &default_relax_domain_level))
		pr_warn("Unable to set relax_domain_level\n");
	return 1;
}

} // namespace

__setup("isolcpus=", isolated_cpu_setup);
__setup("relax_domain_level=", setup_relax_domain_level);

extern "C" void sched_init_smp(void)
{
	get_online_cpus();
	mutex_lock(&sched_domains_mutex);
	/* Without memory the CPUs stay in def_root_domain with no domains. */
	if (init_sched_domains(cpu_active_mask))
		pr_warn("sched: out of memory, no scheduling domains\n");
	mutex_unlock(&sched_domains_mutex);
	put_online_cpus();

	/* Registering links a block into a chain and cannot fail. */
	(void)register_cpu_notifier(&numa_masks_nb);
	(void)register_cpu_notifier(&cpuset_active_nb);
	(void)register_cpu_notifier(&cpuset_inactive_nb);

	struct cpumask non_isolated;
	cpumask_andnot(&non_isolated, cpu_possible_mask, &cpu_isolated_map);
	if (cpumask_empty(&non_isolated))
		cpumask_set_cpu(smp_processor_id(), &non_isolated);
	BUG_ON(set_cpus_allowed_ptr(current, &non_isolated) < 0);

	sched_init_granularity();
	init_sched_rt_class();
	init_sched_dl_class();
}
