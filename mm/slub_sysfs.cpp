/*
 * /sys/kernel/slab: one directory per cache with its geometry, counters,
 * debugging switches and tuning knobs as attribute files.  A cache that
 * may be merged into gets a directory named after its slot size and
 * flags, and every creator's name (its own included) is a link to it; a
 * cache that never merges uses its own name.  Caches and merges made
 * before the directory exists are registered by the initcall that makes
 * it.  The cache record is freed by the release of its kobject, so an
 * open attribute file keeps a destroyed cache's record alive.
 * Locks: registration and links run under slab_mutex; the attribute
 * routines run without it and take the node's list_lock to count.
 */
#include "slub.h"

#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/kernfs.h>
#include <vexor/kobject.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/sysfs.h>
#include <asm/page.h>

namespace {

/* A merge made before the directory existed; newest first. */
struct saved_alias {
	struct kmem_cache *s;
	const char *name;
	struct saved_alias *next;
};

struct kset *slab_kset;
struct saved_alias *alias_list; /* (slab_mutex) */

constexpr int ID_STR_LENGTH = 64;

/* Selector bits of show_slab_objects. */
constexpr unsigned long SO_ALL = 1;      /* every slab of the node */
constexpr unsigned long SO_PARTIAL = 2;  /* the node's partial slabs */
constexpr unsigned long SO_CPU = 4;      /* the CPUs' slabs */
constexpr unsigned long SO_OBJECTS = 8;  /* objects in use */
constexpr unsigned long SO_TOTAL = 16;   /* object capacity */

struct slab_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kmem_cache *s, char *buf);
	ssize_t (*store)(struct kmem_cache *s, const char *buf, size_t count);
};

inline struct kmem_cache *to_slab(struct kobject *kobj)
{
	return container_of(kobj, struct kmem_cache, kobj);
}

inline ssize_t done(size_t length)
{
	return static_cast<ssize_t>(length);
}

/* Removes a link of that name in the set; a directory of that name stays. */
void remove_alias_link(const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(slab_kset->kobj.dir_node, name);

	if (!kn)
		return;
	if (kernfs_type(kn) == KERNFS_LINK)
		kernfs_remove(kn);
	kernfs_put(kn);
}

ssize_t show_slab_objects(struct kmem_cache *s, char *buf, unsigned long flags)
{
	unsigned long total = 0;
	/* One entry per memory node; this machine has one. */
	unsigned long *nodes = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long), GFP_KERNEL));

	if (!nodes)
		return -ENOMEM;

	if (flags & SO_CPU) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
			struct page *page = __atomic_load_n(&c->page, __ATOMIC_RELAXED);
			unsigned long x;

			if (page) {
				if (flags & SO_TOTAL)
					x = page->objects;
				else if (flags & SO_OBJECTS)
					x = page->inuse;
				else
					x = 1;
				total += x;
				nodes[0] += x;
			}
			page = __atomic_load_n(&c->partial, __ATOMIC_RELAXED);
			if (page) {
				x = static_cast<unsigned long>(page->pages);
				total += x;
				nodes[0] += x;
			}
		}
	}

	struct kmem_cache_node *n = get_node(s);
	unsigned long x = 0;
	if (flags & SO_ALL) {
		if (flags & SO_TOTAL)
			x = static_cast<unsigned long>(atomic_read(&n->total_objects));
		else if (flags & SO_OBJECTS)
			x = static_cast<unsigned long>(atomic_read(&n->total_objects)) - count_partial(n, count_free);
		else
			x = static_cast<unsigned long>(atomic_read(&n->nr_slabs));
	} else if (flags & SO_PARTIAL) {
		if (flags & SO_TOTAL)
			x = count_partial(n, count_total);
		else if (flags & SO_OBJECTS)
			x = count_partial(n, count_inuse);
		else
			x = n->nr_partial;
	}
	total += x;
	nodes[0] += x;

	kfree(nodes);
	return sprintf(buf, "%lu\n", total);
}

bool any_slab_objects(struct kmem_cache *s)
{
	return atomic_read(&get_node(s)->total_objects) != 0;
}

/* The attributes. */

ssize_t slab_size_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%d\n", s->size);
}

ssize_t object_size_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%d\n", s->object_size);
}

ssize_t objs_per_slab_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%d\n", oo_objects(s->oo));
}

ssize_t order_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%d\n", oo_order(s->oo));
}

/* Only slabs made afterwards get the new order. */
ssize_t order_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned long order;
	int err = kstrtoul(buf, 10, &order);
	if (err)
		return err;
	if (order > static_cast<unsigned long>(slub_max_order) || order < static_cast<unsigned long>(slub_min_order))
		return -EINVAL;
	int old = oo_order(s->oo);
	if (!calculate_sizes(s, static_cast<int>(order))) {
		/* A slab of that order holds no object: keep the layout that works. */
		calculate_sizes(s, old);
		return -EINVAL;
	}
	return done(length);
}

ssize_t min_partial_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%lu\n", s->min_partial);
}

ssize_t min_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned long min;
	int err = kstrtoul(buf, 10, &min);
	if (err)
		return err;
	set_min_partial(s, min);
	return done(length);
}

ssize_t cpu_partial_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%u\n", static_cast<unsigned int>(s->cpu_partial));
}

ssize_t cpu_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
	unsigned long objects;
	int err = kstrtoul(buf, 10, &objects);
	if (err)
		return err;
	/* A debugged cache keeps no partial chains: its frees must all reach the node. */
	if (objects && kmem_cache_debug(s))
		return -EINVAL;
	s->cpu_partial = static_cast<int>(objects);
	flush_all(s);
	return done(length);
}

ssize_t objects_show(struct kmem_cache *s, char *buf)
{
	return show_slab_objects(s, buf, SO_ALL | SO_OBJECTS);
}

ssize_t objects_partial_show(struct kmem_cache *s, char *buf)
{
	return show_slab_objects(s, buf, SO_PARTIAL | SO_OBJECTS);
}

ssize_t partial_show(struct kmem_cache *s, char *buf)
{
	return show_slab_objects(s, buf, SO_PARTIAL);
}

ssize_t cpu_slabs_show(struct kmem_cache *s, char *buf)
{
	return show_slab_objects(s, buf, SO_CPU);
}

ssize_t total_objects_show(struct kmem_cache *s, char *buf)
{
	return show_slab_objects(s, buf, SO_ALL | SO_TOTAL);
}

ssize_t slabs_show(struct kmem_cache *s, char *buf)
{
	return show_slab_objects(s, buf, SO_ALL);
}

ssize_t ctor_show(struct kmem_cache *s, char *buf)
{
	if (!s->ctor)
		return 0;
	return sprintf(buf, "%pS\n", reinterpret_cast<void *>(s->ctor));
}

ssize_t aliases_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1);
}

ssize_t align_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%d\n", s->align);
}

ssize_t flag_show(struct kmem_cache *s, char *buf, unsigned long flag)
{
	return sprintf(buf, "%d\n", (s->flags & flag) ? 1 : 0);
}

void flag_set(struct kmem_cache *s, const char *buf, unsigned long flag)
{
	s->flags &= ~flag;
	if (buf[0] == '1')
		s->flags |= flag;
}

ssize_t hwcache_align_show(struct kmem_cache *s, char *buf)
{
	return flag_show(s, buf, SLAB_HWCACHE_ALIGN);
}

ssize_t reclaim_account_show(struct kmem_cache *s, char *buf)
{
	return flag_show(s, buf, SLAB_RECLAIM_ACCOUNT);
}

ssize_t reclaim_account_store(struct kmem_cache *s, const char *buf, size_t length)
{
	flag_set(s, buf, SLAB_RECLAIM_ACCOUNT);
	return done(length);
}

ssize_t destroy_by_rcu_show(struct kmem_cache *s, char *buf)
{
	return flag_show(s, buf, SLAB_DESTROY_BY_RCU);
}

ssize_t shrink_show(struct kmem_cache *, char *)
{
	return 0;
}

ssize_t shrink_store(struct kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	(void)kmem_cache_shrink(s);
	return done(length);
}

ssize_t reserved_show(struct kmem_cache *s, char *buf)
{
	return sprintf(buf, "%d\n", s->reserved);
}

ssize_t slabs_cpu_partial_show(struct kmem_cache *s, char *buf)
{
	int objects = 0, pages = 0;
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		struct page *page = __atomic_load_n(&per_cpu_ptr(s->cpu_slab, cpu)->partial, __ATOMIC_RELAXED);
		if (page) {
			pages += page->pages;
			objects += page->pobjects;
		}
	}
	int len = sprintf(buf, "%d(%d)", objects, pages);
	for_each_online_cpu(cpu) {
		struct page *page = __atomic_load_n(&per_cpu_ptr(s->cpu_slab, cpu)->partial, __ATOMIC_RELAXED);
		if (page && len < static_cast<int>(PAGE_SIZE) - 20)
			len += sprintf(buf + len, " C%d=%d(%d)", static_cast<int>(cpu), page->pobjects, page->pages);
	}
	return len + sprintf(buf + len, "\n");
}

ssize_t sanity_checks_show(struct kmem_cache *s, char *buf)
{
	return flag_show(s, buf, SLAB_SANITY_CHECKS);
}

ssize_t sanity_checks_store(struct kmem_cache *s, const char *buf, size_t length)
{
	flag_set(s, buf, SLAB_SANITY_CHECKS);
	return done(length);
}

ssize_t trace_show(struct kmem_cache *s, char *buf)
{
	return flag_show(s, buf, SLAB_TRACE);
}

/* Tracing one creator's objects would trace every merged creator's too. */
ssize_t trace_store(struct kmem_cache *s, const char *buf, size_t length)
{
	if (s->refcount > 1)
		return -EINVAL;
	flag_set(s, buf, SLAB_TRACE);
	return done(length);
}

/* The layout changes: only a cache without slabs may change it. */
ssize_t layout_flag_store(struct kmem_cache *s, const char *buf, size_t length, unsigned long flag)
{
	if (any_slab_objects(s))
		return -EBUSY;
	flag_set(s, buf, flag);
	calculate_sizes(s, -1);
	return done(length);
}

ssize_t red_zone_show(struct kmem_cache *s, char *buf)
{
	return flag_show(s, buf, SLAB_RED_ZONE);
}

ssize_t red_zone_store(struct kmem_cache *s, const char *buf, size_t length)
{
	return layout_flag_store(s, buf, length, SLAB_RED_ZONE);
}

ssize_t poison_show(struct kmem_cache *s, char *buf)
{
	return flag_show(s, buf, SLAB_POISON);
}

ssize_t poison_store(struct kmem_cache *s, const char *buf, size_t length)
{
	return layout_flag_store(s, buf, length, SLAB_POISON);
}

ssize_t store_user_show(struct kmem_cache *s, char *buf)
{
	return flag_show(s, buf, SLAB_STORE_USER);
}

ssize_t store_user_store(struct kmem_cache *s, const char *buf, size_t length)
{
	return layout_flag_store(s, buf, length, SLAB_STORE_USER);
}

ssize_t validate_show(struct kmem_cache *, char *)
{
	return 0;
}

ssize_t validate_store(struct kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	long ret = validate_slab_cache(s);
	if (ret < 0)
		return ret;
	return done(length);
}

ssize_t alloc_calls_show(struct kmem_cache *s, char *buf)
{
	if (!(s->flags & SLAB_STORE_USER))
		return -ENOSYS;
	return list_locations(s, buf, false);
}

ssize_t free_calls_show(struct kmem_cache *s, char *buf)
{
	if (!(s->flags & SLAB_STORE_USER))
		return -ENOSYS;
	return list_locations(s, buf, true);
}

#define SLAB_ATTR_RO(_name) \
	struct slab_attribute _name##_attr = { .attr = { .name = #_name, .mode = 0400 }, .show = _name##_show, .store = nullptr }
#define SLAB_ATTR(_name)                                                                                              \
	struct slab_attribute _name##_attr = { .attr = { .name = #_name, .mode = 0600 }, .show = _name##_show,          \
					       .store = _name##_store }

SLAB_ATTR_RO(slab_size);
SLAB_ATTR_RO(object_size);
SLAB_ATTR_RO(objs_per_slab);
SLAB_ATTR(order);
SLAB_ATTR(min_partial);
SLAB_ATTR(cpu_partial);
SLAB_ATTR_RO(objects);
SLAB_ATTR_RO(objects_partial);
SLAB_ATTR_RO(partial);
SLAB_ATTR_RO(cpu_slabs);
SLAB_ATTR_RO(ctor);
SLAB_ATTR_RO(aliases);
SLAB_ATTR_RO(align);
SLAB_ATTR_RO(hwcache_align);
SLAB_ATTR(reclaim_account);
SLAB_ATTR_RO(destroy_by_rcu);
SLAB_ATTR(shrink);
SLAB_ATTR_RO(reserved);
SLAB_ATTR_RO(slabs_cpu_partial);
SLAB_ATTR_RO(total_objects);
SLAB_ATTR_RO(slabs);
SLAB_ATTR(sanity_checks);
SLAB_ATTR(trace);
SLAB_ATTR(red_zone);
SLAB_ATTR(poison);
SLAB_ATTR(store_user);
SLAB_ATTR(validate);
SLAB_ATTR_RO(alloc_calls);
SLAB_ATTR_RO(free_calls);

struct attribute *slab_attrs[] = {
	&slab_size_attr.attr,
	&object_size_attr.attr,
	&objs_per_slab_attr.attr,
	&order_attr.attr,
	&min_partial_attr.attr,
	&cpu_partial_attr.attr,
	&objects_attr.attr,
	&objects_partial_attr.attr,
	&partial_attr.attr,
	&cpu_slabs_attr.attr,
	&ctor_attr.attr,
	&aliases_attr.attr,
	&align_attr.attr,
	&hwcache_align_attr.attr,
	&reclaim_account_attr.attr,
	&destroy_by_rcu_attr.attr,
	&shrink_attr.attr,
	&reserved_attr.attr,
	&slabs_cpu_partial_attr.attr,
	&total_objects_attr.attr,
	&slabs_attr.attr,
	&sanity_checks_attr.attr,
	&trace_attr.attr,
	&red_zone_attr.attr,
	&poison_attr.attr,
	&store_user_attr.attr,
	&validate_attr.attr,
	&alloc_calls_attr.attr,
	&free_calls_attr.attr,
	nullptr,
};

const struct attribute_group slab_attr_group = {
	.attrs = slab_attrs,
};

/* In process context, without slab_mutex; a missing routine gives -EIO. */
ssize_t slab_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct slab_attribute *attribute = container_of(attr, struct slab_attribute, attr);

	if (!attribute->show)
		return -EIO;
	return attribute->show(to_slab(kobj), buf);
}

ssize_t slab_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	struct slab_attribute *attribute = container_of(attr, struct slab_attribute, attr);

	if (!attribute->store)
		return -EIO;
	return attribute->store(to_slab(kobj), buf, len);
}

/* The last reference to a destroyed cache's object is gone. */
void kmem_cache_release(struct kobject *kobj)
{
	slab_kmem_cache_release(to_slab(kobj));
}

constexpr struct sysfs_ops slab_sysfs_ops = {
	.show = slab_attr_show,
	.store = slab_attr_store,
};

constexpr struct kobj_type slab_ktype = {
	.release = kmem_cache_release,
	.sysfs_ops = &slab_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

int uevent_filter(struct kset *, struct kobject *kobj)
{
	return get_ktype(kobj) == &slab_ktype;
}

constexpr struct kset_uevent_ops slab_uevent_ops = {
	.filter = uevent_filter,
	.name = nullptr,
	.uevent = nullptr,
};

/* ":" + flag letters + "t-" + the slot size; shared by every cache merged into it. */
char *create_unique_id(struct kmem_cache *s)
{
	char *name = static_cast<char *>(kmalloc(ID_STR_LENGTH, GFP_KERNEL));
	if (!name)
		return nullptr;
	char *p = name;
	*p++ = ':';
	if (s->flags & SLAB_DMA)
		*p++ = 'd';
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		*p++ = 'a';
	if (s->flags & SLAB_SANITY_CHECKS)
		*p++ = 'F';
	*p++ = 't';
	*p++ = '-';
	sprintf(p, "%07d", s->size);
	return name;
}

} // namespace

extern "C" {

int sysfs_slab_add(struct kmem_cache *s)
{
	int unmergeable = slab_unmergeable(s);
	const char *name;
	char *id = nullptr;

	if (unmergeable) {
		remove_alias_link(s->name);
		name = s->name;
	} else {
		id = create_unique_id(s);
		if (!id)
			return -ENOMEM;
		name = id;
	}

	s->kobj.kset = slab_kset;
	int err = kobject_init_and_add(&s->kobj, &slab_ktype, nullptr, "%s", name);
	if (err)
		goto out_reset;
	err = sysfs_create_group(&s->kobj, &slab_attr_group);
	if (err)
		goto out_del;
	(void)kobject_uevent(&s->kobj, KOBJ_ADD);
	if (!unmergeable)
		(void)sysfs_slab_alias(s, s->name);
	kfree(id);
	return 0;

out_del:
	kobject_del(&s->kobj);
out_reset:
	/*
	 * Dropping the reference would free the record through the release,
	 * and the creator frees it again on this error: give back only the
	 * object's name and leave the record to the caller.
	 */
	kfree(s->kobj.name);
	memset(&s->kobj, 0, sizeof(s->kobj));
	kfree(id);
	return err;
}

int sysfs_slab_alias(struct kmem_cache *s, const char *name)
{
	if (slab_state == FULL) {
		remove_alias_link(name);
		return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
	}

	struct saved_alias *al = static_cast<struct saved_alias *>(kmalloc(sizeof(struct saved_alias), GFP_KERNEL));
	if (!al)
		return -ENOMEM;
	al->s = s;
	al->name = name;
	al->next = alias_list;
	alias_list = al;
	return 0;
}

void sysfs_slab_remove(struct kmem_cache *s)
{
	/* Before the directory exists the record stays. */
	if (slab_state < FULL)
		return;
	/* Never registered (destroyed before the initcall reached it, or its registration failed). */
	if (!s->kobj.initialized) {
		slab_kmem_cache_release(s);
		return;
	}
	(void)kobject_uevent(&s->kobj, KOBJ_REMOVE);
	kobject_del(&s->kobj);
	kobject_put(&s->kobj);
}

int __init slab_sysfs_init(void)
{
	struct kmem_cache *s;

	mutex_lock(&slab_mutex);
	slab_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
	if (!slab_kset) {
		mutex_unlock(&slab_mutex);
		printk(KERN_ERR "Cannot register slab subsystem.\n");
		return -ENOSYS;
	}
	slab_state = FULL;

	list_for_each_entry(s, &slab_caches, list) {
		if (sysfs_slab_add(s))
			printk(KERN_ERR "SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	}
	while (alias_list) {
		struct saved_alias *al = alias_list;
		alias_list = alias_list->next;
		if (sysfs_slab_alias(al->s, al->name))
			printk(KERN_ERR "SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
		kfree(al);
	}
	mutex_unlock(&slab_mutex);
	return 0;
}
device_initcall(slab_sysfs_init);

} // extern "C"
