/*
 * Services the terminal core calls that other components own: the
 * driver model's class devices and the character device of a driver's
 * numbers, declared with their owners' interfaces.
 */
#pragma once

#include <vexor/cdev.h>
#include <vexor/tty.h>

struct attribute_group;
struct device_class;
struct device;
struct lock_class_key;
struct module;

extern "C" {

/*
 * The character device of count numbers from dev, opened through the
 * terminal file operations with driver->owner pinned, stored in
 * driver->cdevs[index]: 0 or an error.  Comes with the terminal open.
 */
[[nodiscard]] int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count);

/* The driver model. */
struct device_class *__class_create(struct module *owner, const char *name, struct lock_class_key *key);
struct device *device_create_with_groups(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
					 const struct attribute_group **groups, const char *fmt, ...)
	__printf(6, 7);
void device_destroy(struct device_class *cls, dev_t devt);
struct device *class_find_device_by_devt(struct device_class *cls, dev_t devt);
void put_device(struct device *dev);

}
