/*
 * Misc devices: one character major shared by small drivers, one minor
 * each.  Registration gives the record its minor (its own, or a dynamic
 * one handed out from 63 downwards), creates its class device in "misc"
 * and lists it in /proc/misc; an open of major 10 finds the record by
 * minor and hands the file over to the driver's operations.
 *
 * misc_mtx guards the list and the dynamic-minor bitmap and is held
 * across every open, the driver's own open included, and across each
 * read pass of /proc/misc.
 */
#include <vexor/bitmap.h>
#include <vexor/bitops.h>
#include <vexor/bug.h>
#include <vexor/cdev.h>
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/miscdevice.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/proc_fs.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/string.h>

extern "C" {
/* The module loader's pin and request, declared as the loader will declare them. */
bool try_module_get(struct module *module);
void module_put(struct module *module);
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
}

namespace {

constexpr unsigned int DYNAMIC_MINORS = 64;

constinit DEFINE_MUTEX(misc_mtx);
/* Newest first.  (m) misc_mtx */
constinit LIST_HEAD(misc_list);
/* Bit i set: minor 63 - i was given to a dynamic registration.  (m) misc_mtx */
constinit unsigned long misc_minors[DYNAMIC_MINORS / BITS_PER_LONG];

struct device_class *misc_class;

/* Called with misc_mtx held. */
struct miscdev *find_minor(int minor)
{
	struct miscdev *c;
	list_for_each_entry(c, &misc_list, list) {
		if (c->minor == minor)
			return c;
	}
	return nullptr;
}

/* The operations of the newest record with minor, pinned; none if there is no such record or no pin. */
const struct file_operations *get_fops(int minor, struct miscdev **found)
{
	struct miscdev *c = find_minor(minor);
	*found = c;
	if (!c || !c->fops)
		return nullptr;
	if (c->fops->owner && !try_module_get(c->fops->owner))
		return nullptr;
	return c->fops;
}

void fops_put(const struct file_operations *fops)
{
	if (fops && fops->owner)
		module_put(fops->owner);
}

int misc_open(struct inode *inode, struct file *file)
{
	const int minor = (int)MINOR(inode->i_rdev);
	struct miscdev *c;
	int err = -ENODEV;

	mutex_lock(&misc_mtx);
	const struct file_operations *new_fops = get_fops(minor, &c);
	if (!new_fops) {
		/* The loader may sleep long and register misc devices itself. */
		mutex_unlock(&misc_mtx);
		(void)__request_module(true, "char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_mtx);
		new_fops = get_fops(minor, &c);
		if (!new_fops)
			goto fail;
	}
	/* The driver's open and later operations find their record here. */
	file->private_data = c;
	err = 0;
	fops_put(file->f_op);
	file->f_op = new_fops;
	if (file->f_op->open)
		err = file->f_op->open(inode, file);
fail:
	mutex_unlock(&misc_mtx);
	return err;
}

constexpr struct file_operations misc_fops = {
	.llseek = noop_llseek,
	.open = misc_open,
};

char *misc_devnode(struct device *dev, unsigned short *mode)
{
	auto *c = static_cast<struct miscdev *>(dev_get_drvdata(dev));
	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

void *misc_seq_start(struct seq_file *, loff_t *pos) __acquires(misc_mtx)
{
	mutex_lock(&misc_mtx);
	return seq_list_start(&misc_list, *pos);
}

void *misc_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &misc_list, pos);
}

void misc_seq_stop(struct seq_file *, void *) __releases(misc_mtx)
{
	mutex_unlock(&misc_mtx);
}

int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdev *p = list_entry(static_cast<struct list_head *>(v), struct miscdev, list);
	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

constexpr struct seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

int misc_seq_open(struct inode *, struct file *file)
{
	return seq_open(file, &misc_seq_ops);
}

constexpr struct file_operations misc_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = misc_seq_open,
	.release = seq_release,
};

int __init misc_init()
{
	struct proc_dir_entry *ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
	misc_class = class_create(nullptr, "misc");
	int err = (int)PTR_ERR(misc_class);
	if (IS_ERR(misc_class))
		goto fail_remove;
	if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops)) {
		printk("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_destroy(misc_class);
		err = -EIO;
		goto fail_remove;
	}
	misc_class->devnode = misc_devnode;
	return 0;

fail_remove:
	if (ret)
		remove_proc_entry("misc", nullptr);
	return err;
}
subsys_initcall(misc_init);

/*
 * The lowest free bit whose minor no listed device holds: a static
 * registration below 64 keeps its minor from the dynamic ones.  Called
 * with misc_mtx held; DYNAMIC_MINORS when none is left.
 */
unsigned long free_dynamic_bit()
{
	for (unsigned long i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS); i < DYNAMIC_MINORS;
	     i = find_next_zero_bit(misc_minors, DYNAMIC_MINORS, i + 1)) {
		if (!find_minor((int)(DYNAMIC_MINORS - 1 - i)))
			return i;
	}
	return DYNAMIC_MINORS;
}

} // namespace

extern "C" {

int misc_register(struct miscdev *misc)
{
	const bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	int err = 0;

	INIT_LIST_HEAD(&misc->list);
	mutex_lock(&misc_mtx);
	if (is_dynamic) {
		const unsigned long i = free_dynamic_bit();
		if (i >= DYNAMIC_MINORS) {
			err = -EBUSY;
			goto out;
		}
		misc->minor = (int)(DYNAMIC_MINORS - 1 - i);
		set_bit(i, misc_minors);
	} else if (find_minor(misc->minor)) {
		err = -EBUSY;
		goto out;
	}
	{
		const dev_t dev = MKDEV(MISC_MAJOR, (unsigned int)misc->minor);
		misc->this_device =
			device_create_with_groups(misc_class, misc->parent, dev, misc, misc->groups, "%s", misc->name);
		if (IS_ERR(misc->this_device)) {
			if (is_dynamic) {
				const int i = (int)DYNAMIC_MINORS - 1 - misc->minor;
				if (i >= 0 && i < (int)DYNAMIC_MINORS)
					clear_bit((unsigned long)i, misc_minors);
				misc->minor = MISC_DYNAMIC_MINOR;
			}
			err = (int)PTR_ERR(misc->this_device);
			goto out;
		}
	}
	list_add(&misc->list, &misc_list);
out:
	mutex_unlock(&misc_mtx);
	return err;
}

int misc_deregister(struct miscdev *misc)
{
	if (WARN_ON(list_empty(&misc->list)))
		return -EINVAL;
	mutex_lock(&misc_mtx);
	/* Left empty, not poisoned, so that a second deregistration is refused rather than followed. */
	list_del_init(&misc->list);
	device_destroy(misc_class, MKDEV(MISC_MAJOR, (unsigned int)misc->minor));
	const int i = (int)DYNAMIC_MINORS - 1 - misc->minor;
	if (i >= 0 && i < (int)DYNAMIC_MINORS)
		clear_bit((unsigned long)i, misc_minors);
	mutex_unlock(&misc_mtx);
	return 0;
}

} // extern "C"
