/*
 * Device classes: /sys/class/<class> with a link per member, the class's
 * attribute files, its member list with iterators and lookups, the
 * interfaces told of every member, and the compatibility directories
 * that hold only links.  Members join and leave the list in device_add
 * and device_del, under the class mutex together with the interfaces'
 * calls, so an interface sees each member once coming and once going.
 */
#include "base.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/page.h>

namespace {

struct kset *class_kset;

#define to_class_attr(a) container_of((a), struct class_attribute, attr)

struct subsys_private *to_subsys_private(struct kobject *kobj)
{
	return container_of(container_of(kobj, struct kset, kobj), struct subsys_private, subsys);
}

ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct class_attribute *ca = to_class_attr(attr);
	if (!ca->show)
		return -EIO;
	return ca->show(to_subsys_private(kobj)->class_, ca, buf);
}

ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct class_attribute *ca = to_class_attr(attr);
	if (!ca->store)
		return -EIO;
	return ca->store(to_subsys_private(kobj)->class_, ca, buf, count);
}

constexpr sysfs_ops class_sysfs_ops = {
	.show = class_attr_show,
	.store = class_attr_store,
};

void class_release(struct kobject *kobj)
{
	struct subsys_private *cp = to_subsys_private(kobj);
	struct device_class *cls = cp->class_;
	pr_debug("class '%s': release.\n", cls->name);
	if (cls->class_release)
		cls->class_release(cls);
	else
		pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);
	kfree(cp);
}

const kobj_ns_type_operations *class_child_ns_type(struct kobject *kobj)
{
	return to_subsys_private(kobj)->class_->ns_type;
}

constexpr kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = class_child_ns_type,
	.namespace_ = nullptr,
};

/* The member list holds a reference on each member while it is linked. */
void klist_class_dev_get(struct klist_node *n)
{
	get_device(container_of(n, struct device, knode_class));
}

void klist_class_dev_put(struct klist_node *n)
{
	put_device(container_of(n, struct device, knode_class));
}

int add_class_attrs(struct device_class *cls)
{
	if (!cls->class_attrs)
		return 0;
	for (int i = 0; cls->class_attrs[i].attr.name; i++) {
		int error = class_create_file(cls, &cls->class_attrs[i]);
		if (error) {
			while (--i >= 0)
				class_remove_file(cls, &cls->class_attrs[i]);
			return error;
		}
	}
	return 0;
}

void remove_class_attrs(struct device_class *cls)
{
	if (!cls->class_attrs)
		return;
	for (int i = 0; cls->class_attrs[i].attr.name; i++)
		class_remove_file(cls, &cls->class_attrs[i]);
}

struct kobject *class_get_kobj(struct device_class *cls)
{
	return cls ? kobject_get(&cls->p->subsys.kobj) : nullptr;
}

void class_put_kobj(struct device_class *cls)
{
	if (cls)
		kobject_put(&cls->p->subsys.kobj);
}

void class_create_release(struct device_class *cls)
{
	kfree(cls);
}

} // namespace

int class_create_file_ns(struct device_class *cls, const struct class_attribute *attr, const void *ns)
{
	if (!cls)
		return -EINVAL;
	return sysfs_create_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

void class_remove_file_ns(struct device_class *cls, const struct class_attribute *attr, const void *ns)
{
	if (cls)
		sysfs_remove_file_ns(&cls->p->subsys.kobj, &attr->attr, ns);
}

int __class_register(struct device_class *cls, struct lock_class_key *key)
{
	auto *cp = static_cast<subsys_private *>(kzalloc(sizeof(subsys_private), GFP_KERNEL));
	if (!cp)
		return -ENOMEM;
	klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interfaces);
	kset_init(&cp->glue_dirs);
	__mutex_init(&cp->mutex, "subsys mutex", key ? key : LOCKDEP_KEY("subsys mutex"));
	int error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (error) {
		kfree(cp);
		return error;
	}
	if (!cls->dev_kobj)
		cls->dev_kobj = sysfs_dev_char_kobj;

	/* The block class lies at the sysfs root as /sys/block in the deprecated layout. */
	if (!(sysfs_deprecated && cls == block_class_ptr))
		cp->subsys.kobj.kset = class_kset;
	cp->subsys.kobj.ktype = &class_ktype;
	cp->class_ = cls;
	cls->p = cp;

	error = kset_register(&cp->subsys);
	if (error) {
		kfree(const_cast<char *>(cp->subsys.kobj.name));
		kfree(cp);
		cls->p = nullptr;
		return error;
	}
	(void)class_get_kobj(cls);
	error = add_class_attrs(cls);
	class_put_kobj(cls);
	if (error) {
		/* Nothing of a failed registration stays: the directory goes and with it the private part. */
		kset_unregister(&cp->subsys);
		cls->p = nullptr;
	}
	return error;
}

void class_unregister(struct device_class *cls)
{
	pr_debug("device class '%s': unregistering\n", cls->name);
	remove_class_attrs(cls);
	kset_unregister(&cls->p->subsys);
}

struct device_class *__class_create(struct module *owner, const char *name, struct lock_class_key *key)
{
	auto *cls = static_cast<device_class *>(kzalloc(sizeof(device_class), GFP_KERNEL));
	if (!cls)
		return ERR_PTR<device_class>(-ENOMEM);
	cls->name = name;
	cls->owner = owner;
	cls->class_release = class_create_release;
	int retval = __class_register(cls, key);
	if (retval) {
		kfree(cls);
		return ERR_PTR<device_class>(retval);
	}
	return cls;
}

void class_destroy(struct device_class *cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
}

void class_dev_iter_init(struct class_dev_iter *iter, struct device_class *cls, struct device *start,
			 const struct device_type *type)
{
	struct klist_node *start_knode = start ? &start->knode_class : nullptr;
	klist_iter_init_node(&cls->p->klist_devices, &iter->ki, start_knode);
	iter->type = type;
}

struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
	for (;;) {
		struct klist_node *knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		struct device *dev = container_of(knode, struct device, knode_class);
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

void class_dev_iter_exit(struct class_dev_iter *iter)
{
	klist_iter_exit(&iter->ki);
}

int class_for_each_device(struct device_class *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data))
{
	if (!cls)
		return -EINVAL;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return -EINVAL;
	}
	struct class_dev_iter iter;
	struct device *dev;
	int error = 0;
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		error = fn(dev, data);
		if (error)
			break;
	}
	class_dev_iter_exit(&iter);
	return error;
}

struct device *class_find_device(struct device_class *cls, struct device *start, const void *data,
				 int (*match)(struct device *dev, const void *data))
{
	if (!cls)
		return nullptr;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return nullptr;
	}
	struct class_dev_iter iter;
	struct device *dev;
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	return dev;
}

struct device *class_find_device_by_devt(struct device_class *cls, dev_t devt)
{
	return class_find_device(cls, nullptr, &devt, [](struct device *dev, const void *data) {
		return static_cast<int>(dev->devt == *static_cast<const dev_t *>(data));
	});
}

int class_interface_register(struct class_interface *class_intf)
{
	if (!class_intf || !class_intf->class_)
		return -ENODEV;
	struct device_class *parent = class_intf->class_;
	if (!class_get_kobj(parent))
		return -EINVAL;

	mutex_lock(&parent->p->mutex);
	list_add_tail(&class_intf->node, &parent->p->interfaces);
	if (class_intf->add_dev) {
		struct class_dev_iter iter;
		struct device *dev;
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			(void)class_intf->add_dev(dev, class_intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->mutex);
	return 0;
}

void class_interface_unregister(struct class_interface *class_intf)
{
	struct device_class *parent = class_intf->class_;
	if (!parent)
		return;
	mutex_lock(&parent->p->mutex);
	list_del_init(&class_intf->node);
	if (class_intf->remove_dev) {
		struct class_dev_iter iter;
		struct device *dev;
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->remove_dev(dev, class_intf);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&parent->p->mutex);
	class_put_kobj(parent);
}

ssize_t show_class_attr_string(struct device_class *, struct class_attribute *attr, char *buf)
{
	auto *cs = container_of(attr, struct class_attribute_string, attr);
	return snprintf(buf, PAGE_SIZE, "%s\n", cs->str);
}

struct class_compat *class_compat_register(const char *name)
{
	auto *cls = static_cast<class_compat *>(kmalloc(sizeof(class_compat), GFP_KERNEL));
	if (!cls)
		return nullptr;
	cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}

void class_compat_unregister(struct class_compat *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
	if (error)
		return error;
	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}

void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}

int classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}
