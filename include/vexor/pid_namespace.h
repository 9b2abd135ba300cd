/*
 * Pid namespaces.  Only the initial one, init_pid_ns, exists here; it
 * keeps the number bitmap (one 4 KiB page covers 0 to 32767), the last
 * number handed out and the count of hashed records with the
 * allocation-open bit.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/pid.h>
#include <vexor/rcupdate.h>
#include <vexor/workqueue.h>

#define BITS_PER_PAGE		(4096 * 8)
#define BITS_PER_PAGE_MASK	(BITS_PER_PAGE - 1)
#define PIDMAP_ENTRIES		1
/* Numbers below this are handed out only before the first wrap. */
#define RESERVED_PIDS		300
/* The top bit of nr_hashed: allocation is open. */
#define PIDNS_HASH_ADDING	(1u << 31)

struct kmem_cache;
struct task_struct;
struct user_namespace;
struct vfsmount;
struct dentry;

struct pidmap {
	atomic_t nr_free;
	void *page;
};

struct pid_namespace {
	atomic_t count;
	struct pidmap pidmap[PIDMAP_ENTRIES];
	struct rcu_head rcu;
	int last_pid;
	unsigned int nr_hashed;
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	struct vfsmount *proc_mnt;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	struct user_namespace *user_ns;
	struct work_item proc_work;
	u32 pid_gid;
	int hide_pid;
	int reboot;
	unsigned int proc_inum;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct pid_namespace init_pid_ns;

/* /proc's part of a namespace (its mount, the release when the namespace empties). */
int pid_ns_prepare_proc(struct pid_namespace *ns);
void proc_cleanup_work(struct work_item *work);

#ifdef __cplusplus
}
#endif

/*
 * The number of pid as seen from ns, 0 when pid is not visible there (the
 * body of pid_nr_ns): inline, so that the identity calls stay leaves.
 */
static inline int pid_nr_seen_from(const struct pid *pid, const struct pid_namespace *ns)
{
	if (pid && ns->level <= pid->level) {
		const struct upid *u = &pid->numbers[ns->level];
		if (u->ns == ns)
			return u->nr;
	}
	return 0;
}
