/*
 * Terminal records and driver registration: the per-line tty_struct with
 * its reference count and lock, the driver records, the list open walks to
 * find the driver of a device number, and the line's device nodes.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/pid.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/tty.h>
#include <vexor/fs.h>
#include <vexor/capability.h>
#include <vexor/cdev.h>
#include <vexor/console.h>
#include <vexor/delay.h>
#include <vexor/device.h>
#include <vexor/panic.h>
#include <asm/page.h>
#include <vexor/kdev_t.h>
#include <vexor/ratelimit.h>
#include <vexor/timekeeping.h>
#include <vexor/file.h>
#include <vexor/fasync.h>
#include <vexor/fdtable.h>
#include <vexor/fork.h>
#include <vexor/poll.h>
#include <vexor/sched.h>
#include <vexor/signal.h>

#include "tty.h"
#include "tty_pending.h"
#include <vexor/proc_fs.h>

extern "C" {

/* The module loader's pin, declared as the loader will declare it; null owners are built in. */
bool try_module_get(struct module *module);
void module_put(struct module *module);

DEFINE_MUTEX(tty_mutex);
DEFINE_SPINLOCK(tty_files_lock);
LIST_HEAD(tty_drivers);
struct device_class *tty_class;

}

namespace {

/* Drop everything __tty_alloc_driver allocated. */
void tty_driver_free_arrays(struct tty_driver *driver)
{
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->ttys);
}

/*
 * Both the Part's halves of the line name: the pty form ("%s%c%x" from a
 * row letter and a hex digit) for pty drivers, tty_line_name otherwise.
 */
void pty_line_name(struct tty_driver *driver, int index, char *p)
{
	static constexpr char ptychar[] = "pqrstuvwxyzabcde";
	int i = index + driver->name_base;

	snprintf(p, TTY_NAME_LEN, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
		 ptychar[(i >> 4) & 0xf], i & 0xf);
}

} // namespace

extern "C" {

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
	if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1))
		return (struct tty_driver *)ERR_PTR(-EINVAL);

	auto *driver = static_cast<struct tty_driver *>(kzalloc(sizeof(struct tty_driver), GFP_KERNEL));
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENOMEM);

	atomic_set(&driver->refcount, 1);
	driver->magic = TTY_DRIVER_MAGIC;
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;
	INIT_LIST_HEAD(&driver->tty_drivers);

	if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
		driver->ttys = static_cast<struct tty_struct **>(kzalloc(lines * sizeof(*driver->ttys), GFP_KERNEL));
		driver->termios =
			static_cast<struct ktermios **>(kzalloc(lines * sizeof(*driver->termios), GFP_KERNEL));
		if (!driver->ttys || !driver->termios)
			goto err_free;
	}

	if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		driver->ports = static_cast<struct tty_port **>(kzalloc(lines * sizeof(*driver->ports), GFP_KERNEL));
		if (!driver->ports)
			goto err_free;
	} else {
		lines = 1;
	}
	driver->cdevs = static_cast<struct cdev **>(kzalloc(lines * sizeof(*driver->cdevs), GFP_KERNEL));
	if (!driver->cdevs)
		goto err_free;

	return driver;
err_free:
	tty_driver_free_arrays(driver);
	kfree(driver);
	return (struct tty_driver *)ERR_PTR(-ENOMEM);
}

void tty_set_operations(struct tty_driver *driver, const struct tty_ops *op)
{
	driver->ops = op;
}

int tty_driver_publish(struct tty_driver *driver)
{
	unsigned int i;
	struct device *d;
	int error;

	mutex_lock(&tty_mutex);
	list_add(&driver->tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex);

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
		for (i = 0; i < driver->num; i++) {
			d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = PTR_ERR(d);
				goto err_unreg_devs;
			}
		}
	}
	/* Only a driver with /proc operations and a name gets an entry. */
	if (driver->driver_name && !driver->proc_entry && driver->ops && driver->ops->proc_fops)
		proc_tty_register_driver(driver);
	driver->flags |= TTY_DRIVER_INSTALLED;
	return 0;

err_unreg_devs:
	while (i--)
		tty_unregister_device(driver, i);
	tty_driver_unpublish(driver);
	return error;
}

void tty_driver_unpublish(struct tty_driver *driver)
{
	mutex_lock(&tty_mutex);
	list_del_init(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
}

int tty_register_driver(struct tty_driver *driver)
{
	dev_t dev;
	int error;

	if (!driver->major) {
		error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
		if (!error) {
			driver->major = MAJOR(dev);
			driver->minor_start = MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		return error;

	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			goto err_unreg_char;
	}

	error = tty_driver_publish(driver);
	if (error)
		goto err_del_cdev;
	return 0;

err_del_cdev:
	if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
		cdev_del(driver->cdevs[0]);
err_unreg_char:
	unregister_chrdev_region(dev, driver->num);
	return error;
}

int tty_unregister_driver(struct tty_driver *driver)
{
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	tty_driver_unpublish(driver);
	return 0;
}

void tty_driver_kref_put(struct tty_driver *driver)
{
	if (!atomic_dec_and_test(&driver->refcount))
		return;

	if (driver->flags & TTY_DRIVER_INSTALLED) {
		for (unsigned int i = 0; driver->termios && i < driver->num; i++) {
			kfree(driver->termios[i]);
			driver->termios[i] = nullptr;
		}
		if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
			for (unsigned int i = 0; i < driver->num; i++)
				tty_unregister_device(driver, i);
		}
		if (driver->proc_entry)
			proc_tty_unregister_driver(driver);
		if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
			cdev_del(driver->cdevs[0]);
	}
	tty_driver_free_arrays(driver);
	kfree(driver);
}

void put_tty_driver(struct tty_driver *driver)
{
	tty_driver_kref_put(driver);
}

struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *parent)
{
	return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index, struct device *parent,
					void *drvdata, const struct attribute_group **attr_grp)
{
	char name[TTY_NAME_LEN];
	dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
	bool cdev = false;
	struct device *dev;
	int error;

	if (index >= driver->num) {
		pr_err("Attempt to register invalid tty line number  (%d).\n", index);
		return (struct device *)ERR_PTR(-EINVAL);
	}

	if (driver->type == TTY_DRIVER_TYPE_PTY)
		pty_line_name(driver, index, name);
	else
		tty_line_name(driver, index, name);

	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		error = tty_cdev_add(driver, devt, index, 1);
		if (error)
			return (struct device *)ERR_PTR(error);
		cdev = true;
	}

	/* The class device releases itself with the class's release. */
	dev = device_create_with_groups(tty_class, parent, devt, drvdata, attr_grp, "%s", name);
	if (IS_ERR(dev) && cdev) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
	return dev;
}

void tty_unregister_device(struct tty_driver *driver, unsigned int index)
{
	device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
	if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
}

void tty_line_name(struct tty_driver *driver, int index, char *p)
{
	if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
		snprintf(p, TTY_NAME_LEN, "%s", driver->name);
	else
		snprintf(p, TTY_NAME_LEN, "%s%d", driver->name, index + driver->name_base);
}

struct tty_driver *tty_lookup_driver_by_devnum(dev_t device, int *index)
{
	mutex_lock(&tty_mutex);
	struct tty_driver *found = __tty_lookup_driver_by_devnum(device, index);
	mutex_unlock(&tty_mutex);
	return found;
}

struct tty_driver *__tty_lookup_driver_by_devnum(dev_t device, int *index)
{
	struct tty_driver *p, *found = nullptr;

	lockdep_assert_held(&tty_mutex);
	list_for_each_entry(p, &tty_drivers, tty_drivers)
	{
		dev_t base = MKDEV(p->major, p->minor_start);

		if (device < base || device >= base + p->num)
			continue;
		*index = device - base;
		found = tty_driver_kref_get(p);
		break;
	}
	return found;
}

dev_t tty_devnum(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

const char *tty_name(const struct tty_struct *tty)
{
	if (!tty)
		return "NULL tty";
	return tty->name;
}

int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	if (!tty) {
		pr_warn("null TTY for (%d:%d) in %s\n", MAJOR(inode->i_rdev), MINOR(inode->i_rdev), routine);
		return 1;
	}
	if (tty->magic != TTY_MAGIC) {
		pr_warn("bad magic number for tty struct (%d:%d) in %s\n", MAJOR(inode->i_rdev),
			MINOR(inode->i_rdev), routine);
		return 1;
	}
	return 0;
}

int check_tty_count(struct tty_struct *tty, const char *routine)
{
	struct list_head *p;
	int count = 0;

	spin_lock(&tty_files_lock);
	list_for_each(p, &tty->files)
		count++;
	spin_unlock(&tty_files_lock);
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
	    tty->link->count)
		count++;
	if (tty->count != count) {
		pr_warn("Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty_name(tty), tty->count, count,
			routine);
		return count;
	}
	return 0;
}

struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
	auto *tty = static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL));
	if (!tty)
		return nullptr;

	atomic_set(&tty->refcount, 1);
	tty->magic = TTY_MAGIC;
	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	tty_ldisc_init(tty);
	tty->session = nullptr;
	tty->pgrp = nullptr;
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	__init_ldsem(&tty->ldisc_sem);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	mutex_init(&tty->atomic_write_lock);
	spin_lock_init(&tty->ctrl_lock);
	spin_lock_init(&tty->flow_lock);
	INIT_LIST_HEAD(&tty->files);
	INIT_WORK(&tty->sak_work, do_SAK_work);
	tty_line_name(driver, idx, tty->name);
	/* Before the class exists no line has a device to find. */
	tty->dev = tty_class ? class_find_device_by_devt(tty_class, tty_devnum(tty)) : nullptr;
	return tty;
}

void free_tty_struct(struct tty_struct *tty)
{
	if (!tty)
		return;
	if (tty->dev)
		put_device(tty->dev);
	kfree(tty->write_buf);
	tty->magic = (int)TTY_FREED_MAGIC;
	kfree(tty);
}

void release_one_tty(struct work_item *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct tty_driver *driver = tty->driver;

	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty->magic = 0;
	/* The pin tty_init_dev took; built-in drivers have no module. */
	if (driver->owner)
		module_put(driver->owner);
	tty_driver_kref_put(driver);

	spin_lock(&tty_files_lock);
	list_del_init(&tty->files);
	spin_unlock(&tty_files_lock);

	put_pid(tty->pgrp);
	put_pid(tty->session);
	free_tty_struct(tty);
}

void tty_kref_put(struct tty_struct *tty)
{
	if (!tty || !atomic_dec_and_test(&tty->refcount))
		return;
	/* The release sleeps and the caller may hold locks: always in a work item. */
	INIT_WORK(&tty->hangup_work, release_one_tty);
	schedule_work(&tty->hangup_work);
}

void tty_init_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	/* Lines found through devpts keep no saved settings. */
	if ((tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) || !tty->driver->termios) {
		tty->termios = tty->driver->init_termios;
	} else {
		tp = tty->driver->termios[idx];
		tty->termios = tp ? *tp : tty->driver->init_termios;
	}
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}

void tty_free_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	if ((tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) || !tty->driver->termios)
		return;

	tp = tty->driver->termios[idx];
	if (!tp) {
		tp = static_cast<struct ktermios *>(kmalloc(sizeof(*tp), GFP_KERNEL));
		if (!tp) {
			pr_warn("tty: no memory to save termios state.\n");
			return;
		}
		tty->driver->termios[idx] = tp;
	}
	*tp = tty->termios;
}

void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	if (driver->ops->remove)
		driver->ops->remove(driver, tty);
	else
		driver->ttys[tty->index] = nullptr;
}

/* The record's lock is the caller's to release: the analysis cannot follow it through tty. */
void tty_lock(struct tty_struct *tty) __no_thread_safety_because("lock held across calls by the caller")
{
	if (tty->magic != TTY_MAGIC) {
		pr_err("L Bad %p\n", tty);
		WARN_ON(1);
		return;
	}
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

void tty_unlock(struct tty_struct *tty) __no_thread_safety_because("lock held across calls by the caller")
{
	if (tty->magic != TTY_MAGIC) {
		pr_err("U Bad %p\n", tty);
		WARN_ON(1);
		return;
	}
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}

void tty_lock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_lock(tty);
}

void tty_unlock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_unlock(tty);
}

void tty_set_lock_subclass(struct tty_struct *tty) {}

}

namespace {

/* /dev/tty and /dev/ptmx are for everyone; other terminal nodes keep the default mode. */
char *tty_devnode(struct device *dev, unsigned short *mode)
{
	if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)))
		*mode = 0666;
	return nullptr;
}

struct cdev tty_cdev;
struct cdev console_cdev;
struct device *consdev;

constexpr int max_active_consoles = 16;

/* The enabled consoles behind /dev/console, the last registered first. */
ssize_t show_cons_active(struct device *, struct device_attribute *, char *buf)
{
	struct console *cs[max_active_consoles];
	int n = 0;
	ssize_t count = 0;

	console_lock();
	for (struct console *c = console_drivers; c && n < max_active_consoles; c = c->next) {
		if (!c->device || !c->write || !(c->flags & CON_ENABLED))
			continue;
		cs[n++] = c;
	}
	while (n--) {
		int index = cs[n]->index;
		struct tty_driver *drv = cs[n]->device(cs[n], &index);
		/* A virtual-terminal console names itself, not the foreground line. */
		if (drv && (cs[n]->index > 0 || drv->major != 4)) {
			char name[TTY_NAME_LEN];
			tty_line_name(drv, index, name);
			count += scnprintf(buf + count, PAGE_SIZE - (size_t)count, "%s", name);
		} else {
			count += scnprintf(buf + count, PAGE_SIZE - (size_t)count, "%s%d", cs[n]->name, cs[n]->index);
		}
		count += scnprintf(buf + count, PAGE_SIZE - (size_t)count, "%c", n ? ' ' : '\n');
	}
	console_unlock();
	return count;
}

struct device_attribute dev_attr_active = __ATTR(active, 0444, show_cons_active, nullptr);

struct attribute *cons_dev_attrs[] = {
	&dev_attr_active.attr,
	nullptr,
};

const struct attribute_group cons_dev_group = {
	.attrs = cons_dev_attrs,
};

const struct attribute_group *cons_dev_groups[] = {
	&cons_dev_group,
	nullptr,
};

/* One of the two fixed terminal nodes; a node that cannot be registered leaves no console. */
void add_aux_cdev(struct cdev *cdev, const struct file_operations *fops, unsigned int minor, const char *name)
{
	dev_t devt = MKDEV(TTYAUX_MAJOR, minor);

	cdev_init(cdev, fops);
	if (cdev_add(cdev, devt, 1) || register_chrdev_region(devt, 1, name) < 0)
		panic("Couldn't register %s driver\n", name);
}

} // namespace

extern "C" {

int tty_class_init(void)
{
	tty_class = __class_create(nullptr, "tty", nullptr);
	if (IS_ERR(tty_class)) {
		int error = PTR_ERR(tty_class);

		tty_class = nullptr;
		return error;
	}
	tty_class->devnode = tty_devnode;
	return 0;
}

/* Called by the character-device start-up. */
int tty_init(void)
{
	add_aux_cdev(&tty_cdev, &tty_fops, 0, "/dev/tty");
	(void)device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

	add_aux_cdev(&console_cdev, &console_fops, 1, "/dev/console");
	consdev = device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, cons_dev_groups,
					    "console");
	if (IS_ERR(consdev))
		consdev = nullptr;
	return 0;
}

/* The console registry calls this on every registration and removal: pollers of "active" wake. */
void console_sysfs_notify(void)
{
	if (consdev)
		sysfs_notify(&consdev->kobj, nullptr, "active");
}

/* Early start, once: N_TTY as discipline 0, then the console start-up table in link order. */
void console_init(void)
{
	tty_ldisc_begin();
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(void)(*call)();
}

}

/*
 * Open, release and hangup.  Lock order: tty_mutex, then a terminal's
 * tty_lock, then its discipline semaphore; tty_files_lock, ctrl_lock and
 * the signal-handler locks are innermost.  Hangup may run in a work item
 * concurrently with open and release: TTY_HUPPED under tty_lock makes it
 * run once, and the final release waits for a queued hangup before the
 * record goes.
 */
namespace {

bool pin(struct module *owner) { return !owner || try_module_get(owner); }

void unpin(struct module *owner)
{
	if (owner)
		module_put(owner);
}

ssize_t hung_up_tty_read(struct file *, user_ptr<>, size_t, loff_t *)
{
	return 0;
}

ssize_t hung_up_tty_write(struct file *, user_ptr<const void>, size_t, loff_t *)
{
	return -EIO;
}

unsigned int hung_up_tty_poll(struct file *, struct poll_table_struct *)
{
	return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM;
}

long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

long hung_up_tty_compat_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

/* What a file of a line becomes once the line is hung up: end of file, I/O errors. */
constexpr struct file_operations hung_up_tty_fops = {
	.llseek = no_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_compat_ioctl,
	.release = tty_release,
};

struct tty_struct *file_tty(struct file *file)
{
	return static_cast<struct tty_file_entry *>(file->private_data)->tty;
}

} // namespace

extern "C" {

int tty_alloc_file(struct file *file)
{
	auto *priv = static_cast<struct tty_file_entry *>(kmalloc(sizeof(struct tty_file_entry), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	file->private_data = priv;
	return 0;
}

void tty_add_file(struct tty_struct *tty, struct file *file)
{
	auto *priv = static_cast<struct tty_file_entry *>(file->private_data);

	priv->tty = tty;
	priv->file = file;
	spin_lock(&tty_files_lock);
	list_add(&priv->list, &tty->files);
	spin_unlock(&tty_files_lock);
}

void tty_free_file(struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
}

} // extern "C"

namespace {

void tty_del_file(struct file *file)
{
	auto *priv = static_cast<struct tty_file_entry *>(file->private_data);

	spin_lock(&tty_files_lock);
	list_del(&priv->list);
	spin_unlock(&tty_files_lock);
	tty_free_file(file);
}

bool tty_is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

int tty_reopen(struct tty_struct *tty)
{
	if (!tty->count)
		return -EIO;
	if (tty_is_pty_master(tty))
		return -EIO;
	if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;
	tty->count++;
	WARN_ON(!tty->ldisc);
	return 0;
}

/* The driver's own look-up, else its table; a found record comes with a reference. */
struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct inode *inode, int idx)
{
	struct tty_struct *tty;

	if (driver->ops->lookup)
		tty = driver->ops->lookup(driver, inode, idx);
	else
		tty = driver->ttys ? driver->ttys[idx] : nullptr;
	if (!IS_ERR(tty))
		tty_kref_get(tty);
	return tty;
}

int tty_release_checks(struct tty_struct *tty, int idx)
{
	if (idx < 0 || idx >= (int)tty->driver->num) {
		pr_debug("%s: bad idx when trying to free (%s)\n", __func__, tty_name(tty));
		return -1;
	}
	if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)
		return 0;
	if (tty != tty->driver->ttys[idx]) {
		pr_debug("%s: driver.table[%d] not tty for (%s)\n", __func__, idx, tty_name(tty));
		return -1;
	}
	if (tty->driver->other) {
		struct tty_struct *o_tty = tty->link;

		if (o_tty != tty->driver->other->ttys[idx]) {
			pr_debug("%s: other->table[%d] not o_tty for (%s)\n", __func__, idx, tty_name(tty));
			return -1;
		}
		if (o_tty->link != tty) {
			pr_debug("%s: bad pty pointers\n", __func__);
			return -1;
		}
	}
	return 0;
}

/* Wakes the line's sleepers if it is down to its last open; true if anyone was there. */
bool wake_last_sleepers(struct tty_struct *tty)
{
	bool woke = false;

	if (tty->count <= 1) {
		if (waitqueue_active(&tty->read_wait)) {
			wake_up_poll(&tty->read_wait, POLLIN);
			woke = true;
		}
		if (waitqueue_active(&tty->write_wait)) {
			wake_up_poll(&tty->write_wait, POLLOUT);
			woke = true;
		}
	}
	return woke;
}

/*
 * The session hears of the hangup: every task holding the line as its
 * controlling terminal loses it, leaders get SIGHUP and SIGCONT and keep
 * the foreground group for their exit.  The number of terminal references
 * to drop.
 */
int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
	struct pid *tty_pgrp = nullptr;
	int refs = 0;

	read_lock(&tasklist_lock);
	if (tty->session) {
		struct task_struct *p;
		hlist_for_each_entry(p, &tty->session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) {
			spin_lock_irq(&p->sighand->siglock);
			if (p->signal->tty == tty) {
				p->signal->tty = nullptr;
				refs++;
			}
			if (!p->signal->leader) {
				spin_unlock_irq(&p->sighand->siglock);
				continue;
			}
			(void)__group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
			(void)__group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
			put_pid(p->signal->tty_old_pgrp);
			spin_lock(&tty->ctrl_lock);
			p->signal->tty_old_pgrp = get_pid(tty->pgrp);
			spin_unlock(&tty->ctrl_lock);
			spin_unlock_irq(&p->sighand->siglock);
		}
	}
	read_unlock(&tasklist_lock);

	if (exit_session) {
		tty_pgrp = tty_get_pgrp(tty);
		if (tty_pgrp)
			(void)kill_pgrp(tty_pgrp, SIGHUP, exit_session);
		put_pid(tty_pgrp);
	}
	return refs;
}

/*
 * /dev/tty: the caller's controlling terminal, reopened and locked; null
 * for any other number, an error pointer without one.
 */
struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
	if (device != MKDEV(TTYAUX_MAJOR, 0))
		return nullptr;
	struct tty_struct *tty = get_current_tty();
	if (!tty)
		return static_cast<struct tty_struct *>(ERR_PTR(-ENXIO));
	/* Non-blocking only for the driver's open; tty_open puts the flags back. */
	filp->f_flags |= O_NONBLOCK;
	tty_lock(tty);
	tty_kref_put(tty);
	int retval = tty_reopen(tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty = static_cast<struct tty_struct *>(ERR_PTR(retval));
	}
	return tty;
}

/* The driver of a number with a reference, /dev/console's being the console's; under tty_mutex. */
struct tty_driver *tty_lookup_open_driver(dev_t device, struct file *filp, int *noctty, int *index)
{
	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		struct tty_driver *console_driver = console_device(index);
		if (!console_driver)
			return static_cast<struct tty_driver *>(ERR_PTR(-ENODEV));
		/* The console is never anyone's controlling terminal, and opens without waiting. */
		filp->f_flags |= O_NONBLOCK;
		*noctty = 1;
		return tty_driver_kref_get(console_driver);
	}
	return __tty_lookup_driver_by_devnum(device, index);
}

} // namespace

extern "C" {

DEFINE_SPINLOCK(redirect_lock);
struct file *redirect;

void __tty_hangup(struct tty_struct *tty, int exit_session)
{
	struct file *cons_filp = nullptr, *f = nullptr;
	int closecount = 0, refs;

	if (!tty)
		return;

	spin_lock(&redirect_lock);
	if (redirect && file_tty(redirect) == tty) {
		f = redirect;
		redirect = nullptr;
	}
	spin_unlock(&redirect_lock);

	tty_lock(tty);
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_unlock(tty);
		if (f)
			fput(f);
		return;
	}
	check_tty_count(tty, "tty_hangup");

	struct tty_file_entry *priv;
	spin_lock(&tty_files_lock);
	list_for_each_entry(priv, &tty->files, list) {
		struct file *filp = priv->file;
		if (filp->f_op->write == redirected_tty_write)
			cons_filp = filp;
		if (filp->f_op->write != tty_write)
			continue;
		closecount++;
		/* Out of the SIGIO list before the operations that could answer it go. */
		(void)__tty_fasync(-1, filp, 0);
		filp->f_op = &hung_up_tty_fops;
	}
	spin_unlock(&tty_files_lock);

	refs = tty_signal_session_leader(tty, exit_session);
	while (refs--)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty);

	spin_lock_irq(&tty->ctrl_lock);
	clear_bit(TTY_THROTTLED, &tty->flags);
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	struct pid *old_session = tty->session, *old_pgrp = tty->pgrp;
	tty->session = nullptr;
	tty->pgrp = nullptr;
	tty->packet_status = 0;
	spin_unlock_irq(&tty->ctrl_lock);
	put_pid(old_session);
	put_pid(old_pgrp);

	/* A console file stays usable: the driver sees it closed once per counted file instead. */
	if (cons_filp) {
		if (tty->ops->close)
			for (int n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	set_bit(TTY_HUPPED, &tty->flags);
	tty_unlock(tty);
	if (f)
		fput(f);
}

const struct file_operations tty_fops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

/* /dev/console: as any terminal, but writes follow a TIOCCONS redirection. */
const struct file_operations console_fops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = redirected_tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

void tty_default_fops(struct file_operations *fops)
{
	*fops = tty_fops;
}

int tty_hung_up_p(struct file *filp)
{
	return filp && filp->f_op == &hung_up_tty_fops;
}

int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
	struct cdev *cdev = cdev_alloc();
	if (!cdev)
		return -ENOMEM;
	cdev->ops = &tty_fops;
	cdev->owner = driver->owner;
	int err = cdev_add(cdev, dev, count);
	if (err) {
		kobject_put(&cdev->kobj);
		return err;
	}
	driver->cdevs[index] = cdev;
	return 0;
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	struct pid *pgrp = get_pid(tty->pgrp);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return pgrp;
}

struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty;
	int retval;

	if (!pin(driver->owner))
		return static_cast<struct tty_struct *>(ERR_PTR(-ENODEV));
	tty = alloc_tty_struct(driver, idx);
	if (!tty) {
		unpin(driver->owner);
		return static_cast<struct tty_struct *>(ERR_PTR(-ENOMEM));
	}

	tty_lock(tty);
	retval = driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty_ldisc_deinit(tty);
		free_tty_struct(tty);
		unpin(driver->owner);
		return static_cast<struct tty_struct *>(ERR_PTR(retval));
	}

	if (!tty->port)
		tty->port = driver->ports ? driver->ports[idx] : nullptr;
	/* A line without a port cannot carry input: refuse it rather than crash on it later. */
	if (WARN(!tty->port, "%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
		 __func__, driver->name)) {
		retval = -EINVAL;
		goto err_release;
	}
	tty->port->internal_tty = tty;

	retval = tty_ldisc_setup(tty, tty->link);
	if (retval) {
		pr_info("tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
		goto err_release;
	}
	return tty;

err_release:
	tty_unlock(tty);
	/*
	 * The discipline instances are not open (a failed setup closes what
	 * it opened), and no final release will come to put them.
	 */
	tty_ldisc_deinit(tty);
	if (tty->link)
		tty_ldisc_deinit(tty->link);
	release_tty(tty, idx);
	return static_cast<struct tty_struct *>(ERR_PTR(retval));
}

void release_tty(struct tty_struct *tty, int idx)
{
	WARN_ON(tty->index != idx);
	WARN_ON(!mutex_is_locked(&tty_mutex));
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_free_termios(tty);
	tty_driver_remove_tty(tty->driver, tty);
	if (tty->port)
		tty->port->internal_tty = nullptr;
	if (tty->link && tty->link->port)
		tty->link->port->internal_tty = nullptr;
	if (tty->port)
		(void)tty_buffer_cancel_work(tty->port);
	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

int tty_release(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_struct *o_tty = nullptr;
	bool do_sleep, final;
	int idx;
	long timeout = 0;
	bool once = true;

	if (tty_paranoia_check(tty, inode, __func__))
		return 0;

	tty_lock(tty);
	check_tty_count(tty, __func__);
	(void)__tty_fasync(-1, filp, 0);

	idx = tty->index;
	if (tty_is_pty_master(tty))
		o_tty = tty->link;
	if (tty_release_checks(tty, idx)) {
		tty_unlock(tty);
		return 0;
	}

	if (tty->ops->close)
		tty->ops->close(tty, filp);

	tty_lock_slave(o_tty);
	/*
	 * Whoever still sleeps on a line that is going must leave before the
	 * record can: wake them and give them ever longer to go.
	 */
	for (;;) {
		do_sleep = wake_last_sleepers(tty);
		if (o_tty)
			do_sleep |= wake_last_sleepers(o_tty);
		if (!do_sleep)
			break;
		if (once) {
			once = false;
			pr_warn("%s: %s: read/write wait queue active!\n", __func__, tty_name(tty));
		}
		schedule_timeout_killable(timeout);
		if (timeout < 120 * HZ)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (o_tty) {
		if (--o_tty->count < 0) {
			pr_warn("%s: bad pty slave count (%d) for %s\n", __func__, o_tty->count, tty_name(o_tty));
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		pr_warn("%s: bad tty->count (%d) for %s\n", __func__, tty->count, tty_name(tty));
		tty->count = 0;
	}

	tty_del_file(filp);

	/* A line nobody has open any more is nobody's controlling terminal. */
	if (!tty->count) {
		read_lock(&tasklist_lock);
		session_clear_tty(tty->session);
		if (o_tty)
			session_clear_tty(o_tty->session);
		read_unlock(&tasklist_lock);
	}

	final = !tty->count && !(o_tty && o_tty->count);
	tty_unlock_slave(o_tty);
	tty_unlock(tty);
	if (!final)
		return 0;

	tty_ldisc_release(tty);
	/* A hangup or secure attention queued on the way out finishes before the record goes. */
	flush_work(&tty->hangup_work);
	flush_work(&tty->sak_work);
	if (tty->link) {
		flush_work(&tty->link->hangup_work);
		flush_work(&tty->link->sak_work);
	}
	mutex_lock(&tty_mutex);
	release_tty(tty, idx);
	mutex_unlock(&tty_mutex);
	return 0;
}

int tty_open(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty;
	struct tty_driver *driver;
	int index, noctty;
	dev_t device = inode->i_rdev;
	unsigned int saved_flags = filp->f_flags;
	int retval;

	filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
retry_open:
	retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	noctty = filp->f_flags & O_NOCTTY;

	tty = tty_open_current_tty(device, filp);
	if (!tty) {
		mutex_lock(&tty_mutex);
		driver = tty_lookup_open_driver(device, filp, &noctty, &index);
		if (IS_ERR_OR_NULL(driver)) {
			mutex_unlock(&tty_mutex);
			tty_free_file(filp);
			return driver ? PTR_ERR(driver) : -ENODEV;
		}

		tty = tty_driver_lookup_tty(driver, inode, index);
		if (IS_ERR(tty)) {
			mutex_unlock(&tty_mutex);
			tty_driver_kref_put(driver);
			tty_free_file(filp);
			return PTR_ERR(tty);
		}
		if (tty) {
			mutex_unlock(&tty_mutex);
			tty_lock(tty);
			/* The table's reference is enough while the line is locked and counted. */
			tty_kref_put(tty);
			retval = tty_reopen(tty);
			if (retval < 0) {
				tty_unlock(tty);
				tty = static_cast<struct tty_struct *>(ERR_PTR(retval));
			}
		} else {
			tty = tty_init_dev(driver, index);
			mutex_unlock(&tty_mutex);
		}
		tty_driver_kref_put(driver);
	}
	if (IS_ERR(tty)) {
		tty_free_file(filp);
		return PTR_ERR(tty);
	}

	tty_add_file(tty, filp);
	check_tty_count(tty, __func__);
	if (tty_is_pty_master(tty))
		noctty = 1;

	retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
	filp->f_flags = saved_flags;

	if (retval) {
		tty_unlock(tty);
		(void)tty_release(inode, filp);
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		/* A hangup during the open may have left the file with the hung-up operations. */
		if (tty_hung_up_p(filp))
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	clear_bit(TTY_HUPPED, &tty->flags);

	read_lock(&tasklist_lock);
	spin_lock_irq(&current->sighand->siglock);
	if (!noctty && current->signal->leader && !current->signal->tty && tty->session == nullptr)
		__proc_set_tty(tty);
	spin_unlock_irq(&current->sighand->siglock);
	read_unlock(&tasklist_lock);
	tty_unlock(tty);
	return 0;
}

void tty_vhangup(struct tty_struct *tty)
{
	__tty_hangup(tty, 0);
}

void do_tty_hangup(struct work_item *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);

	__tty_hangup(tty, 0);
}

void tty_hangup(struct tty_struct *tty)
{
	schedule_work(&tty->hangup_work);
}

} // extern "C"

/*
 * Read, write, poll and the ioctl dispatcher: every request after open
 * reaches the discipline under a discipline reference, writes in chunks
 * through the line's bounce buffer under its write lock.
 */
namespace {

/* Node times move in 8-second steps: a busy terminal does not dirty its inode on every byte. */
void tty_update_time(struct timespec *time)
{
	auto sec = static_cast<decltype(time->tv_sec)>(get_seconds());

	if ((sec ^ time->tv_sec) & ~7)
		time->tv_sec = sec;
}

ssize_t do_tty_write(ssize_t (*write)(struct tty_struct *, struct file *, const unsigned char *, size_t),
		     struct tty_struct *tty, struct file *file, user_ptr<const void> buf, size_t count)
{
	ssize_t ret, written = 0;
	size_t chunk;

	ret = tty_write_lock(tty, file->f_flags & O_NONBLOCK);
	if (ret < 0)
		return ret;

	chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? 65536 : 2048;
	if (count < chunk)
		chunk = count;
	if ((size_t)tty->write_cnt < chunk) {
		if (chunk < 1024)
			chunk = 1024;
		auto *buf_chunk = static_cast<unsigned char *>(kmalloc(chunk, GFP_KERNEL));
		if (!buf_chunk) {
			ret = -ENOMEM;
			goto out;
		}
		kfree(tty->write_buf);
		tty->write_cnt = (int)chunk;
		tty->write_buf = buf_chunk;
	}

	for (;;) {
		size_t size = count;

		if (size > chunk)
			size = chunk;
		ret = -EFAULT;
		if (copy_from_user(tty->write_buf, buf, size))
			break;
		ret = write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;
		written += ret;
		buf = buf + ret;
		count -= ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	if (written) {
		tty_update_time(&file_inode(file)->i_mtime);
		ret = written;
	}
out:
	tty_write_unlock(tty);
	return ret;
}

int tiocsti(struct tty_struct *tty, user_ptr<char> p)
{
	char ch, mbz = 0;

	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (copy_from_user(&ch, p, 1))
		return -EFAULT;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, reinterpret_cast<const unsigned char *>(&ch), &mbz, 1);
	else if (ld->ops->receive_buf2)
		(void)ld->ops->receive_buf2(tty, reinterpret_cast<const unsigned char *>(&ch), &mbz, 1);
	tty_ldisc_deref(ld);
	return 0;
}

int tiocgwinsz(struct tty_struct *tty, user_ptr<struct winsize> arg)
{
	mutex_lock(&tty->winsize_mutex);
	int err = copy_to_user(arg, &tty->winsize, sizeof(struct winsize)) ? -EFAULT : 0;
	mutex_unlock(&tty->winsize_mutex);
	return err;
}

int tiocswinsz(struct tty_struct *tty, user_ptr<struct winsize> arg)
{
	struct winsize ws;

	if (copy_from_user(&ws, arg, sizeof(ws)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, &ws);
	return tty_do_resize(tty, &ws);
}

int tioccons(struct file *file)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (file->f_op->write == redirected_tty_write) {
		spin_lock(&redirect_lock);
		struct file *f = redirect;
		redirect = nullptr;
		spin_unlock(&redirect_lock);
		if (f)
			fput(f);
		return 0;
	}
	spin_lock(&redirect_lock);
	if (redirect) {
		spin_unlock(&redirect_lock);
		return -EBUSY;
	}
	redirect = get_file(file);
	spin_unlock(&redirect_lock);
	return 0;
}

int fionbio(struct file *file, user_ptr<int> p)
{
	int nonblock;

	if (copy_from_user(&nonblock, p, sizeof(nonblock)))
		return -EFAULT;
	spin_lock(&file->f_lock);
	if (nonblock)
		file->f_flags |= O_NONBLOCK;
	else
		file->f_flags &= ~O_NONBLOCK;
	spin_unlock(&file->f_lock);
	return 0;
}

int tiocgetd(struct tty_struct *tty, user_ptr<int> p)
{
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	int disc = ld->ops->num;
	tty_ldisc_deref(ld);
	return copy_to_user(p, &disc, sizeof(disc)) ? -EFAULT : 0;
}

int tiocsetd(struct tty_struct *tty, user_ptr<int> p)
{
	int disc;

	if (copy_from_user(&disc, p, sizeof(disc)))
		return -EFAULT;
	return tty_set_ldisc(tty, disc);
}

int send_break(struct tty_struct *tty, unsigned int duration)
{
	int retval;

	if (!tty->ops->break_ctl)
		return 0;
	if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);

	if (tty_write_lock(tty, 0) < 0)
		return -EINTR;
	retval = tty->ops->break_ctl(tty, -1);
	if (!retval) {
		if (!signal_pending(current))
			(void)msleep_interruptible(duration);
		retval = tty->ops->break_ctl(tty, 0);
	}
	tty_write_unlock(tty);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

int tty_tiocmget(struct tty_struct *tty, user_ptr<int> p)
{
	if (!tty->ops->tiocmget)
		return -EINVAL;
	int retval = tty->ops->tiocmget(tty);
	if (retval >= 0)
		retval = copy_to_user(p, &retval, sizeof(retval)) ? -EFAULT : 0;
	return retval;
}

int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, user_ptr<unsigned int> p)
{
	unsigned int set, clear, val;

	if (!tty->ops->tiocmset)
		return -EINVAL;
	if (copy_from_user(&val, p, sizeof(val)))
		return -EFAULT;
	set = clear = 0;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	case TIOCMSET:
		set = val;
		clear = ~val;
		break;
	}
	constexpr unsigned int settable = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	set &= settable;
	clear &= settable;
	return tty->ops->tiocmset(tty, set, clear);
}

int tty_tiocgicount(struct tty_struct *tty, user_ptr<struct serial_icounter_struct> arg)
{
	struct serial_icounter_struct icount;

	memset(&icount, 0, sizeof(icount));
	int retval = tty->ops->get_icount(tty, &icount);
	if (retval)
		return retval;
	return copy_to_user(arg, &icount, sizeof(icount)) ? -EFAULT : 0;
}

void tty_warn_deprecated_flags(user_ptr<unsigned int> ss)
{
	static DEFINE_RATELIMIT_STATE(depr_flags, 5 * HZ, 10);
	constexpr unsigned int deprecated = 0x8700;    /* ASYNC_SESSION_LOCKOUT, ASYNC_PGRP_LOCKOUT, ASYNC_CALLOUT_NOHUP, ASYNC_AUTOPROBE */
	unsigned int flags;

	/* The flags are the record's fifth word. */
	if (copy_from_user(&flags, ss + 4, sizeof(flags)))
		return;
	flags &= deprecated;
	if (flags && __ratelimit(&depr_flags))
		pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", __func__, current->comm,
			flags);
}

unsigned int new_encode_dev(dev_t dev)
{
	unsigned int major = MAJOR(dev), minor = MINOR(dev);

	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

} // namespace

extern "C" {

int tty_write_lock(struct tty_struct *tty, int ndelay) __no_thread_safety_because("held until tty_write_unlock")
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

void tty_write_unlock(struct tty_struct *tty) __no_thread_safety_because("taken by tty_write_lock")
{
	mutex_unlock(&tty->atomic_write_lock);
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

void tty_write_message(struct tty_struct *tty, char *msg) __no_thread_safety_because("released by tty_write_unlock")
{
	if (!tty)
		return;
	mutex_lock(&tty->atomic_write_lock);
	tty_lock(tty);
	if (tty->ops->write && tty->count > 0) {
		tty_unlock(tty);
		(void)tty->ops->write(tty, reinterpret_cast<const unsigned char *>(msg), (int)strlen(msg));
	} else {
		tty_unlock(tty);
	}
	tty_write_unlock(tty);
}

int tty_put_char(struct tty_struct *tty, unsigned char c)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, c);
	return tty->ops->write(tty, &c, 1);
}

void tty_wakeup(struct tty_struct *tty)
{
	if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

void __stop_tty(struct tty_struct *tty)
{
	if (tty->stopped)
		return;
	tty->stopped = 1;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void stop_tty(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->flow_lock, flags);
	__stop_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void __start_tty(struct tty_struct *tty)
{
	if (!tty->stopped || tty->flow_stopped)
		return;
	tty->stopped = 0;
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}

void start_tty(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->flow_lock, flags);
	__start_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

int tty_send_xchar(struct tty_struct *tty, char ch)
{
	bool was_stopped = tty->stopped;

	if (tty->ops->send_xchar) {
		tty->ops->send_xchar(tty, ch);
		return 0;
	}
	if (tty_write_lock(tty, 0) < 0)
		return -ERESTARTSYS;
	if (was_stopped)
		start_tty(tty);
	(void)tty->ops->write(tty, reinterpret_cast<const unsigned char *>(&ch), 1);
	if (was_stopped)
		stop_tty(tty);
	tty_write_unlock(tty);
	return 0;
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
		struct pid *pgrp = tty_get_pgrp(tty);
		if (pgrp)
			(void)kill_pgrp(pgrp, SIGWINCH, 1);
		put_pid(pgrp);
		tty->winsize = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

ssize_t tty_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	struct tty_struct *tty = file_tty(file);
	ssize_t i;

	if (tty_paranoia_check(tty, inode, "tty_read"))
		return -EIO;
	if (!tty || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;

	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (ld->ops->read)
		i = ld->ops->read(tty, file, buf.cast<unsigned char>(), count);
	else
		i = -EIO;
	tty_ldisc_deref(ld);
	if (i > 0)
		tty_update_time(&inode->i_atime);
	return i;
}

ssize_t tty_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *ppos)
{
	struct tty_struct *tty = file_tty(file);
	ssize_t ret;

	if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
		return -EIO;
	if (!tty || !tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	if (!tty->ops->write_room)
		pr_err("tty driver %s lacks a write_room method.\n", tty->driver->name);
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (!ld->ops->write)
		ret = -EIO;
	else
		ret = do_tty_write(ld->ops->write, tty, file, buf, count);
	tty_ldisc_deref(ld);
	return ret;
}

ssize_t redirected_tty_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *ppos)
{
	struct file *p = nullptr;

	spin_lock(&redirect_lock);
	if (redirect)
		p = get_file(redirect);
	spin_unlock(&redirect_lock);
	if (p) {
		ssize_t res = vfs_write(p, buf, count, &p->f_pos);
		fput(p);
		return res;
	}
	return tty_write(file, buf, count, ppos);
}

unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct tty_struct *tty = file_tty(filp);
	unsigned int ret = 0;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return 0;
	if (ld->ops->poll)
		ret = ld->ops->poll(tty, filp, wait);
	tty_ldisc_deref(ld);
	return ret;
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_struct *real_tty;
	user_ptr<> p(arg);
	int retval;

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;
	real_tty = tty_is_pty_master(tty) ? tty->link : tty;

	/* Requests that change the line: job control first, then the output drains. */
	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, p.cast<char>());
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, p.cast<struct winsize>());
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, p.cast<struct winsize>());
	case TIOCCONS:
		return real_tty != tty ? -EINVAL : tioccons(file);
	case FIONBIO:
		return fionbio(file, p.cast<int>());
	case TIOCEXCL:
		set_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCGEXCL: {
		int excl = test_bit(TTY_EXCLUSIVE, &tty->flags) ? 1 : 0;
		return copy_to_user(p.cast<int>(), &excl, sizeof(excl)) ? -EFAULT : 0;
	}
	case TIOCGETD:
		return tiocgetd(tty, p.cast<int>());
	case TIOCSETD:
		return tiocsetd(tty, p.cast<int>());
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV: {
		unsigned int ret = new_encode_dev(tty_devnum(real_tty));
		return copy_to_user(p.cast<unsigned int>(), &ret, sizeof(ret)) ? -EFAULT : 0;
	}
	case TIOCSBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
	case TIOCCBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
	case TCSBRK:
		/* A non-zero argument only drains the output, which happened above. */
		if (!arg)
			return send_break(tty, 250);
		return 0;
	case TCSBRKP:
		return send_break(tty, arg ? arg * 100 : 250);
	case TIOCMGET:
		return tty_tiocmget(tty, p.cast<int>());
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, cmd, p.cast<unsigned int>());
	case TIOCGICOUNT:
		if (tty->ops->get_icount) {
			retval = tty_tiocgicount(tty, p.cast<struct serial_icounter_struct>());
			if (retval != -EINVAL)
				return retval;
		}
		break;
	case TCFLSH:
		switch (arg) {
		case TCIFLUSH:
		case TCIOFLUSH:
			/* The flip buffers go here; the rest of the flush is the discipline's. */
			tty_buffer_flush(tty, nullptr);
			break;
		}
		break;
	case TIOCSSERIAL:
		tty_warn_deprecated_flags(p.cast<unsigned int>());
		break;
	default:
		retval = (int)tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}

	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, file, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	/* One ABI: the 32-bit layouts are the native ones. */
	return tty_ioctl(file, cmd, arg);
}

/*
 * Called with tty_lock held.  Puts filp on or takes it off the line's
 * SIGIO list; a new registration is owned by the foreground group, or
 * by the caller when the line has none.
 */
int __tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);

	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		return 0;

	int retval = fasync_helper(fd, filp, on, &tty->fasync_list);
	if (retval <= 0)
		return retval;

	struct tty_ldisc *ldisc = tty_ldisc_ref(tty);
	if (ldisc) {
		if (ldisc->ops->fasync)
			ldisc->ops->fasync(tty, on);
		tty_ldisc_deref(ldisc);
	}

	if (on) {
		unsigned long flags;
		int type;
		struct pid *pid;

		spin_lock_irqsave(&tty->ctrl_lock, flags);
		if (tty->pgrp) {
			pid = get_pid(tty->pgrp);
			type = PIDTYPE_PGID;
		} else {
			pid = get_task_pid(current, PIDTYPE_PID);
			type = PIDTYPE_PID;
		}
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		__f_setown(filp, pid, type, 0);
		put_pid(pid);
		retval = 0;
	}
	return retval;
}

int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);

	tty_lock(tty);
	int retval = __tty_fasync(fd, filp, on);
	tty_unlock(tty);
	return retval;
}

} // extern "C"

namespace {

/* iterate_fd's test: descriptor + 1 of a terminal file of t, else 0. */
int this_tty(const void *t, struct file *file, unsigned int fd)
{
	if (likely(file->f_op->read != tty_read))
		return 0;
	if (file_tty(file) != t)
		return 0;
	return (int)fd + 1;
}

} // namespace

extern "C" {

/*
 * Secure attention: kill everything that could be listening on the
 * terminal, so that what the user types next reaches a fresh login.
 * Runs in process context (from sak_work, or a console's own work).
 */
void __do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	struct pid *session = tty->session;

	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);

	read_lock(&tasklist_lock);
	if (session) {
		struct task_struct *p;
		struct hlist_node *n;
		hlist_for_each_entry_safe(p, n, &session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) {
			pr_notice("SAK: killed process %d (%s): task_session(p)==tty->session\n", p->pid, p->comm);
			(void)send_sig(SIGKILL, p, 1);
		}
	}
	/* Then whoever has it as controlling terminal or holds it open, session or not. */
	struct task_struct *g;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		struct task_struct *p = g;
		do {
			if (p->signal->tty == tty) {
				pr_notice("SAK: killed process %d (%s): task_session(p)==tty->session\n", p->pid, p->comm);
				(void)send_sig(SIGKILL, p, 1);
				continue;
			}
			task_lock(p);
			int i = iterate_fd(p->files, 0, this_tty, tty);
			if (i) {
				pr_notice("SAK: killed process %d (%s): fd#%d opened to the tty\n", p->pid, p->comm, i - 1);
				force_sig(SIGKILL, p);
			}
			task_unlock(p);
		} while ((p = next_thread(p)) != g);
	}
	read_unlock(&tasklist_lock);
}

/* May be called from interrupt context: the walk runs in the work item. */
void do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	schedule_work(&tty->sak_work);
}

void do_SAK_work(struct work_item *work)
{
	__do_SAK(container_of(work, struct tty_struct, sak_work));
}

} // extern "C"

postcore_initcall(tty_class_init);
