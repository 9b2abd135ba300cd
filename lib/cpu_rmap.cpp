/*
 * CPU reverse maps and their interrupt glue.  An update first forgets the
 * distance of every online CPU that had this object as its nearest, sets
 * distance 0 for the CPUs of the new affinity, then lets every CPU it
 * touched take the nearest object of a neighbour: a sibling thread at
 * distance 1, a CPU of the same core at 2, any online CPU at 3.
 *
 * Relies on the allocators, the topology masks of the SMP code and the
 * interrupt layer's affinity notifiers.
 */
#include <vexor/cpu_rmap.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/interrupt.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <asm/smp.h>

namespace {

/* Takes the first neighbour's object that is at most dist away, if the CPU has nothing nearer. */
bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu, const struct cpumask *mask, u16 dist)
{
	unsigned int neigh;
	for_each_cpu(neigh, mask) {
		if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
			rmap->near[cpu].index = rmap->near[neigh].index;
			rmap->near[cpu].dist = dist;
			return true;
		}
	}
	return false;
}

struct irq_glue {
	struct irq_affinity_notify notify;
	struct cpu_rmap *rmap;
	u16 index;
};

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const struct cpumask *mask)
{
	struct irq_glue *glue = container_of(notify, struct irq_glue, notify);
	int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
	if (rc)
		printk(KERN_WARNING "irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(unsigned int *refcount)
{
	struct irq_glue *glue = container_of(refcount, struct irq_glue, notify.refcount);
	cpu_rmap_put(glue->rmap);
	kfree(glue);
}

} // namespace

extern "C" {

/* A map of size objects (above 0xffff: none); CPUs start on a rota at infinite distance. */
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	if (size > 0xffff)
		return nullptr;
	size_t obj_offset = sizeof(struct cpu_rmap) + nr_cpu_ids * sizeof(cpu_rmap::near[0]);
	obj_offset = (obj_offset + sizeof(void *) - 1) & ~(sizeof(void *) - 1);
	auto *rmap = static_cast<struct cpu_rmap *>(kzalloc(obj_offset + size * sizeof(void *), flags));
	if (!rmap)
		return nullptr;
	atomic_set(&rmap->refcount, 1);
	rmap->obj = reinterpret_cast<void **>(reinterpret_cast<char *>(rmap) + obj_offset);
	/*
	 * Nothing is known of where the objects are: every possible CPU (a
	 * hot-plugged one too) gets one on a rota, at infinite distance so
	 * that any known one wins.  An empty map points every CPU at index 0,
	 * which no object can take.
	 */
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rmap->near[cpu].index = static_cast<u16>(size ? cpu % size : 0);
		rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
	}
	rmap->size = static_cast<u16>(size);
	return rmap;
}

int cpu_rmap_put(struct cpu_rmap *rmap)
{
	if (!atomic_dec_and_test(&rmap->refcount))
		return 0;
	kfree(rmap);
	return 1;
}

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
	BUG_ON(rmap->used >= rmap->size);
	u16 index = rmap->used++;
	rmap->obj[index] = obj;
	return index;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
	struct cpumask update_mask;
	unsigned int cpu;
	cpumask_clear(&update_mask);

	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, &update_mask);
		}
	}
	for_each_cpu(cpu, affinity) {
		rmap->near[cpu].index = index;
		rmap->near[cpu].dist = 0;
		cpumask_or(&update_mask, &update_mask, cpu_online_mask);
	}
	for_each_cpu(cpu, &update_mask) {
		if (cpu_rmap_copy_neigh(rmap, cpu, &cpu_sibling_map[cpu], 1))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, &cpu_core_map[cpu], 2))
			continue;
		cpu_rmap_copy_neigh(rmap, cpu, cpu_online_mask, 3);
	}
	return 0;
}

struct cpu_rmap *alloc_irq_cpu_rmap(unsigned int size)
{
	return alloc_cpu_rmap(size, GFP_KERNEL);
}

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
	if (!rmap)
		return;
	for (u16 index = 0; index < rmap->used; index++) {
		auto *glue = static_cast<struct irq_glue *>(rmap->obj[index]);
		irq_set_affinity_notifier(glue->notify.irq, nullptr);
	}
	cpu_rmap_put(rmap);
}

/*
 * Adds an interrupt's glue as the next object.  When the notifier cannot
 * be registered the glue is taken out of the map again before it is freed,
 * so that free_irq_cpu_rmap never meets it.
 */
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
	auto *glue = static_cast<struct irq_glue *>(kzalloc(sizeof(struct irq_glue), GFP_KERNEL));
	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	atomic_inc(&rmap->refcount);
	glue->index = static_cast<u16>(cpu_rmap_add(rmap, glue));
	int rc = irq_set_affinity_notifier(static_cast<unsigned int>(irq), &glue->notify);
	if (rc) {
		rmap->obj[glue->index] = nullptr;
		rmap->used--;
		cpu_rmap_put(glue->rmap);
		kfree(glue);
	}
	return rc;
}

} // extern "C"
