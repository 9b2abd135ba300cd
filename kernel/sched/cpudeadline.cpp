/*
 * The deadline heap: a binary max-heap of the CPUs that run deadline tasks,
 * keyed by each CPU's earliest queued deadline, so position 0 holds the
 * CPU whose most urgent work is the least urgent of all: the place to push
 * a task with an earlier deadline.  The CPUs free of deadline tasks are
 * kept in a mask beside it.  One array serves as the heap (dl, cpu by
 * position) and as the CPU-to-position index (idx by CPU number).
 * Deadlines are compared by the sign of their difference.  Relies on
 * kmalloc for the array and the atomic CPU-mask bit operations.
 */
#include "cpudeadline.h"

#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/bug.h>
#include <vexor/errno.h>

namespace {

inline bool dl_time_before(u64 a, u64 b)
{
	return (s64)(a - b) < 0;
}

inline bool cpu_is_present(int cpu)
{
	return cpumask_test_cpu((unsigned int)cpu, cpu_present_mask);
}

inline int parent(int i) { return (i - 1) >> 1; }
inline int left_child(int i) { return (i << 1) + 1; }
inline int right_child(int i) { return (i << 1) + 2; }

void cpudl_exchange(struct cpudl *cp, int a, int b)
{
	struct cpudl_item *e = cp->elements;
	int cpu_a = e[a].cpu, cpu_b = e[b].cpu;

	int cpu = e[a].cpu;
	e[a].cpu = e[b].cpu;
	e[b].cpu = cpu;
	u64 dl = e[a].dl;
	e[a].dl = e[b].dl;
	e[b].dl = dl;

	int idx = e[cpu_a].idx;
	e[cpu_a].idx = e[cpu_b].idx;
	e[cpu_b].idx = idx;
}

/* Sift down: a later child moves up. */
void cpudl_heapify(struct cpudl *cp, int idx)
{
	struct cpudl_item *e = cp->elements;
	for (;;) {
		int l = left_child(idx), r = right_child(idx), largest = idx;
		if (l < cp->size && dl_time_before(e[idx].dl, e[l].dl))
			largest = l;
		if (r < cp->size && dl_time_before(e[largest].dl, e[r].dl))
			largest = r;
		if (largest == idx)
			break;
		cpudl_exchange(cp, largest, idx);
		idx = largest;
	}
}

void sift_up(struct cpudl *cp, int idx)
{
	struct cpudl_item *e = cp->elements;
	while (idx > 0 && dl_time_before(e[parent(idx)].dl, e[idx].dl)) {
		cpudl_exchange(cp, idx, parent(idx));
		idx = parent(idx);
	}
}

void cpudl_change_key(struct cpudl *cp, int idx, u64 new_dl)
{
	WARN_ON(idx == IDX_INVALID || !cpu_is_present(cp->elements[idx].cpu));
	if (idx == IDX_INVALID)
		return;
	if (dl_time_before(new_dl, cp->elements[idx].dl)) {
		cp->elements[idx].dl = new_dl;
		cpudl_heapify(cp, idx);
	} else {
		cp->elements[idx].dl = new_dl;
		sift_up(cp, idx);
	}
}

} // namespace

extern "C" int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
	int best_cpu = -1;
	const struct sched_dl_entity *dl_se = &p->dl;

	if (later_mask) {
		unsigned long any = 0;
		for (unsigned int i = 0; i < ARRAY_SIZE(later_mask->bits); i++) {
			later_mask->bits[i] = __atomic_load_n(&cp->free_cpus.bits[i], __ATOMIC_RELAXED) &
					      p->cpus_allowed.bits[i];
			any |= later_mask->bits[i];
		}
		if (any) {
			best_cpu = (int)cpumask_first(later_mask);
			goto out;
		}
	}
	{
		/*
		 * An empty heap holds no CPU: position 0 then keeps whatever the
		 * last removal left there.
		 */
		int size = __atomic_load_n(&cp->size, __ATOMIC_RELAXED);
		int max_cpu = cp->elements[0].cpu;
		u64 max_dl = cp->elements[0].dl;
		if (size > 0 && cpumask_test_cpu((unsigned int)max_cpu, &p->cpus_allowed) &&
		    dl_time_before(dl_se->deadline, max_dl)) {
			best_cpu = max_cpu;
			if (later_mask)
				cpumask_set_cpu((unsigned int)best_cpu, later_mask);
		}
	}
out:
	WARN_ON(best_cpu != -1 && !cpu_is_present(best_cpu));
	return best_cpu;
}

extern "C" void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid)
{
	WARN_ON(!cpu_is_present(cpu));

	unsigned long flags;
	raw_spin_lock_irqsave(&cp->lock, flags);
	struct cpudl_item *e = cp->elements;
	int old_idx = e[cpu].idx;

	if (!is_valid) {
		if (old_idx == IDX_INVALID)
			goto out;
		/* The last element fills the hole, then finds its place. */
		int new_cpu = e[cp->size - 1].cpu;
		e[old_idx].dl = e[cp->size - 1].dl;
		e[old_idx].cpu = new_cpu;
		cp->size--;
		e[new_cpu].idx = old_idx;
		e[cpu].idx = IDX_INVALID;
		while (old_idx > 0 && dl_time_before(e[parent(old_idx)].dl, e[old_idx].dl)) {
			cpudl_exchange(cp, old_idx, parent(old_idx));
			old_idx = parent(old_idx);
		}
		cpumask_set_cpu((unsigned int)cpu, &cp->free_cpus);
		cpudl_heapify(cp, old_idx);
		goto out;
	}

	if (old_idx == IDX_INVALID) {
		/*
		 * A new leaf can only rise.  Keying it from a placeholder 0 would
		 * sift a deadline that is "before" 0 (across the wrap of the
		 * clock) downwards and leave it below earlier deadlines.
		 */
		int pos = cp->size++;
		e[pos].dl = dl;
		e[pos].cpu = cpu;
		e[cpu].idx = pos;
		sift_up(cp, pos);
		cpumask_clear_cpu((unsigned int)cpu, &cp->free_cpus);
	} else {
		cpudl_change_key(cp, old_idx, dl);
	}
out:
	raw_spin_unlock_irqrestore(&cp->lock, flags);
}

extern "C" void cpudl_set_freecpu(struct cpudl *cp, int cpu)
{
	cpumask_set_cpu((unsigned int)cpu, &cp->free_cpus);
}

extern "C" void cpudl_clear_freecpu(struct cpudl *cp, int cpu)
{
	cpumask_clear_cpu((unsigned int)cpu, &cp->free_cpus);
}

extern "C" int cpudl_init(struct cpudl *cp)
{
	raw_spin_lock_init(&cp->lock);
	cp->size = 0;
	cpumask_clear(&cp->free_cpus);
	cp->elements = nullptr;
	if (nr_cpu_ids > SIZE_MAX / sizeof(struct cpudl_item))
		return -ENOMEM;
	cp->elements = static_cast<struct cpudl_item *>(
		kzalloc(nr_cpu_ids * sizeof(struct cpudl_item), GFP_KERNEL));
	if (!cp->elements)
		return -ENOMEM;
	unsigned int i;
	for_each_possible_cpu(i)
		cp->elements[i].idx = IDX_INVALID;
	return 0;
}

extern "C" void cpudl_cleanup(struct cpudl *cp)
{
	kfree(cp->elements);
	cp->elements = nullptr;
}
