/*
 * Tests only: the counters and objects a task creation changes, taken
 * together, to show that a failed creation put every one of them back.
 */
#pragma once

#include <vexor/ktest.h>
#include <vexor/bug.h>
#include <vexor/cred.h>
#include <vexor/delay.h>
#include <vexor/fork.h>
#include <vexor/mm.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/stop_machine.h>
#include <vexor/string.h>
#include <vexor/vmstat.h>
#include "../mm/slab.h"

namespace {

/* The caches a creation allocates from (a user process's address space too). */
const char *const fork_caches[] = {
	"task_struct", "signal_cache", "sighand_cache", "files_cache", "fs_cache", "cred_jar", "pid", "uid_cache",
	"mm_struct", "vm_area_struct", "nsproxy",
};
constexpr int nr_fork_caches = sizeof(fork_caches) / sizeof(fork_caches[0]);

/*
 * Objects in use in the cache called name, or -1 if it has none of its own
 * (merged with another, whose other users would blur the count).  After a
 * shrink every slab is on the node's lists, so the free objects are those of
 * the partial slabs.
 */
long objects_in_use(const char *name)
{
	struct kmem_cache *s = nullptr, *c;
	mutex_lock(&slab_mutex);
	list_for_each_entry(c, &slab_caches, list) {
		if (!strcmp(c->name, name) && c->refcount == 1)
			s = c;
	}
	mutex_unlock(&slab_mutex);
	if (!s)
		return -1;
	kmem_cache_shrink(s);
	struct kmem_cache_node *n = s->node;
	unsigned long flags;
	long free = 0;
	struct page *page;
	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry(page, &n->partial, lru)
		free += (long)page->objects - (long)page->inuse;
	long total = atomic_read(&n->total_objects);
	spin_unlock_irqrestore(&n->list_lock, flags);
	return total - free;
}

/* In the CPU's stopper: its kernel tasks borrow the kernel's own space from here on. */
int leave_borrowed_space(void *)
{
	struct mm_struct *mm = current->active_mm;
	if (mm && mm != &init_mm) {
		use_mm(&init_mm);
		unuse_mm(&init_mm);
	}
	return 0;
}

/*
 * The kernel tasks of a CPU keep the space of the last program that ran
 * there until another program runs: a reaped program's space would count
 * as in use, or not, by where it last ran.  Each CPU gives it back first.
 */
void give_back_borrowed_spaces()
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		int err = stop_one_cpu(cpu, leave_borrowed_space, nullptr);
		/* Only a CPU that went down meanwhile refuses, and it gave its space back as it went. */
		WARN_ON(err && cpu_online(cpu));
	}
}

struct fork_state {
	long threads, processes, user_processes, user_refs, cred_refs, free_pids, hashed_pids, stacks;
	long objects[nr_fork_caches];

	static fork_state take()
	{
		fork_state st;
		give_back_borrowed_spaces();
		const struct cred *cred = current->cred;
		struct pid_namespace *ns = task_active_pid_ns(current);
		st.threads = nr_threads;
		st.processes = nr_processes();
		st.user_processes = atomic_read(&cred->user->processes);
		st.user_refs = atomic_read(&cred->user->__count);
		st.cred_refs = atomic_read(&cred->usage);
		st.free_pids = 0;
		for (const struct pidmap &map : ns->pidmap)
			st.free_pids += atomic_read(&map.nr_free);
		st.hashed_pids = ns->nr_hashed;
		/* With the CPUs' unfolded differences: a fold in the window would move the global count alone. */
		st.stacks = 0;
		for (auto &zone : NODE_DATA(0)->node_zones)
			st.stacks += (long)zone_page_state_snapshot(&zone, NR_KERNEL_STACK);
		for (int i = 0; i < nr_fork_caches; i++)
			st.objects[i] = objects_in_use(fork_caches[i]);
		return st;
	}

	bool operator==(const fork_state &o) const
	{
		return !memcmp(this, &o, sizeof(*this));
	}
};

/*
 * Credentials, pids and a reaped task are freed after a grace period, and a
 * child's last reference goes when the other CPU switches away from it: look
 * again until the state matches, for at most about ten seconds.
 */
fork_state settled_like(const fork_state &want)
{
	fork_state now = fork_state::take();
	for (int i = 0; i < 1000 && !(now == want); i++) {
		rcu_barrier();
		msleep(10);
		now = fork_state::take();
	}
	return now;
}

/* Tasks of earlier tests may still be on their way out: wait until nothing moves for a while. */
fork_state quiet_state()
{
	rcu_barrier();
	fork_state last = fork_state::take();
	for (int i = 0; i < 100; i++) {
		msleep(50);
		rcu_barrier();
		fork_state now = fork_state::take();
		if (now == last)
			break;
		last = now;
	}
	return last;
}

void report_difference(struct ktest *t, int nth, const fork_state &a, const fork_state &b)
{
	struct field {
		const char *name;
		long before, after;
	} fields[] = {
		{ "nr_threads", a.threads, b.threads },
		{ "nr_processes", a.processes, b.processes },
		{ "user processes", a.user_processes, b.user_processes },
		{ "user references", a.user_refs, b.user_refs },
		{ "cred references", a.cred_refs, b.cred_refs },
		{ "free pids", a.free_pids, b.free_pids },
		{ "hashed pids", a.hashed_pids, b.hashed_pids },
		{ "kernel stacks", a.stacks, b.stacks },
	};
	for (const field &f : fields)
		if (f.before != f.after)
			ktest_fail(t, __FILE__, __LINE__, "allocation %d failed: %s %ld -> %ld", nth, f.name,
				   f.before, f.after);
	for (int i = 0; i < nr_fork_caches; i++)
		if (a.objects[i] != b.objects[i])
			ktest_fail(t, __FILE__, __LINE__, "allocation %d failed: %s objects %ld -> %ld", nth,
				   fork_caches[i], a.objects[i], b.objects[i]);
}

} // namespace
