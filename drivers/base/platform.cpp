/*
 * The platform bus: /sys/devices/platform and /sys/bus/platform.  A
 * device is named from its name and id when it is added, its memory and
 * I/O-port resources are claimed in the resource trees (a collision
 * refuses the device), and drivers match it by "driver_override", by id
 * table or by name.  The driver wrappers turn the bus's device callbacks
 * into the platform driver's; the one-shot registration binds the devices
 * that exist and refuses every later one.  Early drivers and devices are
 * probed by board code from plain lists before the driver model is up.
 */
#include "base.h"

#include <vexor/bootmem.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/idr.h>
#include <vexor/init.h>
#include <vexor/irq.h>
#include <vexor/kernel.h>
#include <vexor/platform_device.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/page.h>

namespace {

/* Automatic ids, lowest free first. */
struct ida platform_devid_ida;   /* set up by platform_bus_init */

void platform_bus_release(struct device *) {}

} // namespace

struct device platform_bus = {
	.init_name = "platform",
	.release = platform_bus_release,
};

namespace {

/* A device of platform_device_alloc: the record and a copy of its name right behind it. */
struct platform_object {
	struct platform_device pdev;
	char name[];
};

void platform_device_release(struct device *dev)
{
	auto *pa = container_of(to_platform_device(dev), struct platform_object, pdev);
	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.mfd_cell);
	kfree(pa->pdev.resource);
	kfree(pa->pdev.driver_override);
	kfree(pa);
}

unsigned long resource_type(const struct resource *r)
{
	return r->flags & IORESOURCE_TYPE_BITS;
}

/* Gives back an automatic id; the device asks for a new one on its next add. */
void platform_free_auto_id(struct platform_device *pdev)
{
	if (pdev->id_auto) {
		ida_simple_remove(&platform_devid_ida, pdev->id);
		pdev->id = PLATFORM_DEVID_AUTO;
		pdev->id_auto = false;
	}
}

/* No power domains exist here: every attach says there is none. */
int dev_pm_domain_attach(struct device *, bool)
{
	return -ENODEV;
}

void dev_pm_domain_detach(struct device *, bool) {}

int platform_drv_probe(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	struct platform_device *pdev = to_platform_device(dev);

	int ret = dev_pm_domain_attach(dev, true);
	if (ret != -EPROBE_DEFER) {
		ret = drv->probe(pdev);
		if (ret)
			dev_pm_domain_detach(dev, true);
	}
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

/* Whether any device is bound to the driver. */
bool driver_has_devices(struct device_driver *drv)
{
	struct klist_iter i;
	klist_iter_init(&drv->p->klist_devices, &i);
	bool any = klist_next(&i) != nullptr;
	klist_iter_exit(&i);
	return any;
}

int platform_drv_probe_fail(struct device *)
{
	return -ENXIO;
}

int platform_drv_remove(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	int ret = drv->remove(to_platform_device(dev));
	dev_pm_domain_detach(dev, true);
	return ret;
}

void platform_drv_shutdown(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	drv->shutdown(to_platform_device(dev));
	dev_pm_domain_detach(dev, true);
}

/* The legacy sleep callbacks of the platform driver; the bus's own come with system sleep. */
int platform_pm_suspend(struct device *dev, u32 state)
{
	struct device_driver *drv = dev->driver;
	if (!drv)
		return 0;
	struct platform_driver *pdrv = to_platform_driver(drv);
	return pdrv->suspend ? pdrv->suspend(to_platform_device(dev), state) : 0;
}

int platform_pm_resume(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (!drv)
		return 0;
	struct platform_driver *pdrv = to_platform_driver(drv);
	return pdrv->resume ? pdrv->resume(to_platform_device(dev)) : 0;
}

const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
						   struct platform_device *pdev)
{
	for (; id->name[0]; id++)
		if (!strcmp(pdev->name, id->name)) {
			pdev->id_entry = id;
			return id;
		}
	return nullptr;
}

int platform_match(struct device *dev, struct device_driver *drv)
{
	struct platform_device *pdev = to_platform_device(dev);
	struct platform_driver *pdrv = to_platform_driver(drv);

	if (pdev->driver_override)
		return !strcmp(pdev->driver_override, drv->name);
	if (pdrv->id_table)
		return platform_match_id(pdrv->id_table, pdev) != nullptr;
	return !strcmp(pdev->name, drv->name);
}

int platform_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	(void)add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_device(dev)->name);
	return 0;
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	int len = snprintf(buf, PAGE_SIZE, "platform:%s\n", to_platform_device(dev)->name);
	return len > (int)PAGE_SIZE - 1 ? (int)PAGE_SIZE - 1 : len;
}
DEVICE_ATTR_RO(modalias);

ssize_t driver_override_show(struct device *dev, struct device_attribute *, char *buf)
{
	device_lock(dev);
	ssize_t len = snprintf(buf, PAGE_SIZE, "%s\n", to_platform_device(dev)->driver_override ?: "(null)");
	device_unlock(dev);
	return len;
}

/* The old string is freed under the device mutex, which readers and binding take too. */
ssize_t driver_override_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct platform_device *pdev = to_platform_device(dev);
	if (count > PAGE_SIZE)
		return -EINVAL;
	char *driver_override = kstrndup(buf, count, GFP_KERNEL);
	if (!driver_override)
		return -ENOMEM;
	char *cp = strchr(driver_override, '\n');
	if (cp)
		*cp = '\0';

	device_lock(dev);
	char *old = pdev->driver_override;
	if (driver_override[0]) {
		pdev->driver_override = driver_override;
	} else {
		kfree(driver_override);
		pdev->driver_override = nullptr;
	}
	device_unlock(dev);
	kfree(old);
	return count;
}
DEVICE_ATTR_RW(driver_override);

struct attribute *platform_dev_attrs[] = {
	&dev_attr_modalias.attr,
	&dev_attr_driver_override.attr,
	nullptr,
};

const struct attribute_group platform_dev_group = {
	.attrs = platform_dev_attrs,
};

const struct attribute_group *platform_dev_groups[] = {
	&platform_dev_group,
	nullptr,
};

} // namespace

struct bus_type platform_bus_type = {
	.name = "platform",
	.dev_groups = platform_dev_groups,
	.match = platform_match,
	.uevent = platform_uevent,
	.suspend = platform_pm_suspend,
	.resume = platform_pm_resume,
};

struct platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name) + 1;
	auto *pa = static_cast<platform_object *>(kzalloc(sizeof(platform_object) + len, GFP_KERNEL));
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_release;
	return &pa->pdev;
}

int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num)
{
	struct resource *r = nullptr;
	if (res) {
		r = static_cast<struct resource *>(kmemdup(res, sizeof(*res) * num, GFP_KERNEL));
		if (!r)
			return -ENOMEM;
	}
	kfree(pdev->resource);
	pdev->resource = r;
	pdev->num_resources = num;
	return 0;
}

int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *d = nullptr;
	if (data) {
		d = kmemdup(data, size, GFP_KERNEL);
		if (!d)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}

int platform_device_add(struct platform_device *pdev)
{
	if (!pdev)
		return -EINVAL;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;

	int ret;
	switch (pdev->id) {
	case PLATFORM_DEVID_AUTO:
		ret = ida_simple_get(&platform_devid_ida, 0, 0, GFP_KERNEL);
		if (ret < 0)
			return ret;
		pdev->id = ret;
		pdev->id_auto = true;
		ret = dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
		break;
	case PLATFORM_DEVID_NONE:
		ret = dev_set_name(&pdev->dev, "%s", pdev->name);
		break;
	default:
		ret = dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
		break;
	}

	u32 i = 0;
	if (ret)
		goto failed;
	for (i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if (!r->name)
			r->name = dev_name(&pdev->dev);
		struct resource *p = r->parent;
		if (!p) {
			if (resource_type(r) == IORESOURCE_MEM)
				p = &iomem_resource;
			else if (resource_type(r) == IORESOURCE_IO)
				p = &ioport_resource;
		}
		if (p && insert_resource(p, r)) {
			dev_err(&pdev->dev, "failed to claim resource %d\n", i);
			ret = -EBUSY;
			goto failed;
		}
	}

	ret = device_add(&pdev->dev);
	if (ret == 0)
		return 0;

failed:
	platform_free_auto_id(pdev);
	while (i-- > 0) {
		struct resource *r = &pdev->resource[i];
		if (r->parent)
			(void)release_resource(r);
	}
	return ret;
}

int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	return platform_device_add(pdev);
}

void platform_device_del(struct platform_device *pdev)
{
	if (!pdev)
		return;
	device_del(&pdev->dev);
	platform_free_auto_id(pdev);
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if (r->parent)
			(void)release_resource(r);
	}
}

void platform_device_put(struct platform_device *pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}

void platform_device_unregister(struct platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}

int platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		int ret = platform_device_register(devs[i]);
		if (ret) {
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			return ret;
		}
	}
	return 0;
}

struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
	struct platform_device *pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
	if (!pdev)
		return ERR_PTR<platform_device>(-ENOMEM);
	pdev->dev.parent = pdevinfo->parent;
	pdev->dev.fwnode = pdevinfo->fwnode;

	int ret = -ENOMEM;
	if (pdevinfo->dma_mask) {
		/* The mask outlives the device: nothing frees it on release. */
		pdev->dev.dma_mask = static_cast<u64 *>(kmalloc(sizeof(u64), GFP_KERNEL));
		if (!pdev->dev.dma_mask)
			goto err;
		*pdev->dev.dma_mask = pdevinfo->dma_mask;
		pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
	}
	ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
	if (ret)
		goto err;
	ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
	if (ret)
		goto err;
	ret = platform_device_add(pdev);
	if (ret)
		goto err;
	return pdev;
err:
	kfree(pdev->dev.dma_mask);
	pdev->dev.dma_mask = nullptr;
	platform_device_put(pdev);
	return ERR_PTR<platform_device>(ret);
}

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if (type == resource_type(r) && num-- == 0)
			return r;
	}
	return nullptr;
}

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
	struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
	if (!r)
		return -ENXIO;
	/* The low flag bits carry the trigger the board asks for. */
	if (r->flags & 0xff)
		(void)irq_set_irq_type(r->start, r->flags & 0xf);
	return (int)r->start;
}

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if (type == resource_type(r) && r->name && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
	struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
	return r ? (int)r->start : -ENXIO;
}

int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
	drv->driver.owner = owner;
	drv->driver.bus = &platform_bus_type;
	if (drv->probe)
		drv->driver.probe = platform_drv_probe;
	if (drv->remove)
		drv->driver.remove = platform_drv_remove;
	if (drv->shutdown)
		drv->driver.shutdown = platform_drv_shutdown;
	return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv)
{
	driver_unregister(&drv->driver);
}

int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *), struct module *owner)
{
	if (drv->driver.probe_type == PROBE_PREFER_ASYNCHRONOUS) {
		pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
		       __func__);
		return -EINVAL;
	}
	/* Devices never appear later: bind now or never, and never wait for another driver. */
	drv->driver.probe_type = PROBE_FORCE_SYNCHRONOUS;
	drv->prevent_deferred_probe = true;
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;

	int retval = __platform_driver_register(drv, owner);
	int code = retval;
	if (code == 0 && !driver_has_devices(&drv->driver))
		retval = -ENODEV;

	/* Under the driver list's lock, so that no binding sees the probe half swapped. */
	struct klist *drivers = &platform_bus_type.p->klist_drivers;
	raw_spin_lock(&drivers->lock);
	drv->probe = nullptr;
	drv->driver.probe = platform_drv_probe_fail;
	raw_spin_unlock(&drivers->lock);

	if (code != retval)
		platform_driver_unregister(drv);
	return retval;
}

struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *), const struct resource *res,
						 unsigned int n_res, const void *data, size_t size,
						 struct module *module)
{
	int error;
	struct platform_device *pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
	if (!pdev)
		return ERR_PTR<platform_device>(-ENOMEM);
	error = platform_device_add_resources(pdev, res, n_res);
	if (error)
		goto err_out;
	error = platform_device_add_data(pdev, data, size);
	if (error)
		goto err_out;
	error = platform_device_add(pdev);
	if (error)
		goto err_out;
	error = __platform_driver_probe(driver, probe, module);
	if (error)
		goto err_del;
	return pdev;
err_del:
	platform_device_del(pdev);
err_out:
	platform_device_put(pdev);
	return ERR_PTR<platform_device>(error);
}

u64 dma_get_required_mask(void)
{
	unsigned long n = max_pfn - 1;
	u32 low = (u32)(n << PAGE_SHIFT);
	u32 high = (u32)(n >> (32 - PAGE_SHIFT));
	auto bits = [](u32 v) { return v ? 32 - __builtin_clz(v) : 0; };
	if (!high)
		return (1ULL << bits(low)) - 1;
	return (((1ULL << bits(high)) - 1) << 32) + 0xffffffffULL;
}

/* Early platform drivers and devices. */

namespace {

constinit LIST_HEAD(early_platform_driver_list);
constinit LIST_HEAD(early_platform_device_list);

/* How far the option text names this driver: its id and the length consumed, or -1 when it is not the driver's. */
int early_platform_parse_option(struct early_platform_driver *epdrv, const char *buf, size_t *consumed)
{
	const char *name = epdrv->pdrv->driver.name;
	size_t n = strlen(name);
	if (strncmp(buf, name, n))
		return -1;
	const char *p = buf + n;
	if (*p == '\0' || *p == ',') {
		epdrv->requested_id = PLATFORM_DEVID_NONE;
		*consumed = n;
		return 0;
	}
	if (*p == '.') {
		char *end;
		unsigned long id = simple_strtoul(p + 1, &end, 10);
		if (end != p + 1) {
			epdrv->requested_id = (int)id;
			const char *comma = strchr(p, ',');
			*consumed = comma ? (size_t)(comma - buf) : strlen(buf);
			return 0;
		}
	}
	epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
	*consumed = 0;
	return 0;
}

} // namespace

int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf)
{
	/* Listed once, in the order the drivers are compiled in. */
	if (!epdrv->list.next) {
		INIT_LIST_HEAD(&epdrv->list);
		list_add_tail(&epdrv->list, &early_platform_driver_list);
	}
	size_t consumed;
	if (!buf || early_platform_parse_option(epdrv, buf, &consumed) < 0)
		return 0;
	/* The driver named last on the command line is probed first. */
	list_move(&epdrv->list, &early_platform_driver_list);
	if (buf[consumed] == ',')
		consumed++;
	if (epdrv->buffer && epdrv->bufsize > 0) {
		strncpy(epdrv->buffer, buf + consumed, epdrv->bufsize);
		epdrv->buffer[epdrv->bufsize - 1] = '\0';
	}
	return 0;
}

void early_platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		struct device *dev = &devs[i]->dev;
		if (dev->devres_head.next)
			continue;
		/* Runtime power management stays off until the device is registered for real. */
		if (!dev->power.early_init) {
			spin_lock_init(&dev->power.lock);
			dev->power.qos = nullptr;
			dev->power.early_init = 1;
		}
		INIT_LIST_HEAD(&dev->devres_head);
		list_add_tail(&dev->devres_head, &early_platform_device_list);
	}
}

void early_platform_driver_register_all(const char *class_str)
{
	/* Every early option of the class runs once, with no text, whether or not the command line gave it. */
	char buf[64];
	strlcpy(buf, class_str, sizeof(buf));
	parse_early_options(buf);
}

namespace {

struct platform_device *early_platform_match(struct early_platform_driver *epdrv, int id)
{
	struct platform_device *pd;
	list_for_each_entry(pd, &early_platform_device_list, dev.devres_head)
		if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id == id)
			return pd;
	return nullptr;
}

bool early_platform_left(struct early_platform_driver *epdrv, int id)
{
	struct platform_device *pd;
	list_for_each_entry(pd, &early_platform_device_list, dev.devres_head)
		if (platform_match(&pd->dev, &epdrv->pdrv->driver) && pd->id >= id)
			return true;
	return false;
}

/* One pass with id: the number probed, -ENOMEM, and through *left whether any device remains. */
int early_platform_probe_id(const char *class_str, int id, int nr_probe, bool *left)
{
	int n = 0;
	*left = false;
	struct early_platform_driver *epdrv;
	list_for_each_entry(epdrv, &early_platform_driver_list, list) {
		if (strcmp(class_str, epdrv->class_str))
			continue;
		int match_id;
		if (id == -2) {
			match_id = epdrv->requested_id;
			*left = true;
		} else {
			match_id = id;
			*left = *left || early_platform_left(epdrv, id);
			if (epdrv->requested_id == id)
				match_id = EARLY_PLATFORM_ID_UNSET;
		}
		if (match_id == EARLY_PLATFORM_ID_ERROR) {
			pr_warn("%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
			continue;
		}
		if (match_id == EARLY_PLATFORM_ID_UNSET)
			continue;
		struct platform_device *match = early_platform_match(epdrv, match_id);
		if (!match)
			continue;
		/* Named only when the allocator can keep the name; before that the device stays nameless. */
		if (!match->dev.init_name && slab_is_available()) {
			if (match->id != -1)
				match->dev.init_name = kasprintf(GFP_KERNEL, "%s.%d", match->name, match->id);
			else
				match->dev.init_name = kasprintf(GFP_KERNEL, "%s", match->name);
			if (!match->dev.init_name)
				return -ENOMEM;
		}
		if (epdrv->pdrv->probe(match))
			pr_warn("%s: unable to probe %s early.\n", class_str, match->name);
		else
			n++;
		if (n >= nr_probe)
			break;
	}
	return n;
}

} // namespace

int early_platform_driver_probe(const char *class_str, int nr_probe, int user_only)
{
	int n = 0;
	for (int i = -2; n < nr_probe; i++) {
		bool left;
		int k = early_platform_probe_id(class_str, i, nr_probe - n, &left);
		if (k < 0)
			return k;
		n += k;
		if (!left)
			break;
		if (user_only)
			break;
	}
	return n;
}

void early_platform_cleanup(void)
{
	struct platform_device *pd, *pd2;
	list_for_each_entry_safe(pd, pd2, &early_platform_device_list, dev.devres_head) {
		list_del(&pd->dev.devres_head);
		memset(&pd->dev.devres_head, 0, sizeof(pd->dev.devres_head));
	}
}

int platform_bus_init(void)
{
	early_platform_cleanup();
	ida_init(&platform_devid_ida);
	int error = device_register(&platform_bus);
	if (error)
		return error;
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}
