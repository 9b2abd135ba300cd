/*
 * Export operations: how a file system turns an inode into an opaque,
 * persistent handle and back (used by the file-handle calls).
 */
#pragma once

#include <vexor/types.h>

struct dentry;
struct inode;
struct super_block;

/* Handle types; 255 says the encoder could not make one. */
#define FILEID_ROOT	0
#define FILEID_INVALID	0xff

/* The handle data, as 32-bit words. */
struct fid {
	u32 raw[0];
};

/*
 * A file system's export table (super_block s_export_op).  A missing
 * encode_fh leaves handles to the generic encoder, a missing fh_to_dentry
 * means handles cannot be decoded, so no handle is given out.
 */
struct export_operations {
	/*
	 * Writes the handle of inode into fh, at most *max_len words; sets
	 * *max_len to the words used (or needed) and returns the type, or
	 * FILEID_INVALID when the room is short.  parent non-null asks for a
	 * handle that also names the parent.  No locks held.
	 */
	int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
	/* The dentry of a handle, referenced; null or an error pointer when there is none.  May sleep. */
	struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	/* The parent directory of a directory's dentry, or an error pointer. */
	struct dentry *(*get_parent)(struct dentry *child);
};
