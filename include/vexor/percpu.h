/*
 * Per-CPU variables: one copy per possible CPU.  Static ones are defined
 * into the .data..percpu section of the image, which serves as the
 * template copied into every CPU's unit at start-up; dynamic ones come
 * from __alloc_percpu.  A per-CPU pointer is the address the variable
 * would have in the template; CPU c's copy lies __per_cpu_offset[c]
 * bytes further.  Relies on raw_smp_processor_id (vexor/smp.h) and the
 * local interrupt mask for the interrupt-safe this_cpu_* operations.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/cpumask.h>
#include <vexor/gfp.h>
#include <vexor/irqflags.h>
#include <vexor/preempt.h>
#include <vexor/smp.h>
#include <vexor/types.h>

/* Smallest unit and smallest dynamic area of the first chunk. */
#define PCPU_MIN_UNIT_SIZE         (32 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE  (12 << 10)
#define PERCPU_MODULE_RESERVE      (8 << 10)
#define PERCPU_DYNAMIC_RESERVE     (20 << 10)

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned long __per_cpu_offset[NR_CPUS];
extern void *pcpu_base_addr;
extern char __per_cpu_start[], __per_cpu_end[];

void setup_per_cpu_areas(void);
void percpu_init_late(void);

void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_reserved_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);

#ifdef __cplusplus
}
#endif

/* Host tests copy their per-CPU variables from a section the linker brackets (tests/host). */
#if defined(VEXOR_HOST_TEST)
#define PER_CPU_SECTION "vexor_percpu"
#else
#define PER_CPU_SECTION ".data..percpu"
#endif

#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __section(PER_CPU_SECTION) __typeof__(type) name

#define SHIFT_PERCPU_PTR(ptr, offset) \
	((__typeof__(ptr))(reinterpret_cast<unsigned long>(ptr) + (offset)))
#define per_cpu_offset(cpu) (__per_cpu_offset[(cpu)])
#define per_cpu_ptr(ptr, cpu) SHIFT_PERCPU_PTR((ptr), per_cpu_offset(cpu))
#define raw_cpu_ptr(ptr) per_cpu_ptr((ptr), raw_smp_processor_id())
#define this_cpu_ptr(ptr) raw_cpu_ptr(ptr)
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))

#define get_cpu_var(var) (*({ preempt_disable(); this_cpu_ptr(&(var)); }))
#define put_cpu_var(var) preempt_enable()

#define alloc_percpu(type) \
	static_cast<type *>(__alloc_percpu(sizeof(type), alignof(type)))
#define alloc_percpu_gfp(type, gfp) \
	static_cast<type *>(__alloc_percpu_gfp(sizeof(type), alignof(type), (gfp)))

/*
 * raw_cpu_*: plain access to this CPU's copy; the caller keeps the task
 * on the CPU and interrupts away from the variable.  __this_cpu_* are
 * the same here.  this_cpu_*: the access is a unit against interrupts on
 * this CPU, so it may be used from any context on variables that
 * interrupt handlers also change.
 */
#define raw_cpu_read(pcp) (*raw_cpu_ptr(&(pcp)))
#define raw_cpu_write(pcp, val) ((void)(*raw_cpu_ptr(&(pcp)) = (val)))
#define raw_cpu_add(pcp, val) ((void)(*raw_cpu_ptr(&(pcp)) += (val)))
#define raw_cpu_sub(pcp, val) raw_cpu_add((pcp), -(val))
#define raw_cpu_inc(pcp) raw_cpu_add((pcp), 1)
#define raw_cpu_dec(pcp) raw_cpu_sub((pcp), 1)
#define raw_cpu_and(pcp, val) ((void)(*raw_cpu_ptr(&(pcp)) &= (val)))
#define raw_cpu_or(pcp, val) ((void)(*raw_cpu_ptr(&(pcp)) |= (val)))
#define raw_cpu_add_return(pcp, val) (*raw_cpu_ptr(&(pcp)) += (val))
#define raw_cpu_sub_return(pcp, val) raw_cpu_add_return((pcp), -(val))
#define raw_cpu_inc_return(pcp) raw_cpu_add_return((pcp), 1)
#define raw_cpu_dec_return(pcp) raw_cpu_add_return((pcp), -1)
#define raw_cpu_xchg(pcp, nval) ({                                  \
	__typeof__(pcp) *__p = raw_cpu_ptr(&(pcp));                 \
	__typeof__(pcp) __old = *__p;                               \
	*__p = (nval);                                              \
	__old;                                                      \
})
#define raw_cpu_cmpxchg(pcp, oval, nval) ({                         \
	__typeof__(pcp) *__p = raw_cpu_ptr(&(pcp));                 \
	__typeof__(pcp) __old = *__p;                               \
	if (__old == (oval))                                        \
		*__p = (nval);                                      \
	__old;                                                      \
})

#define __this_cpu_read(pcp) raw_cpu_read(pcp)
#define __this_cpu_write(pcp, val) raw_cpu_write(pcp, val)
#define __this_cpu_add(pcp, val) raw_cpu_add(pcp, val)
#define __this_cpu_sub(pcp, val) raw_cpu_sub(pcp, val)
#define __this_cpu_inc(pcp) raw_cpu_inc(pcp)
#define __this_cpu_dec(pcp) raw_cpu_dec(pcp)
#define __this_cpu_and(pcp, val) raw_cpu_and(pcp, val)
#define __this_cpu_or(pcp, val) raw_cpu_or(pcp, val)
#define __this_cpu_add_return(pcp, val) raw_cpu_add_return(pcp, val)
#define __this_cpu_sub_return(pcp, val) raw_cpu_sub_return(pcp, val)
#define __this_cpu_inc_return(pcp) raw_cpu_inc_return(pcp)
#define __this_cpu_dec_return(pcp) raw_cpu_dec_return(pcp)
#define __this_cpu_xchg(pcp, nval) raw_cpu_xchg(pcp, nval)
#define __this_cpu_cmpxchg(pcp, oval, nval) raw_cpu_cmpxchg(pcp, oval, nval)

/* Runs one raw operation with local interrupts off and yields its value. */
#define __pcpu_irqsafe(expr) ({                                     \
	unsigned long __pcpu_flags;                                 \
	local_irq_save(__pcpu_flags);                               \
	auto __pcpu_ret = (expr);                                   \
	local_irq_restore(__pcpu_flags);                            \
	__pcpu_ret;                                                 \
})
#define __pcpu_irqsafe_void(stmt) do {                              \
	unsigned long __pcpu_flags;                                 \
	local_irq_save(__pcpu_flags);                               \
	stmt;                                                       \
	local_irq_restore(__pcpu_flags);                            \
} while (0)

#define this_cpu_read(pcp) __pcpu_irqsafe(raw_cpu_read(pcp))
#define this_cpu_write(pcp, val) __pcpu_irqsafe_void(raw_cpu_write(pcp, val))
#define this_cpu_add(pcp, val) __pcpu_irqsafe_void(raw_cpu_add(pcp, val))
#define this_cpu_sub(pcp, val) __pcpu_irqsafe_void(raw_cpu_sub(pcp, val))
#define this_cpu_inc(pcp) __pcpu_irqsafe_void(raw_cpu_inc(pcp))
#define this_cpu_dec(pcp) __pcpu_irqsafe_void(raw_cpu_dec(pcp))
#define this_cpu_and(pcp, val) __pcpu_irqsafe_void(raw_cpu_and(pcp, val))
#define this_cpu_or(pcp, val) __pcpu_irqsafe_void(raw_cpu_or(pcp, val))
#define this_cpu_add_return(pcp, val) __pcpu_irqsafe(raw_cpu_add_return(pcp, val))
#define this_cpu_sub_return(pcp, val) __pcpu_irqsafe(raw_cpu_sub_return(pcp, val))
#define this_cpu_inc_return(pcp) __pcpu_irqsafe(raw_cpu_inc_return(pcp))
#define this_cpu_dec_return(pcp) __pcpu_irqsafe(raw_cpu_dec_return(pcp))
#define this_cpu_xchg(pcp, nval) __pcpu_irqsafe(raw_cpu_xchg(pcp, nval))
#define this_cpu_cmpxchg(pcp, oval, nval) __pcpu_irqsafe(raw_cpu_cmpxchg(pcp, oval, nval))
