/*
 * CPU reverse maps: for every CPU, the nearest of a set of objects (the
 * queues of a multi-queue device, each with an interrupt) and how near it
 * is: 0 when the CPU is in the object's affinity, 1 for a sibling thread,
 * 2 for a CPU of the same core, 3 for any other online CPU, infinite
 * when nothing is known.  The interrupt glue keeps the map up to date from
 * the interrupts' affinity notifications.  Reference counted; the map is
 * freed with its last reference.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/atomic.h>
#include <vexor/cpumask.h>
#include <vexor/gfp.h>

#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap {
	atomic_t refcount;
	u16 size, used;
	void **obj;		/* size object pointers, after near[] */
	struct {
		u16 index;	/* the nearest object */
		u16 dist;
	} near[];		/* one per CPU id */
};

#ifdef __cplusplus
extern "C" {
#endif

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
/* Drops a reference; true when it was the last and the map is freed. */
int cpu_rmap_put(struct cpu_rmap *rmap);
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);

struct cpu_rmap *alloc_irq_cpu_rmap(unsigned int size);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
[[nodiscard]] int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);

#ifdef __cplusplus
}
#endif

static inline u16 cpu_rmap_lookup_index(struct cpu_rmap *rmap, unsigned int cpu) { return rmap->near[cpu].index; }

static inline void *cpu_rmap_lookup_obj(struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->obj[rmap->near[cpu].index];
}
