/*
 * The CPU priority map: which CPUs run at which level (idle, normal, or one
 * of the 100 real-time priorities), kept so that a search needs no lock.
 * Writers hold the CPU's run-queue lock; each level's count is changed
 * atomically and ordered against its mask by barriers, so a reader that
 * sees a count also sees the mask bit.  Relies on kmalloc for the per-CPU
 * level array.
 */
#include "cpupri.h"

#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <asm/barrier.h>

namespace {

/* The host build of the tests has no processor barriers: the compiler's fences stand in. */
inline void full_barrier()
{
#if defined(VEXOR_HOST_TEST)
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
#else
	smp_mb();
#endif
}

inline void read_barrier()
{
#if defined(VEXOR_HOST_TEST)
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
#else
	smp_rmb();
#endif
}

/* Task priority (or -1) to level: 140 idle 0, 100-139 normal 1, p < 100 is 101 - p. */
int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == MAX_PRIO)
		return CPUPRI_IDLE;
	if (prio >= MAX_RT_PRIO)
		return CPUPRI_NORMAL;
	return MAX_RT_PRIO - prio + 1;
}

bool masks_intersect(const struct cpumask *a, const struct cpumask *b)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(a->bits); i++)
		if (a->bits[i] & b->bits[i])
			return true;
	return false;
}

/* dst = a & b; whether anything is left. */
bool mask_and(struct cpumask *dst, const struct cpumask *a, const struct cpumask *b)
{
	unsigned long any = 0;
	for (unsigned int i = 0; i < ARRAY_SIZE(a->bits); i++) {
		dst->bits[i] = a->bits[i] & b->bits[i];
		any |= dst->bits[i];
	}
	return any != 0;
}

} // namespace

extern "C" int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
	int task_pri = convert_prio(p->prio);
	BUG_ON(task_pri >= CPUPRI_NR_PRIORITIES);

	for (int idx = 0; idx < task_pri; idx++) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
		int skip = !atomic_read(&vec->count);
		/* The count is read before the mask: a set bit is then visible. */
		read_barrier();
		if (skip)
			continue;
		if (!masks_intersect(&p->cpus_allowed, &vec->mask))
			continue;
		if (lowest_mask) {
			/* The CPU may have left the level meanwhile. */
			if (!mask_and(lowest_mask, &p->cpus_allowed, &vec->mask))
				continue;
		}
		return 1;
	}
	return 0;
}

extern "C" void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;

	newpri = convert_prio(newpri);
	BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
	if (newpri == oldpri)
		return;

	/* Added at the new level before leaving the old: a search always finds it at one. */
	if (newpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
		cpumask_set_cpu((unsigned int)cpu, &vec->mask);
		full_barrier();
		atomic_inc(&vec->count);
	}
	if (oldpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
		if (newpri != CPUPRI_INVALID)
			full_barrier();
		atomic_dec(&vec->count);
		full_barrier();
		cpumask_clear_cpu((unsigned int)cpu, &vec->mask);
	}
	*currpri = newpri;
}

extern "C" int cpupri_init(struct cpupri *cp)
{
	for (struct cpupri_vec &vec : cp->pri_to_cpu) {
		atomic_set(&vec.count, 0);
		cpumask_clear(&vec.mask);
	}
	if (nr_cpu_ids > SIZE_MAX / sizeof(int)) {
		cp->cpu_to_pri = nullptr;
		return -ENOMEM;
	}
	cp->cpu_to_pri = static_cast<int *>(kzalloc(nr_cpu_ids * sizeof(int), GFP_KERNEL));
	if (!cp->cpu_to_pri)
		return -ENOMEM;
	unsigned int i;
	for_each_possible_cpu(i)
		cp->cpu_to_pri[i] = CPUPRI_INVALID;
	return 0;
}

extern "C" void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = nullptr;
}
