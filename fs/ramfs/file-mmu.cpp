/*
 * ramfs files: everything goes through the generic page-cache paths, since
 * the cache is the file (splices hand its pages on).  There is nothing to
 * sync.
 */
#include <vexor/ramfs.h>

#include <vexor/file.h>
#include <vexor/libfs.h>
#include <vexor/pagemap.h>
#include <vexor/splice.h>

extern "C" {

const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
};

const struct inode_operations ramfs_file_inode_operations = {
	.setattr = simple_setattr,
};

} // extern "C"
