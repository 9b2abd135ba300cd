/*
 * Managed device resources: records tied to a device and released in
 * reverse order of acquisition when the driver lets go of the device.
 * Header and caller's data share one block; callers only ever hold the
 * data, which starts 16 bytes in.
 * Groups bracket a run of resources with an opening and a closing marker
 * node so that the run can be released or forgotten together.
 */
#include <vexor/device.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/kernel.h>
#include <vexor/string.h>
#include <vexor/slab.h>

namespace {

struct devres_node {
	struct list_head entry;         /* on the device's list; unlinked: points to itself */
	dr_release_t release;
};

struct devres {
	devres_node node;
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
	list_for_each_entry_reverse(dr, &dev->devres_head, node.entry) {
		if (dr->node.release != release)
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
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr->data;
}

void devres_free(void *res)
{
	if (!res)
		return;
	devres *dr = to_devres(res);
	BUG_ON(!list_empty(&dr->node.entry));
	kfree(dr);
}

void devres_add(struct device *dev, void *res)
{
	devres *dr = to_devres(res);
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	BUG_ON(!list_empty(&dr->node.entry));
	list_add_tail(&dr->node.entry, &dev->devres_head);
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
		list_del_init(&dr->node.entry);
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

namespace {

void group_open_release(struct device *, void *) {}
void group_close_release(struct device *, void *) {}

struct devres_group {
	devres_node node[2];            /* opening and closing markers */
	void *id;
	int color;
};

devres_group *node_to_group(devres_node *node)
{
	if (node->release == group_open_release)
		return container_of(node, devres_group, node[0]);
	if (node->release == group_close_release)
		return container_of(node, devres_group, node[1]);
	return nullptr;
}

/*
 * Called with dev->devres_lock held; moves the ordinary resources of
 * [first, end) and the markers of the groups wholly inside it to todo.
 * Returns the number of ordinary resources moved.
 */
int remove_nodes(struct device *dev, struct list_head *first, struct list_head *end, struct list_head *todo)
{
	int cnt = 0, nr_groups = 0;
	struct list_head *cur = first;

	while (cur != end) {
		devres_node *node = container_of(cur, devres_node, entry);
		cur = cur->next;
		devres_group *grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;

	cur = first;
	while (cur != end) {
		devres_node *node = container_of(cur, devres_node, entry);
		cur = cur->next;
		devres_group *grp = node_to_group(node);
		BUG_ON(!grp || list_empty(&grp->node[0].entry));
		grp->color++;
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

/* Called with dev->devres_lock held, which it releases before running the release functions. */
int release_nodes(struct device *dev, struct list_head *first, struct list_head *end, unsigned long flags)
	__releases(dev->devres_lock)
{
	LIST_HEAD(todo);
	int cnt = remove_nodes(dev, first, end, &todo);
	spin_unlock_irqrestore(&dev->devres_lock, flags);

	/* Release functions may sleep: they run with the lock dropped, newest first. */
	while (!list_empty(&todo)) {
		devres_node *node = list_last_entry(&todo, devres_node, entry);
		list_del_init(&node->entry);
		devres_group *grp = node_to_group(node);
		if (grp) {
			kfree(grp);
			continue;
		}
		devres *dr = container_of(node, devres, node);
		dr->node.release(dev, dr->data);
		kfree(dr);
	}
	return cnt;
}

/* Called with dev->devres_lock held. */
devres_group *find_group(struct device *dev, void *id)
{
	devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		if (node->release != group_open_release)
			continue;
		devres_group *grp = container_of(node, devres_group, node[0]);
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return nullptr;
}

} // namespace

int devres_release_all(struct device *dev)
{
	unsigned long flags;

	/* A list never initialised is all zeroes. */
	if (WARN_ON(dev->devres_head.next == nullptr))
		return -ENODEV;
	spin_lock_irqsave(&dev->devres_lock, flags);
	return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	devres *new_dr = to_devres(new_res);
	unsigned long flags;

	spin_lock_irqsave(&dev->devres_lock, flags);
	devres *dr = __find_devres(dev, new_dr->node.release, match, match_data);
	if (!dr) {
		list_add_tail(&new_dr->node.entry, &dev->devres_head);
		dr = new_dr;
		new_dr = nullptr;
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	devres_free(new_dr ? new_dr->data : nullptr);
	return dr->data;
}

void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
			 void (*fn)(struct device *, void *, void *), void *data)
{
	if (!fn)
		return;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres *dr;
	list_for_each_entry_reverse(dr, &dev->devres_head, node.entry) {
		if (dr->node.release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		fn(dev, dr->data, data);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	auto *grp = static_cast<devres_group *>(kmalloc(sizeof(devres_group), gfp));
	if (unlikely(!grp))
		return nullptr;
	grp->node[0].release = group_open_release;
	grp->node[1].release = group_close_release;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	grp->id = id ? id : grp;
	grp->color = 0;

	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	list_add_tail(&grp->node[0].entry, &dev->devres_head);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return grp->id;
}

void devres_close_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group *grp = find_group(dev, id);
	if (grp)
		list_add_tail(&grp->node[1].entry, &dev->devres_head);
	else
		WARN_ON(1);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void devres_remove_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group *grp = find_group(dev, id);
	if (grp) {
		list_del_init(&grp->node[0].entry);
		list_del_init(&grp->node[1].entry);
	} else {
		WARN_ON(1);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	kfree(grp);
}

int devres_release_group(struct device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group *grp = find_group(dev, id);
	if (!grp) {
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		WARN_ON(1);
		return 0;
	}
	struct list_head *first = &grp->node[0].entry;
	struct list_head *end = &dev->devres_head;
	if (!list_empty(&grp->node[1].entry))
		end = grp->node[1].entry.next;
	return release_nodes(dev, first, end, flags);
}

/* Managed allocations. */

namespace {

void devm_kmalloc_release(struct device *, void *) {}

int devm_kmalloc_match(struct device *, void *res, void *data)
{
	return res == data;
}

struct pages_devres {
	unsigned long addr;
	unsigned int order;
};

void devm_pages_release(struct device *, void *res)
{
	auto *d = static_cast<pages_devres *>(res);
	free_pages(d->addr, d->order);
}

int devm_pages_match(struct device *, void *res, void *p)
{
	return static_cast<pages_devres *>(res)->addr == static_cast<pages_devres *>(p)->addr;
}

struct action_devres {
	void *data;
	void (*action)(void *);
};

void devm_action_release(struct device *, void *res)
{
	auto *d = static_cast<action_devres *>(res);
	d->action(d->data);
}

int devm_action_match(struct device *, void *res, void *p)
{
	auto *d = static_cast<action_devres *>(res);
	auto *m = static_cast<action_devres *>(p);
	return d->action == m->action && d->data == m->data;
}

} // namespace

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	/* Zeroed only when the caller asks for it: devres_alloc's zeroing is not wanted here. */
	auto *dr = static_cast<devres *>(kmalloc(sizeof(devres) + size, gfp));
	if (unlikely(!dr))
		return nullptr;
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = devm_kmalloc_release;
	devres_add(dev, dr->data);
	return dr->data;
}

void devm_kfree(struct device *dev, void *p)
{
	WARN_ON(devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p));
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t size = strlen(s) + 1;
	auto *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));
	if (buf)
		memcpy(buf, s, size);
	return buf;
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	unsigned int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	auto *p = static_cast<char *>(devm_kmalloc(dev, len + 1, gfp));
	if (p)
		vsnprintf(p, len + 1, fmt, ap);
	return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp, unsigned int order)
{
	unsigned long addr = __get_free_pages(gfp, order);
	if (unlikely(!addr))
		return 0;
	auto *d = static_cast<pages_devres *>(devres_alloc(devm_pages_release, sizeof(pages_devres), GFP_KERNEL));
	if (unlikely(!d)) {
		free_pages(addr, order);
		return 0;
	}
	d->addr = addr;
	d->order = order;
	devres_add(dev, d);
	return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr)
{
	pages_devres d = { .addr = addr, .order = 0 };
	WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &d));
}

int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
	auto *d = static_cast<action_devres *>(devres_alloc(devm_action_release, sizeof(action_devres), GFP_KERNEL));
	if (!d)
		return -ENOMEM;
	d->data = data;
	d->action = action;
	devres_add(dev, d);
	return 0;
}

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	action_devres d = { .data = data, .action = action };
	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &d));
}
