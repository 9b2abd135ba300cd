/*
 * The page cache's interface (mm/filemap.cpp, mm/truncate.cpp): the
 * mapping's flag bits and allocation mask, insertion, removal and the
 * lock-free lookups of pages, the page lock and the other page-bit waits
 * on the zones' hashed queues, the completion of page I/O, write-out and
 * its waits, and truncation and invalidation.  The records are in fs.h.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/gfp.h>
#include <vexor/mm.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/swap.h>
#include <vexor/types.h>
#include <vexor/wait_bit.h>
#include <asm/page.h>

struct mm_struct;
struct file_ra_state;
struct kiocb;
struct iov_iter;
struct list_head;
struct vm_area_struct;
struct vm_fault;
struct vm_operations_struct;

/* High, movable user memory: what file pages are allocated from by default. */
#ifndef GFP_HIGHUSER_MOVABLE
#define GFP_HIGHUSER_MOVABLE (GFP_USER | __GFP_HIGHMEM | __GFP_MOVABLE)
#endif

/* Bits of address_space::flags above the allocation mask. */
enum mapping_flags {
	AS_EIO = __GFP_BITS_SHIFT + 0,		/* an I/O error was seen */
	AS_ENOSPC = __GFP_BITS_SHIFT + 1,	/* an out-of-space error was seen */
	AS_UNEVICTABLE = __GFP_BITS_SHIFT + 3,	/* the pages may not be reclaimed */
	AS_EXITING = __GFP_BITS_SHIFT + 4,	/* final truncation is running */
};

/* Radix-tree tags of the page tree. */
#define PAGECACHE_TAG_DIRTY	0
#define PAGECACHE_TAG_WRITEBACK	1
#define PAGECACHE_TAG_TOWRITE	2

/* Page-cache indexes are 32 bits. */
#define PAGE_CACHE_SHIFT PAGE_SHIFT
#define PAGE_CACHE_SIZE PAGE_SIZE
#define PAGE_CACHE_MASK PAGE_MASK

/* Flags of pagecache_get_page. */
#define FGP_ACCESSED	0x00000001u
#define FGP_LOCK	0x00000002u
#define FGP_CREAT	0x00000004u
#define FGP_WRITE	0x00000008u
#define FGP_NOFS	0x00000010u
#define FGP_NOWAIT	0x00000020u

static inline gfp_t mapping_gfp_mask(const struct address_space *mapping)
{
	return static_cast<gfp_t>(mapping->flags & __GFP_BITS_MASK);
}

static inline void mapping_set_gfp_mask(struct address_space *mapping, gfp_t mask)
{
	mapping->flags = (mapping->flags & ~static_cast<unsigned long>(__GFP_BITS_MASK)) | mask;
}

/* Records a write error for filemap_check_errors to report once. */
static inline void mapping_set_error(struct address_space *mapping, int error)
{
	if (unlikely(error)) {
		if (error == -ENOSPC)
			set_bit(AS_ENOSPC, &mapping->flags);
		else
			set_bit(AS_EIO, &mapping->flags);
	}
}

static inline void mapping_set_unevictable(struct address_space *mapping)
{
	set_bit(AS_UNEVICTABLE, &mapping->flags);
}

static inline void mapping_clear_unevictable(struct address_space *mapping)
{
	clear_bit(AS_UNEVICTABLE, &mapping->flags);
}

static inline bool mapping_unevictable(const struct address_space *mapping)
{
	return mapping && test_bit(AS_UNEVICTABLE, &mapping->flags);
}

static inline void mapping_set_exiting(struct address_space *mapping)
{
	set_bit(AS_EXITING, &mapping->flags);
}

static inline bool mapping_exiting(const struct address_space *mapping)
{
	return test_bit(AS_EXITING, &mapping->flags);
}

static inline loff_t page_offset(const struct page *page)
{
	return static_cast<loff_t>(page->index) << PAGE_CACHE_SHIFT;
}

#ifdef __cplusplus
extern "C" {
#endif

/* Whether any address space maps the file (its tree of mapped areas is not empty). */
int mapping_mapped(struct address_space *mapping);

/* Page bit waits. */
struct waitqueue_head *page_waitqueue(struct page *page);
void add_page_wait_queue(struct page *page, struct wait_queue_entry *waiter);
void __lock_page(struct page *page);
[[nodiscard]] int __lock_page_killable(struct page *page);
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
void unlock_page(struct page *page);
void wait_on_page_bit(struct page *page, int bit_nr);
[[nodiscard]] int wait_on_page_bit_killable(struct page *page, int bit_nr);
[[nodiscard]] int wait_on_page_bit_killable_timeout(struct page *page, int bit_nr, unsigned long timeout);
struct page *wait_on_page_read(struct page *page);
void end_page_writeback(struct page *page);
void page_endio(struct page *page, int rw, int err);

/* Index operations. */
[[nodiscard]] int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t index,
					   gfp_t gfp_mask);
[[nodiscard]] int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t index,
					gfp_t gfp_mask);
/* Called with the tree lock of the page's mapping held (checked at run time: callers name it through their own pointer). */
void __delete_from_page_cache(struct page *page, void *shadow);
void delete_from_page_cache(struct page *page);
[[nodiscard]] int replace_page_cache_page(struct page *old, struct page *new_page, gfp_t gfp_mask);
struct page *find_get_entry(struct address_space *mapping, pgoff_t offset);
struct page *find_lock_entry(struct address_space *mapping, pgoff_t offset);
struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, unsigned int fgp_flags,
				gfp_t gfp_mask);
unsigned int find_get_entries(struct address_space *mapping, pgoff_t start, unsigned int nr_entries,
			      struct page **entries, pgoff_t *indices);
unsigned int find_get_pages(struct address_space *mapping, pgoff_t start, unsigned int nr_pages,
			    struct page **pages);
unsigned int find_get_pages_contig(struct address_space *mapping, pgoff_t start, unsigned int nr_pages,
				   struct page **pages);
unsigned int find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag, unsigned int nr_pages,
				struct page **pages);
pgoff_t page_cache_next_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
pgoff_t page_cache_prev_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
int try_to_release_page(struct page *page, gfp_t gfp_mask);
/* Detaches a clean, locked page that only its caller and the cache reference; 1 when done. */
int remove_mapping(struct address_space *mapping, struct page *page);

/* Write-out, waits and error reports. */
[[nodiscard]] int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
[[nodiscard]] int filemap_fdatawrite(struct address_space *mapping);
[[nodiscard]] int filemap_flush(struct address_space *mapping);
[[nodiscard]] int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
[[nodiscard]] int filemap_fdatawait(struct address_space *mapping);
[[nodiscard]] int filemap_write_and_wait(struct address_space *mapping);
[[nodiscard]] int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
[[nodiscard]] int filemap_check_errors(struct address_space *mapping);

/*
 * Readahead (mm/readahead.cpp).  The marker is the reclaim bit: on a page
 * under writeback it is reclaim's, so such a page never counts as marked.
 */
unsigned long max_sane_readahead(unsigned long nr);
/* The maximum window of the files of a mapping: the backing device's readahead size. */
unsigned int mapping_ra_pages(struct address_space *mapping);
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
			       pgoff_t index, unsigned long req_count);
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				struct page *page, pgoff_t index, unsigned long req_count);
/* 0, or -EINVAL when the mapping cannot read pages. */
int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t index,
			       unsigned long nr_to_read);
/* Allocates and submits the missing pages of a window; the number submitted. */
unsigned long __do_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t index,
					unsigned long nr_to_read, unsigned long async_size);
/* For readpages: inserts the list's pages in ascending order and fills each; 0 or the filler's error. */
int read_cache_pages(struct address_space *mapping, struct list_head *pages,
		     int (*filler)(void *, struct page *), void *data);
long sys_readahead(unsigned int fd, unsigned long pad, unsigned long off_lo, unsigned long off_hi, size_t count);
/* fadvise (mm/fadvise.cpp): 0 or a negative error. */
long sys_fadvise64_64(unsigned int fd, unsigned long pad, unsigned long off_lo, unsigned long off_hi,
		      unsigned long len_lo, unsigned long len_hi, int advice);

/*
 * The generic read and write paths of page-cache files (mm/filemap.cpp).
 * Reads take no inode lock; generic_file_write_iter takes the host's
 * i_mutex, __generic_file_write_iter expects the caller to hold it.
 */
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
/* The bytes that may be written (possibly 0, the iterator cut to them), or a negative error. */
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos);
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from, loff_t pos);
/* An up-to-date page with a reference, or an error pointer. */
struct page *read_cache_page(struct address_space *mapping, pgoff_t index, int (*filler)(void *, struct page *),
			     void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
/* The locked page of a buffered write, created if needed; null without memory. */
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned int flags);
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			  unsigned int flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			unsigned int copied, struct page *page, void *fsdata);

/*
 * File mappings (mm/filemap.cpp): the map routines of file_operations
 * and the fault hooks of generic_file_vm_ops.
 */
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
void filemap_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf);
int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf);
extern const struct vm_operations_struct generic_file_vm_ops;

/* Truncation and invalidation (mm/truncate.cpp). */
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
int truncate_inode_page(struct address_space *mapping, struct page *page);
int generic_error_remove_page(struct address_space *mapping, struct page *page);
void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int invalidate_inode_page(struct page *page);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(struct address_space *mapping);

#ifdef __cplusplus
}
#endif

static inline void page_cache_get(struct page *page) { get_page(page); }
static inline void page_cache_release(struct page *page) { put_page(page); }

/* The page a lookup found, or null (shadow entries count as none). */
static inline struct page *find_get_page(struct address_space *mapping, pgoff_t offset)
{
	return pagecache_get_page(mapping, offset, 0, 0);
}

static inline struct page *find_get_page_flags(struct address_space *mapping, pgoff_t offset,
					       unsigned int fgp_flags)
{
	return pagecache_get_page(mapping, offset, fgp_flags, 0);
}

static inline struct page *find_lock_page(struct address_space *mapping, pgoff_t offset)
{
	return pagecache_get_page(mapping, offset, FGP_LOCK, 0);
}

static inline struct page *find_or_create_page(struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask)
{
	return pagecache_get_page(mapping, offset, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, gfp_mask);
}

static inline struct page *grab_cache_page_nowait(struct address_space *mapping, pgoff_t index)
{
	return pagecache_get_page(mapping, index, FGP_LOCK | FGP_CREAT | FGP_NOFS | FGP_NOWAIT,
				  mapping_gfp_mask(mapping));
}

/* write_begin flags: the copy cannot fault (a kernel source); no recursion into file systems. */
#define AOP_FLAG_UNINTERRUPTIBLE	0x1u
#define AOP_FLAG_NOFS			0x4u

/* The maximum readahead window while no backing device gives one (128 KiB). */
#define VM_READAHEAD_PAGES 32u

static inline bool PageReadahead(struct page *page) { return PageReclaim(page) && !PageWriteback(page); }
static inline void SetPageReadahead(struct page *page) { SetPageReclaim(page); }
static inline void ClearPageReadahead(struct page *page) { ClearPageReclaim(page); }

/* Page lock: taken with an acquiring test-and-set, released with a releasing clear and a wake-up. */
static inline bool trylock_page(struct page *page)
{
	return !test_and_set_bit_lock(PG_locked, &page->flags);
}

static inline void lock_page(struct page *page)
{
	if (!trylock_page(page))
		__lock_page(page);
}

/* 0, or -EINTR when a fatal signal ended the wait. */
[[nodiscard]] static inline int lock_page_killable(struct page *page)
{
	if (!trylock_page(page))
		return __lock_page_killable(page);
	return 0;
}

/* For faults: 1 with the page locked, 0 when the map semaphore was dropped (see __lock_page_or_retry). */
static inline int lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
	return trylock_page(page) || __lock_page_or_retry(page, mm, flags);
}

static inline void wait_on_page_locked(struct page *page)
{
	if (PageLocked(page))
		wait_on_page_bit(page, PG_locked);
}

static inline void wait_on_page_writeback(struct page *page)
{
	if (PageWriteback(page))
		wait_on_page_bit(page, PG_writeback);
}

/* A speculative reference for lock-free lookups: fails on a page being freed. */
static inline bool page_cache_get_speculative(struct page *page)
{
	return atomic_inc_not_zero(&page->_count);
}

static inline struct page *__page_cache_alloc(gfp_t gfp)
{
	return alloc_pages(gfp, 0);
}

static inline struct page *page_cache_alloc(struct address_space *mapping)
{
	return __page_cache_alloc(mapping_gfp_mask(mapping));
}
