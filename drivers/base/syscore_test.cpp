/*
 * In-kernel tests of the system-core registry: suspend runs from the last
 * registered to the first, resume in registration order, and a failing
 * suspend brings back only those already suspended.  The registered
 * operations of the running system are set aside for the test, so that
 * only the recording operations below run.
 */
#include <vexor/syscore_ops.h>

#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/ktest.h>

extern "C" const struct syscore_ops *syscore_ops_table[SYSCORE_OPS_MAX];
extern "C" unsigned int nr_syscore_ops;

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

constexpr struct syscore_ops ops_a = { .suspend = t_suspend<'a'>, .resume = t_resume<'a'>, .shutdown = t_shutdown<'a'> };
constexpr struct syscore_ops ops_b = { .suspend = t_suspend<'b'>, .resume = t_resume<'b'>, .shutdown = t_shutdown<'b'> };
constexpr struct syscore_ops ops_c = { .suspend = t_suspend<'c'>, .resume = t_resume<'c'>, .shutdown = t_shutdown<'c'> };

/* The registry of the running system, set aside while a test has it. */
struct saved_registry {
	const struct syscore_ops *table[SYSCORE_OPS_MAX];
	unsigned int nr;

	saved_registry()
	{
		unsigned long flags;
		local_irq_save(flags);
		nr = nr_syscore_ops;
		for (unsigned int i = 0; i < SYSCORE_OPS_MAX; i++) {
			table[i] = syscore_ops_table[i];
			syscore_ops_table[i] = nullptr;
		}
		nr_syscore_ops = 0;
		local_irq_restore(flags);
	}
	~saved_registry()
	{
		unsigned long flags;
		local_irq_save(flags);
		for (unsigned int i = 0; i < SYSCORE_OPS_MAX; i++)
			syscore_ops_table[i] = table[i];
		nr_syscore_ops = nr;
		local_irq_restore(flags);
	}
};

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
	saved_registry saved;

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
	KT_EXPECT_EQ(t, nr_syscore_ops, 0u);
}
