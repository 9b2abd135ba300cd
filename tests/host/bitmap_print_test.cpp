/*
 * Bitmaps printed through the formatting engine: both text forms, the CPU
 * mask examples, and the room that ends at the buffer's page.
 */
#include <gtest/gtest.h>

#include "host_rename.h"
#include <vexor/bitmap.h>
#include <vexor/cpumask.h>

/* What the formatting engine's objects need besides themselves. */
extern "C" int printk(const char *, ...) { return 0; }
extern "C" int sprint_symbol(char *buffer, unsigned long) { return buffer[0] = 0; }
extern "C" int sprint_symbol_no_offset(char *buffer, unsigned long) { return buffer[0] = 0; }
extern "C" int sprint_backtrace(char *buffer, unsigned long) { return buffer[0] = 0; }

namespace {
constexpr unsigned int BPL = BITS_PER_LONG;
}

TEST(bitmap, print_to_pagebuf)
{
	alignas(4096) static char page[2 * 4096];
	unsigned long m[2] = { 0, 0 };
	m[0] = 1;
	m[(39) / BPL] |= 1UL << (39 % BPL);
	EXPECT_EQ(bitmap_print_to_pagebuf(false, page, m, 40), 12);
	EXPECT_STREQ(page, "80,00000001\n");
	unsigned long l = 0x2f | (1UL << 7) | (1UL << 8) | (1UL << 9);
	EXPECT_EQ(bitmap_print_to_pagebuf(true, page, &l, 12), 10);
	EXPECT_STREQ(page, "0-3,5,7-9\n");

	struct cpumask both = {};
	cpumask_set_cpu(0, &both);
	cpumask_set_cpu(1, &both);
	EXPECT_EQ(bitmap_print_to_pagebuf(false, page, cpumask_bits(&both), NR_CPUS), 2);
	EXPECT_STREQ(page, "3\n");
	EXPECT_EQ(bitmap_print_to_pagebuf(true, page, cpumask_bits(&both), NR_CPUS), 4);
	EXPECT_STREQ(page, "0-1\n");

	/* an empty list prints just the newline */
	unsigned long none = 0;
	EXPECT_EQ(bitmap_print_to_pagebuf(true, page, &none, 8), 1);
	EXPECT_STREQ(page, "\n");

	/* a buffer inside a page is cut at the page's end, never past it */
	page[4096] = 'X';
	EXPECT_EQ(bitmap_print_to_pagebuf(true, page + 4093, &l, 12), 2);
	EXPECT_STREQ(page + 4093, "0-");
	EXPECT_EQ(page[4096], 'X');
	EXPECT_EQ(bitmap_print_to_pagebuf(true, page + 4095, &l, 12), 0);
	EXPECT_EQ(page[4096], 'X');
}
