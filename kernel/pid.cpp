/*
 * Process identifier records and number allocation.  Numbers come from a
 * bitmap per namespace, searched from the last number handed out and
 * wrapping to 300; records are found by number through one global hash
 * sized from memory at start-up.  pidmap_lock (interrupts off) guards the
 * hash chains, the hashed counts and the installation of bitmap pages;
 * bits, free counts and the last number change atomically outside it.
 * Task links change under tasklist_lock, held by the callers.  Relies on
 * the object caches, RCU, the work queues and /proc's namespace hooks.
 */
#include <vexor/bitmap.h>
#include <vexor/bitops.h>
#include <vexor/bug.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/mm_init.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/printk.h>
#include <vexor/rculist.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/user_namespace.h>

namespace {

constexpr int pid_max_default = 0x8000;
constexpr int pid_max_limit = 0x8000;
constexpr int pids_per_cpu_default = 1024;
constexpr int pids_per_cpu_min = 8;
constexpr unsigned int pidmap_page_size = 4096;

struct hlist_head *pid_hash;
unsigned int pidhash_shift = 4;
DEFINE_SPINLOCK(pidmap_lock);

unsigned int pid_hashfn(int nr, const pid_namespace *ns)
{
	u32 key = (u32)nr + (u32)(uintptr_t)ns;
	return (u32)(key * 0x9E370001u) >> (32 - pidhash_shift);
}

int mk_pid(pid_namespace *ns, pidmap *map, int off)
{
	return (int)(map - ns->pidmap) * BITS_PER_PAGE + off;
}

unsigned long *map_bits(pidmap *map)
{
	return static_cast<unsigned long *>(map->page);
}

/* True when a comes before b in the order that starts at base (numbers wrap). */
bool pid_before(int base, int a, int b)
{
	return (unsigned int)(a - base) < (unsigned int)(b - base);
}

/*
 * Publishes pid as the last number unless a concurrent allocator already
 * published a later one (relative to base, the value read at the start).
 */
void set_last_pid(pid_namespace *ns, int base, int pid)
{
	int prev;
	int last_write = base;
	do {
		prev = last_write;
		int found = prev;
		__atomic_compare_exchange_n(&ns->last_pid, &found, pid, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
		last_write = found;
	} while (prev != last_write && pid_before(base, last_write, pid));
}

int alloc_pidmap(pid_namespace *ns)
{
	int last = __atomic_load_n(&ns->last_pid, __ATOMIC_RELAXED);
	int pid = last + 1;
	if (pid >= pid_max)
		pid = RESERVED_PIDS;
	int offset = pid & BITS_PER_PAGE_MASK;
	pidmap *map = &ns->pidmap[pid / BITS_PER_PAGE];
	/* One more pass, so a wrap rescans the first page from its start. */
	int max_scan = (int)DIV_ROUND_UP((unsigned int)pid_max, (unsigned int)BITS_PER_PAGE) - !offset;

	for (int i = 0; i <= max_scan; ++i) {
		if (unlikely(!map->page)) {
			void *page = kzalloc(pidmap_page_size, GFP_KERNEL);
			unsigned long flags;
			spin_lock_irqsave(&pidmap_lock, flags);
			if (!map->page) {
				map->page = page;
				page = nullptr;
			}
			spin_unlock_irqrestore(&pidmap_lock, flags);
			kfree(page);
			if (unlikely(!map->page))
				return -ENOMEM;
		}
		if (likely(atomic_read(&map->nr_free))) {
			for (;;) {
				if (!test_and_set_bit((unsigned long)offset, map_bits(map))) {
					atomic_dec(&map->nr_free);
					set_last_pid(ns, last, pid);
					return pid;
				}
				offset = (int)find_next_zero_bit(map_bits(map), BITS_PER_PAGE, (unsigned long)offset);
				if (offset >= BITS_PER_PAGE)
					break;
				pid = mk_pid(ns, map, offset);
				if (pid >= pid_max)
					break;
			}
		}
		if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
			++map;
			offset = 0;
		} else {
			map = &ns->pidmap[0];
			offset = RESERVED_PIDS;
			if (unlikely(last == offset))
				break;
		}
		pid = mk_pid(ns, map, offset);
	}
	return -EAGAIN;
}

void free_pidmap(upid *u)
{
	int nr = u->nr;
	pidmap *map = u->ns->pidmap + nr / BITS_PER_PAGE;
	clear_bit((unsigned long)(nr & BITS_PER_PAGE_MASK), map_bits(map));
	atomic_inc(&map->nr_free);
}

void delayed_put_pid(rcu_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

/* The task whose link of this type is the node n. */
task_struct *task_of_link(hlist_node *n, int type)
{
	auto *link = container_of(n, pid_link, node);
	return reinterpret_cast<task_struct *>(reinterpret_cast<char *>(link - type) -
					       offsetof(task_struct, pids));
}

pid *pid_of_number(upid *u, unsigned int level)
{
	return reinterpret_cast<pid *>(reinterpret_cast<char *>(u - level) - offsetof(pid, numbers));
}

pid_namespace *ns_of_pid(pid *p)
{
	return p ? p->numbers[p->level].ns : nullptr;
}

void __change_pid(task_struct *task, int type, pid *new_pid)
{
	pid_link *link = &task->pids[type];
	pid *old = link->pid;

	hlist_del_rcu(&link->node);
	link->pid = new_pid;

	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (!hlist_empty(&old->tasks[tmp]))
			return;
	free_pid(old);
}

} // namespace

extern "C" {

int pid_max = pid_max_default;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = pid_max_limit;

struct pid_namespace init_pid_ns = {
	.count = ATOMIC_INIT(2),
	.pidmap = { { ATOMIC_INIT(BITS_PER_PAGE), nullptr } },
	.rcu = {},
	.last_pid = 0,
	.nr_hashed = PIDNS_HASH_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.proc_mnt = nullptr,
	.proc_self = nullptr,
	.proc_thread_self = nullptr,
	.user_ns = &init_user_ns,
	.proc_work = { WORK_STRUCT_NO_POOL, { &init_pid_ns.proc_work.entry, &init_pid_ns.proc_work.entry },
		       proc_cleanup_work },
	.pid_gid = 0,
	.hide_pid = 0,
	.reboot = 0,
	.proc_inum = 0xEFFFFFFCu,
};

struct pid init_struct_pid = {
	.count = ATOMIC_INIT(1),
	.level = 0,
	.tasks = { { nullptr }, { nullptr }, { nullptr } },
	.rcu = {},
	.numbers = { { .nr = 0, .ns = &init_pid_ns, .pid_chain = { nullptr, nullptr } } },
};

void put_pid(struct pid *pid)
{
	if (!pid)
		return;
	pid_namespace *ns = pid->numbers[pid->level].ns;
	if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count))
		kmem_cache_free(ns->pid_cachep, pid);
}

void free_pid(struct pid *pid)
{
	unsigned long flags;

	spin_lock_irqsave(&pidmap_lock, flags);
	for (unsigned int i = 0; i <= pid->level; i++) {
		upid *u = pid->numbers + i;
		pid_namespace *ns = u->ns;
		hlist_del_rcu(&u->pid_chain);
		switch (--ns->nr_hashed) {
		case 2:
		case 1:
			/* Only the reaper and its last children are left: it may be waiting. */
			wake_up_process(ns->child_reaper);
			break;
		case PIDNS_HASH_ADDING:
			WARN_ON(ns->child_reaper);
			ns->nr_hashed = 0;
			[[fallthrough]];
		case 0:
			schedule_work(&ns->proc_work);
			break;
		}
	}
	spin_unlock_irqrestore(&pidmap_lock, flags);

	for (unsigned int i = 0; i <= pid->level; i++)
		free_pidmap(pid->numbers + i);

	call_rcu_sched(&pid->rcu, delayed_put_pid);
}

struct pid *alloc_pid(struct pid_namespace *ns)
{
	auto *pid = static_cast<struct pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
	if (!pid)
		return ERR_PTR<struct pid>(-ENOMEM);

	int retval;
	int i;
	pid_namespace *tmp = ns;
	pid->level = ns->level;
	for (i = (int)ns->level; i >= 0; i--) {
		int nr = alloc_pidmap(tmp);
		if (nr < 0) {
			retval = nr;
			goto out_free;
		}
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	if (unlikely(pid->numbers[ns->level].nr == 1) && pid_ns_prepare_proc(ns)) {
		retval = -ENOMEM;
		goto out_free;
	}

	atomic_set(&pid->count, 1);
	for (auto &h : pid->tasks)
		INIT_HLIST_HEAD(&h);

	unsigned long flags;
	spin_lock_irqsave(&pidmap_lock, flags);
	if (!(ns->nr_hashed & PIDNS_HASH_ADDING)) {
		spin_unlock_irqrestore(&pidmap_lock, flags);
		retval = -ENOMEM;
		goto out_free;
	}
	for (upid *u = pid->numbers + ns->level; u >= pid->numbers; --u) {
		hlist_add_head_rcu(&u->pid_chain, &pid_hash[pid_hashfn(u->nr, u->ns)]);
		u->ns->nr_hashed++;
	}
	spin_unlock_irqrestore(&pidmap_lock, flags);
	return pid;

out_free:
	while (++i <= (int)ns->level)
		free_pidmap(pid->numbers + i);
	kmem_cache_free(ns->pid_cachep, pid);
	return ERR_PTR<struct pid>(retval);
}

void disable_pid_allocation(struct pid_namespace *ns)
{
	unsigned long flags;
	spin_lock_irqsave(&pidmap_lock, flags);
	ns->nr_hashed &= ~PIDNS_HASH_ADDING;
	spin_unlock_irqrestore(&pidmap_lock, flags);
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	upid *pnr;
	hlist_for_each_entry_rcu(pnr, &pid_hash[pid_hashfn(nr, ns)], pid_chain) {
		if (pnr->nr == nr && pnr->ns == ns)
			return pid_of_number(pnr, ns->level);
	}
	return nullptr;
}

struct pid *find_vpid(int nr)
{
	return find_pid_ns(nr, task_active_pid_ns(current));
}

struct pid *find_get_pid(int nr)
{
	rcu_read_lock();
	struct pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

void attach_pid(struct task_struct *task, int type)
{
	pid_link *link = &task->pids[type];
	hlist_add_head_rcu(&link->node, &link->pid->tasks[type]);
}

void detach_pid(struct task_struct *task, int type)
{
	__change_pid(task, type, nullptr);
}

void change_pid(struct task_struct *task, int type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, int type)
{
	new_task->pids[type].pid = old_task->pids[type].pid;
	hlist_replace_rcu(&old_task->pids[type].node, &new_task->pids[type].node);
}

struct task_struct *pid_task(struct pid *pid, int type)
{
	if (!pid)
		return nullptr;
	hlist_node *first = hlist_first_rcu(&pid->tasks[type]);
	return first ? task_of_link(first, type) : nullptr;
}

struct task_struct *get_pid_task(struct pid *pid, int type)
{
	rcu_read_lock();
	struct task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}

struct pid *get_task_pid(struct task_struct *task, int type)
{
	rcu_read_lock();
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	struct pid *pid = get_pid(rcu_dereference(task->pids[type].pid));
	rcu_read_unlock();
	return pid;
}

int pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	return pid_nr_seen_from(pid, ns);
}

int pid_vnr(struct pid *pid)
{
	return pid_nr_ns(pid, task_active_pid_ns(current));
}

int __task_pid_nr_ns(struct task_struct *task, int type, struct pid_namespace *ns)
{
	int nr = 0;
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	if (likely(task->pids[PIDTYPE_PID].pid)) {
		if (type != PIDTYPE_PID)
			task = task->group_leader;
		nr = pid_nr_ns(rcu_dereference(task->pids[type].pid), ns);
	}
	rcu_read_unlock();
	return nr;
}

int task_tgid_nr_ns(struct task_struct *task, struct pid_namespace *ns)
{
	return pid_nr_ns(task->group_leader->pids[PIDTYPE_PID].pid, ns);
}

struct pid_namespace *task_active_pid_ns(struct task_struct *task)
{
	return ns_of_pid(task->pids[PIDTYPE_PID].pid);
}

struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(int nr)
{
	return find_task_by_pid_ns(nr, task_active_pid_ns(current));
}

int next_pidmap(struct pid_namespace *pid_ns, unsigned int last)
{
	if (last >= (unsigned int)pid_max_limit)
		return -1;

	unsigned int offset = (last + 1) & BITS_PER_PAGE_MASK;
	pidmap *map = &pid_ns->pidmap[(last + 1) / BITS_PER_PAGE];
	pidmap *end = &pid_ns->pidmap[PIDMAP_ENTRIES];
	for (; map < end; map++, offset = 0) {
		if (unlikely(!map->page))
			continue;
		offset = (unsigned int)find_next_bit(map_bits(map), BITS_PER_PAGE, offset);
		if (offset < BITS_PER_PAGE)
			return mk_pid(pid_ns, map, (int)offset);
	}
	return -1;
}

struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	struct pid *pid;
	do {
		pid = find_pid_ns(nr, ns);
		if (pid)
			break;
		nr = next_pidmap(ns, (unsigned int)nr);
	} while (nr > 0);
	return pid;
}

void __init pidhash_init(void)
{
	/* One bucket per 256 KiB of memory, 16 (the preset shift) to 4096. */
	pid_hash = static_cast<struct hlist_head *>(alloc_large_system_hash(
		"PID", sizeof(*pid_hash), 0, 18, HASH_EARLY | HASH_SMALL, &pidhash_shift, nullptr, 0, 4096));
	for (unsigned int i = 0; i < 1u << pidhash_shift; i++)
		INIT_HLIST_HEAD(&pid_hash[i]);
}

void __init pidmap_init(void)
{
	int cpus = (int)cpumask_weight(cpu_possible_mask);
	pid_max = min(pid_max_max, max(pid_max, pids_per_cpu_default * cpus));
	pid_max_min = max(pid_max_min, pids_per_cpu_min * cpus);
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

	init_pid_ns.pidmap[0].page = kzalloc(pidmap_page_size, GFP_KERNEL);
	/* Number 0 is never handed out. */
	set_bit(0, map_bits(&init_pid_ns.pidmap[0]));
	atomic_dec(&init_pid_ns.pidmap[0].nr_free);

	init_pid_ns.pid_cachep =
		kmem_cache_create("pid", sizeof(struct pid), 4, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

} // extern "C"
