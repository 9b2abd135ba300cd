/*
 * Attribute containers attach companion class devices to the devices
 * they match: each companion lives in the container's class, beside the
 * matched device and named like it, and carries the container's
 * attributes.  Transport classes bundle a container with hooks that a
 * bus layer runs at each stage of a device's life; an anonymous one has
 * no companions and runs its hooks with the device alone.
 *
 * Locks: attribute_container_mutex guards the list of containers and is
 * held across every walk of it, the callbacks included; each
 * container's companion list is a klist whose iterators hold the
 * companion device.
 */
#pragma once

#include <vexor/device.h>
#include <vexor/klist.h>
#include <vexor/list.h>

struct attribute_container {
	struct list_head node;                  /* (attribute_container_mutex) */
	struct klist containers;                /* the companions */
	struct device_class *class_;
	const struct attribute_group *grp;      /* a group or an attribute list, never both */
	struct device_attribute **attrs;        /* ends in a null entry */
	int (*match)(struct attribute_container *cont, struct device *dev);
	unsigned long flags;
};

#define ATTRIBUTE_CONTAINER_NO_CLASSDEVS 0x01

/* A companion device and the container that owns it. */
struct internal_container {
	struct klist_node node;
	struct attribute_container *cont;
	struct device classdev;
};

typedef int (*attribute_container_fn)(struct attribute_container *cont, struct device *dev,
				      struct device *classdev);

struct transport_container;

/* A class whose hooks run for every matching device; each hook is optional. */
struct transport_class {
	struct device_class class_;
	int (*setup)(struct transport_container *tc, struct device *dev, struct device *classdev);
	int (*configure)(struct transport_container *tc, struct device *dev, struct device *classdev);
	int (*remove)(struct transport_container *tc, struct device *dev, struct device *classdev);
};

struct transport_container {
	struct attribute_container ac;
	const struct attribute_group *statistics;
};

struct anon_transport_class {
	struct transport_class tclass;
	struct attribute_container container;
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int attribute_container_register(struct attribute_container *cont);
[[nodiscard]] int attribute_container_unregister(struct attribute_container *cont);
void attribute_container_add_device(struct device *dev, attribute_container_fn fn);
void attribute_container_remove_device(struct device *dev,
				       void (*fn)(struct attribute_container *, struct device *, struct device *));
void attribute_container_device_trigger(struct device *dev, attribute_container_fn fn);
/* The same, with the first non-zero result of fn (every companion is still visited). */
int attribute_container_device_trigger_first_error(struct device *dev, attribute_container_fn fn);
void attribute_container_trigger(struct device *dev, int (*fn)(struct attribute_container *, struct device *));
[[nodiscard]] int attribute_container_add_class_device(struct device *classdev);
int attribute_container_add_class_device_adapter(struct attribute_container *cont, struct device *dev,
						 struct device *classdev);
[[nodiscard]] int attribute_container_add_attrs(struct device *classdev);
void attribute_container_remove_attrs(struct device *classdev);
void attribute_container_class_device_del(struct device *classdev);
struct device *attribute_container_find_class_device(struct attribute_container *cont, struct device *dev);
struct attribute_container *attribute_container_classdev_to_container(struct device *classdev);

[[nodiscard]] int transport_class_register(struct transport_class *tclass);
void transport_class_unregister(struct transport_class *tclass);
[[nodiscard]] int anon_transport_class_register(struct anon_transport_class *atc);
void anon_transport_class_unregister(struct anon_transport_class *atc);
void transport_setup_device(struct device *dev);
int transport_add_device(struct device *dev);
void transport_configure_device(struct device *dev);
void transport_remove_device(struct device *dev);
void transport_destroy_device(struct device *dev);

#ifdef __cplusplus
}
#endif

static inline int attribute_container_no_classdevs(struct attribute_container *cont)
{
	return cont->flags & ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
}

static inline struct transport_container *attribute_container_to_transport_container(struct attribute_container *a)
{
	return container_of(a, struct transport_container, ac);
}

static inline struct transport_class *class_to_transport_class(struct device_class *c)
{
	return container_of(c, struct transport_class, class_);
}
