/*
 * panic: prints why the system stops, tells the panic notifiers and stops
 * for good.  Only one CPU runs the report; a CPU that arrives second stops
 * itself.  The reboot after panic_timeout needs the delay loop and the
 * emergency restart, which come with their subsystems; until then the
 * system stays in the final loop.
 */
#include <vexor/panic.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/spinlock.h>
#include <vexor/irqflags.h>

extern "C" {
int panic_timeout;
int panic_on_oops;
int panic_on_warn;
long (*panic_blink)(int state);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
}

namespace {

DEFINE_RAW_SPINLOCK(panic_lock);
char panic_buf[1024];

long no_blink(int) { return 0; }

} // namespace

extern "C" void panic_smp_self_stop(void)
{
	for (;;)
		;
}

extern "C" void panic(const char *fmt, ...)
{
	local_irq_disable();
	if (!raw_spin_trylock(&panic_lock))
		panic_smp_self_stop();

	if (console_loglevel)
		console_loglevel = 15;

	va_list args;
	va_start(args, fmt);
	vsnprintf(panic_buf, sizeof(panic_buf), fmt, args);
	va_end(args);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", panic_buf);

	atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);

	if (!panic_blink)
		panic_blink = no_blink;

	printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s\n", panic_buf);
	local_irq_enable();
	for (;;)
		;
}
