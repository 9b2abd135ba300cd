/*
 * Local-global locks of vexor/lglock.h: a ticket lock per CPU, taken one at
 * a time locally or all together globally, always in increasing CPU order.
 */
#include <vexor/lglock.h>
#include <vexor/bug.h>
#include <vexor/cpumask.h>

namespace {

arch_spinlock_t *cpu_lock(struct lglock *lg, int cpu)
{
	return per_cpu_ptr(lg->lock, cpu);
}

} // namespace

extern "C" {

/* Nothing to set up: DEFINE_LGLOCK gave the lock its class. */
void lg_lock_init(struct lglock *lg, const char *name)
{
	(void)lg;
	(void)name;
}

void lg_local_lock(struct lglock *lg)
	__no_thread_safety_because("the primitive: per-CPU ticket locks taken by the processor's operations")
{
	lockdep_acquire(lg, 0);
	arch_spin_lock(this_cpu_ptr(lg->lock));
}

void lg_local_unlock(struct lglock *lg)
	__no_thread_safety_because("the primitive: per-CPU ticket locks taken by the processor's operations")
{
	lockdep_release_ip(lg, _RET_IP_);
	arch_spin_unlock(this_cpu_ptr(lg->lock));
}

void lg_local_lock_cpu(struct lglock *lg, int cpu)
	__no_thread_safety_because("the primitive: per-CPU ticket locks taken by the processor's operations")
{
	lockdep_acquire(lg, 0);
	arch_spin_lock(cpu_lock(lg, cpu));
}

void lg_local_unlock_cpu(struct lglock *lg, int cpu)
	__no_thread_safety_because("the primitive: per-CPU ticket locks taken by the processor's operations")
{
	lockdep_release_ip(lg, _RET_IP_);
	arch_spin_unlock(cpu_lock(lg, cpu));
}

void lg_double_lock(struct lglock *lg, int cpu1, int cpu2)
	__no_thread_safety_because("the primitive: per-CPU ticket locks taken by the processor's operations")
{
	BUG_ON(cpu1 == cpu2);
	if (cpu2 < cpu1) {
		int t = cpu1;
		cpu1 = cpu2;
		cpu2 = t;
	}
	lockdep_acquire(lg, 0);
	arch_spin_lock(cpu_lock(lg, cpu1));
	arch_spin_lock(cpu_lock(lg, cpu2));
}

void lg_double_unlock(struct lglock *lg, int cpu1, int cpu2)
	__no_thread_safety_because("the primitive: per-CPU ticket locks taken by the processor's operations")
{
	lockdep_release_ip(lg, _RET_IP_);
	arch_spin_unlock(cpu_lock(lg, cpu1));
	arch_spin_unlock(cpu_lock(lg, cpu2));
}

void lg_global_lock(struct lglock *lg)
	__no_thread_safety_because("the primitive: per-CPU ticket locks taken by the processor's operations")
{
	int cpu;
	lockdep_acquire(lg, 0);
	for_each_possible_cpu(cpu)
		arch_spin_lock(cpu_lock(lg, cpu));
}

void lg_global_unlock(struct lglock *lg)
	__no_thread_safety_because("the primitive: per-CPU ticket locks taken by the processor's operations")
{
	lockdep_release_ip(lg, _RET_IP_);
	int cpu;
	for_each_possible_cpu(cpu)
		arch_spin_unlock(cpu_lock(lg, cpu));
}

} // extern "C"
