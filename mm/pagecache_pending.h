/*
 * Services the page cache calls whose owners are not in the tree yet:
 * buffer heads (dirtying, freeing and invalidating a page's buffers) and
 * the removal of a file range from the
 * processes that map it.  Declared with the owners' names; the stand-ins
 * in pending_pagecache.cpp replace them until the owners land, and the
 * declarations go when the owners' headers do.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct page;
struct address_space;
struct writeback_control;
struct file;
struct path;

#ifdef __cplusplus
extern "C" {
#endif

int __set_page_dirty_buffers(struct page *page);
int try_to_free_buffers(struct page *page);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);

/* The inode services' part of reads and writes: access time, set-id bits. */
void touch_atime(const struct path *path);
[[nodiscard]] int file_remove_privs(struct file *file);
/* The sync calls' range sync: 0 or a negative error. */
[[nodiscard]] int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);

#ifdef __cplusplus
}
#endif
