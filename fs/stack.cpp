/*
 * Copies of a lower inode's attributes for stacked file systems, which
 * mirror the inode below them in an inode of their own.
 */
#include <vexor/fs.h>

extern "C" {

void fsstack_copy_inode_size(struct inode *dst, struct inode *src)
{
	/* The size under its sequence counter, the block count under the inode lock: never both locks at once. */
	loff_t size;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&src->i_size_seqcount);
		size = src->i_size;
	} while (read_seqcount_retry(&src->i_size_seqcount, seq));

	spin_lock(&src->i_lock);
	u64 blocks = src->i_blocks;
	spin_unlock(&src->i_lock);

	spin_lock(&dst->i_lock);
	write_seqcount_begin(&dst->i_size_seqcount);
	dst->i_size = size;
	write_seqcount_end(&dst->i_size_seqcount);
	dst->i_blocks = blocks;
	spin_unlock(&dst->i_lock);
}

void fsstack_copy_attr_all(struct inode *dest, const struct inode *src)
{
	dest->i_mode = src->i_mode;
	dest->i_uid = src->i_uid;
	dest->i_gid = src->i_gid;
	dest->i_rdev = src->i_rdev;
	dest->i_atime = src->i_atime;
	dest->i_mtime = src->i_mtime;
	dest->i_ctime = src->i_ctime;
	dest->i_blkbits = src->i_blkbits;
	dest->i_flags = src->i_flags;
	set_nlink(dest, src->i_nlink);
}

} // extern "C"
