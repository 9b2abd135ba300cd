/*
 * Tests of the atomic operations on a user futex word: each wake-op
 * operation's new value and the old value it reports, the
 * compare-exchange in both outcomes, and -EFAULT from a real fault (the
 * page after the mapped one) and from an address beyond the limit, with
 * the word left alone.  The fixture is the fault window of the user-copy
 * tests: page faults resolve through the exception table only.
 */
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/types.h>
#include <vexor/uaccess.h>
#include <asm/futex.h>
#include <asm/ktest_user_window.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long UPAGE = 0x10000000;	/* mapped user page */
constexpr unsigned long UHOLE = UPAGE + 4096;	/* the page after it faults */

u32 user_page[1024] __aligned(4096);

struct futex_fixture : ktest_fault_window {
	futex_fixture() : ktest_fault_window(UPAGE, user_page, 1) {}
};

/* The word at index i of the page, as the user sees it. */
user_ptr<u32> uword(unsigned i) { return user_ptr<u32>(UPAGE + 4 * i); }

volatile u32 &kword(unsigned i) { return user_page[i]; }

} // namespace

KTEST(futex_atomic, operations_store_their_result_and_report_the_old_value, KTEST_STAGE_EARLY)
{
	futex_fixture fx;
	struct {
		const char *row;
		int op;
		u32 before, oparg, after;
		int ret;
	} rows[] = {
		{"set", FUTEX_OP_SET, 5, 9, 9, 0},
		{"add wraps", FUTEX_OP_ADD, 0xfffffffe, 3, 1, 0},
		{"or", FUTEX_OP_OR, 0x5, 0x30, 0x35, 0},
		{"andn clears the argument's bits", FUTEX_OP_ANDN, 0xff, 0x0f, 0xf0, 0},
		{"xor", FUTEX_OP_XOR, 0xf0f0, 0xffff, 0x0f0f, 0},
		{"unknown op leaves the word", 5, 7, 1, 7, -ENOSYS},
	};
	for (auto &r : rows) {
		/* A word away from the page start, so that an address slip shows. */
		kword(17) = r.before;
		kword(18) = 0x5a5a5a5a;
		u32 old = 0xdeadbeef;
		pagefault_disable();
		int ret = arch_futex_atomic_op_inuser(r.op, r.oparg, &old, uword(17));
		pagefault_enable();
		KT_EXPECT_EQ(t, ret, r.ret);
		KT_EXPECT_EQ(t, kword(17), r.after);
		KT_EXPECT_EQ(t, kword(18), 0x5a5a5a5au);
		KT_EXPECT_EQ(t, old, r.ret ? 0xdeadbeefu : r.before);
	}
	KT_EXPECT_EQ(t, ktest_fault_unhandled, 0ul);
}

KTEST(futex_atomic, compare_exchange_stores_only_on_a_match, KTEST_STAGE_EARLY)
{
	futex_fixture fx;
	struct {
		const char *row;
		u32 before, expect, newval, after;
	} rows[] = {
		{"match", 0x80000007, 0x80000007, 0x40000000, 0x40000000},
		{"mismatch", 0x80000007, 7, 0, 0x80000007},
		{"zero to id", 0, 0, 42, 42},
	};
	for (auto &r : rows) {
		kword(3) = r.before;
		u32 cur = 0;
		pagefault_disable();
		int ret = futex_atomic_cmpxchg_inatomic(&cur, uword(3), r.expect, r.newval);
		pagefault_enable();
		KT_EXPECT_EQ(t, ret, 0);
		KT_EXPECT_EQ(t, cur, r.before);
		KT_EXPECT_EQ(t, kword(3), r.after);
	}
}

KTEST(futex_atomic, faults_and_bad_ranges_give_efault, KTEST_STAGE_EARLY)
{
	futex_fixture fx;
	u32 cur = 0, old = 0;
	unsigned int faults = ktest_fault_count;

	/* A real fault on the load-linked: recovered through the exception table. */
	pagefault_disable();
	int r1 = futex_atomic_cmpxchg_inatomic(&cur, user_ptr<u32>(UHOLE), 0, 1);
	int r2 = arch_futex_atomic_op_inuser(FUTEX_OP_ADD, 1, &old, user_ptr<u32>(UHOLE + 8));
	pagefault_enable();
	KT_EXPECT_EQ(t, r1, -EFAULT);
	KT_EXPECT_EQ(t, r2, -EFAULT);
	KT_EXPECT_EQ(t, ktest_fault_count, faults + 2);

	/* Beyond the user bound: refused before any access. */
	fx.set_limit(USER_ADDR_LIMIT);
	kword(0) = 3;
	pagefault_disable();
	int r3 = futex_atomic_cmpxchg_inatomic(&cur, user_ptr<u32>(0x7ffffffeUL), 0, 1);
	int r4 = arch_futex_atomic_op_inuser(FUTEX_OP_SET, 1, &old, user_ptr<u32>(0x80000000UL));
	pagefault_enable();
	KT_EXPECT_EQ(t, r3, -EFAULT);
	KT_EXPECT_EQ(t, r4, -EFAULT);
	KT_EXPECT_EQ(t, ktest_fault_count, faults + 2);
	KT_EXPECT_EQ(t, kword(0), 3u);
	KT_EXPECT_EQ(t, ktest_fault_unhandled, 0ul);
}
