/*
 * What the files of the driver core tell each other: the bus side of
 * registration, the binding side, the power-management and devtmpfs hooks
 * that device_add and device_del call, and the module links.
 */
#pragma once

#include <vexor/device.h>

struct driver_private {
	struct kobject kobj;
	struct klist klist_devices;
	struct klist_node knode_bus;
	struct kobject *mkobj;          /* the built-in module's directory, remembered for removal */
	struct device_driver *driver;
};

static inline struct driver_private *to_driver(struct kobject *kobj)
{
	return container_of(kobj, struct driver_private, kobj);
}

static inline int driver_match_device(struct device_driver *drv, struct device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

/* The parent's lock, taken before the device's by every binding path; nothing without a parent. */
static inline void device_parent_lock(struct device *dev) __no_thread_safety_because("taken only with a parent")
{
	if (dev->parent)
		mutex_lock(&dev->parent->mutex);
}

static inline void device_parent_unlock(struct device *dev) __no_thread_safety_because("taken only with a parent")
{
	if (dev->parent)
		mutex_unlock(&dev->parent->mutex);
}

extern "C" {

[[nodiscard]] int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
[[nodiscard]] int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);

void driver_deferred_probe_del(struct device *dev);
extern bool driver_deferred_probe_enable;

/* Device power management: registration on the power lists and the power/ files. */
void device_pm_init(struct device *dev);
void device_pm_add(struct device *dev);
void device_pm_remove(struct device *dev);
void device_pm_move_last(struct device *dev);
void device_pm_move_before(struct device *deva, struct device *devb);
void device_pm_move_after(struct device *deva, struct device *devb);
void device_pm_lock(void);
void device_pm_unlock(void);
[[nodiscard]] int dpm_sysfs_add(struct device *dev);
void dpm_sysfs_remove(struct device *dev);
void pm_runtime_barrier_sync(struct device *dev);
void pm_request_idle_async(struct device *dev);
void pm_runtime_get_resume(struct device *dev);
void pm_runtime_put_idle(struct device *dev);

/* devtmpfs: nodes for devices with numbers. */
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);
int devtmpfs_init(void);

/* /sys/devices/virtual, made on first use; none without memory. */
struct kobject *virtual_device_parent(void);

/*
 * Shuts down every device of kset, newest first, taking each off the
 * kset's list; device_shutdown does it for /sys/devices.
 */
void device_shutdown_kset(struct kset *kset);

void module_add_driver(struct module *mod, struct device_driver *drv);
void module_remove_driver(struct device_driver *drv);

}
