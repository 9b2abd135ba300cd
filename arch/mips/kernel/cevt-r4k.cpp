/*
 * The processor's Count/Compare timer as each CPU's clock-event device
 * "MIPS": one-shot programming, the timer interrupt handler and the
 * self-test that decides whether the timer can be used.  Relies on the
 * counter frequency measured by the platform (asm/time.h), the tick
 * correction of the CPU clock divider and the generic interrupt layer for
 * the per-CPU timer line.
 */
#include <asm/time.h>
#include <asm/irq.h>
#include <asm/vtrlstb_cpu.h>
#include <asm/vmips.h>
#include <asm/mipsregs.h>
#include <asm/cpu-info.h>
#include <vexor/interrupt.h>
#include <vexor/errno.h>
#include <vexor/printk.h>
#include <vexor/smp.h>
#include <vexor/tick.h>
#include <vexor/timekeeping.h>

namespace {

int null_perf_irq()
{
	return 0;
}

void mips_set_clock_mode(enum clock_event_mode, struct clock_event_device *)
{
}

void mips_event_handler(struct clock_event_device *)
{
}

constinit irqaction c0_compare_irqaction = {
	.handler = c0_compare_interrupt,
	.dev_id = nullptr,
	.percpu_dev_id = nullptr,
	.next = nullptr,
	.thread_fn = nullptr,
	.thread = nullptr,
	.irq = 0,
	.flags = IRQ_REQ_SHARED | IRQ_REQ_PERCPU | IRQ_REQ_TIMER | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD,
	.thread_flags = 0,
	.thread_mask = 0,
	.name = "timer",
	.dir = nullptr,
};

bool cp0_timer_irq_installed;

/* Each device serves its own CPU alone. */
struct cpumask cpu_alone[NR_CPUS];

const cpuinfo_mips &this_cpu_data()
{
	unsigned int cpu = smp_processor_id();
	return cpu_data[cpu < NR_CPU_DATA ? cpu : 0];
}

bool cpu_is_r2_or_later()
{
	return this_cpu_data().isa_level & MIPS_CPU_ISA_R2_R6;
}

/* Writing Compare clears the pending timer interrupt. */
void ack_timer()
{
	write_c0_compare(read_c0_count());
	ehb();
}

/* Polls up to 50 counter cycles after `from` until the pending flag equals `want`. */
bool wait_pending(u32 from, bool want)
{
	while ((s32)(read_c0_count() - from) < 50)
		if ((c0_compare_int_pending() != 0) == want)
			return true;
	return (c0_compare_int_pending() != 0) == want;
}

} // namespace

extern "C" {

int cp0_compare_irq = 7;
int cp0_compare_irq_shift = 7;
int cp0_perfcount_irq = -1;
int cp0_fdc_irq = -1;
int (*perf_irq)(void) = null_perf_irq;

struct clock_event_device mips_clockevent_device[NR_CPUS];

int c0_compare_set_ahead(u32 ticks)
{
	u32 target = read_c0_count() + ticks;
	write_c0_compare(target);
	ehb();
#ifdef CONFIG_BOARD_EMU
	emu_timer_armed(target, ticks);
#endif
	return (s32)(read_c0_count() - target) >= 0 ? -ETIME : 0;
}

int mips_next_event(unsigned long delta, struct clock_event_device *)
{
	return c0_compare_set_ahead(vtrl_fixup_ticks((u32)delta));
}

irqreturn_t c0_compare_interrupt(int, void *)
{
#ifdef CONFIG_BOARD_EMU
	emu_ipi_watch(smp_processor_id());   /* every timer event, a tickless idle CPU's too */
	if (emu_idle_look_taken(smp_processor_id()))
		return IRQ_CLAIMED;   /* an idle CPU's early look, no event */
#endif
	bool r2 = cpu_is_r2_or_later();

	if (cp0_perfcount_irq < 0 && perf_irq() == IRQ_CLAIMED && !r2)
		return IRQ_CLAIMED;

	if (!r2 || (read_c0_cause() & CAUSEF_TI)) {
		write_c0_compare(read_c0_compare());
#ifdef CONFIG_BOARD_EMU
		emu_timer_answered();
#endif
		clock_event_device *cd = &mips_clockevent_device[smp_processor_id()];
		cd->event_handler(cd);
		return IRQ_CLAIMED;
	}
	return IRQ_UNHANDLED;
}

int c0_compare_int_pending(void)
{
	return (read_c0_cause() >> cp0_compare_irq_shift) & 0x100;
}

int c0_compare_int_usable(void)
{
	if (c0_compare_int_pending()) {
		ack_timer();
		if (!wait_pending(read_c0_count(), false))
			return 0;
	}

	u32 delta = 0x10;
	u32 compare = 0;
	for (int i = 0; i < 19; i++) {
		compare = read_c0_count() + delta;
		write_c0_compare(compare);
		ehb();
		if ((s32)(read_c0_count() - compare) < 0)
			break;
		delta <<= 1;
	}

	while ((s32)(read_c0_count() - compare) <= 0)
		;

	if (!wait_pending(compare, true))
		return 0;

	ack_timer();
	return wait_pending(read_c0_count(), false) ? 1 : 0;
}

int r4k_clockevent_init(void)
{
	unsigned int cpu = smp_processor_id();

	if (!(this_cpu_data().options & MIPS_CPU_COUNTER) || !mips_hpt_frequency)
		return -ENXIO;
	if (!c0_compare_int_usable())
		return -ENXIO;

	int irq = MIPS_CPU_IRQ_BASE + cp0_compare_irq;

	clock_event_device *cd = &mips_clockevent_device[cpu];
	cd->name = "MIPS";
	cd->features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU;
	clocks_calc_mult_shift(&cd->mult, &cd->shift, 1000000000u, mips_hpt_frequency, 4);
	cd->max_delta_ns = clockevent_delta2ns(0x7fffffff, cd);
	cd->min_delta_ns = clockevent_delta2ns(0x300, cd);
	cd->rating = 300;
	cd->irq = irq;
	cpumask_clear(&cpu_alone[cpu]);
	cpumask_set_cpu(cpu, &cpu_alone[cpu]);
	cd->cpus = &cpu_alone[cpu];
	cd->set_next_event = mips_next_event;
	cd->set_mode = mips_set_clock_mode;
	cd->event_handler = mips_event_handler;
	clockevents_register_device(cd);

	if (cp0_timer_irq_installed)
		return 0;
	int ret = setup_irq(irq, &c0_compare_irqaction);
	if (ret) {
		pr_err("cevt-r4k: cannot install the timer interrupt %d: %d\n", irq, ret);
		return ret;
	}
	cp0_timer_irq_installed = true;
	return 0;
}

} // extern "C"
