/*
 * The memblock interfaces that reach beyond the registry: zeroed
 * allocations handed out as kernel virtual addresses (which switch to the
 * object allocator once it is up) and the late free, which gives whole
 * pages to the buddy allocator.  Relies on the registry in memblock.cpp
 * and on the page descriptors (mmzone.h) and the buddy allocator's boot
 * entry points (mm_init.h); boot CPU only, unlocked.
 */
#include <vexor/bug.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>

#include <vexor/memblock.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

constexpr phys_addr_t page_size = 4096;
constexpr phys_addr_t cache_bytes = 64;

#ifdef VEXOR_HOST_TEST
extern "C" uintptr_t host_phys_offset;
#define MB_PHYS_OFFSET host_phys_offset
#else
#define MB_PHYS_OFFSET 0x80000000u
#endif

#define memblock_dbg(fmt, ...)                            \
	do {                                                  \
		if (memblock_debug)                               \
			printk(KERN_INFO fmt, ##__VA_ARGS__);         \
	} while (0)

void *virt_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
			  int nid)
{
	static bool warned_nid, warned_slab;
	unsigned long flags = system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;

	if (nid == MAX_NUMNODES) {
		if (!warned_nid) {
			warned_nid = true;
			warn_slowpath_fmt("mm/memblock", __LINE__,
					  "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
		}
		nid = NUMA_NO_NODE;
	}
	/* Too late for boot memory: the object allocator serves the request. */
	if (slab_is_available()) {
		if (!warned_slab) {
			warned_slab = true;
			warn_slowpath_null("mm/memblock", __LINE__);
		}
		return kmalloc(size, __GFP_ZERO);
	}

	if (!align)
		align = cache_bytes;
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;

	for (;;) {
		phys_addr_t alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid, flags);
		if (!alloc && nid != NUMA_NO_NODE)
			alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, NUMA_NO_NODE, flags);
		if (alloc) {
			(void)memblock_reserve(alloc, size);
			void *ptr = reinterpret_cast<void *>(alloc + MB_PHYS_OFFSET);
			memset(ptr, 0, size);
			return ptr;
		}
		if (min_addr) {
			min_addr = 0;
			continue;
		}
		if (!(flags & MEMBLOCK_MIRROR))
			return nullptr;
		flags &= ~MEMBLOCK_MIRROR;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
	}
}

} // namespace

__noinline void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
						     phys_addr_t max_addr, int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
		     (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
		     (unsigned long long)max_addr, __builtin_return_address(0));
	return virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

__noinline void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					     phys_addr_t max_addr, int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
		     (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
		     (unsigned long long)max_addr, __builtin_return_address(0));
	void *ptr = virt_alloc_internal(size, align, min_addr, max_addr, nid);
	if (ptr)
		return ptr;
	panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n", __func__,
	      (unsigned long long)size, (unsigned long long)align, nid, (unsigned long long)min_addr,
	      (unsigned long long)max_addr);
}

__noinline void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, (unsigned long long)base,
		     (unsigned long long)(base + size - 1), __builtin_return_address(0));
	unsigned long cursor = (unsigned long)((base + page_size - 1) / page_size);
	unsigned long end = (unsigned long)((base + size) / page_size);
	for (; cursor < end; cursor++) {
		__free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
		totalram_pages++;
	}
}
