/*
 * The strict parsers on user text: the copy is cut to the type's longest
 * text, so a long write is judged by its first bytes, and a range that
 * cannot be copied gives -EFAULT with the result untouched.  The text is
 * user memory: a kernel page shown at a user address.
 */
#include <vexor/ktest.h>
#include <vexor/kernel.h>
#include <vexor/errno.h>
#include <asm/uaccess.h>
#include <asm/ktest_user_window.h>

namespace {

/* The text is copied into a page that a test shows at a user address. */
alignas(4096) char user_text[256];

user_ptr<const char> as_user(const char *s)
{
	size_t n = __builtin_strlen(s) + 1;
	__builtin_memset(user_text, 0, sizeof(user_text));
	__builtin_memcpy(user_text, s, n < sizeof(user_text) ? n : sizeof(user_text));
	return ktest_user_window::at<const char>(user_text);
}

/* 33 zeros and a 7, then text that would be refused if it were read. */
const char long_text[] = "0000000000000000000000000000000007 and then some trailing words....."
			 "......................";

} // namespace

KTEST(kstrtox, from_user_reads_the_type_limit, KTEST_STAGE_EARLY)
{
	ktest_user_window window(user_text, sizeof(user_text));
	unsigned int u = 1;
	KT_EXPECT_EQ(t, kstrtouint_from_user(as_user(long_text), 100, 10, &u), 0);
	KT_EXPECT_EQ(t, u, 7u);
	/* 64-bit types read further (66 bytes) and so meet the trailing words. */
	unsigned long long ull = 1;
	KT_EXPECT_EQ(t, kstrtoull_from_user(as_user(long_text), 100, 10, &ull), -EINVAL);
	KT_EXPECT_EQ(t, kstrtoull_from_user(as_user(long_text), 34, 10, &ull), 0);
	KT_EXPECT(t, ull == 7);

	s8 s = 0;
	KT_EXPECT_EQ(t, kstrtos8_from_user(as_user("-128\n"), 5, 10, &s), 0);
	KT_EXPECT_EQ(t, s, -128);
	KT_EXPECT_EQ(t, kstrtos8_from_user(as_user("-129"), 4, 10, &s), -ERANGE);
	int i = 0;
	KT_EXPECT_EQ(t, kstrtoint_from_user(as_user("-42xyz"), 3, 10, &i), 0);
	KT_EXPECT_EQ(t, i, -42);

	/* A range that wraps past the top of memory is never copied. */
	u = 99;
	KT_EXPECT_EQ(t, kstrtouint_from_user(user_ptr<const char>(0xFFFFFFF0UL), 34, 10, &u), -EFAULT);
	KT_EXPECT_EQ(t, u, 99u);
}
