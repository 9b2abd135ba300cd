/*
 * Tests of the timer listing's text and the sleep-time histogram.
 */
#include <vexor/ktest.h>

#include <vexor/cpumask.h>
#include <vexor/hrtimer.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/timer_list.h>

namespace {

enum hrtimer_restart never_runs(struct hrtimer *)
{
	return HRTIMER_NORESTART;
}

} // namespace

KTEST(timer_list, listing_runs_header_cpus_then_tick_devices, KTEST_STAGE_LATE)
{
	constexpr size_t size = 24 * 1024;
	char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	KT_ASSERT(t, buf != nullptr);
	/* A timer far ahead, so that the monotonic base of this CPU lists one. */
	static struct hrtimer far;
	hrtimer_init(&far, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	far.function = never_runs;
	hrtimer_start(&far, 3600ll * 1000000000, HRTIMER_MODE_REL);

	struct seq_file out = {};
	out.buf = buf;
	out.size = size - 1;
	timer_list_show_all(&out);
	buf[out.count] = 0;
	(void)hrtimer_cancel(&far);
	KT_EXPECT(t, !seq_has_overflowed(&out));

	KT_EXPECT(t, !strncmp(buf, "Timer List Version: v0.8\nHRTIMER_MAX_CLOCK_BASES: 4\nnow at ", 59));
	const char *cpu0 = strstr(buf, "cpu: 0\n"), *cpu1 = strstr(buf, "cpu: 1\n");
	const char *td0 = strstr(buf, "Tick Device: mode:     "), *per0 = strstr(buf, "Per CPU device: 0\n");
	const char *per1 = strstr(buf, "Per CPU device: 1\n");
	KT_ASSERT(t, cpu0 && td0 && per0);
	KT_EXPECT(t, cpu0 < td0 && per0 < td0 + 64);
	if (num_online_cpus() > 1)
		KT_EXPECT(t, cpu1 && per1 && cpu0 < cpu1 && cpu1 < td0 && per0 < per1);
	/* Our timer, with its callback's name; each base opens its list. */
	KT_EXPECT(t, strstr(cpu0, " clock 0:\n  .base:       ") != nullptr);
	KT_EXPECT(t, strstr(cpu0, "  .resolution: 1000000 nsecs\n") != nullptr);
	KT_EXPECT(t, strstr(buf, ", never_runs, S:01\n") != nullptr);
	KT_EXPECT(t, strstr(cpu0, "  .nohz_mode      : ") != nullptr);
	KT_EXPECT(t, strstr(td0, "Clock Event Device: MIPS\n") != nullptr);
	kfree(buf);
}

/* Sleeps of 2^31 s and more have 32 significant bits, one more than there are bins. */
KTEST(timer_list, sleep_time_counts_by_significant_bits_and_2_31_s_stays_in_the_last_bin, KTEST_STAGE_LATE)
{
	char buf[512];
	struct timespec64 five = { 5, 0 }, zero = { 0, 3 }, big = { 0x80000000ll, 0 };
	tk_debug_account_sleep_time(&five);
	tk_debug_account_sleep_time(&zero);
	tk_debug_account_sleep_time(&big);
	struct seq_file out = {};
	out.buf = buf;
	out.size = sizeof(buf) - 1;
	tk_debug_show_sleep_time(&out);
	buf[out.count] = 0;
	KT_EXPECT(t, !strncmp(buf, "      time (secs)        count\n------------------------------\n", 61));
	KT_EXPECT(t, strstr(buf, "         0 - 1             1\n") != nullptr);
	KT_EXPECT(t, strstr(buf, "         4 - 8             1\n") != nullptr);
	KT_EXPECT(t, strstr(buf, "1073741824 - 2147483648    1\n") != nullptr);
}
