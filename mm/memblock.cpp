/*
 * memblock: the start-up registry of physical memory, "memory" and
 * "reserved", each a sorted array of non-overlapping ranges that merges
 * neighbours of equal node and flags.  On top of it: range removal, flag
 * and node changes, a top-down allocator over memory minus reserved,
 * queries, iterators, the "memblock=debug" option and a dump.  Relies on
 * printk, panic and the string library only; the allocations that hand
 * out kernel virtual memory and the late free, which need the object and
 * page allocators, live in memblock_virt.cpp.  Boot CPU only, unlocked.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/memblock.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/string.h>

namespace {

constexpr phys_addr_t page_size = 4096;
constexpr phys_addr_t phys_max = 0xffffffffu;  /* physical addresses are 32 bits */
constexpr phys_addr_t cache_bytes = 64;        /* alignment when the caller gives none */

#ifdef VEXOR_HOST_TEST
extern "C" uintptr_t host_phys_offset;         /* where a host test keeps its "RAM" */
#define MB_PHYS_OFFSET host_phys_offset
#else
#define MB_PHYS_OFFSET 0x80000000u
#endif

void *mb_va(phys_addr_t pa) { return reinterpret_cast<void *>(pa + MB_PHYS_OFFSET); }
phys_addr_t mb_pa(const void *va) { return reinterpret_cast<uintptr_t>(va) - MB_PHYS_OFFSET; }

phys_addr_t mb_round_down(phys_addr_t x, phys_addr_t align) { return align ? x & ~(align - 1) : x; }
phys_addr_t mb_page_align(phys_addr_t x) { return (x + page_size - 1) & ~(page_size - 1); }
unsigned long pfn_up(phys_addr_t x) { return (unsigned long)((x + page_size - 1) / page_size); }
unsigned long pfn_down(phys_addr_t x) { return (unsigned long)(x / page_size); }

/*
 * FIXME: the warning report (source position, stack, taint) belongs to
 * bug.h; until it has WARN_ON this names the position only.
 */
void mb_warn(int line)
{
	printk(KERN_WARNING "WARNING: at mm/memblock:%d\n", line);
}
#define MB_WARN_ON(cond)                          \
	do {                                          \
		if (unlikely(cond))                       \
			mb_warn(__LINE__);                    \
	} while (0)

#define memblock_dbg(fmt, ...)                            \
	do {                                                  \
		if (memblock_debug)                               \
			printk(KERN_INFO fmt, ##__VA_ARGS__);         \
	} while (0)

/* Cuts size so that base + size does not pass the top of the address space. */
phys_addr_t cap_size(phys_addr_t base, phys_addr_t *size)
{
	if (base > phys_max)
		return *size = 0;
	if (*size > phys_max - base)
		*size = phys_max - base;
	return *size;
}

bool addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2, phys_addr_t size2)
{
	return base1 < base2 + size2 && base2 < base1 + size1;
}

bool any_node(int nid) { return nid == NUMA_NO_NODE || nid == MAX_NUMNODES; }

/* Node 1 for "any node" still works but is the old spelling. */
int check_nid(int nid)
{
	static bool warned;
	if (nid == MAX_NUMNODES && !warned) {
		warned = true;
		pr_warn("Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
		mb_warn(__LINE__);
	}
	return nid;
}

unsigned long choose_flags() { return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE; }

void insert_region(memblock_type *type, unsigned long idx, phys_addr_t base, phys_addr_t size, int nid,
		   unsigned long flags)
{
	BUG_ON(type->cnt >= type->max);
	memblock_region *rgn = &type->regions[idx];
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	rgn->nid = nid;
	type->cnt++;
	type->total_size += size;
}

void remove_region(memblock_type *type, unsigned long idx)
{
	type->total_size -= type->regions[idx].size;
	memmove(&type->regions[idx], &type->regions[idx + 1],
		(type->cnt - (idx + 1)) * sizeof(type->regions[idx]));
	type->cnt--;
	if (type->cnt == 0) {
		MB_WARN_ON(type->total_size != 0);
		type->cnt = 1;
		type->regions[0] = { .base = 0, .size = 0, .flags = 0, .nid = MAX_NUMNODES };
	}
}

void merge_regions(memblock_type *type)
{
	unsigned long i = 0;
	while (i + 1 < type->cnt) {
		memblock_region *self = &type->regions[i];
		memblock_region *next = &type->regions[i + 1];
		if (self->base + self->size != next->base || self->nid != next->nid ||
		    self->flags != next->flags) {
			BUG_ON(self->base + self->size > next->base);
			i++;
			continue;
		}
		self->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
	}
}

/*
 * Doubles a type's array.  new_start/new_size is the range being added
 * (reserved type only), which the new array must not overlap.
 * FIXME: once the object allocator is up, growth comes from kmalloc; that
 * path joins with slab_is_available.  Growth is never enabled here
 * (nothing calls memblock_allow_resize), so only the refusal runs.
 */
int double_array(memblock_type *type, phys_addr_t new_start, phys_addr_t new_size)
{
	if (!memblock_can_resize)
		return -1;

	phys_addr_t old_size = type->max * sizeof(memblock_region);
	phys_addr_t new_bytes = old_size * 2;
	phys_addr_t old_alloc = mb_page_align(old_size);
	phys_addr_t new_alloc = mb_page_align(new_bytes);
	int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;

	if (type != &memblock.reserved)
		new_start = new_size = 0;
	phys_addr_t addr = memblock_find_in_range(new_start + new_size, memblock.current_limit, new_alloc, page_size);
	if (!addr && new_size)
		addr = memblock_find_in_range(0, new_start < memblock.current_limit ? new_start : memblock.current_limit,
					      new_alloc, page_size);
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", memblock_type_name(type),
		       (long)type->max, (long)type->max * 2);
		return -1;
	}
	memblock_dbg("memblock: %s is doubled to %ld at [%#010llx-%#010llx]\n", memblock_type_name(type),
		     (long)type->max * 2, (unsigned long long)addr, (unsigned long long)(addr + new_bytes - 1));

	auto *new_array = static_cast<memblock_region *>(mb_va(addr));
	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	memblock_region *old_array = type->regions;
	type->regions = new_array;
	type->max <<= 1;

	if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
		(void)memblock_free(mb_pa(old_array), old_alloc);
	BUG_ON(memblock_reserve(addr, new_alloc));
	*in_slab = 0;
	return 0;
}

/*
 * Splits regions at base and base + size so that the range is covered by
 * whole regions [*start_rgn, *end_rgn).
 */
[[nodiscard]] int isolate_range(memblock_type *type, phys_addr_t base, phys_addr_t size, unsigned long *start_rgn,
				unsigned long *end_rgn)
{
	phys_addr_t end = base + cap_size(base, &size);
	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;

	while (type->cnt + 2 > type->max)
		if (double_array(type, base, size) < 0)
			return -ENOMEM;

	for (unsigned long i = 0; i < type->cnt; i++) {
		memblock_region *rgn = &type->regions[i];
		phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
		int nid = rgn->nid;
		unsigned long flags = rgn->flags;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase < base) {
			/* Straddles the start: the part below becomes its own region. */
			rgn->base = base;
			rgn->size -= base - rbase;
			type->total_size -= base - rbase;
			insert_region(type, i, rbase, base - rbase, nid, flags);
		} else if (rend > end) {
			/* Straddles the end: split, then look at the lower part again. */
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			insert_region(type, i, rbase, end - rbase, nid, flags);
			i--;
		} else {
			if (!*end_rgn)
				*start_rgn = i;
			*end_rgn = i + 1;
		}
	}
	return 0;
}

int setclr_flag(phys_addr_t base, phys_addr_t size, bool set, unsigned long flag)
{
	memblock_type *type = &memblock.memory;
	unsigned long start_rgn, end_rgn;
	int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = start_rgn; i < end_rgn; i++) {
		if (set)
			type->regions[i].flags |= flag;
		else
			type->regions[i].flags &= ~flag;
	}
	merge_regions(type);
	return 0;
}

int search(const memblock_type *type, phys_addr_t addr)
{
	unsigned long left = 0, right = type->cnt;
	while (left < right) {
		unsigned long mid = left + (right - left) / 2;
		const memblock_region &r = type->regions[mid];
		if (addr < r.base)
			right = mid;
		else if (addr >= r.base + r.size)
			left = mid + 1;
		else
			return (int)mid;
	}
	return -1;
}

bool overlaps_region(const memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	for (unsigned long i = 0; i < type->cnt; i++)
		if (addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
			return true;
	return false;
}

phys_addr_t alloc_base_nid(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr, int nid,
			   unsigned long flags)
{
	return memblock_alloc_range_nid(size, align, 0, max_addr, nid, flags);
}

void dump_type(const memblock_type *type)
{
	const char *name = memblock_type_name(type);
	pr_info(" %s.cnt  = 0x%lx\n", name, (unsigned long)type->cnt);
	for (unsigned long i = 0; i < type->cnt; i++) {
		const memblock_region &r = type->regions[i];
		unsigned long long base = r.base, last = r.base + r.size - 1, size = r.size;
		if (r.nid != MAX_NUMNODES)
			pr_info(" %s[%#x]\t[%#016llx-%#016llx], %#llx bytes on node %d flags: %#lx\n", name,
				(unsigned int)i, base, last, size, r.nid, r.flags);
		else
			pr_info(" %s[%#x]\t[%#016llx-%#016llx], %#llx bytes flags: %#lx\n", name,
				(unsigned int)i, base, last, size, r.flags);
	}
}

int __init early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}

} // namespace

early_param("memblock", early_memblock);

constinit struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS] = {
	{ .base = 0, .size = 0, .flags = 0, .nid = MAX_NUMNODES } };
constinit struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS] = {
	{ .base = 0, .size = 0, .flags = 0, .nid = MAX_NUMNODES } };

constinit struct memblock memblock = {
	.bottom_up = false,
	.current_limit = MEMBLOCK_ALLOC_ANYWHERE,
	.memory = { .cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0,
		    .regions = memblock_memory_init_regions },
	.reserved = { .cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0,
		      .regions = memblock_reserved_init_regions },
};

int memblock_debug;
int memblock_can_resize;
bool system_has_some_mirror;
int memblock_memory_in_slab;
int memblock_reserved_in_slab;

const char *memblock_type_name(const struct memblock_type *type)
{
	if (type == &memblock.memory)
		return "memory";
	if (type == &memblock.reserved)
		return "reserved";
	return "unknown";
}

int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       unsigned long flags)
{
	phys_addr_t obase = base;
	phys_addr_t end = base + cap_size(base, &size);
	if (!size)
		return 0;

	/* An empty type keeps one region of size 0: fill it in. */
	if (type->regions[0].size == 0) {
		MB_WARN_ON(type->cnt != 1 || type->total_size);
		type->regions[0] = { .base = base, .size = size, .flags = flags, .nid = nid };
		type->total_size = size;
		return 0;
	}

	/*
	 * First pass counts the pieces the range adds, so the array can grow
	 * before anything changes; the second inserts them.
	 */
	for (bool insert = false;; insert = true) {
		unsigned long nr_new = 0;
		base = obase;
		for (unsigned long i = 0; i < type->cnt; i++) {
			const memblock_region *rgn = &type->regions[i];
			phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
			if (rbase >= end)
				break;
			if (rend <= base)
				continue;
			if (rbase > base) {
				nr_new++;
				if (insert)
					insert_region(type, i++, base, rbase - base, nid, flags);
			}
			base = rend < end ? rend : end;
		}
		if (base < end) {
			nr_new++;
			if (insert) {
				unsigned long i = 0;
				while (i < type->cnt && type->regions[i].base < base)
					i++;
				insert_region(type, i, base, end - base, nid, flags);
			}
		}
		if (insert)
			break;
		while (type->cnt + nr_new > type->max)
			if (double_array(type, obase, size) < 0)
				return -ENOMEM;
	}
	merge_regions(type);
	return 0;
}

int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	unsigned long start_rgn, end_rgn;
	int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = end_rgn; i > start_rgn; i--)
		remove_region(type, i - 1);
	return 0;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
	return memblock_add_range(&memblock.memory, base, size, nid, 0);
}

__noinline int memblock_add(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("memblock_add: [%#016llx-%#016llx] flags %#02lx %pF\n", (unsigned long long)base,
		     (unsigned long long)(base + size - 1), 0ul, __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

__noinline int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n", (unsigned long long)base,
		     (unsigned long long)(base + size - 1), 0ul, __builtin_return_address(0));
	return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	return memblock_remove_range(&memblock.memory, base, size);
}

__noinline int memblock_free(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("   memblock_free: [%#016llx-%#016llx] %pF\n", (unsigned long long)base,
		     (unsigned long long)(base + size - 1), __builtin_return_address(0));
	return memblock_remove_range(&memblock.reserved, base, size);
}

__noinline void __memblock_free_early(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
		     (unsigned long long)(base + size - 1), __builtin_return_address(0));
	/* A range inside a reserved region may need one more slot, which may be missing. */
	if (memblock_remove_range(&memblock.reserved, base, size))
		pr_warn("memblock: [%#llx-%#llx] stays reserved: no room to split its region\n",
			(unsigned long long)base, (unsigned long long)(base + size - 1));
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return setclr_flag(base, size, true, MEMBLOCK_HOTPLUG);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return setclr_flag(base, size, false, MEMBLOCK_HOTPLUG);
}

int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	system_has_some_mirror = true;
	return setclr_flag(base, size, true, MEMBLOCK_MIRROR);
}

int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid)
{
	unsigned long start_rgn, end_rgn;
	int ret = isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = start_rgn; i < end_rgn; i++)
		type->regions[i].nid = nid;
	merge_regions(type);
	return 0;
}

void __next_mem_range(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	unsigned long idx_a = (u32)*idx, idx_b = (u32)(*idx >> 32);
	check_nid(nid);

	for (; idx_a < type_a->cnt; idx_a++) {
		const memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base, m_end = m->base + m->size;
		if (!any_node(nid) && nid != m->nid)
			continue;
		if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
			continue;

		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = m->nid;
			*idx = (u32)(idx_a + 1) | (u64)idx_b << 32;
			return;
		}

		/* The gaps of type_b: gap k lies below its region k. */
		for (; idx_b < type_b->cnt + 1; idx_b++) {
			phys_addr_t r_start = idx_b ? type_b->regions[idx_b - 1].base + type_b->regions[idx_b - 1].size : 0;
			phys_addr_t r_end = idx_b < type_b->cnt ? type_b->regions[idx_b].base : phys_max;
			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				if (out_start)
					*out_start = m_start > r_start ? m_start : r_start;
				if (out_end)
					*out_end = m_end < r_end ? m_end : r_end;
				if (out_nid)
					*out_nid = m->nid;
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*idx = ~(u64)0;
}

void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	long idx_a, idx_b;
	check_nid(nid);
	if (*idx == ~(u64)0) {
		idx_a = (long)type_a->cnt - 1;
		idx_b = type_b ? (long)type_b->cnt : 0;
	} else {
		idx_a = (s32)(u32)*idx;
		idx_b = (s32)(u32)(*idx >> 32);
	}

	for (; idx_a >= 0; idx_a--) {
		const memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base, m_end = m->base + m->size;
		if (!any_node(nid) && nid != m->nid)
			continue;
		if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
			continue;

		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = m->nid;
			idx_a--;
			*idx = (u32)idx_a | (u64)(u32)idx_b << 32;
			return;
		}

		for (; idx_b >= 0; idx_b--) {
			phys_addr_t r_start = idx_b ? type_b->regions[idx_b - 1].base + type_b->regions[idx_b - 1].size : 0;
			phys_addr_t r_end = idx_b < (long)type_b->cnt ? type_b->regions[idx_b].base : phys_max;
			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				if (out_start)
					*out_start = m_start > r_start ? m_start : r_start;
				if (out_end)
					*out_end = m_end < r_end ? m_end : r_end;
				if (out_nid)
					*out_nid = m->nid;
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = (u32)idx_a | (u64)(u32)idx_b << 32;
				return;
			}
		}
	}
	*idx = ~(u64)0;
}

void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end)
{
	const memblock_type *type = &memblock.reserved;
	if (*idx < type->cnt) {
		const memblock_region &r = type->regions[*idx];
		if (out_start)
			*out_start = r.base;
		if (out_end)
			*out_end = r.base + r.size - 1;
		*idx += 1;
		return;
	}
	*idx = ~(u64)0;
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
			  int *out_nid)
{
	const memblock_type *type = &memblock.memory;
	while (++*idx < (int)type->cnt) {
		const memblock_region &r = type->regions[*idx];
		if (pfn_up(r.base) >= pfn_down(r.base + r.size))
			continue;
		if (any_node(nid) || nid == r.nid)
			break;
	}
	if (*idx >= (int)type->cnt) {
		*idx = -1;
		return;
	}
	const memblock_region &r = type->regions[*idx];
	if (out_start_pfn)
		*out_start_pfn = pfn_up(r.base);
	if (out_end_pfn)
		*out_end_pfn = pfn_down(r.base + r.size);
	if (out_nid)
		*out_nid = r.nid;
}

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
					int nid, unsigned long flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE)
		end = memblock.current_limit;
	/* The first page is never handed out: 0 means failure. */
	if (start < page_size)
		start = page_size;
	if (end < start)
		end = start;

	u64 i;
	phys_addr_t this_start, this_end;
	for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = this_start < start ? start : this_start > end ? end : this_start;
		this_end = this_end < start ? start : this_end > end ? end : this_end;
		if (this_end - this_start < size)
			continue;
		phys_addr_t cand = mb_round_down(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
	unsigned long flags = choose_flags();
	for (;;) {
		phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
		if (ret || !(flags & MEMBLOCK_MIRROR))
			return ret;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		flags &= ~MEMBLOCK_MIRROR;
	}
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
				     int nid, unsigned long flags)
{
	if (!align)
		align = cache_bytes;
	phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
	if (found && !memblock_reserve(found, size))
		return found;
	return 0;
}

phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
				 unsigned long flags)
{
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, flags);
}

phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	unsigned long flags = choose_flags();
	for (;;) {
		phys_addr_t ret = alloc_base_nid(size, align, MEMBLOCK_ALLOC_ACCESSIBLE, nid, flags);
		if (ret || !(flags & MEMBLOCK_MIRROR))
			return ret;
		flags &= ~MEMBLOCK_MIRROR;
	}
}

phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
	return alloc_base_nid(size, align, max_addr, NUMA_NO_NODE, MEMBLOCK_NONE);
}

phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
	phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
	if (!alloc)
		panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", (unsigned long long)size,
		      (unsigned long long)max_addr);
	return alloc;
}

phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	phys_addr_t res = memblock_alloc_nid(size, align, nid);
	if (res)
		return res;
	return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

phys_addr_t memblock_phys_mem_size(void)
{
	return memblock.memory.total_size;
}

phys_addr_t memblock_mem_size(unsigned long limit_pfn)
{
	unsigned long pages = 0;
	const memblock_region *r;
	for_each_memblock(memory, r) {
		unsigned long start_pfn = pfn_up(r->base), end_pfn = pfn_down(r->base + r->size);
		if (start_pfn > limit_pfn)
			start_pfn = limit_pfn;
		if (end_pfn > limit_pfn)
			end_pfn = limit_pfn;
		/* A region within one page holds no whole page. */
		if (end_pfn > start_pfn)
			pages += end_pfn - start_pfn;
	}
	return (phys_addr_t)pages * page_size;
}

phys_addr_t memblock_start_of_DRAM(void)
{
	return memblock.memory.regions[0].base;
}

phys_addr_t memblock_end_of_DRAM(void)
{
	const memblock_region &r = memblock.memory.regions[memblock.memory.cnt - 1];
	return r.base + r.size;
}

void memblock_enforce_memory_limit(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = phys_max;
	const memblock_region *r;
	for_each_memblock(memory, r) {
		if (limit <= r->size) {
			max_addr = r->base + limit;
			break;
		}
		limit -= r->size;
	}
	/* Cutting a region at the limit may need one more slot, which may be missing. */
	if (memblock_remove_range(&memblock.memory, max_addr, phys_max) ||
	    memblock_remove_range(&memblock.reserved, max_addr, phys_max))
		pr_err("memblock: memory above %#llx not removed: no room to split its region\n",
		       (unsigned long long)max_addr);
}

bool memblock_is_memory(phys_addr_t addr)
{
	return search(&memblock.memory, addr) != -1;
}

bool memblock_is_reserved(phys_addr_t addr)
{
	return search(&memblock.reserved, addr) != -1;
}

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	int idx = search(&memblock.memory, base);
	phys_addr_t end = base + cap_size(base, &size);
	if (idx == -1)
		return false;
	const memblock_region &r = memblock.memory.regions[idx];
	return r.base <= base && r.base + r.size >= end;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	cap_size(base, &size);
	return overlaps_region(&memblock.reserved, base, size);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	int mid = search(&memblock.memory, (phys_addr_t)pfn * page_size);
	if (mid == -1)
		return -1;
	const memblock_region &r = memblock.memory.regions[mid];
	*start_pfn = pfn_down(r.base);
	*end_pfn = pfn_down(r.base + r.size);
	return r.nid;
}

void memblock_trim_memory(phys_addr_t align)
{
	memblock_type *type = &memblock.memory;
	for (unsigned long i = 0; i < type->cnt; i++) {
		memblock_region *r = &type->regions[i];
		if (!r->size)
			continue;
		/* 64-bit arithmetic: rounding the base up may pass 4 GiB. */
		u64 orig_start = r->base, orig_end = (u64)r->base + r->size;
		u64 start = (orig_start + align - 1) & ~(u64)(align - 1);
		u64 end = orig_end & ~(u64)(align - 1);
		if (start == orig_start && end == orig_end)
			continue;
		if (start < end) {
			type->total_size -= r->size - (phys_addr_t)(end - start);
			r->base = (phys_addr_t)start;
			r->size = (phys_addr_t)(end - start);
		} else {
			remove_region(type, i);
			i--;
		}
	}
}

void memblock_set_current_limit(phys_addr_t limit)
{
	memblock.current_limit = limit;
}

phys_addr_t memblock_get_current_limit(void)
{
	return memblock.current_limit;
}

void memblock_allow_resize(void)
{
	memblock_can_resize = 1;
}

phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr)
{
	if (memblock.memory.regions == memblock_memory_init_regions)
		return 0;
	*addr = mb_pa(memblock.memory.regions);
	return mb_page_align(sizeof(memblock_region) * memblock.memory.max);
}

phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr)
{
	if (memblock.reserved.regions == memblock_reserved_init_regions)
		return 0;
	*addr = mb_pa(memblock.reserved.regions);
	return mb_page_align(sizeof(memblock_region) * memblock.reserved.max);
}

void __memblock_dump_all(void)
{
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %#llx reserved size = %#llx\n", (unsigned long long)memblock.memory.total_size,
		(unsigned long long)memblock.reserved.total_size);
	dump_type(&memblock.memory);
	dump_type(&memblock.reserved);
}
