/*
 * The board's restart and halt hooks.  Restart stops the other CPU and
 * resets the chip through the reset block (the enable bit first, then the
 * reset itself); halt and power-off enter the cold-boot standby, which
 * returns at once when the halt mode is off, and then wait with
 * interrupts off for the chip to go.
 */
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/smp.h>
#include <asm/vtrlstb.h>
#include <vexor/irqflags.h>

namespace {

constexpr unsigned long reset_enable = 0x10404304;
constexpr unsigned long reset_request = 0x10404308;

void set_bit0(unsigned long reg)
{
	vtrl_writel(vtrl_readl(reg) | 1u, reg);
	(void)vtrl_readl(reg);
}

} // namespace

extern "C" void vtrl_machine_restart(void)
{
	smp_send_stop();
	udelay(10);
	set_bit0(reset_enable);
	set_bit0(reset_request);
	for (;;)
		;
}

extern "C" void vtrl_machine_halt(void)
{
	vtrl_pm_s3_cold_boot();
	local_irq_disable();
	for (;;)
		;
}
