/*
 * Tests of the kernel copies of user memory and of the command-line
 * reader, on a test space live on process 1.
 */
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/user_copy.h>
#include <asm/uaccess.h>

#include "user_space_ktest.h"

namespace {

using namespace user_space_ktest;

bool put(unsigned long addr, const void *src, size_t len)
{
	return copy_to_user(user_ptr<>(addr), src, len) == 0;
}

} // namespace

/* A string of n bytes with its terminator is copied; one byte more is refused; no page is a fault. */
KTEST(user_copy, strndup_and_memdup_user_bound_and_fault, KTEST_STAGE_LATE)
{
	space s;
	KT_ASSERT(t, s.mm);
	long a = s.mmap(0, 2 * P, RW);
	KT_ASSERT(t, !is_err(a));
	const unsigned long u = (unsigned long)a;
	/* Strings that end right at the end of the mapping, so no byte after them is read. */
	const unsigned long end = u + 2 * P;
	KT_ASSERT(t, put(end - 4, "abc", 4));

	char *p = strndup_user(user_ptr<const char>(end - 4), 4);
	KT_ASSERT(t, !IS_ERR(p));
	KT_EXPECT_STREQ(t, p, "abc");
	kfree(p);
	KT_EXPECT_EQ(t, PTR_ERR(strndup_user(user_ptr<const char>(end - 4), 3)), (long)-EINVAL);
	/* Unterminated up to the end of the mapping: the next page faults. */
	KT_ASSERT(t, put(end - 2, "xy", 2));
	KT_EXPECT_EQ(t, PTR_ERR(strndup_user(user_ptr<const char>(end - 2), 8)), (long)-EFAULT);
	KT_EXPECT_EQ(t, PTR_ERR(strndup_user(user_ptr<const char>(end), 8)), (long)-EFAULT);

	void *m = memdup_user(user_ptr<const void>(end - 4), 4);
	KT_ASSERT(t, !IS_ERR(m));
	KT_EXPECT_EQ(t, memcmp(m, "abxy", 4), 0);
	kfree(m);
	KT_EXPECT_EQ(t, PTR_ERR(memdup_user(user_ptr<const void>(end - 2), 4)), (long)-EFAULT);
}

/*
 * The command line is the argument area up to its first terminator; one
 * that a program rewrote without a terminator runs on into the
 * environment; before exec has set it up there is none.
 */
KTEST(user_copy, get_cmdline_reads_arguments_and_a_rewritten_tail, KTEST_STAGE_LATE)
{
	space s;
	KT_ASSERT(t, s.mm);
	long a = s.mmap(0, P, RW);
	KT_ASSERT(t, !is_err(a));
	const unsigned long u = (unsigned long)a;
	KT_ASSERT(t, put(u, "prog\0-x\0", 8) && put(u + 64, "abcdefgh", 8) && put(u + 128, "ij\0k=1\0", 7));
	const unsigned long saved_flags = current->flags;
	/* The command line is a user task's: the test thread counts as one while it reads. */
	current->flags &= ~PF_KTHREAD;
	char buf[32];
	struct {
		unsigned long arg_start, arg_len, env_start, env_len;
		int buflen, want;
		const char *text;
	} cases[] = {
		{ u, 8, u + 128, 7, 32, 8, "prog\0-x" },	/* the whole area, terminators and all */
		{ u, 8, u + 128, 7, 3, 3, "pro" },		/* no room for more */
		{ u + 64, 8, u + 128, 7, 32, 10, "abcdefghij" },	/* rewritten: on into the environment */
		{ u + 64, 8, u + 128, 7, 9, 9, "abcdefghi" },
		{ 0, 0, 0, 0, 32, 0, "" },			/* exec has not set it up */
	};
	for (const auto &c : cases) {
		s.mm->arg_start = c.arg_start;
		s.mm->arg_end = c.arg_start + c.arg_len;
		s.mm->env_start = c.env_start;
		s.mm->env_end = c.env_start + c.env_len;
		memset(buf, 0, sizeof(buf));
		int n = get_cmdline(current, buf, c.buflen);
		KT_EXPECT_EQ(t, n, c.want);
		KT_EXPECT_EQ(t, memcmp(buf, c.text, (size_t)c.want), 0);
	}
	current->flags = saved_flags;
	s.mm->arg_start = s.mm->arg_end = s.mm->env_start = s.mm->env_end = 0;
}
