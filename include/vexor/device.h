/*
 * The driver model: devices, buses, drivers and the binding between them.
 * A device is a reference-counted record whose kobject is its directory
 * under /sys/devices; a bus groups devices and drivers under /sys/bus and
 * decides which pairs match; binding records the pair in lists and links.
 * Managed resources tie allocations to a device and are released, newest
 * first, when its driver lets go of it.
 *
 * Locks: a device's mutex is held around probe, remove and binding
 * changes (a parent's before its child's); devres_lock (interrupts off)
 * guards devres_head; a bus's subsys mutex guards its interfaces; the
 * device and driver lists are klists with their own spin locks.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/gfp.h>
#include <vexor/klist.h>
#include <vexor/kobject.h>
#include <vexor/list.h>
#include <vexor/mutex.h>
#include <vexor/notifier.h>
#include <vexor/spinlock.h>
#include <vexor/sysfs.h>
#include <vexor/types.h>
#include <vexor/uidgid.h>

#include <stdarg.h>

struct device;
struct device_driver;
struct device_private;
struct driver_private;
struct subsys_private;
struct device_class;
struct dma_map_ops;
struct dev_pm_ops;
struct dev_pm_domain;
struct module;
struct fwnode_handle;
struct lock_class_key;
struct class_attribute;

/* Architecture part of a device: its DMA operations, or none for the platform default. */
struct dev_archdata {
	const struct dma_map_ops *dma_ops;
};

/* Power-management state of a device.  Only the part device_initialize sets is here so far. */
struct dev_pm_info {
	unsigned int early_init : 1;    /* power_lock and qos set up */
	spinlock_t lock;
	void *qos;
};

/* One attribute file of a device: show fills a page-sized buffer and returns
 * the byte count or an error; store consumes count bytes or returns an error. */
struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

/* A device attribute with the variable its typed show and store work on. */
struct dev_ext_attribute {
	struct device_attribute attr;
	void *var;
};

#define DEVICE_ATTR(_name, _mode, _show, _store) struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)

/* The kind of a device within its bus or class.  Every slot is optional. */
struct device_type {
	const char *name;                               /* DEVTYPE of its uevents */
	const struct attribute_group **groups;
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(struct device *dev, unsigned short *mode, kuid_t *uid, kgid_t *gid);
	void (*release)(struct device *dev);
	const struct dev_pm_ops *pm;
};

/*
 * The record of every device.  parent, bus and class are set before
 * device_add and stay; driver and driver_data change under the device's
 * mutex.  Locks: (m) mutex, (r) devres_lock.
 */
struct device {
	struct device *parent;
	struct device_private *p;
	struct kobject kobj;
	const char *init_name;                  /* copied into the kobject name by device_add */
	const struct device_type *type;
	struct mutex mutex;
	struct bus_type *bus;
	struct device_driver *driver;           /* (m) */
	void *platform_data;
	void *driver_data;                      /* (m) */
	struct dev_pm_info power;
	struct dev_pm_domain *pm_domain;
	u64 *dma_mask;
	u64 coherent_dma_mask;
	unsigned long dma_pfn_offset;
	void *dma_parms;
	struct list_head dma_pools;             /* guarded by the DMA pools' pools_lock */
	void *dma_mem;
	struct dev_archdata archdata;
	void *of_node;                          /* never set here */
	struct fwnode_handle *fwnode;
	dev_t devt;                             /* 0: no device number */
	u32 id;                                 /* instance number for the bus's name pattern */
	spinlock_t devres_lock;
	struct list_head devres_head;           /* (r) */
	struct klist_node knode_class;
	struct device_class *class_;
	const struct attribute_group **groups;
	void (*release)(struct device *dev);
	void *iommu_group;                      /* never set here */
	unsigned int offline_disabled : 1;
	unsigned int offline : 1;
};

/* The driver core's private part of a device, made by device_add. */
struct device_private {
	struct klist klist_children;
	struct klist_node knode_parent;
	struct klist_node knode_driver;
	struct klist_node knode_bus;
	struct list_head deferred_probe;        /* (deferred_probe_mutex) */
	struct device *device;
};

/*
 * A device class: /sys/class/<name> with a link per member.  Every slot
 * but the name is optional.  p (the class directory, its member list,
 * interfaces and glue directories, guarded by p->mutex where they change)
 * is made by __class_register.  class_release runs when the last
 * reference to the class directory goes; dev_release releases members
 * that have neither their own release nor their type's.
 */
struct device_class {
	const char *name;
	struct module *owner;
	struct class_attribute *class_attrs;    /* ends in an entry with a null name */
	const struct attribute_group **dev_groups;
	struct kobject *dev_kobj;               /* its device-number directory; /sys/dev/char when unset */
	int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(struct device *dev, unsigned short *mode);
	void (*class_release)(struct device_class *cls);
	void (*dev_release)(struct device *dev);
	int (*suspend)(struct device *dev, u32 state);
	int (*resume)(struct device *dev);
	const struct kobj_ns_type_operations *ns_type;
	const void *(*namespace_)(struct device *dev);
	const struct dev_pm_ops *pm;
	struct subsys_private *p;
};

/* A class attribute file: show fills one page; a missing callback reads or writes as -EIO. */
struct class_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device_class *cls, struct class_attribute *attr, char *buf);
	ssize_t (*store)(struct device_class *cls, struct class_attribute *attr, const char *buf, size_t count);
};

/* A class attribute that reads as a constant string. */
struct class_attribute_string {
	struct class_attribute attr;
	const char *str;
};

/* A directory under /sys/class that holds only links. */
struct class_compat {
	struct kobject *kobj;
};

/* Walks a class's members, optionally of one type only; each step holds a reference on the current one. */
struct class_dev_iter {
	struct klist_iter ki;
	const struct device_type *type;
};

/* A class interface: told of every device that joins or leaves its class. */
struct class_interface {
	struct list_head node;
	struct device_class *class_;
	int (*add_dev)(struct device *dev, struct class_interface *intf);
	void (*remove_dev)(struct device *dev, struct class_interface *intf);
};

/*
 * A bus.  All callbacks are optional; a bus without match matches every
 * pair, and its probe, remove and shutdown replace the driver's.  They
 * are called with the device's mutex held and may sleep.
 */
struct bus_type {
	const char *name;
	const char *dev_name;                   /* pattern for unnamed devices: "%s%u" of it and the id */
	struct device *dev_root;
	struct device_attribute *dev_attrs;     /* ends in an entry with a null name */
	const struct attribute_group **bus_groups;
	const struct attribute_group **dev_groups;
	const struct attribute_group **drv_groups;
	int (*match)(struct device *dev, struct device_driver *drv);
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*online)(struct device *dev);
	int (*offline)(struct device *dev);
	int (*suspend)(struct device *dev, u32 state);
	int (*resume)(struct device *dev);
	const struct dev_pm_ops *pm;
	const void *iommu_ops;                  /* never set here */
	struct subsys_private *p;
};

/* Bus notifier events, passed with the device. */
enum {
	BUS_NOTIFY_ADD_DEVICE = 1,
	BUS_NOTIFY_DEL_DEVICE = 2,
	BUS_NOTIFY_REMOVED_DEVICE = 3,
	BUS_NOTIFY_BIND_DRIVER = 4,
	BUS_NOTIFY_BOUND_DRIVER = 5,
	BUS_NOTIFY_UNBIND_DRIVER = 6,
	BUS_NOTIFY_UNBOUND_DRIVER = 7,
};

/* The private part of a registered bus (or class). */
struct subsys_private {
	struct kset subsys;
	struct kset *devices_kset;
	struct list_head interfaces;            /* (mutex) */
	struct mutex mutex;
	struct kset *drivers_kset;
	struct klist klist_devices;
	struct klist klist_drivers;
	struct blocking_notifier_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	struct bus_type *bus;
	struct kset glue_dirs;
	struct device_class *class_;
};

struct subsys_interface {
	const char *name;
	struct bus_type *subsys;
	struct list_head node;
	int (*add_dev)(struct device *dev, struct subsys_interface *sif);
	void (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};

struct subsys_dev_iter {
	struct klist_iter ki;
	const struct device_type *type;
};

struct bus_attribute {
	struct attribute attr;
	ssize_t (*show)(struct bus_type *bus, char *buf);
	ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};

enum probe_type {
	PROBE_DEFAULT_STRATEGY = 0,
	PROBE_PREFER_ASYNCHRONOUS = 1,
	PROBE_FORCE_SYNCHRONOUS = 2,
};

/*
 * A driver.  probe returns 0 to take the device, -EPROBE_DEFER to be
 * tried again after another binding, -ENODEV or -ENXIO to decline
 * quietly, another error on failure.  Called with the device's mutex held.
 */
struct device_driver {
	const char *name;
	struct bus_type *bus;
	struct module *owner;
	const char *mod_name;                   /* built-in module name, or none */
	bool suppress_bind_attrs;
	enum probe_type probe_type;
	const void *of_match_table;             /* never set here */
	const void *acpi_match_table;           /* never set here */
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, u32 state);
	int (*resume)(struct device *dev);
	const struct attribute_group **groups;
	const struct dev_pm_ops *pm;
	struct driver_private *p;
};

struct driver_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device_driver *driver, char *buf);
	ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};

/* Where device_move puts a device in the power-management order. */
enum dpm_order {
	DPM_ORDER_NONE = 0,
	DPM_ORDER_DEV_AFTER_PARENT = 1,
	DPM_ORDER_PARENT_BEFORE_DEV = 2,
	DPM_ORDER_DEV_LAST = 3,
};

/* A managed resource's release function; it also names the resource's kind. */
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

#ifdef __cplusplus
extern "C" {
#endif

extern struct kset *devices_kset;
extern struct kobject *dev_kobj;
extern struct kobject *sysfs_dev_block_kobj;
extern struct kobject *sysfs_dev_char_kobj;
extern struct kset *bus_kset;
extern struct kset *system_kset;
extern long sysfs_deprecated;
/* The block class, once the disk code has made it; placement rules single it out. */
extern struct device_class *block_class_ptr;
/* The partition type, once the disk code has made it. */
extern const struct device_type *part_type_ptr;

void device_initialize(struct device *dev);
[[nodiscard]] int dev_set_name(struct device *dev, const char *fmt, ...) __printf(2, 3);
[[nodiscard]] int device_add(struct device *dev);
[[nodiscard]] int device_register(struct device *dev);
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data));
const char *dev_driver_string(const struct device *dev);
int device_is_registered(struct device *dev);

[[nodiscard]] int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
[[nodiscard]] int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
[[nodiscard]] int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
/* The device's attribute file of that name, or none. */
struct device_attribute *device_find_file(struct device *dev, const char *name);

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size);

[[nodiscard]] int devices_init(void);
[[nodiscard]] int buses_init(void);
void driver_init(void);

int dev_uevent(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env);
const char *device_get_devnode(struct device *dev, unsigned short *mode, kuid_t *uid, kgid_t *gid, const char **tmp);

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args) __printf(3, 0);
int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void dev_printk(const char *level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void dev_emerg(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_alert(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_crit(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_err(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_warn(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_notice(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_info(const struct device *dev, const char *fmt, ...) __printf(2, 3);
#define dev_info _dev_info

/* Buses. */
[[nodiscard]] int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
struct bus_type *bus_get(struct bus_type *bus);
void bus_put(struct bus_type *bus);
[[nodiscard]] int bus_create_file(struct bus_type *bus, const struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, const struct bus_attribute *attr);
int bus_register_notifier(struct bus_type *bus, struct notifier *nb);
int bus_unregister_notifier(struct bus_type *bus, struct notifier *nb);
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *dev, void *data));
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data));
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *dev, void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name);
struct device *subsys_find_device_by_id(struct bus_type *bus, unsigned int id, struct device *hint);
void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys, struct device *start,
			  const struct device_type *type);
struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter);
void subsys_dev_iter_exit(struct subsys_dev_iter *iter);
[[nodiscard]] int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);
int bus_rescan_devices(struct bus_type *bus);
int device_reprobe(struct device *dev);
struct kset *bus_get_kset(struct bus_type *bus);
struct klist *bus_get_device_klist(struct bus_type *bus);
void bus_sort_breadthfirst(struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b));
[[nodiscard]] int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups);
[[nodiscard]] int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups);

/* Drivers and binding. */
[[nodiscard]] int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, struct bus_type *bus);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *data));
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				  int (*match)(struct device *dev, void *data));
[[nodiscard]] int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr);
int driver_attach(struct device_driver *drv);
int device_attach(struct device *dev);
void device_initial_probe(struct device *dev);
int device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
int driver_probe_device(struct device_driver *drv, struct device *dev);
void driver_detach(struct device_driver *drv);
bool driver_allows_async_probing(struct device_driver *drv);
void driver_deferred_probe_del(struct device *dev);
void driver_deferred_probe_trigger(void);
void wait_for_device_probe(void);
int driver_probe_done(void);

static inline const char *dev_name(const struct device *dev)
{
	/* Before device_add names it, a device answers with its initial name. */
	if (dev->init_name)
		return dev->init_name;
	return dev->kobj.name ? dev->kobj.name : "";
}

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline void device_lock(struct device *dev) __acquires(dev->mutex) { mutex_lock(&dev->mutex); }
static inline void device_unlock(struct device *dev) __releases(dev->mutex) { mutex_unlock(&dev->mutex); }

/* Classes. */
[[nodiscard]] int classes_init(void);
[[nodiscard]] int __class_register(struct device_class *cls, struct lock_class_key *key);
void class_unregister(struct device_class *cls);
struct device_class *__class_create(struct module *owner, const char *name, struct lock_class_key *key);
void class_destroy(struct device_class *cls);
[[nodiscard]] int class_create_file_ns(struct device_class *cls, const struct class_attribute *attr, const void *ns);
void class_remove_file_ns(struct device_class *cls, const struct class_attribute *attr, const void *ns);
void class_dev_iter_init(struct class_dev_iter *iter, struct device_class *cls, struct device *start,
			 const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);
int class_for_each_device(struct device_class *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data));
struct device *class_find_device(struct device_class *cls, struct device *start, const void *data,
				 int (*match)(struct device *dev, const void *data));
/* The member with that device number, with a reference taken, or none. */
struct device *class_find_device_by_devt(struct device_class *cls, dev_t devt);
[[nodiscard]] int class_interface_register(struct class_interface *class_intf);
void class_interface_unregister(struct class_interface *class_intf);
ssize_t show_class_attr_string(struct device_class *cls, struct class_attribute *attr, char *buf);
struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
[[nodiscard]] int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link);

/* Class devices made and destroyed in one call, and the maintenance of registered devices. */
struct device *device_create_vargs(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
				   const char *fmt, va_list vargs) __printf(5, 0);
struct device *device_create(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...) __printf(5, 6);
struct device *device_create_with_groups(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
					 const struct attribute_group **groups, const char *fmt, ...)
	__printf(6, 7);
void device_destroy(struct device_class *cls, dev_t devt);
struct device *__root_device_register(const char *name, struct module *owner);
void root_device_unregister(struct device *root);
[[nodiscard]] int device_rename(struct device *dev, const char *new_name);
[[nodiscard]] int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order);
int device_offline(struct device *dev);
int device_online(struct device *dev);
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
int lock_device_hotplug_sysfs(void);
void device_shutdown(void);
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);

/* CPU devices (/sys/devices/system/cpu) and containers. */
struct cpu_record {
	int node_id;
	int hotpluggable;
	struct device dev;
};

extern struct bus_type cpu_subsys;
extern struct bus_type container_subsys;

/* A device that groups others; offline asks it first. */
struct container_dev {
	struct device dev;
	int (*offline)(struct container_dev *cdev);
};

[[nodiscard]] int register_cpu(struct cpu_record *cpu, int num);
void unregister_cpu(struct cpu_record *cpu);
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
				 const char *fmt, ...) __printf(4, 5);
void cpu_dev_init(void);
void container_dev_init(void);

/* Managed resources. */
void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
[[nodiscard]] int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
[[nodiscard]] int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
			 void (*fn)(struct device *dev, void *res, void *data), void *data);
int devres_release_all(struct device *dev);
void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
void devres_remove_group(struct device *dev, void *id);
int devres_release_group(struct device *dev, void *id);
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
void devm_kfree(struct device *dev, void *p);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp);
char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap) __printf(3, 0);
char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...) __printf(3, 4);
unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(struct device *dev, unsigned long addr);
[[nodiscard]] int devm_add_action(struct device *dev, void (*action)(void *), void *data);
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);

static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
	return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}

static inline int class_create_file(struct device_class *cls, const struct class_attribute *attr)
{
	return class_create_file_ns(cls, attr, nullptr);
}

static inline void class_remove_file(struct device_class *cls, const struct class_attribute *attr)
{
	class_remove_file_ns(cls, attr, nullptr);
}

#define class_register(cls) __class_register((cls), nullptr)
#define class_create(owner, name) __class_create((owner), (name), nullptr)
#define root_device_register(name) __root_device_register((name), nullptr)

#ifdef __cplusplus
}

static inline struct device *kobj_to_dev(struct kobject *kobj)
{
	return container_of(kobj, struct device, kobj);
}
#endif
