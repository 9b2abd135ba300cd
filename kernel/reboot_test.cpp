/*
 * Tests of the reboot call's checks and of the parts of the sequences that
 * do not bring the machine down: the capability and magic words, the
 * Ctrl-Alt-Del commands and what Ctrl-Alt-Del then does, the "reboot="
 * option and the restart handlers that the platform restart runs.
 */
#include <vexor/ktest.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/notifier.h>
#include <vexor/pid.h>
#include <vexor/printk.h>
#include <vexor/reboot.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/start.h>
#include <vexor/string.h>
#include <vexor/workqueue.h>
#include <asm/ktest_user_window.h>

extern "C" int reboot_setup(char *str);

namespace {

/* Puts the Ctrl-Alt-Del setting and the "reboot=" results back. */
struct saved_reboot_state {
	int cad = C_A_D;
	enum reboot_mode mode = reboot_mode;
	int cpu = reboot_cpu;
	char type = reboot_type;
	int force = reboot_force;
	int dflt = reboot_default;
	~saved_reboot_state()
	{
		C_A_D = cad;
		reboot_mode = mode;
		reboot_cpu = cpu;
		reboot_type = type;
		reboot_force = force;
		reboot_default = dflt;
	}
};

/* A kernel address: refused by the copy routines without touching it. */
constexpr unsigned long bad_user_address = 0x80001000;

long reboot_without_boot_capability(unsigned int m1, unsigned int m2, unsigned int cmd)
{
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	cap_lower(&n->cap_effective, CAP_SYS_BOOT);
	const struct cred *old = override_creds(n);
	long r = sys_reboot((int)m1, (int)m2, cmd, 0);
	revert_creds(old);
	put_cred(n);
	return r;
}

} // namespace

KTEST(reboot, call_checks_capability_then_magic_then_command, KTEST_STAGE_LATE)
{
	saved_reboot_state keep;
	static constexpr struct {
		unsigned int magic1, magic2, cmd;
		long want;
		int cad_after;   /* -1: unchanged */
	} cases[] = {
		{ REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, 0, 0 },
		{ REBOOT_MAGIC1, REBOOT_MAGIC2A, REBOOT_CMD_CAD_ON, 0, 1 },
		{ REBOOT_MAGIC1, REBOOT_MAGIC2B, REBOOT_CMD_CAD_OFF, 0, 0 },
		{ REBOOT_MAGIC1, REBOOT_MAGIC2C, REBOOT_CMD_CAD_ON, 0, 1 },
		{ REBOOT_MAGIC1, REBOOT_MAGIC2 + 1, REBOOT_CMD_CAD_OFF, -EINVAL, -1 },
		{ REBOOT_MAGIC1, 0, REBOOT_CMD_CAD_OFF, -EINVAL, -1 },
		{ REBOOT_MAGIC1 ^ 1, REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, -EINVAL, -1 },
		{ REBOOT_MAGIC2, REBOOT_MAGIC1, REBOOT_CMD_CAD_OFF, -EINVAL, -1 },
		{ REBOOT_MAGIC1, REBOOT_MAGIC2, 0x12345678, -EINVAL, -1 },
		{ REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART ^ 0x100, -EINVAL, -1 },
	};
	for (const auto &c : cases) {
		C_A_D = 7;
		long got = sys_reboot((int)c.magic1, (int)c.magic2, c.cmd, 0);
		int want_cad = c.cad_after < 0 ? 7 : c.cad_after;
		if (got != c.want || C_A_D != want_cad)
			ktest_fail(t, __FILE__, __LINE__, "%#x %#x cmd %#x: %ld, C_A_D %d; want %ld, %d", c.magic1,
				   c.magic2, c.cmd, got, C_A_D, c.want, want_cad);
	}

	/* A restart command that cannot be read fails before anything goes down. */
	KT_EXPECT_EQ(t, sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, REBOOT_CMD_RESTART2, bad_user_address),
		     (long)-EFAULT);

	/* Without the capability: refused before the magic words are looked at. */
	C_A_D = 7;
	KT_EXPECT_EQ(t, reboot_without_boot_capability(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF),
		     (long)-EPERM);
	KT_EXPECT_EQ(t, reboot_without_boot_capability(0, 0, 0x12345678), (long)-EPERM);
	KT_EXPECT_EQ(t, reboot_without_boot_capability(REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF),
		     (long)-EPERM);
	KT_EXPECT_EQ(t, C_A_D, 7);
}

/*
 * With Ctrl-Alt-Del handed to init, the key sends SIGINT to cad_pid (here
 * this process, with SIGINT blocked so that it stays pending) and does
 * not restart.
 */
KTEST(reboot, cad_off_signals_cad_pid_instead_of_restarting, KTEST_STAGE_LATE)
{
	saved_reboot_state keep;
	sigset_t saved_blocked = current->blocked;
	sigset_t block = saved_blocked;
	sigaddset(&block, SIGINT);
	set_current_blocked(&block);
	flush_signals(current);

	const enum system_states state = system_state;
	struct pid *saved = cad_pid;
	cad_pid = get_task_pid(current, PIDTYPE_PID);
	KT_EXPECT_EQ(t, sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, 0), 0L);
	ctrl_alt_del();
	bool pending = sigismember(&current->pending.signal, SIGINT) ||
		       sigismember(&current->signal->shared_pending.signal, SIGINT);
	put_pid(cad_pid);
	cad_pid = saved;

	flush_signals(current);
	set_current_blocked(&saved_blocked);
	KT_EXPECT(t, pending);
	KT_EXPECT_EQ(t, system_state, state);
}

KTEST(reboot, option_items_set_mode_cpu_type_and_force, KTEST_STAGE_LATE)
{
	saved_reboot_state keep;
	static constexpr struct {
		const char *value;
		int rc;
		enum reboot_mode mode;
		int cpu;
		char type;
		int force;
	} cases[] = {
		{ "w,s1", 1, REBOOT_WARM, 1, 'a', 0 },
		{ "s", 1, REBOOT_SOFT, 0, 'a', 0 },
		{ "s1,w", 1, REBOOT_WARM, 1, 'a', 0 },   /* the number is its item's only */
		{ "smp1", 1, REBOOT_COLD, 1, 'a', 0 },
		{ "s0x1", 1, REBOOT_COLD, 1, 'a', 0 },
		{ "s01", 1, REBOOT_COLD, 1, 'a', 0 },
		{ "smp", 1, REBOOT_SOFT, 0, 'a', 0 },    /* no digit: soft mode */
		{ "h,b,f", 1, REBOOT_HARD, 0, 'b', 1 },
		{ "gpio,k", 1, REBOOT_GPIO, 0, 'k', 0 },
		{ "warm,cold", 1, REBOOT_COLD, 0, 'a', 0 },
		{ "pci,x,e", 1, REBOOT_COLD, 0, 'e', 0 },  /* other letters are ignored */
		{ "s1x", -EINVAL, REBOOT_COLD, 0, 'a', 0 },
		{ "w,s9z,h", -EINVAL, REBOOT_WARM, 0, 'a', 0 },  /* a bad number ends the option */
	};
	for (const auto &c : cases) {
		reboot_mode = REBOOT_COLD;
		reboot_cpu = 0;
		reboot_type = 'a';
		reboot_force = 0;
		reboot_default = 1;
		char buf[32];
		strlcpy(buf, c.value, sizeof(buf));
		int rc = reboot_setup(buf);
		if (rc != c.rc || reboot_mode != c.mode || reboot_cpu != c.cpu || reboot_type != c.type ||
		    reboot_force != c.force || reboot_default != 0)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d mode %d cpu %d type %c force %d default %d",
				   c.value, rc, reboot_mode, reboot_cpu, reboot_type, reboot_force, reboot_default);
	}
}

namespace {

struct restart_record {
	struct notifier nb;
	unsigned long event;
	char command[16];
	int calls;
};

int record_restart(struct notifier *nb, unsigned long event, void *data)
{
	restart_record *r = container_of(nb, restart_record, nb);
	r->event = event;
	strlcpy(r->command, data ? (const char *)data : "(none)", sizeof(r->command));
	r->calls++;
	return NOTIFY_DONE;
}

} // namespace

/* The platform restart's generic step hands the mode and the command to every handler. */
KTEST(reboot, restart_handlers_get_the_mode_and_the_command, KTEST_STAGE_LATE)
{
	saved_reboot_state keep;
	static restart_record rec;
	rec = {};
	rec.nb.callback = record_restart;
	KT_ASSERT(t, register_restart_handler(&rec.nb) == 0);
	reboot_mode = REBOOT_WARM;
	char cmd[] = "recovery";
	do_kernel_restart(cmd);
	KT_EXPECT_EQ(t, rec.event, (unsigned long)REBOOT_WARM);
	KT_EXPECT_STREQ(t, rec.command, "recovery");
	reboot_mode = REBOOT_SOFT;
	do_kernel_restart(nullptr);
	KT_EXPECT_EQ(t, unregister_restart_handler(&rec.nb), 0);
	do_kernel_restart(cmd);
	KT_EXPECT_EQ(t, rec.calls, 2);
	KT_EXPECT_EQ(t, rec.event, (unsigned long)REBOOT_SOFT);
	KT_EXPECT_STREQ(t, rec.command, "(none)");
}

/* An orderly power-off whose program cannot start, and that was not forced, changes nothing. */
KTEST(reboot, unforced_orderly_power_off_that_cannot_start_does_nothing, KTEST_STAGE_LATE)
{
	char saved[POWEROFF_CMD_LEN];
	memcpy(saved, poweroff_cmd, sizeof(saved));
	strlcpy(poweroff_cmd, "/no/such/poweroff -f", sizeof(poweroff_cmd));
	const enum system_states state = system_state;
	orderly_poweroff(false);
	flush_scheduled_work();
	memcpy(poweroff_cmd, saved, sizeof(saved));
	KT_EXPECT_EQ(t, system_state, state);
}

/*
 * The sequences themselves end the run; each is started by name from
 * tests/CMakeLists.txt, which judges the console and the exit status.
 */
namespace {

int print_reboot_event(struct notifier *, unsigned long event, void *data)
{
	printk(KERN_INFO "ktest reboot notifier: event %lu data %s\n", event, data ? (const char *)data : "none");
	return NOTIFY_DONE;
}

struct notifier reboot_probe = { .callback = print_reboot_event, .next = nullptr, .priority = 0 };

alignas(8192) char restart_command[8192] = "recovery";

} // namespace

KTEST_MANUAL(reboot, restart_with_a_command_ends_the_run, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, register_reboot_notifier(&reboot_probe) == 0);
	ktest_user_window window(restart_command, sizeof(restart_command));
	long r = sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2C, REBOOT_CMD_RESTART2,
			    ktest_user_window::user_addr(restart_command));
	KT_EXPECT_EQ(t, r, 0L);   /* not reached */
}

KTEST_MANUAL(reboot, halt_ends_the_run, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, register_reboot_notifier(&reboot_probe) == 0);
	(void)sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, REBOOT_CMD_HALT, 0);
}

/* Without a power-off hook the power-off command halts. */
KTEST_MANUAL(reboot, power_off_without_a_hook_halts, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, register_reboot_notifier(&reboot_probe) == 0);
	pm_power_off = nullptr;
	(void)sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0);
}

KTEST_MANUAL(reboot, power_off_ends_the_run, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, register_reboot_notifier(&reboot_probe) == 0);
	(void)sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0);
}
