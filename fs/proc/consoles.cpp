/*
 * /proc/consoles: the registered consoles in list order, with their
 * operations, flags and device numbers, read under the console lock.
 */
#include <vexor/proc_fs.h>

#include <vexor/console.h>
#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/kdev_t.h>
#include <vexor/seq_file.h>
#include <vexor/tty_driver.h>

namespace {

constexpr struct {
	short flag;
	char name;
} con_flags[] = {
	{ CON_ENABLED, 'E' },
	{ CON_CONSDEV, 'C' },
	{ CON_BOOT, 'B' },
	{ CON_PRINTBUFFER, 'p' },
	{ 0x20, 'b' },		/* braille */
	{ CON_ANYTIME, 'a' },
};

int show_console_dev(struct seq_file *m, void *v)
{
	auto *con = static_cast<struct console *>(v);
	dev_t dev = 0;
	bool has_dev = false;
	if (con->device) {
		int index;
		const struct tty_driver *driver = con->device(con, &index);
		if (driver) {
			dev = MKDEV(driver->major, driver->minor_start) + (dev_t)index;
			has_dev = true;
		}
	}
	char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
	unsigned int a = 0;
	for (auto &cf : con_flags)
		flags[a++] = (con->flags & cf.flag) ? cf.name : ' ';
	flags[a] = 0;

	seq_setwidth(m, 21 - 1);
	seq_printf(m, "%s%d", con->name, con->index);
	seq_pad(m, ' ');
	seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-',
		   flags);
	if (has_dev)
		seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
	seq_putc(m, '\n');
	return 0;
}

void *c_start(struct seq_file *, loff_t *pos) __no_thread_safety_because("held until c_stop")
{
	loff_t off = 0;
	console_lock();
	struct console *con;
	for (con = console_drivers; con && off < *pos; con = con->next)
		off++;
	return con;
}

void *c_next(struct seq_file *, void *v, loff_t *pos)
{
	++*pos;
	return static_cast<struct console *>(v)->next;
}

void c_stop(struct seq_file *, void *) __no_thread_safety_because("taken in c_start")
{
	console_unlock();
}

constexpr seq_operations consoles_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_console_dev,
};

int consoles_open(struct inode *, struct file *file) { return seq_open(file, &consoles_op); }

constexpr file_operations proc_consoles_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = consoles_open,
	.release = seq_release,
};

int __init proc_consoles_init(void)
{
	(void)proc_create("consoles", 0, nullptr, &proc_consoles_operations);
	return 0;
}
fs_initcall(proc_consoles_init);

} // namespace
