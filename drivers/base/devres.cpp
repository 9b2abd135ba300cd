/*
 * Managed device resources: records tied to a device and released in
 * reverse order of acquisition when the driver lets go of the device.
 * Header and caller's data share one block; callers only ever hold the
 * data, which starts 16 bytes in.
 * FIXME: resource groups come with driver binding, their first user.
 */
#include <vexor/device.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/slab.h>

namespace {

struct devres {
	struct list_head entry;         /* on the device's list; unlinked: points to itself */
	dr_release_t release;
	unsigned long pad;
	alignas(8) unsigned long long data[];
};
static_assert(offsetof(devres, data) == 16, "data starts 16 bytes into the record");

devres *to_devres(void *res)
{
	return container_of(static_cast<unsigned long long *>(res), devres, data[0]);
}

/* Called with dev->devres_lock held.  Newest first: recent resources are found soonest. */
devres *__find_devres(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	devres *dr;
	list_for_each_entry_reverse(dr, &dev->devres_head, entry) {
		if (dr->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

} // namespace

void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp)
{
	auto *dr = static_cast<devres *>(kmalloc(sizeof(devres) + size, gfp | __GFP_ZERO));
	if (unlikely(!dr))
		return nullptr;
	INIT_LIST_HEAD(&dr->entry);
	dr->release = release;
	return dr->data;
}

void devres_free(void *res)
{
	if (!res)
		return;
	devres *dr = to_devres(res);
	BUG_ON(!list_empty(&dr->entry));
	kfree(dr);
}

void devres_add(struct device *dev, void *res)
{
	devres *dr = to_devres(res);
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	BUG_ON(!list_empty(&dr->entry));
	list_add_tail(&dr->entry, &dev->devres_head);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	devres *dr = __find_devres(dev, release, match, match_data);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	devres *dr = __find_devres(dev, release, match, match_data);
	if (dr)
		list_del_init(&dr->entry);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (unlikely(!res))
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (unlikely(!res))
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}

int devres_release_all(struct device *dev)
{
	unsigned long flags;
	LIST_HEAD(todo);
	int cnt = 0;

	/* A list never initialised is all zeroes. */
	if (WARN_ON(dev->devres_head.next == nullptr))
		return -ENODEV;

	spin_lock_irqsave(&dev->devres_lock, flags);
	list_splice_init(&dev->devres_head, &todo);
	spin_unlock_irqrestore(&dev->devres_lock, flags);

	/* Release functions may sleep: they run with the lock dropped, newest first. */
	while (!list_empty(&todo)) {
		devres *dr = list_last_entry(&todo, devres, entry);
		list_del_init(&dr->entry);
		dr->release(dev, dr->data);
		kfree(dr);
		cnt++;
	}
	return cnt;
}
