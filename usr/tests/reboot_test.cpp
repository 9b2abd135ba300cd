// The reboot call from user space, short of bringing the system down:
// its magic words, its Ctrl-Alt-Del commands and the boot capability.
#include "utest.h"

namespace {

long reboot(unsigned magic1, unsigned magic2, unsigned cmd)
{
	return vx_reboot(magic1, magic2, cmd, nullptr);
}

constexpr unsigned cad_on = 0x89abcdef, cad_off = 0;

int unprivileged_child(void *)
{
	if (vx_syscall(__NR_setuid, 1000, 0, 0, 0, 0, 0))
		return 100;
	int bad = 0;
	if (reboot(RB_MAGIC1, RB_MAGIC2, RB_POWER_OFF) != -EPERM) bad |= 1;
	if (reboot(0, 0, cad_off) != -EPERM) bad |= 2;   /* refused before the magic words */
	return bad;
}

} // namespace

UTEST(magic_words_and_commands_are_checked)
{
	const struct {
		unsigned magic2, cmd;
		long want;
	} rows[] = {
		{ RB_MAGIC2, cad_off, 0 },
		{ 85072278, cad_on, 0 },
		{ 369367448, cad_off, 0 },
		{ 537993216, cad_on, 0 },
		{ RB_MAGIC2 + 1, cad_on, -EINVAL },
		{ RB_MAGIC2, 0x1234, -EINVAL },
	};
	for (const auto &r : rows)
		UT_EQ_ROW("magic2/cmd", reboot(RB_MAGIC1, r.magic2, r.cmd), r.want);
	UT_EQ(reboot(RB_MAGIC1 + 1, RB_MAGIC2, cad_on), -EINVAL);
	/* A restart command at an address that cannot be read. */
	UT_EQ(vx_reboot(RB_MAGIC1, RB_MAGIC2, 0xa1b2c3d4, (void *)0x80000000), -EFAULT);
}

UTEST(only_the_boot_capability_may_reboot)
{
	UT_EQ(ut_in_child(unprivileged_child, nullptr, 10000), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_run("reboot", argc, argv);
}
