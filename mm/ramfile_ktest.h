/*
 * Tests only: a page-cache file without a file system.  Its readpage
 * fills a page with bytes computed from their file position (zero past
 * the end of the file), counts the calls and the indexes asked for, and
 * can be told to fail one index; write_begin and write_end are the plain
 * in-memory pair (the rest of a partly written new page is read first).
 * The open file is a record of the test's own: no descriptor, no dentry,
 * no mount.
 */
#pragma once

#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/gfp.h>
#include <vexor/mmzone.h>
#include <vexor/vmstat.h>
#include <vexor/ktest.h>
#include <vexor/pagemap.h>
#include <vexor/radix-tree.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/writeback.h>

extern "C" struct backing_dev_info *ktest_writeback_bdi(void);

namespace ramfile {

/* The byte at a file position. */
inline u8 byte_at(loff_t pos)
{
	return static_cast<u8>(pos * 13 + (pos >> 12) * 7 + 1);
}

constexpr unsigned int LOG = 1024;

struct ram_file {
	struct super_block sb;
	struct inode inode;
	struct file file;
	atomic_t reads;			/* readpage calls */
	pgoff_t log[LOG];		/* the indexes asked for, in order */
	long fail_index;		/* readpage of this index fails (-1: none) */
	atomic_t dirtied;		/* set_page_dirty calls that dirtied a page */
	atomic_t writeouts;		/* writepages calls (they write nothing) */
};

inline ram_file *rf_of(struct address_space *mapping)
{
	return container_of(mapping->host, ram_file, inode);
}

inline void fill_page(struct page *page, loff_t size)
{
	u8 *p = static_cast<u8 *>(page_address(page));
	loff_t base = static_cast<loff_t>(page->index) << PAGE_SHIFT;
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		p[i] = base + i < size ? byte_at(base + i) : 0;
}

inline int rf_readpage(struct file *, struct page *page)
{
	ram_file *rf = rf_of(page->mapping);
	unsigned int n = static_cast<unsigned int>(atomic_inc_return(&rf->reads)) - 1;
	if (n < LOG)
		rf->log[n] = page->index;
	if (static_cast<long>(page->index) == rf->fail_index) {
		SetPageError(page);
		unlock_page(page);
		return 0;
	}
	fill_page(page, i_size_read(&rf->inode));
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

inline int rf_set_page_dirty(struct page *page)
{
	if (test_and_set_bit(PG_dirty, &page->flags))
		return 0;
	struct address_space *mapping = page->mapping;
	if (mapping) {
		unsigned long flags;
		spin_lock_irqsave(&mapping->tree_lock, flags);
		(void)radix_tree_tag_set(&mapping->page_tree, static_cast<u32>(page->index), PAGECACHE_TAG_DIRTY);
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
		inc_zone_page_state(page, NR_FILE_DIRTY);
		atomic_inc(&rf_of(mapping)->dirtied);
	}
	return 1;
}

inline int rf_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
			  unsigned int flags, struct page **pagep, void **)
{
	struct page *page = grab_cache_page_write_begin(mapping, static_cast<pgoff_t>(pos >> PAGE_SHIFT), flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	if (!PageUptodate(page) && len != PAGE_SIZE)
		fill_page(page, i_size_read(mapping->host));
	return 0;
}

inline int rf_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
			unsigned int copied, struct page *page, void *)
{
	if (!PageUptodate(page)) {
		/* A short copy into a new page: what was read before stays valid. */
		SetPageUptodate(page);
	}
	loff_t last = pos + copied;
	if (last > mapping->host->i_size)
		i_size_write(mapping->host, last);
	(void)set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return static_cast<int>(copied);
}

/* Write-out is only counted: dirty pages stay dirty. */
inline int rf_writepages(struct address_space *mapping, struct writeback_control *)
{
	atomic_inc(&rf_of(mapping)->writeouts);
	return 0;
}

constexpr struct address_space_operations rf_aops = {
	.readpage = rf_readpage,
	.writepages = rf_writepages,
	.set_page_dirty = rf_set_page_dirty,
	.write_begin = rf_write_begin,
	.write_end = rf_write_end,
};

/* A regular file of size bytes, open for reading and writing with large-file support. */
inline ram_file *rf_create(loff_t size, const struct address_space_operations *aops = &rf_aops)
{
	auto *rf = static_cast<ram_file *>(kzalloc(sizeof(ram_file), GFP_KERNEL));
	if (!rf)
		return nullptr;
	rf->sb.s_maxbytes = 0x7fffffffffffffffLL;
	rf->sb.s_time_gran = 1;
	rf->sb.s_bdi = ktest_writeback_bdi();
	struct inode *inode = &rf->inode;
	inode_init_once(inode);
	spin_lock_init(&inode->i_lock);
	__mutex_init(&inode->i_mutex, "&inode->i_mutex", nullptr);
	inode->i_mode = S_IFREG | 0644;
	inode->i_sb = &rf->sb;
	inode->i_blkbits = PAGE_SHIFT;
	inode->i_size = size;
	inode->i_op = &empty_iops;
	/* No dentry and no mount: the access, set-id and time updates need both (the inode services test those). */
	inode->i_flags = S_NOSEC | S_NOCMTIME;
	struct address_space *mapping = &inode->i_data;
	mapping->host = inode;
	mapping->a_ops = aops;
	mapping_set_gfp_mask(mapping, GFP_KERNEL);
	inode->i_mapping = mapping;
	struct file *f = &rf->file;
	spin_lock_init(&f->f_lock);
	atomic_set(&f->f_count, 1);
	f->f_inode = inode;
	f->f_mapping = mapping;
	f->f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
	f->f_flags = O_RDWR | O_LARGEFILE | O_NOATIME;
	file_ra_state_init(&f->f_ra, mapping);
	rf->fail_index = -1;
	return rf;
}

/* Up-to-date pages with the file's bytes at [lo, hi), put in without a read; false without memory. */
inline bool rf_cache_range(ram_file *rf, pgoff_t lo, pgoff_t hi)
{
	for (pgoff_t i = lo; i < hi; i++) {
		struct page *page = find_or_create_page(&rf->inode.i_data, i, GFP_KERNEL);
		if (!page)
			return false;
		if (!PageUptodate(page)) {
			fill_page(page, i_size_read(&rf->inode));
			SetPageUptodate(page);
		}
		unlock_page(page);
		put_page(page);
	}
	return true;
}

/* Whether index is cached (shadows do not count). */
inline bool cached(ram_file *rf, pgoff_t index)
{
	struct page *page = find_get_page(&rf->inode.i_data, index);
	if (page)
		put_page(page);
	return page != nullptr;
}

inline unsigned long nr_cached(ram_file *rf) { return rf->inode.i_data.nrpages; }

/* Empties the cache (dirty pages too, as truncation does) and frees the file. */
inline void rf_destroy(ram_file *rf)
{
	if (!rf)
		return;
	truncate_inode_pages(&rf->inode.i_data, 0);
	kfree(rf);
}

/* A kernel-memory iterator over buf. */
struct kiter {
	struct kvec vec;
	struct iov_iter it;
	kiter(void *buf, size_t len, int dir)
	{
		vec = { buf, len };
		(void)iov_iter_kvec(&it, dir | ITER_KVEC, &vec, 1, len);
	}
};

/* Reads len bytes at pos through the generic path into buf; the result, with *pos moved. */
inline ssize_t rf_read(ram_file *rf, loff_t *pos, void *buf, size_t len)
{
	kiter k(buf, len, READ);
	struct kiocb kio;
	init_sync_kiocb(&kio, &rf->file);
	kio.ki_pos = *pos;
	ssize_t r = generic_file_read_iter(&kio, &k.it);
	*pos = kio.ki_pos;
	return r;
}

inline ssize_t rf_write(ram_file *rf, loff_t *pos, const void *buf, size_t len)
{
	kiter k(const_cast<void *>(buf), len, WRITE);
	struct kiocb kio;
	init_sync_kiocb(&kio, &rf->file);
	kio.ki_pos = *pos;
	ssize_t r = generic_file_write_iter(&kio, &k.it);
	*pos = kio.ki_pos;
	return r;
}

} // namespace ramfile
