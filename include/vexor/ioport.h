/*
 * Resource records: a range of physical addresses, I/O ports, bus numbers,
 * interrupt lines or DMA channels, with a name and the flag bits that say
 * what kind of range it is.  The formatting engine prints them with %pR.
 *
 * Records linked into one of the two trees (iomem_resource for memory
 * addresses, ioport_resource for I/O ports) nest: a record's children lie
 * inside it, sorted by start, without overlapping.  resource_lock guards
 * the links (parent, sibling, child) of every linked record.
 */
#pragma once

#include <vexor/types.h>

struct resource {
	resource_size_t start;
	resource_size_t end;       /* inclusive */
	const char *name;
	unsigned long flags;
	struct resource *parent = nullptr;    /* enclosing record; null for a root or an unlinked one */
	struct resource *sibling = nullptr;   /* next record of the same parent, higher up */
	struct resource *child = nullptr;     /* first (lowest) contained record */
};

#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO       0x00000100
#define IORESOURCE_MEM      0x00000200
#define IORESOURCE_IRQ      0x00000400
#define IORESOURCE_DMA      0x00000800
#define IORESOURCE_BUS      0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_MEM_64   0x00100000
#define IORESOURCE_WINDOW   0x00200000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET    0x20000000
#define IORESOURCE_BUSY     0x80000000

#ifdef __cplusplus
extern "C" {
#endif

extern struct resource ioport_resource;   /* "PCI IO", 0 to 0xffff */
extern struct resource iomem_resource;    /* "PCI mem", 0 to 0xffffffff */

/*
 * Links new directly below root.  Null when it went in; otherwise the
 * record it collides with: the root itself when new is empty or not
 * inside it, else the child of root that overlaps it.
 */
struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
/* As above: 0, or -EBUSY on a collision. */
[[nodiscard]] int request_resource(struct resource *root, struct resource *new_res);
/*
 * Like a request, but descends into the child that contains new and lets
 * new enclose existing children, which become its own; a child that new
 * only partly overlaps is the collision.
 */
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
[[nodiscard]] int insert_resource(struct resource *parent, struct resource *new_res);
/* Unlinks a record, its children staying with it: 0, or -EINVAL when its parent does not hold it. */
int release_resource(struct resource *old);
/*
 * Calls func(first frame, frame count, arg) for each whole-frame piece of
 * the top-level "System RAM" ranges within the frames given; stops at the
 * first non-zero answer and returns it, -1 when func was never called.
 */
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));

#ifdef __cplusplus
}
#endif
