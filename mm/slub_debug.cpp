/*
 * SLUB's debugging checks and its boot options.  With a debugging flag a
 * cache keeps no CPU slab, so each of its allocations and frees takes the
 * slow paths (slub.cpp), which call the checks here: red zones, poison,
 * the free pointer and the slab's counters, the caller records, and the
 * reports of what is found corrupt, with the repairs that keep the slab
 * usable.  The boot options "slub_debug" (the flags for every cache, or
 * for the caches whose names begin with a given text), "slub_min_order=",
 * "slub_max_order=" and "slub_min_objects=" set what cache creation reads.
 */
#include "slub.h"

#include <vexor/cmdline.h>
#include <vexor/cpumask.h>
#include <vexor/ctype.h>
#include <vexor/dump_stack.h>
#include <vexor/hexdump.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/math64.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/string.h>

#include <stdarg.h>

int slub_min_order;
int slub_max_order = 3;
int slub_min_objects;
bool disable_higher_order_debug;

namespace {

constexpr unsigned long DEBUG_DEFAULT_FLAGS = SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;

enum track_item { TRACK_ALLOC = 0, TRACK_FREE = 1 };

unsigned long slub_debug;
const char *slub_debug_slabs;

/* Tracking records. */

inline struct track *get_track(struct kmem_cache *s, void *object, enum track_item alloc)
{
	char *p = static_cast<char *>(object);
	p += s->offset ? s->offset + sizeof(void *) : static_cast<unsigned long>(s->inuse);
	return reinterpret_cast<struct track *>(p) + alloc;
}

void set_track(struct kmem_cache *s, void *object, enum track_item alloc, unsigned long addr)
{
	struct track *p = get_track(s, object, alloc);

	if (addr) {
		p->addr = addr;
		p->cpu = static_cast<int>(smp_processor_id());
		p->pid = current->pid;
		p->when = jiffies;
	} else {
		memset(p, 0, sizeof(struct track));
	}
}

} // namespace

void init_tracking(struct kmem_cache *s, void *object)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	set_track(s, object, TRACK_FREE, 0);
	set_track(s, object, TRACK_ALLOC, 0);
}

namespace {

void print_track(const char *s, struct track *t)
{
	if (!t->addr)
		return;
	pr_err("INFO: %s in %pS age=%lu cpu=%u pid=%d\n", s, reinterpret_cast<void *>(t->addr), jiffies - t->when,
	       static_cast<unsigned int>(t->cpu), t->pid);
}

} // namespace

void print_tracking(struct kmem_cache *s, void *object)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	print_track("Allocated", get_track(s, object, TRACK_ALLOC));
	print_track("Freed", get_track(s, object, TRACK_FREE));
}

/* Reports. */

namespace {

void print_page_info(struct page *page)
{
	pr_err("INFO: Slab 0x%p objects=%u used=%u fp=0x%p flags=0x%04lx\n", static_cast<void *>(page),
	       static_cast<unsigned int>(page->objects), static_cast<unsigned int>(page->inuse), page->freelist,
	       page->flags);
}

__printf(2, 3) void slab_bug(struct kmem_cache *s, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("=============================================================================\n");
	pr_err("BUG %s (%s): %pV\n", s->name, print_tainted(), &vaf);
	pr_err("-----------------------------------------------------------------------------\n\n");
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
	va_end(args);
}

__printf(2, 3) void slab_fix(struct kmem_cache *s, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("FIX %s: %pV\n", s->name, &vaf);
	va_end(args);
}

void print_section(const char *text, const void *addr, unsigned long length)
{
	print_hex_dump(KERN_ERR, text, DUMP_PREFIX_ADDRESS, 16, 1, addr, length, true);
}

/* End of the metadata after the object: free pointer outside the object and the tracking records. */
inline unsigned long metadata_end(struct kmem_cache *s)
{
	unsigned long off = s->offset ? static_cast<unsigned long>(s->offset) + sizeof(void *)
				      : static_cast<unsigned long>(s->inuse);
	if (s->flags & SLAB_STORE_USER)
		off += 2 * sizeof(struct track);
	return off;
}

void print_trailer(struct kmem_cache *s, struct page *page, char *p)
{
	char *addr = static_cast<char *>(page_address(page));

	print_tracking(s, p);
	print_page_info(page);
	pr_err("INFO: Object 0x%p @offset=%tu fp=0x%p\n\n", p, p - addr, get_freepointer(s, p));
	if (p > addr + 16)
		print_section("Bytes b4 ", p - 16, 16);
	print_section("Object ", p, min<unsigned long>(static_cast<unsigned long>(s->object_size), PAGE_SIZE));
	if (s->flags & SLAB_RED_ZONE)
		print_section("Redzone ", p + s->object_size, static_cast<unsigned long>(s->inuse - s->object_size));
	unsigned long off = metadata_end(s);
	if (off != static_cast<unsigned long>(s->size))
		print_section("Padding ", p + off, static_cast<unsigned long>(s->size) - off);
	dump_stack();
}

void object_err(struct kmem_cache *s, struct page *page, void *object, const char *reason)
{
	slab_bug(s, "%s", reason);
	print_trailer(s, page, static_cast<char *>(object));
}

} // namespace

__printf(3, 4) void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...)
{
	va_list args;
	char buf[100];

	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	slab_bug(s, "%s", buf);
	print_page_info(page);
	dump_stack();
}

void init_object(struct kmem_cache *s, void *object, u8 val)
{
	u8 *p = static_cast<u8 *>(object);

	if (s->flags & OBJECT_POISON) {
		memset(p, POISON_FREE, static_cast<size_t>(s->object_size - 1));
		p[s->object_size - 1] = POISON_END;
	}
	if (s->flags & SLAB_RED_ZONE)
		memset(p + s->object_size, val, static_cast<size_t>(s->inuse - s->object_size));
}

/* Checks. */

namespace {

void restore_bytes(struct kmem_cache *s, u8 data, u8 *from, u8 *to)
{
	slab_fix(s, "Restoring 0x%p-0x%p=0x%x\n", from, to - 1, data);
	memset(from, data, static_cast<size_t>(to - from));
}

int check_bytes_and_report(struct kmem_cache *s, struct page *page, void *object, const char *what, u8 *start,
			   u8 value, unsigned long bytes)
{
	u8 *fault = static_cast<u8 *>(memchr_inv(start, value, bytes));
	if (!fault)
		return 1;

	u8 *end = start + bytes;
	while (end > fault && end[-1] == value)
		end--;

	slab_bug(s, "%s overwritten", what);
	pr_err("INFO: 0x%p-0x%p. First byte 0x%x instead of 0x%x\n", fault, end - 1, fault[0], value);
	print_trailer(s, page, static_cast<char *>(object));
	restore_bytes(s, value, fault, end);
	return 0;
}

int check_pad_bytes(struct kmem_cache *s, struct page *page, u8 *p)
{
	unsigned long off = metadata_end(s);

	if (static_cast<unsigned long>(s->size) == off)
		return 1;
	return check_bytes_and_report(s, page, p, "Object padding", p + off, POISON_INUSE,
				      static_cast<unsigned long>(s->size) - off);
}

} // namespace

int slab_pad_check(struct kmem_cache *s, struct page *page)
{
	if (!(s->flags & SLAB_POISON))
		return 1;

	u8 *start = static_cast<u8 *>(page_address(page));
	unsigned long length = (PAGE_SIZE << compound_order(page)) - static_cast<unsigned long>(s->reserved);
	u8 *pad_end = start + length;
	unsigned long remainder = length % static_cast<unsigned long>(s->size);
	if (!remainder)
		return 1;

	u8 *fault = static_cast<u8 *>(memchr_inv(pad_end - remainder, POISON_INUSE, remainder));
	if (!fault)
		return 1;
	u8 *end = pad_end;
	while (end > fault && end[-1] == POISON_INUSE)
		end--;

	slab_err(s, page, "Padding overwritten. 0x%p-0x%p", fault, end - 1);
	print_section("Padding ", pad_end - remainder, remainder);
	/* The whole padding area, not just the damaged stretch. */
	restore_bytes(s, POISON_INUSE, pad_end - remainder, pad_end);
	return 0;
}

int check_object(struct kmem_cache *s, struct page *page, void *object, u8 val)
{
	u8 *p = static_cast<u8 *>(object);
	u8 *endobject = p + s->object_size;

	if (s->flags & SLAB_RED_ZONE) {
		if (!check_bytes_and_report(s, page, object, "Redzone", endobject, val,
					    static_cast<unsigned long>(s->inuse - s->object_size)))
			return 0;
	} else if ((s->flags & SLAB_POISON) && s->object_size < s->inuse) {
		check_bytes_and_report(s, page, p, "Alignment padding", endobject, POISON_INUSE,
				       static_cast<unsigned long>(s->inuse - s->object_size));
	}

	if (s->flags & SLAB_POISON) {
		if (val != SLUB_RED_ACTIVE && (s->flags & OBJECT_POISON) &&
		    (!check_bytes_and_report(s, page, p, "Poison", p, POISON_FREE,
					     static_cast<unsigned long>(s->object_size - 1)) ||
		     !check_bytes_and_report(s, page, p, "Poison", p + s->object_size - 1, POISON_END, 1)))
			return 0;
		check_pad_bytes(s, page, p);
	}

	/* An allocated object's first word is its own data, not a free pointer. */
	if (!s->offset && val == SLUB_RED_ACTIVE)
		return 1;

	if (!check_valid_pointer(s, page, get_freepointer(s, p))) {
		object_err(s, page, p, "Freepointer corrupt");
		/* The rest of that list is lost: better than following a wild pointer. */
		set_freepointer(s, p, nullptr);
		return 0;
	}
	return 1;
}

namespace {

int check_slab(struct kmem_cache *s, struct page *page)
{
	if (!PageSlab(page)) {
		slab_err(s, page, "Not a valid slab page");
		return 0;
	}
	int maxobj = order_objects(static_cast<int>(compound_order(page)), static_cast<unsigned long>(s->size),
				   s->reserved);
	if (static_cast<int>(page->objects) > maxobj) {
		slab_err(s, page, "objects %u > max %u", static_cast<unsigned int>(page->objects),
			 static_cast<unsigned int>(maxobj));
		return 0;
	}
	if (page->inuse > page->objects) {
		slab_err(s, page, "inuse %u > max %u", static_cast<unsigned int>(page->inuse),
			 static_cast<unsigned int>(page->objects));
		return 0;
	}
	slab_pad_check(s, page);
	return 1;
}

/* Called with the slab lock held: is search on the slab's own free list? */
int on_freelist(struct kmem_cache *s, struct page *page, void *search)
{
	int nr = 0;
	void *fp = page->freelist;
	void *object = nullptr;

	while (fp && nr <= static_cast<int>(page->objects)) {
		if (fp == search)
			return 1;
		if (!check_valid_pointer(s, page, fp)) {
			if (object) {
				object_err(s, page, object, "Freechain corrupt");
				set_freepointer(s, object, nullptr);
			} else {
				slab_err(s, page, "Freepointer corrupt");
				page->freelist = nullptr;
				page->inuse = page->objects;
				slab_fix(s, "Freelist cleared");
				return 0;
			}
			break;
		}
		object = fp;
		fp = get_freepointer(s, object);
		nr++;
	}

	int max_objects = order_objects(static_cast<int>(compound_order(page)), static_cast<unsigned long>(s->size),
					s->reserved);
	if (max_objects > MAX_OBJS_PER_PAGE)
		max_objects = MAX_OBJS_PER_PAGE;
	if (static_cast<int>(page->objects) != max_objects) {
		slab_err(s, page, "Wrong number of objects. Found %d but should be %d", static_cast<int>(page->objects),
			 max_objects);
		page->objects = static_cast<unsigned int>(max_objects);
		slab_fix(s, "Number of objects adjusted.");
	}
	if (static_cast<int>(page->inuse) != static_cast<int>(page->objects) - nr) {
		slab_err(s, page, "Wrong object count. Counter is %d but counted were %d", static_cast<int>(page->inuse),
			 static_cast<int>(page->objects) - nr);
		page->inuse = page->objects - static_cast<unsigned int>(nr);
		slab_fix(s, "Object count adjusted.");
	}
	return search == nullptr;
}

void trace(struct kmem_cache *s, struct page *page, void *object, int alloc)
{
	if (!(s->flags & SLAB_TRACE))
		return;
	pr_info("TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free", object,
		static_cast<int>(page->inuse), page->freelist);
	if (!alloc)
		print_section("Object ", object, static_cast<unsigned long>(s->object_size));
	dump_stack();
}

} // namespace

void add_full(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	list_add(&page->lru, &n->full);
}

void remove_full(struct kmem_cache *s, struct page *page)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	list_del(&page->lru);
}

void setup_object_debug(struct kmem_cache *s, void *object)
{
	if (!(s->flags & (SLAB_STORE_USER | SLAB_RED_ZONE | OBJECT_POISON)))
		return;
	init_object(s, object, SLUB_RED_INACTIVE);
	init_tracking(s, object);
}

int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object, unsigned long addr)
{
	if (!check_slab(s, page))
		goto bad;
	if (!check_valid_pointer(s, page, object)) {
		object_err(s, page, object, "Freelist Pointer check fails");
		goto bad;
	}
	if (!check_object(s, page, object, SLUB_RED_INACTIVE))
		goto bad;

	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_ALLOC, addr);
	trace(s, page, object, 1);
	init_object(s, object, SLUB_RED_ACTIVE);
	return 1;

bad:
	if (PageSlab(page)) {
		/* Take the slab out of use: every object counts as allocated. */
		slab_fix(s, "Marking all objects used");
		page->inuse = page->objects;
		page->freelist = nullptr;
	}
	return 0;
}

/* Returns the node with its list_lock held (interrupts saved in *flags), or NULL: do not free. */
struct kmem_cache_node *free_debug_processing(struct kmem_cache *s, struct page *page, void *object,
					      unsigned long addr, unsigned long *flags)
{
	struct kmem_cache_node *n = s->node;

	spin_lock_irqsave(&n->list_lock, *flags);
	slab_lock(page);

	if (!check_slab(s, page))
		goto fail;
	if (!check_valid_pointer(s, page, object)) {
		slab_err(s, page, "Invalid object pointer 0x%p", object);
		goto fail;
	}
	if (on_freelist(s, page, object)) {
		object_err(s, page, object, "Object already free");
		goto fail;
	}
	if (!check_object(s, page, object, SLUB_RED_ACTIVE))
		goto out;
	if (unlikely(s != page->slab_cache)) {
		if (!PageSlab(page)) {
			slab_err(s, page, "Attempt to free object(0x%p) outside of slab", object);
		} else if (!page->slab_cache) {
			pr_err("SLUB <none>: no slab for object 0x%p.\n", object);
			dump_stack();
		} else {
			object_err(s, page, object, "page slab pointer corrupt.");
		}
		goto fail;
	}

	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_FREE, addr);
	trace(s, page, object, 0);
	init_object(s, object, SLUB_RED_INACTIVE);
out:
	slab_unlock(page);
	return n;

fail:
	slab_unlock(page);
	spin_unlock_irqrestore(&n->list_lock, *flags);
	slab_fix(s, "Object at 0x%p not freed", object);
	return nullptr;
}

namespace {

/* Boot options. */

int __init setup_slub_debug(char *str)
{
	slub_debug = DEBUG_DEFAULT_FLAGS;
	slub_debug_slabs = nullptr; /* a later option replaces an earlier one whole */
	if (*str++ != '=' || !*str)
		return 1; /* no value: the default flags for every cache */
	if (*str == ',')
		goto check_slabs;

	slub_debug = 0;
	if (*str == '-')
		return 1;
	for (; *str && *str != ','; str++) {
		switch (tolower(*str)) {
		case 'f':
			slub_debug |= SLAB_SANITY_CHECKS;
			break;
		case 'z':
			slub_debug |= SLAB_RED_ZONE;
			break;
		case 'p':
			slub_debug |= SLAB_POISON;
			break;
		case 'u':
			slub_debug |= SLAB_STORE_USER;
			break;
		case 't':
			slub_debug |= SLAB_TRACE;
			break;
		case 'a':
			break;
		case 'o':
			disable_higher_order_debug = true;
			break;
		default:
			pr_err("slub_debug option '%c' unknown. skipped\n", *str);
		}
	}
check_slabs:
	if (*str == ',')
		slub_debug_slabs = str + 1;
	return 1;
}
__setup("slub_debug", setup_slub_debug);

int __init setup_int_option(char *str, int *value)
{
	int v;
	if (get_option(&str, &v))
		*value = v;
	return 1;
}

int __init setup_slub_min_order(char *str)
{
	return setup_int_option(str, &slub_min_order);
}
__setup("slub_min_order=", setup_slub_min_order);

int __init setup_slub_max_order(char *str)
{
	setup_int_option(str, &slub_max_order);
	slub_max_order = min(slub_max_order, SLAB_MAX_ORDER_LIMIT);
	return 1;
}
__setup("slub_max_order=", setup_slub_max_order);

int __init setup_slub_min_objects(char *str)
{
	return setup_int_option(str, &slub_min_objects);
}
__setup("slub_min_objects=", setup_slub_min_objects);

} // namespace

unsigned long kmem_cache_flags(unsigned long, unsigned long flags, const char *name, void (*)(void *))
{
	if (slub_debug && (!slub_debug_slabs ||
			   (name && !strncmp(slub_debug_slabs, name, strlen(slub_debug_slabs)))))
		flags |= slub_debug;
	return flags;
}

/* Whole-cache validation and call-site statistics (the sysfs attributes). */

namespace {

inline unsigned int obj_index(struct kmem_cache *s, const void *addr, const void *p)
{
	return static_cast<unsigned int>((static_cast<const char *>(p) - static_cast<const char *>(addr)) / s->size);
}

inline bool map_test(const u8 *map, unsigned int i)
{
	return map[i / 8] & (1u << (i % 8));
}

/* Under the slab lock: one bit per object on the slab's free list. */
void get_map(struct kmem_cache *s, struct page *page, u8 *map)
{
	void *addr = page_address(page);

	memset(map, 0, (page->objects + 7) / 8);
	for (void *p = page->freelist; p; p = get_freepointer(s, p)) {
		unsigned int i = obj_index(s, addr, p);
		map[i / 8] |= static_cast<u8>(1u << (i % 8));
	}
}

inline size_t map_bytes(struct kmem_cache *s)
{
	return static_cast<size_t>((oo_objects(s->max) + 7) / 8);
}

int validate_slab(struct kmem_cache *s, struct page *page, u8 *map)
{
	char *addr = static_cast<char *>(page_address(page));

	if (!check_slab(s, page) || !on_freelist(s, page, nullptr))
		return 0;
	get_map(s, page, map);
	for (unsigned int i = 0; i < page->objects; i++)
		if (map_test(map, i) && !check_object(s, page, addr + i * s->size, SLUB_RED_INACTIVE))
			return 0;
	for (unsigned int i = 0; i < page->objects; i++)
		if (!map_test(map, i) && !check_object(s, page, addr + i * s->size, SLUB_RED_ACTIVE))
			return 0;
	return 1;
}

void validate_slab_slab(struct kmem_cache *s, struct page *page, u8 *map)
{
	slab_lock(page);
	validate_slab(s, page, map);
	slab_unlock(page);
}

long validate_slab_node(struct kmem_cache *s, struct kmem_cache_node *n, u8 *map)
{
	unsigned long flags;
	long count = 0;
	struct page *page;

	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry(page, &n->partial, lru) {
		validate_slab_slab(s, page, map);
		count++;
	}
	if (count != static_cast<long>(n->nr_partial))
		printk(KERN_ERR "SLUB %s: %ld partial slabs counted but counter=%ld\n", s->name, count,
		       static_cast<long>(n->nr_partial));
	if (s->flags & SLAB_STORE_USER) {
		list_for_each_entry(page, &n->full, lru) {
			validate_slab_slab(s, page, map);
			count++;
		}
		if (count != static_cast<long>(atomic_read(&n->nr_slabs)))
			printk(KERN_ERR "SLUB: %s %ld slabs counted but counter=%ld\n", s->name, count,
			       static_cast<long>(atomic_read(&n->nr_slabs)));
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	return count;
}

/* One caller's statistics. */
struct location {
	unsigned long count;
	unsigned long addr;
	long long sum_time;
	long min_time;
	long max_time;
	long min_pid;
	long max_pid;
	struct cpumask cpus;
};

struct loc_track {
	unsigned long max;
	unsigned long count;
	struct location *loc;
};

/* One page of 40-byte entries on this 32-bit machine. */
constexpr unsigned long LOC_TRACK_START = 102;

/* Page blocks, not kmalloc: the table grows under the list_lock of a cache that may be a kmalloc cache. */
unsigned int loc_track_order(unsigned long max)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < max * sizeof(struct location))
		order++;
	return order;
}

void free_loc_track(struct loc_track *t)
{
	if (t->max)
		free_pages(reinterpret_cast<unsigned long>(t->loc), loc_track_order(t->max));
}

bool alloc_loc_track(struct loc_track *t, unsigned long max, gfp_t flags)
{
	struct location *l =
		reinterpret_cast<struct location *>(__get_free_pages(flags, loc_track_order(max)));
	if (!l)
		return false;
	if (t->count)
		memcpy(l, t->loc, sizeof(struct location) * t->count);
	free_loc_track(t);
	t->max = max;
	t->loc = l;
	return true;
}

/* Under list_lock with interrupts off; false when the table could not grow. */
bool add_location(struct loc_track *t, const struct track *track)
{
	long start = -1, end = static_cast<long>(t->count), pos;
	long age = static_cast<long>(jiffies - track->when);

	for (;;) {
		pos = start + (end - start + 1) / 2;
		if (pos == end)
			break;
		unsigned long caddr = t->loc[pos].addr;
		if (track->addr == caddr) {
			struct location *l = &t->loc[pos];
			l->count++;
			if (track->when) {
				l->sum_time += age;
				if (age < l->min_time)
					l->min_time = age;
				if (age > l->max_time)
					l->max_time = age;
				if (track->pid < l->min_pid)
					l->min_pid = track->pid;
				if (track->pid > l->max_pid)
					l->max_pid = track->pid;
				cpumask_set_cpu(static_cast<unsigned int>(track->cpu), &l->cpus);
			}
			return true;
		}
		if (track->addr < caddr)
			end = pos;
		else
			start = pos;
	}

	if (t->count >= t->max && !alloc_loc_track(t, 2 * t->max, GFP_ATOMIC))
		return false;
	struct location *l = t->loc + pos;
	if (pos < static_cast<long>(t->count))
		memmove(l + 1, l, (t->count - static_cast<unsigned long>(pos)) * sizeof(struct location));
	t->count++;
	l->count = 1;
	l->addr = track->addr;
	l->sum_time = age;
	l->min_time = age;
	l->max_time = age;
	l->min_pid = track->pid;
	l->max_pid = track->pid;
	cpumask_clear(&l->cpus);
	cpumask_set_cpu(static_cast<unsigned int>(track->cpu), &l->cpus);
	return true;
}

void process_slab(struct loc_track *t, struct kmem_cache *s, struct page *page, enum track_item alloc, u8 *map)
{
	char *addr = static_cast<char *>(page_address(page));

	slab_lock(page);
	get_map(s, page, map);
	slab_unlock(page);
	for (unsigned int i = 0; i < page->objects; i++)
		if (!map_test(map, i))
			(void)add_location(t, get_track(s, addr + i * s->size, alloc));
}

} // namespace

long validate_slab_cache(struct kmem_cache *s)
{
	u8 *map = static_cast<u8 *>(kmalloc(map_bytes(s), GFP_KERNEL));

	if (!map)
		return -ENOMEM;
	flush_all(s);
	long count = validate_slab_node(s, get_node(s), map);
	kfree(map);
	return count;
}

int list_locations(struct kmem_cache *s, char *buf, bool frees)
{
	enum track_item alloc = frees ? TRACK_FREE : TRACK_ALLOC;
	struct loc_track t = { .max = 0, .count = 0, .loc = nullptr };
	u8 *map = static_cast<u8 *>(kmalloc(map_bytes(s), GFP_KERNEL));
	int len = 0;

	if (!map || !alloc_loc_track(&t, LOC_TRACK_START, GFP_KERNEL)) {
		kfree(map);
		return sprintf(buf, "Out of memory\n");
	}
	flush_all(s);

	struct kmem_cache_node *n = get_node(s);
	if (atomic_read(&n->nr_slabs)) {
		unsigned long flags;
		struct page *page;

		spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry(page, &n->partial, lru)
			process_slab(&t, s, page, alloc, map);
		list_for_each_entry(page, &n->full, lru)
			process_slab(&t, s, page, alloc, map);
		spin_unlock_irqrestore(&n->list_lock, flags);
	}

	for (unsigned long i = 0; i < t.count; i++) {
		struct location *l = &t.loc[i];

		if (len >= 3774)
			break;
		len += sprintf(buf + len, "%7ld ", static_cast<long>(l->count));
		if (l->addr)
			len += sprintf(buf + len, "%pS", reinterpret_cast<void *>(l->addr));
		else
			len += sprintf(buf + len, "<not-available>");
		if (l->sum_time != l->min_time)
			len += sprintf(buf + len, " age=%ld/%ld/%ld", l->min_time,
				       static_cast<long>(div_u64(static_cast<u64>(l->sum_time), static_cast<u32>(l->count))), l->max_time);
		else
			len += sprintf(buf + len, " age=%ld", l->min_time);
		if (l->min_pid != l->max_pid)
			len += sprintf(buf + len, " pid=%ld-%ld", l->min_pid, l->max_pid);
		else
			len += sprintf(buf + len, " pid=%ld", l->min_pid);
		if (num_online_cpus() > 1 && !cpumask_empty(&l->cpus) && len < 4036)
			len += scnprintf(buf + len, PAGE_SIZE - static_cast<size_t>(len) - 50, " cpus=%*pbl",
					 static_cast<int>(nr_cpu_ids), cpumask_bits(&l->cpus));
		len += sprintf(buf + len, "\n");
	}
	free_loc_track(&t);
	kfree(map);
	if (!t.count)
		len += sprintf(buf, "No data\n");
	return len;
}
