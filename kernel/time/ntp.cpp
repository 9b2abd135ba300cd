/*
 * The NTP discipline's kernel half: computes how long each tick should be
 * (nanoseconds << 32) from the user tick length, the frequency correction
 * and the remaining phase and adjtime offsets, and once a second runs the
 * leap-second state machine and grows the maximum error.  The caller (the
 * timekeeping core) holds the timekeeper lock with interrupts off.
 */
#include <vexor/timex.h>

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
	ntp_clear();
}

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
