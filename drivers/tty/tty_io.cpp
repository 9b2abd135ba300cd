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

#include "tty.h"
#include "tty_pending.h"

extern "C" {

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
	struct tty_driver *p, *found = nullptr;

	mutex_lock(&tty_mutex);
	list_for_each_entry(p, &tty_drivers, tty_drivers)
	{
		dev_t base = MKDEV(p->major, p->minor_start);

		if (device < base || device >= base + p->num)
			continue;
		*index = device - base;
		found = tty_driver_kref_get(p);
		break;
	}
	mutex_unlock(&tty_mutex);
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
	/* Built-in drivers have no module to unpin. */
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

/* Registered as a start-up call once the driver model's classes exist. */
int tty_class_init(void)
{
	tty_class = __class_create(nullptr, "tty", nullptr);
	if (IS_ERR(tty_class)) {
		int error = PTR_ERR(tty_class);

		tty_class = nullptr;
		return error;
	}
	return 0;
}

}
