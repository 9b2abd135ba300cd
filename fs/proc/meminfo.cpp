/*
 * /proc/meminfo: memory use in kB.  Every counter is read without a
 * lock, so the lines may mix slightly different moments.
 */
#include <vexor/proc_fs.h>

#include <vexor/init.h>
#include <vexor/mm_init.h>
#include <vexor/mman.h>
#include <vexor/mmzone.h>
#include <vexor/seq_file.h>
#include <vexor/vmalloc.h>
#include <vexor/vmstat.h>

namespace {

/* Pages to kB. */
constexpr unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

long lmin(long a, long b) { return a < b ? a : b; }

/* What can be had without swapping: free memory above the low marks plus reclaimable caches. */
long available_pages(long free_pages)
{
	long wmark_low = 0;
	struct zone *zone;
	for_each_zone(zone)
		wmark_low += (long)low_wmark_pages(zone);
	long available = free_pages - wmark_low;
	long pagecache = (long)(global_page_state(NR_ACTIVE_FILE) + global_page_state(NR_INACTIVE_FILE));
	available += pagecache - lmin(pagecache / 2, wmark_low);
	long slab = (long)global_page_state(NR_SLAB_RECLAIMABLE);
	available += slab - lmin(slab / 2, wmark_low);
	return available < 0 ? 0 : available;
}

void show_val_kb(struct seq_file *m, const char *label, unsigned long pages)
{
	seq_printf(m, "%-16s%8lu kB\n", label, K(pages));
}

int meminfo_proc_show(struct seq_file *m, void *)
{
	unsigned long totalram = totalram_pages;
	unsigned long freeram = global_page_state(NR_FREE_PAGES);
	/* No block-device buffers and no swap exist here. */
	unsigned long buffers = 0, swapcache = 0, totalswap = 0, freeswap = 0;
	long cached = (long)global_page_state(NR_FILE_PAGES) - (long)swapcache - (long)buffers;
	if (cached < 0)
		cached = 0;
	unsigned long pages[NR_LRU_LISTS];
	for (int lru = LRU_INACTIVE_ANON; lru < NR_LRU_LISTS; lru++)
		pages[lru] = global_page_state((enum zone_stat_item)(NR_LRU_BASE + lru));
	struct vmalloc_info vmi;
	get_vmalloc_info(&vmi);

	show_val_kb(m, "MemTotal:", totalram);
	show_val_kb(m, "MemFree:", freeram);
	show_val_kb(m, "MemAvailable:", (unsigned long)available_pages((long)freeram));
	show_val_kb(m, "Buffers:", buffers);
	show_val_kb(m, "Cached:", (unsigned long)cached);
	show_val_kb(m, "SwapCached:", swapcache);
	show_val_kb(m, "Active:", pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive:", pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Active(anon):", pages[LRU_ACTIVE_ANON]);
	show_val_kb(m, "Inactive(anon):", pages[LRU_INACTIVE_ANON]);
	show_val_kb(m, "Active(file):", pages[LRU_ACTIVE_FILE]);
	show_val_kb(m, "Inactive(file):", pages[LRU_INACTIVE_FILE]);
	show_val_kb(m, "Unevictable:", pages[LRU_UNEVICTABLE]);
	show_val_kb(m, "Mlocked:", global_page_state(NR_MLOCK));
	show_val_kb(m, "SwapTotal:", totalswap);
	show_val_kb(m, "SwapFree:", freeswap);
	show_val_kb(m, "Dirty:", global_page_state(NR_FILE_DIRTY));
	show_val_kb(m, "Writeback:", global_page_state(NR_WRITEBACK));
	show_val_kb(m, "AnonPages:", global_page_state(NR_ANON_PAGES));
	show_val_kb(m, "Mapped:", global_page_state(NR_FILE_MAPPED));
	show_val_kb(m, "Shmem:", global_page_state(NR_SHMEM));
	show_val_kb(m, "Slab:", global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_SLAB_UNRECLAIMABLE));
	show_val_kb(m, "SReclaimable:", global_page_state(NR_SLAB_RECLAIMABLE));
	show_val_kb(m, "SUnreclaim:", global_page_state(NR_SLAB_UNRECLAIMABLE));
	seq_printf(m, "%-16s%8lu kB\n", "KernelStack:", global_page_state(NR_KERNEL_STACK) * 8192 / 1024);
	show_val_kb(m, "PageTables:", global_page_state(NR_PAGETABLE));
	show_val_kb(m, "NFS_Unstable:", global_page_state(NR_UNSTABLE_NFS));
	show_val_kb(m, "Bounce:", global_page_state(NR_BOUNCE));
	show_val_kb(m, "WritebackTmp:", global_page_state(NR_WRITEBACK_TEMP));
	show_val_kb(m, "CommitLimit:", vm_commit_limit());
	show_val_kb(m, "Committed_AS:", vm_memory_committed());
	seq_printf(m, "%-16s%8lu kB\n", "VmallocTotal:", (VMALLOC_END - VMALLOC_START) >> 10);
	seq_printf(m, "%-16s%8lu kB\n", "VmallocUsed:", vmi.used >> 10);
	seq_printf(m, "%-16s%8lu kB\n", "VmallocChunk:", vmi.largest_chunk >> 10);
	return 0;
}

int __init proc_meminfo_init(void)
{
	(void)proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);
	return 0;
}
fs_initcall(proc_meminfo_init);

} // namespace
