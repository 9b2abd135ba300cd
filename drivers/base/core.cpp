/*
 * Device records and their registration: a device's kobject is its
 * directory under /sys/devices (or under its parent, a class's glue
 * directory or /sys/devices/virtual), holding the "uevent" and "dev"
 * files, its attribute groups and the links to its class, bus and
 * /sys/dev.  device_add builds all of it and then offers the device to
 * its bus's drivers; device_del takes it down in the reverse order, and
 * the last put_device releases its managed resources and calls the
 * release of its owner.  Also here: the uevent variables of a device and
 * the messages a device logs.
 */
#include "base.h"

#include <vexor/bug.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kallsyms.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/lockdep.h>
#include <vexor/kernfs.h>
#include <asm/page.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/property.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>

extern "C" bool initcall_debug;

struct kset *devices_kset;
struct kobject *dev_kobj;
struct kobject *sysfs_dev_block_kobj;
struct kobject *sysfs_dev_char_kobj;
long sysfs_deprecated = 1;
struct device_class *block_class_ptr;
const struct device_type *part_type_ptr;

namespace {

/* Serialises the lookup-or-create of glue directories. */
constinit DEFINE_MUTEX(gdp_mutex);
/* Serialises the creation of /sys/devices/virtual. */
constinit DEFINE_MUTEX(virtual_dir_mutex);
struct kobject *virtual_dir_kobj;

struct class_dir {
	struct kobject kobj;
	struct device_class *class_;
};

int sysfs_deprecated_setup(char *arg)
{
	long v = simple_strtol(arg, nullptr, 10);
	sysfs_deprecated = v;
	return 1;
}
early_param("sysfs.deprecated", sysfs_deprecated_setup);

bool is_block_class(const struct device_class *c)
{
	return c && c == block_class_ptr;
}

bool device_is_partition(const struct device *dev)
{
	return part_type_ptr && dev->type == part_type_ptr;
}

/* Attribute files of devices. */

#define to_dev_attr(a) container_of((a), struct device_attribute, attr)

ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct device_attribute *da = to_dev_attr(attr);
	struct device *dev = kobj_to_dev(kobj);
	if (!da->show)
		return -EIO;
	ssize_t ret = da->show(dev, da, buf);
	if (ret >= (ssize_t)PAGE_SIZE) {
		char sym[KSYM_SYMBOL_LEN];
		sprint_symbol(sym, (unsigned long)da->show);
		printk("dev_attr_show: %s returned bad count\n", sym);
	}
	return ret;
}

ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct device_attribute *da = to_dev_attr(attr);
	if (!da->store)
		return -EIO;
	return da->store(kobj_to_dev(kobj), da, buf, count);
}

constexpr sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

void device_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	struct device_private *p = dev->p;

	/* Resources are released before the owner frees the record they hang on. */
	devres_release_all(dev);

	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
		     dev_name(dev));
	kfree(p);
}

const void *device_namespace(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->class_ && dev->class_->ns_type && dev->class_->namespace_)
		return dev->class_->namespace_(dev);
	return nullptr;
}

constexpr kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = device_namespace,
};

/* Device uevents. */

int dev_uevent_filter(struct kset *, struct kobject *kobj)
{
	if (get_ktype(kobj) == &device_ktype) {
		struct device *dev = kobj_to_dev(kobj);
		if (dev->bus || dev->class_)
			return 1;
	}
	return 0;
}

const char *dev_uevent_name(struct kset *, struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return nullptr;
}

constexpr kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct kobject *top = &dev->kobj;
	while (!top->kset && top->parent)
		top = top->parent;
	if (!top->kset)
		return 0;
	struct kset *kset = top->kset;
	if (!kset->uevent_ops || !kset->uevent_ops->uevent)
		return 0;
	if (kset->uevent_ops->filter && !kset->uevent_ops->filter(kset, &dev->kobj))
		return 0;

	auto *env = static_cast<kobj_uevent_env *>(kzalloc(sizeof(kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;
	size_t count = 0;
	if (!kset->uevent_ops->uevent(kset, &dev->kobj, env)) {
		for (int i = 0; i < env->envp_count; i++)
			count += scnprintf(buf + count, PAGE_SIZE - count, "%s\n", env->envp[i]);
	}
	kfree(env);
	return count;
}

ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0)
		(void)kobject_uevent(&dev->kobj, action);
	else
		dev_err(dev, "uevent: unknown action-string\n");
	return count;
}

DEVICE_ATTR_RW(uevent);

ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

DEVICE_ATTR_RO(dev);

/* Children lists hold a reference on each child while it is linked. */
void klist_children_get(struct klist_node *n)
{
	get_device(container_of(n, struct device_private, knode_parent)->device);
}

void klist_children_put(struct klist_node *n)
{
	put_device(container_of(n, struct device_private, knode_parent)->device);
}

int device_private_init(struct device *dev)
{
	dev->p = static_cast<device_private *>(kzalloc(sizeof(device_private), GFP_KERNEL));
	if (!dev->p)
		return -ENOMEM;
	dev->p->device = dev;
	klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->p->deferred_probe);
	return 0;
}

/* Glue directories. */

void class_dir_release(struct kobject *kobj)
{
	kfree(container_of(kobj, class_dir, kobj));
}

const kobj_ns_type_operations *class_dir_child_ns_type(struct kobject *kobj)
{
	return container_of(kobj, class_dir, kobj)->class_->ns_type;
}

constexpr kobj_type class_dir_ktype = {
	.release = class_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = class_dir_child_ns_type,
	.namespace_ = nullptr,
};

} // namespace

struct kobject *virtual_device_parent(void)
{
	mutex_lock(&virtual_dir_mutex);
	if (!virtual_dir_kobj)
		virtual_dir_kobj = kobject_create_and_add("virtual", &devices_kset->kobj);
	mutex_unlock(&virtual_dir_mutex);
	return virtual_dir_kobj;
}

namespace {

struct kobject *class_dir_create_and_add(struct device_class *cls, struct kobject *parent_kobj)
{
	auto *dir = static_cast<class_dir *>(kzalloc(sizeof(class_dir), GFP_KERNEL));
	if (!dir)
		return nullptr;
	dir->class_ = cls;
	kobject_init(&dir->kobj, &class_dir_ktype);
	dir->kobj.kset = &cls->p->glue_dirs;
	if (kobject_add(&dir->kobj, parent_kobj, "%s", cls->name)) {
		kobject_put(&dir->kobj);
		return nullptr;
	}
	return &dir->kobj;
}

/*
 * The directory a device's own directory goes into; none leaves it to the
 * kobject layer, an error pointer says a directory it needs could not be
 * made.  Only a glue directory comes with a reference of its own
 * (dropped by cleanup_glue_dir); the kobject layer takes its own on whatever
 * becomes the parent.
 */
struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	if (dev->class_) {
		struct kobject *parent_kobj;
		if (sysfs_deprecated && is_block_class(dev->class_)) {
			if (parent && is_block_class(parent->class_))
				return &parent->kobj;
			return &dev->class_->p->subsys.kobj;
		}
		if (!parent)
			parent_kobj = virtual_device_parent();
		else if (parent->class_ && !dev->class_->ns_type)
			return &parent->kobj;
		else
			parent_kobj = &parent->kobj;
		/* A class device must not land elsewhere because its directory could not be made. */
		if (!parent_kobj)
			return ERR_PTR<kobject>(-ENOMEM);

		mutex_lock(&gdp_mutex);
		struct kobject *k = nullptr, *found = nullptr;
		struct kset *glue = &dev->class_->p->glue_dirs;
		spin_lock(&glue->list_lock);
		list_for_each_entry(k, &glue->list, entry)
			if (k->parent == parent_kobj) {
				found = kobject_get(k);
				break;
			}
		spin_unlock(&glue->list_lock);
		if (!found)
			found = class_dir_create_and_add(dev->class_, parent_kobj);
		mutex_unlock(&gdp_mutex);
		return found ? found : ERR_PTR<kobject>(-ENOMEM);
	}
	if (parent)
		return &parent->kobj;
	if (dev->bus && dev->bus->dev_root)
		return &dev->bus->dev_root->kobj;
	return nullptr;
}

/* Drops the device's reference on its glue directory, if that is what its parent directory is. */
void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
	if (!glue_dir || !dev->class_ || glue_dir->kset != &dev->class_->p->glue_dirs)
		return;
	mutex_lock(&gdp_mutex);
	kobject_put(glue_dir);
	mutex_unlock(&gdp_mutex);
}

int device_add_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return 0;
	int error = sysfs_create_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
	if (error)
		return error;
	if (dev->parent && !device_is_partition(dev)) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error)
			goto out_subsys;
	}
	if (sysfs_deprecated && is_block_class(dev->class_))
		return 0;
	error = sysfs_create_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_device;
	return 0;
out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
	return error;
}

void device_remove_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return;
	if (dev->parent && !device_is_partition(dev))
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	if (sysfs_deprecated && is_block_class(dev->class_))
		return;
	sysfs_delete_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
}

ssize_t online_show(struct device *dev, struct device_attribute *, char *buf)
{
	device_lock(dev);
	bool val = !dev->offline;
	device_unlock(dev);
	return scnprintf(buf, PAGE_SIZE, "%u\n", val);
}

ssize_t online_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	bool val;
	int ret = strtobool(buf, &val);
	if (ret < 0)
		return ret;
	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;
	ret = val ? device_online(dev) : device_offline(dev);
	unlock_device_hotplug();
	return ret < 0 ? ret : (ssize_t)count;
}

DEVICE_ATTR_RW(online);

int device_add_attrs(struct device *dev)
{
	struct device_class *cls = dev->class_;
	const struct device_type *type = dev->type;
	int error;

	if (cls) {
		error = device_add_groups(dev, cls->dev_groups);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error)
			goto err_class;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_type;
	if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			goto err_own;
	}
	return 0;
err_own:
	device_remove_groups(dev, dev->groups);
err_type:
	if (type)
		device_remove_groups(dev, type->groups);
err_class:
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
	return error;
}

void device_remove_attrs(struct device *dev)
{
	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (dev->type)
		device_remove_groups(dev, dev->type->groups);
	if (dev->class_)
		device_remove_groups(dev, dev->class_->dev_groups);
}

struct kobject *device_to_dev_kobj(struct device *dev)
{
	if (dev->class_)
		return dev->class_->dev_kobj;
	return sysfs_dev_char_kobj;
}

void format_devt(char *buf, size_t len, dev_t devt)
{
	snprintf(buf, len, "%u:%u", MAJOR(devt), MINOR(devt));
}

int device_create_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	if (!kobj)
		return 0;
	char devt_str[16];
	format_devt(devt_str, sizeof(devt_str), dev->devt);
	return sysfs_create_link(kobj, &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(struct device *dev)
{
	struct kobject *kobj = device_to_dev_kobj(dev);
	if (!kobj)
		return;
	char devt_str[16];
	format_devt(devt_str, sizeof(devt_str), dev->devt);
	sysfs_remove_link(kobj, devt_str);
}

void bus_notify(struct device *dev, unsigned long event)
{
	if (dev->bus)
		(void)blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}

/*
 * Binding locks a parent before its child, and a probe may register
 * children whose own binding locks them inside the parent's lock.  The
 * validator sees one class per depth in the device tree, so that this
 * order checks like any other: a child's mutex is never of its parent's
 * class.  The depth is counted once, when the device is added.
 */
void set_mutex_class_by_depth(struct device *dev)
{
	if constexpr (lockdep_enabled) {
		static struct lock_class_key *const keys[] = {
			LOCKDEP_KEY("&dev->mutex"),   LOCKDEP_KEY("&dev->mutex/1"), LOCKDEP_KEY("&dev->mutex/2"),
			LOCKDEP_KEY("&dev->mutex/3"), LOCKDEP_KEY("&dev->mutex/4"), LOCKDEP_KEY("&dev->mutex/5"),
			LOCKDEP_KEY("&dev->mutex/6"), LOCKDEP_KEY("&dev->mutex/7+"),
		};
		unsigned int depth = 0;
		for (struct device *p = dev->parent; p && depth < 7; p = p->parent)
			depth++;
		lockdep_set_key(&dev->mutex, keys[depth]);
	}
}

} // namespace

void device_initialize(struct device *dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	__mutex_init(&dev->mutex, "&dev->mutex", LOCKDEP_KEY("&dev->mutex"));
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	if (!dev->power.early_init) {
		spin_lock_init(&dev->power.lock);
		dev->power.qos = nullptr;
		dev->power.early_init = 1;
	}
	device_pm_init(dev);
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	return err;
}

int device_is_registered(struct device *dev)
{
	return dev->kobj.in_sysfs;
}

int device_add(struct device *dev)
{
	struct device *parent;
	struct kobject *kobj;
	int error = -EINVAL;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;

	if (!dev->p) {
		error = device_private_init(dev);
		if (error)
			goto done;
	}
	if (dev->init_name) {
		error = dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
		if (error)
			goto name_error;
	}
	if (!dev->kobj.name && dev->bus && dev->bus->dev_name) {
		error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
		if (error)
			goto name_error;
	}
	if (!dev->kobj.name || !dev->kobj.name[0]) {
		error = -EINVAL;
		goto name_error;
	}

	parent = get_device(dev->parent);
	set_mutex_class_by_depth(dev);
	kobj = get_device_parent(dev, parent);
	if (IS_ERR(kobj)) {
		error = PTR_ERR(kobj);
		goto parent_error;
	}
	if (kobj)
		dev->kobj.parent = kobj;

	error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (error)
		goto Error;

	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		goto attrError;
	error = device_add_class_symlinks(dev);
	if (error)
		goto SymlinkError;
	error = device_add_attrs(dev);
	if (error)
		goto AttrsError;
	error = bus_add_device(dev);
	if (error)
		goto BusError;
	error = dpm_sysfs_add(dev);
	if (error)
		goto DPMError;
	device_pm_add(dev);

	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			goto DevAttrError;
		error = device_create_sys_dev_entry(dev);
		if (error)
			goto SysEntryError;
		(void)devtmpfs_create_node(dev);
	}

	bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
	(void)kobject_uevent(&dev->kobj, KOBJ_ADD);
	bus_probe_device(dev);
	if (parent)
		klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

	if (dev->class_) {
		struct subsys_private *sp = dev->class_->p;
		mutex_lock(&sp->mutex);
		klist_add_tail(&dev->knode_class, &sp->klist_devices);
		struct class_interface *ci;
		list_for_each_entry(ci, &sp->interfaces, node)
			if (ci->add_dev)
				(void)ci->add_dev(dev, ci);
		mutex_unlock(&sp->mutex);
	}
done:
	put_device(dev);
	return error;

SysEntryError:
	device_remove_file(dev, &dev_attr_dev);
DevAttrError:
	device_pm_remove(dev);
	dpm_sysfs_remove(dev);
DPMError:
	bus_remove_device(dev);
BusError:
	device_remove_attrs(dev);
AttrsError:
	device_remove_class_symlinks(dev);
SymlinkError:
	device_remove_file(dev, &dev_attr_uevent);
attrError:
	/* No "add" went out yet, so no "remove" may either. */
	kobject_del(&dev->kobj);
Error:
	cleanup_glue_dir(dev, kobj);
parent_error:
	put_device(parent);
name_error:
	kfree(dev->p);
	dev->p = nullptr;
	goto done;
}

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

void device_del(struct device *dev)
{
	struct device *parent = dev->parent;

	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);
	dpm_sysfs_remove(dev);
	if (parent)
		klist_del(&dev->p->knode_parent);
	if (MAJOR(dev->devt)) {
		(void)devtmpfs_delete_node(dev);
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}
	if (dev->class_) {
		device_remove_class_symlinks(dev);
		struct subsys_private *sp = dev->class_->p;
		mutex_lock(&sp->mutex);
		struct class_interface *ci;
		list_for_each_entry(ci, &sp->interfaces, node)
			if (ci->remove_dev)
				ci->remove_dev(dev, ci);
		klist_del(&dev->knode_class);
		mutex_unlock(&sp->mutex);
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	bus_remove_device(dev);
	device_pm_remove(dev);
	driver_deferred_probe_del(dev);
	bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
	(void)kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	cleanup_glue_dir(dev, dev->kobj.parent);
	kobject_del(&dev->kobj);
	put_device(parent);
}

void device_unregister(struct device *dev)
{
	device_del(dev);
	put_device(dev);
}

struct device *get_device(struct device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	if (!parent->p)
		return 0;
	struct klist_iter i;
	struct klist_node *n;
	int error = 0;
	klist_iter_init(&parent->p->klist_children, &i);
	while (!error && (n = klist_next(&i)))
		error = fn(container_of(n, struct device_private, knode_parent)->device, data);
	klist_iter_exit(&i);
	return error;
}

struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data))
{
	if (!parent || !parent->p)
		return nullptr;
	struct klist_iter i;
	struct klist_node *n;
	struct device *child = nullptr;
	klist_iter_init(&parent->p->klist_children, &i);
	while ((n = klist_next(&i))) {
		struct device *d = container_of(n, struct device_private, knode_parent)->device;
		if (match(d, data)) {
			child = get_device(d);
			break;
		}
	}
	klist_iter_exit(&i);
	return child;
}

const char *dev_driver_string(const struct device *dev)
{
	/* The driver may go while we look: read it once. */
	struct device_driver *drv = __atomic_load_n(&dev->driver, __ATOMIC_RELAXED);
	if (drv)
		return drv->name;
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return "";
}

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	if (!dev)
		return 0;
	if ((attr->attr.mode & 0222) && !attr->store)
		WARN(1, "Attribute %s: write permission without 'store'\n", attr->attr.name);
	if ((attr->attr.mode & 0444) && !attr->show)
		WARN(1, "Attribute %s: read permission without 'show'\n", attr->attr.name);
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
	return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (!dev)
		return -EINVAL;
	return sysfs_create_bin_file(&dev->kobj, attr);
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

struct device_attribute *device_find_file(struct device *dev, const char *name)
{
	if (!dev->kobj.dir_node)
		return nullptr;
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.dir_node, name);
	if (!kn)
		return nullptr;
	struct device_attribute *da = nullptr;
	if (kernfs_type(kn) == KERNFS_FILE)
		da = to_dev_attr(static_cast<struct attribute *>(kn->priv));
	kernfs_put(kn);
	return da;
}

ssize_t device_show_ulong(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	return snprintf(buf, PAGE_SIZE, "%lx\n", *static_cast<unsigned long *>(ea->var));
}

ssize_t device_store_ulong(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	char *end;
	unsigned long new_val = simple_strtoul(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	*static_cast<unsigned long *>(ea->var) = new_val;
	return size;
}

ssize_t device_show_int(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<int *>(ea->var));
}

ssize_t device_store_int(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	char *end;
	long new_val = simple_strtol(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	*static_cast<int *>(ea->var) = (int)new_val;
	return size;
}

ssize_t device_show_bool(struct device *, struct device_attribute *attr, char *buf)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	return snprintf(buf, PAGE_SIZE, "%d\n", *static_cast<bool *>(ea->var));
}

ssize_t device_store_bool(struct device *, struct device_attribute *attr, const char *buf, size_t size)
{
	auto *ea = container_of(attr, struct dev_ext_attribute, attr);
	if (strtobool(buf, static_cast<bool *>(ea->var)) < 0)
		return -EINVAL;
	return size;
}

int devices_init(void)
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	return 0;
char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
	kobject_put(dev_kobj);
dev_kobj_err:
	kset_unregister(devices_kset);
	return -ENOMEM;
}

/* Class devices made in one call. */

namespace {

void device_create_release(struct device *dev)
{
	kfree(dev);
}

struct device *device_create_groups_vargs(struct device_class *cls, struct device *parent, dev_t devt,
					  void *drvdata, const struct attribute_group **groups, const char *fmt,
					  va_list args) __printf(6, 0);

struct device *device_create_groups_vargs(struct device_class *cls, struct device *parent, dev_t devt,
					  void *drvdata, const struct attribute_group **groups, const char *fmt,
					  va_list args)
{
	if (IS_ERR_OR_NULL(cls))
		return ERR_PTR<device>(-ENODEV);
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return ERR_PTR<device>(-ENOMEM);
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);

	int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		put_device(dev);
		return ERR_PTR<device>(retval);
	}
	return dev;
}

} // namespace

struct device *device_create_vargs(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
				   const char *fmt, va_list args)
{
	return device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
}

struct device *device_create(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
	va_end(vargs);
	return dev;
}

struct device *device_create_with_groups(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
					 const struct attribute_group **groups, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}

void device_destroy(struct device_class *cls, dev_t devt)
{
	struct device *dev = class_find_device_by_devt(cls, devt);
	if (dev) {
		put_device(dev);
		device_unregister(dev);
	}
}

/* Root devices: anchors under /sys/devices for a module's devices. */

namespace {

struct root_device {
	struct device dev;
	struct module *owner;
};

void root_device_release(struct device *dev)
{
	kfree(container_of(dev, struct root_device, dev));
}

} // namespace

struct device *__root_device_register(const char *name, struct module *owner)
{
	auto *root = static_cast<root_device *>(kzalloc(sizeof(root_device), GFP_KERNEL));
	if (!root)
		return ERR_PTR<device>(-ENOMEM);
	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		kfree(root);
		return ERR_PTR<device>(err);
	}
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return ERR_PTR<device>(err);
	}
	/* FIXME: the "module" link to the owner's directory comes with /sys/module; the owner is kept for it. */
	root->owner = owner;
	return &root->dev;
}

void root_device_unregister(struct device *dev)
{
	device_unregister(dev);
}

/* Renaming and moving. */

int device_rename(struct device *dev, const char *new_name)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	int error = 0;
	char *old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_device_name) {
		error = -ENOMEM;
		goto out;
	}
	if (dev->class_) {
		error = sysfs_rename_link_ns(&dev->class_->p->subsys.kobj, &dev->kobj, old_device_name, new_name,
					     kobject_namespace(&dev->kobj));
		if (error)
			goto out;
	}
	error = kobject_rename(&dev->kobj, new_name);
out:
	put_device(dev);
	kfree(old_device_name);
	return error;
}

namespace {

/*
 * Off its parent's children list and unlinked for good: an iterator that
 * stands on the node keeps it linked until it steps on, and the node may
 * only be added to another list after that.
 */
void children_list_remove(struct device *dev)
{
	klist_del(&dev->p->knode_parent);
	while (klist_node_attached(&dev->p->knode_parent))
		msleep(1);
}

int device_move_class_links(struct device *dev, struct device *old_parent, struct device *new_parent)
{
	if (old_parent)
		sysfs_remove_link(&dev->kobj, "device");
	if (new_parent)
		return sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
	return 0;
}

} // namespace

/*
 * The device's directory goes where its new parent's devices go.  A
 * failure to link the class device to its new parent puts everything
 * back: the directory returns to the one it was in before (for a device
 * that had no parent, the one a parentless device gets), and the parent
 * and children-list membership are restored, none for none.
 */
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order)
{
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	device_pm_lock();
	new_parent = get_device(new_parent);
	struct device *old_parent = dev->parent;
	struct kobject *old_dir = dev->kobj.parent;
	struct kobject *new_parent_kobj = get_device_parent(dev, new_parent);
	int error = IS_ERR(new_parent_kobj) ? PTR_ERR(new_parent_kobj) : 0;
	if (error) {
		put_device(new_parent);
		goto out;
	}
	error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		cleanup_glue_dir(dev, new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	dev->parent = new_parent;
	if (old_parent)
		children_list_remove(dev);
	if (new_parent)
		klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);

	if (dev->class_) {
		error = device_move_class_links(dev, old_parent, new_parent);
		if (error) {
			/* The new link was never made; only the old one needs to come back. */
			if (old_parent)
				(void)sysfs_create_link(&dev->kobj, &old_parent->kobj, "device");
			if (!kobject_move(&dev->kobj, old_dir)) {
				if (new_parent)
					children_list_remove(dev);
				dev->parent = old_parent;
				if (old_parent)
					klist_add_tail(&dev->p->knode_parent, &old_parent->p->klist_children);
			}
			cleanup_glue_dir(dev, new_parent_kobj);
			put_device(new_parent);
			goto out;
		}
	}
	/* The device left its old directory: drop its hold on it if that was a glue directory. */
	cleanup_glue_dir(dev, old_dir);
	switch (dpm_order) {
	case DPM_ORDER_NONE:
		break;
	case DPM_ORDER_DEV_AFTER_PARENT:
		device_pm_move_after(dev, new_parent);
		break;
	case DPM_ORDER_PARENT_BEFORE_DEV:
		device_pm_move_before(new_parent, dev);
		break;
	case DPM_ORDER_DEV_LAST:
		device_pm_move_last(dev);
		break;
	}
	put_device(old_parent);
out:
	device_pm_unlock();
	put_device(dev);
	return error;
}

/* Offline and online. */

namespace {

constinit DEFINE_MUTEX(device_hotplug_lock);

bool device_supports_offline(struct device *dev)
{
	return dev->bus && dev->bus->offline && dev->bus->online;
}

int device_check_offline(struct device *dev, void *)
{
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

} // namespace

void lock_device_hotplug(void) __no_thread_safety_because("released by unlock_device_hotplug")
{
	mutex_lock(&device_hotplug_lock);
}

void unlock_device_hotplug(void) __no_thread_safety_because("taken by lock_device_hotplug")
{
	mutex_unlock(&device_hotplug_lock);
}

/*
 * A sysfs write must not block on the hot-plug lock, which a removal may
 * hold while it waits for the write to finish: restart the system call
 * after a short sleep instead.
 */
int lock_device_hotplug_sysfs(void) __no_thread_safety_because("released by unlock_device_hotplug")
{
	if (mutex_trylock(&device_hotplug_lock))
		return 0;
	msleep(5);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

int device_offline(struct device *dev)
{
	if (dev->offline_disabled)
		return -EPERM;
	int ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			if (!ret) {
				(void)kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
				dev->offline = true;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

int device_online(struct device *dev)
{
	int ret = 0;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = dev->bus->online(dev);
			if (!ret) {
				(void)kobject_uevent(&dev->kobj, KOBJ_ONLINE);
				dev->offline = false;
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

/* Shutdown at restart, halt and power-off. */

void device_shutdown_kset(struct kset *kset)
{
	spin_lock(&kset->list_lock);
	while (!list_empty(&kset->list)) {
		struct device *dev = list_entry(kset->list.prev, struct device, kobj.entry);
		struct device *parent = get_device(dev->parent);
		get_device(dev);
		/* Off the list first, so that it is visited once even if its shutdown leaves it registered. */
		list_del_init(&dev->kobj.entry);
		spin_unlock(&kset->list_lock);

		device_parent_lock(dev);
		device_lock(dev);
		/* No runtime suspend may start once shutdown has begun. */
		pm_runtime_barrier_sync(dev);
		if (dev->bus && dev->bus->shutdown) {
			if (initcall_debug)
				_dev_info(dev, "shutdown\n");
			dev->bus->shutdown(dev);
		} else if (dev->driver && dev->driver->shutdown) {
			if (initcall_debug)
				_dev_info(dev, "shutdown\n");
			dev->driver->shutdown(dev);
		}
		device_unlock(dev);
		device_parent_unlock(dev);
		put_device(dev);
		put_device(parent);
		spin_lock(&kset->list_lock);
	}
	spin_unlock(&kset->list_lock);
}

void device_shutdown(void)
{
	device_shutdown_kset(devices_kset);
}

/* Firmware node chains. */

namespace {

bool fwnode_is_primary(struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode->secondary);
}

} // namespace

void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	if (fwnode) {
		struct fwnode_handle *fn = dev->fwnode;
		if (fwnode_is_primary(fn))
			fn = fn->secondary;
		fwnode->secondary = fn;
		dev->fwnode = fwnode;
	} else {
		dev->fwnode = fwnode_is_primary(dev->fwnode) ? dev->fwnode->secondary : nullptr;
	}
}

void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	if (fwnode)
		fwnode->secondary = ERR_PTR<fwnode_handle>(-ENODEV);
	if (fwnode_is_primary(dev->fwnode))
		dev->fwnode->secondary = fwnode;
	else
		dev->fwnode = fwnode;
}

/* Uevent variables and node names. */

const char *device_get_devnode(struct device *dev, unsigned short *mode, kuid_t *uid, kgid_t *gid, const char **tmp)
{
	*tmp = nullptr;
	if (dev->type && dev->type->devnode) {
		*tmp = dev->type->devnode(dev, mode, uid, gid);
		if (*tmp)
			return *tmp;
	}
	if (dev->class_ && dev->class_->devnode) {
		*tmp = dev->class_->devnode(dev, mode);
		if (*tmp)
			return *tmp;
	}
	const char *name = dev_name(dev);
	if (!strchr(name, '!'))
		return name;
	char *s = kstrdup(name, GFP_KERNEL);
	if (!s)
		return nullptr;
	for (char *c = s; (c = strchr(c, '!'));)
		*c = '/';
	*tmp = s;
	return s;
}

int dev_uevent(struct kset *, struct kobject *kobj, struct kobj_uevent_env *env)
{
	struct device *dev = kobj_to_dev(kobj);
	int retval = 0;

	/* The appends of the core's own variables are best effort; a full environment reports itself. */
	if (MAJOR(dev->devt)) {
		unsigned short mode = 0;
		kuid_t uid = 0;
		kgid_t gid = 0;
		const char *tmp;
		(void)add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		(void)add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			(void)add_uevent_var(env, "DEVNAME=%s", name);
			if (mode)
				(void)add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (uid)
				(void)add_uevent_var(env, "DEVUID=%u", uid);
			if (gid)
				(void)add_uevent_var(env, "DEVGID=%u", gid);
			kfree(tmp);
		}
	}
	if (dev->type && dev->type->name)
		(void)add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
	if (dev->driver)
		(void)add_uevent_var(env, "DRIVER=%s", dev->driver->name);
	if (dev->bus && dev->bus->uevent)
		retval = dev->bus->uevent(dev, env);
	if (dev->class_ && dev->class_->dev_uevent)
		retval = dev->class_->dev_uevent(dev, env);
	if (dev->type && dev->type->uevent)
		retval = dev->type->uevent(dev, env);
	return retval;
}

/* Device messages. */

namespace {

/* The dictionary of a device's message: SUBSYSTEM=..., a NUL, DEVICE=...; 0 when there is none. */
size_t create_syslog_header(const struct device *dev, char *hdr, size_t hdrlen)
{
	const char *subsys;
	if (dev->class_)
		subsys = dev->class_->name;
	else if (dev->bus)
		subsys = dev->bus->name;
	else
		return 0;

	size_t pos = scnprintf(hdr, hdrlen, "SUBSYSTEM=%s", subsys);
	if (pos >= hdrlen - 1)
		goto overflow;
	pos++;          /* the NUL between the entries */

	if (MAJOR(dev->devt)) {
		char c = !strcmp(subsys, "block") ? 'b' : 'c';
		pos += snprintf(hdr + pos, hdrlen - pos, "DEVICE=%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
	} else if (!strcmp(subsys, "net")) {
		/* FIXME: the interface index comes with network devices, which embed theirs. */
		pos += snprintf(hdr + pos, hdrlen - pos, "DEVICE=n%u", 0u);
	} else {
		pos += snprintf(hdr + pos, hdrlen - pos, "DEVICE=+%s:%s", subsys, dev_name(dev));
	}
	if (pos >= hdrlen)
		goto overflow;
	return pos;

overflow:
	WARN(1, "%s %s: device/subsystem name too long", dev_driver_string(dev), dev_name(dev));
	return 0;
}

int level_of(const char *level)
{
	return level[0] == KERN_SOH_ASCII && level[1] >= '0' && level[1] <= '7' ? level[1] - '0' : -1;
}

void __dev_printk(const char *level, const struct device *dev, struct va_format *vaf)
{
	if (dev)
		(void)dev_printk_emit(level_of(level), dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
	else
		printk("%s(NULL device *): %pV", level, vaf);
}

} // namespace

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
	char hdr[128];
	size_t hdrlen = dev ? create_syslog_header(dev, hdr, sizeof(hdr)) : 0;
	return vprintk_emit(0, level, hdrlen ? hdr : nullptr, hdrlen, fmt, args);
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = dev_vprintk_emit(level, dev, fmt, args);
	va_end(args);
	return r;
}

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct va_format vaf = { .fmt = fmt, .va = &args };
	__dev_printk(level, dev, &vaf);
	va_end(args);
}

#define define_dev_printk_level(func, kern_level)                               \
	void func(const struct device *dev, const char *fmt, ...)              \
	{                                                                      \
		va_list args;                                                  \
		va_start(args, fmt);                                           \
		struct va_format vaf = { .fmt = fmt, .va = &args };            \
		__dev_printk(kern_level, dev, &vaf);                           \
		va_end(args);                                                  \
	}

define_dev_printk_level(dev_emerg, KERN_EMERG)
define_dev_printk_level(dev_alert, KERN_ALERT)
define_dev_printk_level(dev_crit, KERN_CRIT)
define_dev_printk_level(dev_err, KERN_ERR)
define_dev_printk_level(dev_warn, KERN_WARNING)
define_dev_printk_level(dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)
