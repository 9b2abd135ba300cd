// The allocating string helpers: kasprintf, argv_split, the kstrdup family
// and the allocating token matchers, over malloc with failure injection.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "host_kmalloc.h"

extern "C" void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
extern "C" void *vx_memmove(void *d, const void *s, size_t n) { return memmove(d, s, n); }
extern "C" void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }
extern "C" [[noreturn]] void __vexor_bug(const char *, int) { abort(); }

/* The image's read-only data, for kstrdup_const: one array the test controls. */
extern "C" {
alignas(16) char test_rodata[32] = "lives in read-only data";
}
asm(".globl __start_rodata\n.set __start_rodata, test_rodata\n"
    ".globl __end_rodata\n.set __end_rodata, test_rodata + 32\n");

#include "host_rename.h"
#include <vexor/kernel.h>
#include <vexor/parser.h>
#include <vexor/string.h>

namespace {

TEST(kalloc_strings, kasprintf_sizes_exactly_and_fails_cleanly)
{
	char *s = kasprintf(GFP_KERNEL, "%s-%d-%08x", "abc", -42, 0xbeefu);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "abc--42-0000beef");
	kfree(s);
	s = kasprintf(GFP_KERNEL, "%s", "");
	EXPECT_STREQ(s, "");
	kfree(s);
	host_kmalloc::fail_after(0);
	EXPECT_EQ(kasprintf(GFP_KERNEL, "x%d", 1), nullptr);
	EXPECT_TRUE(host_kmalloc::live.empty());
}

TEST(kalloc_strings, argv_split_words_and_hidden_copy)
{
	struct {
		const char *in;
		std::vector<std::string> words;
	} table[] = {
		{ "  ls\t-l ", { "ls", "-l" } },
		{ "", {} },
		{ " \t\n", {} },
		{ "one", { "one" } },
		{ "a \"b c\"", { "a", "\"b", "c\"" } },
	};
	for (auto &row : table) {
		int argc = -1;
		char **argv = argv_split(GFP_KERNEL, row.in, &argc);
		ASSERT_NE(argv, nullptr) << row.in;
		EXPECT_EQ(argc, (int)row.words.size()) << row.in;
		for (size_t i = 0; i < row.words.size(); i++)
			EXPECT_STREQ(argv[i], row.words[i].c_str()) << row.in;
		EXPECT_EQ(argv[row.words.size()], nullptr);
		argv_free(argv);
	}
	EXPECT_TRUE(host_kmalloc::live.empty());

	/* Either allocation failing frees the other. */
	for (int n = 0; n < 2; n++) {
		host_kmalloc::fail_after(n);
		EXPECT_EQ(argv_split(GFP_KERNEL, "a b", nullptr), nullptr);
		EXPECT_TRUE(host_kmalloc::live.empty());
	}
	host_kmalloc::fail_after(-1);
}

TEST(kalloc_strings, duplicates)
{
	char *d = kstrdup("hello", GFP_KERNEL);
	EXPECT_STREQ(d, "hello");
	kfree(d);
	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);

	d = kstrndup("hello", 3, GFP_KERNEL);
	EXPECT_STREQ(d, "hel");
	kfree(d);
	d = kstrndup("hi", 10, GFP_KERNEL);
	EXPECT_STREQ(d, "hi");
	kfree(d);

	const unsigned char bytes[] = { 0, 1, 2, 0xff };
	auto *m = static_cast<unsigned char *>(kmemdup(bytes, sizeof(bytes), GFP_KERNEL));
	EXPECT_EQ(memcmp(m, bytes, sizeof(bytes)), 0);
	kfree(m);

	/* Read-only data is handed back as it is, and kfree_const leaves it alone. */
	const char *c = kstrdup_const(test_rodata, GFP_KERNEL);
	EXPECT_EQ(c, test_rodata);
	kfree_const(c);
	std::string heap = "on the heap";
	c = kstrdup_const(heap.c_str(), GFP_KERNEL);
	EXPECT_NE(c, heap.c_str());
	EXPECT_STREQ(c, "on the heap");
	kfree_const(c);

	host_kmalloc::fail_after(0);
	EXPECT_EQ(kstrdup("x", GFP_KERNEL), nullptr);
	host_kmalloc::fail_after(-1);
	EXPECT_TRUE(host_kmalloc::live.empty());
}

TEST(kalloc_strings, allocating_matchers)
{
	char text[] = "12abc 0x1f 777 zz";
	auto piece = [&](int from, int to) { return token_piece{ text + from, text + to }; };
	int v = 0;
	token_piece p = piece(0, 5);
	EXPECT_EQ(match_int(&p, &v), 0);
	EXPECT_EQ(v, 12) << "characters after the number are ignored";
	p = piece(6, 10);
	EXPECT_EQ(match_int(&p, &v), 0);
	EXPECT_EQ(v, 31);
	p = piece(11, 14);
	EXPECT_EQ(match_octal(&p, &v), 0);
	EXPECT_EQ(v, 0777);
	p = piece(8, 10);
	EXPECT_EQ(match_hex(&p, &v), 0);
	EXPECT_EQ(v, 0x1f);
	v = 5;
	p = piece(15, 17);
	EXPECT_EQ(match_int(&p, &v), -EINVAL);
	EXPECT_EQ(v, 5);
	host_kmalloc::fail_after(0);
	EXPECT_EQ(match_int(&p, &v), -ENOMEM);
	host_kmalloc::fail_after(-1);

	p = piece(2, 5);
	char *s = match_strdup(&p);
	EXPECT_STREQ(s, "abc");
	kfree(s);
	EXPECT_TRUE(host_kmalloc::live.empty());
}

} // namespace
