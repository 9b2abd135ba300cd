/*
 * Driver-model device record, with the parts the memory allocators and
 * drivers need so far: the name, the DMA masks and operations, the list of
 * DMA pools, the managed resources, and the attribute files of the device.
 * FIXME: the least record; the reference-counted object, buses, drivers
 * and classes come with the driver model itself.  Until sysfs exists the
 * attribute files of a device are kept on the device, where the sysfs
 * directory of the device will find them.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/gfp.h>
#include <vexor/list.h>
#include <vexor/spinlock.h>
#include <vexor/sysfs.h>
#include <vexor/types.h>

struct device;
struct dma_map_ops;

/* Architecture part of a device: its DMA operations, or none for the platform default. */
struct dev_archdata {
	const struct dma_map_ops *dma_ops;
};

/* Locks: devres_lock (interrupts disabled) guards devres_head; the
 * attribute-file list is guarded by the driver core's file mutex. */
struct device {
	struct device *parent;
	const char *init_name;          /* the device's name */
	u64 *dma_mask;
	u64 coherent_dma_mask;
	struct list_head dma_pools;     /* guarded by the DMA pools' pools_lock */
	struct dev_archdata archdata;
	spinlock_t devres_lock;
	struct list_head devres_head;
	struct list_head attr_files;    /* attribute files made by device_create_file */
};

/* One attribute file of a device: show fills a page-sized buffer and returns
 * the byte count or an error; store consumes count bytes or returns an error. */
struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)

/* A managed resource's release function; it also names the resource's kind. */
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

#ifdef __cplusplus
extern "C" {
#endif

void device_initialize(struct device *dev);
const char *dev_name(const struct device *dev);
const char *dev_driver_string(const struct device *dev);

[[nodiscard]] int device_create_file(struct device *dev, struct device_attribute *attr);
void device_remove_file(struct device *dev, struct device_attribute *attr);
/* The device's attribute file of that name, or none. */
struct device_attribute *device_find_file(struct device *dev, const char *name);

void dev_printk(const char *level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void dev_err(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void dev_warn(const struct device *dev, const char *fmt, ...) __printf(2, 3);

void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
[[nodiscard]] int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
[[nodiscard]] int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release_all(struct device *dev);

#ifdef __cplusplus
}
#endif
