/*
 * Weak stand-ins for the services the page cache calls whose owners are
 * not in the tree yet.  No file system exists, so no page has buffer heads
 * and no mapping lacks a set_page_dirty or writepages operation except a
 * caller's fault: those report and stop.  The removal of a file range
 * from the processes that map it works through the file's tree of
 * mappings.  The owners' definitions replace these at link time.
 */
#include <vexor/bug.h>
#include <vexor/dcache.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/mm.h>
#include <vexor/mmu_gather.h>
#include <vexor/rwsem.h>
#include <vexor/printk.h>
#include <vexor/standin.h>
#include <vexor/writeback.h>

#include "pagecache_pending.h"

extern "C" {

__attribute__((weak)) int __set_page_dirty_buffers(struct page *page)
{
	pr_emerg("__set_page_dirty_buffers(%p) called, but there are no buffer heads\n", page);
	BUG();
}
STANDIN(__set_page_dirty_buffers);

__attribute__((weak)) int try_to_free_buffers(struct page *page)
{
	pr_emerg("try_to_free_buffers(%p) called, but there are no buffer heads\n", page);
	BUG();
}
STANDIN(try_to_free_buffers);

__attribute__((weak)) void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	pr_emerg("block_invalidatepage(%p, %u, %u) called, but there are no buffer heads\n", page, offset, length);
	BUG();
}
STANDIN(block_invalidatepage);

/*
 * Removes a file range from every mapping of the file, as the unmapping
 * layer will: the pages of [holebegin, holebegin + holelen) (0: to the end
 * of the file), private copies too when even_cows.
 */
__attribute__((weak)) void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen,
					       int even_cows)
{
	const unsigned long long first = static_cast<unsigned long long>(holebegin) >> PAGE_SHIFT;
	unsigned long long count = (static_cast<unsigned long long>(holelen) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if ((static_cast<unsigned long long>(holebegin + holelen) + PAGE_SIZE - 1) >> PAGE_SHIFT > ~0UL)
		count = (1ULL << 32) - first;
	struct zap_details details = {};
	details.check_mapping = even_cows ? nullptr : mapping;
	details.first_index = static_cast<unsigned long>(first);
	details.last_index = static_cast<unsigned long>(first + count - 1);
	if (details.last_index < details.first_index)
		details.last_index = ~0UL;

	down_write(&mapping->i_mmap_rwsem);
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, details.first_index, details.last_index) {
		unsigned long vba = vma->vm_pgoff;
		unsigned long vea = vba + vma_pages(vma) - 1;
		unsigned long zba = details.first_index > vba ? details.first_index : vba;
		unsigned long zea = details.last_index < vea ? details.last_index : vea;
		zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start, (zea - zba + 1) << PAGE_SHIFT,
				      &details);
	}
	up_write(&mapping->i_mmap_rwsem);
}


} // extern "C"
