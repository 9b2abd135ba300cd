/*
 * The records of the RCU grace-period machinery, shared by its files:
 * one rcu_state per flavour with its single rcu_node (root and leaf for
 * both CPUs), per-CPU rcu_data per flavour and the per-CPU extended
 * quiescent-state counters.  The grace-period steps are separate
 * functions so that the thread loop (tree_gp.cpp) and tests can drive
 * them one at a time.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/completion.h>
#include <vexor/cpumask.h>
#include <vexor/mutex.h>
#include <vexor/percpu.h>
#include <vexor/rcupdate.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>
#include <vexor/wait.h>

struct task_struct;
struct softirq_action;

#define RCU_DONE_TAIL 0
#define RCU_WAIT_TAIL 1
#define RCU_NEXT_READY_TAIL 2
#define RCU_NEXT_TAIL 3
#define RCU_NEXT_SIZE 4

#define RCU_GP_FLAG_INIT 0x1
#define RCU_GP_FLAG_FQS 0x2

#define RCU_GP_WAIT_INIT 0
#define RCU_GP_WAIT_GPS 1
#define RCU_GP_WAIT_FQS 2

#define RCU_GP_START_NUM 0xfffffed4u
#define DYNTICK_TASK_NEST_VALUE 0x0100000000000000ll
#define DYNTICK_TASK_NEST_MASK 0x7f00000000000000ll
#define DYNTICK_TASK_EXIT_IDLE 0x0140000000000000ll
#define RCU_LAZY_LIMIT 4096ul
#define RCU_BLIMIT_OVERLOAD 0x7fffffffl

struct rcu_state;

/* A waiter's grace period: the head's callback completes the completion. */
struct rcu_synchronize {
	struct rcu_head head;
	struct completion completion;
};

struct rcu_node {
	raw_spinlock_t lock;
	u32 gpnum;
	u32 completed;
	unsigned long qsmask;
	unsigned long expmask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
	unsigned long grpmask;
	int grplo;
	int grphi;
	u8 grpnum;
	u8 level;
	bool wait_blkd_tasks;
	struct rcu_node *parent;
	int need_future_gp[2];
	raw_spinlock_t fqslock;
};

struct rcu_dynticks {
	s64 dynticks_nesting;
	s32 dynticks_nmi_nesting;
	atomic_t dynticks;
};

struct rcu_data {
	bool passed_quiesce;
	bool qs_pending;
	bool beenonline;
	bool gpwrap;
	u32 completed;
	u32 gpnum;
	unsigned long rcu_qs_ctr_snap;
	struct rcu_node *mynode;
	unsigned long grpmask;
	struct rcu_head *nxtlist;
	struct rcu_head **nxttail[RCU_NEXT_SIZE];
	u32 nxtcompleted[RCU_NEXT_SIZE];
	long qlen_lazy;
	long qlen;
	long qlen_last_fqs_check;
	unsigned long n_cbs_invoked;
	unsigned long n_cbs_orphaned;
	unsigned long n_cbs_adopted;
	unsigned long n_force_qs_snap;
	long blimit;
	struct rcu_dynticks *dynticks;
	int dynticks_snap;
	unsigned long dynticks_fqs;
	unsigned long offline_fqs;
	u32 cond_resched_completed;
	unsigned long n_rcu_pending;
	unsigned long n_rp_qs_pending;
	unsigned long n_rp_report_qs;
	unsigned long n_rp_cb_ready;
	unsigned long n_rp_cpu_needs_gp;
	unsigned long n_rp_gp_completed;
	unsigned long n_rp_gp_started;
	unsigned long n_rp_need_nothing;
	struct rcu_head barrier_head;
	int cpu;
	struct rcu_state *rsp;
};

struct rcu_state {
	struct rcu_node node[1];
	struct rcu_node *level[1];
	int levelcnt[1];
	int levelspread[1];
	u8 flavor_mask;
	struct rcu_data *rda; /* per-CPU (rcu_sched_data or rcu_bh_data): per_cpu_ptr(rda, cpu) */
	call_rcu_func_t call;
	u8 boost;
	u32 gpnum;
	u32 completed;
	struct task_struct *gp_kthread;
	struct waitqueue_head gp_wq;
	u16 gp_flags;
	u16 gp_state;
	raw_spinlock_t orphan_lock;
	struct rcu_head *orphan_nxtlist;
	struct rcu_head **orphan_nxttail;
	struct rcu_head *orphan_donelist;
	struct rcu_head **orphan_donetail;
	long qlen_lazy;
	long qlen;
	struct mutex barrier_mutex;
	atomic_t barrier_cpu_count;
	struct completion barrier_completion;
	u32 n_barrier_done;
	atomic_t expedited_start;
	atomic_t expedited_done;
	atomic_t expedited_wrap;
	atomic_t expedited_tryfail;
	atomic_t expedited_workdone1;
	atomic_t expedited_workdone2;
	atomic_t expedited_normal;
	atomic_t expedited_stoppedcpus;
	atomic_t expedited_done_tries;
	atomic_t expedited_done_lost;
	atomic_t expedited_done_exit;
	unsigned long jiffies_force_qs;
	unsigned long n_force_qs;
	unsigned long n_force_qs_lh;
	unsigned long gp_start;
	unsigned long gp_activity;
	unsigned long jiffies_stall;
	unsigned long jiffies_resched;
	unsigned long n_force_qs_gpstart;
	unsigned long gp_max;
	const char *name;
	char abbr;
	struct rcu_state *next_flavor; /* rcu_struct_flavors: rcu_sched, then rcu_bh */
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct rcu_state rcu_sched_state;
extern struct rcu_state rcu_bh_state;
extern struct rcu_state *rcu_struct_flavors;
DECLARE_PER_CPU(struct rcu_data, rcu_sched_data);
DECLARE_PER_CPU(struct rcu_data, rcu_bh_data);
DECLARE_PER_CPU(struct rcu_dynticks, rcu_dynticks);
DECLARE_PER_CPU(unsigned long, rcu_qs_ctr);
DECLARE_PER_CPU(u32, rcu_sched_qs_mask);
extern bool rcu_scheduler_fully_active;

/* Parameters (settable under "rcutree."). */
extern long blimit;
extern long qhimark;
extern long qlowmark;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern int kthread_prio;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern bool dump_tree;

/* Grace-period thread steps: request check, start, one force-quiescent-state round, end. */
bool rcu_gp_init(struct rcu_state *rsp);
bool rcu_gp_fqs_done(struct rcu_state *rsp);
void rcu_gp_fqs(struct rcu_state *rsp, bool first_time);
void rcu_gp_cleanup(struct rcu_state *rsp);
void rcu_gp_kthread_wake(struct rcu_state *rsp);
void rcu_process_callbacks(struct softirq_action *unused);
void rcu_prepare_cpu(int cpu);
void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp);
void rcu_cleanup_dying_idle_cpu(int cpu, struct rcu_state *rsp);
void force_quiescent_state(struct rcu_state *rsp);
void rcu_barrier_callback(struct rcu_head *rhp);
void rcu_barrier_func(void *type);
void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp);
bool rcu_voluntary_qs(void);
void rcu_register_pm_notifier(void);
unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp);
void do_trace_rcu_torture_read(const char *rcutorturename, struct rcu_head *rhp, unsigned long secs,
			       unsigned long c_old, unsigned long c);

#ifdef __cplusplus
}
#endif
