/*
 * tmpfs: files that live in the page cache with swap as their only backing
 * store.  The file-system side (limits, options, inodes, names, links,
 * attributes, handles, statfs) and the page side (finding and allocating a
 * file's pages, swap-out, truncation, hole punching, preallocation, reads,
 * faults and seeking) share this file; memfd and seals are memfd.cpp's.
 *
 * A page-cache slot holds a page or, for a page in swap, its swap entry
 * encoded as (entry << 2) | 2.  Block use of a mount is a per-CPU counter,
 * summed exactly only near its limit.
 */
#include <vexor/shmem_fs.h>

#include <vexor/atomic.h>
#include <vexor/bitops.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cmdline.h>
#include <vexor/cred.h>
#include <vexor/ctype.h>
#include <vexor/d_path.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/libfs.h>
#include <vexor/math64.h>
#include <vexor/mm.h>
#include <vexor/mm_init.h>
#include <vexor/mman.h>
#include <vexor/mmzone.h>
#include <vexor/mount.h>
#include <vexor/mutex.h>
#include <vexor/namei_ops.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/radix-tree.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/statfs.h>
#include <vexor/string.h>
#include <vexor/swap.h>
#include <vexor/timekeeping.h>
#include <vexor/uidgid.h>
#include <vexor/uio.h>
#include <vexor/vmstat.h>
#include <vexor/wait.h>
#include <vexor/writeback.h>
#include <vexor/xattr.h>
#include <vexor/exportfs.h>
#include <uapi/fcntl.h>

#include <asm/cacheflush.h>
#include <asm/pgtable.h>

#include "memory_pending.h"
#include "pagecache_pending.h"
#include "swap_pending.h"

extern "C" {
constinit struct vfsmount *shm_mnt = nullptr;
}

namespace {

constexpr unsigned int BOGO_DIRENT_SIZE = 20;
constexpr unsigned int BATCH = 14;
constexpr unsigned long SHMEM_MAX_INDEX = 0x7fffffffUL;
constexpr int SHMEM_NAME_MAX = 255;
constexpr umode_t S_IRWXUGO_BITS = 0777;
/* A whiteout is a character device 0:0 of mode 0. */
constexpr umode_t WHITEOUT_MODE = 0;
constexpr dev_t WHITEOUT_DEV = 0;
/* The allocation bits that say how hard to try: all the radix-tree preload may use. */
constexpr gfp_t SHMEM_RECLAIM_MASK = __GFP_WAIT | __GFP_IO | __GFP_FS;

/* writepage's answer for reclaim: keep the page active, still locked. */
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;

/* Holes read as the shared zero page. */
inline struct page *shmem_zero_page() { return virt_to_page(reinterpret_cast<void *>(empty_zero_page)); }

inline bool shmem_writably_mapped(struct address_space *mapping)
{
	return atomic_read(&mapping->i_mmap_writable) > 0;
}

/* Touches the access time unless the file was opened without access-time updates. */
inline void shmem_file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

inline unsigned int shmem_munged_id(u32 id, int overflow)
{
	return id == 0xffffffffu ? (unsigned int)overflow : id;
}

constinit struct kmem_cache *shmem_inode_cachep = nullptr;
/* Serialises the one-time hashing of inodes for file handles. */
constinit DEFINE_SPINLOCK(shmem_hash_lock);
/* Inodes that may have pages in swap; also holds eviction off while swapoff or write-back work on one. */
constinit LIST_HEAD(shmem_swaplist);
constinit DEFINE_MUTEX(shmem_swaplist_mutex);

/*
 * The preallocation in progress on an inode, published through i_private
 * under i_lock.  waitq is set only while a hole is punched: faults in
 * [start, next) then wait for the puncher.
 */
struct shmem_falloc {
	struct waitqueue_head *waitq;
	pgoff_t start;
	pgoff_t next;
	pgoff_t nr_falloced;
	pgoff_t nr_unswapped;
};

extern const struct super_operations shmem_ops;
extern const struct address_space_operations shmem_aops;
extern const struct inode_operations shmem_inode_operations;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;
extern const struct export_operations shmem_export_ops;

inline struct shmem_sb *SHMEM_SB(struct super_block *sb) { return static_cast<struct shmem_sb *>(sb->s_fs_info); }

inline void *swp_to_radix_entry(unsigned long entry) { return reinterpret_cast<void *>((entry << 2) | 2); }
inline unsigned long radix_to_swp_entry(const void *arg) { return reinterpret_cast<unsigned long>(arg) >> 2; }

unsigned long shmem_default_max_blocks() { return totalram_pages / 2; }
unsigned long shmem_default_max_inodes() { return totalram_pages / 2; }

/* The whole size is charged when the file is made, unless it is charged page by page. */
int shmem_acct_size(unsigned long flags, loff_t size)
{
	if (flags & VM_NORESERVE)
		return 0;
	return security_vm_enough_memory_mm(current->mm, (long)(((u64)size + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (!(flags & VM_NORESERVE))
		vm_unacct_memory((long)(((u64)size + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize)
{
	if (flags & VM_NORESERVE)
		return 0;
	long oldp = (long)(((u64)oldsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
	long newp = (long)(((u64)newsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (newp > oldp)
		return security_vm_enough_memory_mm(current->mm, newp - oldp);
	if (newp < oldp)
		vm_unacct_memory(oldp - newp);
	return 0;
}

/* Page-by-page charging of files that were not charged their size. */
int shmem_acct_block(unsigned long flags)
{
	if (!(flags & VM_NORESERVE))
		return 0;
	return security_vm_enough_memory_mm(current->mm, 1);
}

void shmem_unacct_blocks(unsigned long flags, long pages)
{
	if (flags & VM_NORESERVE)
		vm_unacct_memory(pages);
}

int shmem_reserve_inode(struct super_block *sb)
{
	struct shmem_sb *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		spin_lock(&sbinfo->stat_lock);
		if (!sbinfo->free_inodes) {
			spin_unlock(&sbinfo->stat_lock);
			return -ENOSPC;
		}
		sbinfo->free_inodes--;
		spin_unlock(&sbinfo->stat_lock);
	}
	return 0;
}

void shmem_free_inode(struct super_block *sb)
{
	struct shmem_sb *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
		spin_unlock(&sbinfo->stat_lock);
	}
}

/*
 * Pages that left memory without a swap slot (reclaim dropped a clean
 * page, truncation freed it) are found as allocated - swapped - cached;
 * their charges go back.  Called with the tmpfs inode's lock held.
 */
void shmem_recalc_inode(struct inode *inode)
{
	struct shmem_inode *info = SHMEM_I(inode);
	long freed = (long)info->alloced - (long)info->swapped - (long)inode->i_mapping->nrpages;
	if (freed > 0) {
		struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
		if (sbinfo->max_blocks)
			percpu_counter_add(&sbinfo->used_blocks, -freed);
		info->alloced -= (unsigned long)freed;
		inode->i_blocks -= (u64)freed * (PAGE_SIZE / 512);
		shmem_unacct_blocks(info->flags, freed);
	}
}

/* Inserts a locked page into an empty slot, or in place of the expected swap entry. */
int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t index, void *expected)
{
	get_page(page);
	page->mapping = mapping;
	page->index = index;

	spin_lock_irq(&mapping->tree_lock);
	int error;
	if (!expected) {
		error = radix_tree_insert(&mapping->page_tree, (u32)index, page);
	} else {
		void **pslot = radix_tree_lookup_slot(&mapping->page_tree, (u32)index);
		error = -ENOENT;
		if (pslot && radix_tree_deref_slot(pslot) == expected) {
			radix_tree_replace_slot(pslot, page);
			error = 0;
		}
	}
	if (!error) {
		mapping->nrpages++;
		__inc_zone_page_state(page, NR_FILE_PAGES);
		__inc_zone_page_state(page, NR_SHMEM);
		spin_unlock_irq(&mapping->tree_lock);
	} else {
		page->mapping = nullptr;
		spin_unlock_irq(&mapping->tree_lock);
		put_page(page);
	}
	return error;
}

/* Takes a page out of the page cache in favour of its swap entry (radswap). */
void shmem_delete_from_page_cache(struct page *page, void *radswap)
{
	struct address_space *mapping = page->mapping;
	spin_lock_irq(&mapping->tree_lock);
	void **pslot = radix_tree_lookup_slot(&mapping->page_tree, (u32)page->index);
	BUG_ON(!pslot || radix_tree_deref_slot(pslot) != page);
	radix_tree_replace_slot(pslot, radswap);
	page->mapping = nullptr;
	mapping->nrpages--;
	__dec_zone_page_state(page, NR_FILE_PAGES);
	__dec_zone_page_state(page, NR_SHMEM);
	spin_unlock_irq(&mapping->tree_lock);
	put_page(page);
}

/* Removes a swap entry from the tree if it is still there, then frees the slot. */
int shmem_free_swap(struct address_space *mapping, pgoff_t index, void *radswap)
{
	spin_lock_irq(&mapping->tree_lock);
	void *old = radix_tree_delete_item(&mapping->page_tree, (u32)index, radswap);
	spin_unlock_irq(&mapping->tree_lock);
	if (old != radswap)
		return -ENOENT;
	free_swap_and_cache(radix_to_swp_entry(radswap));
	return 0;
}

/* Whether the slot at index still holds the swap entry. */
bool shmem_confirm_swap(struct address_space *mapping, pgoff_t index, unsigned long swap)
{
	rcu_read_lock();
	void *item = radix_tree_lookup(&mapping->page_tree, (u32)index);
	rcu_read_unlock();
	return item == swp_to_radix_entry(swap);
}

/*
 * A swapped-in page from a zone the mapping's flags do not allow is
 * copied into an allowed one, which takes its place in the swap cache.
 */
bool shmem_should_replace_page(struct page *page, gfp_t gfp)
{
	return page_zonenum(page) > gfp_zone(gfp);
}

int shmem_replace_page(struct page **pagep, gfp_t gfp, struct shmem_inode *, pgoff_t)
{
	struct page *oldpage = *pagep;
	gfp &= ~(gfp_t)(0x20000u | 0x40000u);
	struct page *newpage = alloc_page(gfp);
	if (!newpage)
		return -ENOMEM;
	get_page(newpage);
	memcpy(page_address(newpage), page_address(oldpage), PAGE_SIZE);
	flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(newpage)));
	__SetPageLocked(newpage);
	SetPageUptodate(newpage);
	SetPageSwapBacked(newpage);
	unsigned long entry = page_private(oldpage);
	delete_from_swap_cache(oldpage);
	int error = add_to_swap_cache(newpage, entry, GFP_ATOMIC);
	if (error) {
		unlock_page(newpage);
		put_page(newpage);
		put_page(newpage);
		return error;
	}
	lru_cache_add_anon(newpage);
	unlock_page(oldpage);
	put_page(oldpage);
	put_page(oldpage);
	*pagep = newpage;
	return 0;
}

struct shmem_falloc *shmem_falloc_of(struct inode *inode)
{
	return static_cast<struct shmem_falloc *>(inode->i_private);
}

} // namespace

extern "C" {

bool shmem_mapping(struct address_space *mapping)
{
	/* Internal mappings have no host, and some hosts belong to no super block. */
	if (!mapping->host || !mapping->host->i_sb)
		return false;
	return mapping->host->i_sb->s_op == &shmem_ops;
}

/*
 * Finds or makes the page of index.  The page comes back locked and
 * referenced; in read mode a hole gives none.  -EEXIST (a slot changed
 * under a swap-in) starts over; -ENOSPC is retried once after recounting
 * pages that reclaim freed.
 */
int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
		      int *fault_type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode *info = SHMEM_I(inode);
	struct shmem_sb *sbinfo;
	struct page *page;
	unsigned long swap;
	int error;
	int once = 0;
	bool alloced;

	if (index > SHMEM_MAX_INDEX)
		return -EFBIG;
repeat:
	swap = 0;
	alloced = false;
	page = find_lock_entry(mapping, index);
	if (radix_tree_exceptional_entry(page)) {
		swap = radix_to_swp_entry(page);
		page = nullptr;
	}

	if (sgp != SGP_WRITE && sgp != SGP_FALLOC &&
	    ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode)) {
		error = -EINVAL;
		goto unlock;
	}

	if (page && sgp == SGP_WRITE)
		mark_page_accessed(page);

	/* A preallocated page that was never written reads as a hole. */
	if (page && !PageUptodate(page)) {
		if (sgp != SGP_READ)
			goto clear;
		unlock_page(page);
		page_cache_release(page);
		page = nullptr;
	}
	if (page || (sgp == SGP_READ && !swap)) {
		*pagep = page;
		return 0;
	}

	sbinfo = SHMEM_SB(inode->i_sb);

	if (swap) {
		page = lookup_swap_cache(swap);
		if (!page) {
			if (fault_type)
				*fault_type |= VM_FAULT_MAJOR;
			page = swapin_readahead(swap, gfp, nullptr, 0);
			if (!page) {
				error = -ENOMEM;
				goto failed;
			}
		}
		lock_page(page);
		if (!PageSwapCache(page) || page_private(page) != swap || !shmem_confirm_swap(mapping, index, swap)) {
			error = -EEXIST;
			goto unlock;
		}
		if (!PageUptodate(page)) {
			error = -EIO;
			goto failed;
		}
		wait_on_page_writeback(page);
		if (shmem_should_replace_page(page, gfp)) {
			error = shmem_replace_page(&page, gfp, info, index);
			if (error)
				goto failed;
		}
		error = shmem_add_to_page_cache(page, mapping, index, swp_to_radix_entry(swap));
		if (error) {
			delete_from_swap_cache(page);
			goto failed;
		}
		spin_lock(&info->lock);
		info->swapped--;
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		if (sgp == SGP_WRITE)
			mark_page_accessed(page);
		delete_from_swap_cache(page);
		(void)set_page_dirty(page);
		swap_free(swap);
	} else {
		if (shmem_acct_block(info->flags)) {
			error = -ENOSPC;
			goto failed;
		}
		if (sbinfo->max_blocks) {
			if (percpu_counter_compare(&sbinfo->used_blocks, (s64)sbinfo->max_blocks) >= 0) {
				error = -ENOSPC;
				goto unacct;
			}
			percpu_counter_inc(&sbinfo->used_blocks);
		}
		page = alloc_page(gfp);
		if (!page) {
			error = -ENOMEM;
			goto decused;
		}
		__SetPageSwapBacked(page);
		__SetPageLocked(page);
		if (sgp == SGP_WRITE)
			__SetPageReferenced(page);
		error = radix_tree_maybe_preload(gfp & SHMEM_RECLAIM_MASK);
		if (!error) {
			error = shmem_add_to_page_cache(page, mapping, index, nullptr);
			radix_tree_preload_end();
		}
		if (error) {
			__ClearPageLocked(page);
			__free_page(page);
			page = nullptr;
			goto decused;
		}
		lru_cache_add_anon(page);

		spin_lock(&info->lock);
		info->alloced++;
		inode->i_blocks += PAGE_SIZE / 512;
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		alloced = true;

		/* A new page for preallocation stays not up to date until written. */
		if (sgp == SGP_FALLOC)
			sgp = SGP_WRITE;
	clear:
		if (sgp != SGP_WRITE && !PageUptodate(page)) {
			memset(page_address(page), 0, PAGE_SIZE);
			flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(page)));
			SetPageUptodate(page);
		}
		if (sgp == SGP_DIRTY)
			(void)set_page_dirty(page);
	}

	/* A truncation may have raced the allocation. */
	if (sgp != SGP_WRITE && sgp != SGP_FALLOC && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode)) {
		if (alloced) {
			ClearPageDirty(page);
			delete_from_page_cache(page);
			spin_lock(&info->lock);
			shmem_recalc_inode(inode);
			spin_unlock(&info->lock);
		}
		error = -EINVAL;
		goto unlock;
	}
	*pagep = page;
	return 0;

decused:
	if (sbinfo->max_blocks)
		percpu_counter_add(&sbinfo->used_blocks, -1);
unacct:
	shmem_unacct_blocks(info->flags, 1);
failed:
	if (swap && !shmem_confirm_swap(mapping, index, swap))
		error = -EEXIST;
unlock:
	if (page) {
		unlock_page(page);
		page_cache_release(page);
	}
	if (error == -ENOSPC && !once++) {
		spin_lock(&info->lock);
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		goto repeat;
	}
	if (error == -EEXIST)
		goto repeat;
	return error;
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	struct inode *inode = mapping->host;
	BUG_ON(mapping->a_ops != &shmem_aops);
	struct page *page;
	int error = shmem_getpage_gfp(inode, index, &page, SGP_CACHE, gfp, nullptr);
	if (error)
		return ERR_PTR<struct page>(error);
	unlock_page(page);
	return page;
}

} // extern "C"

namespace {

int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, int *fault_type)
{
	return shmem_getpage_gfp(inode, index, pagep, sgp, mapping_gfp_mask(inode->i_mapping), fault_type);
}

/*
 * Frees the pages and swap entries of [lstart, lend].  A preallocation
 * undo (unfalloc) frees only pages still not up to date and leaves swap
 * alone, so that data written meanwhile survives.
 */
void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode *info = SHMEM_I(inode);
	pgoff_t start = (pgoff_t)(((u64)lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	pgoff_t end = (pgoff_t)(((u64)lend + 1) >> PAGE_SHIFT);
	unsigned int partial_start = (unsigned int)(lstart & (PAGE_SIZE - 1));
	unsigned int partial_end = (unsigned int)((lend + 1) & (PAGE_SIZE - 1));
	struct page *entries[BATCH];
	pgoff_t indices[BATCH];
	long nr_swaps_freed = 0;

	if (lend == -1)
		end = (pgoff_t)-1;

	pgoff_t index = start;
	while (index < end) {
		unsigned int n = find_get_entries(mapping, index, min_t(pgoff_t, end - index, BATCH), entries, indices);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++) {
			struct page *page = entries[i];
			index = indices[i];
			if (index >= end)
				break;
			if (radix_tree_exceptional_entry(page)) {
				if (unfalloc)
					continue;
				nr_swaps_freed += !shmem_free_swap(mapping, index, page);
				continue;
			}
			if (!trylock_page(page))
				continue;
			if (!unfalloc || !PageUptodate(page)) {
				if (page->mapping == mapping)
					(void)truncate_inode_page(mapping, page);
			}
			unlock_page(page);
		}
		for (unsigned int i = 0; i < n; i++)
			if (!radix_tree_exceptional_entry(entries[i]))
				put_page(entries[i]);
		cond_resched();
		index++;
	}

	if (partial_start) {
		struct page *page = nullptr;
		(void)shmem_getpage(inode, start - 1, &page, SGP_READ, nullptr);
		if (page) {
			unsigned int top = PAGE_SIZE;
			if (start > end) {
				top = partial_end;
				partial_end = 0;
			}
			memset(static_cast<char *>(page_address(page)) + partial_start, 0, top - partial_start);
			flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(page)));
			(void)set_page_dirty(page);
			unlock_page(page);
			page_cache_release(page);
		}
	}
	if (partial_end) {
		struct page *page = nullptr;
		(void)shmem_getpage(inode, end, &page, SGP_READ, nullptr);
		if (page) {
			memset(page_address(page), 0, partial_end);
			flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(page)));
			(void)set_page_dirty(page);
			unlock_page(page);
			page_cache_release(page);
		}
	}
	if (start >= end)
		return;

	index = start;
	while (index < end) {
		cond_resched();
		unsigned int n = find_get_entries(mapping, index, min_t(pgoff_t, end - index, BATCH), entries, indices);
		if (!n) {
			/* A hole punch is done; a truncation to the end goes over it again until nothing is left. */
			if (index == start || end != (pgoff_t)-1)
				break;
			index = start;
			continue;
		}
		for (unsigned int i = 0; i < n; i++) {
			struct page *page = entries[i];
			index = indices[i];
			if (index >= end)
				break;
			if (radix_tree_exceptional_entry(page)) {
				if (unfalloc)
					continue;
				if (shmem_free_swap(mapping, index, page)) {
					/* Swapped in meanwhile: look at this index again. */
					index--;
					break;
				}
				nr_swaps_freed++;
				continue;
			}
			lock_page(page);
			if (!unfalloc || !PageUptodate(page)) {
				if (page->mapping == mapping) {
					(void)truncate_inode_page(mapping, page);
				} else {
					/* Went to swap meanwhile: look at this index again. */
					unlock_page(page);
					index--;
					break;
				}
			}
			unlock_page(page);
		}
		for (unsigned int i = 0; i < n; i++)
			if (!radix_tree_exceptional_entry(entries[i]))
				put_page(entries[i]);
		index++;
	}

	spin_lock(&info->lock);
	info->swapped -= (unsigned long)nr_swaps_freed;
	shmem_recalc_inode(inode);
	spin_unlock(&info->lock);
}

} // namespace

extern "C" {

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	shmem_undo_range(inode, lstart, lend, false);
	inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
}

} // extern "C"

namespace {

int shmem_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	struct shmem_inode *info = SHMEM_I(inode);
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;

	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		loff_t oldsize = inode->i_size;
		loff_t newsize = attr->ia_size;
		if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
		    (newsize > oldsize && (info->seals & F_SEAL_GROW)))
			return -EPERM;
		if (newsize != oldsize) {
			error = shmem_reacct_size(info->flags, oldsize, newsize);
			if (error)
				return error;
			i_size_write(inode, newsize);
			inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
		}
		if (newsize <= oldsize) {
			loff_t holebegin = (loff_t)(((u64)newsize + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1));
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
			if (info->alloced)
				shmem_truncate_range(inode, newsize, (loff_t)-1);
			/* Private copies made meanwhile. */
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
		}
	}
	setattr_copy(inode, attr);
	return 0;
}

void shmem_evict_inode(struct inode *inode)
{
	struct shmem_inode *info = SHMEM_I(inode);
	if (inode->i_mapping->a_ops == &shmem_aops) {
		shmem_unacct_size(info->flags, inode->i_size);
		inode->i_size = 0;
		shmem_truncate_range(inode, 0, (loff_t)-1);
		if (!list_empty(&info->swaplist)) {
			mutex_lock(&shmem_swaplist_mutex);
			list_del_init(&info->swaplist);
			mutex_unlock(&shmem_swaplist_mutex);
		}
	} else {
		kfree(info->symlink);
	}
	simple_xattrs_free(&info->xattrs);
	WARN_ON(inode->i_blocks);
	shmem_free_inode(inode->i_sb);
	clear_inode(inode);
}

/*
 * Reclaim writes a page to swap.  A locked file, a missing swap area or
 * no free slot keeps the page: it is dirtied again and, for reclaim, kept
 * active.
 */
int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
	BUG_ON(!PageLocked(page));
	struct address_space *mapping = page->mapping;
	struct inode *inode = mapping->host;
	struct shmem_inode *info = SHMEM_I(inode);
	pgoff_t index = page->index;
	unsigned long swap;

	if (info->flags & SHMEM_LOCKED)
		goto redirty;
	if (!total_swap_pages)
		goto redirty;
	if (!wbc->for_reclaim) {
		WARN_ON_ONCE(1);
		goto redirty;
	}

	if (!PageUptodate(page)) {
		if (inode->i_private) {
			spin_lock(&inode->i_lock);
			struct shmem_falloc *falloc = shmem_falloc_of(inode);
			if (falloc && !falloc->waitq && index >= falloc->start && index < falloc->next)
				falloc->nr_unswapped++;
			else
				falloc = nullptr;
			spin_unlock(&inode->i_lock);
			if (falloc)
				goto redirty;
		}
		memset(page_address(page), 0, PAGE_SIZE);
		flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(page)));
		SetPageUptodate(page);
	}

	swap = get_swap_page();
	if (!swap)
		goto redirty;

	mutex_lock(&shmem_swaplist_mutex);
	if (list_empty(&info->swaplist))
		list_add_tail(&info->swaplist, &shmem_swaplist);
	if (add_to_swap_cache(page, swap, GFP_ATOMIC) == 0) {
		swap_shmem_alloc(swap);
		shmem_delete_from_page_cache(page, swp_to_radix_entry(swap));
		spin_lock(&info->lock);
		info->swapped++;
		shmem_recalc_inode(inode);
		spin_unlock(&info->lock);
		mutex_unlock(&shmem_swaplist_mutex);
		BUG_ON(page_mapped(page));
		return swap_writepage(page, wbc);
	}
	mutex_unlock(&shmem_swaplist_mutex);
	swapcache_free(swap);
redirty:
	(void)set_page_dirty(page);
	if (wbc->for_reclaim)
		return AOP_WRITEPAGE_ACTIVATE;
	unlock_page(page);
	return 0;
}

int shmem_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int,
		      struct page **pagep, void **)
{
	struct inode *inode = mapping->host;
	struct shmem_inode *info = SHMEM_I(inode);
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	if (unlikely(info->seals)) {
		if (info->seals & F_SEAL_WRITE)
			return -EPERM;
		if ((info->seals & F_SEAL_GROW) && pos + len > inode->i_size)
			return -EPERM;
	}
	return shmem_getpage(inode, index, pagep, SGP_WRITE, nullptr);
}

int shmem_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		    struct page *page, void *)
{
	struct inode *inode = mapping->host;
	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	if (!PageUptodate(page)) {
		if (copied < PAGE_SIZE) {
			unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
			char *kaddr = static_cast<char *>(page_address(page));
			memset(kaddr, 0, from);
			memset(kaddr + from + copied, 0, PAGE_SIZE - from - copied);
			flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
		}
		SetPageUptodate(page);
	}
	(void)len;
	(void)set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
	return (int)copied;
}

ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	struct address_space *mapping = inode->i_mapping;
	loff_t *ppos = &iocb->ki_pos;
	ssize_t retval = 0;
	int error = 0;
	enum sgp_type sgp = iter_is_iovec(to) ? SGP_READ : SGP_DIRTY;
	pgoff_t index = (pgoff_t)(*ppos >> PAGE_SHIFT);
	unsigned long offset = (unsigned long)(*ppos & (PAGE_SIZE - 1));

	for (;;) {
		loff_t isize = i_size_read(inode);
		pgoff_t end_index = (pgoff_t)(isize >> PAGE_SHIFT);
		if (index > end_index)
			break;
		unsigned long nr;
		if (index == end_index) {
			nr = (unsigned long)(isize & (PAGE_SIZE - 1));
			if (nr <= offset)
				break;
		}
		struct page *page = nullptr;
		error = shmem_getpage(inode, index, &page, sgp, nullptr);
		if (error) {
			if (error == -EINVAL)
				error = 0;
			break;
		}
		if (page)
			unlock_page(page);

		/* Re-checked: reads do not hold the inode's mutex. */
		nr = PAGE_SIZE;
		isize = i_size_read(inode);
		end_index = (pgoff_t)(isize >> PAGE_SHIFT);
		if (index == end_index) {
			nr = (unsigned long)(isize & (PAGE_SIZE - 1));
			if (nr <= offset) {
				if (page)
					page_cache_release(page);
				break;
			}
		}
		nr -= offset;

		if (page) {
			if (shmem_writably_mapped(mapping))
				flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(page)));
			if (!offset)
				mark_page_accessed(page);
		} else {
			page = shmem_zero_page();
			page_cache_get(page);
		}

		size_t ret = copy_page_to_iter(page, offset, nr, to);
		retval += (ssize_t)ret;
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		page_cache_release(page);
		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
		cond_resched();
	}
	*ppos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
	shmem_file_accessed(file);
	return retval ? retval : error;
}

int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
	__no_thread_safety_because("a fault holds mm's mmap_sem for reading on entry; dropping it for a retry is the contract")
{
	struct inode *inode = file_inode(vma->vm_file);
	int ret = VM_FAULT_LOCKED;

	/*
	 * A fault inside a hole being punched would refill it as fast as the
	 * punch empties it: wait for the puncher instead, after dropping
	 * mmap_sem where the fault may be retried.
	 */
	if (unlikely(inode->i_private)) {
		spin_lock(&inode->i_lock);
		struct shmem_falloc *falloc = shmem_falloc_of(inode);
		if (falloc && falloc->waitq && vmf->pgoff >= falloc->start && vmf->pgoff < falloc->next) {
			struct waitqueue_head *waitq = falloc->waitq;
			DEFINE_WAIT(wait);
			ret = VM_FAULT_NOPAGE;
			if ((vmf->flags & FAULT_FLAG_ALLOW_RETRY) && !(vmf->flags & FAULT_FLAG_RETRY_NOWAIT)) {
				up_read(&vma->vm_mm->mmap_sem);
				ret = VM_FAULT_RETRY;
			}
			prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
			spin_unlock(&inode->i_lock);
			schedule();
			/* The puncher's queue lives on its stack: take i_lock again before leaving it. */
			spin_lock(&inode->i_lock);
			finish_wait(waitq, &wait);
			spin_unlock(&inode->i_lock);
			return ret;
		}
		spin_unlock(&inode->i_lock);
	}

	int error = shmem_getpage(inode, (pgoff_t)vmf->pgoff, &vmf->page, SGP_CACHE, &ret);
	if (error)
		return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
	if (ret & VM_FAULT_MAJOR)
		count_vm_event(PGMAJFAULT);
	return ret;
}

int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	shmem_file_accessed(file);
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

/* The first data page (SEEK_DATA) or hole (SEEK_HOLE) at or after index, before end. */
pgoff_t shmem_seek_hole_data(struct address_space *mapping, pgoff_t index, pgoff_t end, int whence)
{
	struct page *entries[BATCH];
	pgoff_t indices[BATCH];
	unsigned int batch = 1;
	bool done = false;

	while (!done) {
		unsigned int n = find_get_entries(mapping, index, batch, entries, indices);
		batch = BATCH;
		if (!n) {
			if (whence == SEEK_DATA)
				index = end;
			break;
		}
		for (unsigned int i = 0; i < n; i++, index++) {
			if (index < indices[i]) {
				if (whence == SEEK_HOLE) {
					done = true;
					break;
				}
				index = indices[i];
			}
			struct page *page = entries[i];
			if (page && !radix_tree_exceptional_entry(page)) {
				if (!PageUptodate(page))
					page = nullptr;
			}
			if (index >= end || (page && whence == SEEK_DATA) || (!page && whence == SEEK_HOLE)) {
				done = true;
				break;
			}
		}
		for (unsigned int i = 0; i < n; i++)
			if (!radix_tree_exceptional_entry(entries[i]))
				put_page(entries[i]);
		cond_resched();
	}
	return index;
}

loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;

	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES, i_size_read(inode));
	mutex_lock(&inode->i_mutex);
	if (offset < 0) {
		offset = -EINVAL;
	} else if (offset >= inode->i_size) {
		offset = -ENXIO;
	} else {
		pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
		pgoff_t end = (pgoff_t)(((u64)inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		loff_t new_offset = (loff_t)shmem_seek_hole_data(mapping, start, end, whence) << PAGE_SHIFT;
		if (new_offset > offset) {
			if (new_offset < inode->i_size)
				offset = new_offset;
			else if (whence == SEEK_DATA)
				offset = -ENXIO;
			else
				offset = inode->i_size;
		}
	}
	if (offset >= 0)
		offset = vfs_setpos(file, offset, SHMEM_MAX_BYTES);
	mutex_unlock(&inode->i_mutex);
	return offset;
}

constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;

long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
	struct shmem_inode *info = SHMEM_I(inode);
	struct shmem_falloc shmem_falloc;
	long error;

	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;

	mutex_lock(&inode->i_mutex);

	if (mode & FALLOC_FL_PUNCH_HOLE) {
		struct address_space *mapping = file->f_mapping;
		loff_t unmap_start = (loff_t)(((u64)offset + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1));
		loff_t unmap_end = (loff_t)(((u64)offset + (u64)len) & ~(u64)(PAGE_SIZE - 1)) - 1;
		DECLARE_WAIT_QUEUE_HEAD(shmem_falloc_waitq);

		if (info->seals & F_SEAL_WRITE) {
			error = -EPERM;
			goto out;
		}
		shmem_falloc.waitq = &shmem_falloc_waitq;
		shmem_falloc.start = (pgoff_t)(unmap_start >> PAGE_SHIFT);
		shmem_falloc.next = (pgoff_t)((unmap_end + 1) >> PAGE_SHIFT);
		spin_lock(&inode->i_lock);
		inode->i_private = &shmem_falloc;
		spin_unlock(&inode->i_lock);

		if (unmap_end > unmap_start)
			unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
		shmem_truncate_range(inode, offset, offset + len - 1);

		spin_lock(&inode->i_lock);
		inode->i_private = nullptr;
		wake_up_all(&shmem_falloc_waitq);
		spin_unlock(&inode->i_lock);
		error = 0;
		goto out;
	}

	{
		error = inode_newsize_ok(inode, offset + len);
		if (error)
			goto out;
		if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
			error = -EPERM;
			goto out;
		}
		pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
		pgoff_t end = (pgoff_t)(((u64)offset + (u64)len + PAGE_SIZE - 1) >> PAGE_SHIFT);
		/* More pages than the mount may ever hold would only end in a swap storm. */
		if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
			error = -ENOSPC;
			goto out;
		}

		shmem_falloc.waitq = nullptr;
		shmem_falloc.start = start;
		shmem_falloc.next = start;
		shmem_falloc.nr_falloced = 0;
		shmem_falloc.nr_unswapped = 0;
		spin_lock(&inode->i_lock);
		inode->i_private = &shmem_falloc;
		spin_unlock(&inode->i_lock);

		for (pgoff_t index = start; index < end; index++) {
			struct page *page;
			if (signal_pending(current))
				error = -EINTR;
			else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
				error = -ENOMEM;
			else
				error = shmem_getpage(inode, index, &page, SGP_FALLOC, nullptr);
			if (error) {
				/* Pages this call added and nobody wrote go again. */
				if (index > start)
					shmem_undo_range(inode, (loff_t)start << PAGE_SHIFT,
							 ((loff_t)index << PAGE_SHIFT) - 1, true);
				goto undone;
			}
			spin_lock(&inode->i_lock);
			shmem_falloc.next++;
			if (!PageUptodate(page))
				shmem_falloc.nr_falloced++;
			spin_unlock(&inode->i_lock);
			/* Dirty, so that reclaim swaps it rather than dropping it. */
			(void)set_page_dirty(page);
			unlock_page(page);
			page_cache_release(page);
			cond_resched();
		}

		if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
			i_size_write(inode, offset + len);
		inode->i_ctime = current_fs_time(inode->i_sb);
	undone:
		spin_lock(&inode->i_lock);
		inode->i_private = nullptr;
		spin_unlock(&inode->i_lock);
	}
out:
	mutex_unlock(&inode->i_mutex);
	return error;
}

/* Mount options. */

struct shmem_limits {
	unsigned long max_blocks;
	unsigned long max_inodes;
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
};

bool parse_c_number(const char *value, unsigned long *out)
{
	char *rest;
	if (!*value)
		return false;
	*out = simple_strtoul(value, &rest, 0);
	return !*rest;
}

int shmem_parse_options(char *options, struct shmem_limits *lim, bool remount)
{
	char *this_char, *value, *rest;

	while (options != nullptr) {
		this_char = options;
		/* A comma followed by a digit belongs to the value (node lists of memory policies). */
		for (;;) {
			options = strchr(options, ',');
			if (options == nullptr)
				break;
			options++;
			if (!isdigit(*options)) {
				options[-1] = '\0';
				break;
			}
		}
		if (!*this_char)
			continue;
		value = strchr(this_char, '=');
		if (value) {
			*value++ = 0;
		} else {
			pr_err("tmpfs: No value for mount option '%s'\n", this_char);
			return 1;
		}

		if (!strcmp(this_char, "size")) {
			unsigned long long size = memparse(value, &rest);
			if (*rest == '%') {
				size <<= PAGE_SHIFT;
				size *= totalram_pages;
				size = div_u64(size, 100);
				rest++;
			}
			if (*rest)
				goto bad_val;
			lim->max_blocks = (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		} else if (!strcmp(this_char, "nr_blocks")) {
			lim->max_blocks = (unsigned long)memparse(value, &rest);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "nr_inodes")) {
			lim->max_inodes = (unsigned long)memparse(value, &rest);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "mode")) {
			if (remount)
				continue;
			if (!*value)
				goto bad_val;
			unsigned long m = simple_strtoul(value, &rest, 8);
			if (*rest)
				goto bad_val;
			lim->mode = (umode_t)(m & 07777);
		} else if (!strcmp(this_char, "uid")) {
			if (remount)
				continue;
			unsigned long id;
			if (!parse_c_number(value, &id) || (u32)id == 0xffffffffu)
				goto bad_val;
			lim->uid = (kuid_t)id;
		} else if (!strcmp(this_char, "gid")) {
			if (remount)
				continue;
			unsigned long id;
			if (!parse_c_number(value, &id) || (u32)id == 0xffffffffu)
				goto bad_val;
			lim->gid = (kgid_t)id;
		} else if (!strcmp(this_char, "mpol")) {
			/* Memory policies do not exist in this system. */
			goto bad_val;
		} else {
			pr_err("tmpfs: Bad mount option %s\n", this_char);
			return 1;
		}
	}
	return 0;

bad_val:
	pr_err("tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
	return 1;
}

int shmem_remount_fs(struct super_block *sb, int *, char *data)
{
	struct shmem_sb *sbinfo = SHMEM_SB(sb);
	struct shmem_limits config = {
		.max_blocks = sbinfo->max_blocks,
		.max_inodes = sbinfo->max_inodes,
		.mode = sbinfo->mode,
		.uid = sbinfo->uid,
		.gid = sbinfo->gid,
	};
	if (shmem_parse_options(data, &config, true))
		return -EINVAL;

	int error = -EINVAL;
	spin_lock(&sbinfo->stat_lock);
	unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
	if (percpu_counter_compare(&sbinfo->used_blocks, (s64)config.max_blocks) > 0)
		goto out;
	if (config.max_inodes < inodes)
		goto out;
	/* Unlimited to limited would need counts that were never kept. */
	if (config.max_blocks && !sbinfo->max_blocks)
		goto out;
	if (config.max_inodes && !sbinfo->max_inodes)
		goto out;
	error = 0;
	sbinfo->max_blocks = config.max_blocks;
	sbinfo->max_inodes = config.max_inodes;
	sbinfo->free_inodes = config.max_inodes - inodes;
out:
	spin_unlock(&sbinfo->stat_lock);
	return error;
}

int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_sb *sbinfo = SHMEM_SB(root->d_sb);
	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != (S_IRWXUGO_BITS | S_ISVTX))
		seq_printf(seq, ",mode=%03ho", sbinfo->mode);
	if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
		seq_printf(seq, ",uid=%u", shmem_munged_id((u32)sbinfo->uid, overflowuid));
	if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", shmem_munged_id((u32)sbinfo->gid, overflowgid));
	return 0;
}

int shmem_statfs(struct dentry *dentry, struct statfs_info *buf)
{
	struct shmem_sb *sbinfo = SHMEM_SB(dentry->d_sb);
	buf->f_type = (s32)TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = SHMEM_NAME_MAX;
	if (sbinfo->max_blocks) {
		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - (u64)percpu_counter_sum(&sbinfo->used_blocks);
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_inodes;
	}
	return 0;
}

void shmem_put_super(struct super_block *sb)
{
	struct shmem_sb *sbinfo = SHMEM_SB(sb);
	percpu_counter_destroy(&sbinfo->used_blocks);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

struct inode *shmem_alloc_inode(struct super_block *)
{
	auto *info = static_cast<struct shmem_inode *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
	if (!info)
		return nullptr;
	return &info->vfs_inode;
}

void shmem_destroy_callback(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

void shmem_destroy_inode(struct inode *inode)
{
	call_rcu_sched(&inode->i_rcu, shmem_destroy_callback);
}

void shmem_init_inode(void *foo)
{
	auto *info = static_cast<struct shmem_inode *>(foo);
	inode_init_once(&info->vfs_inode);
}

} // namespace

extern "C" {

struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
			      unsigned long flags)
{
	if (shmem_reserve_inode(sb))
		return nullptr;
	struct inode *inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	inode->i_generation = (u32)get_seconds();

	struct shmem_inode *info = SHMEM_I(inode);
	memset(info, 0, reinterpret_cast<char *>(inode) - reinterpret_cast<char *>(info));
	spin_lock_init(&info->lock);
	info->seals = F_SEAL_SEAL;
	info->flags = flags & VM_NORESERVE;
	INIT_LIST_HEAD(&info->swaplist);
	simple_xattrs_init(&info->xattrs);
	spin_lock_init(&info->xattr_lock);
	inode->i_acl = inode->i_default_acl = nullptr;

	switch (mode & S_IFMT) {
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		inc_nlink(inode);
		inode->i_size = 2 * BOGO_DIRENT_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		break;
	case S_IFLNK:
		break;
	}
	return inode;
}

} // extern "C"

namespace {

int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, VM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	/* The extra reference keeps the name in memory until it is unlinked. */
	dget(dentry);
	return 0;
}

int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = shmem_mknod(dir, dentry, mode | S_IFDIR, 0);
	if (error)
		return error;
	inc_nlink(dir);
	return 0;
}

int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return shmem_mknod(dir, dentry, mode | S_IFREG, 0);
}

int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, VM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	d_tmpfile(dentry, inode);
	return 0;
}

int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	/* A hard link takes an inode unit too: no filling the mount with links. */
	int ret = shmem_reserve_inode(inode->i_sb);
	if (ret)
		return ret;
	dir->i_size += BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb);
	dir->i_size -= BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(d_inode(dentry));
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

int shmem_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	bool old_is_dir = S_ISDIR(d_inode(old_dentry)->i_mode);
	bool new_is_dir = S_ISDIR(d_inode(new_dentry)->i_mode);
	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
		d_inode(old_dentry)->i_ctime = d_inode(new_dentry)->i_ctime = current_fs_time(old_dir->i_sb);
	return 0;
}

int shmem_whiteout(struct inode *old_dir, struct dentry *old_dentry)
{
	struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
	if (!whiteout)
		return -ENOMEM;
	int error = shmem_mknod(old_dir, whiteout, S_IFCHR | WHITEOUT_MODE, WHITEOUT_DEV);
	dput(whiteout);
	if (error)
		return error;
	/* Hashed at once, so that look-ups find it while the old dentry moves. */
	d_rehash(whiteout);
	return 0;
}

int shmem_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
		  unsigned int flags)
{
	struct inode *inode = d_inode(old_dentry);
	int they_are_dirs = S_ISDIR(inode->i_mode);

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return shmem_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (flags & RENAME_WHITEOUT) {
		int error = shmem_whiteout(old_dir, old_dentry);
		if (error)
			return error;
	}
	if (d_inode(new_dentry)) {
		(void)shmem_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		current_fs_time(old_dir->i_sb);
	return 0;
}

int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	size_t len = strlen(symname) + 1;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	struct inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO_BITS, 0, VM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	struct shmem_inode *info = SHMEM_I(inode);
	inode->i_size = (loff_t)(len - 1);
	if (len <= SHORT_SYMLINK_LEN) {
		info->symlink = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL));
		if (!info->symlink) {
			iput(inode);
			return -ENOMEM;
		}
		inode->i_special = info->symlink;
		inode->i_op = &shmem_short_symlink_operations;
	} else {
		struct page *page;
		int error = shmem_getpage(inode, 0, &page, SGP_WRITE, nullptr);
		if (error) {
			iput(inode);
			return error;
		}
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_symlink_inode_operations;
		memcpy(page_address(page), symname, len);
		flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(page)));
		SetPageUptodate(page);
		(void)set_page_dirty(page);
		unlock_page(page);
		page_cache_release(page);
	}
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

const char *shmem_follow_link(struct dentry *dentry, void **cookie)
{
	struct page *page = nullptr;
	int error = shmem_getpage(d_inode(dentry), 0, &page, SGP_READ, nullptr);
	if (error)
		return ERR_PTR<const char>(error);
	if (!page)
		return ERR_PTR<const char>(-EIO);
	unlock_page(page);
	*cookie = page;
	return static_cast<const char *>(page_address(page));
}

void shmem_put_link(struct inode *, void *cookie)
{
	auto *page = static_cast<struct page *>(cookie);
	mark_page_accessed(page);
	page_cache_release(page);
}

/* Extended attributes: "system." through the handlers, "security." and "trusted." in the inode's list. */

int shmem_xattr_validate(const char *name)
{
	struct {
		const char *prefix;
		size_t len;
	} arr[] = {
		{ XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN },
		{ XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN },
	};
	for (auto &a : arr) {
		if (!strncmp(name, a.prefix, a.len)) {
			if (!name[a.len])
				return -EINVAL;
			return 0;
		}
	}
	return -EOPNOTSUPP;
}

bool is_system_name(const char *name)
{
	return !strncmp(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN);
}

ssize_t shmem_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
	struct shmem_inode *info = SHMEM_I(d_inode(dentry));
	if (is_system_name(name))
		return generic_getxattr(dentry, name, buffer, size);
	int err = shmem_xattr_validate(name);
	if (err)
		return err;
	return simple_xattr_get(&info->xattrs, &info->xattr_lock, name, buffer, size);
}

int shmem_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct shmem_inode *info = SHMEM_I(d_inode(dentry));
	if (is_system_name(name))
		return generic_setxattr(dentry, name, value, size, flags);
	int err = shmem_xattr_validate(name);
	if (err)
		return err;
	return simple_xattr_set(&info->xattrs, &info->xattr_lock, name, value, size, flags);
}

int shmem_removexattr(struct dentry *dentry, const char *name)
{
	struct shmem_inode *info = SHMEM_I(d_inode(dentry));
	if (is_system_name(name))
		return generic_removexattr(dentry, name);
	int err = shmem_xattr_validate(name);
	if (err)
		return err;
	return simple_xattr_remove(&info->xattrs, &info->xattr_lock, name);
}

ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	struct shmem_inode *info = SHMEM_I(d_inode(dentry));
	return simple_xattr_list(&info->xattrs, &info->xattr_lock, buffer, size);
}

/* File handles: generation, inode number low word, inode number high word. */

int shmem_match(struct inode *ino, void *vfh)
{
	auto *fh = static_cast<u32 *>(vfh);
	u64 inum = fh[2];
	inum = (inum << 32) | fh[1];
	return ino->i_ino == inum && fh[0] == ino->i_generation;
}

struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int)
{
	if (fh_len < 3)
		return nullptr;
	u32 *fh = fid->raw;
	u64 inum = fh[2];
	inum = (inum << 32) | fh[1];
	struct inode *inode = ilookup5(sb, (unsigned long)(inum + fh[0]), shmem_match, fh);
	struct dentry *dentry = nullptr;
	if (inode) {
		dentry = d_find_alias(inode);
		iput(inode);
	}
	return dentry;
}

int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *)
{
	if (*len < 3) {
		*len = 3;
		return FILEID_INVALID;
	}
	if (hlist_unhashed(&inode->i_hash)) {
		/* Hashed once, under a lock of its own, so that two encoders cannot both add it. */
		spin_lock(&shmem_hash_lock);
		if (hlist_unhashed(&inode->i_hash))
			__insert_inode_hash(inode, inode->i_ino + inode->i_generation);
		spin_unlock(&shmem_hash_lock);
	}
	fh[0] = inode->i_generation;
	fh[1] = (u32)inode->i_ino;
	fh[2] = (u32)(((u64)inode->i_ino) >> 32);
	*len = 3;
	return 1;
}

struct dentry *shmem_get_parent(struct dentry *)
{
	return ERR_PTR<struct dentry>(-ESTALE);
}

constexpr const struct xattr_handler *shmem_xattr_handlers_table[] = {
	nullptr,
};

int shmem_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	return noop_fsync(file, start, end, datasync);
}

} // namespace

/* The tables, read-only; the layers that call through them own the defaults of missing slots. */
namespace {

const struct super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.destroy_inode = shmem_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.remount_fs = shmem_remount_fs,
	.show_options = shmem_show_options,
};


const struct address_space_operations shmem_aops = {
	.writepage = shmem_writepage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
	.error_remove_page = generic_error_remove_page,
};

const struct inode_operations shmem_inode_operations = {
	.setattr = shmem_setattr,
	.setxattr = shmem_setxattr,
	.getxattr = shmem_getxattr,
	.listxattr = shmem_listxattr,
	.removexattr = shmem_removexattr,
};

const struct inode_operations shmem_special_inode_operations = {
	.setattr = shmem_setattr,
	.setxattr = shmem_setxattr,
	.getxattr = shmem_getxattr,
	.listxattr = shmem_listxattr,
	.removexattr = shmem_removexattr,
};

const struct inode_operations shmem_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = shmem_create,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename2 = shmem_rename2,
	.setattr = shmem_setattr,
	.setxattr = shmem_setxattr,
	.getxattr = shmem_getxattr,
	.listxattr = shmem_listxattr,
	.removexattr = shmem_removexattr,
	.tmpfile = shmem_tmpfile,
};

const struct inode_operations shmem_short_symlink_operations = {
	.follow_link = simple_follow_link,
	.readlink = generic_readlink,
	.setxattr = shmem_setxattr,
	.getxattr = shmem_getxattr,
	.listxattr = shmem_listxattr,
	.removexattr = shmem_removexattr,
};

const struct inode_operations shmem_symlink_inode_operations = {
	.follow_link = shmem_follow_link,
	.readlink = generic_readlink,
	.put_link = shmem_put_link,
	.setxattr = shmem_setxattr,
	.getxattr = shmem_getxattr,
	.listxattr = shmem_listxattr,
	.removexattr = shmem_removexattr,
};

const struct export_operations shmem_export_ops = {
	.encode_fh = shmem_encode_fh,
	.fh_to_dentry = shmem_fh_to_dentry,
	.get_parent = shmem_get_parent,
};

} // namespace

extern "C" {

const struct file_operations shmem_file_operations = {
	.llseek = shmem_file_llseek,
	.read_iter = shmem_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = shmem_mmap,
	.fsync = shmem_fsync,
	.fallocate = shmem_fallocate,
};

const struct vm_operations_struct shmem_vm_ops = {
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
};

int shmem_fill_super(struct super_block *sb, void *data, int)
{
	auto *sbinfo = static_cast<struct shmem_sb *>(kzalloc(sizeof(struct shmem_sb), GFP_KERNEL));
	if (!sbinfo)
		return -ENOMEM;
	sbinfo->mode = S_IRWXUGO_BITS | S_ISVTX;
	sbinfo->uid = current_fsuid();
	sbinfo->gid = current_cred()->fsgid;
	sb->s_fs_info = sbinfo;

	if (!(sb->s_flags & MS_KERNMOUNT)) {
		sbinfo->max_blocks = shmem_default_max_blocks();
		sbinfo->max_inodes = shmem_default_max_inodes();
		struct shmem_limits lim = {
			.max_blocks = sbinfo->max_blocks,
			.max_inodes = sbinfo->max_inodes,
			.mode = sbinfo->mode,
			.uid = sbinfo->uid,
			.gid = sbinfo->gid,
		};
		if (shmem_parse_options(static_cast<char *>(data), &lim, false)) {
			kfree(sbinfo);
			sb->s_fs_info = nullptr;
			return -EINVAL;
		}
		sbinfo->max_blocks = lim.max_blocks;
		sbinfo->max_inodes = lim.max_inodes;
		sbinfo->mode = lim.mode;
		sbinfo->uid = lim.uid;
		sbinfo->gid = lim.gid;
	} else {
		sb->s_flags |= MS_NOUSER;
	}
	sb->s_export_op = &shmem_export_ops;
	sb->s_flags |= MS_NOSEC;

	spin_lock_init(&sbinfo->stat_lock);
	if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL)) {
		kfree(sbinfo);
		sb->s_fs_info = nullptr;
		return -ENOMEM;
	}
	sbinfo->free_inodes = sbinfo->max_inodes;

	sb->s_maxbytes = SHMEM_MAX_BYTES;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_time_gran = 1;
	sb->s_xattr = const_cast<const struct xattr_handler **>(shmem_xattr_handlers_table);
	/*
	 * POSIX ACLs are not announced (MS_POSIXACL) while the kernel has no
	 * ACL service: the permission check would ask it for every inode, and
	 * no ACL can be set here anyway.
	 */

	struct inode *inode = shmem_get_inode(sb, nullptr, (umode_t)(S_IFDIR | sbinfo->mode), 0, VM_NORESERVE);
	if (!inode)
		goto failed;
	inode->i_uid = sbinfo->uid;
	inode->i_gid = sbinfo->gid;
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		goto failed;
	return 0;

failed:
	shmem_put_super(sb);
	return -ENOMEM;
}

} // extern "C"

namespace {

struct dentry *shmem_mount(struct fs_type *fs_type, int flags, const char *, void *data)
{
	return mount_nodev(fs_type, flags, data, shmem_fill_super);
}

} // namespace

extern "C" {

constinit struct fs_type shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = shmem_mount,
	.kill_sb = kill_litter_super,
};

int __init shmem_init(void)
{
	/* The root set-up may have run this already. */
	if (shmem_inode_cachep)
		return 0;
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode), 0, SLAB_PANIC,
					       shmem_init_inode);
	int error = register_filesystem(&shmem_fs_type);
	if (error) {
		pr_err("Could not register tmpfs\n");
		goto out2;
	}
	shm_mnt = kern_mount(&shmem_fs_type);
	if (IS_ERR(shm_mnt)) {
		error = (int)PTR_ERR(shm_mnt);
		pr_err("Could not kern_mount tmpfs\n");
		goto out1;
	}
	return 0;

out1:
	(void)unregister_filesystem(&shmem_fs_type);
out2:
	kmem_cache_destroy(shmem_inode_cachep);
	shmem_inode_cachep = nullptr;
	shm_mnt = ERR_PTR<struct vfsmount>(error);
	return error;
}

/*
 * Swapoff gives a swapped page back to its file.  The list head moves to
 * the inode that held the entry, so that the next search starts there.
 */
int shmem_unuse(unsigned long swap, struct page *page)
{
	int error = 0;
	bool found = false;
	void *radswap = swp_to_radix_entry(swap);

	if (!PageSwapCache(page) || page_private(page) != swap)
		goto out;

	mutex_lock(&shmem_swaplist_mutex);
	{
		struct shmem_inode *info, *next;
		list_for_each_entry_safe(info, next, &shmem_swaplist, swaplist) {
			if (!info->swapped) {
				list_del_init(&info->swaplist);
				continue;
			}
			struct address_space *mapping = info->vfs_inode.i_mapping;
			u32 index = radix_tree_locate_item(&mapping->page_tree, radswap);
			if (index == (u32)-1)
				continue;
			found = true;
			list_move_tail(&shmem_swaplist, &info->swaplist);
			gfp_t gfp = mapping_gfp_mask(mapping);
			if (shmem_should_replace_page(page, gfp)) {
				mutex_unlock(&shmem_swaplist_mutex);
				error = shmem_replace_page(&page, gfp, info, index);
				mutex_lock(&shmem_swaplist_mutex);
				if (!error && !page_swapcount(page))
					error = -ENOENT;
			}
			if (!error)
				error = shmem_add_to_page_cache(page, mapping, index, radswap);
			if (error != -ENOMEM) {
				delete_from_swap_cache(page);
				(void)set_page_dirty(page);
				if (!error) {
					spin_lock(&info->lock);
					info->swapped--;
					spin_unlock(&info->lock);
					swap_free(swap);
				}
			}
			break;
		}
	}
	mutex_unlock(&shmem_swaplist_mutex);
	(void)found;
	if (error != -ENOMEM)
		error = 0;
out:
	unlock_page(page);
	page_cache_release(page);
	return error;
}

} // extern "C"

namespace {

const struct dentry_operations anon_ops = {
	.d_dname = simple_dname,
};

struct file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags, unsigned int i_flags)
{
	if (IS_ERR(shm_mnt))
		return ERR_CAST<struct file>(shm_mnt);
	if (size < 0 || size > SHMEM_MAX_BYTES)
		return ERR_PTR<struct file>(-EINVAL);
	if (shmem_acct_size(flags, size))
		return ERR_PTR<struct file>(-ENOMEM);

	struct file *res = ERR_PTR<struct file>(-ENOMEM);
	struct super_block *sb = shm_mnt->mnt_sb;
	const struct hashed_name this_name = HASHED_NAME_INIT(name, (unsigned int)strlen(name));
	struct path path;
	path.dentry = d_alloc_pseudo(sb, &this_name);
	if (!path.dentry)
		goto put_memory;
	d_set_d_op(path.dentry, &anon_ops);
	path.mnt = mntget(shm_mnt);

	{
		res = ERR_PTR<struct file>(-ENOSPC);
		struct inode *inode = shmem_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO_BITS, 0, flags);
		if (!inode)
			goto put_path;
		inode->i_flags |= i_flags;
		d_instantiate(path.dentry, inode);
		inode->i_size = size;
		clear_nlink(inode);	/* unlinked: it goes with its last reference */
		res = alloc_file(&path, FM_READ | FM_WRITE, &shmem_file_operations);
		if (IS_ERR(res))
			goto put_path;
	}
	return res;

put_path:
	/* The dentry owns the inode now; its size charge goes back at eviction. */
	if (path.dentry->d_inode) {
		path_put(&path);
		return res;
	}
	path_put(&path);
put_memory:
	shmem_unacct_size(flags, size);
	return res;
}

} // namespace

extern "C" {

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(name, size, flags, S_PRIVATE);
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(name, size, flags, 0);
}

int shmem_zero_setup(struct vm_area_struct *vma)
{
	loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
	/* A no-reserve mapping is charged page by page, like its file. */
	struct file *file = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

} // extern "C"
