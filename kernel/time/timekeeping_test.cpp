/*
 * Timekeeping on the machine: the conversion factors and limits of the
 * wake-up timer and the jiffies source, the board's source registered and
 * switched to, the clocks monotonic across reads and across the switch,
 * setting the time within its bounds, the compare timer installed as the
 * periodic tick and driving jiffies once interrupts are on, the
 * fixed-point load average, and the scheduler clock held still across a
 * suspend.
 */
#include <vexor/clockchips.h>
#include <vexor/delay.h>
#include <vexor/clocksource.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/loadavg.h>
#include <vexor/math64.h>
#include <vexor/sched_clock.h>
#include <vexor/smp.h>
#include <vexor/tick.h>
#include <vexor/timekeeping.h>
#include <vexor/timex.h>
#include <asm/time.h>

namespace {

u64 no_read(struct clocksource *)
{
	return 0;
}

bool linked(const struct clocksource *cs)
{
	return cs->list.next && cs->list.next != &cs->list;
}

u64 fake_count;

u64 fake_read(struct clocksource *)
{
	return fake_count;
}

s64 kernel_time_ns()
{
	const struct timespec ts = current_kernel_time();
	return (s64)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

} // namespace

/* A hand-driven 1 MHz counter: whole intervals are accumulated, long gaps in one update. */
KTEST(timekeeping, accumulation_follows_the_counter, KTEST_STAGE_EARLY)
{
	static struct clocksource fake;
	fake.read = fake_read;
	fake.mask = CLOCKSOURCE_MASK(32);
	fake.name = "fake";
	__clocksource_update_freq_scale(&fake, 1, 1000000);
	struct clocksource *const old = timekeeping_valid_for_hres() ? &clocksource_wktmr : &clocksource_jiffies;

	fake_count = 5;
	const ktime_t mono0 = ktime_get();
	KT_ASSERT(t, timekeeping_notify(&fake) == 0);
	const ktime_t mono1 = ktime_get();
	KT_EXPECT(t, mono1 >= mono0);
	const s64 wall1 = kernel_time_ns();

	/* One count short of an interval (1 ms) stays for the next tick. */
	fake_count += 999;
	update_wall_time();
	KT_EXPECT_EQ(t, kernel_time_ns(), wall1);
	KT_EXPECT_EQ(t, ktime_get() - mono1, 999000ll);
	fake_count += 1;
	update_wall_time();
	KT_EXPECT_EQ(t, kernel_time_ns() - wall1, 1000000ll);

	/* A tickless gap of 1000 intervals plus a part: all whole ones at once. */
	fake_count += 1000 * 1000 + 250;
	update_wall_time();
	KT_EXPECT_EQ(t, kernel_time_ns() - wall1, 1001000000ll);
	KT_EXPECT_EQ(t, ktime_get() - mono1, 1001250000ll);
	struct timespec64 raw;
	getrawmonotonic64(&raw);
	KT_EXPECT(t, raw.tv_nsec >= 0 && raw.tv_nsec < 1000000000);

	KT_EXPECT_EQ(t, timekeeping_notify(old), 0);
	KT_EXPECT(t, ktime_get() >= mono1 + 1001250000ll);
}

KTEST(clocksource, factors_and_limits, KTEST_STAGE_EARLY)
{
	struct clocksource cs = {};
	cs.read = no_read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.name = "test27";
	__clocksource_update_freq_scale(&cs, 1, 27000000);
	KT_EXPECT_EQ(t, cs.mult, 621378370u);
	KT_EXPECT_EQ(t, cs.shift, 24u);
	KT_EXPECT_EQ(t, cs.maxadj, 68351620u);
	KT_EXPECT_EQ(t, cs.max_cycles, 0x63a1e71a3ull);
	KT_EXPECT_EQ(t, cs.max_idle_ns, 440795203123ull);

	/* Without a frequency the owner's factors stay. */
	struct clocksource j = clocksource_jiffies;
	__clocksource_update_freq_scale(&j, 1, 0);
	KT_EXPECT_EQ(t, j.mult, 256000000u);
	KT_EXPECT_EQ(t, j.shift, 8u);
	KT_EXPECT_EQ(t, j.maxadj, 28160000u);
	KT_EXPECT_EQ(t, j.max_cycles, 0xffffffffull);
	KT_EXPECT_EQ(t, j.max_idle_ns, 1911260446275000ull);

	/* The scheduler clock's jiffies factors. */
	u32 mult, shift;
	clocks_calc_mult_shift(&mult, &shift, 1000, 1000000000u, 3600);
	KT_EXPECT_EQ(t, mult, 4096000000u);
	KT_EXPECT_EQ(t, shift, 12u);
	KT_EXPECT_EQ(t, clocks_calc_max_nsecs(mult, shift, 0, 0xffffffffull, nullptr), 2147483647500000ull);
}

KTEST(clockevents, delta2ns, KTEST_STAGE_EARLY)
{
	struct clock_event_device dev = {};
	struct {
		u32 mult, shift;
		unsigned long ticks;
		u64 ns;
	} const cases[] = {
		{ 1, 0, 0x300, 1000 },		    /* held at the 1 us floor */
		{ 3, 0, 3000, 1000 },
		{ 858993459, 32, 0x300, 3841 },	    /* 200 MHz: rounded up */
		{ 1u << 31, 30, 3, 1000 },	    /* faster than 1 GHz: floor */
	};
	for (const auto &c : cases) {
		dev.mult = c.mult;
		dev.shift = c.shift;
		KT_EXPECT_EQ(t, clockevent_delta2ns(c.ticks, &dev), c.ns);
	}
}

KTEST(tick, compare_timer_is_tick_device, KTEST_STAGE_EARLY)
{
	struct tick_device *td = tick_get_device(0);
	KT_ASSERT(t, td->event_device == &mips_clockevent_device[0]);
	KT_EXPECT(t, td->mode == TICKDEV_MODE_PERIODIC);
	KT_EXPECT(t, td->event_device->event_handler == tick_handle_periodic);
	/* A one-shot-only device emulates the period. */
	KT_EXPECT_EQ(t, (int)td->event_device->state, (int)CLOCK_EVT_STATE_ONESHOT);
	KT_EXPECT_EQ(t, tick_do_timer_cpu, 0);
}

KTEST(timekeeping, switch_to_board_source, KTEST_STAGE_EARLY)
{
	KT_EXPECT_EQ(t, clocksource_wktmr.rating, 250);
	KT_EXPECT(t, clocksource_wktmr.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	KT_EXPECT(t, linked(&clocksource_wktmr));
	/* Booting has not reached the filesystem level: no switch yet. */
	KT_EXPECT(t, curr_clocksource == nullptr);
	KT_EXPECT(t, !timekeeping_valid_for_hres());

	const ktime_t before = ktime_get();
	KT_EXPECT_EQ(t, timekeeping_notify(&clocksource_wktmr), 0);
	const ktime_t after = ktime_get();
	KT_EXPECT(t, after >= before);
	KT_EXPECT(t, timekeeping_valid_for_hres());
	KT_EXPECT_EQ(t, timekeeping_max_deferment(), clocksource_wktmr.max_idle_ns);

	/* Now time runs between ticks, and never backwards. */
	ktime_t prev = ktime_get();
	bool advanced = false;
	bool monotonic = true;
	for (int i = 0; i < 20000; i++) {
		const ktime_t now = ktime_get();
		if (now < prev)
			monotonic = false;
		if (now > prev)
			advanced = true;
		prev = now;
	}
	KT_EXPECT(t, monotonic);
	KT_EXPECT(t, advanced);
	KT_EXPECT(t, ktime_get_mono_fast_ns() >= (u64)prev);
}

KTEST(timekeeping, settime_bounds, KTEST_STAGE_EARLY)
{
	struct timespec64 saved;
	getnstimeofday64(&saved);
	const ktime_t mono_before = ktime_get();

	const struct timespec64 too_big = { 9223372036ll, 0 };
	const struct timespec64 bad_ns = { 0, 1000000000 };
	const struct timespec64 negative = { -1, 0 };
	KT_EXPECT_EQ(t, do_settimeofday64(&too_big), -EINVAL);
	KT_EXPECT_EQ(t, do_settimeofday64(&bad_ns), -EINVAL);
	KT_EXPECT_EQ(t, do_settimeofday64(&negative), -EINVAL);

	const struct timespec64 y2038 = { 0x80000000ll, 5 };
	KT_EXPECT_EQ(t, do_settimeofday64(&y2038), 0);
	struct timespec64 now;
	getnstimeofday64(&now);
	KT_EXPECT_EQ(t, now.tv_sec, 0x80000000ll);
	/* Monotonic time does not jump with the wall clock. */
	KT_EXPECT(t, ktime_get() - mono_before < 1000000000ll);
	KT_EXPECT(t, ktime_get_real() - ktime_get() > 0x7f000000ll * 1000000000ll);

	struct timespec off = { -1, 0 };
	KT_EXPECT_EQ(t, timekeeping_inject_offset(&off), 0);
	getnstimeofday64(&now);
	KT_EXPECT_EQ(t, now.tv_sec, 0x7fffffffll);
	struct timespec bad_off = { 0, -1 };
	KT_EXPECT_EQ(t, timekeeping_inject_offset(&bad_off), -EINVAL);

	KT_EXPECT_EQ(t, do_settimeofday64(&saved), 0);
	KT_EXPECT(t, ktime_get() >= mono_before);
}

KTEST(tick, periodic_tick_runs_jiffies, KTEST_STAGE_EARLY)
{
	const u64 start = get_jiffies_64();
	const ktime_t until = ktime_get() + 20 * 1000000ll;
	local_irq_enable();
	while (ktime_get() < until && get_jiffies_64() - start < 10)
		;
	local_irq_disable();
	KT_EXPECT(t, get_jiffies_64() - start >= 5);
}

KTEST(ntp, default_tick_length, KTEST_STAGE_EARLY)
{
	KT_EXPECT_EQ(t, ntp_tick_length(), 1000000ull << 32);
	KT_EXPECT_EQ(t, tick_nsec, 1000000ul);
}

KTEST(loadavg, twelve_samples_of_one_task, KTEST_STAGE_EARLY)
{
	const unsigned long saved[3] = { avenrun[0], avenrun[1], avenrun[2] };
	const unsigned long saved_update = calc_load_update;
	const int saved_tasks = atomic_read(&calc_load_tasks);

	avenrun[0] = avenrun[1] = avenrun[2] = 0;
	atomic_set(&calc_load_tasks, 1);
	for (int i = 0; i < 12; i++) {
		calc_load_update = jiffies - 10;
		calc_global_load(1);
	}
	KT_EXPECT_EQ(t, avenrun[0], 1295ul);
	KT_EXPECT_EQ(t, avenrun[1], 372ul);
	KT_EXPECT_EQ(t, avenrun[2], 129ul);

	/* Four windows missed while tickless: decayed at once, the window ahead again. */
	atomic_set(&calc_load_tasks, 0);
	const unsigned long a0 = avenrun[0];
	calc_load_update = jiffies - 10 - 3 * LOAD_FREQ;
	calc_global_load(1);
	KT_EXPECT(t, avenrun[0] < a0);
	KT_EXPECT(t, time_after(calc_load_update + 10, jiffies));
	KT_EXPECT_EQ(t, calc_load_update, (unsigned long)(jiffies - 10 + LOAD_FREQ));

	avenrun[0] = saved[0];
	avenrun[1] = saved[1];
	avenrun[2] = saved[2];
	calc_load_update = saved_update;
	atomic_set(&calc_load_tasks, saved_tasks);
}

KTEST(sched_clock, jiffies_registered, KTEST_STAGE_EARLY)
{
	const u64 a = sched_clock();
	const u64 b = sched_clock();
	KT_EXPECT(t, b >= a);
	/* The jiffies counter: whole milliseconds. */
	u32 rem;
	(void)div_u64_rem(a, 1000000, &rem);
	KT_EXPECT_EQ(t, rem, 0u);
}

/*
 * The inline jiffies read (sched_clock, and sched_clock_cpu expanded here
 * as at its callers) gives the general conversion's value: a suspend renews the epoch
 * through the general path, and the suspended clock then reads through
 * it.  Within one jiffy all three agree exactly.
 */
KTEST(sched_clock, inline_read_matches_general_conversion, KTEST_STAGE_LATE)
{
	bool same_jiffy = false;
	u64 inline_cpu = 0, inline_any = 0, general = 0;
	for (int i = 0; i < 100 && !same_jiffy; i++) {
		unsigned long flags;
		local_irq_save(flags);
		const u64 j0 = get_jiffies_64();
		inline_cpu = sched_clock_cpu((int)smp_processor_id());
		inline_any = sched_clock();
		(void)sched_clock_suspend();
		general = sched_clock();
		sched_clock_resume();
		same_jiffy = get_jiffies_64() == j0;
		local_irq_restore(flags);
	}
	KT_ASSERT(t, same_jiffy);
	KT_EXPECT_EQ(t, inline_cpu, general);
	KT_EXPECT_EQ(t, inline_any, general);
}

extern "C" bool sched_clock_convert_both(u64 epoch_ns, u64 epoch_cyc, u64 mask, bool jiffies_source, u32 mult,
					 u32 shift, u64 now, unsigned int seq, u64 *shortcut, u64 *general);

/*
 * The usual read's shortcut (as sched_clock_cpu expands it inline, over
 * either copy of the latch) gives the general conversion's value wherever
 * publication grants it, and is refused where it could differ: another
 * source, a mask other than 32 bits, mult with bits below the shift.
 * Counts cross the 32-bit wrap, reach the whole mask, and carry into the
 * epoch's high word; epochs sit below the jiffies counter's offset.
 */
KTEST(sched_clock, shortcut_matches_general_conversion, KTEST_STAGE_LATE)
{
	constexpr u64 m32 = 0xffffffffull;
	constexpr u64 boot = (1ull << 32) - 300000; /* jiffies_64 at boot */
	static const struct {
		u64 epoch_ns, epoch_cyc, mask;
		bool jiffies;
		u32 mult, shift;
		u64 now;
		bool shortcut;
	} cases[] = {
		/* The jiffies registration: 1,000,000 ns a count. */
		{ 0, 1ull << 32, m32, true, 4096000000u, 12, boot + 1234, true },
		{ 123456789012345ull, 5, m32, true, 4096000000u, 12, 100, true },
		{ 7, 0x1fffffff0ull, m32, true, 4096000000u, 12, 0x200000010ull - 300000, true },
		{ 0xfffffffffff00000ull, 0x100000000ull, m32, true, 4096000000u, 12, boot + 0xffffffffull, true },
		{ 1ull << 40, 0x300000000ull, m32, true, 4096000000u, 12, 0x300000000ull, true },
		/* Other factors whose low shift bits are zero. */
		{ 0, 0, m32, true, 1000000, 0, 99999, true },
		{ 1, 300000, m32, true, 0xffffffffu, 0, boot - 1, true },
		{ 2, 0, m32, true, 0x80000000u, 31, 0xfedcba98ull, true },
		{ 3, 12345, m32, true, 4096000000u, 18, 0xabcdef01ull, true },
		/* Bits below the shift, or a shift of 32: the general conversion only. */
		{ 0, 0, m32, true, 4096000000u, 19, 1000, false },
		{ 0, 0, m32, true, 4096000001u, 12, 1000, false },
		{ 0, 0, m32, true, 0x80000000u, 32, 1000, false },
		/* Other masks: the initial record, narrower and wider counters. */
		{ 0, 0, 0, true, 1000000, 0, 1000, false },
		{ 0, 0, 0xffffffull, true, 4096000000u, 12, 0x1000000ull, false },
		{ 0, 0, ~0ull, true, 4096000000u, 12, 1000, false },
		{ 0, 0, 0x1ffffffffull, true, 4096000000u, 12, 1000, false },
		/* Another source. */
		{ 0, 0, m32, false, 4096000000u, 12, 1000, false },
		{ 0, 0, m32, false, 1000000, 0, 1000, false },
	};
	/* Either copy of the latch, also at the last sequence before it wraps. */
	static const unsigned int seqs[] = { 0, 1, 0xffffffffu };
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		for (const unsigned int seq : seqs) {
			u64 shortcut = 0, general = 0;
			const bool has = sched_clock_convert_both(c.epoch_ns, c.epoch_cyc, c.mask, c.jiffies, c.mult,
								  c.shift, c.now, seq, &shortcut, &general);
			if (has != c.shortcut || (has && shortcut != general))
				ktest_fail(t, __FILE__, __LINE__, "case %u seq %u: shortcut %d, %llu != %llu",
					   (unsigned)i, seq, has, (unsigned long long)shortcut,
					   (unsigned long long)general);
		}
	}
}

/*
 * A suspended scheduler clock stands still and on resume goes on from
 * where it stopped, without the suspended span.  The suspended reads take
 * the general read path, the others the inline jiffies one.
 */
KTEST(sched_clock, stands_still_while_suspended, KTEST_STAGE_LATE)
{
	constexpr unsigned long span = 50; /* jiffies suspended */
	unsigned long flags;

	local_irq_save(flags);
	const u64 before = sched_clock();
	const int ret = sched_clock_suspend();
	const u64 frozen = sched_clock();
	const unsigned long j0 = jiffies;
	local_irq_restore(flags);

	for (int i = 0; i < 10000 && jiffies - j0 < span; i++)
		msleep(1);
	const u64 still = sched_clock();
	const unsigned long j1 = jiffies;

	local_irq_save(flags);
	sched_clock_resume();
	const u64 after = sched_clock();
	local_irq_restore(flags);

	KT_EXPECT_EQ(t, ret, 0);
	KT_EXPECT(t, j1 - j0 >= span);
	KT_EXPECT(t, frozen >= before);
	KT_EXPECT_EQ(t, still, frozen);
	KT_EXPECT(t, after >= frozen);
	KT_EXPECT(t, after - frozen < (u64)(span / 2) * (NSEC_PER_SEC / HZ));
}
