/*
 * Process identifier records.  Tasks point at reference-counted pid
 * records, which carry the number in each namespace level and list the
 * tasks using them as thread id, process group or session.  Holders keep
 * the record, not the number, so a reused number never leads an old holder
 * to a new process.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/list.h>
#include <vexor/rcupdate.h>
#include <vexor/types.h>

struct pid_namespace;
struct task_struct;

/* The number of a record at one namespace level. */
struct upid {
	int nr;
	struct pid_namespace *ns;
	struct hlist_node pid_chain;
};

struct pid {
	atomic_t count;
	unsigned int level;
	struct hlist_head tasks[3];	/* by link type: PIDTYPE_PID, _PGID, _SID (vexor/sched.h) */
	struct rcu_head rcu;
	struct upid numbers[1];
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct pid init_struct_pid;
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

struct pid *alloc_pid(struct pid_namespace *ns);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
void disable_pid_allocation(struct pid_namespace *ns);

void attach_pid(struct task_struct *task, int type);
void detach_pid(struct task_struct *task, int type);
void change_pid(struct task_struct *task, int type, struct pid *pid);
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, int type);

struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct task_struct *pid_task(struct pid *pid, int type);
struct task_struct *get_pid_task(struct pid *pid, int type);
struct pid *get_task_pid(struct task_struct *task, int type);
int pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
int pid_vnr(struct pid *pid);
int __task_pid_nr_ns(struct task_struct *task, int type, struct pid_namespace *ns);
int task_tgid_nr_ns(struct task_struct *task, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *task);
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(int nr);
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);

void pidhash_init(void);
void pidmap_init(void);

#ifdef __cplusplus
}
#endif

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		atomic_inc(&pid->count);
	return pid;
}

/* The number in the initial namespace (level 0). */
static inline int pid_nr(struct pid *pid)
{
	return pid ? pid->numbers[0].nr : 0;
}
