/*
 * Device records: initialisation, names, attribute files and the messages
 * a device logs.  Until sysfs exists, a device's attribute files are kept
 * on a list in the device, so that their owners see exactly the creation,
 * duplicate and removal results sysfs will give them.
 */
#include <vexor/device.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

struct device_file {
	struct list_head node;
	struct device_attribute *attr;
};

/* Serialises every device's attribute-file list, as the sysfs tree lock will. */
constinit DEFINE_MUTEX(device_files_mutex);

/* Called with device_files_mutex held. */
device_file *__find_file(struct device *dev, const char *name)
{
	device_file *f;
	list_for_each_entry(f, &dev->attr_files, node)
		if (!strcmp(f->attr->attr.name, name))
			return f;
	return nullptr;
}

void __dev_vprintk(const char *level, const struct device *dev, const char *fmt, va_list args)
{
	struct va_format vaf = { .fmt = fmt, .va = &args };
	int lvl = level[0] == KERN_SOH_ASCII && level[1] >= '0' && level[1] <= '7' ? level[1] - '0' : -1;

	if (!dev) {
		printk("%s(NULL device *): %pV", level, &vaf);
		return;
	}
	printk_emit(0, lvl, nullptr, 0, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), &vaf);
}

} // namespace

void device_initialize(struct device *dev)
{
	INIT_LIST_HEAD(&dev->dma_pools);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	INIT_LIST_HEAD(&dev->attr_files);
}

const char *dev_name(const struct device *dev)
{
	return dev->init_name ? dev->init_name : "";
}

/* No device is bound to a driver, bus or class yet. */
const char *dev_driver_string(const struct device *)
{
	return "";
}

int device_create_file(struct device *dev, struct device_attribute *attr)
{
	if (!dev)
		return 0;
	if ((attr->attr.mode & 0222) && !attr->store)
		WARN(1, "Attribute %s: write permission without 'store'\n", attr->attr.name);
	if ((attr->attr.mode & 0444) && !attr->show)
		WARN(1, "Attribute %s: read permission without 'show'\n", attr->attr.name);

	auto *f = static_cast<device_file *>(kmalloc(sizeof(device_file), GFP_KERNEL));
	if (!f)
		return -ENOMEM;
	f->attr = attr;
	mutex_lock(&device_files_mutex);
	if (__find_file(dev, attr->attr.name)) {
		mutex_unlock(&device_files_mutex);
		kfree(f);
		return -EEXIST;
	}
	list_add_tail(&f->node, &dev->attr_files);
	mutex_unlock(&device_files_mutex);
	return 0;
}

void device_remove_file(struct device *dev, struct device_attribute *attr)
{
	if (!dev)
		return;
	mutex_lock(&device_files_mutex);
	device_file *f = __find_file(dev, attr->attr.name);
	if (f && f->attr == attr)
		list_del(&f->node);
	else
		f = nullptr;
	mutex_unlock(&device_files_mutex);
	kfree(f);
}

struct device_attribute *device_find_file(struct device *dev, const char *name)
{
	mutex_lock(&device_files_mutex);
	device_file *f = __find_file(dev, name);
	mutex_unlock(&device_files_mutex);
	return f ? f->attr : nullptr;
}

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__dev_vprintk(level, dev, fmt, args);
	va_end(args);
}

void dev_err(const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__dev_vprintk(KERN_ERR, dev, fmt, args);
	va_end(args);
}

void dev_warn(const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	__dev_vprintk(KERN_WARNING, dev, fmt, args);
	va_end(args);
}
