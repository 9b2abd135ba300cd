/*
 * Binding drivers to devices: a pair matches when the bus says so, the
 * probe decides whether the driver takes the device, and a binding is
 * recorded on the driver's device list and as "driver" links in sysfs.
 * A probe that asks to be tried later parks its device on the deferred
 * lists; every successful binding after the late start-up level replays
 * them on the ordered work queue "deferwq", since the binding may be the
 * one the deferred device waited for.
 *
 * Locks: a device's mutex around probe and unbinding, a parent's before
 * its child's; deferred_probe_mutex guards both deferred lists and is
 * never held across a probe.
 */
#include "base.h"

#include <vexor/async.h>
#include <vexor/atomic.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/wait.h>
#include <vexor/workqueue.h>

#ifndef EPROBE_DEFER
#define EPROBE_DEFER 517
#endif

bool driver_deferred_probe_enable;

namespace {

constinit DEFINE_MUTEX(deferred_probe_mutex);
LIST_HEAD(deferred_probe_pending_list);
LIST_HEAD(deferred_probe_active_list);
atomic_t deferred_trigger_count = ATOMIC_INIT(0);
atomic_t probe_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);
struct workqueue *deferred_wq;

void deferred_probe_work_func(struct work_item *)
{
	mutex_lock(&deferred_probe_mutex);
	while (!list_empty(&deferred_probe_active_list)) {
		struct device_private *priv =
			list_first_entry(&deferred_probe_active_list, struct device_private, deferred_probe);
		struct device *dev = get_device(priv->device);
		list_del_init(&priv->deferred_probe);
		mutex_unlock(&deferred_probe_mutex);

		/* Probing order is suspend order: a device that binds late suspends early. */
		device_pm_move_last(dev);
		bus_probe_device(dev);

		mutex_lock(&deferred_probe_mutex);
		put_device(dev);
	}
	mutex_unlock(&deferred_probe_mutex);
}

struct work_item deferred_probe_work = {};

void driver_deferred_probe_add(struct device *dev)
{
	mutex_lock(&deferred_probe_mutex);
	if (list_empty(&dev->p->deferred_probe))
		list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
	mutex_unlock(&deferred_probe_mutex);
}

int driver_sysfs_add(struct device *dev)
{
	if (dev->bus)
		(void)blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BIND_DRIVER, dev);
	int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret == 0) {
		ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
		if (ret)
			sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
	}
	return ret;
}

void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (drv) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

void driver_bound(struct device *dev)
{
	if (klist_node_attached(&dev->p->knode_driver)) {
		printk(KERN_WARNING "%s: device %s already bound\n", __func__, kobject_name(&dev->kobj));
		return;
	}
	klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
	driver_deferred_probe_del(dev);
	driver_deferred_probe_trigger();
	if (dev->bus)
		(void)blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_BOUND_DRIVER, dev);
}

int really_probe(struct device *dev, struct device_driver *drv)
{
	int ret = 0;
	int local_trigger_count = atomic_read(&deferred_trigger_count);

	atomic_inc(&probe_count);
	WARN_ON(!list_empty(&dev->devres_head));

	dev->driver = drv;
	if (driver_sysfs_add(dev)) {
		printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
		goto probe_failed;
	}
	/* FIXME: power domains' activate, sync and dismiss come with device power management. */
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret)
		goto probe_failed;
	driver_bound(dev);
	ret = 1;
	goto done;

probe_failed:
	(void)devres_release_all(dev);
	driver_sysfs_remove(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	switch (ret) {
	case -EPROBE_DEFER:
		driver_deferred_probe_add(dev);
		/* A binding while we probed may have been the one we wait for. */
		if (local_trigger_count != atomic_read(&deferred_trigger_count))
			driver_deferred_probe_trigger();
		break;
	case -ENODEV:
	case -ENXIO:
		break;
	default:
		printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
	}
	ret = 0;
done:
	atomic_dec(&probe_count);
	wake_up(&probe_waitqueue);
	return ret;
}

struct device_attach_data {
	struct device *dev;
	bool check_async;
	bool want_async;
	bool have_async;
};

int __device_attach_driver(struct device_driver *drv, void *_data)
{
	auto *data = static_cast<device_attach_data *>(_data);
	struct device *dev = data->dev;

	/* Some other driver took the device while we walked. */
	if (dev->driver)
		return -EBUSY;
	if (!driver_match_device(drv, dev))
		return 0;
	bool async_allowed = driver_allows_async_probing(drv);
	if (async_allowed)
		data->have_async = true;
	if (data->check_async && async_allowed != data->want_async)
		return 0;
	return driver_probe_device(drv, dev);
}

/*
 * The asynchronous half of a device's first look for a driver: only the
 * matching drivers that prefer asynchronous probing are tried.  Holds the
 * device reference its scheduler took.
 */
void __device_attach_async_helper(void *_dev, async_cookie_t)
{
	auto *dev = static_cast<struct device *>(_dev);
	struct device_attach_data data = {
		.dev = dev,
		.check_async = true,
		.want_async = true,
		.have_async = false,
	};
	device_lock(dev);
	(void)bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
	pm_request_idle_async(dev);
	device_unlock(dev);
	put_device(dev);
}

int __device_attach(struct device *dev, bool allow_async)
{
	int ret = 0;
	device_lock(dev);
	if (dev->driver) {
		if (klist_node_attached(&dev->p->knode_driver)) {
			ret = 1;
			goto out_unlock;
		}
		ret = device_bind_driver(dev);
		if (ret == 0)
			ret = 1;
		else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else {
		struct device_attach_data data = {
			.dev = dev,
			.check_async = allow_async,
			.want_async = false,
			.have_async = false,
		};
		ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
		if (!ret && allow_async && data.have_async) {
			/* The drivers that prefer it probe in an async worker; the reference keeps the device. */
			get_device(dev);
			async_schedule(__device_attach_async_helper, dev);
		} else {
			pm_request_idle_async(dev);
		}
	}
out_unlock:
	device_unlock(dev);
	return ret;
}

int __driver_attach(struct device *dev, void *data)
{
	auto *drv = static_cast<struct device_driver *>(data);
	if (!driver_match_device(drv, dev))
		return 0;
	device_parent_lock(dev);
	device_lock(dev);
	if (!dev->driver)
		(void)driver_probe_device(drv, dev);
	device_unlock(dev);
	device_parent_unlock(dev);
	return 0;
}

/* Called with the device's mutex held. */
void __device_release_driver(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (!drv)
		return;
	if (driver_allows_async_probing(drv))
		async_synchronize_full();
	pm_runtime_get_resume(dev);
	driver_sysfs_remove(dev);
	if (dev->bus)
		(void)blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBIND_DRIVER, dev);
	pm_runtime_put_idle(dev);
	if (dev->bus && dev->bus->remove)
		(void)dev->bus->remove(dev);
	else if (drv->remove)
		(void)drv->remove(dev);
	(void)devres_release_all(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	klist_del(&dev->p->knode_driver);
	if (dev->bus)
		(void)blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
}

int deferred_probe_initcall(void)
{
	deferred_wq = alloc_ordered_workqueue("deferwq", WQ_MEM_RECLAIM);
	if (WARN_ON(!deferred_wq))
		return -ENOMEM;
	INIT_WORK(&deferred_probe_work, deferred_probe_work_func);
	driver_deferred_probe_enable = true;
	driver_deferred_probe_trigger();
	/* Bind as many deferred devices as possible before start-up goes on. */
	flush_workqueue(deferred_wq);
	return 0;
}
late_initcall(deferred_probe_initcall);

} // namespace

void driver_deferred_probe_del(struct device *dev)
{
	if (!dev->p)
		return;
	mutex_lock(&deferred_probe_mutex);
	if (!list_empty(&dev->p->deferred_probe))
		list_del_init(&dev->p->deferred_probe);
	mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger(void)
{
	if (!driver_deferred_probe_enable)
		return;
	mutex_lock(&deferred_probe_mutex);
	atomic_inc(&deferred_trigger_count);
	list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
	mutex_unlock(&deferred_probe_mutex);
	(void)queue_work(deferred_wq, &deferred_probe_work);
}

int device_bind_driver(struct device *dev)
{
	int ret = driver_sysfs_add(dev);
	if (!ret)
		driver_bound(dev);
	else if (dev->bus)
		(void)blocking_notifier_call_chain(&dev->bus->p->bus_notifier, BUS_NOTIFY_UNBOUND_DRIVER, dev);
	return ret;
}

int driver_probe_device(struct device_driver *drv, struct device *dev)
{
	if (!device_is_registered(dev))
		return -ENODEV;
	pm_runtime_barrier_sync(dev);
	int ret = really_probe(dev, drv);
	pm_request_idle_async(dev);
	return ret;
}

bool driver_allows_async_probing(struct device_driver *drv)
{
	switch (drv->probe_type) {
	case PROBE_PREFER_ASYNCHRONOUS:
		return true;
	case PROBE_FORCE_SYNCHRONOUS:
		return false;
	default:
		/* FIXME: the "async_probe" parameter of loaded modules comes with the module loader. */
		return false;
	}
}

int device_attach(struct device *dev)
{
	return __device_attach(dev, false);
}

void device_initial_probe(struct device *dev)
{
	(void)__device_attach(dev, true);
}

int driver_attach(struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach);
}

void device_release_driver(struct device *dev)
{
	device_lock(dev);
	__device_release_driver(dev);
	device_unlock(dev);
}

void driver_detach(struct device_driver *drv)
{
	for (;;) {
		struct driver_private *p = drv->p;
		raw_spin_lock(&p->klist_devices.lock);
		if (list_empty(&p->klist_devices.head)) {
			raw_spin_unlock(&p->klist_devices.lock);
			break;
		}
		/* Newest binding first. */
		struct klist_node *n = list_last_entry(&p->klist_devices.head, struct klist_node, link);
		struct device_private *dev_prv = container_of(n, struct device_private, knode_driver);
		struct device *dev = get_device(dev_prv->device);
		raw_spin_unlock(&p->klist_devices.lock);

		device_parent_lock(dev);
		device_lock(dev);
		if (dev->driver == drv)
			__device_release_driver(dev);
		device_unlock(dev);
		device_parent_unlock(dev);
		put_device(dev);
	}
}

void wait_for_device_probe(void)
{
	wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
	async_synchronize_full();
}

int driver_probe_done(void)
{
	return atomic_read(&probe_count) ? -EBUSY : 0;
}
