/*
 * The idle wait: WAIT through the rollback block of the exception entry,
 * so that a reschedule request raised by an interrupt between the flag
 * test and WAIT is seen before sleeping.  "nowait" leaves the CPU spinning
 * in the idle loop instead.  Relies on genex.S (__r4k_wait) and the
 * interrupt-flag helpers.
 */
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/printk.h>
#include <asm/idle.h>

extern "C" {

void (*cpu_wait)(void);
bool nowait;

void r4k_wait(void)
{
	local_irq_enable();
	__r4k_wait();
}

void check_wait(void)
{
	if (nowait) {
		printk("Wait instruction disabled.\n");
		return;
	}
	cpu_wait = r4k_wait;
}

void arch_cpu_idle(void)
{
	if (cpu_wait)
		cpu_wait();
	else
		local_irq_enable();
}

} // extern "C"

namespace {

int __init wait_disable(char *)
{
	nowait = true;
	return 1;
}
__setup("nowait", wait_disable);

} // namespace
