/*
 * The platform bus: devices that no bus protocol discovers.  Board code
 * describes each with a name, an instance id, memory, I/O-port and
 * interrupt resources and platform data; drivers bind by name, by an id
 * table, or to the one device a "driver_override" names.  Early drivers
 * and devices let board code probe a few of them before the driver model
 * is up.
 *
 * Locks: a device's driver_override is replaced under its device mutex;
 * resource claims take the resource tree's lock; the automatic ids have
 * the allocator's own lock.  The early lists are used single-threaded at
 * start-up.
 */
#pragma once

#include <vexor/device.h>
#include <vexor/init.h>
#include <vexor/ioport.h>

/* Special ids: no instance number, and one taken from the automatic allocator. */
#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

#define PLATFORM_NAME_SIZE 20

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];          /* NUL-padded; an empty name ends a table */
	unsigned long driver_data;
};

struct platform_device {
	const char *name;
	int id;
	bool id_auto;                           /* id came from the automatic allocator */
	struct device dev;
	u32 num_resources;
	struct resource *resource;
	const struct platform_device_id *id_entry;  /* the driver's table entry that matched */
	char *driver_override;                  /* (dev.mutex) the only driver allowed, or none */
	void *mfd_cell;                         /* freed with the device */
};

#define to_platform_device(x) container_of((x), struct platform_device, dev)

/*
 * A platform driver.  probe, remove and shutdown are optional and are
 * called with the device's mutex held; probe answers as every driver's
 * does (0, -ENODEV/-ENXIO to decline, -EPROBE_DEFER to wait unless
 * prevent_deferred_probe is set).
 */
struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	int (*remove)(struct platform_device *pdev);
	void (*shutdown)(struct platform_device *pdev);
	int (*suspend)(struct platform_device *pdev, u32 state);
	int (*resume)(struct platform_device *pdev);
	struct device_driver driver;
	const struct platform_device_id *id_table;
	bool prevent_deferred_probe;
};

#define to_platform_driver(drv) container_of((drv), struct platform_driver, driver)

/* What platform_device_register_full makes a device from. */
struct platform_device_info {
	struct device *parent;
	struct fwnode_handle *fwnode;
	const char *name;
	int id;
	const struct resource *res;
	unsigned int num_res;
	const void *data;
	size_t size_data;
	u64 dma_mask;                           /* 0: none */
};

/*
 * A driver that board code may probe before the driver model is up;
 * class_str groups the drivers one early probe handles.  requested_id:
 * EARLY_PLATFORM_ID_UNSET until an option registers it, EARLY_PLATFORM_ID_ERROR
 * when the option's id did not parse, -1 for no id, else the id asked for.
 */
struct early_platform_driver {
	const char *class_str;
	struct platform_driver *pdrv;
	struct list_head list;                  /* next null: not listed yet */
	int requested_id;
	char *buffer;                           /* option text after the id, or none */
	int bufsize;
};

#define EARLY_PLATFORM_ID_UNSET (-2)
#define EARLY_PLATFORM_ID_ERROR (-3)

#ifdef __cplusplus
extern "C" {
#endif

extern struct device platform_bus;
extern struct bus_type platform_bus_type;

struct platform_device *platform_device_alloc(const char *name, int id);
[[nodiscard]] int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
						unsigned int num);
[[nodiscard]] int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
[[nodiscard]] int platform_device_add(struct platform_device *pdev);
[[nodiscard]] int platform_device_register(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
[[nodiscard]] int platform_add_devices(struct platform_device **devs, int num);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
int platform_get_irq(struct platform_device *dev, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name);
int platform_get_irq_byname(struct platform_device *dev, const char *name);

[[nodiscard]] int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
[[nodiscard]] int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
					  struct module *owner);
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *),
						 const struct resource *res, unsigned int n_res, const void *data,
						 size_t size, struct module *owner);

u64 dma_get_required_mask(void);
[[nodiscard]] int platform_bus_init(void);

[[nodiscard]] int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf);
void early_platform_add_devices(struct platform_device **devs, int num);
void early_platform_driver_register_all(const char *class_str);
int early_platform_driver_probe(const char *class_str, int nr_probe, int user_only);
void early_platform_cleanup(void);

#ifdef __cplusplus
}
#endif

#define platform_driver_register(drv) __platform_driver_register((drv), nullptr)
#define platform_driver_probe(drv, probe) __platform_driver_probe((drv), (probe), nullptr)

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	return dev_get_drvdata(&pdev->dev);
}

static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}

static inline struct platform_device *platform_device_register_simple(const char *name, int id,
								      const struct resource *res,
								      unsigned int num)
{
	struct platform_device_info info = {};
	info.name = name;
	info.id = id;
	info.res = res;
	info.num_res = num;
	return platform_device_register_full(&info);
}

/*
 * An early driver of a class: registers itself when the boot option named
 * by the class string is given (with its text) or when board code asks
 * for every early driver of the class.
 */
#define early_platform_init(class_string, platdrv) early_platform_init_buffer(class_string, platdrv, nullptr, 0)

#define early_platform_init_buffer(class_string, platdrv, buf, bufsiz)                 \
	static struct early_platform_driver early_driver_##platdrv = {                  \
		.class_str = class_string,                                              \
		.pdrv = &platdrv,                                                       \
		.list = {},                                                             \
		.requested_id = EARLY_PLATFORM_ID_UNSET,                                \
		.buffer = buf,                                                          \
		.bufsize = bufsiz,                                                      \
	};                                                                              \
	static int __init early_platform_driver_setup_func_##platdrv(char *buffer)      \
	{                                                                               \
		return early_platform_driver_register(&early_driver_##platdrv, buffer); \
	}                                                                               \
	early_param(class_string, early_platform_driver_setup_func_##platdrv)
