/* Tests of the oops-time switches; the globals are put back afterwards. */
#include <vexor/ktest.h>
#include <vexor/debug_locks.h>
#include <vexor/printk.h>

namespace {

/* Runs body with the switches and the console level saved and restored. */
template <typename Fn>
void with_saved_state(Fn body)
{
	int locks = debug_locks, silent = debug_locks_silent, level = console_loglevel;
	int oops = oops_in_progress;
	body();
	debug_locks = locks;
	debug_locks_silent = silent;
	console_loglevel = level;
	oops_in_progress = oops;
}

} // namespace

KTEST(debug_locks, off_once_and_verbose, KTEST_STAGE_EARLY)
{
	with_saved_state([&] {
		debug_locks = 1;
		debug_locks_silent = 0;
		console_loglevel = 4;
		KT_EXPECT_EQ(t, debug_locks_off(), 1);
		KT_EXPECT_EQ(t, debug_locks, 0);
		KT_EXPECT_EQ(t, console_loglevel, 15);
		console_loglevel = 4;
		KT_EXPECT_EQ(t, debug_locks_off(), 0);
		KT_EXPECT_EQ(t, console_loglevel, 4);
	});
}

KTEST(debug_locks, silent_and_quiet_console, KTEST_STAGE_EARLY)
{
	with_saved_state([&] {
		debug_locks = 1;
		debug_locks_silent = 1;
		console_loglevel = 4;
		KT_EXPECT_EQ(t, debug_locks_off(), 0);
		KT_EXPECT_EQ(t, debug_locks, 0);
		KT_EXPECT_EQ(t, console_loglevel, 4);

		debug_locks = 1;
		debug_locks_silent = 0;
		console_loglevel = 0;
		KT_EXPECT_EQ(t, debug_locks_off(), 1);
		KT_EXPECT_EQ(t, console_loglevel, 0);
	});
}

KTEST(debug_locks, bust_spinlocks_nests, KTEST_STAGE_EARLY)
{
	with_saved_state([&] {
		oops_in_progress = 0;
		bust_spinlocks(1);
		bust_spinlocks(1);
		bust_spinlocks(0);
		KT_EXPECT_EQ(t, oops_in_progress, 1);
		bust_spinlocks(0);
		KT_EXPECT_EQ(t, oops_in_progress, 0);
	});
}
