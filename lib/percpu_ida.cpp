/*
 * Per-CPU tag allocator of include/vexor/percpu_ida.h.  Each CPU pops tags
 * from its own free list; when that is empty it takes a batch from the
 * global stack, and when the global stack is empty too it steals a whole
 * list from a CPU in cpus_have_tags.  A CPU list that fills up gives a
 * batch back.  List operations run with local interrupts disabled, so the
 * allocator may be used from interrupt context when it is not asked to
 * wait.
 *
 * Lock order: the global lock, then a CPU record's lock.  A CPU's own
 * record is also changed under the global lock alone: only a stealer,
 * which holds the global lock, touches another CPU's record.
 *
 * Relies on per-CPU allocation, whole pages, wait queues, the scheduler
 * and the pending-signal test.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/percpu.h>
#include <vexor/percpu_ida.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/smp.h>

namespace {

unsigned int freelist_order(unsigned long nr_tags)
{
	u64 bytes = static_cast<u64>(nr_tags) * sizeof(unsigned int);
	unsigned int order = 0;
	while ((static_cast<u64>(4096) << order) < bytes)
		order++;
	return order;
}

/* Moves nr tags from the top of one stack to the top of another. */
void move_tags(unsigned int *dst, unsigned int *dst_nr, unsigned int *src, unsigned int *src_nr, unsigned int nr)
{
	*src_nr -= nr;
	__builtin_memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned int) * nr);
	*dst_nr += nr;
}

/*
 * Called with the global lock held and interrupts off, with this CPU's
 * list empty: takes all the free tags of the next CPU that may have some.
 */
void __steal_tags(percpu_ida *pool, percpu_ida_cpu *tags) __requires(&pool->lock)
{
	unsigned int cpus_have_tags = cpumask_weight(&pool->cpus_have_tags);
	unsigned int cpu = pool->cpu_last_stolen;

	for (; cpus_have_tags; cpus_have_tags--) {
		cpu = cpumask_next(static_cast<int>(cpu), &pool->cpus_have_tags);
		if (cpu >= nr_cpu_ids) {
			cpu = cpumask_first(&pool->cpus_have_tags);
			BUG_ON(cpu >= nr_cpu_ids);
		}
		pool->cpu_last_stolen = cpu;
		percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);
		cpumask_clear_cpu(cpu, &pool->cpus_have_tags);
		if (remote == tags)
			continue;

		raw_spin_lock(&remote->lock);
		if (remote->nr_free) {
			__builtin_memcpy(tags->freelist, remote->freelist, sizeof(unsigned int) * remote->nr_free);
			tags->nr_free = remote->nr_free;
			remote->nr_free = 0;
		}
		raw_spin_unlock(&remote->lock);
		if (tags->nr_free)
			break;
	}
}

/* Called with the global lock held and interrupts off. */
void __alloc_global_tags(percpu_ida *pool, percpu_ida_cpu *tags) __requires(&pool->lock)
{
	unsigned int nr = pool->nr_free < pool->percpu_batch_size ? pool->nr_free : pool->percpu_batch_size;
	move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free, nr);
}

/* Called with interrupts off. */
int alloc_local_tag(percpu_ida_cpu *tags)
{
	int tag = -ENOSPC;
	raw_spin_lock(&tags->lock);
	if (tags->nr_free)
		tag = static_cast<int>(tags->freelist[--tags->nr_free]);
	raw_spin_unlock(&tags->lock);
	return tag;
}

} // namespace

int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
		      unsigned long batch_size)
{
	__builtin_memset(static_cast<void *>(pool), 0, sizeof(*pool));
	__init_waitqueue_head(&pool->wait, "&pool->wait", nullptr);
	raw_spin_lock_init(&pool->lock);
	pool->nr_tags = static_cast<unsigned int>(nr_tags);
	pool->percpu_max_size = static_cast<unsigned int>(max_size);
	pool->percpu_batch_size = static_cast<unsigned int>(batch_size);

	if (nr_tags > (1UL << 31)) {
		printk(KERN_ERR "percpu_ida_init(): nr_tags too large\n");
		return -EINVAL;
	}
	/* A batch must fit in a CPU list, or moving it would run off either end. */
	if (!batch_size || batch_size > max_size)
		return -EINVAL;

	pool->freelist = reinterpret_cast<unsigned int *>(__get_free_pages(GFP_KERNEL, freelist_order(nr_tags)));
	if (!pool->freelist)
		return -ENOMEM;
	for (unsigned int i = 0; i < pool->nr_tags; i++)
		pool->freelist[i] = i;
	pool->nr_free = pool->nr_tags;

	pool->tag_cpu = static_cast<percpu_ida_cpu *>(
		__alloc_percpu(sizeof(percpu_ida_cpu) + max_size * sizeof(unsigned int), sizeof(unsigned int)));
	if (!pool->tag_cpu) {
		percpu_ida_destroy(pool);
		return -ENOMEM;
	}
	int cpu;
	for_each_possible_cpu(cpu)
		raw_spin_lock_init(&per_cpu_ptr(pool->tag_cpu, cpu)->lock);
	return 0;
}

int percpu_ida_alloc(struct percpu_ida *pool, int state)
{
	struct wait_queue_entry wait = {
		.flags = 0,
		.task = get_current(),
		.func = autoremove_wake_function,
		.entry = LIST_HEAD_INIT(wait.entry),
	};
	bool registered = false;

	unsigned long flags = arch_local_irq_save();
	unsigned int cpu = raw_smp_processor_id();
	percpu_ida_cpu *tags = per_cpu_ptr(pool->tag_cpu, cpu);
	int tag = alloc_local_tag(tags);
	if (likely(tag >= 0)) {
		arch_local_irq_restore(flags);
		return tag;
	}

	for (;;) {
		raw_spin_lock(&pool->lock);
		/* Queued before looking, so a release after this point wakes us. */
		if (state != TASK_RUNNING) {
			prepare_to_wait(&pool->wait, &wait, state);
			registered = true;
		}
		if (!tags->nr_free)
			__alloc_global_tags(pool, tags);
		if (!tags->nr_free)
			__steal_tags(pool, tags);
		if (tags->nr_free) {
			tag = static_cast<int>(tags->freelist[--tags->nr_free]);
			if (tags->nr_free)
				cpumask_set_cpu(cpu, &pool->cpus_have_tags);
		}
		raw_spin_unlock(&pool->lock);
		arch_local_irq_restore(flags);

		if (tag >= 0 || state == TASK_RUNNING)
			break;
		if (signal_pending_state(state, get_current())) {
			tag = -ERESTARTSYS;
			break;
		}
		schedule();

		flags = arch_local_irq_save();
		cpu = raw_smp_processor_id();
		tags = per_cpu_ptr(pool->tag_cpu, cpu);
	}
	if (registered)
		finish_wait(&pool->wait, &wait);
	return tag;
}

void percpu_ida_free(struct percpu_ida *pool, unsigned int tag)
{
	BUG_ON(tag >= pool->nr_tags);

	unsigned long flags = arch_local_irq_save();
	unsigned int cpu = raw_smp_processor_id();
	percpu_ida_cpu *tags = per_cpu_ptr(pool->tag_cpu, cpu);

	raw_spin_lock(&tags->lock);
	tags->freelist[tags->nr_free++] = tag;
	unsigned int nr_free = tags->nr_free;
	raw_spin_unlock(&tags->lock);

	if (nr_free == 1) {
		cpumask_set_cpu(cpu, &pool->cpus_have_tags);
		wake_up(&pool->wait);
	}
	if (nr_free == pool->percpu_max_size) {
		raw_spin_lock(&pool->lock);
		/* A stealer may have emptied the list since. */
		if (tags->nr_free == pool->percpu_max_size) {
			move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free,
				  pool->percpu_batch_size);
			wake_up(&pool->wait);
		}
		raw_spin_unlock(&pool->lock);
	}
	arch_local_irq_restore(flags);
}

void percpu_ida_destroy(struct percpu_ida *pool)
{
	free_percpu(pool->tag_cpu);
	if (pool->freelist)
		free_pages(reinterpret_cast<unsigned long>(pool->freelist), freelist_order(pool->nr_tags));
}

int percpu_ida_for_each_free(struct percpu_ida *pool, int (*fn)(unsigned int tag, void *data), void *data)
{
	int err = 0;
	unsigned long flags = arch_local_irq_save();
	int cpu;
	for_each_possible_cpu(cpu) {
		percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);
		raw_spin_lock(&remote->lock);
		for (unsigned int i = 0; i < remote->nr_free && !err; i++)
			err = fn(remote->freelist[i], data);
		raw_spin_unlock(&remote->lock);
		if (err)
			break;
	}
	if (!err) {
		raw_spin_lock(&pool->lock);
		for (unsigned int i = 0; i < pool->nr_free && !err; i++)
			err = fn(pool->freelist[i], data);
		raw_spin_unlock(&pool->lock);
	}
	arch_local_irq_restore(flags);
	return err;
}

unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu)
{
	if (static_cast<unsigned int>(cpu) == nr_cpu_ids)
		return pool->nr_free;
	return per_cpu_ptr(pool->tag_cpu, cpu)->nr_free;
}
