/*
 * The resource tree: physical address ranges and I/O ports handed out so
 * that no two users claim overlapping ranges.  Board code links in what
 * the hardware occupies ("System RAM", the kernel's code and data, the
 * media-memory regions); drivers later claim busy regions inside them.
 * Records are the caller's: nothing here allocates or frees.
 *
 * resource_lock, a read-write spin lock, guards the links of both trees;
 * every change takes it for writing.
 */
#include <vexor/ioport.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>

extern "C" {
struct resource ioport_resource = {
	.start = 0,
	.end = 0xffff,
	.name = "PCI IO",
	.flags = IORESOURCE_IO,
};
struct resource iomem_resource = {
	.start = 0,
	.end = 0xffffffff,
	.name = "PCI mem",
	.flags = IORESOURCE_MEM,
};
}

namespace {

DEFINE_RWLOCK(resource_lock);

/* Called with resource_lock written. */
struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
	resource_size_t start = new_res->start, end = new_res->end;
	if (end < start || start < root->start || end > root->end)
		return root;
	struct resource **p = &root->child;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			*p = new_res;
			new_res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

/* Called with resource_lock written. */
int __release_resource(struct resource *old)
{
	if (!old->parent)
		return -EINVAL;
	for (struct resource **p = &old->parent->child; *p; p = &(*p)->sibling) {
		if (*p == old) {
			*p = old->sibling;
			old->parent = nullptr;
			old->sibling = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

/* Called with resource_lock written. */
struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
	struct resource *first;
	for (;; parent = first) {
		first = __request_resource(parent, new_res);
		if (!first || first == parent)
			return first;
		if (WARN_ON(first == new_res))   /* inserted twice */
			return first;
		/* A collision inside the new range (or equal to it) is adopted, not entered. */
		if (first->start >= new_res->start && first->end <= new_res->end)
			break;
	}

	/* The run of siblings from first that new must enclose entirely. */
	struct resource *last = first;
	for (;;) {
		if (last->start < new_res->start || last->end > new_res->end)
			return last;   /* partial overlap */
		if (!last->sibling || last->sibling->start > new_res->end)
			break;
		last = last->sibling;
	}

	new_res->parent = parent;
	new_res->sibling = last->sibling;
	new_res->child = first;
	last->sibling = nullptr;
	for (struct resource *r = first; r; r = r->sibling)
		r->parent = new_res;
	if (parent->child == first) {
		parent->child = new_res;
	} else {
		struct resource *prev = parent->child;
		while (prev->sibling != first)
			prev = prev->sibling;
		prev->sibling = new_res;
	}
	return nullptr;
}

} // namespace

extern "C" struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
	write_lock(&resource_lock);
	struct resource *conflict = __request_resource(root, new_res);
	write_unlock(&resource_lock);
	return conflict;
}

extern "C" int request_resource(struct resource *root, struct resource *new_res)
{
	return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

extern "C" struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
	write_lock(&resource_lock);
	struct resource *conflict = __insert_resource(parent, new_res);
	write_unlock(&resource_lock);
	return conflict;
}

extern "C" int insert_resource(struct resource *parent, struct resource *new_res)
{
	return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

extern "C" int release_resource(struct resource *old)
{
	write_lock(&resource_lock);
	int ret = __release_resource(old);
	write_unlock(&resource_lock);
	return ret;
}

namespace {

/* Frames of 4 KiB, as the processor's pages; written out so the host build of this file needs no processor header. */
constexpr unsigned int frame_shift = 12;
constexpr u64 frame_size = 1ull << frame_shift;

/*
 * The first top-level memory resource at or after *start, not past end,
 * whose flags are exactly flags and whose name is name, clipped to
 * [*start, end] into *start and *end_out.  Called with resource_lock read.
 */
bool find_next_system_ram(u64 *start, u64 end, unsigned long flags, const char *name, u64 *end_out)
{
	for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
		if ((u64)p->start > end)
			return false;
		if ((u64)p->end < *start || p->flags != flags || (name && (!p->name || strcmp(p->name, name))))
			continue;
		if ((u64)p->start > *start)
			*start = p->start;
		*end_out = (u64)p->end < end ? (u64)p->end : end;
		return true;
	}
	return false;
}

} // namespace

extern "C" int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
				     int (*func)(unsigned long, unsigned long, void *))
{
	u64 start = (u64)start_pfn << frame_shift;
	u64 end = (((u64)start_pfn + nr_pages) << frame_shift) - 1;
	int ret = -1;
	while (start < end) {
		u64 piece_end;
		read_lock(&resource_lock);
		bool found = find_next_system_ram(&start, end, IORESOURCE_MEM | IORESOURCE_BUSY, "System RAM", &piece_end);
		read_unlock(&resource_lock);
		if (!found)
			break;
		/* Whole frames only: the start rounds up, the end down. */
		u64 pfn = (start + frame_size - 1) >> frame_shift;
		u64 end_pfn = (piece_end + 1) >> frame_shift;
		if (end_pfn > pfn)
			ret = func((unsigned long)pfn, (unsigned long)(end_pfn - pfn), arg);
		if (ret)
			break;
		start = piece_end + 1;
	}
	return ret;
}
