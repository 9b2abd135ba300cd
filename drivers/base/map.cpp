/*
 * Device-number maps: the object behind a device number, for the
 * character-device registry and the disks.  Ranges are kept in 255
 * buckets by major; each chain is sorted by increasing range size, so a
 * lookup tries the narrowest registered range that holds the number
 * first and falls back to ever wider ones, ending with the default record
 * that covers every number.  The owner's mutex guards the chains; get
 * runs with it released.
 */
#include <vexor/kobj_map.h>

#include <vexor/errno.h>
#include <vexor/kdev_t.h>
#include <vexor/mutex.h>
#include <vexor/slab.h>

struct kobj_map {
	struct probe {
		struct probe *next;
		dev_t dev;
		unsigned long range;
		struct module *owner;
		kobj_probe_t *get;
		int (*lock)(dev_t, void *);
		void *data;
	} *probes[255];
	struct mutex *lock;
};

namespace {

/* FIXME: loadable modules come with the module loader; until then every owner is built in and always pinned. */
bool try_pin(struct module *) { return true; }
void unpin(struct module *) {}

} // namespace

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module, kobj_probe_t *probe,
	     int (*lock)(dev_t, void *), void *data)
{
	unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	unsigned int index = MAJOR(dev);
	if (n > 255)
		n = 255;

	auto *p = static_cast<kobj_map::probe *>(kmalloc(n * sizeof(kobj_map::probe), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++) {
		p[i].owner = module;
		p[i].get = probe;
		p[i].lock = lock;
		p[i].dev = dev;
		p[i].range = range;
		p[i].data = data;
	}
	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		kobj_map::probe **s = &domain->probes[index % 255];
		/* Sorted by range; an equal range goes after the ones already there. */
		while (*s && (*s)->range <= range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	mutex_unlock(domain->lock);
	return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
	unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	unsigned int index = MAJOR(dev);
	kobj_map::probe *found = nullptr;
	if (n > 255)
		n = 255;

	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		for (kobj_map::probe **s = &domain->probes[index % 255]; *s; s = &(*s)->next) {
			kobj_map::probe *p = *s;
			if (p->dev == dev && p->range == range) {
				*s = p->next;
				if (!found)
					found = p;
				break;
			}
		}
	}
	mutex_unlock(domain->lock);
	kfree(found);
}

struct kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index)
{
	unsigned long best = ~0UL;

retry:
	mutex_lock(domain->lock);
	for (kobj_map::probe *p = domain->probes[MAJOR(dev) % 255]; p; p = p->next) {
		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		if (p->range - 1 >= best)
			break;
		if (!try_pin(p->owner))
			continue;
		struct module *owner = p->owner;
		kobj_probe_t *probe = p->get;
		void *data = p->data;
		best = p->range - 1;
		*index = dev - p->dev;
		if (p->lock && p->lock(dev, data) < 0) {
			unpin(owner);
			continue;
		}
		mutex_unlock(domain->lock);
		struct kobject *kobj = probe(dev, index, data);
		unpin(owner);
		if (kobj)
			return kobj;
		goto retry;
	}
	mutex_unlock(domain->lock);
	return nullptr;
}

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, struct mutex *lock)
{
	auto *p = static_cast<struct kobj_map *>(kzalloc(sizeof(struct kobj_map), GFP_KERNEL));
	auto *base = static_cast<kobj_map::probe *>(kzalloc(sizeof(kobj_map::probe), GFP_KERNEL));
	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ~0UL;
	base->get = base_probe;
	for (int i = 0; i < 255; i++)
		p->probes[i] = base;
	p->lock = lock;
	return p;
}
