/*
 * The last step of every restart, halt and power-off sequence: the board's
 * hook, then the other CPU is stopped.  A restart that comes back also
 * tries the generic restart handlers and, after a second, gives up with
 * the machine halted.  None of these returns.
 */
#include <asm/reboot.h>
#include <asm/smp.h>
#include <asm/delay.h>
#include <vexor/irqflags.h>
#include <vexor/printk.h>
#include <vexor/reboot.h>
#include <vexor/smp.h>

extern "C" {

void (*_machine_restart)(char *command);
void (*_machine_halt)(void);
void (*pm_power_off)(void);

}

namespace {

[[noreturn]] void stop_here()
{
	local_irq_disable();
	for (;;)
		;
}

} // namespace

extern "C" void machine_restart(char *command)
{
	if (_machine_restart)
		_machine_restart(command);
	smp_send_stop();
	do_kernel_restart(command);
	for (int i = 0; i < 1000; i++)
		udelay(1000);
	pr_emerg("Reboot failed -- System halted\n");
	stop_here();
}

extern "C" void machine_halt(void)
{
	if (_machine_halt)
		_machine_halt();
	smp_send_stop();
	stop_here();
}

extern "C" void machine_power_off(void)
{
	if (pm_power_off)
		pm_power_off();
	smp_send_stop();
	stop_here();
}
