/*
 * Consoles: the list of registered consoles, the "console=" choices, the
 * hand-over from boot consoles to real ones, and the printer that writes
 * the log ring's records to every enabled console.  The console lock
 * (console_sem) serialises output and every change of the list; whoever
 * releases it prints everything that arrived meanwhile, so a task that
 * only adds a message never waits for a slow console.
 * Relies on: the log ring (printk.cpp), semaphores, the string functions.
 */
#define MODULE_PARAM_PREFIX "printk."

#include <vexor/console.h>
#include <vexor/tty.h>
#include <vexor/printk.h>
#include <vexor/moduleparam.h>
#include <vexor/kernel.h>
#include <vexor/string.h>
#include <vexor/ctype.h>
#include <vexor/init.h>
#include <vexor/errno.h>
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/notifier.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include "internal.h"

extern "C" {

struct console *console_drivers;
DEFINE_SEMAPHORE(console_sem);
int console_locked;
int console_suspended;
int console_may_schedule;
struct console *exclusive_console;
int nr_ext_console_drivers;
u64 console_seq;
u32 console_idx;
unsigned int console_prev;

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;
int console_set_on_cmdline;
int keep_bootcon;
bool ignore_loglevel;
bool console_suspend_enabled = true;
struct console *early_console;

}

module_param(ignore_loglevel, bool, 0644);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

namespace {

/* The replay of a new console reaches the others' cursor here; from then on all print. */
u64 exclusive_console_stop_seq;

#define for_each_console(con) for (struct console *con = console_drivers; con; con = con->next)

bool this_cpu_online() { return cpu_online(raw_smp_processor_id()); }

bool have_callable_console()
{
	for_each_console(con)
		if ((con->flags & CON_ENABLED) && (con->flags & CON_ANYTIME))
			return true;
	return false;
}

/* Consoles without CON_ANYTIME must not be called from an offline CPU. */
bool can_use_console()
{
	return this_cpu_online() || have_callable_console();
}

/* Called with the console lock held and interrupts off. */
void call_console_drivers(int level, const char *ext_text, size_t ext_len, const char *text, size_t len)
{
	if (level >= console_loglevel && !ignore_loglevel)
		return;

	for_each_console(con) {
		if (exclusive_console && con != exclusive_console)
			continue;
		if (!(con->flags & CON_ENABLED))
			continue;
		if (!con->write)
			continue;
		if (!this_cpu_online() && !(con->flags & CON_ANYTIME))
			continue;
		if (con->flags & CON_EXTENDED)
			con->write(con, ext_text, (unsigned int)ext_len);
		else
			con->write(con, text, (unsigned int)len);
	}
}

void console_cont_flush(char *text, size_t size)
{
	unsigned long flags;
	int level = 0;

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	size_t len = cont_print_text(text, size, &level);
	raw_spin_unlock(&logbuf_lock);
	if (len)
		call_console_drivers(level, nullptr, 0, text, len);
	local_irq_restore(flags);
}

int __add_preferred_console(const char *name, int idx, char *options)
{
	int i;
	struct console_cmdline *c = console_cmdline;

	for (i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (strcmp(c->name, name) == 0 && c->index == idx) {
			selected_console = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	selected_console = i;
	strlcpy(c->name, name, sizeof(c->name));
	c->options = options;
	c->index = idx;
	return 0;
}

int __init console_setup(char *str)
{
	char buf[sizeof(console_cmdline[0].name) + 4]; /* 4 for the index */

	/* A bare number names a serial port. */
	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(buf, "ttyS");
		strncpy(buf + 4, str, sizeof(buf) - 5);
	} else {
		strncpy(buf, str, sizeof(buf) - 1);
	}
	buf[sizeof(buf) - 1] = 0;

	char *options = strchr(str, ',');
	if (options)
		*(options++) = 0;

	char *s;
	for (s = buf; *s; s++)
		if (isdigit(*s) || *s == ',')
			break;
	int idx = (int)simple_strtoul(s, nullptr, 10);
	*s = 0;

	(void)__add_preferred_console(buf, idx, options);
	console_set_on_cmdline = 1;
	return 1;
}

int __init keep_bootcon_setup(char *)
{
	keep_bootcon = 1;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}

int __init ignore_loglevel_setup(char *)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}

int __init console_suspend_disable(char *)
{
	console_suspend_enabled = false;
	return 1;
}

/*
 * Takes con off the list and disables it: 0, or 1 when it was not listed.
 * Called with the console lock held.
 */
int __unlink_console(struct console *console)
{
	int res = 1;

	if (console_drivers == console) {
		console_drivers = console->next;
		res = 0;
	} else if (console_drivers) {
		for (struct console *b = console_drivers, *a = b->next; a; b = a, a = b->next) {
			if (a == console) {
				b->next = a->next;
				res = 0;
				break;
			}
		}
	}
	if (!res && (console->flags & CON_EXTENDED))
		nr_ext_console_drivers--;
	/* The console device is always first in the list. */
	if (console_drivers && (console->flags & CON_CONSDEV))
		console_drivers->flags |= CON_CONSDEV;
	console->flags &= ~CON_ENABLED;
	return res;
}

void console_list_changed()
{
	console_sysfs_notify();
}

} // namespace

__setup("console=", console_setup);
early_param("keep_bootcon", keep_bootcon_setup);
early_param("ignore_loglevel", ignore_loglevel_setup);
__setup("no_console_suspend", console_suspend_disable);

extern "C" {

int add_preferred_console(const char *name, int idx, char *options)
{
	return __add_preferred_console(name, idx, options);
}

void console_lock(void) __acquires(console_sem)
{
	down(&console_sem);
	if (console_suspended)
		return;
	console_locked = 1;
	console_may_schedule = 1;
}

int console_trylock(void) __try_acquires(1, console_sem)
{
	if (down_trylock(&console_sem))
		return 0;
	if (console_suspended) {
		up(&console_sem);
		return 0;
	}
	console_locked = 1;
	console_may_schedule = 0;
	return 1;
}

int is_console_locked(void)
{
	return console_locked;
}

int console_trylock_for_printk(void) __try_acquires(1, console_sem)
{
	if (!console_trylock())
		return 0;
	if (!can_use_console()) {
		console_locked = 0;
		up(&console_sem);
		return 0;
	}
	return 1;
}

void console_unlock(void) __releases(console_sem)
{
	static char ext_text[CONSOLE_EXT_LOG_MAX];
	static char text[CONSOLE_LINE_MAX];
	static u64 seen_seq;
	unsigned long flags;
	bool wake_klogd = false;
	bool retry;

	if (console_suspended) {
		up(&console_sem);
		return;
	}

	console_may_schedule = 0;

	/* The open line first, so that its fragments stay in order. */
	console_cont_flush(text, sizeof(text));
again:
	for (;;) {
		size_t ext_len = 0;
		size_t len = 0;

		raw_spin_lock_irqsave(&logbuf_lock, flags);
		if (seen_seq != log_next_seq) {
			wake_klogd = true;
			seen_seq = log_next_seq;
		}

		if (console_seq < log_first_seq) {
			/* Overwritten before we got to them. */
			len = (size_t)sprintf(text, "** %u printk messages dropped ** ",
					      (unsigned int)(log_first_seq - console_seq));
			console_seq = log_first_seq;
			console_idx = log_first_idx;
			console_prev = 0;
		}

		struct log_record *msg;
		for (;;) {
			if (exclusive_console && console_seq >= exclusive_console_stop_seq)
				exclusive_console = nullptr;
			if (console_seq == log_next_seq) {
				msg = nullptr;
				break;
			}
			msg = log_from_idx(console_idx);
			if (!(msg->flags & LOG_NOCONS))
				break;
			/* Printed as fragments already; a later replay prints the record. */
			console_idx = log_next(console_idx);
			console_seq++;
			msg->flags &= ~LOG_NOCONS;
			console_prev = msg->flags;
		}
		if (!msg)
			break;

		int level = msg->level;
		len += msg_print_text(msg, console_prev, false, text + len, sizeof(text) - len);
		if (nr_ext_console_drivers) {
			ext_len = msg_print_ext_header(ext_text, sizeof(ext_text), msg, console_seq, console_prev);
			ext_len += msg_print_ext_body(ext_text + ext_len, sizeof(ext_text) - ext_len, log_dict(msg),
						      msg->dict_len, log_text(msg), msg->text_len);
		}
		console_idx = log_next(console_idx);
		console_seq++;
		console_prev = msg->flags;
		raw_spin_unlock(&logbuf_lock);

		call_console_drivers(level, ext_text, ext_len, text, len);
		local_irq_restore(flags);
	}
	console_locked = 0;
	exclusive_console = nullptr;
	raw_spin_unlock(&logbuf_lock);

	up(&console_sem);

	/*
	 * A record stored after the loop ended but before up() found the
	 * semaphore taken and left the printing to us: look once more.
	 */
	raw_spin_lock(&logbuf_lock);
	retry = console_seq != log_next_seq;
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);

	if (retry && console_trylock())
		goto again;

	if (wake_klogd)
		wake_up_klogd();
}

void console_conditional_schedule(void)
{
	if (console_may_schedule)
		cond_resched();
}

void console_unblank(void)
{
	if (oops_in_progress) {
		if (down_trylock(&console_sem) != 0)
			return;
	} else {
		console_lock();
	}
	console_locked = 1;
	console_may_schedule = 0;
	for_each_console(c)
		if ((c->flags & CON_ENABLED) && c->unblank)
			c->unblank();
	console_unlock();
}

struct tty_driver *console_device(int *index)
{
	struct tty_driver *driver = nullptr;

	console_lock();
	for_each_console(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_unlock();
	return driver;
}

void console_stop(struct console *con)
{
	console_lock();
	con->flags &= ~CON_ENABLED;
	console_unlock();
}

void console_start(struct console *con)
{
	console_lock();
	con->flags |= CON_ENABLED;
	console_unlock();
}

void suspend_console(void)
{
	if (!console_suspend_enabled)
		return;
	printk("Suspending console(s) (use no_console_suspend to debug)\n");
	console_lock();
	console_suspended = 1;
	up(&console_sem);
}

void resume_console(void)
{
	if (!console_suspend_enabled)
		return;
	down(&console_sem);
	console_suspended = 0;
	console_unlock();
}

void register_console(struct console *newcon)
{
	struct console *bcon = nullptr;
	unsigned long flags;

	for_each_console(c) {
		if (c == newcon) {
			WARN(1, "console '%s%d' already registered\n", c->name, c->index);
			return;
		}
	}

	/* Boot consoles only before every real one. */
	if (console_drivers && (newcon->flags & CON_BOOT)) {
		for_each_console(c) {
			if (!(c->flags & CON_BOOT)) {
				pr_info("Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
				return;
			}
		}
	}

	if (console_drivers && (console_drivers->flags & CON_BOOT))
		bcon = console_drivers;

	if (preferred_console < 0 || bcon || !console_drivers)
		preferred_console = selected_console;

	/* Nothing named: the first console to come becomes the console. */
	if (preferred_console < 0) {
		if (newcon->index < 0)
			newcon->index = 0;
		if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
			newcon->flags |= CON_ENABLED;
			if (newcon->device) {
				newcon->flags |= CON_CONSDEV;
				preferred_console = 0;
			}
		}
	}

	struct console_cmdline *c = console_cmdline;
	for (int i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = (short)c->index;
			if (newcon->setup && newcon->setup(newcon, c->options) != 0)
				break;
		}
		newcon->flags |= CON_ENABLED;
		if (i == selected_console) {
			newcon->flags |= CON_CONSDEV;
			preferred_console = selected_console;
		}
		break;
	}

	if (!(newcon->flags & CON_ENABLED))
		return;

	/* The real console does not replay what the boot console already showed. */
	if (bcon && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV))
		newcon->flags &= ~CON_PRINTBUFFER;

	/*
	 * A real console device takes over from the boot consoles in one hold
	 * of the console lock: they usually share its UART, so a line that
	 * reached both would show twice, and one printed between the two
	 * changes would reach neither.
	 */
	bool handover = bcon && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV) && !keep_bootcon;
	struct console *retired = nullptr;

	console_lock();
	if (handover) {
		for (struct console *b = console_drivers, *next; b; b = next) {
			next = b->next;
			if ((b->flags & CON_BOOT) && __unlink_console(b) == 0) {
				b->next = retired;
				retired = b;
			}
		}
	}
	if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
		newcon->next = console_drivers;
		console_drivers = newcon;
		if (newcon->next)
			newcon->next->flags &= ~CON_CONSDEV;
	} else {
		newcon->next = console_drivers->next;
		console_drivers->next = newcon;
	}

	if (newcon->flags & CON_EXTENDED)
		if (!nr_ext_console_drivers++)
			pr_info("printk: continuation disabled due to ext consoles, expect more fragments in /dev/kmsg\n");

	if (newcon->flags & CON_PRINTBUFFER) {
		/* Replay from the syslog cursor to this console alone. */
		raw_spin_lock_irqsave(&logbuf_lock, flags);
		exclusive_console_stop_seq = console_seq;
		console_seq = syslog_seq;
		console_idx = syslog_idx;
		console_prev = 0;
		raw_spin_unlock_irqrestore(&logbuf_lock, flags);
		exclusive_console = newcon;
	}
	console_unlock();
	console_list_changed();

	pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name, newcon->index);
	while (retired) {
		struct console *b = retired;
		retired = b->next;
		b->next = nullptr;
		pr_info("bootconsole [%s%d] disabled\n", b->name, b->index);
	}
}

int unregister_console(struct console *console)
{
	int res = 1;

	pr_info("%sconsole [%s%d] disabled\n", (console->flags & CON_BOOT) ? "boot" : "", console->name,
		console->index);

	console_lock();
	res = __unlink_console(console);
	console_unlock();
	console_list_changed();
	return res;
}

int early_printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;

	if (!early_console)
		return 0;
	va_start(ap, fmt);
	int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, (unsigned int)n);
	return n;
}

} // extern "C"

namespace {

/*
 * Consoles without CON_ANYTIME are not called from an offline CPU: once a
 * CPU has come up or gone, print what was held back meanwhile.
 */
int console_cpu_notify(struct notifier *, unsigned long action, void *)
{
	switch (action) {
	case CPU_ONLINE:
	case CPU_DEAD:
	case CPU_DOWN_FAILED:
	case CPU_UP_CANCELED:
		console_lock();
		console_unlock();
	}
	return NOTIFY_OK;
}

constinit struct notifier console_cpu_notifier = { .callback = console_cpu_notify, .priority = 0 };

/* Boot consoles still registered are retired once start-up is over. */
int __init printk_late_init()
{
	for_each_console(con) {
		if (!keep_bootcon && (con->flags & CON_BOOT))
			(void)unregister_console(con);
	}
	(void)register_cpu_notifier(&console_cpu_notifier);
	return 0;
}

} // namespace

late_initcall(printk_late_init);
