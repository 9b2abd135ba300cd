/*
 * Transport classes: a class with setup, configure and remove hooks that
 * a bus layer runs, through the attribute containers, for each of its
 * devices at each stage: setup (companion made), add (companion and its
 * statistics in sysfs), configure, remove (out of sysfs) and destroy
 * (released).  An anonymous class has no companions; only its hooks run,
 * with no companion device.
 */
#include <vexor/attribute_container.h>
#include <vexor/bug.h>
#include <vexor/errno.h>

namespace {

/* The hooks of an anonymous class; their address marks the class as one. */
int anon_transport_dummy_function(struct transport_container *, struct device *, struct device *)
{
	return 0;
}

struct transport_class *container_class(struct attribute_container *cont)
{
	return class_to_transport_class(cont->class_);
}

int transport_setup_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = container_class(cont);
	if (tclass->setup)
		(void)tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

int transport_add_class_device(struct attribute_container *cont, struct device *, struct device *classdev)
{
	/* An anonymous class has nothing to put into sysfs. */
	if (!classdev)
		return 0;
	int error = attribute_container_add_class_device(classdev);
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	if (!error && tcont->statistics)
		error = sysfs_create_group(&classdev->kobj, tcont->statistics);
	return error;
}

int transport_configure(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_class *tclass = container_class(cont);
	if (tclass->configure)
		(void)tclass->configure(attribute_container_to_transport_container(cont), dev, classdev);
	return 0;
}

int transport_remove_classdev(struct attribute_container *cont, struct device *dev, struct device *classdev)
{
	struct transport_container *tcont = attribute_container_to_transport_container(cont);
	struct transport_class *tclass = container_class(cont);
	if (tclass->remove)
		(void)tclass->remove(tcont, dev, classdev);
	if (tclass->remove != anon_transport_dummy_function) {
		if (tcont->statistics)
			sysfs_remove_group(&classdev->kobj, tcont->statistics);
		attribute_container_class_device_del(classdev);
	}
	return 0;
}

void transport_destroy_classdev(struct attribute_container *cont, struct device *, struct device *classdev)
{
	if (container_class(cont)->remove != anon_transport_dummy_function)
		put_device(classdev);
}

} // namespace

int transport_class_register(struct transport_class *tclass)
{
	return class_register(&tclass->class_);
}

void transport_class_unregister(struct transport_class *tclass)
{
	class_unregister(&tclass->class_);
}

int anon_transport_class_register(struct anon_transport_class *atc)
{
	atc->container.class_ = &atc->tclass.class_;
	atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
	int error = attribute_container_register(&atc->container);
	if (error)
		return error;
	atc->tclass.setup = anon_transport_dummy_function;
	atc->tclass.remove = anon_transport_dummy_function;
	return 0;
}

void anon_transport_class_unregister(struct anon_transport_class *atc)
{
	/* The caller has removed every device first: a container left with companions is a broken caller. */
	BUG_ON(attribute_container_unregister(&atc->container));
}

void transport_setup_device(struct device *dev)
{
	attribute_container_add_device(dev, transport_setup_classdev);
}

int transport_add_device(struct device *dev)
{
	return attribute_container_device_trigger_first_error(dev, transport_add_class_device);
}

void transport_configure_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_configure);
}

void transport_remove_device(struct device *dev)
{
	attribute_container_device_trigger(dev, transport_remove_classdev);
}

void transport_destroy_device(struct device *dev)
{
	attribute_container_remove_device(dev, transport_destroy_classdev);
}
