/*
 * The simple file-system library.  The name space of these file systems is
 * the dentry tree itself: a file exists while its dentry is hashed and
 * positive, held by the one extra reference that creation took and
 * unlink drops.  Directory readers keep a cursor dentry in the children's
 * list, so that a listing resumes after the last entry it gave whatever
 * was created or removed meanwhile.
 */
#include <vexor/libfs.h>

#include <vexor/bug.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/gfp.h>
#include <vexor/mount.h>
#include <vexor/namei_ops.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/stat.h>
#include <vexor/statfs.h>
#include <vexor/string.h>
#include <vexor/timekeeping.h>
#include <vexor/writeback.h>
#include <uapi/fcntl.h>

#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned int NAME_MAX_LEN = 255;

struct timespec now() { return current_kernel_time(); }

/* Link counts as these file systems keep them; a count reaching 0 is owed to the super block's tally. */
void lib_inc_nlink(struct inode *inode)
{
	if (inode->i_nlink == 0)
		atomic_dec(&inode->i_sb->s_remove_count);
	inode->i_nlink++;
}

void lib_drop_nlink(struct inode *inode)
{
	WARN_ON(inode->i_nlink == 0);
	if (inode->i_nlink && !--inode->i_nlink)
		atomic_inc(&inode->i_sb->s_remove_count);
}

unsigned int dt_type(const struct inode *inode) { return (inode->i_mode >> 12) & 15; }

/* "." and ".." at positions 0 and 1; false when the consumer stopped. */
bool emit_dots(struct file *file, struct readdir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		raw_spin_lock(&dentry->d_lockref.lock);
		u64 ino = d_inode(dentry->d_parent)->i_ino;
		raw_spin_unlock(&dentry->d_lockref.lock);
		if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

} // namespace

extern "C" {

int always_delete_dentry(const struct dentry *) { return 1; }

const struct dentry_operations simple_dentry_operations = {
	.d_delete = always_delete_dentry,
};

int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

ssize_t generic_read_dir(struct file *, user_ptr<void>, size_t, loff_t *) { return -EISDIR; }

int noop_fsync(struct file *, loff_t, loff_t, int) { return 0; }

int simple_nosetlease(struct file *, long, struct file_lock **, void **) { return -EINVAL; }

int dcache_dir_open(struct inode *, struct file *file)
{
	static const struct hashed_name cursor_name = HASHED_NAME_INIT(".", 1);
	file->private_data = d_alloc(file->f_path.dentry, &cursor_name);
	return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *, struct file *file)
{
	dput(static_cast<struct dentry *>(file->private_data));
	return 0;
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;
	mutex_lock(&d_inode(dentry)->i_mutex);
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		mutex_unlock(&d_inode(dentry)->i_mutex);
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		file->f_pos = offset;
		if (file->f_pos >= 2) {
			auto *cursor = static_cast<struct dentry *>(file->private_data);
			loff_t n = file->f_pos - 2;
			raw_spin_lock(&dentry->d_lockref.lock);
			list_del(&cursor->d_child);
			struct list_head *p = dentry->d_subdirs.next;
			while (n && p != &dentry->d_subdirs) {
				struct dentry *next = container_of(p, struct dentry, d_child);
				raw_spin_lock_nested(&next->d_lockref.lock, DENTRY_D_LOCK_NESTED);
				if (simple_positive(next))
					n--;
				raw_spin_unlock(&next->d_lockref.lock);
				p = p->next;
			}
			list_add_tail(&cursor->d_child, p);
			raw_spin_unlock(&dentry->d_lockref.lock);
		}
	}
	mutex_unlock(&d_inode(dentry)->i_mutex);
	return offset;
}

/*
 * Children are emitted with no lock held, so the consumer may fault on
 * its user buffer; the cursor moves past a child only once it was taken,
 * under the directory's lock, so an unlink of the child meanwhile cannot
 * leave the cursor on a freed entry.
 */
int dcache_readdir(struct file *file, struct readdir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	auto *cursor = static_cast<struct dentry *>(file->private_data);
	if (!emit_dots(file, ctx))
		return 0;
	raw_spin_lock(&dentry->d_lockref.lock);
	if (ctx->pos == 2)
		list_move(&cursor->d_child, &dentry->d_subdirs);
	for (struct list_head *p = cursor->d_child.next; p != &dentry->d_subdirs; p = cursor->d_child.next) {
		struct dentry *next = container_of(p, struct dentry, d_child);
		raw_spin_lock_nested(&next->d_lockref.lock, DENTRY_D_LOCK_NESTED);
		if (!simple_positive(next)) {
			raw_spin_unlock(&next->d_lockref.lock);
			/* Step over it without giving up the lock: move the cursor past it. */
			list_move(&cursor->d_child, p);
			continue;
		}
		/* A reference keeps the name and the record while both locks are dropped. */
		next->d_lockref.count++;
		raw_spin_unlock(&next->d_lockref.lock);
		raw_spin_unlock(&dentry->d_lockref.lock);
		bool more = dir_emit(ctx, reinterpret_cast<const char *>(next->d_name.name), (int)next->d_name.len,
				     d_inode(next)->i_ino, dt_type(d_inode(next)));
		raw_spin_lock(&dentry->d_lockref.lock);
		if (more) {
			/* The child may have been unlinked meanwhile: still on the list while we hold it. */
			list_move(&cursor->d_child, &next->d_child);
			ctx->pos++;
		}
		raw_spin_unlock(&dentry->d_lockref.lock);
		dput(next);
		if (!more)
			return 0;
		raw_spin_lock(&dentry->d_lockref.lock);
	}
	raw_spin_unlock(&dentry->d_lockref.lock);
	return 0;
}

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

struct dentry *simple_lookup(struct inode *, struct dentry *dentry, unsigned int)
{
	if (dentry->d_name.len > NAME_MAX_LEN)
		return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
	if (!dentry->d_sb->s_d_op)
		d_set_d_op(dentry, &simple_dentry_operations);
	d_add(dentry, nullptr);
	return nullptr;
}

int simple_empty(struct dentry *dentry)
{
	int ret = 0;
	raw_spin_lock(&dentry->d_lockref.lock);
	struct dentry *child;
	list_for_each_entry(child, &dentry->d_subdirs, d_child) {
		raw_spin_lock_nested(&child->d_lockref.lock, DENTRY_D_LOCK_NESTED);
		const bool positive = simple_positive(child);
		raw_spin_unlock(&child->d_lockref.lock);
		if (positive)
			goto out;
	}
	ret = 1;
out:
	raw_spin_unlock(&dentry->d_lockref.lock);
	return ret;
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);
	inode->i_ctime = dir->i_ctime = dir->i_mtime = now();
	lib_inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	inode->i_ctime = dir->i_ctime = dir->i_mtime = now();
	lib_drop_nlink(inode);
	dput(dentry);
	return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	lib_drop_nlink(d_inode(dentry));
	(void)simple_unlink(dir, dentry);
	lib_drop_nlink(dir);
	return 0;
}

int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	struct inode *inode = d_inode(old_dentry);
	const bool they_are_dirs = S_ISDIR(inode->i_mode);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (d_inode(new_dentry)) {
		(void)simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			lib_drop_nlink(d_inode(new_dentry));
			lib_drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		lib_drop_nlink(old_dir);
		lib_inc_nlink(new_dir);
	}
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime = now();
	return 0;
}

int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files)
{
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = &simple_super_operations;
	s->s_time_gran = 1;

	struct inode *inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	/* The root is 1: table indices are the files' inode numbers. */
	inode->i_ino = 1;
	inode->i_mode = S_IFDIR | 0755;
	inode->i_atime = inode->i_mtime = inode->i_ctime = now();
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	inode->i_nlink = 2;
	struct dentry *root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	for (int i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		if (unlikely(i == 1))
			printk(KERN_WARNING "%s: %s passed in a files array with an index of 1!\n", __func__,
			       s->s_type ? s->s_type->name : "?");
		struct dentry *dentry = d_alloc_name(root, files->name);
		if (!dentry)
			goto out;
		inode = new_inode(s);
		if (!inode) {
			dput(dentry);
			goto out;
		}
		inode->i_mode = (u16)(S_IFREG | files->mode);
		inode->i_atime = inode->i_mtime = inode->i_ctime = now();
		inode->i_fop = files->ops;
		inode->i_ino = (unsigned long)i;
		d_add(dentry, inode);
	}
	s->s_root = root;
	return 0;
out:
	d_genocide(root);
	shrink_dcache_parent(root);
	dput(root);
	return -ENOMEM;
}

/* In-memory files occupy their cached pages: 8 blocks of 512 bytes each. */
int simple_getattr(struct vfsmount *, struct dentry *dentry, struct file_stat *stat)
{
	struct inode *inode = d_inode(dentry);
	generic_fillattr(inode, stat);
	stat->blocks = (u64)inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
	return 0;
}

int simple_statfs(struct dentry *dentry, struct statfs_info *buf)
{
	buf->f_type = (s32)dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = 255;
	return 0;
}

const struct super_operations simple_super_operations = {
	.statfs = simple_statfs,
};

struct dentry *mount_pseudo(struct fs_type *type, const char *name, const struct super_operations *ops,
			    const struct dentry_operations *dops, unsigned long magic)
{
	struct super_block *s = sget(type, nullptr, set_anon_super, MS_NOUSER, nullptr);
	if (IS_ERR(s))
		return static_cast<struct dentry *>(static_cast<void *>(s));
	s->s_maxbytes = (1LL << 43) - 1;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = ops ? ops : &simple_super_operations;
	s->s_time_gran = 1;
	struct inode *root = new_inode(s);
	if (!root)
		goto enomem;
	/* Root numbers of 1 keep find-like tools from seeing a loop. */
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_atime = root->i_mtime = root->i_ctime = now();
	{
		const struct hashed_name d_name = HASHED_NAME_INIT(name, (unsigned int)strlen(name));
		struct dentry *dentry = __d_alloc(s, &d_name);
		if (!dentry) {
			iput(root);
			goto enomem;
		}
		d_instantiate(dentry, root);
		s->s_root = dentry;
	}
	s->s_d_op = dops;
	s->s_flags |= MS_ACTIVE;
	return dget(s->s_root);
enomem:
	deactivate_locked_super(s);
	return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
}

} // extern "C"

namespace {
constinit spinlock_t pin_fs_lock = __SPIN_LOCK_UNLOCKED(pin_fs_lock);
constinit spinlock_t simple_transaction_lock = __SPIN_LOCK_UNLOCKED(simple_transaction_lock);
} // namespace

extern "C" {

int simple_pin_fs(struct fs_type *type, struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt = nullptr;
	spin_lock(&pin_fs_lock);
	if (unlikely(!*mount)) {
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, nullptr);
		if (IS_ERR(mnt))
			return (int)PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
	return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
	spin_lock(&pin_fs_lock);
	struct vfsmount *mnt = *mount;
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);
	if (!inode)
		return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
	inode->i_ino = get_next_ino();
	/*
	 * Marked dirty from the start, so that marking it dirty later never
	 * puts it on a writeback list: it has nowhere to be written.
	 */
	raw_spin_lock(&inode->i_lock);
	inode->i_state = ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES;
	raw_spin_unlock(&inode->i_lock);
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_cred()->fsgid;
	inode->i_flags |= S_PRIVATE;
	inode->i_atime = inode->i_mtime = inode->i_ctime = now();
	return inode;
}

ssize_t simple_read_from_buffer(user_ptr<void> to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((u64)pos >= available || !count)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	size_t ret = copy_to_user(to, static_cast<const char *>(from) + pos, count);
	if (ret == count)
		return -EFAULT;
	count -= ret;
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, user_ptr<const void> from, size_t count)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((u64)pos >= available || !count)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	size_t res = copy_from_user(static_cast<char *>(to) + pos, from, count);
	if (res == count)
		return -EFAULT;
	count -= res;
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((u64)pos >= available)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	memcpy(to, static_cast<const char *>(from) + pos, count);
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

char *simple_transaction_get(struct file *file, user_ptr<const void> buf, size_t size)
{
	if (size > SIMPLE_TRANSACTION_LIMIT - 1)
		return static_cast<char *>(ERR_PTR(-EFBIG));
	auto *ar = reinterpret_cast<struct simple_transaction_argresp *>(get_zeroed_page(GFP_KERNEL));
	if (!ar)
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	spin_lock(&simple_transaction_lock);
	/* One transaction per open file: only the first write makes it. */
	if (file->private_data) {
		spin_unlock(&simple_transaction_lock);
		free_page(reinterpret_cast<unsigned long>(ar));
		return static_cast<char *>(ERR_PTR(-EBUSY));
	}
	file->private_data = ar;
	spin_unlock(&simple_transaction_lock);
	if (copy_from_user(ar->data, buf, size))
		return static_cast<char *>(ERR_PTR(-EFAULT));
	return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
	auto *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
	BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
	/* The reply is complete before a reader can see its length. */
	smp_mb();
	ar->size = (u32)n;
}

ssize_t simple_transaction_read(struct file *file, user_ptr<void> buf, size_t size, loff_t *pos)
{
	auto *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(struct inode *, struct file *file)
{
	free_page(reinterpret_cast<unsigned long>(file->private_data));
	return 0;
}

} // extern "C"

namespace {

struct simple_attr {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	char get_buf[24];	/* (m) the text of the last read at position 0 */
	char set_buf[24];
	void *data;
	const char *fmt;
	struct mutex mutex;	/* serialises the reads and writes of one open file */
};

} // namespace

extern "C" {

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt)
{
	auto *attr = static_cast<struct simple_attr *>(kmalloc(sizeof(struct simple_attr), GFP_KERNEL));
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	/* A value is read whole: no seeking, no positioned transfers. */
	file->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
	return 0;
}

int simple_attr_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

ssize_t simple_attr_read(struct file *file, user_ptr<void> buf, size_t len, loff_t *ppos)
{
	auto *attr = static_cast<struct simple_attr *>(file->private_data);
	if (!attr->get)
		return -EACCES;
	int ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	size_t size;
	if (*ppos) {
		/* A continued read serves the text of the first. */
		size = strlen(attr->get_buf);
	} else {
		u64 val;
		ret = attr->get(attr->data, &val);
		if (ret) {
			mutex_unlock(&attr->mutex);
			return ret;
		}
		size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
	}
	ssize_t r = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
	mutex_unlock(&attr->mutex);
	return r;
}

ssize_t simple_attr_write(struct file *file, user_ptr<const void> buf, size_t len, loff_t *)
{
	auto *attr = static_cast<struct simple_attr *>(file->private_data);
	if (!attr->set)
		return -EACCES;
	int ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	ssize_t res = -EFAULT;
	const size_t size = min(sizeof(attr->set_buf) - 1, len);
	if (!copy_from_user(attr->set_buf, buf, size)) {
		attr->set_buf[size] = '\0';
		const long long val = simple_strtoll(attr->set_buf, nullptr, 0);
		ret = attr->set(attr->data, (u64)val);
		/* All of the input counts as taken, however much was parsed. */
		res = ret ? ret : (ssize_t)len;
	}
	mutex_unlock(&attr->mutex);
	return res;
}

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
	if (!num_blocks)
		return 0;
	if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
		return -EINVAL;
	const u64 last_fs_block = num_blocks - 1;
	const u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
	if (unlikely(last_fs_block > ~0ULL >> (blocksize_bits - 9)) || unlikely(last_fs_page > 0xffffffffULL))
		return -EFBIG;
	return 0;
}

const struct inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

const char *simple_follow_link(struct dentry *dentry, void **) { return static_cast<const char *>(d_inode(dentry)->i_special); }

const struct inode_operations simple_symlink_inode_operations = {
	.follow_link = simple_follow_link,
	.readlink = generic_readlink,
};

void kfree_put_link(struct inode *, void *cookie) { kfree(cookie); }

void free_page_put_link(struct inode *, void *cookie) { free_page(reinterpret_cast<unsigned long>(cookie)); }

/*
 * The permanently empty directory: nothing can be looked up, created or
 * changed in it, and a listing shows only "." and "..".
 */
struct dentry *empty_dir_lookup(struct inode *, struct dentry *, unsigned int) { return ERR_PTR<struct dentry>(-ENOENT); }

int empty_dir_setattr(struct dentry *, struct iattr *) { return -EPERM; }

int empty_dir_getattr(struct vfsmount *, struct dentry *dentry, struct file_stat *stat)
{
	generic_fillattr(d_inode(dentry), stat);
	return 0;
}

int empty_dir_setxattr(struct dentry *, const char *, const void *, size_t, int) { return -EOPNOTSUPP; }

ssize_t empty_dir_getxattr(struct dentry *, const char *, void *, size_t) { return -EOPNOTSUPP; }

ssize_t empty_dir_listxattr(struct dentry *, char *, size_t) { return -EOPNOTSUPP; }

int empty_dir_removexattr(struct dentry *, const char *) { return -EOPNOTSUPP; }

loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
	/* Two entries: "." and "..". */
	return generic_file_llseek_size(file, offset, whence, 2, 2);
}

int empty_dir_readdir(struct file *file, struct readdir_context *ctx)
{
	(void)emit_dots(file, ctx);
	return 0;
}

const struct inode_operations empty_dir_inode_operations = {
	.lookup = empty_dir_lookup,
	.permission = generic_permission,
	.setattr = empty_dir_setattr,
	.getattr = empty_dir_getattr,
	.setxattr = empty_dir_setxattr,
	.getxattr = empty_dir_getxattr,
	.listxattr = empty_dir_listxattr,
	.removexattr = empty_dir_removexattr,
};

const struct file_operations empty_dir_operations = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate = empty_dir_readdir,
	.fsync = noop_fsync,
};

void make_empty_dir_inode(struct inode *inode)
{
	set_nlink(inode, 2);
	inode->i_mode = S_IFDIR | 0555;
	inode->i_uid = 0;
	inode->i_gid = 0;
	inode->i_rdev = 0;
	inode->i_size = 0;
	inode->i_blkbits = PAGE_SHIFT;
	inode->i_blocks = 0;
	inode->i_op = &empty_dir_inode_operations;
	inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode)
{
	return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}

/*
 * Page cache without a backing store: a page read is a page of zeros; a
 * write zeroes what it does not cover of a new page and commits what was
 * copied, growing the file.
 */
int simple_readpage(struct file *, struct page *page)
{
	memset(page_address(page), 0, PAGE_SIZE);
	flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(page)));
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

int simple_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int,
		       struct page **pagep, void **)
{
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	struct page *page = pagecache_get_page(mapping, index, FGP_LOCK | FGP_WRITE | FGP_CREAT, mapping_gfp_mask(mapping));
	if (!page)
		return -ENOMEM;
	*pagep = page;
	if (!PageUptodate(page) && len != PAGE_SIZE) {
		unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
		char *kaddr = static_cast<char *>(page_address(page));
		memset(kaddr, 0, from);
		memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
		flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(page)));
	}
	return 0;
}

int simple_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		     struct page *page, void *)
{
	struct inode *inode = page->mapping->host;
	loff_t last_pos = pos + copied;

	/* A short copy leaves the rest of the range zeroed, not stale. */
	if (!PageUptodate(page)) {
		if (copied < len) {
			unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
			memset(static_cast<char *>(page_address(page)) + from + copied, 0, len - copied);
			flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(page)));
		}
		SetPageUptodate(page);
	}
	/* The caller holds i_mutex, which serialises the size's writers. */
	if (last_pos > inode->i_size)
		i_size_write(inode, last_pos);
	(void)mapping;
	(void)set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
	return (int)copied;
}

} // extern "C"
