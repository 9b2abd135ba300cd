/*
 * Character devices: regions of device numbers handed to drivers, the
 * cdev record that serves a range of numbers, and the generic open of a
 * character-device inode, which finds the cdev of the inode's number and
 * hands the file to the cdev's operations.
 */
#pragma once

#include <vexor/kobject.h>
#include <vexor/list.h>
#include <vexor/types.h>

struct file;
struct file_operations;
struct inode;
struct module;

/* The most a dynamic major can be: dynamic majors are handed out from here down to 1. */
#define CHRDEV_MAJOR_HASH_SIZE 255

/*
 * A character device.  Key: (c) set before cdev_add, then constant;
 * (l) cdev_lock.  The kobject's release is cdev_default_release for a
 * record embedded in a driver's structure (cdev_init) and
 * cdev_dynamic_release, which also frees the record, for cdev_alloc's.
 */
struct cdev {
	struct kobject kobj;
	struct module *owner;			/* (c) pinned while a file of the device is open */
	const struct file_operations *ops;	/* (c) */
	struct list_head list;			/* (l) inodes connected to the device */
	dev_t dev;				/* (c) first number */
	unsigned int count;			/* (c) count of numbers */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Reserves [from, from + count), one region per major: 0 or a negative error (nothing kept). */
[[nodiscard]] int register_chrdev_region(dev_t from, unsigned int count, const char *name);
/* Reserves count minors from baseminor under a dynamic major, stored in *dev: 0 or a negative error. */
[[nodiscard]] int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
/* Releases the regions of exactly these bounds, per major. */
void unregister_chrdev_region(dev_t from, unsigned int count);
/* A region with a cdev of fops: the dynamic major when major is 0, else 0; or a negative error. */
[[nodiscard]] int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
				    const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

struct cdev *cdev_alloc(void);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
/* The /proc/devices lines ("%3d %s\n") of the majors in one hash bucket. */
struct seq_file;
void chrdev_show(struct seq_file *f, unsigned int offset);
/* Makes the device answer for [dev, dev + count): 0 or the map's error. */
[[nodiscard]] int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
/* Takes the device out of the map and drops the reference of cdev_alloc or cdev_init. */
void cdev_del(struct cdev *cdev);
/* A reference on the device and its owner module, or null when either is going away. */
struct kobject *cdev_get(struct cdev *p);
void cdev_put(struct cdev *p);

/* The open of def_chr_fops: connects the inode to its device and hands over to its operations. */
int chrdev_open(struct inode *inode, struct file *filp);
/* An inode going away leaves its device's list. */
void cd_forget(struct inode *inode);

extern const struct file_operations def_chr_fops;

#ifdef __cplusplus
}
#endif
