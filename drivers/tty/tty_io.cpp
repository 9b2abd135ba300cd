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
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/poll.h>
#include <vexor/sched.h>
#include <vexor/signal.h>

#include "tty.h"
#include "tty_pending.h"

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

/* A hangup in the caller's context.  exit_session: the leader is leaving, so its foreground group gets SIGHUP. */
void __tty_hangup(struct tty_struct *tty, int exit_session)
{
	if (!tty)
		return;

	tty_lock(tty);
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		tty_unlock(tty);
		return;
	}
	check_tty_count(tty, "tty_hangup");

	struct tty_file_entry *priv;
	spin_lock(&tty_files_lock);
	list_for_each_entry(priv, &tty->files, list) {
		struct file *filp = priv->file;
		if (filp->f_op->write != tty_write)
			continue;
		/* Out of the SIGIO list before the operations that could answer it go. */
		(void)__tty_fasync(-1, filp, 0);
		filp->f_op = &hung_up_tty_fops;
	}
	spin_unlock(&tty_files_lock);

	/*
	 * The session's leaders hear of it.  Controlling terminals are not
	 * recorded per process yet, so there is none to take away and no old
	 * foreground group to keep.
	 */
	struct pid *session = tty->session;
	if (session) {
		read_lock(&tasklist_lock);
		struct task_struct *p;
		hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) {
			if (p->group_leader != p || p->pids[PIDTYPE_PID].pid != session)
				continue;
			spin_lock_irq(&p->sighand->siglock);
			(void)__group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
			(void)__group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
			spin_unlock_irq(&p->sighand->siglock);
		}
		read_unlock(&tasklist_lock);
	}
	if (exit_session) {
		struct pid *pgrp = tty_get_pgrp(tty);
		if (pgrp)
			(void)kill_pgrp(pgrp, SIGHUP, 1);
		put_pid(pgrp);
	}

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

	if (tty->ops->hangup)
		tty->ops->hangup(tty);
	set_bit(TTY_HUPPED, &tty->flags);
	tty_unlock(tty);
}

} // namespace

extern "C" {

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
	int index;
	dev_t device = inode->i_rdev;
	unsigned int saved_flags = filp->f_flags;
	int retval;

	filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
retry_open:
	retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	mutex_lock(&tty_mutex);
	driver = __tty_lookup_driver_by_devnum(device, &index);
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
	if (IS_ERR(tty)) {
		tty_free_file(filp);
		return PTR_ERR(tty);
	}

	tty_add_file(tty, filp);
	check_tty_count(tty, __func__);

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
