/*
 * The timekeeping core: turns readings of the current clock source into
 * the wall, monotonic, boot, TAI and raw clocks, accumulates the elapsed
 * counts once per tick while steering its multiplier towards the tick
 * length the NTP discipline asks for, sets the time and switches clock
 * sources without a jump.  Readers retry on a sequence count and never
 * lock; writers hold timekeeper_lock with interrupts off.  Relies on the
 * clock-source framework, ntp.cpp, the tick layer's jiffies lock and the
 * high-resolution timers' clock_was_set.
 */
#include <vexor/timekeeping.h>

#include <asm/time.h>
#include <vexor/bug.h>
#include <vexor/clockchips.h>
#include <vexor/clocksource.h>
#include <vexor/errno.h>
#include <vexor/hrtimer.h>
#include <vexor/jiffies.h>
#include <vexor/math64.h>
#include <vexor/notifier.h>
#include <vexor/printk.h>
#include <vexor/seqlock.h>
#include <vexor/spinlock.h>
#include <vexor/stop_machine.h>
#include <vexor/init.h>
#include <vexor/syscore_ops.h>
#include <vexor/tick.h>
#include <vexor/timex.h>
#include <uapi/timex.h>
#include <vexor/timer_list.h>

extern "C" void calc_global_load(unsigned long ticks);

namespace {

constexpr u64 nsec_per_sec = 1000000000ull;

struct tk_clock_view {
	struct clocksource *clock;
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u64 last_cycles;
	u32 mult;
	u32 shift;
	u64 nsec_shifted;
	ktime_t base;
};

struct timekeeper {
	tk_clock_view mono;
	tk_clock_view raw;
	u64 wall_sec;
	u32 mono_sec;
	struct timespec64 wall_to_mono;
	ktime_t real_offset;
	ktime_t boot_offset;
	ktime_t tai_offset_ns;
	s32 tai_seconds;
	u32 clock_set_seq;
	ktime_t next_leap;
	struct timespec64 raw_accum;
	u64 interval_cycles;
	u64 nsec_interval;
	s64 nsec_remainder;
	u32 raw_interval_ns;
	u64 tick_ntp_len;
	s64 steer_error;
	u32 steer_error_shift;
	u32 steer_bias;
};

struct tk_fast {
	seqcount_t seq;
	tk_clock_view base[2];
};

enum : unsigned int {
	TK_CLEAR_NTP = 1,
	TK_MIRROR = 2,
	TK_CLOCK_WAS_SET = 4,
};

struct {
	seqcount_t seq;
	struct timekeeper timekeeper;
} tk_core;

struct timekeeper shadow_timekeeper;
DEFINE_RAW_SPINLOCK(timekeeper_lock);
tk_fast tk_fast_mono;
tk_fast tk_fast_raw;
RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

bool persistent_clock_exists;
struct timespec64 timekeeping_suspend_time;
struct timespec64 old_delta;
bool sleeptime_injected;
u64 cycles_at_suspend;
tk_clock_view tkr_dummy;

ktime_t *const offsets[3] = {
	&tk_core.timekeeper.real_offset,
	&tk_core.timekeeper.boot_offset,
	&tk_core.timekeeper.tai_offset_ns,
};

u64 dummy_clock_read(struct clocksource *)
{
	return cycles_at_suspend;
}

/* Normalise by subtraction: the number of seconds carried is small. */
void ts_add_ns(struct timespec64 *ts, s64 sec, s64 nsec)
{
	ts->tv_sec += sec;
	nsec += ts->tv_nsec;
	/* The barrier keeps the compiler from turning the loops back into a division. */
	while (nsec >= (s64)nsec_per_sec) {
		nsec -= nsec_per_sec;
		ts->tv_sec++;
		barrier();
	}
	while (nsec < 0) {
		nsec += nsec_per_sec;
		ts->tv_sec--;
		barrier();
	}
	ts->tv_nsec = (s32)nsec;
}

struct timespec64 ts_sub(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r = { a.tv_sec, a.tv_nsec };
	ts_add_ns(&r, -b.tv_sec, -(s64)b.tv_nsec);
	return r;
}

struct timespec64 ts_neg(struct timespec64 a)
{
	struct timespec64 zero = { 0, 0 };
	return ts_sub(zero, a);
}

ktime_t ts_to_ktime(struct timespec64 ts)
{
	return ts.tv_sec * (s64)nsec_per_sec + ts.tv_nsec;
}

void warn_if_suspended()
{
	WARN_ON(timekeeping_suspended);
}

s64 view_nsecs(const tk_clock_view *v)
{
	const u64 now = v->read(v->clock);
	const u64 delta = (now - v->last_cycles) & v->mask;
	return (s64)((delta * v->mult + v->nsec_shifted) >> v->shift);
}

struct timespec64 wall_time(const struct timekeeper *tk)
{
	struct timespec64 ts = { (time64_t)tk->wall_sec, (s32)(tk->mono.nsec_shifted >> tk->mono.shift) };
	return ts;
}

void update_fast(tk_fast *f, const tk_clock_view *v)
{
	raw_write_seqcount_latch(&f->seq);
	f->base[0] = *v;
	raw_write_seqcount_latch(&f->seq);
	f->base[1] = f->base[0];
}

u64 fast_ns(tk_fast *f)
{
	unsigned int seq;
	u64 now;
	do {
		seq = raw_read_seqcount(&f->seq);
		const tk_clock_view *v = &f->base[seq & 1];
		now = (u64)v->base + (u64)view_nsecs(v);
	} while (read_seqcount_retry(&f->seq, seq));
	return now;
}

void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	WARN_ON_ONCE(tk->real_offset != -ts_to_ktime(tk->wall_to_mono));
	tk->wall_to_mono = wtm;
	tk->real_offset = -ts_to_ktime(wtm);
	tk->tai_offset_ns = tk->real_offset + (s64)tk->tai_seconds * (s64)nsec_per_sec;
}

void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	struct clocksource *old = tk->mono.clock;

	tk->mono.clock = clock;
	tk->mono.read = clock->read;
	tk->mono.mask = clock->mask;
	tk->mono.last_cycles = clock->read(clock);
	tk->raw.clock = clock;
	tk->raw.read = clock->read;
	tk->raw.mask = clock->mask;
	tk->raw.last_cycles = tk->mono.last_cycles;

	const u64 ntpinterval = (u64)NSEC_PER_MSEC << clock->shift;
	u64 interval = div_u64(ntpinterval + clock->mult / 2, clock->mult);
	if (!interval)
		interval = 1;
	tk->interval_cycles = interval;
	tk->nsec_interval = interval * clock->mult;
	tk->nsec_remainder = (s64)(ntpinterval - tk->nsec_interval);
	tk->raw_interval_ns = (u32)((interval * clock->mult) >> clock->shift);

	if (old) {
		const int shift_change = (int)clock->shift - (int)old->shift;
		if (shift_change < 0)
			tk->mono.nsec_shifted >>= -shift_change;
		else
			tk->mono.nsec_shifted <<= shift_change;
	}
	tk->raw.nsec_shifted = 0;

	tk->mono.shift = clock->shift;
	tk->raw.shift = clock->shift;
	tk->mono.mult = clock->mult;
	tk->raw.mult = clock->mult;
	tk->steer_error = 0;
	tk->steer_error_shift = 32 - clock->shift;
	tk->tick_ntp_len = ntpinterval << tk->steer_error_shift;
	tk->steer_bias = 0;
}

void timekeeping_forward_now(struct timekeeper *tk)
{
	const u64 now = tk->mono.read(tk->mono.clock);
	const u64 delta = (now - tk->mono.last_cycles) & tk->mono.mask;
	tk->mono.last_cycles = now;
	tk->raw.last_cycles = now;

	tk->mono.nsec_shifted += delta * tk->mono.mult;
	while (tk->mono.nsec_shifted >= (nsec_per_sec << tk->mono.shift)) {
		tk->mono.nsec_shifted -= nsec_per_sec << tk->mono.shift;
		tk->wall_sec++;
	}
	ts_add_ns(&tk->raw_accum, 0, (s64)((delta * tk->raw.mult) >> tk->raw.shift));
}

void tk_update_leap_state(struct timekeeper *tk)
{
	tk->next_leap = ntp_get_next_leap();
	if (tk->next_leap != KTIME_MAX)
		tk->next_leap -= tk->real_offset;
}

void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
	if (action & TK_CLEAR_NTP) {
		tk->steer_error = 0;
		ntp_clear();
	}
	tk_update_leap_state(tk);

	tk->mono.base = ((s64)tk->wall_sec + tk->wall_to_mono.tv_sec) * (s64)nsec_per_sec +
			tk->wall_to_mono.tv_nsec;
	tk->raw.base = ts_to_ktime(tk->raw_accum);
	u64 sec = tk->wall_sec + (u64)tk->wall_to_mono.tv_sec;
	if ((u64)tk->wall_to_mono.tv_nsec + (tk->mono.nsec_shifted >> tk->mono.shift) >= nsec_per_sec)
		sec++;
	tk->mono_sec = (u32)sec;

	raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);

	update_fast(&tk_fast_mono, &tk->mono);
	update_fast(&tk_fast_raw, &tk->raw);

	if (action & TK_CLOCK_WAS_SET)
		tk->clock_set_seq++;
	if (action & TK_MIRROR)
		shadow_timekeeper = tk_core.timekeeper;
}

/* Carry whole seconds into wall_sec, applying any leap second NTP asks for. */
unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
	const u64 nsecps = nsec_per_sec << tk->mono.shift;
	unsigned int action = 0;
	while (tk->mono.nsec_shifted >= nsecps) {
		tk->mono.nsec_shifted -= nsecps;
		tk->wall_sec++;
		const int leap = second_overflow((unsigned long)tk->wall_sec);
		if (unlikely(leap)) {
			tk->wall_sec += (u64)(s64)leap;
			struct timespec64 wtm = tk->wall_to_mono;
			wtm.tv_sec -= leap;
			tk_set_wall_to_mono(tk, wtm);
			tk->tai_seconds -= leap;
			tk->tai_offset_ns = tk->real_offset + (s64)tk->tai_seconds * (s64)nsec_per_sec;
			action = TK_CLOCK_WAS_SET;
		}
	}
	return action;
}

u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, u32 shift, unsigned int *action)
{
	const u64 chunk = tk->interval_cycles << shift;
	if (offset < chunk)
		return offset;
	offset -= chunk;
	tk->mono.last_cycles += chunk;
	tk->raw.last_cycles += chunk;

	tk->mono.nsec_shifted += tk->nsec_interval << shift;
	*action |= accumulate_nsecs_to_secs(tk);

	u64 raw_nsecs = ((u64)tk->raw_interval_ns << shift) + (u64)tk->raw_accum.tv_nsec;
	if (raw_nsecs >= nsec_per_sec) {
		u32 rem;
		const u64 secs = div_u64_rem(raw_nsecs, (u32)nsec_per_sec, &rem);
		tk->raw_accum.tv_sec += (time64_t)secs;
		raw_nsecs = rem;
	}
	tk->raw_accum.tv_nsec = (s32)raw_nsecs;

	tk->steer_error += (s64)(tk->tick_ntp_len << shift);
	tk->steer_error -= (s64)((tk->nsec_interval + (u64)tk->nsec_remainder)
				 << (tk->steer_error_shift + shift));
	return offset;
}

void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, bool negative, int adj_scale)
{
	s64 interval = (s64)tk->interval_cycles;
	s32 mult_adj = 1;
	if (negative) {
		mult_adj = -mult_adj;
		interval = -interval;
		offset = -offset;
	}
	mult_adj = (s32)((u32)mult_adj << adj_scale);
	interval = (s64)((u64)interval << adj_scale);
	offset = (s64)((u64)offset << adj_scale);

	if (mult_adj > 0 && (u32)(tk->mono.mult + (u32)mult_adj) < tk->mono.mult) {
		WARN_ON_ONCE(1);
		return;
	}
	tk->mono.mult += (u32)mult_adj;
	tk->nsec_interval += (u64)interval;
	tk->mono.nsec_shifted -= (u64)offset;
	tk->steer_error -= (s64)((u64)(interval - offset) << tk->steer_error_shift);
}

void timekeeping_freqadjust(struct timekeeper *tk, s64 offset)
{
	s64 interval = (s64)tk->interval_cycles;
	s64 xinterval = (s64)tk->nsec_interval;
	if (tk->steer_bias)
		xinterval -= (s64)tk->interval_cycles;

	tk->tick_ntp_len = ntp_tick_length();
	s64 tick_error = (s64)(ntp_tick_length() >> tk->steer_error_shift);
	tick_error -= xinterval + tk->nsec_remainder;
	if (tick_error >= 0 && tick_error <= interval)
		return;

	const bool negative = tick_error < 0;
	if (negative)
		tick_error = -tick_error;
	int adj_scale = 0;
	while (tick_error > interval) {
		tick_error >>= 1;
		adj_scale++;
	}
	timekeeping_apply_adjustment(tk, offset, negative, adj_scale);
}

void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
	timekeeping_freqadjust(tk, offset);

	if (!tk->steer_bias && tk->steer_error > 0) {
		tk->steer_bias = 1;
		timekeeping_apply_adjustment(tk, offset, false, 0);
	} else if (tk->steer_bias && tk->steer_error <= 0) {
		timekeeping_apply_adjustment(tk, offset, true, 0);
		tk->steer_bias = 0;
	}

	struct clocksource *cs = tk->mono.clock;
	if (cs->maxadj) {
		const s64 diff = (s64)tk->mono.mult - (s64)cs->mult;
		static bool warned;
		if ((diff < 0 ? -diff : diff) > (s64)cs->maxadj && !warned) {
			warned = true;
			pr_warn("Adjusting %s more than 11%% (%ld vs %ld)\n", cs->name, (long)tk->mono.mult,
				(long)(cs->mult + cs->maxadj));
		}
	}

	if (unlikely((s64)tk->mono.nsec_shifted < 0)) {
		const s64 neg = -(s64)tk->mono.nsec_shifted;
		tk->mono.nsec_shifted = 0;
		tk->steer_error += neg << tk->steer_error_shift;
	}
}

int fls64_index(u64 v)
{
	int n = 0;
	while (v) {
		v >>= 1;
		n++;
	}
	return n;
}

int change_clocksource(void *data)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *cs = static_cast<struct clocksource *>(data);
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	/* Built-in sources only: there is no module whose reference could fail. */
	if (!cs->enable || cs->enable(cs) == 0) {
		struct clocksource *old = tk->mono.clock;
		tk_setup_internals(tk, cs);
		if (old && old->disable)
			old->disable(old);
	}
	timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return 0;
}

} // namespace

extern "C" {

int timekeeping_suspended;

unsigned long get_seconds(void)
{
	return (unsigned long)(u32)tk_core.timekeeper.wall_sec;
}

struct timespec __current_kernel_time(void)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec ts = { (s32)tk->wall_sec, (s32)(tk->mono.nsec_shifted >> tk->mono.shift) };
	return ts;
}

struct timespec current_kernel_time(void)
{
	struct timespec ts;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts = __current_kernel_time();
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ts;
}

struct timespec64 get_monotonic_coarse64(void)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 now, mono;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now = wall_time(tk);
		mono = tk->wall_to_mono;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	ts_add_ns(&now, mono.tv_sec, mono.tv_nsec);
	return now;
}

ktime_t ktime_get(void)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base;
	s64 nsecs;
	unsigned int seq;
	warn_if_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->mono.base;
		nsecs = view_nsecs(&tk->mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + nsecs;
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base;
	s64 nsecs;
	unsigned int seq;
	warn_if_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->mono.base + *offsets[offs];
		nsecs = view_nsecs(&tk->mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + nsecs;
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	ktime_t off;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		off = *offsets[offs];
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return tmono + off;
}

ktime_t ktime_get_real(void)
{
	return ktime_get_with_offset(TK_OFFS_REAL);
}

ktime_t ktime_get_boottime(void)
{
	return ktime_get_with_offset(TK_OFFS_BOOT);
}

ktime_t ktime_get_clocktai(void)
{
	return ktime_get_with_offset(TK_OFFS_TAI);
}

ktime_t ktime_get_raw(void)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base;
	s64 nsecs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->raw.base;
		nsecs = view_nsecs(&tk->raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base + nsecs;
}

void ktime_get_ts64(struct timespec64 *ts)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 tomono;
	s64 nsec;
	unsigned int seq;
	warn_if_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->wall_sec;
		nsec = view_nsecs(&tk->mono);
		tomono = tk->wall_to_mono;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	ts->tv_nsec = 0;
	ts_add_ns(ts, tomono.tv_sec, nsec + tomono.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
	warn_if_suspended();
	return tk_core.timekeeper.mono_sec;
}

time64_t ktime_get_real_seconds(void)
{
	time64_t secs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		secs = (time64_t)tk_core.timekeeper.wall_sec;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return secs;
}

u32 ktime_get_resolution_ns(void)
{
	u32 nsecs;
	unsigned int seq;
	warn_if_suspended();
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		nsecs = tk_core.timekeeper.mono.mult >> tk_core.timekeeper.mono.shift;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return nsecs;
}

int __getnstimeofday64(struct timespec64 *ts)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	s64 nsecs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->wall_sec;
		nsecs = view_nsecs(&tk->mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	ts->tv_nsec = 0;
	ts_add_ns(ts, 0, nsecs);
	return timekeeping_suspended ? -EAGAIN : 0;
}

void getnstimeofday64(struct timespec64 *ts)
{
	WARN_ON(__getnstimeofday64(ts));
}

void do_gettimeofday(struct timeval *tv)
{
	struct timespec64 now;
	getnstimeofday64(&now);
	tv->tv_sec = (s32)now.tv_sec;
	tv->tv_usec = now.tv_nsec / 1000;
}

void getrawmonotonic64(struct timespec64 *ts)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 acc;
	s64 nsecs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		nsecs = view_nsecs(&tk->raw);
		acc = tk->raw_accum;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	*ts = acc;
	ts_add_ns(ts, 0, nsecs);
}

void getboottime64(struct timespec64 *ts)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	const ktime_t t = tk->real_offset - tk->boot_offset;
	*ts = ns_to_timespec64(t);
}

u64 ktime_get_mono_fast_ns(void)
{
	return fast_ns(&tk_fast_mono);
}

u64 ktime_get_raw_fast_ns(void)
{
	return fast_ns(&tk_fast_raw);
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t base;
	s64 nsecs;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->mono.base;
		nsecs = view_nsecs(&tk->mono);
		base += nsecs;
		if (*cwsseq != tk->clock_set_seq) {
			*cwsseq = tk->clock_set_seq;
			*offs_real = tk->real_offset;
			*offs_boot = tk->boot_offset;
			*offs_tai = tk->tai_offset_ns;
		}
		/* An inserted leap second already counts for timers before the accumulation reaches it. */
		if (unlikely(base >= tk->next_leap))
			*offs_real = tk->real_offset - (s64)nsec_per_sec;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base;
}

s32 timekeeping_get_tai_offset(void)
{
	s32 ret;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk_core.timekeeper.tai_seconds;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

int timekeeping_valid_for_hres(void)
{
	int ret;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk_core.timekeeper.mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

u64 timekeeping_max_deferment(void)
{
	u64 ret;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk_core.timekeeper.mono.clock->max_idle_ns;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

int do_settimeofday64(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	if (!timespec64_valid_strict(ts))
		return -EINVAL;

	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	const struct timespec64 delta = ts_sub(*ts, wall_time(tk));
	tk_set_wall_to_mono(tk, ts_sub(tk->wall_to_mono, delta));
	tk->wall_sec = (u64)ts->tv_sec;
	tk->mono.nsec_shifted = (u64)ts->tv_nsec << tk->mono.shift;
	timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set();
	return 0;
}

int timekeeping_inject_offset(struct timespec *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	if (ts->tv_nsec < 0 || ts->tv_nsec >= (s32)nsec_per_sec)
		return -EINVAL;

	int ret = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	struct timespec64 tmp = wall_time(tk);
	ts_add_ns(&tmp, ts->tv_sec, ts->tv_nsec);
	if (!timespec64_valid_strict(&tmp)) {
		ret = -EINVAL;
	} else {
		tk->wall_sec += (u64)(s64)ts->tv_sec;
		tk->mono.nsec_shifted += (u64)ts->tv_nsec << tk->mono.shift;
		while (tk->mono.nsec_shifted >= (nsec_per_sec << tk->mono.shift)) {
			tk->mono.nsec_shifted -= nsec_per_sec << tk->mono.shift;
			tk->wall_sec++;
		}
		struct timespec64 wtm = tk->wall_to_mono;
		ts_add_ns(&wtm, -(s64)ts->tv_sec, -(s64)ts->tv_nsec);
		tk_set_wall_to_mono(tk, wtm);
	}
	timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set();
	return ret;
}

void timekeeping_set_tai_offset(s32 tai_offset)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	tk->tai_seconds = tai_offset;
	tk->tai_offset_ns = tk->real_offset + (s64)tai_offset * (s64)nsec_per_sec;
	timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	clock_was_set();
}

int do_adjtimex(struct timex *txc)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	int ret = ntp_validate_timex(txc);
	if (ret)
		return ret;

	if (txc->modes & ADJ_SETOFFSET) {
		struct timespec delta = { txc->time.tv_sec, txc->time.tv_usec };
		if (!(txc->modes & ADJ_NANO))
			delta.tv_nsec *= 1000;
		ret = timekeeping_inject_offset(&delta);
		if (ret)
			return ret;
	}

	struct timespec64 ts;
	getnstimeofday64(&ts);

	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	const s32 orig_tai = tk->tai_seconds;
	s32 tai = orig_tai;
	ret = __do_adjtimex(txc, &ts, &tai);
	if (tai != orig_tai) {
		tk->tai_seconds = tai;
		tk->tai_offset_ns = tk->real_offset + (s64)tai * (s64)nsec_per_sec;
		timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	}
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	if (tai != orig_tai)
		clock_was_set();
	ntp_notify_cmos_timer();
	return ret;
}

int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	if (tk->mono.clock == clock)
		return 0;
	(void)stop_machine(change_clocksource, clock, nullptr);
	tick_clock_notify();
	return tk->mono.clock == clock ? 0 : -1;
}

int pvclock_gtod_register_notifier(struct notifier *nb)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	raw_notifier_call_chain(&pvclock_gtod_chain, 1, &tk_core.timekeeper);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier *nb)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	calc_global_load(ticks);
}

void update_wall_time(void)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	unsigned int action = 0;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	if (unlikely(timekeeping_suspended))
		goto out;

	{
		u64 offset = (tk->mono.read(tk->mono.clock) - tk->mono.last_cycles) & tk->mono.mask;
		if (offset < real_tk->interval_cycles)
			goto out;

		int shift = fls64_index(offset) - fls64_index(tk->interval_cycles);
		if (shift < 0)
			shift = 0;
		const int maxshift = 64 - fls64_index(ntp_tick_length()) - 1;
		if (shift > maxshift)
			shift = maxshift;
		while (offset >= tk->interval_cycles) {
			offset = logarithmic_accumulation(tk, offset, (u32)shift, &action);
			if (offset < tk->interval_cycles << shift)
				shift--;
		}

		timekeeping_adjust(tk, (s64)offset);
		action |= accumulate_nsecs_to_secs(tk);

		write_seqcount_begin(&tk_core.seq);
		timekeeping_update(tk, action);
		/* The shadow becomes live in one step, inside the write section. */
		tk_core.timekeeper = *tk;
		write_seqcount_end(&tk_core.seq);
	}
out:
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

void xtime_update(unsigned long ticks)
{
	write_seqlock(&jiffies_lock);
	do_timer(ticks);
	write_sequnlock(&jiffies_lock);
	update_wall_time();
}

void read_persistent_clock64(struct timespec64 *ts)
{
	struct timespec ts32;
	read_persistent_clock(&ts32);
	ts->tv_sec = (time64_t)(u32)ts32.tv_sec;
	ts->tv_nsec = ts32.tv_nsec;
}

void read_boot_clock64(struct timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

void timekeeping_init(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 now, boot;

	read_persistent_clock64(&now);
	if (!timespec64_valid_strict(&now)) {
		pr_warn("WARNING: Persistent clock returned invalid value!\n"
			"         Check your CMOS/BIOS settings.\n");
		now.tv_sec = 0;
		now.tv_nsec = 0;
	} else if (now.tv_sec || now.tv_nsec) {
		persistent_clock_exists = true;
	}

	read_boot_clock64(&boot);
	if (!timespec64_valid_strict(&boot)) {
		pr_warn("WARNING: Boot clock returned invalid value!\n"
			"         Check your CMOS/BIOS settings.\n");
		boot.tv_sec = 0;
		boot.tv_nsec = 0;
	}

	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	ntp_init();

	struct clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		(void)clock->enable(clock);
	tk_setup_internals(tk, clock);

	tk->wall_sec = (u64)now.tv_sec;
	tk->mono.nsec_shifted = (u64)now.tv_nsec << tk->mono.shift;
	tk->raw_accum.tv_sec = 0;
	tk->raw_accum.tv_nsec = 0;
	if (boot.tv_sec == 0 && boot.tv_nsec == 0)
		boot = wall_time(tk);
	/* Keep the offsets consistent before the first change. */
	tk->real_offset = -ts_to_ktime(tk->wall_to_mono);
	tk_set_wall_to_mono(tk, ts_neg(boot));

	timekeeping_update(tk, TK_MIRROR);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

int timekeeping_suspend(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 suspend_time;

	read_persistent_clock64(&suspend_time);
	timekeeping_suspend_time = suspend_time;
	if (suspend_time.tv_sec || suspend_time.tv_nsec)
		persistent_clock_exists = true;

	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	timekeeping_forward_now(tk);
	timekeeping_suspended = 1;

	if (persistent_clock_exists) {
		const struct timespec64 delta = ts_sub(wall_time(tk), timekeeping_suspend_time);
		const struct timespec64 delta_delta = ts_sub(delta, old_delta);
		const s32 dd = (s32)delta_delta.tv_sec;
		if (dd >= 2 || dd <= -2)
			old_delta = delta;
		else
			ts_add_ns(&timekeeping_suspend_time, delta_delta.tv_sec, delta_delta.tv_nsec);
	}

	timekeeping_update(tk, TK_MIRROR);

	tkr_dummy = tk->mono;
	cycles_at_suspend = tk->mono.read(tk->mono.clock);
	tkr_dummy.read = dummy_clock_read;
	update_fast(&tk_fast_mono, &tkr_dummy);
	tkr_dummy = tk->raw;
	tkr_dummy.read = dummy_clock_read;
	update_fast(&tk_fast_raw, &tkr_dummy);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_suspend();
	clocksource_suspend();
	clockevents_suspend();
	return 0;
}

void timekeeping_resume(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *clock = tk->mono.clock;
	struct timespec64 now, delta = { 0, 0 };

	sleeptime_injected = false;
	read_persistent_clock64(&now);
	clockevents_resume();
	clocksource_resume();

	unsigned long flags;
	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	const u64 cycle_now = tk->mono.read(clock);

	if ((clock->flags & CLOCK_SOURCE_SUSPEND_NONSTOP) && cycle_now > tk->mono.last_cycles) {
		u64 counts = (cycle_now - tk->mono.last_cycles) & tk->mono.mask;
		const u64 max = div_u64(~0ULL, clock->mult);
		u64 nsec = 0;
		if (counts > max) {
			const u64 n = div64_u64(counts, max);
			nsec = ((max * clock->mult) >> clock->shift) * n;
			counts -= n * max;
		}
		nsec += (counts * clock->mult) >> clock->shift;
		delta = ns_to_timespec64((s64)nsec);
		sleeptime_injected = true;
	} else if (ts_to_ktime(ts_sub(now, timekeeping_suspend_time)) > 0) {
		delta = ts_sub(now, timekeeping_suspend_time);
		sleeptime_injected = true;
	}

	if (sleeptime_injected) {
		if (!timespec64_valid_strict(&delta)) {
			pr_warn("__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		} else {
			tk->wall_sec += (u64)delta.tv_sec;
			tk->mono.nsec_shifted += (u64)delta.tv_nsec << tk->mono.shift;
			while (tk->mono.nsec_shifted >= (nsec_per_sec << tk->mono.shift)) {
				tk->mono.nsec_shifted -= nsec_per_sec << tk->mono.shift;
				tk->wall_sec++;
			}
			tk_set_wall_to_mono(tk, ts_sub(tk->wall_to_mono, delta));
			tk->boot_offset += ts_to_ktime(delta);
			tk->tai_offset_ns = tk->real_offset + (s64)tk->tai_seconds * (s64)nsec_per_sec;
			tk_debug_account_sleep_time(&delta);
		}
	}

	tk->mono.last_cycles = cycle_now;
	tk->raw.last_cycles = cycle_now;
	tk->steer_error = 0;
	timekeeping_suspended = 0;
	timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	tick_resume();
	hrtimers_resume();
}

} // extern "C"

namespace {

constexpr struct syscore_ops timekeeping_syscore_ops = {
	.suspend = timekeeping_suspend,
	.resume = timekeeping_resume,
	.shutdown = nullptr,
};

int __init timekeeping_init_ops(void)
{
	register_syscore_ops(&timekeeping_syscore_ops);
	return 0;
}

} // namespace

device_initcall(timekeeping_init_ops);
