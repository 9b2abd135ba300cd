/*
 * The NTP discipline's once-a-second rules and tick length on the host:
 * the file is compiled into this test so that the cases can set up the
 * discipline state directly (adjtimex, which would set it, comes later).
 * Leap-second insertion and deletion around midnight UTC, adjtime slewing
 * in 500 us steps, phase work-off, error growth and the constant tick
 * adjustment.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "host_printk.h"

#include "../../kernel/time/ntp.cpp"

namespace {

class Ntp : public ::testing::Test {
protected:
	void SetUp() override
	{
		printk_lines.clear();
		ntp_tick_adj = 0;
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
		time_constant = 2;
		time_freq = 0;
		tick_usec = 10000;
		ntp_init();
	}
	static s64 extra() { return (s64)(ntp_tick_length() - tick_length_base); }
};

constexpr u32 midnight = 20000u * 86400u; /* some UTC midnight after 2024 */

TEST_F(Ntp, DefaultTickIsOneMillisecond)
{
	EXPECT_EQ(ntp_tick_length(), 1000000ull << 32);
	EXPECT_EQ(tick_nsec, 1000000ul);
	EXPECT_EQ(ntp_get_next_leap(), ktime_max);
	EXPECT_EQ(second_overflow(midnight), 0);
	EXPECT_EQ(extra(), 0);
}

TEST_F(Ntp, TickAdjustLengthensEverySecond)
{
	char arg[] = "100";
	EXPECT_EQ(ntp_tick_adj_setup(arg), 1);
	ntp_clear();
	/* 1000 ticks make a second 100 ns longer (up to the rounding of one tick). */
	const u64 second = ntp_tick_length() * 1000;
	EXPECT_NEAR((double)(second >> 32), 1000000100.0, 1.0);
	char bad[] = "x1";
	EXPECT_LT(ntp_tick_adj_setup(bad), 0);
}

TEST_F(Ntp, InsertedLeapSecond)
{
	time_status = STA_INS;
	const u32 noon = midnight - 43200;
	EXPECT_EQ(second_overflow(noon), 0);
	EXPECT_EQ(time_state, TIME_INS);
	EXPECT_EQ(ntp_next_leap_sec, (s64)midnight);
	EXPECT_EQ(ntp_get_next_leap(), (ktime_t)midnight * 1000000000ll);

	EXPECT_EQ(second_overflow(midnight - 1), 0);
	EXPECT_EQ(second_overflow(midnight), -1);
	EXPECT_EQ(time_state, TIME_OOP);
	ASSERT_EQ(printk_lines.size(), 1u);
	EXPECT_EQ(printk_lines[0], std::string(KERN_NOTICE) + "Clock: inserting leap second 23:59:60 UTC\n");

	EXPECT_EQ(second_overflow(midnight), 0); /* the repeated second */
	EXPECT_EQ(time_state, TIME_WAIT);
	EXPECT_EQ(ntp_get_next_leap(), ktime_max);
	EXPECT_EQ(second_overflow(midnight + 1), 0);
	EXPECT_EQ(time_state, TIME_WAIT);
	time_status &= ~STA_INS;
	EXPECT_EQ(second_overflow(midnight + 2), 0);
	EXPECT_EQ(time_state, TIME_OK);
}

TEST_F(Ntp, InsertionWithdrawnBeforeMidnight)
{
	time_status = STA_INS;
	EXPECT_EQ(second_overflow(midnight - 100), 0);
	time_status = 0;
	EXPECT_EQ(second_overflow(midnight - 99), 0);
	EXPECT_EQ(time_state, TIME_OK);
	EXPECT_EQ(second_overflow(midnight), 0);
}

TEST_F(Ntp, DeletedLeapSecond)
{
	time_status = STA_DEL;
	EXPECT_EQ(second_overflow(midnight - 100), 0);
	EXPECT_EQ(time_state, TIME_DEL);
	EXPECT_EQ(ntp_next_leap_sec, (s64)midnight - 1);
	EXPECT_EQ(ntp_get_next_leap(), ktime_max); /* only insertions are reported */
	EXPECT_EQ(second_overflow(midnight - 2), 0);
	EXPECT_EQ(second_overflow(midnight - 1), 1);
	EXPECT_EQ(time_state, TIME_WAIT);
	ASSERT_EQ(printk_lines.size(), 1u);
	EXPECT_EQ(printk_lines[0], std::string(KERN_NOTICE) + "Clock: deleting leap second 23:59:59 UTC\n");
}

TEST_F(Ntp, AdjtimeSlewsFiveHundredMicrosecondsPerSecond)
{
	struct {
		long adjust;
		std::vector<s64> per_tick_ns;
	} const cases[] = {
		{ 1200, { 500, 500, 200, 0 } },
		{ -1200, { -500, -500, -200, 0 } },
		{ 500, { 500, 0 } },
		{ 501, { 500, 1, 0 } },
	};
	for (const auto &c : cases) {
		SetUp();
		time_adjust = c.adjust;
		for (size_t i = 0; i < c.per_tick_ns.size(); i++) {
			second_overflow(midnight + (u32)i);
			EXPECT_EQ(extra(), c.per_tick_ns[i] << 32) << c.adjust << " second " << i;
		}
	}
}

TEST_F(Ntp, PhaseWorkedOffInSixteenths)
{
	for (s64 offset : { (s64)1600 << 32, -((s64)1600 << 32), (s64)15 }) {
		SetUp();
		time_offset = offset;
		second_overflow(midnight);
		const s64 first = offset / 16; /* toward zero */
		EXPECT_EQ(extra(), first);
		EXPECT_EQ(time_offset, offset - first);
		second_overflow(midnight + 1);
		EXPECT_EQ(extra(), (offset - first) / 16);
	}
}

TEST_F(Ntp, MaximumErrorGrowsUntilUnsynchronised)
{
	time_status = 0;
	time_maxerror = 16000000 - 700;
	second_overflow(midnight);
	EXPECT_EQ(time_maxerror, 16000000 - 200);
	EXPECT_FALSE(time_status & STA_UNSYNC);
	second_overflow(midnight + 1);
	EXPECT_EQ(time_maxerror, 16000000);
	EXPECT_TRUE(time_status & STA_UNSYNC);
}

TEST_F(Ntp, FrequencyChangeAppliesAtOnce)
{
	time_offset = (s64)64 << 32;
	second_overflow(midnight);
	const u64 before = ntp_tick_length();
	time_freq = (s64)1000 << 32; /* 1 us per second faster */
	ntp_update_frequency();
	EXPECT_EQ(ntp_tick_length() - before, ((u64)1000 << 32) / 1000);
	EXPECT_EQ(tick_length_base, (1000000ull << 32) + ((u64)1000 << 32) / 1000);
}

} // namespace
