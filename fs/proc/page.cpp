/*
 * /proc/kpagecount and /proc/kpageflags: one 64-bit value per page frame,
 * the frame's map count and a stable set of its flags.
 */
#include <vexor/bootmem.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/uaccess.h>
#include <asm/pgtable.h>

#include "internal.h"

namespace {

constexpr size_t KPMSIZE = sizeof(u64);
constexpr int BALLOON_MAPCOUNT = -256;

enum : unsigned int {
	KPF_LOCKED = 0, KPF_ERROR, KPF_REFERENCED, KPF_UPTODATE, KPF_DIRTY, KPF_LRU, KPF_ACTIVE, KPF_SLAB,
	KPF_WRITEBACK, KPF_RECLAIM, KPF_BUDDY, KPF_MMAP, KPF_ANON, KPF_SWAPCACHE, KPF_SWAPBACKED,
	KPF_COMPOUND_HEAD, KPF_COMPOUND_TAIL, KPF_UNEVICTABLE = 18, KPF_NOPAGE = 20, KPF_BALLOON = 23,
	KPF_ZERO_PAGE = 24, KPF_RESERVED = 32, KPF_MLOCKED, KPF_MAPPEDTODISK, KPF_PRIVATE, KPF_PRIVATE_2,
	KPF_OWNER_PRIVATE, KPF_ARCH,
};

/* The descriptor of a frame, or none when its memory section has none. */
struct page *frame_page(unsigned long pfn) { return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr; }

u64 kpf_copy_bit(u64 kflags, unsigned int ubit, unsigned int kbit) { return ((kflags >> kbit) & 1) << ubit; }

ssize_t kpage_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos, bool flags)
{
	unsigned long pfn = (unsigned long)(*ppos / KPMSIZE);
	/* Unsigned on purpose: a position past the end does not cut the count. */
	unsigned long left = (max_pfn * KPMSIZE) - (unsigned long)*ppos;
	if (count > left)
		count = left;
	if ((*ppos % KPMSIZE) || (count % KPMSIZE))
		return -EINVAL;
	ssize_t ret = 0, done = 0;
	while (count > 0) {
		struct page *ppage = frame_page(pfn);
		u64 value;
		if (flags)
			value = stable_page_flags(ppage);
		else
			value = (!ppage || PageSlab(ppage)) ? 0 : (u64)page_mapcount(ppage);
		if (copy_to_user(buf, &value, KPMSIZE)) {
			ret = -EFAULT;
			break;
		}
		buf = buf + KPMSIZE;
		pfn++;
		count -= KPMSIZE;
		done += KPMSIZE;
	}
	*ppos += done;
	return ret ? ret : done;
}

ssize_t kpagecount_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	return kpage_read(file, buf, count, ppos, false);
}

ssize_t kpageflags_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	return kpage_read(file, buf, count, ppos, true);
}

constinit const struct file_operations proc_kpagecount_operations = {
	.llseek = mem_lseek,
	.read = kpagecount_read,
};

constinit const struct file_operations proc_kpageflags_operations = {
	.llseek = mem_lseek,
	.read = kpageflags_read,
};

int proc_page_init()
{
	(void)proc_create("kpagecount", S_IRUSR, nullptr, &proc_kpagecount_operations);
	(void)proc_create("kpageflags", S_IRUSR, nullptr, &proc_kpageflags_operations);
	return 0;
}
fs_initcall(proc_page_init);

} // namespace

extern "C" {

u64 stable_page_flags(struct page *page)
{
	if (!page)
		return 1ULL << KPF_NOPAGE;
	u64 k = page->flags;
	u64 u = 0;
	int mapcount = atomic_read(&page->_mapcount);
	if (mapcount == PAGE_BUDDY_MAPCOUNT_VALUE)
		u |= 1ULL << KPF_BUDDY;
	if (!PageSlab(page) && mapcount >= 0)
		u |= 1ULL << KPF_MMAP;
	if (reinterpret_cast<unsigned long>(page->mapping) & 1)
		u |= 1ULL << KPF_ANON;
	unsigned long zero_pfn = __pa(empty_zero_page) >> PAGE_SHIFT;
	unsigned long pfn = page_to_pfn(page);
	if (pfn >= zero_pfn && pfn <= zero_pfn + (zero_page_mask >> PAGE_SHIFT))
		u |= 1ULL << KPF_ZERO_PAGE;
	if ((k & (1UL << PG_compound)) && !(k & (1UL << PG_reclaim)))
		u |= 1ULL << KPF_COMPOUND_HEAD;
	if ((k & (1UL << PG_compound)) && (k & (1UL << PG_reclaim)))
		u |= 1ULL << KPF_COMPOUND_TAIL;
	if (mapcount == BALLOON_MAPCOUNT)
		u |= 1ULL << KPF_BALLOON;
	u |= kpf_copy_bit(k, KPF_LOCKED, PG_locked);
	u |= kpf_copy_bit(k, KPF_SLAB, PG_slab);
	u |= kpf_copy_bit(k, KPF_ERROR, PG_error);
	u |= kpf_copy_bit(k, KPF_DIRTY, PG_dirty);
	u |= kpf_copy_bit(k, KPF_UPTODATE, PG_uptodate);
	u |= kpf_copy_bit(k, KPF_WRITEBACK, PG_writeback);
	u |= kpf_copy_bit(k, KPF_LRU, PG_lru);
	u |= kpf_copy_bit(k, KPF_REFERENCED, PG_referenced);
	u |= kpf_copy_bit(k, KPF_ACTIVE, PG_active);
	u |= kpf_copy_bit(k, KPF_RECLAIM, PG_reclaim);
	u |= kpf_copy_bit(k, KPF_SWAPCACHE, PG_swapcache);
	u |= kpf_copy_bit(k, KPF_SWAPBACKED, PG_swapbacked);
	u |= kpf_copy_bit(k, KPF_UNEVICTABLE, PG_unevictable);
	u |= kpf_copy_bit(k, KPF_MLOCKED, PG_mlocked);
	u |= kpf_copy_bit(k, KPF_RESERVED, PG_reserved);
	u |= kpf_copy_bit(k, KPF_MAPPEDTODISK, PG_mappedtodisk);
	u |= kpf_copy_bit(k, KPF_PRIVATE, PG_private);
	u |= kpf_copy_bit(k, KPF_PRIVATE_2, PG_private_2);
	u |= kpf_copy_bit(k, KPF_OWNER_PRIVATE, PG_owner_priv_1);
	u |= kpf_copy_bit(k, KPF_ARCH, PG_arch_1);
	return u;
}

} // extern "C"
