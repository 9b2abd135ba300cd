/*
 * The timekeeping core: the wall, monotonic, boot, TAI and raw clocks read
 * from the current clock source, the per-tick accumulation, setting the
 * time and switching clock sources.  Readers never lock and may run in
 * any context; writers hold the timekeeper lock with interrupts off.
 */
#pragma once

#include <vexor/ktime.h>
#include <vexor/time.h>
#include <vexor/types.h>

struct clocksource;
struct notifier;

#define KTIME_MAX static_cast<ktime_t>(0x7FFFFFFFFFFFFFFFll)
#define KTIME_SEC_MAX 9223372036ll

enum tk_offsets {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
};

static inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
	return ts->tv_sec >= 0 && ts->tv_sec < KTIME_SEC_MAX && ts->tv_nsec >= 0 &&
	       ts->tv_nsec < 1000000000;
}

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return secs * 1000000000ll + (s64)nsecs;
}

static inline ktime_t timespec64_to_ktime(struct timespec64 ts)
{
	return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec);
}

#ifdef __cplusplus
extern "C" {
#endif

unsigned long get_seconds(void);
struct timespec current_kernel_time(void);
struct timespec __current_kernel_time(void);
struct timespec64 get_monotonic_coarse64(void);
ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_raw(void);
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
ktime_t ktime_get_clocktai(void);
void ktime_get_ts64(struct timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
u32 ktime_get_resolution_ns(void);
[[nodiscard]] int __getnstimeofday64(struct timespec64 *ts);
void getnstimeofday64(struct timespec64 *ts);
void do_gettimeofday(struct timeval *tv);
void getrawmonotonic64(struct timespec64 *ts);
void getboottime64(struct timespec64 *ts);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);
s32 timekeeping_get_tai_offset(void);
int timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);

[[nodiscard]] int do_settimeofday64(const struct timespec64 *ts);
[[nodiscard]] int timekeeping_inject_offset(struct timespec *ts);
void timekeeping_set_tai_offset(s32 tai_offset);
int timekeeping_notify(struct clocksource *clock);
int pvclock_gtod_register_notifier(struct notifier *nb);
int pvclock_gtod_unregister_notifier(struct notifier *nb);

void do_timer(unsigned long ticks);
void update_wall_time(void);
void xtime_update(unsigned long ticks);

void timekeeping_init(void);
int timekeeping_suspend(void);
void timekeeping_resume(void);
void read_persistent_clock64(struct timespec64 *ts);
void read_boot_clock64(struct timespec64 *ts);
/* Set while suspended: the clocks stand still and the warning readers warn. */
extern int timekeeping_suspended;

#ifdef __cplusplus
}
#endif

