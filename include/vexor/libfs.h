/*
 * The simple file-system library: operations for file systems whose whole
 * name space lives in the dentry cache.  Directory reading walks the
 * dentry tree with a cursor (a negative child named "." that marks where
 * an open directory stopped); link, unlink, rmdir and rename only adjust
 * link counts, times and the dentries' pinning references.
 */
#pragma once

#include <vexor/fs.h>
#include <vexor/file.h>
#include <vexor/dcache.h>
#include <vexor/mutex.h>
#include <asm/page.h>

struct vfsmount;
template <typename T> class user_ptr;

/* One file of simple_fill_super's table; the index in the table is its inode number (1 is the root's). */
struct tree_descr {
	const char *name;	/* null: unused slot; "": end of the table */
	const struct file_operations *ops;
	int mode;
};

/* A transaction file's page: the reply's length, then request or reply. */
#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(u32))
struct simple_transaction_argresp {
	u32 size;
	char data[];
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct file_operations simple_dir_operations;
extern const struct dentry_operations simple_dentry_operations;

/* A child is listed when it has an inode and is hashed (cursors never are). */
static inline bool simple_positive(const struct dentry *dentry) { return dentry->d_inode && !d_unhashed(dentry); }

int always_delete_dentry(const struct dentry *dentry);
int simple_open(struct inode *inode, struct file *file);
ssize_t generic_read_dir(struct file *filp, user_ptr<void> buf, size_t siz, loff_t *ppos);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int simple_nosetlease(struct file *file, long arg, struct file_lock **flp, void **priv);

int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct readdir_context *ctx);

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_empty(struct dentry *dentry);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry);

[[nodiscard]] int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);
struct dentry *mount_pseudo(struct fs_type *type, const char *name, const struct super_operations *ops,
			    const struct dentry_operations *dops, unsigned long magic);
[[nodiscard]] int simple_pin_fs(struct fs_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);
struct inode *alloc_anon_inode(struct super_block *s);

ssize_t simple_read_from_buffer(user_ptr<void> to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, user_ptr<const void> from, size_t count);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

char *simple_transaction_get(struct file *file, user_ptr<const void> buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, user_ptr<void> buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, user_ptr<void> buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, user_ptr<const void> buf, size_t len, loff_t *ppos);

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);

/* Directories that only look names up, and links whose body is the inode's i_special. */
extern const struct inode_operations simple_dir_inode_operations;
extern const struct inode_operations simple_symlink_inode_operations;
/* Attributes from the inode, with the blocks its cached pages occupy. */
int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct file_stat *stat);
/* The magic, 4096-byte blocks and 255-byte names; no counts. */
int simple_statfs(struct dentry *dentry, struct statfs_info *buf);
int empty_dir_getattr(struct vfsmount *mnt, struct dentry *dentry, struct file_stat *stat);
extern const struct super_operations simple_super_operations;
const char *simple_follow_link(struct dentry *dentry, void **cookie);
/* put_link operations freeing a small allocation or a page that follow_link made. */
void kfree_put_link(struct inode *inode, void *cookie);
void free_page_put_link(struct inode *inode, void *cookie);

/* A directory that stays empty: lookups ENOENT, changes EPERM, extended attributes EOPNOTSUPP. */
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);

/* Page-cache operations of file systems without a backing store. */
int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		       unsigned int flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		     unsigned int copied, struct page *page, void *fsdata);

#ifdef __cplusplus
}
#endif
