/*
 * The system's time sources on the SoC: the processor's Count/Compare pair
 * as each CPU's clock-event device, the 27 MHz wake-up timer as clock
 * source and persistent clock, and the measured counter frequency.  The
 * delay-loop calibration is in asm/delay.h.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/cpumask.h>
#include <vexor/clockchips.h>
#include <vexor/clocksource.h>
#include <vexor/irqreturn.h>

struct timespec;

#ifdef __cplusplus
extern "C" {
#endif

/* CP0 Count frequency in Hz, measured at boot; 0 until then. */
extern u32 mips_hpt_frequency;
/* Nominal CPU clock in kHz: twice the counter frequency. */
extern u32 vtrl_cpu_khz;

/* The timer's processor line, its Cause shift and the performance line (-1: shares the timer's). */
extern int cp0_compare_irq;
extern int cp0_compare_irq_shift;
extern int cp0_perfcount_irq;
extern int cp0_fdc_irq;
/* Performance-counter handler hook; the default handles nothing. */
extern int (*perf_irq)(void);

extern struct clock_event_device mips_clockevent_device[NR_CPUS];
extern struct clocksource clocksource_wktmr;

void time_init(void);
void plat_time_init(void);
[[nodiscard]] int r4k_clockevent_init(void);
/*
 * Sets Compare ticks counter cycles ahead of Count: 0, or -ETIME when Count
 * had already passed it (the CPU was held up between the two), in which
 * case the match is a whole counter wrap away.
 */
int c0_compare_set_ahead(u32 ticks);
int mips_next_event(unsigned long delta, struct clock_event_device *evt);
irqreturn_t c0_compare_interrupt(int irq, void *dev_id);
int c0_compare_int_pending(void);
int c0_compare_int_usable(void);
u64 wktmr_cs_read(struct clocksource *cs);
void read_persistent_clock(struct timespec *ts);

#ifdef __cplusplus
}
#endif
