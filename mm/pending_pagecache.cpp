/*
 * Weak stand-ins for the services the page cache calls whose owners are
 * not in the tree yet.  No file system exists, so no page has buffer heads
 * and no mapping lacks a set_page_dirty or writepages operation except a
 * caller's fault: those report and stop.  No file can be mapped into a
 * process yet (vma_file_link stops), so a mapping whose tree of mapped
 * areas is empty has nothing to unmap or write-protect, which is the
 * least the owners must do there; anything else reports and stops.  The
 * owners' definitions replace these at link time.
 */
#include <vexor/bug.h>
#include <vexor/dcache.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/mm.h>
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

__attribute__((weak)) int generic_writepages(struct address_space *mapping, struct writeback_control *)
{
	pr_emerg("generic_writepages(%p) called, but there is no page-by-page writer\n", mapping);
	BUG();
}
STANDIN(generic_writepages);

__attribute__((weak)) void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen,
					       int)
{
	if (RB_EMPTY_ROOT(&mapping->i_mmap))
		return;
	pr_emerg("unmap_mapping_range(%p, %lld, %lld) of a mapped file, but there are no file mappings\n", mapping,
		 holebegin, holelen);
	BUG();
}
STANDIN(unmap_mapping_range);

__attribute__((weak)) int page_mkclean(struct page *page)
{
	if (!page_mapped(page))
		return 0;
	pr_emerg("page_mkclean(%p) of a mapped page, but there are no file mappings\n", page);
	BUG();
}
STANDIN(page_mkclean);

/*
 * The set-id bits a write drops, without the capability bits of
 * security modules' own (none exists): through an attribute change as the
 * inode services do it.  A file without a dentry (made by a test) has
 * nothing to drop.
 */
__attribute__((weak)) int file_remove_privs(struct file *file)
{
	struct inode *inode = file_inode(file);
	struct dentry *dentry = file->f_path.dentry;
	if (IS_NOSEC(inode) || !dentry)
		return 0;
	int kill = dentry_needs_remove_privs(dentry);
	if (kill < 0)
		return kill;
	if (kill) {
		struct iattr attr = {};
		attr.ia_valid = static_cast<unsigned int>(kill) | ATTR_FORCE;
		int error = notify_change(dentry, &attr, nullptr);
		if (error)
			return error;
	}
	if (!(inode->i_mode & S_ISUID) && !((inode->i_mode & S_ISGID) && (inode->i_mode & S_IXGRP)) &&
	    inode->i_sb && (inode->i_sb->s_flags & MS_NOSEC))
		inode->i_flags |= S_NOSEC;
	return 0;
}

/* The range sync of the sync calls: the file's own fsync. */
__attribute__((weak)) int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
	if (!file->f_op->fsync)
		return -EINVAL;
	return file->f_op->fsync(file, start, end, datasync);
}

/* No backing device exists that needs pages stable under write-out. */
__attribute__((weak)) void wait_for_stable_page(struct page *) {}

} // extern "C"
