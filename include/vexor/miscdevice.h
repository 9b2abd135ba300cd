/*
 * Misc devices: small drivers that need one node each share character
 * major 10.  A driver fills a miscdev record and registers it; it gets
 * its minor (its own, or a dynamic one below 64), a class device in the
 * class "misc" (and so its node), a line in /proc/misc, and the opens of
 * its node.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/types.h>

#define MISC_MAJOR		10
/* Asks misc_register for a dynamic minor. */
#define MISC_DYNAMIC_MINOR	255
#define HWRNG_MINOR		183
#define AUTOFS_MINOR		235
#define LOOP_CTRL_MINOR		237

struct device;
struct file_operations;
struct attribute_group;

/*
 * Filled by the driver; list and this_device are the registration's.
 * Registration and deregistration are serialised by the misc layer's
 * mutex, which is also held across the driver's open: an open must not
 * register or deregister misc devices.
 */
struct miscdev {
	int minor;				/* MISC_DYNAMIC_MINOR: give one */
	const char *name;			/* class-device name, node name by default */
	const struct file_operations *fops;	/* installed in the file at open */
	struct list_head list;			/* empty while unregistered */
	struct device *parent;			/* may be none */
	struct device *this_device;
	const struct attribute_group **groups;	/* may be none */
	const char *nodename;			/* node path below /dev, or none */
	umode_t mode;				/* node permission bits; 0: default */
};

#ifdef __cplusplus
extern "C" {
#endif

/* 0, -EBUSY (no dynamic minor left, or the minor is taken) or the class device's error. */
[[nodiscard]] int misc_register(struct miscdev *misc);
/* 0, or -EINVAL with a warning for a record that is not registered. */
int misc_deregister(struct miscdev *misc);

#ifdef __cplusplus
}
#endif
