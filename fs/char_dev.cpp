/*
 * Character-device regions and the cdev map.  Regions live in 255 chains
 * (major modulo 255) sorted by major and first minor under chrdevs_lock,
 * which also guards the device map.  An inode is connected to the cdev of
 * its number at its first open and stays connected until the inode goes
 * or the cdev is released; cdev_lock guards those connections.  A cdev is
 * held by every open file of it, and its owner module with it.
 */
#include <vexor/cdev.h>
#include <vexor/seq_file.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/kobj_map.h>
#include <vexor/kref.h>
#include <vexor/mutex.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>

extern "C" {
/* The module loader's pin and request, declared as the loader will declare them. */
bool try_module_get(struct module *module);
void module_put(struct module *module);
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
}

namespace {

constexpr unsigned int NAME_LEN = 64;

/* One reserved range within one major.  Key: (r) chrdevs_lock. */
struct char_device_struct {
	struct char_device_struct *next;	/* (r) */
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[NAME_LEN];
	struct cdev *cdev;			/* made by __register_chrdev, else null */
};

DEFINE_MUTEX(chrdevs_lock);
struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];	/* (r) */

DEFINE_SPINLOCK(cdev_lock);
struct kobj_map *cdev_map;

inline unsigned int major_to_index(unsigned int major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

bool pin(struct module *owner) { return !owner || try_module_get(owner); }

void unpin(struct module *owner)
{
	if (owner)
		module_put(owner);
}

struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
						    const char *name)
{
	auto *cd = static_cast<struct char_device_struct *>(kzalloc(sizeof(struct char_device_struct), GFP_KERNEL));
	if (!cd)
		return static_cast<struct char_device_struct *>(ERR_PTR(-ENOMEM));

	mutex_lock(&chrdevs_lock);
	if (major == 0) {
		for (unsigned int i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--) {
			if (!chrdevs[i]) {
				major = i;
				break;
			}
		}
		if (major == 0) {
			mutex_unlock(&chrdevs_lock);
			kfree(cd);
			return static_cast<struct char_device_struct *>(ERR_PTR(-EBUSY));
		}
	}

	cd->major = major;
	cd->baseminor = baseminor;
	cd->minorct = minorct;
	strlcpy(cd->name, name, sizeof(cd->name));

	unsigned int i = major_to_index(major);
	struct char_device_struct **cp;
	for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next) {
		if ((*cp)->major > major)
			break;
		if ((*cp)->major == major &&
		    ((*cp)->baseminor >= baseminor || (*cp)->baseminor + (*cp)->minorct > baseminor))
			break;
	}

	/*
	 * Any registered range of this major that shares a minor with the new
	 * one: the sorted walk stops at the first candidate, but a wide new
	 * range can also cover records further along, so test them all.
	 */
	unsigned int new_min = baseminor, new_max = baseminor + minorct - 1;
	for (struct char_device_struct *c = chrdevs[i]; c; c = c->next) {
		if (c->major != major)
			continue;
		unsigned int old_min = c->baseminor, old_max = c->baseminor + c->minorct - 1;
		if (new_min <= old_max && old_min <= new_max) {
			mutex_unlock(&chrdevs_lock);
			kfree(cd);
			return static_cast<struct char_device_struct *>(ERR_PTR(-EBUSY));
		}
	}

	cd->next = *cp;
	*cp = cd;
	mutex_unlock(&chrdevs_lock);
	return cd;
}

struct char_device_struct *__unregister_chrdev_region(unsigned int major, unsigned int baseminor, int minorct)
{
	struct char_device_struct *cd = nullptr;
	unsigned int i = major_to_index(major);

	mutex_lock(&chrdevs_lock);
	for (struct char_device_struct **cp = &chrdevs[i]; *cp; cp = &(*cp)->next) {
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct) {
			cd = *cp;
			*cp = cd->next;
			break;
		}
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
}

/* Disconnects every inode still on the device's list. */
void cdev_purge(struct cdev *cdev)
{
	spin_lock(&cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
		list_del_init(&inode->i_devices);
		inode->i_special = nullptr;
	}
	spin_unlock(&cdev_lock);
}

void cdev_default_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kobject_put(parent);
}

void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;

	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

constexpr struct kobj_type ktype_cdev_default = {
	.release = cdev_default_release,
};

constexpr struct kobj_type ktype_cdev_dynamic = {
	.release = cdev_dynamic_release,
};

struct kobject *exact_match(dev_t, int *, void *data)
{
	return &static_cast<struct cdev *>(data)->kobj;
}

int exact_lock(dev_t, void *data)
{
	return cdev_get(static_cast<struct cdev *>(data)) ? 0 : -1;
}

/* Numbers nobody serves: ask for a module that may, and let the map look once more. */
struct kobject *base_probe(dev_t dev, int *, void *)
{
	if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		/* An old-style module that answers for the whole major. */
		(void)__request_module(true, "char-major-%d", MAJOR(dev));
	return nullptr;
}

int chrdev_init(void)
{
	cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
	if (!cdev_map)
		panic("chrdev_init: no memory for the character-device map\n");
	return 0;
}

} // namespace

core_initcall(chrdev_init);

extern "C" {

int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
	dev_t to = from + count;
	dev_t n, next;

	for (n = from; n < to; n = next) {
		next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		struct char_device_struct *cd = __register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
		if (IS_ERR(cd)) {
			to = n;
			for (n = from; n < to; n = next) {
				next = MKDEV(MAJOR(n) + 1, 0);
				kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
			}
			return PTR_ERR(cd);
		}
	}
	return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, count, name);
	if (IS_ERR(cd))
		return PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

void unregister_chrdev_region(dev_t from, unsigned int count)
{
	dev_t to = from + count;
	dev_t n, next;

	for (n = from; n < to; n = next) {
		next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
	}
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops)
{
	struct char_device_struct *cd = __register_chrdev_region(major, baseminor, count, name);
	if (IS_ERR(cd))
		return PTR_ERR(cd);

	int err = -ENOMEM;
	struct cdev *cdev = cdev_alloc();
	if (!cdev)
		goto out2;
	cdev->owner = fops->owner;
	cdev->ops = fops;
	err = kobject_set_name(&cdev->kobj, "%s", name);
	if (err)
		goto out;
	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;
	cd->cdev = cdev;
	return major ? 0 : cd->major;
out:
	kobject_put(&cdev->kobj);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, count));
	return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *)
{
	struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, count);
	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}

struct cdev *cdev_alloc(void)
{
	struct cdev *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}

int cdev_add(struct cdev *p, dev_t dev, unsigned int count)
{
	p->dev = dev;
	p->count = count;
	int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
	if (error)
		return error;
	kobject_get(p->kobj.parent);
	return 0;
}

void cdev_del(struct cdev *p)
{
	kobj_unmap(cdev_map, p->dev, p->count);
	kobject_put(&p->kobj);
}

struct kobject *cdev_get(struct cdev *p)
{
	struct module *owner = p->owner;

	if (!pin(owner))
		return nullptr;
	if (!kref_get_unless_zero(&p->kobj.refcount)) {
		unpin(owner);
		return nullptr;
	}
	return &p->kobj;
}

void cdev_put(struct cdev *p)
{
	if (p) {
		struct module *owner = p->owner;
		kobject_put(&p->kobj);
		unpin(owner);
	}
}

int chrdev_open(struct inode *inode, struct file *filp)
{
	struct cdev *p;
	struct cdev *new_cdev = nullptr;
	int ret = 0;

	spin_lock(&cdev_lock);
	p = static_cast<struct cdev *>(inode->i_special);
	if (!p) {
		spin_unlock(&cdev_lock);
		int idx;
		struct kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
		if (!kobj)
			return -ENXIO;
		new_cdev = container_of(kobj, struct cdev, kobj);
		spin_lock(&cdev_lock);
		/* Another open may have connected the inode meanwhile. */
		p = static_cast<struct cdev *>(inode->i_special);
		if (!p) {
			inode->i_special = p = new_cdev;
			list_add(&inode->i_devices, &p->list);
			new_cdev = nullptr;
		} else if (!cdev_get(p)) {
			ret = -ENXIO;
		}
	} else if (!cdev_get(p)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_lock);
	cdev_put(new_cdev);
	if (ret)
		return ret;

	const struct file_operations *fops = p->ops;
	if (!fops || !pin(fops->owner)) {
		cdev_put(p);
		return -ENXIO;
	}
	/* The open file holds the new table's owner from here; the old table's is given back. */
	const struct file_operations *old = filp->f_op;
	filp->f_op = fops;
	if (old)
		unpin(old->owner);
	if (filp->f_op->open) {
		ret = filp->f_op->open(inode, filp);
		if (ret) {
			cdev_put(p);
			return ret;
		}
	}
	return 0;
}

void cd_forget(struct inode *inode)
{
	spin_lock(&cdev_lock);
	list_del_init(&inode->i_devices);
	inode->i_special = nullptr;
	spin_unlock(&cdev_lock);
}

const struct file_operations def_chr_fops = {
	.llseek = noop_llseek,
	.open = chrdev_open,
};

} // extern "C"

extern "C" void chrdev_show(struct seq_file *f, unsigned int offset)
{
	if (offset >= CHRDEV_MAJOR_HASH_SIZE)
		return;
	mutex_lock(&chrdevs_lock);
	for (struct char_device_struct *cd = chrdevs[offset]; cd; cd = cd->next)
		seq_printf(f, "%3d %s\n", cd->major, cd->name);
	mutex_unlock(&chrdevs_lock);
}
