/*
 * Attribute containers: for every device a container matches, a
 * companion device of the container's class beside it, named like it,
 * with the container's attribute files.  The list of containers is
 * walked under one mutex, the callbacks included, so that a container
 * neither comes nor goes during a walk.
 */
#include <vexor/attribute_container.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/mutex.h>
#include <vexor/slab.h>

namespace {

constinit LIST_HEAD(attribute_container_list);
constinit DEFINE_MUTEX(attribute_container_mutex);

/* The companion list holds its companions' devices while they are on it. */
void internal_container_klist_get(struct klist_node *n)
{
	get_device(&container_of(n, struct internal_container, node)->classdev);
}

void internal_container_klist_put(struct klist_node *n)
{
	put_device(&container_of(n, struct internal_container, node)->classdev);
}

void attribute_container_release(struct device *classdev)
{
	struct internal_container *ic = container_of(classdev, struct internal_container, classdev);
	struct device *dev = classdev->parent;
	kfree(ic);
	put_device(dev);
}

struct internal_container *next_companion(struct klist_iter *iter)
{
	struct klist_node *n = klist_next(iter);
	return n ? container_of(n, struct internal_container, node) : nullptr;
}

} // namespace

struct attribute_container *attribute_container_classdev_to_container(struct device *classdev)
{
	return container_of(classdev, struct internal_container, classdev)->cont;
}

int attribute_container_register(struct attribute_container *cont)
{
	INIT_LIST_HEAD(&cont->node);
	klist_init(&cont->containers, internal_container_klist_get, internal_container_klist_put);
	mutex_lock(&attribute_container_mutex);
	list_add_tail(&cont->node, &attribute_container_list);
	mutex_unlock(&attribute_container_mutex);
	return 0;
}

int attribute_container_unregister(struct attribute_container *cont)
{
	int retval = -EBUSY;
	mutex_lock(&attribute_container_mutex);
	raw_spin_lock(&cont->containers.lock);
	if (list_empty(&cont->containers.head)) {
		list_del(&cont->node);
		retval = 0;
	}
	raw_spin_unlock(&cont->containers.lock);
	mutex_unlock(&attribute_container_mutex);
	return retval;
}

void attribute_container_add_device(struct device *dev, attribute_container_fn fn)
{
	mutex_lock(&attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		auto *ic = static_cast<internal_container *>(kzalloc(sizeof(internal_container), GFP_KERNEL));
		if (!ic) {
			dev_err(dev, "failed to allocate class container\n");
			continue;
		}
		ic->cont = cont;
		device_initialize(&ic->classdev);
		ic->classdev.parent = get_device(dev);
		ic->classdev.class_ = cont->class_;
		cont->class_->dev_release = attribute_container_release;
		(void)dev_set_name(&ic->classdev, "%s", dev_name(dev));
		if (fn)
			(void)fn(cont, dev, &ic->classdev);
		else
			(void)attribute_container_add_class_device(&ic->classdev);
		klist_add_tail(&ic->node, &cont->containers);
	}
	mutex_unlock(&attribute_container_mutex);
}

void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *, struct device *))
{
	mutex_lock(&attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (attribute_container_no_classdevs(cont) || !cont->match(cont, dev))
			continue;
		struct klist_iter iter;
		klist_iter_init(&cont->containers, &iter);
		for (struct internal_container *ic; (ic = next_companion(&iter));) {
			if (dev != ic->classdev.parent)
				continue;
			klist_del(&ic->node);
			if (fn) {
				fn(cont, dev, &ic->classdev);
			} else {
				attribute_container_remove_attrs(&ic->classdev);
				device_unregister(&ic->classdev);
			}
		}
		klist_iter_exit(&iter);
	}
	mutex_unlock(&attribute_container_mutex);
}

int attribute_container_device_trigger_first_error(struct device *dev, attribute_container_fn fn)
{
	int first = 0;
	auto note = [&first](int ret) {
		if (!first)
			first = ret;
	};
	mutex_lock(&attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node) {
		if (!cont->match(cont, dev))
			continue;
		if (attribute_container_no_classdevs(cont)) {
			note(fn(cont, dev, nullptr));
			continue;
		}
		struct klist_iter iter;
		klist_iter_init(&cont->containers, &iter);
		for (struct internal_container *ic; (ic = next_companion(&iter));)
			if (dev == ic->classdev.parent)
				note(fn(cont, dev, &ic->classdev));
		klist_iter_exit(&iter);
	}
	mutex_unlock(&attribute_container_mutex);
	return first;
}

void attribute_container_device_trigger(struct device *dev, attribute_container_fn fn)
{
	(void)attribute_container_device_trigger_first_error(dev, fn);
}

void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *))
{
	mutex_lock(&attribute_container_mutex);
	struct attribute_container *cont;
	list_for_each_entry(cont, &attribute_container_list, node)
		if (cont->match(cont, dev))
			(void)fn(cont, dev);
	mutex_unlock(&attribute_container_mutex);
}

int attribute_container_add_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	struct device_attribute **attrs = cont->attrs;
	if (!attrs && !cont->grp)
		return 0;
	/* One or the other: a container with both is built wrong. */
	BUG_ON(attrs && cont->grp);
	if (cont->grp)
		return sysfs_create_group(&classdev->kobj, cont->grp);
	for (int i = 0; attrs[i]; i++) {
		int error = device_create_file(classdev, attrs[i]);
		if (error)
			return error;
	}
	return 0;
}

int attribute_container_add_class_device(struct device *classdev)
{
	int error = device_add(classdev);
	if (error)
		return error;
	return attribute_container_add_attrs(classdev);
}

int attribute_container_add_class_device_adapter(struct attribute_container *, struct device *, struct device *classdev)
{
	return attribute_container_add_class_device(classdev);
}

void attribute_container_remove_attrs(struct device *classdev)
{
	struct attribute_container *cont = attribute_container_classdev_to_container(classdev);
	struct device_attribute **attrs = cont->attrs;
	if (!attrs && !cont->grp)
		return;
	if (cont->grp) {
		sysfs_remove_group(&classdev->kobj, cont->grp);
		return;
	}
	for (int i = 0; attrs[i]; i++)
		device_remove_file(classdev, attrs[i]);
}

void attribute_container_class_device_del(struct device *classdev)
{
	attribute_container_remove_attrs(classdev);
	device_del(classdev);
}

struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev)
{
	struct device *cdev = nullptr;
	struct klist_iter iter;
	klist_iter_init(&cont->containers, &iter);
	for (struct internal_container *ic; (ic = next_companion(&iter));)
		if (ic->classdev.parent == dev) {
			cdev = &ic->classdev;
			break;
		}
	klist_iter_exit(&iter);
	return cdev;
}
