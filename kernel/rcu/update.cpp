/*
 * The "rcupdate." parameters and the RCU CPU-stall warnings: each CPU's
 * tick checks whether the current grace period has run past its stall
 * time and reports itself or the CPUs holding the grace period up, with
 * their stacks, then pushes the grace period along.  A panic or a SysRq
 * dump silences the checks.  Relies on the grace-period records of
 * tree.h, the panic notifier chain and the scheduler's task dumps.
 */
#define MODULE_PARAM_PREFIX "rcupdate."
#include "tree.h"

#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/moduleparam.h>
#include <vexor/notifier.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/smp.h>

extern "C" {
int rcu_cpu_stall_timeout = 21;
int rcu_cpu_stall_suppress;
int rcu_expedited;
int rcu_panic(struct notifier *nb, unsigned long ev, void *ptr);
int check_cpu_stall_init(void);
void rcu_check_gp_kthread_starvation(struct rcu_state *rsp);
void rcu_dump_cpu_stacks(struct rcu_state *rsp);
}

module_param(rcu_cpu_stall_timeout, int, 0644);
module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_expedited, int, 0);

namespace {

template <typename T> inline T rd(const T &x) { return __atomic_load_n(&x, __ATOMIC_RELAXED); }
inline void read_mb() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
inline bool cmp_lt(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }
inline bool cmp_ge(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }

unsigned long total_qlen(struct rcu_state *rsp)
{
	unsigned long n = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		n += static_cast<unsigned long>(rd(per_cpu_ptr(rsp->rda, cpu)->qlen));
	return n;
}

void print_cpu_stall(struct rcu_state *rsp)
{
	struct rcu_node *rnp = &rsp->node[0];
	unsigned long j = jiffies;
	pr_err("INFO: %s self-detected stall on CPU", rsp->name);
	pr_cont(" {");
	pr_cont(" %d", smp_processor_id());
	pr_cont("} ");
	pr_cont(" (t=%lu jiffies g=%ld c=%ld q=%lu)\n", j - rsp->gp_start, static_cast<long>(rsp->gpnum),
		static_cast<long>(rsp->completed), total_qlen(rsp));
	rcu_check_gp_kthread_starvation(rsp);
	rcu_dump_cpu_stacks(rsp);
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (cmp_ge(static_cast<u32>(jiffies), static_cast<u32>(rsp->jiffies_stall)))
		rsp->jiffies_stall = jiffies + 3 * rcu_jiffies_till_stall_check() + 3;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	resched_cpu(static_cast<int>(smp_processor_id()));
}

void print_other_cpu_stall(struct rcu_state *rsp, u32 gpnum)
{
	struct rcu_node *rnp = &rsp->node[0];
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	long delta = static_cast<long>(jiffies - rsp->jiffies_stall);
	if (delta < 2 || rsp->gpnum == rsp->completed) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	rsp->jiffies_stall = jiffies + 3 * rcu_jiffies_till_stall_check() + 3;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);

	pr_err("INFO: %s detected stalls on CPUs/tasks:", rsp->name);
	pr_cont(" {");
	int ndetected = 0;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
		if (rnp->qsmask & (1ul << (cpu - rnp->grplo))) {
			pr_cont(" %d", cpu);
			ndetected++;
		}
	}
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	unsigned long j = jiffies;
	pr_cont("} (detected by %d, t=%ld jiffies, g=%ld, c=%ld, q=%lu)\n", smp_processor_id(),
		static_cast<long>(j - rsp->gp_start), static_cast<long>(rsp->gpnum),
		static_cast<long>(rsp->completed), total_qlen(rsp));
	if (ndetected) {
		rcu_dump_cpu_stacks(rsp);
	} else if (rd(rsp->gpnum) != gpnum || rd(rsp->gpnum) == rd(rsp->completed)) {
		pr_err("INFO: Stall ended before state dump start\n");
	} else {
		unsigned long gpa = rd(rsp->gp_activity);
		pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
		       rsp->name, static_cast<long>(j - gpa), static_cast<long>(j), static_cast<long>(gpa),
		       static_cast<long>(jiffies_till_next_fqs), rnp->qsmask);
		sched_show_task(current);
	}
	rcu_check_gp_kthread_starvation(rsp);
	force_quiescent_state(rsp);
}

struct notifier rcu_panic_block = { .callback = rcu_panic, .next = nullptr, .priority = 0 };

} // namespace

extern "C" {

unsigned long rcu_jiffies_till_stall_check(void)
{
	int t = rd(rcu_cpu_stall_timeout);
	if (t < 3) {
		__atomic_store_n(&rcu_cpu_stall_timeout, 3, __ATOMIC_RELAXED);
		t = 3;
	} else if (t > 300) {
		__atomic_store_n(&rcu_cpu_stall_timeout, 300, __ATOMIC_RELAXED);
		t = 300;
	}
	return static_cast<unsigned long>(t) * 1000;
}

void rcu_cpu_stall_reset(void)
{
	for (struct rcu_state *rsp = rcu_struct_flavors; rsp; rsp = rsp->next_flavor)
		__atomic_store_n(&rsp->jiffies_stall, jiffies + 0x7fffffff, __ATOMIC_RELAXED);
}

void rcu_sysrq_start(void)
{
	if (!rcu_cpu_stall_suppress)
		rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end(void)
{
	if (rcu_cpu_stall_suppress == 2)
		rcu_cpu_stall_suppress = 0;
}

int rcu_panic(struct notifier *, unsigned long, void *)
{
	rcu_cpu_stall_suppress = 1;
	return NOTIFY_DONE;
}

int check_cpu_stall_init(void)
{
	(void)atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
	return 0;
}
early_initcall(check_cpu_stall_init);

void rcu_check_gp_kthread_starvation(struct rcu_state *rsp)
{
	unsigned long j = jiffies;
	long gpa = static_cast<long>(j - rd(rsp->gp_activity));
	if (gpa > 2000)
		pr_err("%s kthread starved for %ld jiffies! g%lu c%lu f%#x\n", rsp->name, gpa,
		       static_cast<unsigned long>(rsp->gpnum), static_cast<unsigned long>(rsp->completed),
		       rsp->gp_flags);
}

void rcu_dump_cpu_stacks(struct rcu_state *rsp)
{
	struct rcu_node *rnp = &rsp->node[0];
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
		if (rnp->qsmask & (1ul << (cpu - rnp->grplo)))
			dump_cpu_task(cpu);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp)
{
	if (rd(rcu_cpu_stall_suppress) || rd(rsp->gpnum) == rd(rsp->completed))
		return;
	u32 j = static_cast<u32>(jiffies);
	u32 gpnum = rd(rsp->gpnum);
	read_mb();
	u32 js = static_cast<u32>(rd(rsp->jiffies_stall));
	read_mb();
	u32 gps = static_cast<u32>(rd(rsp->gp_start));
	read_mb();
	u32 completed = rd(rsp->completed);
	if (cmp_ge(completed, gpnum) || cmp_lt(j, js) || cmp_ge(gps, js))
		return;
	struct rcu_node *rnp = rdp->mynode;
	if (rd(rnp->qsmask) & rdp->grpmask)
		print_cpu_stall(rsp);
	else if (cmp_ge(j, js + 2))
		print_other_cpu_stall(rsp, gpnum);
}

} // extern "C"
