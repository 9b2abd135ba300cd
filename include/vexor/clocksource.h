/*
 * Clock sources: free-running counters that timekeeping reads to measure
 * elapsed time, registered with their frequency.  The framework keeps them
 * ordered by rating, computes their conversion factors and limits, and
 * hands the best one to timekeeping once booting has got far enough.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/types.h>

struct module;

#define CLOCK_SOURCE_IS_CONTINUOUS    0x01
#define CLOCK_SOURCE_VALID_FOR_HRES   0x20
#define CLOCK_SOURCE_SUSPEND_NONSTOP  0x80
#define CLOCKSOURCE_MASK(bits) ((bits) >= 64 ? ~0ULL : (1ULL << ((bits) & 63)) - 1)

struct clocksource {
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	u64 max_cycles;
	const char *name;
	struct list_head list;
	int rating;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	u32 flags;
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	struct module *owner;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct clocksource clocksource_jiffies;
/* The source chosen last (under the framework's mutex). */
extern struct clocksource *curr_clocksource;

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
[[nodiscard]] int clocksource_unregister(struct clocksource *cs);
void clocksource_change_rating(struct clocksource *cs, int rating);
void clocksource_suspend(void);
void clocksource_resume(void);
struct clocksource *clocksource_default_clock(void);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);
int register_refined_jiffies(long cycles_per_second);
/* mult/shift converting counts at `from` Hz into units at `to` Hz, accurate for maxsec seconds. */
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);

#ifdef __cplusplus
}
#endif

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
	return __clocksource_register_scale(cs, 1, hz);
}

static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}

static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
	return (s64)((cycles * mult) >> shift);
}
