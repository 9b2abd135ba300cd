/*
 * Hardware watch registers: up to eight WatchLo/WatchHi pairs (CP0 18 and
 * 19, select n) that raise the watch exception on a fetch, load or store
 * of a watched address.  The probe finds how many pairs exist and which
 * enable and mask bits they implement; a task may use up to four.  The
 * counts come from the running CPU's cpu_data record.
 */
#include "cpu-probe.h"
#include <vexor/bug.h>
#include <asm/mipsregs.h>

namespace {

constexpr unsigned int WATCHLO = 18, WATCHHI = 19;

const cpuinfo_mips *this_cpu_data()
{
	return &cpu_data[read_c0_ebase() & 1];
}

} // namespace

extern "C" void __mips_probe_watch_registers(struct cpuinfo_mips *c, const struct cp0_access *hw)
{
	u32 hi = 0;
	for (unsigned int n = 0; n < MIPS_WATCH_USABLE; n++) {
		/* The enables that stick are the ones this pair implements. */
		hw->write(WATCHLO, n, MIPS_WATCHLO_IRW);
		u32 lo = hw->read(WATCHLO, n);
		hw->write(WATCHLO, n, 0);
		c->watch_reg_count = n + 1;
		c->watch_reg_use_cnt = n + 1;
		hw->write(WATCHHI, n, hw->read(WATCHHI, n) | MIPS_WATCHHI_MASK);
		hi = hw->read(WATCHHI, n);
		c->watch_reg_masks[n] = (u16)((lo & MIPS_WATCHLO_IRW) | (hi & MIPS_WATCHHI_MASK));
		if (!(hi & MIPS_WATCHHI_M))
			return;
	}
	/* Pairs beyond the fourth are counted (so they get cleared) but not used. */
	if (!(hw->read(WATCHHI, 4) & MIPS_WATCHHI_M))
		c->watch_reg_count = 5;
	else if (!(hw->read(WATCHHI, 5) & MIPS_WATCHHI_M))
		c->watch_reg_count = 6;
	else if (hw->read(WATCHHI, 6) & MIPS_WATCHHI_M)
		c->watch_reg_count = 8;
	else
		c->watch_reg_count = 7;
}

extern "C" void __mips_install_watch_registers(const struct cpuinfo_mips *c,
					       const struct mips3264_watch_reg_state *w,
					       const struct cp0_access *hw)
{
	unsigned int use = c->watch_reg_use_cnt;
	BUG_ON(use < 1 || use > MIPS_WATCH_USABLE);
	/* G: any address space; status bits written as 1 clear what is pending. */
	for (unsigned int n = use; n-- > 0;) {
		hw->write(WATCHLO, n, w->watchlo[n]);
		hw->write(WATCHHI, n, w->watchhi[n] | MIPS_WATCHHI_G | MIPS_WATCHHI_IRW);
	}
}

extern "C" void __mips_read_watch_registers(const struct cpuinfo_mips *c,
					    struct mips3264_watch_reg_state *w,
					    const struct cp0_access *hw)
{
	unsigned int use = c->watch_reg_use_cnt;
	BUG_ON(use < 1 || use > MIPS_WATCH_USABLE);
	for (unsigned int n = use; n-- > 0;)
		w->watchhi[n] = (u16)(hw->read(WATCHHI, n) & (MIPS_WATCHHI_MASK | MIPS_WATCHHI_IRW));
	/* A core that reports no status: the only watch point is what fired. */
	if (use == 1 && !(w->watchhi[0] & MIPS_WATCHHI_IRW))
		w->watchhi[0] |= (u16)(w->watchlo[0] & MIPS_WATCHLO_IRW);
}

extern "C" void __mips_clear_watch_registers(const struct cpuinfo_mips *c, const struct cp0_access *hw)
{
	unsigned int count = c->watch_reg_count;
	BUG_ON(count < 1 || count > 8);
	for (unsigned int n = count; n-- > 0;)
		hw->write(WATCHLO, n, 0);
}

extern "C" void mips_probe_watch_registers(struct cpuinfo_mips *c)
{
	__mips_probe_watch_registers(c, &cp0_hw);
}

extern "C" void mips_install_watch_registers(const struct mips3264_watch_reg_state *w)
{
	__mips_install_watch_registers(this_cpu_data(), w, &cp0_hw);
}

extern "C" void mips_read_watch_registers(struct mips3264_watch_reg_state *w)
{
	__mips_read_watch_registers(this_cpu_data(), w, &cp0_hw);
}

extern "C" void mips_clear_watch_registers(void)
{
	__mips_clear_watch_registers(this_cpu_data(), &cp0_hw);
}
