/*
 * Per-CPU variables: one copy per possible CPU in the per-CPU areas,
 * reached by adding the CPU's area offset to the address of the variable.
 * FIXME: the interface only, for code written ahead of the per-CPU areas;
 * nothing that uses it is linked until setup_per_cpu_areas exists.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/cpumask.h>
#include <vexor/smp.h>

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned long __per_cpu_offset[NR_CPUS];

#ifdef __cplusplus
}
#endif

#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __section(".data..percpu") __typeof__(type) name

#define SHIFT_PERCPU_PTR(ptr, offset) \
	((__typeof__(ptr))(reinterpret_cast<unsigned long>(ptr) + (offset)))
#define per_cpu_ptr(ptr, cpu) SHIFT_PERCPU_PTR((ptr), __per_cpu_offset[(cpu)])
#define this_cpu_ptr(ptr) per_cpu_ptr((ptr), raw_smp_processor_id())
