/*
 * The kernel's reactions to its own failures.  A warning reports where it
 * happened, dumps the stack and goes on; an oops report is framed by
 * oops_enter/oops_exit (lock debugging off, pausing a second oopsing CPU,
 * the end marker); a panic prints why, tells the panic notifiers and
 * restarts after panic_timeout seconds or stops for good while blinking.
 * The taint mask records, bit by bit, why the kernel's state can no longer
 * be trusted; every report shows it.
 *
 * Relies on the log (printk, bust_spinlocks), the stack dump, the delay
 * loop for the busy waits and the restart of the reboot code.
 */
#include <vexor/panic.h>
#include <vexor/bug.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/moduleparam.h>
#include <vexor/spinlock.h>
#include <vexor/irqflags.h>
#include <vexor/debug_locks.h>
#include <vexor/dump_stack.h>
#include <vexor/kmsg_dump.h>
#include <vexor/reboot.h>
#include <vexor/sched.h>
#include <vexor/workqueue.h>
#include <asm/delay.h>
#include <asm/thread_info.h>
#include <asm/mipsregs.h>
#include <asm/smp.h>
#include <vexor/random.h>
#include <generated/compile.h>

extern "C" {
/* FIXME: from the module list's header once the module loader exists. */
void print_modules(void);

int panic_timeout;
int panic_on_oops;
int panic_on_warn;
int pause_on_oops;
bool crash_kexec_post_notifiers;
long (*panic_blink)(int state);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
u32 tainted_mask;
char dump_stack_arch_desc_str[128];
}

core_param(panic, panic_timeout, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);

namespace {

/* The release and version of the system name, as the dump headers show them. */
constexpr char uts_release[] = "4.2.1";
constexpr char uts_version[] = "#1 SMP " VEXOR_COMPILE_TIME;

DEFINE_RAW_SPINLOCK(panic_lock);
char panic_buf[1024];

/*
 * pause_on_oops_lock guards pause_on_oops_flag and spin_counter.  The
 * flag is read without the lock by oops_may_print, which only steers how
 * much is printed.
 */
DEFINE_RAW_SPINLOCK(pause_on_oops_lock);
int pause_on_oops_flag;
int spin_counter;

u64 oops_id;

char taint_buf[sizeof("Tainted: ") + 15];

constexpr char taint_letters[16] = {
	' ', 'F', 'S', 'R', 'M', 'B', 'U', 'D', 'A', 'W', 'C', 'I', 'O', 'E', 'L', 'K',
};

long no_blink(int) { return 0; }

void busy_wait_ms(unsigned long ms)
{
	while (ms--)
		udelay(1000);
}

/*
 * The running task's process ID and command name.  A CPU that is still
 * coming up may have no task in its thread_info yet: it runs as its idle
 * task, process ID 0.
 */
int current_pid()
{
	const struct task_struct *p = current_thread_info()->task;
	return p ? p->pid : 0;
}

const char *current_comm()
{
	const struct task_struct *p = current_thread_info()->task;
	if (p)
		return p->comm;
	return current_thread_info()->cpu ? "swapper/1" : "swapper/0";
}

/* The version string up to its first space. */
int uts_version_first_word()
{
	int n = 0;
	while (uts_version[n] && uts_version[n] != ' ')
		n++;
	return n;
}

/*
 * Serialises concurrent oops reports when pause_on_oops is set: the first
 * CPU prints, the second waits pause_on_oops seconds for it, any further
 * one waits until that count runs out.  Busy waits only: an oops may come
 * in any context.
 */
void do_oops_enter_exit()
{
	if (!pause_on_oops)
		return;

	unsigned long flags;
	raw_spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (!pause_on_oops_flag) {
		pause_on_oops_flag = 1;
	} else if (!spin_counter) {
		spin_counter = pause_on_oops;
		do {
			raw_spin_unlock(&pause_on_oops_lock);
			busy_wait_ms(1000);
			raw_spin_lock(&pause_on_oops_lock);
		} while (--spin_counter);
		pause_on_oops_flag = 0;
	} else {
		while (spin_counter) {
			raw_spin_unlock(&pause_on_oops_lock);
			busy_wait_ms(1);
			raw_spin_lock(&pause_on_oops_lock);
		}
	}
	raw_spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

void init_oops_id_once()
{
	if (!oops_id)
		get_random_bytes(&oops_id, sizeof(oops_id));
	else
		oops_id++;
}

int __init init_oops_id()
{
	init_oops_id_once();
	return 0;
}
late_initcall(init_oops_id);

/* The common body of every warning; caller is the address the report names. */
void __warn(const char *file, int line, void *caller, unsigned int taint, const char *fmt, va_list *args)
{
	printk(KERN_WARNING "------------[ cut here ]------------\n");
	printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS()\n", (int)current_thread_info()->cpu,
	       current_pid(), file, line, caller);
	if (args)
		vprintk(fmt, *args);

	if (panic_on_warn) {
		/* Cleared first, so that a warning on the way down does not panic again. */
		panic_on_warn = 0;
		panic("panic_on_warn set ...\n");
	}

	print_modules();
	dump_stack();
	print_oops_end_marker();
	add_taint(taint, LOCKDEP_STILL_OK);
}

/* Every 100 ms of the final loop and the restart wait may blink the LEDs. */
struct blinker {
	long next = 0;
	int state = 0;

	/* Returns the milliseconds the hook spent. */
	long step(long elapsed)
	{
		if (elapsed < next)
			return 0;
		state ^= 1;
		long spent = panic_blink(state);
		next = elapsed + spent + 200;
		return spent;
	}
};

int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

int __init setup_crash_kexec_post_notifiers(char *)
{
	crash_kexec_post_notifiers = true;
	return 0;
}
early_param("crash_kexec_post_notifiers", setup_crash_kexec_post_notifiers);

} // namespace

extern "C" {

void add_taint(unsigned int flag, int lockdep_ok)
{
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
	/* ll/sc: two CPUs tainting at once never lose a bit. */
	__atomic_fetch_or(&tainted_mask, 1u << flag, __ATOMIC_RELAXED);
}

int test_taint(unsigned int flag)
{
	return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1;
}

unsigned long get_taint(void)
{
	return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED);
}

const char *print_tainted(void)
{
	u32 mask = (u32)get_taint();
	if (!mask) {
		strcpy(taint_buf, "Not tainted");
		return taint_buf;
	}
	char *s = taint_buf + sizeof("Tainted: ") - 1;
	strcpy(taint_buf, "Tainted: ");
	for (unsigned int bit = 1; bit < 16; bit++)
		*s++ = (mask >> bit) & 1 ? taint_letters[bit] : ' ';
	*s = '\0';
	return taint_buf;
}

__noinline void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__warn(file, line, __builtin_return_address(0), TAINT_WARN, fmt, &args);
	va_end(args);
}

__noinline void warn_slowpath_fmt_taint(const char *file, int line, unsigned int taint, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__warn(file, line, __builtin_return_address(0), taint, fmt, &args);
	va_end(args);
}

__noinline void warn_slowpath_null(const char *file, int line)
{
	__warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}

void oops_enter(void)
{
	debug_locks_off();
	do_oops_enter_exit();
}

void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	kmsg_dump(KMSG_DUMP_OOPS);
}

int oops_may_print(void)
{
	return pause_on_oops_flag == 0;
}

void print_oops_end_marker(void)
{
	init_oops_id_once();
	printk(KERN_WARNING "---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

void dump_stack_print_info(const char *log_lvl)
{
	printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s\n", log_lvl, (int)current_thread_info()->cpu,
	       current_pid(), current_comm(), print_tainted(), uts_release, uts_version_first_word(),
	       uts_version);
	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
	print_worker_info(log_lvl, current);
}

void show_regs_print_info(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
	struct thread_info *ti = current_thread_info();
	/* A CPU still coming up has no task record in its thread_info yet. */
	printk("%stask: %p ti: %p task.ti: %p\n", log_lvl, ti->task, ti,
	       ti->task ? task_thread_info(ti->task) : ti);
}

void dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void panic_smp_self_stop(void)
{
	for (;;)
		;
}

void panic(const char *fmt, ...)
{
	local_irq_disable();
	/* Only one CPU reports; a second one arriving stops here. */
	if (!raw_spin_trylock(&panic_lock))
		panic_smp_self_stop();

	if (console_loglevel)
		console_loglevel = 15;
	bust_spinlocks(1);

	va_list args;
	va_start(args, fmt);
	vsnprintf(panic_buf, sizeof(panic_buf), fmt, args);
	va_end(args);
	printk(KERN_EMERG "Kernel panic - not syncing: %s\n", panic_buf);

	smp_send_stop();
	atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);
	kmsg_dump(KMSG_DUMP_PANIC);
	bust_spinlocks(0);

	if (!panic_blink)
		panic_blink = no_blink;

	blinker blink;
	if (panic_timeout > 0) {
		printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
		long long total = (long long)panic_timeout * 1000;
		for (long long i = 0; i < total; i += 100) {
			i += blink.step((long)i);
			busy_wait_ms(100);
		}
	}
	if (panic_timeout != 0)
		emergency_restart();

	printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s\n", panic_buf);
	local_irq_enable();
	for (long i = 0;; i += 100) {
		i += blink.step(i);
		busy_wait_ms(100);
	}
}

} // extern "C"
