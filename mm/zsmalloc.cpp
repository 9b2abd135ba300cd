/*
 * zsmalloc: many small objects packed densely into zspages, chains of one
 * to four physical pages whose objects may straddle page ends.  Objects of
 * similar size share a size class (64 to 4096 bytes in steps of 16; table
 * positions whose zspages would look alike share one class).  A caller
 * holds a handle: a 4-byte slot holding the object's location, whose bit 0
 * is the pin bit that serialises mapping, freeing and migration of the
 * object.  An allocated object starts with its tagged handle so that
 * compaction can find its owner; free objects chain through that word.
 *
 * A zspage lives in the page descriptors of its pages:
 *	first page: PG_private; mapping = class index << 4 | fullness group;
 *		freelist = location of the first free object; inuse/objects;
 *		private = the second page (in a huge class: the tagged handle);
 *		lru = link in the class's fullness list.
 *	other pages: first_page = the first page; index = offset of the first
 *		object starting in the page; lru links pages two to four.
 *	last page: PG_private_2.
 *
 * Objects that fit in their page are reached in place; one that straddles
 * two pages is copied through a per-CPU buffer, and written back at unmap.
 *
 * Relies on the page allocator, a slab cache for the handles, per-CPU
 * variables and the CPU notifiers for the buffers.
 */
#include <vexor/zsmalloc.h>

#include <vexor/atomic.h>
#include <vexor/bitops.h>
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/errno.h>
#include <vexor/cpumask.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/notifier.h>
#include <vexor/page-flags.h>
#include <vexor/percpu.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <asm/page.h>
#include <asm/processor.h>

namespace {

constexpr unsigned int ZS_MAX_PAGES_PER_ZSPAGE = 4;
constexpr unsigned int ZS_MIN_ALLOC_SIZE = 64;
constexpr unsigned int ZS_SIZE_CLASS_DELTA = 16;
constexpr unsigned int ZS_MAX_ALLOC_SIZE = PAGE_SIZE;
constexpr unsigned int ZS_HANDLE_SIZE = sizeof(unsigned long);
constexpr int ZS_SIZE_CLASSES = (ZS_MAX_ALLOC_SIZE - ZS_MIN_ALLOC_SIZE) / ZS_SIZE_CLASS_DELTA + 1;

constexpr unsigned int OBJ_INDEX_BITS = 8;
constexpr unsigned long OBJ_INDEX_MASK = (1UL << OBJ_INDEX_BITS) - 1;
constexpr unsigned int OBJ_TAG_BITS = 1;
constexpr unsigned long OBJ_ALLOCATED_TAG = 1;
constexpr unsigned int HANDLE_PIN_BIT = 0;

constexpr unsigned int FULLNESS_BITS = 4;
constexpr unsigned long FULLNESS_MASK = (1UL << FULLNESS_BITS) - 1;

enum fullness_group {
	ZS_ALMOST_FULL = 0,
	ZS_ALMOST_EMPTY = 1,
	_ZS_NR_FULLNESS_GROUPS = 2,
	ZS_EMPTY = 3,
	ZS_FULL = 4,
};

/* A zspage is almost empty at or below three quarters of its objects in use. */
constexpr int fullness_threshold_frac = 4;

} // namespace

/* Locks: lock guards both lists and the free lists and counters of the
 * class's zspages. */
struct size_class {
	int size;
	unsigned int index;             /* highest table position sharing the class */
	int pages_per_zspage;
	bool huge;                      /* one object per one-page zspage, no header */
	spinlock_t lock;
	struct page *fullness_list[_ZS_NR_FULLNESS_GROUPS];
};

struct zs_pool {
	char *name;
	struct size_class **size_class;
	struct kmem_cache *handle_cachep;
	gfp_t flags;                    /* for growing the pool */
	atomic_t pages_allocated;
};

int zs_size_classes;

namespace {

/* A free object's first word; an allocated one's holds its tagged handle. */
union link_free {
	unsigned long next;
	unsigned long handle;
};

struct mapping_area {
	char *vm_buf;                   /* copy of an object that straddles two pages */
	char *vm_addr;                  /* page address of an object mapped in place */
	enum zs_mapmode vm_mm;
};

DEFINE_PER_CPU(mapping_area, zs_map_area);

int get_size_class_index(size_t size)
{
	int idx = 0;
	if (likely(size > ZS_MIN_ALLOC_SIZE))
		idx = static_cast<int>(DIV_ROUND_UP(size - ZS_MIN_ALLOC_SIZE, ZS_SIZE_CLASS_DELTA));
	return min_t(int, ZS_SIZE_CLASSES - 1, idx);
}

/* Pages per zspage that waste least; the fewest pages on ties. */
int get_pages_per_zspage(int class_size)
{
	int max_usedpc = 0;
	int max_usedpc_order = 1;

	for (int i = 1; i <= static_cast<int>(ZS_MAX_PAGES_PER_ZSPAGE); i++) {
		int zspage_size = i * static_cast<int>(PAGE_SIZE);
		int waste = zspage_size % class_size;
		int usedpc = (zspage_size - waste) * 100 / zspage_size;
		if (usedpc > max_usedpc) {
			max_usedpc = usedpc;
			max_usedpc_order = i;
		}
	}
	return max_usedpc_order;
}

int get_maxobj_per_zspage(int size, int pages_per_zspage)
{
	return pages_per_zspage * static_cast<int>(PAGE_SIZE) / size;
}

bool can_merge(const size_class *prev, int size, int pages_per_zspage)
{
	return prev->pages_per_zspage == pages_per_zspage &&
	       get_maxobj_per_zspage(prev->size, pages_per_zspage) == get_maxobj_per_zspage(size, pages_per_zspage);
}

bool is_first_page(const struct page *page)
{
	return PagePrivate(page);
}

bool is_last_page(const struct page *page)
{
	return PagePrivate2(page);
}

struct page *get_first_page(struct page *page)
{
	return is_first_page(page) ? page : page->first_page;
}

struct page *get_next_page(struct page *page)
{
	if (is_last_page(page))
		return nullptr;
	if (is_first_page(page))
		return reinterpret_cast<struct page *>(page_private(page));
	return list_entry(page->lru.next, struct page, lru);
}

void get_zspage_mapping(const struct page *first_page, unsigned int *class_idx, fullness_group *fullness)
{
	unsigned long m = reinterpret_cast<unsigned long>(first_page->mapping);
	*fullness = static_cast<fullness_group>(m & FULLNESS_MASK);
	*class_idx = static_cast<unsigned int>(m >> FULLNESS_BITS);
}

void set_zspage_mapping(struct page *first_page, unsigned int class_idx, fullness_group fullness)
{
	unsigned long m = (static_cast<unsigned long>(class_idx) << FULLNESS_BITS) | (fullness & FULLNESS_MASK);
	first_page->mapping = reinterpret_cast<struct address_space *>(m);
}

fullness_group get_fullness_group(const struct page *first_page)
{
	int inuse = first_page->inuse;
	int max_objects = first_page->objects;

	if (inuse == 0)
		return ZS_EMPTY;
	if (inuse == max_objects)
		return ZS_FULL;
	if (inuse <= 3 * max_objects / fullness_threshold_frac)
		return ZS_ALMOST_EMPTY;
	return ZS_ALMOST_FULL;
}

/* Called with class->lock held.  The most recently changed zspage is used first. */
void insert_zspage(struct page *first_page, size_class *class_, fullness_group fullness)
{
	if (fullness >= _ZS_NR_FULLNESS_GROUPS)
		return;
	struct page **head = &class_->fullness_list[fullness];
	if (*head)
		list_add_tail(&first_page->lru, &(*head)->lru);
	*head = first_page;
}

/* Called with class->lock held. */
void remove_zspage(struct page *first_page, size_class *class_, fullness_group fullness)
{
	if (fullness >= _ZS_NR_FULLNESS_GROUPS)
		return;
	struct page **head = &class_->fullness_list[fullness];
	BUG_ON(!*head);
	if (list_empty(&(*head)->lru))
		*head = nullptr;
	else if (*head == first_page)
		*head = list_entry((*head)->lru.next, struct page, lru);
	list_del_init(&first_page->lru);
}

/* Called with class->lock held. */
fullness_group fix_fullness_group(size_class *class_, struct page *first_page)
{
	unsigned int class_idx;
	fullness_group currfg;

	get_zspage_mapping(first_page, &class_idx, &currfg);
	fullness_group newfg = get_fullness_group(first_page);
	if (newfg == currfg)
		return newfg;
	remove_zspage(first_page, class_, currfg);
	insert_zspage(first_page, class_, newfg);
	set_zspage_mapping(first_page, class_idx, newfg);
	return newfg;
}

unsigned long location_to_obj(struct page *page, unsigned long obj_idx)
{
	if (!page)
		return 0;
	unsigned long obj = (page_to_pfn(page) << OBJ_INDEX_BITS) | (obj_idx & OBJ_INDEX_MASK);
	return obj << OBJ_TAG_BITS;
}

void obj_to_location(unsigned long obj, struct page **page, unsigned long *obj_idx)
{
	obj >>= OBJ_TAG_BITS;
	*page = pfn_to_page(obj >> OBJ_INDEX_BITS);
	*obj_idx = obj & OBJ_INDEX_MASK;
}

unsigned long *handle_slot(unsigned long handle)
{
	return reinterpret_cast<unsigned long *>(handle);
}

/* The location in a handle, without its pin bit. */
unsigned long handle_to_obj(unsigned long handle)
{
	return __atomic_load_n(handle_slot(handle), __ATOMIC_RELAXED) & ~(1UL << HANDLE_PIN_BIT);
}

void pin_tag(unsigned long handle)
{
	while (test_and_set_bit_lock(HANDLE_PIN_BIT, handle_slot(handle)))
		while (test_bit(HANDLE_PIN_BIT, handle_slot(handle)))
			cpu_relax();
}

bool trypin_tag(unsigned long handle)
{
	return !test_and_set_bit_lock(HANDLE_PIN_BIT, handle_slot(handle));
}

void unpin_tag(unsigned long handle)
{
	clear_bit_unlock(HANDLE_PIN_BIT, handle_slot(handle));
}

/* Stores a new location while the handle stays pinned. */
void record_pinned_obj(unsigned long handle, unsigned long obj)
{
	__atomic_store_n(handle_slot(handle), obj | (1UL << HANDLE_PIN_BIT), __ATOMIC_RELAXED);
}

unsigned long obj_idx_to_offset(struct page *page, unsigned long obj_idx, int class_size)
{
	unsigned long off = is_first_page(page) ? 0 : page->index;
	return off + obj_idx * static_cast<unsigned long>(class_size);
}

/* The tagged handle at the head of the object at obj, or a free link. */
unsigned long obj_to_head(const size_class *class_, struct page *page, void *obj)
{
	if (class_->huge)
		return page_private(page);
	return *static_cast<unsigned long *>(obj);
}

void reset_page(struct page *page)
{
	__ClearPagePrivate(page);
	__ClearPagePrivate2(page);
	set_page_private(page, 0);
	page->mapping = nullptr;
	page->freelist = nullptr;
	page_mapcount_reset(page);
}

/* Also frees the pages of a zspage whose building failed half-way. */
void free_zspage(struct page *first_page)
{
	struct page *head_extra = reinterpret_cast<struct page *>(page_private(first_page));

	reset_page(first_page);
	__free_page(first_page);
	if (!head_extra)
		return;

	struct page *nextp, *tmp;
	list_for_each_entry_safe(nextp, tmp, &head_extra->lru, lru) {
		list_del(&nextp->lru);
		reset_page(nextp);
		__free_page(nextp);
	}
	reset_page(head_extra);
	__free_page(head_extra);
}

/* Chains every object of a new zspage into its free list. */
void init_zspage(struct page *first_page, const size_class *class_)
{
	unsigned long off = 0;
	struct page *page = first_page;

	while (page) {
		if (page != first_page)
			page->index = off;

		char *vaddr = static_cast<char *>(page_address(page));
		auto *link = reinterpret_cast<link_free *>(vaddr + off);
		unsigned long i = 1;
		while ((off += class_->size) < PAGE_SIZE) {
			link->next = location_to_obj(page, i++);
			link = reinterpret_cast<link_free *>(reinterpret_cast<char *>(link) + class_->size);
		}
		/* The last object starting in this page links to the next page's first. */
		struct page *next_page = get_next_page(page);
		link->next = location_to_obj(next_page, 0);
		page = next_page;
		off %= PAGE_SIZE;
	}
}

struct page *alloc_zspage(const size_class *class_, gfp_t flags)
{
	struct page *first_page = nullptr, *prev_page = nullptr;

	for (int i = 0; i < class_->pages_per_zspage; i++) {
		struct page *page = alloc_page(flags);
		if (!page) {
			if (first_page)
				free_zspage(first_page);
			return nullptr;
		}

		INIT_LIST_HEAD(&page->lru);
		if (i == 0) {
			__SetPagePrivate(page);
			set_page_private(page, 0);
			first_page = page;
			first_page->inuse = 0;
		}
		if (i == 1)
			set_page_private(first_page, reinterpret_cast<unsigned long>(page));
		if (i >= 1)
			page->first_page = first_page;
		if (i >= 2)
			list_add(&page->lru, &prev_page->lru);
		if (i == class_->pages_per_zspage - 1)
			__SetPagePrivate2(page);
		prev_page = page;
	}

	init_zspage(first_page, class_);
	first_page->freelist = reinterpret_cast<void *>(location_to_obj(first_page, 0));
	first_page->objects = static_cast<unsigned int>(class_->pages_per_zspage * PAGE_SIZE / class_->size);
	return first_page;
}

/* Called with class->lock held.  Takes the zspage's first free object for handle. */
unsigned long obj_malloc(struct page *first_page, const size_class *class_, unsigned long handle)
{
	struct page *m_page;
	unsigned long m_objidx;

	unsigned long obj = reinterpret_cast<unsigned long>(first_page->freelist);
	obj_to_location(obj, &m_page, &m_objidx);
	unsigned long m_offset = obj_idx_to_offset(m_page, m_objidx, class_->size);

	auto *link = reinterpret_cast<link_free *>(static_cast<char *>(page_address(m_page)) + m_offset);
	first_page->freelist = reinterpret_cast<void *>(link->next);
	if (!class_->huge)
		link->handle = handle | OBJ_ALLOCATED_TAG;
	else
		set_page_private(first_page, handle | OBJ_ALLOCATED_TAG);
	first_page->inuse++;
	return obj;
}

/* Called with class->lock held.  Puts the object back at the head of its zspage's free list. */
void obj_free(const size_class *class_, unsigned long obj)
{
	struct page *f_page;
	unsigned long f_objidx;

	obj &= ~OBJ_ALLOCATED_TAG;
	obj_to_location(obj, &f_page, &f_objidx);
	struct page *first_page = get_first_page(f_page);
	unsigned long f_offset = obj_idx_to_offset(f_page, f_objidx, class_->size);

	auto *link = reinterpret_cast<link_free *>(static_cast<char *>(page_address(f_page)) + f_offset);
	link->next = reinterpret_cast<unsigned long>(first_page->freelist);
	if (class_->huge)
		set_page_private(first_page, 0);
	first_page->freelist = reinterpret_cast<void *>(obj);
	first_page->inuse--;
}

unsigned long cache_alloc_handle(zs_pool *pool)
{
	return reinterpret_cast<unsigned long>(kmem_cache_alloc(pool->handle_cachep, pool->flags & ~__GFP_HIGHMEM));
}

void cache_free_handle(zs_pool *pool, unsigned long handle)
{
	kmem_cache_free(pool->handle_cachep, reinterpret_cast<void *>(handle));
}

void *__zs_map_object(mapping_area *area, struct page *pages[2], unsigned long off, int size)
{
	char *buf = area->vm_buf;

	/* A write-only mapping's old contents are not needed. */
	if (area->vm_mm == ZS_MM_WO)
		return buf;
	unsigned long sizes0 = PAGE_SIZE - off;
	unsigned long sizes1 = static_cast<unsigned long>(size) - sizes0;
	memcpy(buf, static_cast<char *>(page_address(pages[0])) + off, sizes0);
	memcpy(buf + sizes0, page_address(pages[1]), sizes1);
	return buf;
}

void __zs_unmap_object(mapping_area *area, struct page *pages[2], unsigned long off, int size)
{
	char *buf = area->vm_buf;

	if (area->vm_mm == ZS_MM_RO)
		return;
	/* The handle word is not the caller's to change. */
	buf += ZS_HANDLE_SIZE;
	size -= ZS_HANDLE_SIZE;
	off += ZS_HANDLE_SIZE;
	unsigned long sizes0 = PAGE_SIZE - off;
	unsigned long sizes1 = static_cast<unsigned long>(size) - sizes0;
	memcpy(static_cast<char *>(page_address(pages[0])) + off, buf, sizes0);
	memcpy(page_address(pages[1]), buf + sizes0, sizes1);
}

/* Finds an object of the zspage again from its handle. */
struct object_place {
	struct page *page;
	unsigned long off;
	size_class *class_;
};

object_place locate(zs_pool *pool, unsigned long handle)
{
	struct page *page;
	unsigned long obj_idx;
	unsigned int class_idx;
	fullness_group fg;

	obj_to_location(handle_to_obj(handle), &page, &obj_idx);
	get_zspage_mapping(get_first_page(page), &class_idx, &fg);
	size_class *class_ = pool->size_class[class_idx];
	return { page, obj_idx_to_offset(page, obj_idx, class_->size), class_ };
}

} // namespace

struct zs_pool *zs_create_pool(const char *name, gfp_t flags)
{
	auto *pool = static_cast<zs_pool *>(kzalloc(sizeof(zs_pool), GFP_KERNEL));
	if (!pool)
		return nullptr;
	pool->size_class = static_cast<size_class **>(
		kzalloc(sizeof(size_class *) * static_cast<size_t>(zs_size_classes), GFP_KERNEL));
	if (!pool->size_class) {
		kfree(pool);
		return nullptr;
	}
	pool->name = kstrdup(name, GFP_KERNEL);
	if (!pool->name)
		goto err;
	pool->handle_cachep = kmem_cache_create("zs_handle", ZS_HANDLE_SIZE, 0, 0, nullptr);
	if (!pool->handle_cachep)
		goto err;

	{
		/* From the largest size down, so that a shared class carries its highest position. */
		size_class *prev_class = nullptr;
		for (int i = zs_size_classes - 1; i >= 0; i--) {
			int size = static_cast<int>(ZS_MIN_ALLOC_SIZE + i * ZS_SIZE_CLASS_DELTA);
			if (size > static_cast<int>(ZS_MAX_ALLOC_SIZE))
				size = ZS_MAX_ALLOC_SIZE;
			int pages_per_zspage = get_pages_per_zspage(size);

			if (prev_class && can_merge(prev_class, size, pages_per_zspage)) {
				pool->size_class[i] = prev_class;
				continue;
			}
			auto *class_ = static_cast<size_class *>(kzalloc(sizeof(size_class), GFP_KERNEL));
			if (!class_)
				goto err;
			class_->size = size;
			class_->index = static_cast<unsigned int>(i);
			class_->pages_per_zspage = pages_per_zspage;
			class_->huge = pages_per_zspage == 1 && get_maxobj_per_zspage(size, pages_per_zspage) == 1;
			spin_lock_init(&class_->lock);
			pool->size_class[i] = class_;
			prev_class = class_;
		}
	}
	pool->flags = flags;
	return pool;

err:
	zs_destroy_pool(pool);
	return nullptr;
}

void zs_destroy_pool(struct zs_pool *pool)
{
	for (int i = 0; i < zs_size_classes; i++) {
		size_class *class_ = pool->size_class[i];
		if (!class_ || class_->index != static_cast<unsigned int>(i))
			continue;
		for (int fg = 0; fg < _ZS_NR_FULLNESS_GROUPS; fg++)
			if (class_->fullness_list[fg])
				pr_info("Freeing non-empty class with size %db, fullness group %d\n", class_->size, fg);
		kfree(class_);
	}
	if (pool->handle_cachep)
		kmem_cache_destroy(pool->handle_cachep);
	kfree(pool->size_class);
	kfree(pool->name);
	kfree(pool);
}

unsigned long zs_malloc(struct zs_pool *pool, size_t size)
{
	if (unlikely(!size || size > ZS_MAX_ALLOC_SIZE))
		return 0;
	unsigned long handle = cache_alloc_handle(pool);
	if (!handle)
		return 0;

	size += ZS_HANDLE_SIZE;
	size_class *class_ = pool->size_class[get_size_class_index(size)];

	spin_lock(&class_->lock);
	struct page *first_page = class_->fullness_list[ZS_ALMOST_FULL];
	if (!first_page)
		first_page = class_->fullness_list[ZS_ALMOST_EMPTY];
	if (!first_page) {
		spin_unlock(&class_->lock);
		first_page = alloc_zspage(class_, pool->flags);
		if (unlikely(!first_page)) {
			cache_free_handle(pool, handle);
			return 0;
		}
		set_zspage_mapping(first_page, class_->index, ZS_EMPTY);
		atomic_add(class_->pages_per_zspage, &pool->pages_allocated);
		spin_lock(&class_->lock);
	}

	unsigned long obj = obj_malloc(first_page, class_, handle);
	fix_fullness_group(class_, first_page);
	__atomic_store_n(handle_slot(handle), obj, __ATOMIC_RELAXED);
	spin_unlock(&class_->lock);
	return handle;
}

void zs_free(struct zs_pool *pool, unsigned long handle)
{
	if (unlikely(!handle))
		return;

	pin_tag(handle);
	unsigned long obj = handle_to_obj(handle);
	object_place where = locate(pool, handle);
	size_class *class_ = where.class_;
	struct page *first_page = get_first_page(where.page);

	spin_lock(&class_->lock);
	obj_free(class_, obj);
	if (fix_fullness_group(class_, first_page) == ZS_EMPTY) {
		atomic_sub(class_->pages_per_zspage, &pool->pages_allocated);
		free_zspage(first_page);
	}
	spin_unlock(&class_->lock);
	unpin_tag(handle);
	cache_free_handle(pool, handle);
}

void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm)
{
	BUG_ON(!handle);
	/* The per-CPU buffer would be shared with the interrupted mapping. */
	BUG_ON(in_interrupt());

	pin_tag(handle);
	object_place where = locate(pool, handle);
	size_class *class_ = where.class_;

	mapping_area *area = &get_cpu_var(zs_map_area);
	area->vm_mm = mm;
	char *ret;
	if (where.off + static_cast<unsigned long>(class_->size) <= PAGE_SIZE) {
		area->vm_addr = static_cast<char *>(page_address(where.page));
		ret = area->vm_addr + where.off;
	} else {
		struct page *pages[2] = { where.page, get_next_page(where.page) };
		BUG_ON(!pages[1]);
		ret = static_cast<char *>(__zs_map_object(area, pages, where.off, class_->size));
	}
	if (!class_->huge)
		ret += ZS_HANDLE_SIZE;
	return ret;
}

void zs_unmap_object(struct zs_pool *pool, unsigned long handle)
{
	BUG_ON(!handle);

	object_place where = locate(pool, handle);
	size_class *class_ = where.class_;
	mapping_area *area = this_cpu_ptr(&zs_map_area);
	if (where.off + static_cast<unsigned long>(class_->size) <= PAGE_SIZE) {
		area->vm_addr = nullptr;
	} else {
		struct page *pages[2] = { where.page, get_next_page(where.page) };
		BUG_ON(!pages[1]);
		__zs_unmap_object(area, pages, where.off, class_->size);
	}
	put_cpu_var(zs_map_area);
	unpin_tag(handle);
}

unsigned long zs_get_total_pages(struct zs_pool *pool)
{
	return static_cast<unsigned long>(atomic_read(&pool->pages_allocated));
}

namespace {

/* Compaction's position in the source zspage. */
struct zs_compact_control {
	struct page *s_page;
	unsigned long index;            /* next object of s_page to look at */
	struct page *d_page;
	unsigned long nr_migrated;
};

/*
 * Called with class->lock held.  The handle of the next allocated object
 * of page from *index on whose pin can be taken at once (objects being
 * mapped or freed are passed over), pinned; or 0 with *index past the page.
 */
unsigned long find_alloced_obj(struct page *page, unsigned long *index, const size_class *class_)
{
	unsigned long offset = obj_idx_to_offset(page, *index, class_->size);
	char *addr = static_cast<char *>(page_address(page));

	for (; offset < PAGE_SIZE; offset += class_->size, (*index)++) {
		unsigned long head = obj_to_head(class_, page, addr + offset);
		if (!(head & OBJ_ALLOCATED_TAG))
			continue;
		unsigned long handle = head & ~OBJ_ALLOCATED_TAG;
		if (trypin_tag(handle))
			return handle;
	}
	return 0;
}

/* Copies a whole object between two locations, in pieces across page ends of either side. */
void zs_object_copy(unsigned long src, unsigned long dst, const size_class *class_)
{
	struct page *s_page, *d_page;
	unsigned long s_idx, d_idx;

	obj_to_location(src, &s_page, &s_idx);
	obj_to_location(dst, &d_page, &d_idx);
	unsigned long s_off = obj_idx_to_offset(s_page, s_idx, class_->size);
	unsigned long d_off = obj_idx_to_offset(d_page, d_idx, class_->size);
	unsigned long left = static_cast<unsigned long>(class_->size);

	while (left) {
		unsigned long n = min(min(PAGE_SIZE - s_off, PAGE_SIZE - d_off), left);
		memcpy(static_cast<char *>(page_address(d_page)) + d_off,
		       static_cast<char *>(page_address(s_page)) + s_off, n);
		left -= n;
		s_off += n;
		d_off += n;
		if (!left)
			break;
		if (s_off == PAGE_SIZE) {
			s_page = get_next_page(s_page);
			s_off = 0;
		}
		if (d_off == PAGE_SIZE) {
			d_page = get_next_page(d_page);
			d_off = 0;
		}
	}
}

/*
 * Called with class->lock held.  Moves objects from the source position
 * into the destination; -ENOMEM when the destination fills up, 0 when the
 * source has no more pages.
 */
int migrate_zspage(const size_class *class_, zs_compact_control *cc)
{
	struct page *s_page = cc->s_page;
	struct page *d_page = cc->d_page;
	unsigned long index = cc->index;
	unsigned long nr_migrated = 0;
	int ret = 0;

	for (;;) {
		unsigned long handle = find_alloced_obj(s_page, &index, class_);
		if (!handle) {
			s_page = get_next_page(s_page);
			if (!s_page)
				break;
			index = 0;
			continue;
		}
		if (d_page->inuse == d_page->objects) {
			unpin_tag(handle);
			ret = -ENOMEM;
			break;
		}

		unsigned long used_obj = handle_to_obj(handle);
		unsigned long free_obj = obj_malloc(d_page, class_, handle);
		zs_object_copy(used_obj, free_obj, class_);
		index++;
		record_pinned_obj(handle, free_obj);
		unpin_tag(handle);
		obj_free(class_, used_obj);
		nr_migrated++;
	}

	cc->s_page = s_page;
	cc->index = index;
	cc->nr_migrated = nr_migrated;
	return ret;
}

/* Called with class->lock held. */
struct page *isolate_target_page(size_class *class_)
{
	for (int i = ZS_ALMOST_FULL; i <= ZS_ALMOST_EMPTY; i++) {
		struct page *page = class_->fullness_list[i];
		if (page) {
			remove_zspage(page, class_, static_cast<fullness_group>(i));
			return page;
		}
	}
	return nullptr;
}

/* Called with class->lock held. */
struct page *isolate_source_page(size_class *class_)
{
	struct page *page = class_->fullness_list[ZS_ALMOST_EMPTY];
	if (page)
		remove_zspage(page, class_, ZS_ALMOST_EMPTY);
	return page;
}

/* Called with class->lock held.  Files the zspage under its group again; an empty one is freed. */
void putback_zspage(zs_pool *pool, size_class *class_, struct page *first_page)
{
	fullness_group fullness = get_fullness_group(first_page);
	insert_zspage(first_page, class_, fullness);
	set_zspage_mapping(first_page, class_->index, fullness);
	if (fullness == ZS_EMPTY) {
		atomic_sub(class_->pages_per_zspage, &pool->pages_allocated);
		free_zspage(first_page);
	}
}

unsigned long __zs_compact(zs_pool *pool, size_class *class_)
{
	zs_compact_control cc;
	struct page *src_page;
	struct page *dst_page = nullptr;
	unsigned long nr_total_migrated = 0;

	spin_lock(&class_->lock);
	while ((src_page = isolate_source_page(class_))) {
		cc.index = 0;
		cc.s_page = src_page;

		while ((dst_page = isolate_target_page(class_))) {
			cc.d_page = dst_page;
			if (!migrate_zspage(class_, &cc))
				break;
			/* The destination is full: another one takes the rest. */
			putback_zspage(pool, class_, dst_page);
			nr_total_migrated += cc.nr_migrated;
		}
		if (!dst_page)
			break;

		putback_zspage(pool, class_, dst_page);
		putback_zspage(pool, class_, src_page);
		nr_total_migrated += cc.nr_migrated;
		spin_unlock(&class_->lock);
		cond_resched();
		spin_lock(&class_->lock);
	}
	if (src_page)
		putback_zspage(pool, class_, src_page);
	spin_unlock(&class_->lock);
	return nr_total_migrated;
}

} // namespace

unsigned long zs_compact(struct zs_pool *pool)
{
	unsigned long nr_migrated = 0;

	for (int i = zs_size_classes - 1; i >= 0; i--) {
		size_class *class_ = pool->size_class[i];
		if (!class_ || class_->index != static_cast<unsigned int>(i))
			continue;
		nr_migrated += __zs_compact(pool, class_);
	}
	return nr_migrated;
}

namespace {

int __zs_cpu_up(mapping_area *area)
{
	/* A CPU that went down and came back keeps its buffer. */
	if (area->vm_buf)
		return 0;
	area->vm_buf = static_cast<char *>(kmalloc(ZS_MAX_ALLOC_SIZE, GFP_KERNEL));
	return area->vm_buf ? 0 : -ENOMEM;
}

void __zs_cpu_down(mapping_area *area)
{
	kfree(area->vm_buf);
	area->vm_buf = nullptr;
}

int zs_cpu_notifier(struct notifier *, unsigned long action, void *pcpu)
{
	unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(pcpu));
	mapping_area *area = &per_cpu(zs_map_area, cpu);

	switch (action) {
	case CPU_UP_PREPARE: {
		int ret = __zs_cpu_up(area);
		if (ret)
			return notifier_from_errno(ret);
		break;
	}
	case CPU_DEAD:
	case CPU_UP_CANCELED:
		__zs_cpu_down(area);
		break;
	}
	return NOTIFY_OK;
}

constinit struct notifier zs_cpu_nb = { .callback = zs_cpu_notifier };

void zs_unregister_cpu_notifier()
{
	cpu_maps_update_begin();
	unsigned int cpu;
	for_each_online_cpu(cpu)
		zs_cpu_notifier(nullptr, CPU_DEAD, reinterpret_cast<void *>(static_cast<unsigned long>(cpu)));
	__unregister_cpu_notifier(&zs_cpu_nb);
	cpu_maps_update_done();
}

int zs_register_cpu_notifier()
{
	int notifier = 0;

	cpu_maps_update_begin();
	__register_cpu_notifier(&zs_cpu_nb);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		notifier = zs_cpu_notifier(nullptr, CPU_UP_PREPARE, reinterpret_cast<void *>(static_cast<unsigned long>(cpu)));
		if (notifier_to_errno(notifier))
			break;
	}
	cpu_maps_update_done();
	return notifier_to_errno(notifier);
}

int __init zs_init()
{
	int ret = zs_register_cpu_notifier();
	if (ret) {
		zs_unregister_cpu_notifier();
		return ret;
	}
	zs_size_classes = ZS_SIZE_CLASSES;
	return 0;
}

} // namespace

device_initcall(zs_init);
