/*
 * Cold-boot standby, the halt and power-off path of the SoC: the always-on
 * controller switches the chip off and it comes back through a full boot
 * (on the wake-up timer's alarm when flag bit 0 asks for one, or on any
 * armed wake-up source).  With the halt mode off nothing is touched and
 * the caller just stops.  Also the handshake that every power-down
 * request to the always-on controller is preceded by.
 *
 * The emulator board starts with the halt mode on: there the power-down
 * is what ends the emulator, and a test run must end with its status.
 */
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/vtrlstb.h>

extern "C" {

int vtrl_pm_standby_flags;
int vtrl_pm_standby_timeout;
#ifdef CONFIG_BOARD_EMU
int vtrl_pm_halt_mode = 1;
#else
int vtrl_pm_halt_mode;
#endif

}

namespace {

constexpr unsigned long aon_ctrl = 0x10408000;
constexpr unsigned long aon_pm_request = aon_ctrl + 0x04;
constexpr unsigned long aon_pm_mask = aon_ctrl + 0x10;
constexpr unsigned long aon_handshake_a = aon_ctrl + 0x88;
constexpr unsigned long aon_handshake_b = aon_ctrl + 0x8C;
constexpr unsigned long aon_scratch0 = aon_ctrl + 0x200;

constexpr unsigned int wake_irq = 51;       /* the always-on block's wake-up line */
constexpr u32 pm_cold_boot_request = 0x1A;  /* bit 0 set: go */

void write_back(u32 v, unsigned long reg)
{
	vtrl_writel(v, reg);
	(void)vtrl_readl(reg);
}

void pm_request(u32 code)
{
	write_back(0xFFFF, aon_pm_mask);
	write_back(0, aon_pm_request);
	write_back(code, aon_pm_request);
	write_back(code | 1u, aon_pm_request);
}

} // namespace

extern "C" void vtrl_pm_handshake(void)
{
	write_back(vtrl_readl(aon_handshake_b) & ~1u, aon_handshake_b);
	write_back(vtrl_readl(aon_handshake_a) & ~1u, aon_handshake_a);
	write_back(vtrl_readl(aon_handshake_a) | 1u, aon_handshake_a);
	for (int i = 0; i < 10; i++)
		udelay(1000);
}

extern "C" void vtrl_pm_s3_cold_boot(void)
{
	if (!vtrl_pm_halt_mode)
		return;
	vtrl_irq_standby_enter(wake_irq);
	vtrl_pm_wakeup_enable();
	if (vtrl_pm_standby_flags & 0x01)
		vtrl_pm_set_alarm(vtrl_pm_standby_timeout ? vtrl_pm_standby_timeout : 3);
	vtrl_pm_handshake();
	write_back(0, aon_scratch0);
	pm_request(pm_cold_boot_request);
	__asm__ __volatile__(".set push\n.set mips32r2\nwait\n.set pop" ::: "memory");
}
