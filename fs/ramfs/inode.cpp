/*
 * ramfs: the smallest in-memory file system.  Files live only in the page
 * cache; their mappings are unevictable and their pages are never written
 * back, so a file's data stays until it is truncated or removed.  The name
 * space is the dentry tree of the simple library: each created dentry is
 * pinned by one extra reference until unlink, and unmounting drops them
 * all.  The only option is the root directory's mode.
 */
#include <vexor/ramfs.h>

#include <vexor/atomic.h>
#include <vexor/bitops.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/libfs.h>
#include <vexor/namei_ops.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/parser.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/timekeeping.h>
#include <vexor/seq_file.h>
#include <vexor/writeback.h>

#include <asm/cacheflush.h>

namespace {

constexpr umode_t RAMFS_DEFAULT_MODE = 0755;
/* Ordinary user pages: the allocator may sleep, start I/O and use high memory. */
constexpr gfp_t RAMFS_PAGE_GFP = GFP_USER | __GFP_HIGHMEM;

struct ramfs_mount_opts {
	umode_t mode;
};

struct ramfs_fs_info {
	struct ramfs_mount_opts mount_opts;
};

enum { Opt_mode, Opt_err };

constexpr struct token_table tokens[] = {
	{ Opt_mode, "mode=%o" },
	{ Opt_err, nullptr },
};

/* Pages without a backing store: dirty means only "not to be dropped". */
int ramfs_set_page_dirty(struct page *page)
{
	return !test_and_set_bit(PG_dirty, &page->flags);
}

constexpr struct address_space_operations ramfs_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = ramfs_set_page_dirty,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

int ramfs_parse_options(char *data, struct ramfs_mount_opts *opts)
{
	struct token_piece args[MAX_OPT_ARGS];
	char *p;

	opts->mode = RAMFS_DEFAULT_MODE;
	while ((p = strsep(&data, ",")) != nullptr) {
		if (!*p)
			continue;
		switch (match_token(p, tokens, args)) {
		case Opt_mode: {
			int option;
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = (umode_t)(option & 07777);
			break;
		}
		default:
			/* A mode that is no octal number is an error; other options are ignored. */
			if (!strncmp(p, "mode=", 5))
				return -EINVAL;
			break;
		}
	}
	return 0;
}

int ramfs_show_options(struct seq_file *m, struct dentry *root)
{
	const char *options = root->d_sb->s_options;
	if (options && *options) {
		seq_putc(m, ',');
		seq_escape(m, options, ",= \t\n\\");
	}
	return 0;
}

constexpr struct super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = ramfs_show_options,
};

} // namespace

extern "C" {

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_mapping->a_ops = &ramfs_aops;
	mapping_set_gfp_mask(inode->i_mapping, RAMFS_PAGE_GFP);
	mapping_set_unevictable(inode->i_mapping);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		/* "." and the entry in the parent. */
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	}
	return inode;
}

int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
	if (!inode)
		return -ENOSPC;
	d_instantiate(dentry, inode);
	/* The extra reference is the only record of the file. */
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return 0;
}

int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = ramfs_mknod(dir, dentry, mode | S_IFDIR, 0);
	if (!retval)
		inc_nlink(dir);
	return retval;
}

int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return ramfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
	if (!inode)
		return -ENOSPC;
	int error = page_symlink(inode, symname, (int)strlen(symname) + 1);
	if (error) {
		iput(inode);
		return error;
	}
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_fs_time(dir->i_sb);
	return 0;
}

const struct inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
};

int ramfs_fill_super(struct super_block *sb, void *data, int)
{
	/* Kept for the listings, before parsing cuts the text apart. */
	if (data && *static_cast<char *>(data)) {
		sb->s_options = kstrdup(static_cast<char *>(data), GFP_KERNEL);
		if (!sb->s_options)
			return -ENOMEM;
	}
	auto *fsi = static_cast<struct ramfs_fs_info *>(kzalloc(sizeof(struct ramfs_fs_info), GFP_KERNEL));
	sb->s_fs_info = fsi;
	if (!fsi)
		return -ENOMEM;
	int err = ramfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
	if (err)
		return err;

	sb->s_maxbytes = RAMFS_MAX_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;

	struct inode *inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}

struct dentry *ramfs_mount(struct fs_type *fs_type, int flags, const char *, void *data)
{
	return mount_nodev(fs_type, flags, data, ramfs_fill_super);
}

void ramfs_kill_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
	kill_litter_super(sb);
}

constinit struct fs_type ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = ramfs_mount,
	.kill_sb = ramfs_kill_sb,
};

int __init init_ramfs_fs(void)
{
	static constinit unsigned long once;
	if (test_and_set_bit(0, &once))
		return 0;
	return register_filesystem(&ramfs_fs_type);
}
fs_initcall(init_ramfs_fs);

} // extern "C"
