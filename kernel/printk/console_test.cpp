/*
 * Tests of the console layer with fake consoles: the "console=" table,
 * the first console as default, boot-console hand-over, the exclusive
 * replay of a new console, the dropped-messages line, the level filter,
 * suspend and resume.
 */
#include <vexor/ktest.h>
#include <vexor/console.h>
#include <vexor/printk.h>
#include <vexor/init.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include "test_ring.h"

namespace {

__aligned(8) char ring_2k[2048];

struct fake {
	struct console con;
	char out[1024];
	unsigned int len;
	char setup_opts[32];
	int setups;
};

void fake_write(struct console *con, const char *s, unsigned int n)
{
	fake *f = container_of(con, fake, con);
	for (unsigned int i = 0; i < n && f->len + 1 < sizeof(f->out); i++)
		f->out[f->len++] = s[i];
	f->out[f->len] = 0;
}

int fake_setup(struct console *con, char *options)
{
	fake *f = container_of(con, fake, con);
	f->setups++;
	strlcpy(f->setup_opts, options ? options : "", sizeof(f->setup_opts));
	return 0;
}

struct tty_driver *fake_device(struct console *, int *index)
{
	*index = 0;
	return nullptr;
}

void fake_init(fake *f, const char *name, short flags, bool device = true)
{
	memset(f, 0, sizeof(*f));
	strlcpy(f->con.name, name, sizeof(f->con.name));
	f->con.write = fake_write;
	f->con.setup = fake_setup;
	f->con.device = device ? fake_device : nullptr;
	f->con.flags = flags;
	f->con.index = -1;
}

bool on_list(const struct console *c)
{
	for (struct console *p = console_drivers; p; p = p->next)
		if (p == c)
			return true;
	return false;
}

int (*find_setup(const char *name))(char *)
{
	for (const struct setup_option *p = __setup_start; p < __setup_end; p++)
		if (strcmp(p->str, name) == 0)
			return p->setup_func;
	return nullptr;
}

} // namespace

KTEST(console, first_console_without_choice, KTEST_STAGE_EARLY)
{
	test_ring ring(ring_2k, sizeof(ring_2k));
	static fake a, b;
	fake_init(&a, "ttyA", 0);
	fake_init(&b, "ttyB", 0);
	register_console(&a.con);
	KT_EXPECT_EQ(t, a.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
	KT_EXPECT_EQ(t, a.con.index, 0);
	KT_EXPECT(t, strstr(a.out, "console [ttyA0] enabled\n") != nullptr);
	register_console(&b.con);
	KT_EXPECT(t, !on_list(&b.con));

	/* Level 7 is below the console level's cut; level 6 is not. */
	a.len = 0;
	a.out[0] = 0;
	(void)printk(KERN_DEBUG "quiet\n");
	(void)printk(KERN_INFO "loud\n");
	KT_EXPECT_STREQ(t, a.out, "loud\n");

	KT_EXPECT_EQ(t, unregister_console(&a.con), 0);
	KT_EXPECT_EQ(t, unregister_console(&a.con), 1);
	KT_EXPECT(t, !(a.con.flags & CON_ENABLED));
}

KTEST(console, console_option_table, KTEST_STAGE_EARLY)
{
	test_ring ring(ring_2k, sizeof(ring_2k));
	int (*console_setup)(char *) = find_setup("console=");
	KT_ASSERT(t, console_setup != nullptr);

	static char arg1[] = "ttyS0,115200n8";
	(void)console_setup(arg1);
	KT_EXPECT_STREQ(t, console_cmdline[0].name, "ttyS");
	KT_EXPECT_EQ(t, console_cmdline[0].index, 0);
	KT_EXPECT_STREQ(t, console_cmdline[0].options, "115200n8");
	KT_EXPECT_EQ(t, console_set_on_cmdline, 1);

	static fake s, other;
	fake_init(&s, "ttyS", 0);
	fake_init(&other, "tty", 0);
	register_console(&s.con);
	KT_EXPECT_EQ(t, s.con.index, 0);
	KT_EXPECT_STREQ(t, s.setup_opts, "115200n8");
	KT_EXPECT_EQ(t, s.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
	register_console(&other.con);
	KT_EXPECT(t, !on_list(&other.con));

	static char arg2[] = "1";
	(void)console_setup(arg2);
	KT_EXPECT_STREQ(t, console_cmdline[1].name, "ttyS");
	KT_EXPECT_EQ(t, console_cmdline[1].index, 1);
	KT_EXPECT_EQ(t, selected_console, 1);
	/* The same choice again only selects it. */
	KT_EXPECT_EQ(t, add_preferred_console("ttyS", 0, nullptr), 0);
	KT_EXPECT_EQ(t, selected_console, 0);

	static const char *const names[] = { "c2", "c3", "c4", "c5", "c6", "a_name_longer_than_15" };
	for (const char *n : names)
		KT_EXPECT_EQ(t, add_preferred_console(n, 0, nullptr), 0);
	KT_EXPECT_STREQ(t, console_cmdline[7].name, "a_name_longer_t");
	KT_EXPECT_EQ(t, add_preferred_console("ninth", 0, nullptr), -E2BIG);
	KT_EXPECT_EQ(t, -E2BIG, -7);

	(void)unregister_console(&s.con);
}

KTEST(console, boot_console_hand_over, KTEST_STAGE_EARLY)
{
	test_ring ring(ring_2k, sizeof(ring_2k));
	static fake boot, real, late;
	fake_init(&boot, "early", CON_BOOT | CON_PRINTBUFFER, false);
	fake_init(&real, "ttyS", CON_PRINTBUFFER);
	fake_init(&late, "late", CON_BOOT);

	(void)printk(KERN_INFO "before any console\n");
	register_console(&boot.con);
	KT_EXPECT(t, on_list(&boot.con));
	/* The boot console replays what came before it. */
	KT_EXPECT(t, strstr(boot.out, "before any console\n") != nullptr);
	KT_EXPECT(t, strstr(boot.out, "bootconsole [early0] enabled\n") != nullptr);
	(void)printk(KERN_INFO "seen by the boot console\n");

	register_console(&real.con);
	KT_EXPECT(t, console_drivers == &real.con);
	KT_EXPECT(t, !on_list(&boot.con));
	KT_EXPECT(t, !(boot.con.flags & CON_ENABLED));
	/* The real console does not repeat what the boot console showed. */
	KT_EXPECT(t, strstr(real.out, "seen by the boot console") == nullptr);
	KT_EXPECT(t, strstr(real.out, "console [ttyS0] enabled\n") != nullptr);
	KT_EXPECT(t, strstr(real.out, "bootconsole [early0] disabled\n") != nullptr);
	/* The two share a UART on the board: no line of the hand-over reaches both. */
	KT_EXPECT(t, strstr(boot.out, "bootconsole [early0] disabled\n") == nullptr);
	KT_EXPECT(t, strstr(boot.out, "console [ttyS0] enabled\n") == nullptr);

	register_console(&late.con);
	KT_EXPECT(t, !on_list(&late.con));
	KT_EXPECT(t, strstr(real.out, "Too late to register bootconsole late-1\n") != nullptr);
	(void)unregister_console(&real.con);
}

KTEST(console, new_console_replays_alone, KTEST_STAGE_EARLY)
{
	test_ring ring(ring_2k, sizeof(ring_2k));
	static fake first, second;
	fake_init(&first, "first", 0);
	fake_init(&second, "second", CON_PRINTBUFFER);
	register_console(&first.con);
	(void)printk(KERN_INFO "one\n");
	(void)printk(KERN_INFO "two\n");
	first.len = 0;
	first.out[0] = 0;

	KT_EXPECT_EQ(t, add_preferred_console("second", 0, nullptr), 0);
	register_console(&second.con);
	KT_EXPECT(t, console_drivers == &second.con);
	KT_EXPECT(t, strstr(second.out, "one\ntwo\n") != nullptr);
	KT_EXPECT(t, strstr(first.out, "one") == nullptr);
	KT_EXPECT_STREQ(t, first.out, "console [second0] enabled\n");
	KT_EXPECT(t, exclusive_console == nullptr);

	/* Records held back while the lock is taken reach both consoles once. */
	console_lock();
	(void)printk(KERN_INFO "pending\n");
	first.len = second.len = 0;
	console_unlock();
	KT_EXPECT_STREQ(t, first.out, "pending\n");
	KT_EXPECT_STREQ(t, second.out, "pending\n");

	(void)unregister_console(&second.con);
	(void)unregister_console(&first.con);
}

KTEST(console, dropped_messages_line, KTEST_STAGE_EARLY)
{
	test_ring ring(ring_2k, sizeof(ring_2k));
	static fake c;
	fake_init(&c, "ttyD", 0);
	register_console(&c.con);

	console_lock();
	for (int i = 0; i < 200; i++)
		(void)printk(KERN_INFO "message %d\n", i);
	u32 dropped = (u32)(log_first_seq - console_seq);
	KT_EXPECT(t, dropped > 100);
	c.len = 0;
	console_unlock();

	char want[64];
	snprintf(want, sizeof(want), "** %u printk messages dropped ** message %u\n", dropped, dropped);
	KT_EXPECT(t, memcmp(c.out, want, strlen(want)) == 0);
	KT_EXPECT(t, strstr(c.out, "message 199\n") != nullptr);
	(void)unregister_console(&c.con);
}

KTEST(console, suspend_holds_output, KTEST_STAGE_EARLY)
{
	test_ring ring(ring_2k, sizeof(ring_2k));
	static fake c;
	fake_init(&c, "ttyP", 0);
	register_console(&c.con);

	suspend_console();
	KT_EXPECT(t, strstr(c.out, "Suspending console(s) (use no_console_suspend to debug)\n") != nullptr);
	KT_EXPECT_EQ(t, console_trylock(), 0);
	c.len = 0;
	c.out[0] = 0;
	for (int i = 0; i < 5; i++)
		(void)printk(KERN_INFO "held %d\n", i);
	KT_EXPECT_EQ(t, c.len, 0u);
	resume_console();
	KT_EXPECT_STREQ(t, c.out, "held 0\nheld 1\nheld 2\nheld 3\nheld 4\n");
	(void)unregister_console(&c.con);
}
