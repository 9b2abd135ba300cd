/*
 * Buses: /sys/bus/<bus> with its "devices" and "drivers" sets and control
 * files, the bus's device and driver lists, the notifier chain told of
 * every addition, binding and removal, subsystem interfaces, iteration and
 * lookup, rescans, and the "system" and "virtual" subsystems whose root
 * devices live under /sys/devices.  Matching and probing are in dd.cpp.
 */
#include "base.h"

#include <vexor/async.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>

struct kset *bus_kset;
struct kset *system_kset;

namespace {

#define to_bus_attr(a) container_of((a), struct bus_attribute, attr)
#define to_drv_attr(a) container_of((a), struct driver_attribute, attr)

struct subsys_private *to_subsys_private(struct kobject *kobj)
{
	return container_of(kobj, struct subsys_private, subsys.kobj);
}

ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct driver_attribute *da = to_drv_attr(attr);
	return da->show ? da->show(to_driver(kobj)->driver, buf) : -EIO;
}

ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct driver_attribute *da = to_drv_attr(attr);
	return da->store ? da->store(to_driver(kobj)->driver, buf, count) : -EIO;
}

constexpr sysfs_ops driver_sysfs_ops = {
	.show = drv_attr_show,
	.store = drv_attr_store,
};

void driver_release(struct kobject *kobj)
{
	kfree(to_driver(kobj));
}

constexpr kobj_type driver_ktype = {
	.release = driver_release,
	.sysfs_ops = &driver_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct bus_attribute *ba = to_bus_attr(attr);
	return ba->show ? ba->show(to_subsys_private(kobj)->bus, buf) : 0;
}

ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct bus_attribute *ba = to_bus_attr(attr);
	return ba->store ? ba->store(to_subsys_private(kobj)->bus, buf, count) : 0;
}

constexpr sysfs_ops bus_sysfs_ops = {
	.show = bus_attr_show,
	.store = bus_attr_store,
};

void bus_release(struct kobject *kobj)
{
	struct subsys_private *priv = to_subsys_private(kobj);
	struct bus_type *bus = priv->bus;
	kfree(priv);
	bus->p = nullptr;
}

constexpr kobj_type bus_ktype = {
	.release = bus_release,
	.sysfs_ops = &bus_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

int bus_uevent_filter(struct kset *, struct kobject *kobj)
{
	return get_ktype(kobj) == &bus_ktype;
}

constexpr kset_uevent_ops bus_uevent_ops = {
	.filter = bus_uevent_filter,
	.name = nullptr,
	.uevent = nullptr,
};

/* Lists: the bus's device list holds a reference on each member. */
void klist_devices_get(struct klist_node *n)
{
	get_device(container_of(n, struct device_private, knode_bus)->device);
}

void klist_devices_put(struct klist_node *n)
{
	put_device(container_of(n, struct device_private, knode_bus)->device);
}

struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct device_private, knode_bus)->device : nullptr;
}

struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? container_of(n, struct driver_private, knode_bus)->driver : nullptr;
}

/* A name written to a control file, with one trailing newline ignored. */
int match_name(struct device *dev, void *data)
{
	const char *name = static_cast<const char *>(data);
	const char *dn = dev_name(dev);
	size_t len = strlen(name);
	if (len && name[len - 1] == '\n')
		len--;
	return strlen(dn) == len && !strncmp(dn, name, len);
}

/* Offers a device without a driver to the bus's drivers again; called for rescans. */
int bus_rescan_devices_helper(struct device *dev, void *)
{
	if (dev->driver)
		return 0;
	device_parent_lock(dev);
	int ret = device_attach(dev);
	device_parent_unlock(dev);
	return ret < 0 ? ret : 0;
}

/* Bus control files. */

ssize_t bus_uevent_store(struct bus_type *bus, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0)
		(void)kobject_uevent(&bus->p->subsys.kobj, action);
	return count;
}

ssize_t drivers_probe_store(struct bus_type *bus, const char *buf, size_t count)
{
	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (!dev)
		return -ENODEV;
	ssize_t err = bus_rescan_devices_helper(dev, nullptr) ? -EINVAL : (ssize_t)count;
	put_device(dev);
	return err;
}

ssize_t drivers_autoprobe_show(struct bus_type *bus, char *buf)
{
	return sprintf(buf, "%d\n", bus->p->drivers_autoprobe);
}

ssize_t drivers_autoprobe_store(struct bus_type *bus, const char *buf, size_t count)
{
	bus->p->drivers_autoprobe = buf[0] != '0';
	return count;
}

constexpr bus_attribute bus_attr_uevent = {
	.attr = { .name = "uevent", .mode = 0200 }, .show = nullptr, .store = bus_uevent_store };
constexpr bus_attribute bus_attr_drivers_probe = {
	.attr = { .name = "drivers_probe", .mode = 0200 }, .show = nullptr, .store = drivers_probe_store };
constexpr bus_attribute bus_attr_drivers_autoprobe = {
	.attr = { .name = "drivers_autoprobe", .mode = 0644 },
	.show = drivers_autoprobe_show,
	.store = drivers_autoprobe_store };

/* Driver control files. */

ssize_t driver_uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0)
		(void)kobject_uevent(&drv->p->kobj, action);
	return count;
}

ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct bus_type *bus = bus_get(drv->bus);
	ssize_t err = -ENODEV;
	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && dev->driver == drv) {
		device_parent_lock(dev);
		device_release_driver(dev);
		device_parent_unlock(dev);
		err = count;
	}
	put_device(dev);
	bus_put(bus);
	return err;
}

ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
	struct bus_type *bus = bus_get(drv->bus);
	ssize_t err = -ENODEV;
	struct device *dev = bus_find_device_by_name(bus, nullptr, buf);
	if (dev && !dev->driver && driver_match_device(drv, dev)) {
		device_parent_lock(dev);
		device_lock(dev);
		err = driver_probe_device(drv, dev);
		device_unlock(dev);
		device_parent_unlock(dev);
		if (err > 0)
			err = count;
		else if (err == 0)
			err = -ENODEV;
	}
	put_device(dev);
	bus_put(bus);
	return err;
}

constexpr driver_attribute driver_attr_uevent = {
	.attr = { .name = "uevent", .mode = 0200 }, .show = nullptr, .store = driver_uevent_store };
constexpr driver_attribute driver_attr_unbind = {
	.attr = { .name = "unbind", .mode = 0200 }, .show = nullptr, .store = unbind_store };
constexpr driver_attribute driver_attr_bind = {
	.attr = { .name = "bind", .mode = 0200 }, .show = nullptr, .store = bind_store };

int add_bind_files(struct device_driver *drv)
{
	int ret = driver_create_file(drv, &driver_attr_unbind);
	if (ret == 0) {
		ret = driver_create_file(drv, &driver_attr_bind);
		if (ret)
			driver_remove_file(drv, &driver_attr_unbind);
	}
	return ret;
}

void remove_bind_files(struct device_driver *drv)
{
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
}

int device_add_attrs(struct bus_type *bus, struct device *dev)
{
	if (!bus->dev_attrs)
		return 0;
	for (int i = 0; bus->dev_attrs[i].attr.name; i++) {
		int error = device_create_file(dev, &bus->dev_attrs[i]);
		if (error) {
			while (--i >= 0)
				device_remove_file(dev, &bus->dev_attrs[i]);
			return error;
		}
	}
	return 0;
}

void device_remove_attrs(struct bus_type *bus, struct device *dev)
{
	if (!bus->dev_attrs)
		return;
	for (int i = 0; bus->dev_attrs[i].attr.name; i++)
		device_remove_file(dev, &bus->dev_attrs[i]);
}

void system_root_device_release(struct device *dev)
{
	kfree(dev);
}

int subsys_register(struct bus_type *subsys, const struct attribute_group **groups, struct kobject *parent_of_root)
{
	int err = bus_register(subsys);
	if (err < 0)
		return err;
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev) {
		err = -ENOMEM;
		goto err_dev;
	}
	err = dev_set_name(dev, "%s", subsys->name);
	if (err < 0)
		goto err_name;
	dev->kobj.parent = parent_of_root;
	dev->groups = groups;
	dev->release = system_root_device_release;
	err = device_register(dev);
	if (err < 0)
		goto err_dev_reg;
	subsys->dev_root = dev;
	return 0;
err_dev_reg:
	put_device(dev);
	dev = nullptr;
err_name:
	kfree(dev);
err_dev:
	bus_unregister(subsys);
	return err;
}

/* A driver's first look for devices, in an async worker when the driver prefers it. */
void driver_attach_async(void *_drv, async_cookie_t)
{
	(void)driver_attach(static_cast<struct device_driver *>(_drv));
}

} // namespace

struct bus_type *bus_get(struct bus_type *bus)
{
	if (bus)
		kset_get(&bus->p->subsys);
	return bus;
}

void bus_put(struct bus_type *bus)
{
	if (bus)
		kset_put(&bus->p->subsys);
}

int bus_create_file(struct bus_type *bus, const struct bus_attribute *attr)
{
	if (!bus_get(bus))
		return -EINVAL;
	int error = sysfs_create_file(&bus->p->subsys.kobj, &attr->attr);
	bus_put(bus);
	return error;
}

void bus_remove_file(struct bus_type *bus, const struct bus_attribute *attr)
{
	if (bus_get(bus)) {
		sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
		bus_put(bus);
	}
}

int bus_register(struct bus_type *bus)
{
	auto *priv = static_cast<subsys_private *>(kzalloc(sizeof(subsys_private), GFP_KERNEL));
	if (!priv)
		return -ENOMEM;
	priv->bus = bus;
	bus->p = priv;
	init_rwsem(&priv->bus_notifier.rwsem);
	priv->bus_notifier.head = nullptr;

	int retval = kobject_set_name(&priv->subsys.kobj, "%s", bus->name);
	if (retval)
		goto out;
	priv->subsys.kobj.kset = bus_kset;
	priv->subsys.kobj.ktype = &bus_ktype;
	priv->drivers_autoprobe = 1;

	retval = kset_register(&priv->subsys);
	if (retval)
		goto out;
	retval = bus_create_file(bus, &bus_attr_uevent);
	if (retval)
		goto bus_uevent_fail;
	priv->devices_kset = kset_create_and_add("devices", nullptr, &priv->subsys.kobj);
	if (!priv->devices_kset) {
		retval = -ENOMEM;
		goto bus_devices_fail;
	}
	priv->drivers_kset = kset_create_and_add("drivers", nullptr, &priv->subsys.kobj);
	if (!priv->drivers_kset) {
		retval = -ENOMEM;
		goto bus_drivers_fail;
	}
	INIT_LIST_HEAD(&priv->interfaces);
	__mutex_init(&priv->mutex, "subsys mutex", LOCKDEP_KEY("subsys mutex"));
	klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
	klist_init(&priv->klist_drivers, nullptr, nullptr);

	retval = bus_create_file(bus, &bus_attr_drivers_probe);
	if (retval)
		goto bus_probe_files_fail;
	retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (retval)
		goto bus_autoprobe_fail;
	retval = sysfs_create_groups(&priv->subsys.kobj, bus->bus_groups);
	if (retval)
		goto bus_groups_fail;
	return 0;

bus_groups_fail:
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
bus_autoprobe_fail:
	bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
	kset_unregister(bus->p->drivers_kset);
bus_drivers_fail:
	kset_unregister(bus->p->devices_kset);
bus_devices_fail:
	bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
	/* The set's release frees the private part and clears bus->p. */
	kset_unregister(&bus->p->subsys);
	return retval;
out:
	kfree(bus->p);
	bus->p = nullptr;
	return retval;
}

void bus_unregister(struct bus_type *bus)
{
	if (bus->dev_root) {
		device_unregister(bus->dev_root);
		bus->dev_root = nullptr;
	}
	sysfs_remove_groups(&bus->p->subsys.kobj, bus->bus_groups);
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	kset_unregister(bus->p->drivers_kset);
	kset_unregister(bus->p->devices_kset);
	bus_remove_file(bus, &bus_attr_uevent);
	kset_unregister(&bus->p->subsys);
}

int bus_register_notifier(struct bus_type *bus, struct notifier *nb)
{
	return blocking_notifier_chain_register(&bus->p->bus_notifier, nb);
}

int bus_unregister_notifier(struct bus_type *bus, struct notifier *nb)
{
	return blocking_notifier_chain_unregister(&bus->p->bus_notifier, nb);
}

int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *, void *))
{
	if (!bus || !bus->p)
		return -EINVAL;
	struct klist_iter i;
	struct device *dev;
	int error = 0;
	klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *, void *))
{
	if (!bus)
		return -EINVAL;
	struct klist_iter i;
	struct device_driver *drv;
	int error = 0;
	klist_iter_init_node(&bus->p->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
	while (!error && (drv = next_driver(&i)))
		error = fn(drv, data);
	klist_iter_exit(&i);
	return error;
}

struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *, void *))
{
	if (!bus || !bus->p)
		return nullptr;
	struct klist_iter i;
	struct device *dev;
	klist_iter_init_node(&bus->p->klist_devices, &i, start && start->p ? &start->p->knode_bus : nullptr);
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name)
{
	return bus_find_device(bus, start, const_cast<char *>(name), match_name);
}

struct device *subsys_find_device_by_id(struct bus_type *subsys, unsigned int id, struct device *hint)
{
	if (!subsys)
		return nullptr;
	struct klist_iter i;
	struct device *dev;
	if (hint && hint->p) {
		klist_iter_init_node(&subsys->p->klist_devices, &i, &hint->p->knode_bus);
		dev = next_device(&i);
		if (dev && dev->id == id && get_device(dev)) {
			klist_iter_exit(&i);
			return dev;
		}
		klist_iter_exit(&i);
	}
	klist_iter_init_node(&subsys->p->klist_devices, &i, nullptr);
	while ((dev = next_device(&i)))
		if (dev->id == id && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys, struct device *start,
			  const struct device_type *type)
{
	klist_iter_init_node(&subsys->p->klist_devices, &iter->ki, start && start->p ? &start->p->knode_bus : nullptr);
	iter->type = type;
}

struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter)
{
	for (;;) {
		struct device *dev = next_device(&iter->ki);
		if (!dev || !iter->type || iter->type == dev->type)
			return dev;
	}
}

void subsys_dev_iter_exit(struct subsys_dev_iter *iter)
{
	klist_iter_exit(&iter->ki);
}

int subsys_interface_register(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return -ENODEV;
	struct bus_type *subsys = bus_get(sif->subsys);
	if (!subsys)
		return -EINVAL;
	mutex_lock(&subsys->p->mutex);
	list_add_tail(&sif->node, &subsys->p->interfaces);
	if (sif->add_dev) {
		struct subsys_dev_iter iter;
		struct device *dev;
		subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
		while ((dev = subsys_dev_iter_next(&iter)))
			(void)sif->add_dev(dev, sif);
		subsys_dev_iter_exit(&iter);
	}
	mutex_unlock(&subsys->p->mutex);
	return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return;
	struct bus_type *subsys = sif->subsys;
	mutex_lock(&subsys->p->mutex);
	list_del_init(&sif->node);
	if (sif->remove_dev) {
		struct subsys_dev_iter iter;
		struct device *dev;
		subsys_dev_iter_init(&iter, subsys, nullptr, nullptr);
		while ((dev = subsys_dev_iter_next(&iter)))
			sif->remove_dev(dev, sif);
		subsys_dev_iter_exit(&iter);
	}
	mutex_unlock(&subsys->p->mutex);
	bus_put(subsys);
}

int bus_add_device(struct device *dev)
{
	struct bus_type *bus = bus_get(dev->bus);
	if (!bus)
		return 0;
	int error = device_add_attrs(bus, dev);
	if (error)
		goto out_put;
	error = device_add_groups(dev, bus->dev_groups);
	if (error)
		goto out_id;
	error = sysfs_create_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_groups;
	error = sysfs_create_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
	if (error)
		goto out_subsys;
	klist_add_tail(&dev->p->knode_bus, &bus->p->klist_devices);
	return 0;
out_subsys:
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_groups:
	device_remove_groups(dev, bus->dev_groups);
out_id:
	device_remove_attrs(bus, dev);
out_put:
	bus_put(dev->bus);
	return error;
}

void bus_probe_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;
	if (bus->p->drivers_autoprobe)
		device_initial_probe(dev);
	mutex_lock(&bus->p->mutex);
	struct subsys_interface *sif;
	list_for_each_entry(sif, &bus->p->interfaces, node)
		if (sif->add_dev)
			(void)sif->add_dev(dev, sif);
	mutex_unlock(&bus->p->mutex);
}

void bus_remove_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus)
		return;
	mutex_lock(&bus->p->mutex);
	struct subsys_interface *sif;
	list_for_each_entry(sif, &bus->p->interfaces, node)
		if (sif->remove_dev)
			sif->remove_dev(dev, sif);
	mutex_unlock(&bus->p->mutex);

	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&dev->bus->p->devices_kset->kobj, dev_name(dev));
	device_remove_attrs(dev->bus, dev);
	device_remove_groups(dev, dev->bus->dev_groups);
	if (klist_node_attached(&dev->p->knode_bus))
		klist_del(&dev->p->knode_bus);
	device_release_driver(dev);
	bus_put(dev->bus);
}

int bus_add_driver(struct device_driver *drv)
{
	struct bus_type *bus = bus_get(drv->bus);
	if (!bus)
		return -EINVAL;
	auto *priv = static_cast<driver_private *>(kzalloc(sizeof(driver_private), GFP_KERNEL));
	if (!priv) {
		bus_put(bus);
		return -ENOMEM;
	}
	klist_init(&priv->klist_devices, nullptr, nullptr);
	priv->driver = drv;
	drv->p = priv;
	priv->kobj.kset = bus->p->drivers_kset;
	int error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (error) {
		kobject_put(&priv->kobj);
		drv->p = nullptr;
		bus_put(bus);
		return error;
	}
	klist_add_tail(&priv->knode_bus, &bus->p->klist_drivers);
	if (bus->p->drivers_autoprobe) {
		if (driver_allows_async_probing(drv))
			async_schedule(driver_attach_async, drv);
		else
			(void)driver_attach(drv);
	}
	module_add_driver(drv->owner, drv);

	if (driver_create_file(drv, &driver_attr_uevent))
		printk(KERN_ERR "%s: uevent attr (%s) failed\n", __func__, drv->name);
	if (sysfs_create_groups(&priv->kobj, bus->drv_groups))
		printk(KERN_ERR "%s: driver_create_groups(%s) failed\n", __func__, drv->name);
	if (!drv->suppress_bind_attrs && add_bind_files(drv))
		printk(KERN_ERR "%s: add_bind_files(%s) failed\n", __func__, drv->name);
	return 0;
}

void bus_remove_driver(struct device_driver *drv)
{
	if (!drv->bus)
		return;
	if (!drv->suppress_bind_attrs)
		remove_bind_files(drv);
	sysfs_remove_groups(&drv->p->kobj, drv->bus->drv_groups);
	driver_remove_file(drv, &driver_attr_uevent);
	klist_del(&drv->p->knode_bus);
	/* An attach scheduled at registration may not have run yet: it must not outlive the driver. */
	if (driver_allows_async_probing(drv))
		async_synchronize_full();
	driver_detach(drv);
	module_remove_driver(drv);
	kobject_put(&drv->p->kobj);
	bus_put(drv->bus);
}

int bus_rescan_devices(struct bus_type *bus)
{
	return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper);
}

int device_reprobe(struct device *dev)
{
	if (dev->driver) {
		device_parent_lock(dev);
		device_release_driver(dev);
		device_parent_unlock(dev);
	}
	return bus_rescan_devices_helper(dev, nullptr);
}

struct kset *bus_get_kset(struct bus_type *bus)
{
	return &bus->p->subsys;
}

struct klist *bus_get_device_klist(struct bus_type *bus)
{
	return &bus->p->klist_devices;
}

void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b))
{
	LIST_HEAD(sorted_devices);
	struct klist *device_klist = bus_get_device_klist(bus);

	raw_spin_lock(&device_klist->lock);
	while (!list_empty(&device_klist->head)) {
		struct klist_node *n = list_first_entry(&device_klist->head, struct klist_node, link);
		struct device *dev = container_of(n, struct device_private, knode_bus)->device;
		list_del(&n->link);
		struct list_head *pos = &sorted_devices;
		struct klist_node *m;
		list_for_each_entry(m, &sorted_devices, link) {
			struct device *b = container_of(m, struct device_private, knode_bus)->device;
			if (compare(dev, b) <= 0) {
				pos = &m->link;
				break;
			}
		}
		list_add_tail(&n->link, pos);
	}
	list_splice(&sorted_devices, &device_klist->head);
	raw_spin_unlock(&device_klist->lock);
}

int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups)
{
	struct kobject *virtual_dir = virtual_device_parent();
	if (!virtual_dir)
		return -ENOMEM;
	return subsys_register(subsys, groups, virtual_dir);
}

int buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;
	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	if (!system_kset)
		return -ENOMEM;
	return 0;
}
