/*
 * The command line's hand-over to the first user program, the early pass
 * and the initcall blacklist, run on private copies of the start-up state.
 */
#include <vexor/ktest.h>
#include <vexor/kernel.h>
#include <vexor/string.h>
#include <vexor/printk.h>
#include <vexor/moduleparam.h>
#include <vexor/errno.h>
#include <asm/qfw.h>
#include <asm/mipsregs.h>
#include <vexor/preempt.h>
#include <vexor/irqflags.h>
#include "init_internal.h"

namespace {

/* Saves the hand-over state, and restores it when the test is done. */
struct handover_guard {
	const char *argv[MAX_INIT_ARGS + 2];
	const char *envp[MAX_INIT_ENVS + 2];
	const char *exec, *rdexec, *plater, *pparam;

	handover_guard()
	{
		memcpy(argv, argv_init, sizeof(argv));
		memcpy(envp, envp_init, sizeof(envp));
		exec = execute_command;
		rdexec = ramdisk_execute_command;
		plater = panic_later;
		pparam = panic_param;
		memset(argv_init, 0, sizeof(argv_init));
		memset(envp_init, 0, sizeof(envp_init));
		argv_init[0] = "init";
		envp_init[0] = "HOME=/";
		envp_init[1] = "TERM=vexor";
		execute_command = ramdisk_execute_command = nullptr;
		panic_later = panic_param = nullptr;
	}
	~handover_guard()
	{
		memcpy(argv_init, argv, sizeof(argv));
		memcpy(envp_init, envp, sizeof(envp));
		execute_command = exec;
		ramdisk_execute_command = rdexec;
		panic_later = plater;
		panic_param = pparam;
	}
};

char line[1024];

/* Parses text as start_kernel does: table options and unknown words, then the words after "--". */
void parse_like_boot(const char *text)
{
	strlcpy(line, text, sizeof(line));
	char *rest = parse_args("Booting kernel", line, nullptr, 0, -1, -1, nullptr, unknown_bootoption);
	if (!IS_ERR_OR_NULL(rest))
		parse_args("Setting init args", rest, nullptr, 0, -1, -1, nullptr, set_init_arg);
}

/* "a,b,c" against a null-terminated slot list. */
bool slots_are(const char *const *slots, const char *expected)
{
	char want[512];
	strlcpy(want, expected, sizeof(want));
	char *p = want, *item;
	unsigned int i = 0;
	while ((item = strsep(&p, ",")) != nullptr) {
		if (!*item && !p)
			break;
		if (!slots[i] || strcmp(slots[i], item))
			return false;
		i++;
	}
	return slots[i] == nullptr;
}

void report_slots(ktest *t, const char *what, const char *const *slots)
{
	char buf[512] = "";
	for (unsigned int i = 0; slots[i] && i < MAX_INIT_ARGS + 2; i++) {
		strlcat(buf, slots[i], sizeof(buf));
		strlcat(buf, ",", sizeof(buf));
	}
	ktest_printf("ktest:   %s is %s\n", what, buf);
	(void)t;
}

} // namespace

KTEST(init, words_become_arguments_and_environment, KTEST_STAGE_EARLY)
{
	struct {
		const char *cmdline;
		const char *argv;
		const char *envp;
		const char *exec;
	} cases[] = {
		{ "a b init=/bin/sh c d", "init,c,d", "HOME=/,TERM=vexor", "/bin/sh" },
		{ "foo=bar x foo=baz", "init,x", "HOME=/,TERM=vexor,foo=baz", nullptr },
		{ "usbcore.autosuspend=1 a.b word quiet", "init,word", "HOME=/,TERM=vexor", nullptr },
		{ "HOME=/root TERM=dumb", "init", "HOME=/root,TERM=dumb", nullptr },
		{ "x -- y k=v a.b", "init,x,y,k=v,a.b", "HOME=/,TERM=vexor", nullptr },
		{ "v=\"quoted value\"", "init", "HOME=/,TERM=vexor,v=quoted value", nullptr },
		{ "rdinit=/sbin/x a", "init,a", "HOME=/,TERM=vexor", nullptr },
		{ "reset_devices loglevel=3", "init", "HOME=/,TERM=vexor", nullptr },
	};
	for (auto &c : cases) {
		handover_guard g;
		parse_like_boot(c.cmdline);
		bool ok = slots_are(argv_init, c.argv) && slots_are(envp_init, c.envp) &&
			  ((!c.exec && !execute_command) ||
			   (c.exec && execute_command && !strcmp(c.exec, execute_command)));
		if (!ok) {
			ktest_printf("ktest:   command line \"%s\"\n", c.cmdline);
			report_slots(t, "argv", argv_init);
			report_slots(t, "envp", envp_init);
		}
		KT_EXPECT(t, ok);
		KT_EXPECT(t, panic_later == nullptr);
	}
}

KTEST(init, rdinit_sets_the_ramdisk_program, KTEST_STAGE_EARLY)
{
	handover_guard g;
	parse_like_boot("one rdinit=/sbin/vxinit two");
	KT_EXPECT_STREQ(t, ramdisk_execute_command, "/sbin/vxinit");
	KT_EXPECT(t, slots_are(argv_init, "init,two"));
}

KTEST(init, thirty_three_arguments_delay_a_panic, KTEST_STAGE_EARLY)
{
	static char words[33 * 4 + 1];
	unsigned int n = 0;
	for (int i = 1; i <= 33; i++)
		n += snprintf(words + n, sizeof(words) - n, "w%d ", i);

	{
		handover_guard g;
		/* 32 plain words fit in slots 1..32. */
		words[n - 5] = 0;   /* cut " w33 " */
		parse_like_boot(words);
		KT_EXPECT(t, panic_later == nullptr);
		KT_EXPECT_STREQ(t, argv_init[32], "w32");
	}
	{
		handover_guard g;
		words[n - 5] = ' ';
		parse_like_boot(words);
		KT_EXPECT_STREQ(t, panic_later, "init");
		KT_EXPECT_STREQ(t, panic_param, "w33");
	}
}

KTEST(init, thirty_second_variable_delays_a_panic, KTEST_STAGE_EARLY)
{
	static char words[40 * 8 + 1];
	unsigned int n = 0;
	for (int i = 1; i <= 32; i++)
		n += snprintf(words + n, sizeof(words) - n, "e%d=%d ", i, i);
	handover_guard g;
	parse_like_boot(words);
	/* Two presets and 31 words fill 33 slots; the 32nd word finds slot 32 taken. */
	KT_EXPECT_STREQ(t, panic_later, "env");
	KT_EXPECT_STREQ(t, envp_init[32], "e31=31");
}

KTEST(init, repair_env_string_joins_name_and_value, KTEST_STAGE_EARLY)
{
	char plain[] = "name\0value";
	repair_env_string(plain, plain + 5, "t", nullptr);
	KT_EXPECT_STREQ(t, plain, "name=value");

	char quoted[] = "name\0\"value";   /* the parser skipped the opening quote */
	repair_env_string(quoted, quoted + 6, "t", nullptr);
	KT_EXPECT_STREQ(t, quoted, "name=value");

	char bare[] = "flag";
	repair_env_string(bare, nullptr, "t", nullptr);
	KT_EXPECT_STREQ(t, bare, "flag");
}

KTEST(init, early_options_set_the_console_level, KTEST_STAGE_EARLY)
{
	int saved = console_loglevel;
	struct {
		const char *cmdline;
		int level;
	} cases[] = {
		{ "quiet", 4 },
		{ "debug", 10 },
		{ "loglevel=3", 3 },
		{ "loglevel=x", 7 },   /* malformed: unchanged */
		{ "loglevel", 7 },
		{ "debug quiet", 4 },
	};
	for (auto &c : cases) {
		console_loglevel = 7;
		strlcpy(line, c.cmdline, sizeof(line));
		parse_early_options(line);
		KT_EXPECT_EQ(t, console_loglevel, c.level);
	}
	console_loglevel = saved;
}

extern "C" int ktest_initcall_one(void);
extern "C" int ktest_initcall_two(void);

namespace {
int initcalls_run;
}

extern "C" int ktest_initcall_one(void) { initcalls_run |= 1; return 0; }
extern "C" int ktest_initcall_two(void) { initcalls_run |= 2; return 0; }

KTEST(init, blacklisted_initcalls_are_skipped, KTEST_STAGE_EARLY)
{
	handover_guard g;
	parse_like_boot("initcall_blacklist=ktest_initcall_one,ktest_initcall_two,no_such_call");
	initcalls_run = 0;
	KT_EXPECT_EQ(t, do_one_initcall(ktest_initcall_one), -EPERM);
	KT_EXPECT_EQ(t, do_one_initcall(ktest_initcall_two), -EPERM);
	KT_EXPECT_EQ(t, initcalls_run, 0);
	/* The option also reaches the first program's environment (its handler returns 0). */
	KT_EXPECT(t, envp_init[2] && !strncmp(envp_init[2], "initcall_blacklist=", 19));
}

/*
 * The real start-up's hand-over, for boot cases: the runner passes the
 * expected slots in the firmware variables KTEST_ARGV and KTEST_ENVP.
 */
KTEST_MANUAL(init, boot_handover, KTEST_STAGE_EARLY)
{
	static char want[1024];
	if (qfw_getenv("KTEST_ARGV", want, sizeof(want)) == 0) {
		bool ok = slots_are(argv_init, want);
		if (!ok)
			report_slots(t, "argv", argv_init);
		KT_EXPECT(t, ok);
	}
	if (qfw_getenv("KTEST_ENVP", want, sizeof(want)) == 0) {
		bool ok = slots_are(envp_init, want);
		if (!ok)
			report_slots(t, "envp", envp_init);
		KT_EXPECT(t, ok);
	}
	if (qfw_getenv("KTEST_INIT", want, sizeof(want)) == 0)
		KT_EXPECT(t, execute_command && !strcmp(execute_command, want));
}

extern "C" int ktest_initcall_unbalanced(void);
extern "C" int ktest_initcall_unbalanced(void)
{
	preempt_disable();   /* and forgets to enable again */
	return 5;
}

/* An initcall that returns with preemption disabled or interrupts off is repaired. */
KTEST(init, initcall_imbalance_is_repaired, KTEST_STAGE_EARLY)
{
	unsigned int count = preempt_count();
	/* Interrupts come back on in do_one_initcall: keep every line masked meanwhile. */
	unsigned int status = read_c0_status();
	write_c0_status(status & ~0xff00u);
	KT_EXPECT_EQ(t, do_one_initcall(ktest_initcall_unbalanced), 5);
	bool enabled = !irqs_disabled();
	local_irq_disable();
	write_c0_status((read_c0_status() & ~0xff00u) | (status & 0xff00u));
	KT_EXPECT_EQ(t, preempt_count(), count);
	KT_EXPECT(t, enabled);
}
