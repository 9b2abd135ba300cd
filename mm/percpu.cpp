/*
 * The per-CPU allocator.  Memory comes in chunks of one unit per possible
 * CPU; all units of a chunk share one layout, described by an area map of
 * offsets, so an allocation is a single offset valid in every unit.  The
 * first chunk is embedded into boot memory at start-up and holds the
 * static per-CPU section (copied from .data..percpu), a reserved area for
 * the static data of loadable modules and the first dynamic area.
 *
 * Further chunks are made on demand in the vmalloc window, one congruent
 * area per CPU group (pcpu_get_vm_areas), and populated page by page as
 * allocations need them; a work item on the system workqueue keeps a few
 * populated pages ready for atomic requests, extends area maps ahead of
 * them and destroys surplus empty chunks.  Area maps grow through kmalloc
 * (or vmalloc, when large) once the object allocator is up.
 *
 * Relies on boot memory (bootmem), the possible-CPU mask, the spin lock
 * and, after start-up, kmalloc, the page allocator, the virtual areas of
 * vmalloc.h with their kernel mappings, and the system workqueue.
 */
#include <vexor/percpu.h>

#include <vexor/bootmem.h>
#include <vexor/bug.h>
#include <vexor/cpumask.h>
#include <vexor/dump_stack.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/list.h>
#include <vexor/mmzone.h>
#include <vexor/mutex.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/vmalloc.h>
#include <vexor/workqueue.h>
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/smp.h>

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
void *pcpu_base_addr;
extern char __per_cpu_load[];
}

struct pcpu_group_info {
	int nr_units;			/* units in the group, used or not */
	unsigned long base_offset;	/* offset of the group from the chunk base */
	unsigned int *cpu_map;		/* unit to CPU; NR_CPUS for an unused unit */
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size;		/* bytes of this record with its arrays */
	int nr_groups;
	struct pcpu_group_info groups[1];
};

/*
 * A chunk.  Key: L = pcpu_lock; the geometry fields are set at creation.
 * map[0..map_used] are unit offsets in increasing order; bit 0 of an entry
 * set means the area from it to the next entry is in use; map[map_used]
 * is the end marker (unit size | 1).
 */
struct pcpu_chunk {
	struct list_head list;		/* L: place in a pcpu_slot list */
	int free_size;			/* L */
	int contig_hint;		/* L: upper bound of the largest free area */
	void *base_addr;
	int map_used;			/* L */
	int map_alloc;			/* L */
	int *map;			/* L */
	struct work_item map_extend_work;	/* grows the map ahead of atomic requests */
	struct vm_area **data;		/* virtual areas, one per group; none for the first chunk */
	int first_free;			/* L: no free area below this index */
	bool immutable;			/* never populated or depopulated */
	int nr_populated;		/* L */
	unsigned long populated[];	/* L: pages backed in every unit */
};

namespace {

constexpr int slot_base_shift = 5;
constexpr int startup_map_entries = 128;
constexpr int atomic_map_margin = 3;
constexpr int normal_map_margin = 64;
/* Below this many spare map entries an atomic request has the map extended in the background. */
constexpr int atomic_map_margin_low = 32;
/* The balance work keeps between these many populated empty pages. */
constexpr int empty_pop_pages_low = 2;
constexpr int empty_pop_pages_high = 4;
constexpr int new_chunk_map_entries = 16;
/* Pages of new chunks: may sleep, any zone, from the cold end of the lists. */
constexpr gfp_t populate_gfp = GFP_KERNEL | __GFP_HIGHMEM | __GFP_COLD;
constexpr unsigned long vmalloc_space = 0xFF1ED000UL - 0xE0000000UL;

int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_slots;
size_t pcpu_chunk_struct_size;
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
int pcpu_nr_groups;
unsigned long pcpu_group_offsets[1];
size_t pcpu_group_sizes[1];
unsigned int pcpu_unit_map[NR_CPUS];
unsigned long pcpu_unit_offsets[NR_CPUS];
size_t pcpu_static_size;

pcpu_chunk *pcpu_first_chunk;
pcpu_chunk *pcpu_reserved_chunk;
int pcpu_reserved_chunk_limit;
list_head *pcpu_slot;
int pcpu_nr_empty_pop_pages;
bool pcpu_atomic_alloc_failed;
int warn_limit = 10;
/* Background work may be queued (from the subsys initcall on). */
bool pcpu_async_enabled;

DEFINE_SPINLOCK(pcpu_lock);
/* Serialises chunk creation, population, depopulation and destruction, and pcpu_pages. */
DEFINE_MUTEX(pcpu_alloc_mutex);
struct work_item pcpu_balance_work;
/* One page pointer per unit page, shared by every population (pcpu_alloc_mutex). */
struct page **pcpu_pages;

/* The first chunks' maps until percpu_init_late moves them to kmalloc. */
int smap[startup_map_entries];
int dmap[startup_map_entries];

constexpr int pfn_down(int x) { return x >> PAGE_SHIFT; }
constexpr int pfn_up(int x) { return (x + (int)PAGE_SIZE - 1) >> PAGE_SHIFT; }
constexpr int round_down_page(int x) { return x & ~((int)PAGE_SIZE - 1); }
constexpr int round_up_page(int x) { return (x + (int)PAGE_SIZE - 1) & ~((int)PAGE_SIZE - 1); }
template <typename T> constexpr T align_to(T x, T a) { return (x + a - 1) / a * a; }
constexpr size_t pfn_align(size_t x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }

int __pcpu_size_to_slot(int size)
{
	int highbit = fls((unsigned int)size);
	return max(highbit - slot_base_shift + 2, 1);
}

int pcpu_size_to_slot(int size)
{
	if (size == pcpu_unit_size)
		return pcpu_nr_slots - 1;
	return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const pcpu_chunk *chunk) __requires(&pcpu_lock)
{
	if (chunk->free_size < (int)sizeof(int) || chunk->contig_hint < (int)sizeof(int))
		return 0;
	return pcpu_size_to_slot(chunk->free_size);
}

void *pcpu_addr_to_ptr(void *addr)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(addr) -
					reinterpret_cast<unsigned long>(pcpu_base_addr) +
					reinterpret_cast<unsigned long>(__per_cpu_start));
}

unsigned long pcpu_ptr_to_addr(const void *ptr)
{
	return reinterpret_cast<unsigned long>(ptr) + reinterpret_cast<unsigned long>(pcpu_base_addr) -
	       reinterpret_cast<unsigned long>(__per_cpu_start);
}

unsigned long pcpu_unit_addr(const pcpu_chunk *chunk, unsigned int cpu, int off)
{
	return reinterpret_cast<unsigned long>(chunk->base_addr) + pcpu_unit_offsets[cpu] + (unsigned long)off;
}

bool pcpu_addr_in_first_chunk(unsigned long addr)
{
	unsigned long base = reinterpret_cast<unsigned long>(pcpu_first_chunk->base_addr);
	return addr >= base + pcpu_unit_offsets[pcpu_low_unit_cpu] &&
	       addr < base + pcpu_unit_offsets[pcpu_high_unit_cpu] + (unsigned long)pcpu_unit_size;
}

bool pcpu_addr_in_reserved_chunk(unsigned long addr)
{
	if (!pcpu_reserved_chunk)
		return false;
	unsigned long base = reinterpret_cast<unsigned long>(pcpu_reserved_chunk->base_addr);
	return addr >= base && addr < base + (unsigned long)pcpu_reserved_chunk_limit;
}

bool page_populated(const pcpu_chunk *chunk, int page)
{
	constexpr int bits = (int)(8 * sizeof(unsigned long));
	return chunk->populated[page / bits] >> (page % bits) & 1;
}

/* First unpopulated page in [start, end), or end. */
int next_unpopulated(const pcpu_chunk *chunk, int start, int end)
{
	while (start < end && page_populated(chunk, start))
		start++;
	return start;
}

/* Moves the chunk to the slot of its state; oslot is the slot it was on. */
void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot) __requires(&pcpu_lock)
{
	int nslot = pcpu_chunk_slot(chunk);
	if (chunk == pcpu_reserved_chunk || oslot == nslot)
		return;
	if (oslot < nslot)
		list_move(&chunk->list, &pcpu_slot[nslot]);
	else
		list_move_tail(&chunk->list, &pcpu_slot[nslot]);
}

/* New map capacity the chunk needs before an allocation, 0 if none. */
void pcpu_schedule_balance_work()
{
	if (pcpu_async_enabled)
		schedule_work(&pcpu_balance_work);
}

int pcpu_need_to_extend(pcpu_chunk *chunk, bool is_atomic) __requires(&pcpu_lock)
{
	int margin;
	if (is_atomic) {
		margin = atomic_map_margin;
		if (chunk->map_alloc < chunk->map_used + atomic_map_margin_low && pcpu_async_enabled)
			schedule_work(&chunk->map_extend_work);
	} else {
		margin = normal_map_margin;
	}
	if (chunk->map_alloc >= chunk->map_used + margin)
		return 0;
	int new_alloc = 16;
	while (new_alloc < chunk->map_used + margin)
		new_alloc *= 2;
	return new_alloc;
}

void *pcpu_mem_zalloc(size_t size)
{
	if (WARN_ON_ONCE(!slab_is_available()))
		return nullptr;
	if (size <= PAGE_SIZE)
		return kzalloc(size, GFP_KERNEL);
	return vzalloc(size);
}

void pcpu_mem_free(void *ptr, size_t size)
{
	if (size <= PAGE_SIZE)
		kfree(ptr);
	else
		vfree(ptr);
}

/*
 * Grows the chunk's map to new_alloc entries.  Called without pcpu_lock;
 * the start-up maps are never freed.
 */
int pcpu_extend_area_map(pcpu_chunk *chunk, int new_alloc)
{
	int *new_map = static_cast<int *>(pcpu_mem_zalloc((size_t)new_alloc * sizeof(int)));
	if (!new_map)
		return -ENOMEM;

	int *old = nullptr;
	size_t old_size = 0;
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	if (new_alloc > chunk->map_alloc) {
		old_size = (size_t)chunk->map_alloc * sizeof(int);
		memcpy(new_map, chunk->map, old_size);
		old = chunk->map;
		chunk->map = new_map;
		chunk->map_alloc = new_alloc;
		new_map = nullptr;
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);

	if (old == smap || old == dmap)
		old = nullptr;
	pcpu_mem_free(old, old_size);
	pcpu_mem_free(new_map, (size_t)new_alloc * sizeof(int));
	return 0;
}

void pcpu_map_extend_workfn(work_item *work)
{
	pcpu_chunk *chunk = container_of(work, pcpu_chunk, map_extend_work);
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	int new_alloc = pcpu_need_to_extend(chunk, false);
	spin_unlock_irqrestore(&pcpu_lock, flags);
	if (new_alloc)
		(void)pcpu_extend_area_map(chunk, new_alloc);
}

/* ---- Chunks in the vmalloc window ------------------------------------ */

/* The next run [*rs, *re) of populated (want = true) or unpopulated pages in [*rs, end). */
void next_region(const pcpu_chunk *chunk, bool want, int *rs, int *re, int end)
{
	while (*rs < end && page_populated(chunk, *rs) != want)
		(*rs)++;
	*re = *rs;
	while (*re < end && page_populated(chunk, *re) == want)
		(*re)++;
}

#define pcpu_for_each_region(chunk, want, rs, re, start, end)                       \
	for ((rs) = (start), next_region((chunk), (want), &(rs), &(re), (end)); (rs) < (re); \
	     (rs) = (re) + 1, next_region((chunk), (want), &(rs), &(re), (end)))
#define pcpu_for_each_unpop_region(chunk, rs, re, start, end) \
	pcpu_for_each_region(chunk, false, rs, re, start, end)
#define pcpu_for_each_pop_region(chunk, rs, re, start, end) \
	pcpu_for_each_region(chunk, true, rs, re, start, end)

void pcpu_chunk_populated(pcpu_chunk *chunk, int page_start, int page_end) __requires(&pcpu_lock)
{
	int nr = page_end - page_start;
	bitmap_set(chunk->populated, (unsigned int)page_start, (unsigned int)nr);
	chunk->nr_populated += nr;
	pcpu_nr_empty_pop_pages += nr;
}

void pcpu_chunk_depopulated(pcpu_chunk *chunk, int page_start, int page_end) __requires(&pcpu_lock)
{
	int nr = page_end - page_start;
	bitmap_clear(chunk->populated, (unsigned int)page_start, (unsigned int)nr);
	chunk->nr_populated -= nr;
	pcpu_nr_empty_pop_pages -= nr;
}

int pcpu_page_idx(unsigned int cpu, int page)
{
	return (int)pcpu_unit_map[cpu] * pcpu_unit_pages + page;
}

pcpu_chunk *pcpu_alloc_chunk()
{
	pcpu_chunk *chunk = static_cast<pcpu_chunk *>(pcpu_mem_zalloc(pcpu_chunk_struct_size));
	if (!chunk)
		return nullptr;
	chunk->map = static_cast<int *>(pcpu_mem_zalloc(new_chunk_map_entries * sizeof(chunk->map[0])));
	if (!chunk->map) {
		pcpu_mem_free(chunk, pcpu_chunk_struct_size);
		return nullptr;
	}
	chunk->map_alloc = new_chunk_map_entries;
	chunk->map[0] = 0;
	chunk->map[1] = pcpu_unit_size | 1;
	chunk->map_used = 1;
	INIT_LIST_HEAD(&chunk->list);
	INIT_WORK(&chunk->map_extend_work, pcpu_map_extend_workfn);
	chunk->free_size = pcpu_unit_size;
	chunk->contig_hint = pcpu_unit_size;
	return chunk;
}

void pcpu_free_chunk(pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	pcpu_mem_free(chunk->map, (size_t)chunk->map_alloc * sizeof(chunk->map[0]));
	pcpu_mem_free(chunk, pcpu_chunk_struct_size);
}

/* A new, entirely free and unpopulated chunk with its virtual areas. */
pcpu_chunk *pcpu_create_chunk()
{
	pcpu_chunk *chunk = pcpu_alloc_chunk();
	if (!chunk)
		return nullptr;
	vm_area **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
					   (size_t)pcpu_atom_size);
	if (!vms) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}
	chunk->data = vms;
	chunk->base_addr = static_cast<char *>(vms[0]->addr) - pcpu_group_offsets[0];
	return chunk;
}

void pcpu_destroy_chunk(pcpu_chunk *chunk)
{
	if (chunk && chunk->data)
		pcpu_free_vm_areas(chunk->data, pcpu_nr_groups);
	pcpu_free_chunk(chunk);
}

/* The shared page-pointer array.  Called with pcpu_alloc_mutex held. */
struct page **pcpu_get_pages()
{
	if (!pcpu_pages)
		pcpu_pages = static_cast<struct page **>(
			pcpu_mem_zalloc(sizeof(pcpu_pages[0]) * (size_t)pcpu_nr_units * (size_t)pcpu_unit_pages));
	return pcpu_pages;
}

void pcpu_free_pages(struct page **pages, int page_start, int page_end)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			struct page *page = pages[pcpu_page_idx(cpu, i)];
			if (page)
				__free_page(page);
		}
	}
}

int pcpu_alloc_pages(struct page **pages, int page_start, int page_end)
{
	unsigned int cpu, tcpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			struct page **pagep = &pages[pcpu_page_idx(cpu, i)];
			*pagep = alloc_page(populate_gfp);
			if (!*pagep) {
				/* Give back everything taken so far. */
				while (--i >= page_start)
					__free_page(pages[pcpu_page_idx(cpu, i)]);
				for_each_possible_cpu(tcpu) {
					if (tcpu == cpu)
						break;
					for (i = page_start; i < page_end; i++)
						__free_page(pages[pcpu_page_idx(tcpu, i)]);
				}
				return -ENOMEM;
			}
		}
	}
	return 0;
}

void pcpu_post_unmap_tlb_flush(const pcpu_chunk *chunk, int page_start, int page_end)
{
	flush_tlb_kernel_range(pcpu_unit_addr(chunk, pcpu_low_unit_cpu, page_start << PAGE_SHIFT),
			       pcpu_unit_addr(chunk, pcpu_high_unit_cpu, page_end << PAGE_SHIFT));
}

int pcpu_map_pages(pcpu_chunk *chunk, struct page **pages, int page_start, int page_end)
{
	unsigned int cpu, tcpu;
	for_each_possible_cpu(cpu) {
		int err = map_kernel_range_noflush(pcpu_unit_addr(chunk, cpu, page_start << PAGE_SHIFT),
						   (unsigned long)(page_end - page_start) << PAGE_SHIFT, PAGE_KERNEL,
						   &pages[pcpu_page_idx(cpu, page_start)]);
		if (err < 0) {
			/* Undo the units mapped before this one, and whatever this one got. */
			for_each_possible_cpu(tcpu) {
				unmap_kernel_range_noflush(pcpu_unit_addr(chunk, tcpu, page_start << PAGE_SHIFT),
							   (unsigned long)(page_end - page_start) << PAGE_SHIFT);
				if (tcpu == cpu)
					break;
			}
			pcpu_post_unmap_tlb_flush(chunk, page_start, page_end);
			return err;
		}
		/* free_percpu finds the chunk through the page. */
		for (int i = page_start; i < page_end; i++)
			pages[pcpu_page_idx(cpu, i)]->index = reinterpret_cast<unsigned long>(chunk);
	}
	return 0;
}

/* Backs [page_start, page_end) of every unit.  Called with pcpu_alloc_mutex held. */
int pcpu_populate_chunk(pcpu_chunk *chunk, int page_start, int page_end)
{
	struct page **pages = pcpu_get_pages();
	if (!pages)
		return -ENOMEM;
	if (pcpu_alloc_pages(pages, page_start, page_end))
		return -ENOMEM;
	if (pcpu_map_pages(chunk, pages, page_start, page_end)) {
		pcpu_free_pages(pages, page_start, page_end);
		return -ENOMEM;
	}
	if (__flush_cache_vmap)
		__flush_cache_vmap();
	return 0;
}

/* Unmaps and frees [page_start, page_end) of every unit.  Called with pcpu_alloc_mutex held. */
void pcpu_depopulate_chunk(pcpu_chunk *chunk, int page_start, int page_end)
{
	struct page **pages = pcpu_get_pages();
	if (WARN_ON(!pages))
		return;
	if (__flush_cache_vunmap)
		__flush_cache_vunmap();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++)
			pages[pcpu_page_idx(cpu, i)] = vmalloc_to_page(
				reinterpret_cast<void *>(pcpu_unit_addr(chunk, cpu, i << PAGE_SHIFT)));
		unmap_kernel_range_noflush(pcpu_unit_addr(chunk, cpu, page_start << PAGE_SHIFT),
					   (unsigned long)(page_end - page_start) << PAGE_SHIFT);
	}
	pcpu_post_unmap_tlb_flush(chunk, page_start, page_end);
	pcpu_free_pages(pages, page_start, page_end);
}

/*
 * Whole pages that the area at map index i occupies, widened to the page
 * boundaries that free neighbours leave untouched.
 */
int pcpu_count_occupied_pages(const pcpu_chunk *chunk, int i) __requires(&pcpu_lock)
{
	int off = chunk->map[i] & ~1;
	int end = chunk->map[i + 1] & ~1;

	if ((off & ((int)PAGE_SIZE - 1)) && i > 0) {
		int prev = chunk->map[i - 1];
		if (!(prev & 1) && prev <= round_down_page(off))
			off = round_down_page(off);
	}
	if ((end & ((int)PAGE_SIZE - 1)) && i + 1 < chunk->map_used) {
		int next = chunk->map[i + 1];
		int nend = chunk->map[i + 2] & ~1;
		if (!(next & 1) && nend >= round_up_page(end))
			end = round_up_page(end);
	}
	return max(pfn_down(end) - pfn_up(off), 0);
}

/*
 * Finds and takes an area of size bytes aligned to align.  With
 * pop_only only areas on populated pages qualify.  Returns the offset in
 * the unit or -1.
 */
int pcpu_alloc_area(pcpu_chunk *chunk, int size, int align, bool pop_only, int *occ_pages)
	__requires(&pcpu_lock)
{
	int oslot = pcpu_chunk_slot(chunk);
	int max_contig = 0;
	bool seen_free = false;
	int i = chunk->first_free;
	int *p = chunk->map + i;

	for (; i < chunk->map_used; i++, p++) {
		int off = *p;
		if (off & 1)
			continue;
		int this_size = (p[1] & ~1) - off;
		int head = align_to(off, align) - off;

		if (this_size < head + size) {
			if (!seen_free) {
				chunk->first_free = i;
				seen_free = true;
			}
			max_contig = max(this_size, max_contig);
			continue;
		}

		if (pop_only) {
			/* Move past unpopulated pages until the area lies on populated ones. */
			bool fits = true;
			for (;;) {
				int rs = pfn_down(off + head);
				int re = pfn_up(off + head + size);
				int un = next_unpopulated(chunk, rs, re);
				if (un == re)
					break;
				int resume = un;
				while (resume < pcpu_unit_pages && !page_populated(chunk, resume))
					resume++;
				head = align_to(resume << PAGE_SHIFT, align) - off;
				if (this_size < head + size) {
					fits = false;
					break;
				}
			}
			if (!fits) {
				max_contig = max(this_size, max_contig);
				continue;
			}
		}

		/* A tiny head, or any head behind a free area, joins the previous area. */
		if (head && (head < (int)sizeof(int) || !(p[-1] & 1))) {
			*p = off += head;
			if (p[-1] & 1)
				chunk->free_size -= head;
			else
				max_contig = max(*p - p[-1], max_contig);
			this_size -= head;
			head = 0;
		}

		int tail = this_size - head - size;
		if (tail < (int)sizeof(int)) {
			tail = 0;
			size = this_size - head;
		}

		if (head || tail) {
			int nr_extra = !!head + !!tail;
			memmove(p + nr_extra + 1, p + 1, sizeof(chunk->map[0]) * (size_t)(chunk->map_used - i));
			chunk->map_used += nr_extra;
			if (head) {
				if (!seen_free) {
					chunk->first_free = i;
					seen_free = true;
				}
				*++p = off += head;
				++i;
				max_contig = max(head, max_contig);
			}
			if (tail) {
				p[1] = off + size;
				max_contig = max(tail, max_contig);
			}
		}

		if (!seen_free)
			chunk->first_free = i + 1;

		if (i + 1 == chunk->map_used)
			chunk->contig_hint = max_contig;
		else
			chunk->contig_hint = max(chunk->contig_hint, max_contig);

		chunk->free_size -= size;
		*p |= 1;

		*occ_pages = pcpu_count_occupied_pages(chunk, i);
		pcpu_chunk_relocate(chunk, oslot);
		return off;
	}

	chunk->contig_hint = max_contig;
	pcpu_chunk_relocate(chunk, oslot);
	return -1;
}

/* Releases the area at unit offset freeme. */
void pcpu_free_area(pcpu_chunk *chunk, int freeme, int *occ_pages) __requires(&pcpu_lock)
{
	int oslot = pcpu_chunk_slot(chunk);
	int i = 0, j = chunk->map_used;
	int found = -1;

	while (i <= j) {
		int k = (i + j) / 2;
		int off = chunk->map[k] & ~1;
		if (off < freeme) {
			i = k + 1;
		} else if (off > freeme) {
			j = k - 1;
		} else {
			found = k;
			break;
		}
	}
	BUG_ON(found < 0 || found == chunk->map_used || !(chunk->map[found] & 1));
	i = found;

	if (i < chunk->first_free)
		chunk->first_free = i;

	int *p = chunk->map + i;
	*p = freeme;
	chunk->free_size += (p[1] & ~1) - freeme;
	*occ_pages = pcpu_count_occupied_pages(chunk, i);

	int to_free = 0;
	if (!(p[1] & 1))
		to_free++;
	if (i > 0 && !(p[-1] & 1)) {
		to_free++;
		i--;
		p--;
	}
	if (to_free) {
		chunk->map_used -= to_free;
		memmove(p + 1, p + 1 + to_free, (size_t)(chunk->map_used - i) * sizeof(chunk->map[0]));
	}

	chunk->contig_hint = max((p[1] & ~1) - *p, chunk->contig_hint);
	pcpu_chunk_relocate(chunk, oslot);
}

/* Drops and retakes pcpu_lock around map extension: not annotated. */
void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	/* Without all of the may-sleep, I/O and file-system bits the request is atomic. */
	bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
	const char *err;
	pcpu_chunk *chunk;
	int off = -1, occ_pages = 0;
	unsigned long flags;

	if (align < 2)
		align = 2;
	size = align_to(size, (size_t)2);

	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE)) {
		WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}

	spin_lock_irqsave(&pcpu_lock, flags);

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;
		if ((int)size > chunk->contig_hint) {
			err = "alloc from reserved chunk failed";
			goto fail_unlock;
		}
		int new_alloc;
		while ((new_alloc = pcpu_need_to_extend(chunk, is_atomic))) {
			spin_unlock_irqrestore(&pcpu_lock, flags);
			if (is_atomic || pcpu_extend_area_map(chunk, new_alloc) < 0) {
				err = "failed to extend area map of reserved chunk";
				goto fail;
			}
			spin_lock_irqsave(&pcpu_lock, flags);
		}
		off = pcpu_alloc_area(chunk, (int)size, (int)align, is_atomic, &occ_pages);
		if (off >= 0)
			goto area_found;
		err = "alloc from reserved chunk failed";
		goto fail_unlock;
	}

restart:
	for (int slot = pcpu_size_to_slot((int)size); slot < pcpu_nr_slots; slot++) {
		list_for_each_entry(chunk, &pcpu_slot[slot], list) {
			if ((int)size > chunk->contig_hint)
				continue;
			int new_alloc = pcpu_need_to_extend(chunk, is_atomic);
			if (new_alloc) {
				if (is_atomic)
					continue;
				spin_unlock_irqrestore(&pcpu_lock, flags);
				if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
					err = "failed to extend area map";
					goto fail;
				}
				spin_lock_irqsave(&pcpu_lock, flags);
				goto restart;
			}
			off = pcpu_alloc_area(chunk, (int)size, (int)align, is_atomic, &occ_pages);
			if (off >= 0)
				goto area_found;
		}
	}

	spin_unlock_irqrestore(&pcpu_lock, flags);

	/* No space in any chunk: an atomic request cannot wait for a new one. */
	if (is_atomic) {
		err = "atomic alloc failed, no space left";
		goto fail;
	}

	mutex_lock(&pcpu_alloc_mutex);
	if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
		chunk = pcpu_create_chunk();
		if (!chunk) {
			mutex_unlock(&pcpu_alloc_mutex);
			err = "failed to allocate new chunk";
			goto fail;
		}
		spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_chunk_relocate(chunk, -1);
		spin_unlock_irqrestore(&pcpu_lock, flags);
	}
	mutex_unlock(&pcpu_alloc_mutex);
	spin_lock_irqsave(&pcpu_lock, flags);
	goto restart;

area_found:
	spin_unlock_irqrestore(&pcpu_lock, flags);

	/* Back the area's pages where they are not yet. */
	if (!is_atomic) {
		int page_start = pfn_down(off), page_end = pfn_up(off + (int)size);
		int rs, re;
		mutex_lock(&pcpu_alloc_mutex);
		pcpu_for_each_unpop_region(chunk, rs, re, page_start, page_end) {
			WARN_ON(chunk->immutable);
			int ret = pcpu_populate_chunk(chunk, rs, re);
			spin_lock_irqsave(&pcpu_lock, flags);
			if (ret) {
				mutex_unlock(&pcpu_alloc_mutex);
				pcpu_free_area(chunk, off, &occ_pages);
				err = "failed to populate";
				goto fail_unlock;
			}
			pcpu_chunk_populated(chunk, rs, re);
			spin_unlock_irqrestore(&pcpu_lock, flags);
		}
		mutex_unlock(&pcpu_alloc_mutex);
	}

	if (chunk != pcpu_reserved_chunk) {
		spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_nr_empty_pop_pages -= occ_pages;
		spin_unlock_irqrestore(&pcpu_lock, flags);
	}
	if (pcpu_nr_empty_pop_pages < empty_pop_pages_low)
		pcpu_schedule_balance_work();

	unsigned int cpu;
	for_each_possible_cpu(cpu)
		memset(reinterpret_cast<void *>(pcpu_unit_addr(chunk, cpu, off)), 0, size);

	return pcpu_addr_to_ptr(static_cast<char *>(chunk->base_addr) + off);

fail_unlock:
	spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
	if (!is_atomic && warn_limit) {
		pr_warn("PERCPU: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic,
			err);
		dump_stack();
		if (!--warn_limit)
			pr_info("PERCPU: limit reached, disable warning\n");
	}
	if (is_atomic) {
		/* Have the background work prepare populated pages. */
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	}
	return nullptr;
}

pcpu_chunk *pcpu_chunk_addr_search(unsigned long addr)
{
	if (pcpu_addr_in_first_chunk(addr)) {
		if (pcpu_addr_in_reserved_chunk(addr))
			return pcpu_reserved_chunk;
		return pcpu_first_chunk;
	}
	/* Pages of other chunks record their chunk; look at this CPU's unit. */
	struct page *page = vmalloc_to_page(reinterpret_cast<void *>(addr + pcpu_unit_offsets[raw_smp_processor_id()]));
	return page ? reinterpret_cast<pcpu_chunk *>(page->index) : nullptr;
}

/*
 * Destroys all entirely free chunks but one, then populates pages until
 * 4 free populated pages exist (4 more after an atomic failure), making
 * a new chunk if the existing ones have no unpopulated pages left.
 */
void pcpu_balance_workfn(work_item *)
{
	LIST_HEAD(to_free);
	list_head *free_head = &pcpu_slot[pcpu_nr_slots - 1];
	pcpu_chunk *chunk, *next;
	int rs, re;

	mutex_lock(&pcpu_alloc_mutex);

	spin_lock_irq(&pcpu_lock);
	list_for_each_entry_safe(chunk, next, free_head, list) {
		WARN_ON(chunk->immutable);
		/* Spare the first one. */
		if (chunk == list_first_entry(free_head, pcpu_chunk, list))
			continue;
		list_move(&chunk->list, &to_free);
	}
	spin_unlock_irq(&pcpu_lock);

	list_for_each_entry_safe(chunk, next, &to_free, list) {
		pcpu_for_each_pop_region(chunk, rs, re, 0, pcpu_unit_pages) {
			pcpu_depopulate_chunk(chunk, rs, re);
			spin_lock_irq(&pcpu_lock);
			pcpu_chunk_depopulated(chunk, rs, re);
			spin_unlock_irq(&pcpu_lock);
		}
		pcpu_destroy_chunk(chunk);
	}

	for (;;) {
		int nr_to_pop;
		if (pcpu_atomic_alloc_failed) {
			nr_to_pop = empty_pop_pages_high;
			pcpu_atomic_alloc_failed = false;
		} else {
			nr_to_pop = clamp(empty_pop_pages_high - pcpu_nr_empty_pop_pages, 0, empty_pop_pages_high);
		}

		for (int slot = pcpu_size_to_slot((int)PAGE_SIZE); slot < pcpu_nr_slots && nr_to_pop; slot++) {
			int nr_unpop = 0;
			spin_lock_irq(&pcpu_lock);
			list_for_each_entry(chunk, &pcpu_slot[slot], list) {
				nr_unpop = pcpu_unit_pages - chunk->nr_populated;
				if (nr_unpop)
					break;
			}
			spin_unlock_irq(&pcpu_lock);
			if (!nr_unpop)
				continue;

			pcpu_for_each_unpop_region(chunk, rs, re, 0, pcpu_unit_pages) {
				int nr = min(re - rs, nr_to_pop);
				if (!pcpu_populate_chunk(chunk, rs, rs + nr)) {
					nr_to_pop -= nr;
					spin_lock_irq(&pcpu_lock);
					pcpu_chunk_populated(chunk, rs, rs + nr);
					spin_unlock_irq(&pcpu_lock);
				} else {
					nr_to_pop = 0;
				}
				if (!nr_to_pop)
					break;
			}
		}
		if (!nr_to_pop)
			break;

		/* Still short: a new chunk gives more pages to populate. */
		chunk = pcpu_create_chunk();
		if (!chunk)
			break;
		spin_lock_irq(&pcpu_lock);
		pcpu_chunk_relocate(chunk, -1);
		spin_unlock_irq(&pcpu_lock);
	}

	mutex_unlock(&pcpu_alloc_mutex);
}

int decimal_width(unsigned int v)
{
	int w = 1;
	while (v >= 10) {
		v /= 10;
		w++;
	}
	return w;
}

void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai)
{
	int group_width = decimal_width((unsigned int)ai->nr_groups);
	int cpu_width = decimal_width(cpumask_weight(cpu_possible_mask));
	char empty_str[9] = "--------";
	empty_str[min(cpu_width, 8)] = '\0';

	int upa = (int)(ai->alloc_size / ai->unit_size);
	int width = upa * (cpu_width + 1) + group_width + 3;
	int apl = 1;
	while (apl * 2 <= max(60 / width, 1))
		apl *= 2;

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size,
	       ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);

	int alloc = 0;
	for (int group = 0; group < ai->nr_groups; group++) {
		const pcpu_group_info *gi = &ai->groups[group];
		int unit = 0;
		for (int alloc_end = 0; alloc_end < gi->nr_units; alloc_end += upa, alloc++) {
			if (!(alloc % apl)) {
				pr_cont("\n");
				printk("%spcpu-alloc: ", lvl);
			}
			pr_cont("[%0*d] ", group_width, group);
			for (int end = unit + upa; unit < end; unit++) {
				if (gi->cpu_map[unit] != NR_CPUS)
					pr_cont("%0*u ", cpu_width, gi->cpu_map[unit]);
				else
					pr_cont("%s ", empty_str);
			}
		}
	}
	pr_cont("\n");
}

/* Boot memory above the lowest 16 MiB where possible. */
void *pcpu_fc_alloc(size_t size, size_t align)
{
	return __alloc_bootmem_nopanic(size, align, 16UL << 20);
}

void pcpu_fc_free(void *ptr, size_t size)
{
	if (size)
		free_bootmem(__pa(ptr), size);
}

pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_units)
{
	size_t base_size = align_to(sizeof(pcpu_alloc_info), alignof(unsigned int));
	size_t ai_size = base_size + (size_t)nr_units * sizeof(unsigned int);
	void *ptr = __alloc_bootmem_nopanic(pfn_align(ai_size), PAGE_SIZE, 0);
	if (!ptr)
		return nullptr;
	pcpu_alloc_info *ai = static_cast<pcpu_alloc_info *>(ptr);
	ai->groups[0].cpu_map = reinterpret_cast<unsigned int *>(static_cast<char *>(ptr) + base_size);
	for (int unit = 0; unit < nr_units; unit++)
		ai->groups[0].cpu_map[unit] = NR_CPUS;
	ai->nr_groups = 1;
	ai->__ai_size = pfn_align(ai_size);
	return ai;
}

void pcpu_free_alloc_info(pcpu_alloc_info *ai)
{
	free_bootmem(__pa(ai), ai->__ai_size);
}

/*
 * The first chunk's description: one group (no CPU distances here), the
 * unit size from the static, reserved and dynamic sizes, and the number of
 * units per allocation that wastes least.
 */
pcpu_alloc_info *__init pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size)
{
	size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
	size_t size_sum = pfn_align(static_size + reserved_size + max(dyn_size, (size_t)PERCPU_DYNAMIC_EARLY_SIZE));
	dyn_size = size_sum - static_size - reserved_size;

	size_t min_unit_size = max(size_sum, (size_t)PCPU_MIN_UNIT_SIZE);
	size_t alloc_size = roundup(min_unit_size, atom_size);
	int upa = (int)(alloc_size / min_unit_size);
	while (alloc_size % (size_t)upa || ((alloc_size / (size_t)upa) & ~PAGE_MASK))
		upa--;
	int max_upa = upa;

	int group_cnt = (int)cpumask_weight(cpu_possible_mask);
	int nr_possible = group_cnt;
	int last_allocs = 0x7fffffff, best_upa = 0;
	for (upa = max_upa; upa; upa--) {
		if (alloc_size % (size_t)upa || ((alloc_size / (size_t)upa) & ~PAGE_MASK))
			continue;
		int allocs = DIV_ROUND_UP(group_cnt, upa);
		int wasted = allocs * upa - group_cnt;
		if (wasted > nr_possible / 3)
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	upa = best_upa;
	int nr_units = roundup(group_cnt, upa);

	pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_units);
	if (!ai)
		return nullptr;
	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / (size_t)upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	pcpu_group_info *gi = &ai->groups[0];
	gi->nr_units = nr_units;
	gi->base_offset = 0;
	unsigned int cpu;
	int unit = 0;
	for_each_possible_cpu(cpu)
		gi->cpu_map[unit++] = cpu;
	return ai;
}

[[noreturn]] void __init pcpu_setup_bug(const char *cond, const pcpu_alloc_info *ai)
{
	pr_emerg("PERCPU: failed to initialize, %s\n", cond);
	pr_emerg("PERCPU: cpu_possible_mask=%*pb\n", (int)nr_cpu_ids, cpu_possible_mask->bits);
	pcpu_dump_alloc_info(KERN_EMERG, ai);
	BUG();
}

#define PCPU_SETUP_BUG_ON(cond)                  \
	do {                                     \
		if (unlikely(cond))              \
			pcpu_setup_bug(#cond, ai); \
	} while (0)

pcpu_chunk *__init pcpu_startup_chunk(void *base_addr, int *map, int offset_begin, int offset_end)
{
	pcpu_chunk *chunk = static_cast<pcpu_chunk *>(__alloc_bootmem(pcpu_chunk_struct_size, sizeof(long), 0));
	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = base_addr;
	chunk->map = map;
	chunk->map_alloc = startup_map_entries;
	INIT_WORK(&chunk->map_extend_work, pcpu_map_extend_workfn);
	chunk->immutable = true;
	for (int page = 0; page < pcpu_unit_pages; page++)
		chunk->populated[page / (8 * sizeof(unsigned long))] |= 1UL << (page % (8 * sizeof(unsigned long)));
	chunk->nr_populated = pcpu_unit_pages;
	chunk->free_size = offset_end - offset_begin;
	chunk->contig_hint = chunk->free_size;

	/* Everything below offset_begin belongs to the areas in front. */
	chunk->map[0] = 0 | 1;
	chunk->map[1] = offset_begin;
	chunk->map[2] = offset_end | 1;
	chunk->map_used = 2;
	return chunk;
}

int __init pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr)
{
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;

	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
	PCPU_SETUP_BUG_ON(!ai->static_size);
	PCPU_SETUP_BUG_ON((unsigned long)__per_cpu_start & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(!base_addr);
	PCPU_SETUP_BUG_ON((unsigned long)base_addr & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
	PCPU_SETUP_BUG_ON(ai->unit_size & ~PAGE_MASK);
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);

	unsigned int *unit_map = pcpu_unit_map;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		unit_map[cpu] = 0xffffffffu;
	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	int unit = 0;
	for (int group = 0; group < ai->nr_groups; group++, unit += ai->groups[group - 1].nr_units) {
		const pcpu_group_info *gi = &ai->groups[group];
		pcpu_group_offsets[group] = gi->base_offset;
		pcpu_group_sizes[group] = (size_t)gi->nr_units * ai->unit_size;
		for (int i = 0; i < gi->nr_units; i++) {
			unsigned int cpu = gi->cpu_map[i];
			if (cpu == NR_CPUS)
				continue;
			PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
			PCPU_SETUP_BUG_ON(unit_map[cpu] != 0xffffffffu);
			unit_map[cpu] = (unsigned int)(unit + i);
			pcpu_unit_offsets[cpu] = gi->base_offset + (unsigned long)i * ai->unit_size;
			if (pcpu_low_unit_cpu == NR_CPUS || pcpu_unit_offsets[cpu] < pcpu_unit_offsets[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS ||
			    pcpu_unit_offsets[cpu] > pcpu_unit_offsets[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
	}
	pcpu_nr_units = unit;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		PCPU_SETUP_BUG_ON(unit_map[cpu] == 0xffffffffu);

	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = (int)ai->atom_size;
	pcpu_static_size = ai->static_size;
	pcpu_chunk_struct_size =
		sizeof(pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

	pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
	pcpu_slot = static_cast<list_head *>(
		__alloc_bootmem((size_t)pcpu_nr_slots * sizeof(pcpu_slot[0]), sizeof(long), 0));
	for (int i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_slot[i]);

	int static_end = (int)ai->static_size;
	int dyn_size = (int)ai->dyn_size;
	pcpu_chunk *schunk;
	pcpu_chunk *dchunk = nullptr;
	if (ai->reserved_size) {
		pcpu_reserved_chunk_limit = static_end + (int)ai->reserved_size;
		schunk = pcpu_startup_chunk(base_addr, smap, static_end, pcpu_reserved_chunk_limit);
		pcpu_reserved_chunk = schunk;
		dchunk = pcpu_startup_chunk(base_addr, dmap, pcpu_reserved_chunk_limit,
					    pcpu_reserved_chunk_limit + dyn_size);
	} else {
		schunk = pcpu_startup_chunk(base_addr, smap, static_end, static_end + dyn_size);
	}

	pcpu_first_chunk = dchunk ? dchunk : schunk;

	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	pcpu_nr_empty_pop_pages += pcpu_count_occupied_pages(pcpu_first_chunk, 1);
	pcpu_chunk_relocate(pcpu_first_chunk, -1);
	spin_unlock_irqrestore(&pcpu_lock, flags);

	pcpu_base_addr = base_addr;
	return 0;
}

int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size)
{
	pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size);
	if (!ai)
		return -EINVAL;

	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	void *areas[1] = {};
	void *base = reinterpret_cast<void *>(~0UL);
	int rc = 0;

	for (int group = 0; group < ai->nr_groups; group++) {
		pcpu_group_info *gi = &ai->groups[group];
		void *ptr = pcpu_fc_alloc((size_t)gi->nr_units * ai->unit_size, atom_size);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		if (ptr < base)
			base = ptr;
	}

	for (int group = 0; group < ai->nr_groups; group++) {
		pcpu_group_info *gi = &ai->groups[group];
		char *ptr = static_cast<char *>(areas[group]);
		for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == NR_CPUS) {
				pcpu_fc_free(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, __per_cpu_load, ai->static_size);
			pcpu_fc_free(ptr + size_sum, ai->unit_size - size_sum);
		}
	}

	{
		unsigned long max_distance = 0;
		for (int group = 0; group < ai->nr_groups; group++) {
			ai->groups[group].base_offset =
				reinterpret_cast<unsigned long>(areas[group]) - reinterpret_cast<unsigned long>(base);
			max_distance = max(max_distance, ai->groups[group].base_offset);
		}
		max_distance += ai->unit_size;
		if (max_distance > vmalloc_space * 3 / 4)
			pr_warn("PERCPU: max_distance=0x%zx too large for vmalloc space 0x%lx\n",
				(size_t)max_distance, vmalloc_space);
	}

	pr_info("PERCPU: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", (size_t)(size_sum >> PAGE_SHIFT), base,
		ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);

	rc = pcpu_setup_first_chunk(ai, base);
	goto out_free;

out_free_areas:
	for (int group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			pcpu_fc_free(areas[group], (size_t)ai->groups[group].nr_units * ai->unit_size);
out_free:
	pcpu_free_alloc_info(ai);
	return rc;
}

/*
 * From here on allocations may queue the balance and map-extension work.
 * The work runs on the system workqueue; where there is none, pages are
 * only populated on demand.
 */
int __init percpu_enable_async(void)
{
	pcpu_async_enabled = system_wq != nullptr;
	return 0;
}
subsys_initcall(percpu_enable_async);

int __init percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	pr_warn("PERCPU: unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

} // namespace

extern "C" void __init setup_per_cpu_areas(void)
{
	int rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE);
	if (rc < 0)
		panic("Failed to initialize percpu areas.");

	INIT_WORK(&pcpu_balance_work, pcpu_balance_workfn);

	unsigned long delta = reinterpret_cast<unsigned long>(pcpu_base_addr) -
			      reinterpret_cast<unsigned long>(__per_cpu_start);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		__per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}

extern "C" void __init percpu_init_late(void)
{
	pcpu_chunk *target_chunks[] = { pcpu_first_chunk, pcpu_reserved_chunk };
	for (pcpu_chunk *chunk : target_chunks) {
		if (!chunk)
			continue;
		int *map = static_cast<int *>(pcpu_mem_zalloc(startup_map_entries * sizeof(int)));
		BUG_ON(!map);
		unsigned long flags;
		spin_lock_irqsave(&pcpu_lock, flags);
		memcpy(map, chunk->map, startup_map_entries * sizeof(int));
		chunk->map = map;
		spin_unlock_irqrestore(&pcpu_lock, flags);
	}
}

extern "C" void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	return pcpu_alloc(size, align, false, gfp);
}

extern "C" void *__alloc_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, false, GFP_KERNEL);
}

extern "C" void *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, true, GFP_KERNEL);
}

extern "C" void free_percpu(void *ptr)
{
	if (!ptr)
		return;

	unsigned long addr = pcpu_ptr_to_addr(ptr);
	unsigned long flags;
	spin_lock_irqsave(&pcpu_lock, flags);
	pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
	BUG_ON(!chunk);
	int off = (int)(addr - reinterpret_cast<unsigned long>(chunk->base_addr));
	int occ_pages;
	pcpu_free_area(chunk, off, &occ_pages);
	if (chunk != pcpu_reserved_chunk)
		pcpu_nr_empty_pop_pages += occ_pages;

	/* A second entirely free chunk is surplus: the balance work destroys it. */
	if (chunk->free_size == pcpu_unit_size) {
		pcpu_chunk *pos;
		list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list) {
			if (pos != chunk) {
				pcpu_schedule_balance_work();
				break;
			}
		}
	}
	spin_unlock_irqrestore(&pcpu_lock, flags);
}

extern "C" bool is_kernel_percpu_address(unsigned long addr)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long start = reinterpret_cast<unsigned long>(per_cpu_ptr(&__per_cpu_start[0], cpu));
		if (addr >= start && addr < start + pcpu_static_size)
			return true;
	}
	return false;
}

extern "C" phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	unsigned long va = reinterpret_cast<unsigned long>(addr);
	unsigned long base = reinterpret_cast<unsigned long>(pcpu_base_addr);
	bool in_first_chunk = false;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long start = base + pcpu_unit_offsets[cpu];
		if (va >= start && va < start + (unsigned long)pcpu_unit_size) {
			in_first_chunk = true;
			break;
		}
	}
	if (in_first_chunk && !is_vmalloc_addr(addr))
		return __pa(addr);
	return (page_to_pfn(vmalloc_to_page(addr)) << PAGE_SHIFT) + (va & ~PAGE_MASK);
}
