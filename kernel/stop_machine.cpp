/*
 * stop_machine before the per-CPU stopper threads exist: fn runs at once
 * on this CPU with interrupts off.  With a second CPU online that CPU is
 * not held still, which is reported once.  The stopper threads and the
 * multi-CPU stop are not built yet.
 */
#include <vexor/stop_machine.h>

#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/irqflags.h>

extern "C" int stop_machine(int (*fn)(void *data), void *data, const struct cpumask *cpus)
{
	WARN_ON_ONCE(num_online_cpus() > 1);
	unsigned long flags;
	local_irq_save(flags);
	int ret = fn(data);
	local_irq_restore(flags);
	return ret;
}
