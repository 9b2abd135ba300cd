/*
 * In-kernel tests of the system-core list: suspend runs from the last
 * registered to the first, resume in registration order, and a failing
 * suspend brings back only those already suspended.  The registered
 * operations of the running system are set aside for the test, so that
 * only the recording operations below run.
 */
#include <vexor/syscore_ops.h>

#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/ktest.h>

extern "C" struct list_head syscore_ops_list;

namespace {

char seen[16];
unsigned int nseen;
int fail_in;	/* which suspend fails: 'a'..'c', or 0 */

void note(char c)
{
	if (nseen + 1 < sizeof(seen)) {
		seen[nseen++] = c;
		seen[nseen] = 0;
	}
}

template <char C>
int t_suspend()
{
	note(C);
	return fail_in == C ? -EIO : 0;
}

template <char C>
void t_resume()
{
	note(static_cast<char>(C - 'a' + 'A'));
}

template <char C>
void t_shutdown()
{
	note(C);
}

struct syscore_ops ops_a = { .node = {}, .suspend = t_suspend<'a'>, .resume = t_resume<'a'>, .shutdown = t_shutdown<'a'> };
struct syscore_ops ops_b = { .node = {}, .suspend = t_suspend<'b'>, .resume = t_resume<'b'>, .shutdown = t_shutdown<'b'> };
struct syscore_ops ops_c = { .node = {}, .suspend = t_suspend<'c'>, .resume = t_resume<'c'>, .shutdown = t_shutdown<'c'> };

} // namespace

KTEST(syscore, order_and_undo_of_a_failed_suspend, KTEST_STAGE_LATE)
{
	static const struct {
		int fail_in;
		int result;
		const char *seen;
	} cases[] = {
		{ 0, 0, "cbaABC" },	/* suspend last to first, then resume in order */
		{ 'b', -EIO, "cbC" },	/* b fails: only c was suspended and comes back */
		{ 'c', -EIO, "c" },	/* the first one called fails: nothing to undo */
	};

	unsigned long flags;
	LIST_HEAD(saved);
	local_irq_save(flags);
	list_splice_init(&syscore_ops_list, &saved);
	local_irq_restore(flags);

	register_syscore_ops(&ops_a);
	register_syscore_ops(&ops_b);
	register_syscore_ops(&ops_c);
	for (const auto &c : cases) {
		nseen = 0;
		seen[0] = 0;
		fail_in = c.fail_in;
		local_irq_save(flags);
		int ret = syscore_suspend();
		if (!ret)
			syscore_resume();
		local_irq_restore(flags);
		KT_EXPECT_EQ(t, ret, c.result);
		KT_EXPECT_STREQ(t, seen, c.seen);
	}
	nseen = 0;
	seen[0] = 0;
	syscore_shutdown();
	KT_EXPECT_STREQ(t, seen, "cba");

	unregister_syscore_ops(&ops_b);
	nseen = 0;
	seen[0] = 0;
	fail_in = 0;
	local_irq_save(flags);
	KT_EXPECT_EQ(t, syscore_suspend(), 0);
	syscore_resume();
	local_irq_restore(flags);
	KT_EXPECT_STREQ(t, seen, "caAC");

	unregister_syscore_ops(&ops_a);
	unregister_syscore_ops(&ops_c);
	local_irq_save(flags);
	list_splice_init(&saved, &syscore_ops_list);
	local_irq_restore(flags);
}
