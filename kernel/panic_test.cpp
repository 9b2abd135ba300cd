/*
 * Tests of the taint record and the warnings: the letters print_tainted
 * shows, and that a warning reports, taints and lets the caller go on.
 * The manual tests end in a panic and are judged from the console by the
 * boot cases in tests/CMakeLists.txt (panic_timeout, panic_on_warn).
 */
#include <vexor/ktest.h>
#include <vexor/panic.h>
#include <vexor/bug.h>

namespace {

/* Puts the taint mask back: the tests must not leave their flags to later reports. */
struct saved_taint {
	u32 mask = tainted_mask;
	~saved_taint() { tainted_mask = mask; }
};

} // namespace

KTEST(panic, taint_letters, KTEST_STAGE_EARLY)
{
	saved_taint keep;
	static constexpr struct {
		u32 mask;
		const char *text;
	} cases[] = {
		{ 0, "Not tainted" },
		{ 1u << TAINT_WARN | 1u << TAINT_DIE, "Tainted:       D W      " },
		{ 1u << 1, "Tainted: F              " },
		{ 1u << 15, "Tainted:               K" },
		{ 0xfffe, "Tainted: FSRMBUDAWCIOELK" },
		{ 1u << 0 | 1u << 16, "Tainted:                " },   /* bits outside 1-15 show no letter */
	};
	for (const auto &c : cases) {
		tainted_mask = c.mask;
		KT_EXPECT_STREQ(t, print_tainted(), c.text);
	}

	tainted_mask = 0;
	add_taint(TAINT_BAD_PAGE, LOCKDEP_STILL_OK);
	add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
	KT_EXPECT(t, test_taint(TAINT_BAD_PAGE));
	KT_EXPECT(t, test_taint(TAINT_OOT_MODULE));
	KT_EXPECT(t, !test_taint(TAINT_WARN));
	KT_EXPECT_EQ(t, get_taint(), (1ul << 5) | (1ul << 12));
}

KTEST(panic, warnings_report_taint_and_continue, KTEST_STAGE_EARLY)
{
	saved_taint keep;
	tainted_mask = 0;

	KT_EXPECT(t, !WARN_ON(0));
	KT_EXPECT(t, !WARN(false, "not printed %d\n", 1));
	KT_EXPECT_EQ(t, get_taint(), 0ul);

	KT_EXPECT(t, WARN_ON(1));
	KT_EXPECT(t, test_taint(TAINT_WARN));
	KT_EXPECT(t, WARN(true, "ktest warning %d\n", 2));

	tainted_mask = 0;
	KT_EXPECT(t, WARN_TAINT(true, TAINT_BAD_PAGE, "ktest taint warning\n"));
	KT_EXPECT_EQ(t, get_taint(), 1ul << TAINT_BAD_PAGE);

	/* A one-time warning reports once but keeps evaluating to its condition. */
	int reports = 0;
	for (int i = 0; i < 3; i++) {
		tainted_mask = 0;
		KT_EXPECT(t, WARN_ON_ONCE(true));
		reports += test_taint(TAINT_WARN);
	}
	KT_EXPECT_EQ(t, reports, 1);
}

KTEST_MANUAL(panic, panic_now, KTEST_STAGE_EARLY)
{
	panic("ktest panic %d", 42);
}

KTEST_MANUAL(panic, warn_panics, KTEST_STAGE_EARLY)
{
	WARN_ON(1);
}
