/*
 * Sizes with units, escaping and unescaping, hex digit helpers and the
 * hex-dump line formatter: fixed texts, plus every output size for the
 * bounded writers (never past the end, always the full length returned).
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#define HOST_PRINTK_KERNEL_FORMAT
#include "host_printk.h"

#include "host_rename.h"
#include <vexor/string_helpers.h>
#include <vexor/hexdump.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>

#undef memset
#undef memcmp
#undef strlen
#undef strncpy

namespace {

std::string size_text(u64 size, u64 blk, string_size_units units)
{
	char buf[16];
	string_get_size(size, blk, units, buf, sizeof(buf));
	return buf;
}

TEST(string_helpers, sizes_with_three_figures)
{
	struct {
		u64 size, blk;
		string_size_units units;
		const char *want;
	} const cases[] = {
		{0, 512, STRING_UNITS_2, "0 B"},
		{0, 512, STRING_UNITS_10, "0 B"},
		{1536, 1, STRING_UNITS_2, "1.50 KiB"},
		{1000, 1, STRING_UNITS_10, "1.00 kB"},
		{999, 1, STRING_UNITS_10, "999 B"},
		{1, 1, STRING_UNITS_10, "1.00 B"},
		{~0ull, 1, STRING_UNITS_2, "15.9 EiB"},
		{~0ull, 1, STRING_UNITS_10, "18.4 EB"},
		{3 * 1024, 4096, STRING_UNITS_2, "12.0 MiB"},
		{8388608, 512, STRING_UNITS_10, "4.29 GB"},
		{1023, 1, STRING_UNITS_2, "1023 B"},
		{123456789, 1000000000, STRING_UNITS_10, "123 PB"},
		/* A zero block size gives zero instead of dividing by it. */
		{100, 0, STRING_UNITS_2, "0 B"},
		/* Past the last unit. */
		{~0ull, 1000000000, STRING_UNITS_10, "18.4 UNK"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(size_text(c.size, c.blk, c.units), c.want) << c.size << " x " << c.blk;

	char small[4];
	string_get_size(1536, 1, STRING_UNITS_2, small, sizeof(small));
	EXPECT_STREQ(small, "1.5");
}

std::string escape(const std::string &in, unsigned int flags, const char *only = nullptr)
{
	const int n = string_escape_mem(in.data(), in.size(), nullptr, 0, flags, only);
	std::string out((size_t)n, '\0');
	EXPECT_EQ(string_escape_mem(in.data(), in.size(), out.data(), out.size(), flags, only), n);
	return out;
}

TEST(string_helpers, escaping_by_class)
{
	const std::string in("a\n\x80", 3);
	EXPECT_EQ(escape(in, ESC_ANY_NP), "a\\n\\200");
	EXPECT_EQ(escape(in, ESC_HEX | ESC_NP), "a\\x0a\\x80");
	EXPECT_EQ(escape("\xe9", ESC_ANY_NP), "\xe9");
	EXPECT_EQ(escape(std::string("\t\x1b\\\a\0z", 6), ESC_ANY), "\\t\\e\\\\\\a\\0\\172");
	EXPECT_EQ(escape(std::string("\t\x1b\0", 3), ESC_SPECIAL), std::string("\t\\e\0", 4));
	EXPECT_EQ(escape("ab\n", ESC_OCTAL, "b"), "a\\142\n");
	EXPECT_EQ(escape(std::string("a\0", 2), ESC_OCTAL, "b"), "a\\000");
	EXPECT_EQ(escape("plain", 0), "plain");

	/* Bounded: only osz bytes are written, the full length is still returned. */
	for (size_t osz = 0; osz <= 8; osz++) {
		char buf[16];
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(string_escape_mem(in.data(), in.size(), buf, osz, ESC_ANY_NP, nullptr), 7);
		EXPECT_EQ(std::string(buf, std::min<size_t>(osz, 7)), std::string("a\\n\\200").substr(0, osz));
		for (size_t i = std::min<size_t>(osz, 7); i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], '#') << osz;
	}
}

std::string unescape(const char *in, unsigned int flags, size_t size = 0)
{
	char buf[64];
	strncpy(buf, in, sizeof(buf));
	char out[64];
	memset(out, '#', sizeof(out));
	const int n = string_unescape(buf, out, size, flags);
	EXPECT_EQ(out[n], '\0');
	return std::string(out, (size_t)n);
}

TEST(string_helpers, unescaping_by_class_and_room)
{
	EXPECT_EQ(unescape("\\101\\x41x\\q", UNESC_ANY), "AAx\\q");
	EXPECT_EQ(unescape("\\777", UNESC_ANY), "\x3f" "7");
	EXPECT_EQ(unescape("\\n\\t\\\"\\\\\\a\\e", UNESC_ANY), "\n\t\"\\\a\x1b");
	EXPECT_EQ(unescape("\\n\\101", UNESC_OCTAL), "\\nA");
	EXPECT_EQ(unescape("\\xg", UNESC_HEX), "\\xg");
	EXPECT_EQ(unescape("end\\", UNESC_ANY), "end\\");
	EXPECT_EQ(unescape("abcdef", UNESC_ANY, 4), "abc");
	/* An escape takes a byte of room for its backslash too. */
	EXPECT_EQ(unescape("ab\\ncd", UNESC_ANY, 6), "ab\nc");
	EXPECT_EQ(unescape("ab\\ncd", UNESC_ANY, 5), "ab\n");
	EXPECT_EQ(unescape("ab\\ncd", UNESC_ANY, 4), "ab\\");

	/* In place: the output never overtakes the input. */
	char s[] = "x\\x41\\102y";
	EXPECT_EQ(string_unescape(s, s, 0, UNESC_ANY), 4);
	EXPECT_STREQ(s, "xABy");
}

TEST(hexdump, hex_digits)
{
	EXPECT_EQ(hex_to_bin('0'), 0);
	EXPECT_EQ(hex_to_bin('9'), 9);
	EXPECT_EQ(hex_to_bin('a'), 10);
	EXPECT_EQ(hex_to_bin('F'), 15);
	EXPECT_EQ(hex_to_bin('g'), -1);
	EXPECT_EQ(hex_to_bin('G'), -1);
	EXPECT_EQ(hex_to_bin('/'), -1);

	u8 bytes[3] = {};
	EXPECT_EQ(hex2bin(bytes, "0aFf10", 3), 0);
	EXPECT_EQ(bytes[0], 0x0a);
	EXPECT_EQ(bytes[1], 0xff);
	EXPECT_EQ(bytes[2], 0x10);
	EXPECT_EQ(hex2bin(bytes, "0g", 1), -1);
	EXPECT_EQ(hex2bin(bytes, "77zz", 2), -1);
	EXPECT_EQ(bytes[0], 0x77);

	char text[8];
	memset(text, '#', sizeof(text));
	const u8 in[3] = {0xde, 0xad, 0x01};
	EXPECT_EQ(bin2hex(text, in, 3), text + 6);
	EXPECT_EQ(std::string(text, 7), "dead01#");
}

std::string dump_line(const void *buf, size_t len, int rowsize, int groupsize, bool ascii)
{
	char line[200];
	const int n = hex_dump_to_buffer(buf, len, rowsize, groupsize, line, sizeof(line), ascii);
	EXPECT_EQ((size_t)n, strlen(line));
	return line;
}

TEST(hexdump, one_line_by_group_size)
{
	const u8 four[4] = {1, 2, 3, 4};
	EXPECT_EQ(dump_line(four, 4, 16, 1, false), "01 02 03 04");
	EXPECT_EQ(dump_line(four, 4, 16, 2, false), "0201 0403");
	EXPECT_EQ(dump_line(four, 4, 16, 4, false), "04030201");
	EXPECT_EQ(dump_line(four, 3, 16, 2, false), "01 02 03");
	EXPECT_EQ(dump_line(four, 4, 16, 3, false), "01 02 03 04");
	EXPECT_EQ(dump_line(four, 0, 16, 1, true), "");

	u8 row[40];
	for (int i = 0; i < 40; i++)
		row[i] = (u8)(0x30 + i);
	row[1] = 0x7f;
	row[2] = 0xe9;
	EXPECT_EQ(dump_line(row, 8, 16, 8, false), "3736353433e97f30");
	const std::string line = dump_line(row, 16, 16, 1, true);
	EXPECT_EQ(line.find("0.."), 49u);
	EXPECT_EQ(line.size(), 49u + 16);
	/* Rows are cut to 16 or 32 bytes, and other row sizes become 16. */
	EXPECT_EQ(dump_line(row, 40, 24, 1, false).size(), 16u * 3 - 1);
	EXPECT_EQ(dump_line(row, 40, 32, 4, false).size(), 8u * 9 - 1);
	EXPECT_EQ(dump_line(row, 40, 32, 4, true).size(), 32u * 2 + 8 + 1 + 32);
}

/* Every line-buffer size: terminated inside the buffer, full length on overflow. */
TEST(hexdump, short_line_buffers_overflow_safely)
{
	u8 row[16];
	for (int i = 0; i < 16; i++)
		row[i] = (u8)(i * 17);
	for (int groupsize : {1, 2, 4, 8}) {
		for (bool ascii : {false, true}) {
			const std::string full = dump_line(row, 16, 16, groupsize, ascii);
			for (size_t size = 0; size <= full.size() + 1; size++) {
				char line[128];
				memset(line, '#', sizeof(line));
				SCOPED_TRACE(testing::Message() << groupsize << ' ' << ascii << ' ' << size);
				const int n = hex_dump_to_buffer(row, 16, 16, groupsize, line, size, ascii);
				EXPECT_EQ(n, (int)full.size());
				for (size_t i = size; i < sizeof(line); i++)
					ASSERT_EQ(line[i], '#');
				if (size) {
					const size_t got = strlen(line);
					ASSERT_LT(got, size);
					EXPECT_EQ(std::string(line), full.substr(0, got));
				}
			}
		}
	}
}

TEST(hexdump, printed_rows_and_prefixes)
{
	u8 data[40];
	for (int i = 0; i < 40; i++)
		data[i] = (u8)('A' + i % 26);

	printk_lines.clear();
	print_hex_dump(KERN_ERR, "pfx ", DUMP_PREFIX_OFFSET, 24, 4, data, 40, false);
	ASSERT_EQ(printk_lines.size(), 3u);
	EXPECT_EQ(printk_lines[0], KERN_ERR "pfx 00000000: 44434241 48474645 4c4b4a49 504f4e4d\n");
	EXPECT_EQ(printk_lines[2], KERN_ERR "pfx 00000020: 4a494847 4e4d4c4b\n");

	printk_lines.clear();
	print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 32, 1, data, 3, true);
	ASSERT_EQ(printk_lines.size(), 1u);
	char want[128];
	vx_snprintf(want, sizeof(want), KERN_INFO "%p: 41 42 43%*sABC\n", (void *)data, 32 * 3 - 8 + 1, "");
	EXPECT_EQ(printk_lines[0], want);

	printk_lines.clear();
	print_hex_dump_bytes("x: ", DUMP_PREFIX_NONE, data, 17);
	ASSERT_EQ(printk_lines.size(), 2u);
	EXPECT_EQ(printk_lines[1], KERN_DEBUG "x: 51" + std::string(47, ' ') + "Q\n");
}

} // namespace
