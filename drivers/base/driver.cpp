/*
 * Driver registration: a driver joins its bus (directory, list, binding
 * of the bus's devices, module links, control files) and then makes its
 * own attribute groups.  Also the walks over a driver's bound devices and
 * the files of a driver's directory.
 */
#include "base.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/printk.h>

namespace {

struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct device_private, knode_driver)->device : nullptr;
}

} // namespace

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *, void *))
{
	if (!drv)
		return -EINVAL;
	struct klist_iter i;
	struct device *dev;
	int error = 0;
	klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				  int (*match)(struct device *, void *))
{
	if (!drv || !drv->p)
		return nullptr;
	struct klist_iter i;
	struct device *dev;
	klist_iter_init_node(&drv->p->klist_devices, &i, start && start->p ? &start->p->knode_driver : nullptr);
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (drv)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
	struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
	if (!k)
		return nullptr;
	/* The driver's registration keeps the directory alive; the caller holds no reference. */
	kobject_put(k);
	return to_driver(k)->driver;
}

int driver_register(struct device_driver *drv)
{
	/* A driver on a bus nobody registered is a programming error of its author. */
	BUG_ON(!drv->bus->p);

	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);

	if (driver_find(drv->name, drv->bus)) {
		printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	int ret = bus_add_driver(drv);
	if (ret)
		return ret;
	ret = sysfs_create_groups(&drv->p->kobj, drv->groups);
	if (ret) {
		bus_remove_driver(drv);
		return ret;
	}
	(void)kobject_uevent(&drv->p->kobj, KOBJ_ADD);
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	sysfs_remove_groups(&drv->p->kobj, drv->groups);
	bus_remove_driver(drv);
	/* The private part went with its directory. */
	drv->p = nullptr;
}
