/*
 * The NTP discipline's kernel half: computes how long each tick should be
 * (nanoseconds << 32) from the user tick length, the frequency correction
 * and the remaining phase and adjtime offsets, and once a second runs the
 * leap-second state machine and grows the maximum error.  The caller (the
 * timekeeping core) holds the timekeeper lock with interrupts off.
 */
#include <vexor/timex.h>

#ifndef VEXOR_HOST_TEST
#include <vexor/capability.h>
#include <vexor/errno.h>
#include <vexor/timekeeping.h>
#include <vexor/workqueue.h>
#include <uapi/time.h>
#include <uapi/timex.h>
#endif
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/math64.h>
#include <vexor/printk.h>
#include <vexor/jiffies.h>

namespace {

constexpr s64 ktime_max = 0x7FFFFFFFFFFFFFFFll;
constexpr s64 nsec_per_usec = 1000;
constexpr long maxerror_limit = 16000000; /* us: the phase limit */
constexpr long maxfreq_growth = 500;	    /* us of error growth per second */
constexpr long adjtime_slew = 500;	    /* us slewed per second */
constexpr int ntp_interval_freq = HZ;
constexpr u32 secs_per_day = 86400;
#ifndef VEXOR_HOST_TEST
constexpr s64 max_phase = 500000000;	/* ns */
constexpr s64 max_freq_scaled = 500000ll << 32;	/* 500 ppm, ns/s << 32 */
constexpr long min_sec = 256;		/* FLL below this interval is not used */
constexpr long max_sec = 2048;		/* above it FLL is used without STA_FLL */
constexpr long max_tc = 10;
constexpr long shift_pll = 2;
constexpr int ntp_scale_shift = 32;
constexpr long max_tick_deviation = 10000 / 10;	/* +-10 % of 10000 us */
#endif

u64 tick_length;
u64 tick_length_base;
int time_state = TIME_OK;
int time_status = STA_UNSYNC;
s64 time_offset;
long time_constant = 2;
long time_maxerror = maxerror_limit;
long time_esterror = maxerror_limit;
s64 time_freq;
long time_adjust;
#ifndef VEXOR_HOST_TEST
long time_reftime;
#endif
s64 ntp_tick_adj;
s64 ntp_next_leap_sec = ktime_max;

/* Signed shift that rounds toward zero, as a division by 2^n would. */
s64 shift_toward_zero(s64 v, unsigned int n)
{
	return v < 0 ? -(s64)((u64)-v >> n) : (s64)((u64)v >> n);
}

void ntp_update_frequency()
{
	u64 second_length = (u64)(tick_usec * nsec_per_usec * USER_HZ) << 32;
	second_length += (u64)ntp_tick_adj;
	second_length += (u64)time_freq;

	tick_nsec = (unsigned long)(div_u64(second_length, ntp_interval_freq) >> 32);
	const u64 new_base = div_u64(second_length, ntp_interval_freq);

	/* Applied at once rather than at the next second. */
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

#ifndef VEXOR_HOST_TEST
s64 clamp_freq(s64 f)
{
	return f > max_freq_scaled ? max_freq_scaled : f < -max_freq_scaled ? -max_freq_scaled : f;
}

/* Division that rounds toward zero, for signed 64-bit values. */
s64 div_toward_zero(s64 v, s64 d)
{
	const bool neg = (v < 0) != (d < 0);
	const u64 q = div64_u64(v < 0 ? 0 - (u64)v : (u64)v, d < 0 ? 0 - (u64)d : (u64)d);
	return neg ? -(s64)q : (s64)q;
}

void ntp_update_offset(long offset_in)
{
	if (!(time_status & STA_PLL))
		return;
	s64 offset = (time_status & STA_NANO) ? (s64)offset_in : (s64)offset_in * nsec_per_usec;
	if (offset > max_phase)
		offset = max_phase;
	if (offset < -max_phase)
		offset = -max_phase;

	long secs = (long)get_seconds() - time_reftime;
	if (unlikely(time_status & STA_FREQHOLD))
		secs = 0;
	time_reftime = (long)get_seconds();

	s64 freq_adj = 0;
	time_status &= ~STA_MODE;
	if (secs >= min_sec && ((time_status & STA_FLL) || secs > max_sec)) {
		time_status |= STA_MODE;
		freq_adj = div_toward_zero((s64)((u64)offset << (ntp_scale_shift - 2)), secs);
	}
	if (secs > (1l << (shift_pll + 1 + time_constant)))
		secs = 1l << (shift_pll + 1 + time_constant);
	freq_adj += (s64)((u64)(offset * secs) << (ntp_scale_shift - 2 * (shift_pll + 2 + time_constant)));
	time_freq = clamp_freq(freq_adj + time_freq);
	time_offset = div_toward_zero((s64)((u64)offset << ntp_scale_shift), ntp_interval_freq);
}

void process_adj_status(const struct timex *txc)
{
	if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
		ntp_next_leap_sec = ktime_max;
	}
	if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
		time_reftime = (long)get_seconds();
	time_status &= 0xff00;
	time_status |= txc->status & ~0xff00;
}

void process_adjtimex_modes(const struct timex *txc, s32 *time_tai)
{
	if (txc->modes & ADJ_STATUS)
		process_adj_status(txc);
	if (txc->modes & ADJ_NANO)
		time_status |= STA_NANO;
	if (txc->modes & ADJ_MICRO)
		time_status &= ~STA_NANO;
	if (txc->modes & ADJ_FREQUENCY)
		time_freq = clamp_freq((s64)txc->freq * 65536000ll);
	if (txc->modes & ADJ_MAXERROR)
		time_maxerror = txc->maxerror;
	if (txc->modes & ADJ_ESTERROR)
		time_esterror = txc->esterror;
	if (txc->modes & ADJ_TIMECONST) {
		long c = txc->constant;
		if (!(time_status & STA_NANO))
			c += 4;
		time_constant = c < 0 ? 0 : c > max_tc ? max_tc : c;
	}
	if ((txc->modes & ADJ_TAI) && txc->constant > 0)
		*time_tai = txc->constant;
	if (txc->modes & ADJ_OFFSET)
		ntp_update_offset(txc->offset);
	if (txc->modes & ADJ_TICK)
		tick_usec = txc->tick;
	if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
		ntp_update_frequency();
}

struct delayed_work sync_cmos_work;

void sync_cmos_clock(struct work_item *);
#endif

int __init ntp_tick_adj_setup(char *str)
{
	long long v;
	int rc = kstrtoll(str, 0, &v);
	if (rc)
		return rc;
	ntp_tick_adj = (s64)((u64)v << 32);
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

} // namespace

extern "C" {

long tick_usec = 1000000 / USER_HZ;
unsigned long tick_nsec;

void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= STA_UNSYNC;
	time_maxerror = maxerror_limit;
	time_esterror = maxerror_limit;
	ntp_update_frequency();
	tick_length = tick_length_base;
	time_offset = 0;
	ntp_next_leap_sec = ktime_max;
}

void ntp_init(void)
{
#ifndef VEXOR_HOST_TEST
	INIT_DELAYED_WORK(&sync_cmos_work, sync_cmos_clock);
#endif
	ntp_clear();
}

#ifndef VEXOR_HOST_TEST
int ntp_validate_timex(struct timex *txc)
{
	if (txc->modes & 0x8000) {
		/* The old adjtime: only the single-shot offset, read-only without the right. */
		if (!(txc->modes & ADJ_OFFSET))
			return -EINVAL;
		if (!(txc->modes & ADJ_NANO) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (txc->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		if ((txc->modes & ADJ_TICK) &&
		    (txc->tick < 10000 - max_tick_deviation || txc->tick > 10000 + max_tick_deviation))
			return -EINVAL;
	}
	if ((txc->modes & ADJ_SETOFFSET) && !capable(CAP_SYS_TIME))
		return -EPERM;
	return 0;
}

int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai)
{
	if (txc->modes & 0x8000) {
		const long save_adjust = time_adjust;
		if (!(txc->modes & ADJ_NANO)) {
			time_adjust = txc->offset;
			ntp_update_frequency();
		}
		txc->offset = (s32)save_adjust;
	} else {
		if (txc->modes)
			process_adjtimex_modes(txc, time_tai);
		s64 off = shift_toward_zero((s64)((u64)time_offset * ntp_interval_freq), ntp_scale_shift);
		if (!(time_status & STA_NANO))
			off = div_toward_zero(off, nsec_per_usec);
		txc->offset = (s32)off;
	}

	int result = time_state;
	if (time_status & (STA_UNSYNC | STA_CLOCKERR))
		result = TIME_ERROR;

	txc->freq = (s32)shift_toward_zero((time_freq >> 19) * 34359739ll, 32);
	txc->maxerror = (s32)time_maxerror;
	txc->esterror = (s32)time_esterror;
	txc->status = time_status;
	txc->constant = (s32)time_constant;
	txc->precision = 1;
	txc->tolerance = 32768000;
	txc->tick = (s32)tick_usec;
	txc->tai = *time_tai;
	txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
	txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;

	txc->time.tv_sec = (s32)ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(time_status & STA_NANO))
		txc->time.tv_usec /= (s32)nsec_per_usec;

	/* The inserted second shows as a repeated 23:59:59, the deleted one is skipped. */
	if (unlikely(ts->tv_sec >= ntp_next_leap_sec)) {
		if (time_state == TIME_INS && (time_status & STA_INS)) {
			result = TIME_OOP;
			txc->tai++;
			txc->time.tv_sec--;
		}
		if (time_state == TIME_DEL && (time_status & STA_DEL)) {
			result = TIME_WAIT;
			txc->tai--;
			txc->time.tv_sec++;
		}
		if (time_state == TIME_OOP && ts->tv_sec == ntp_next_leap_sec)
			result = TIME_WAIT;
	}
	return result;
}

/* No writable persistent clock on this board until its driver provides one. */
__attribute__((weak)) int update_persistent_clock(struct timespec)
{
	return -ENODEV;
}

int update_persistent_clock64(struct timespec64 now)
{
	return update_persistent_clock({ (s32)now.tv_sec, now.tv_nsec });
}

void ntp_notify_cmos_timer(void)
{
	(void)queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0);
}
#endif

u64 ntp_tick_length(void)
{
	return tick_length;
}

ktime_t ntp_get_next_leap(void)
{
	if (time_state == TIME_INS && (time_status & STA_INS))
		return ntp_next_leap_sec < 9223372036ll ? ntp_next_leap_sec * 1000000000ll : ktime_max;
	return ktime_max;
}

int second_overflow(unsigned long secs_arg)
{
	const u32 secs = (u32)secs_arg;
	int leap = 0;

	switch (time_state) {
	case TIME_OK:
		if (time_status & STA_INS) {
			time_state = TIME_INS;
			ntp_next_leap_sec = (s64)secs + secs_per_day - (secs % secs_per_day);
		} else if (time_status & STA_DEL) {
			time_state = TIME_DEL;
			ntp_next_leap_sec = (s64)secs + secs_per_day - ((secs + 1) % secs_per_day);
		}
		break;
	case TIME_INS:
		if (!(time_status & STA_INS)) {
			ntp_next_leap_sec = ktime_max;
			time_state = TIME_OK;
		} else if (secs % secs_per_day == 0) {
			leap = -1;
			time_state = TIME_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(time_status & STA_DEL)) {
			ntp_next_leap_sec = ktime_max;
			time_state = TIME_OK;
		} else if ((secs + 1) % secs_per_day == 0) {
			leap = 1;
			ntp_next_leap_sec = ktime_max;
			time_state = TIME_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		ntp_next_leap_sec = ktime_max;
		time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	}

	time_maxerror += maxfreq_growth;
	if (time_maxerror > maxerror_limit) {
		time_maxerror = maxerror_limit;
		time_status |= STA_UNSYNC;
	}

	tick_length = tick_length_base;
	const s64 delta = shift_toward_zero(time_offset, (unsigned int)(2 + time_constant));
	time_offset -= delta;
	tick_length += (u64)delta;

	if (time_adjust > adjtime_slew) {
		time_adjust -= adjtime_slew;
		tick_length += (u64)adjtime_slew << 32;
	} else if (time_adjust < -adjtime_slew) {
		time_adjust += adjtime_slew;
		tick_length -= (u64)adjtime_slew << 32;
	} else {
		tick_length += (u64)((s64)time_adjust * nsec_per_usec / ntp_interval_freq) << 32;
		time_adjust = 0;
	}
	return leap;
}

} // extern "C"

#ifndef VEXOR_HOST_TEST
namespace {

void sync_cmos_clock(struct work_item *)
{
	/* Only a synchronised clock is worth writing to the persistent clock. */
	if (time_status & STA_UNSYNC)
		return;
	struct timespec64 now;
	getnstimeofday64(&now);
	int fail = 1;
	const long ns_from_half = (long)now.tv_nsec - (long)(NSEC_PER_SEC / 2);
	if ((ns_from_half < 0 ? -ns_from_half : ns_from_half) <= (long)(tick_nsec * 5)) {
		struct timespec64 adjust = now;
		if (persistent_clock_is_local)
			adjust.tv_sec -= sys_tz.tz_minuteswest * 60;
		fail = update_persistent_clock64(adjust);
	}
	struct timespec next;
	next.tv_nsec = (s32)(NSEC_PER_SEC / 2 - NSEC_PER_USEC * 500) - now.tv_nsec;
	if (next.tv_nsec <= 0)
		next.tv_nsec += (s32)NSEC_PER_SEC;
	next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
	if (next.tv_nsec >= (s32)NSEC_PER_SEC) {
		next.tv_sec++;
		next.tv_nsec -= (s32)NSEC_PER_SEC;
	}
	(void)queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, timespec_to_jiffies(&next));
}

} // namespace
#endif
