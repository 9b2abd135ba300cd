/*
 * /proc/tty: the table of terminal drivers and the directory where each
 * driver with a show table of its own gets a file.
 */
#include <vexor/proc_fs.h>

#include <vexor/init.h>
#include <vexor/kdev_t.h>
#include <vexor/file.h>
#include <vexor/list.h>
#include <vexor/mutex.h>
#include <vexor/seq_file.h>
#include <vexor/stat.h>
#include <vexor/tty.h>
#include <vexor/tty_driver.h>

extern "C" {
struct proc_dir_entry *proc_tty_driver;
}

namespace {

/* One line of the table for the numbers from (major, minor) on, count of them. */
void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, unsigned int num)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	if (p->num > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
	switch (p->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		seq_puts(m, "system");
		if (p->subtype == SYSTEM_TYPE_TTY)
			seq_puts(m, ":/dev/tty");
		else if (p->subtype == SYSTEM_TYPE_SYSCONS)
			seq_puts(m, ":console");
		else if (p->subtype == SYSTEM_TYPE_CONSOLE)
			seq_puts(m, ":vtmaster");
		break;
	case TTY_DRIVER_TYPE_CONSOLE:
		seq_puts(m, "console");
		break;
	case TTY_DRIVER_TYPE_SERIAL:
		seq_puts(m, "serial");
		break;
	case TTY_DRIVER_TYPE_PTY:
		if (p->subtype == PTY_TYPE_MASTER)
			seq_puts(m, "pty:master");
		else if (p->subtype == PTY_TYPE_SLAVE)
			seq_puts(m, "pty:slave");
		else
			seq_puts(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

int show_tty_driver(struct seq_file *m, void *v)
{
	struct tty_driver *p = list_entry(static_cast<list_head *>(v), struct tty_driver, tty_drivers);
	dev_t from = MKDEV(p->major, p->minor_start);
	dev_t to = from + p->num;

	if (&p->tty_drivers == tty_drivers.next) {
		/* The fixed lines go before the first driver's. */
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/tty", "tty");
		seq_printf(m, "%3d %7d ", 5, 0);
		seq_puts(m, "system:/dev/tty\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/console", "console");
		seq_printf(m, "%3d %7d ", 5, 1);
		seq_puts(m, "system:console\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/ptmx", "ptmx");
		seq_printf(m, "%3d %7d ", 5, 2);
		seq_puts(m, "system\n");
		seq_printf(m, "%-20s /dev/%-8s ", "/dev/vc/0", "vc/0");
		seq_printf(m, "%3d %7d ", 4, 0);
		seq_puts(m, "system:vtmaster\n");
	}
	while (MAJOR(from) < MAJOR(to)) {
		dev_t next = MKDEV(MAJOR(from) + 1, 0);
		show_tty_range(m, p, from, (unsigned int)(next - from));
		from = next;
	}
	if (from != to)
		show_tty_range(m, p, from, (unsigned int)(to - from));
	return 0;
}

void *t_start(struct seq_file *, loff_t *pos) __no_thread_safety_because("held until t_stop")
{
	mutex_lock(&tty_mutex);
	return seq_list_start(&tty_drivers, *pos);
}

void *t_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &tty_drivers, pos); }

void t_stop(struct seq_file *, void *) __no_thread_safety_because("taken in t_start")
{
	mutex_unlock(&tty_mutex);
}

constexpr seq_operations tty_drivers_op = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = show_tty_driver,
};

int tty_drivers_open(struct inode *, struct file *file) { return seq_open(file, &tty_drivers_op); }

constexpr file_operations proc_tty_drivers_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tty_drivers_open,
	.release = seq_release,
};

} // namespace

extern "C" {

void proc_tty_register_driver(struct tty_driver *driver)
{
	if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_fops)
		return;
	driver->proc_entry =
		proc_create_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_fops, driver);
}

void proc_tty_unregister_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent = driver->proc_entry;
	if (!ent)
		return;
	remove_proc_entry(ent->name, proc_tty_driver);
	driver->proc_entry = nullptr;
}

void __init proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	(void)proc_mkdir("tty/ldisc", nullptr);
	(void)proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
	proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
	(void)proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_operations);
}

} // extern "C"
