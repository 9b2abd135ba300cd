/*
 * Device-number maps.  Each registered range gets one probe record per
 * major it touches, all made in one array so that kobj_unmap can free
 * them together; chains are sorted by increasing range so a walk meets
 * the narrowest match first.  The chains change and are walked only under
 * the owner's mutex; get runs with it released, lock with it held.
 */
#include <vexor/errno.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/kobj_map.h>
#include <vexor/mutex.h>
#include <vexor/slab.h>

extern "C" {
/* The module loader's pin, declared as it will declare it; null owners are built in. */
bool try_module_get(struct module *module);
void module_put(struct module *module);
}

namespace {

constexpr unsigned int BUCKETS = 255;

struct probe {
	struct probe *next;
	dev_t dev;
	unsigned long range;
	struct module *owner;
	kobj_probe_t *get;
	kobj_lock_t *lock;
	void *data;
};

bool pin(struct module *owner) { return !owner || try_module_get(owner); }

void unpin(struct module *owner)
{
	if (owner)
		module_put(owner);
}

/* The count of majors [dev, dev + range) touches, at most all the buckets. */
unsigned int majors_of(dev_t dev, unsigned long range)
{
	unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	return n > BUCKETS ? BUCKETS : n;
}

} // namespace

/* Key: (lock) the owner's mutex. */
struct kobj_map {
	struct probe *probes[BUCKETS];	/* (lock) */
	struct mutex *lock;
};

extern "C" {

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, struct module *module,
	     kobj_probe_t *probe, kobj_lock_t *lock, void *data)
{
	unsigned int n = majors_of(dev, range);
	unsigned int index = MAJOR(dev);
	struct probe *p = static_cast<struct probe *>(kmalloc(sizeof(struct probe) * n, GFP_KERNEL));

	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++) {
		p[i].next = nullptr;
		p[i].owner = module;
		p[i].get = probe;
		p[i].lock = lock;
		p[i].dev = dev;
		p[i].range = range;
		p[i].data = data;
	}
	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++, p++) {
		struct probe **s = &domain->probes[(index + i) % BUCKETS];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		/* Equal ranges go after the ones already there. */
		while (*s && (*s)->range == range)
			s = &(*s)->next;
		p->next = *s;
		*s = p;
	}
	mutex_unlock(domain->lock);
	return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range)
{
	unsigned int n = majors_of(dev, range);
	unsigned int index = MAJOR(dev);
	struct probe *found = nullptr;

	mutex_lock(domain->lock);
	for (unsigned int i = 0; i < n; i++) {
		for (struct probe **s = &domain->probes[(index + i) % BUCKETS]; *s; s = &(*s)->next) {
			struct probe *p = *s;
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
	for (struct probe *p = domain->probes[MAJOR(dev) % BUCKETS]; p; p = p->next) {
		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		if (p->range - 1 >= best)
			break;
		if (!pin(p->owner))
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
		/* The object holds its own references now; the owner's pin was for the call only. */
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
	struct kobj_map *p = static_cast<struct kobj_map *>(kzalloc(sizeof(struct kobj_map), GFP_KERNEL));
	struct probe *base = static_cast<struct probe *>(kzalloc(sizeof(struct probe), GFP_KERNEL));

	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	base->dev = 1;
	base->range = ~0UL;
	base->get = base_probe;
	for (unsigned int i = 0; i < BUCKETS; i++)
		p->probes[i] = base;
	p->lock = lock;
	return p;
}

} // extern "C"
