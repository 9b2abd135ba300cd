/*
 * devpts: the nodes of pseudo-terminal slaves, normally mounted at
 * /dev/pts.  There is exactly one instance: the kernel mounts it at
 * start-up, every later mount shares its super block and re-reads the
 * options as a remount, and no ptmx node lives inside it (the master
 * device is the terminal layer's /dev/ptmx).  The pty driver takes an
 * index here for each pair, has the slave's node made under the root and
 * finds the slave's terminal through the node's private pointer.
 *
 * The internal mount parses no options, so the index bound stays 0 and
 * every pair is refused with -ENOSPC until user space mounts devpts (or
 * remounts it), which sets the bound.
 */
#include <vexor/devpts_fs.h>

#include <vexor/bug.h>
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/idr.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/libfs.h>
#include <vexor/mount.h>
#include <vexor/mutex.h>
#include <vexor/parser.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/tty.h>

#include "../internal.h"
#include "../pending_fs.h"
#include <vexor/sysctl.h>

extern "C" {

/* Read and written by the sysctl files without allocated_ptys_lock; pty_count only under it. */
int pty_limit = 4096;
int pty_reserve = 1024;
int pty_count;
struct vfsmount *devpts_mnt;

}

namespace {

constexpr int NR_UNIX98_PTY_MAX = 1 << 20;	/* the bound every option parse sets */
constexpr umode_t DEVPTS_DEFAULT_MODE = 0600;

int pty_limit_min = 0;
int pty_limit_max = 0x7fffffff;
int pty_reserve_min = 0;
int pty_reserve_max = 0x7fffffff;

constinit struct ctl_table pty_table[] = {
	{ .procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &pty_limit_min, .extra2 = &pty_limit_max },
	{ .procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &pty_reserve_min, .extra2 = &pty_reserve_max },
	{ .procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = proc_dointvec },
	{},
};

constinit struct ctl_table pty_kern_table[] = {
	{ .procname = "pty", .mode = 0555, .child = pty_table },
	{},
};

constinit struct ctl_table pty_root_table[] = {
	{ .procname = "kernel", .mode = 0555, .child = pty_kern_table },
	{},
};

/* Guards the allocator of the one instance and pty_count. */
DEFINE_MUTEX(allocated_ptys_lock);

struct pts_mount_opts {
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;	/* kept for the options' shape: there is no ptmx node here */
	int newinstance;	/* always 0: one instance */
	int max;
};

/* The super block's private record.  (a) allocated_ptys_lock; (u) s_umount. */
struct devpts_instance {
	struct ida allocated_ptys;	/* (a) */
	struct pts_mount_opts mount_opts;	/* (u) */
	struct dentry *ptmx_dentry;	/* stays null */
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

constexpr struct token_table tokens[] = {
	{ Opt_uid, "uid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_mode, "mode=%o" },
	{ Opt_err, nullptr },
};

struct devpts_instance *DEVPTS_SB(struct super_block *sb)
{
	return static_cast<struct devpts_instance *>(sb->s_fs_info);
}

/* The instance every call means, whatever inode it was handed. */
struct super_block *pts_sb_from_inode(struct inode *)
{
	struct vfsmount *mnt = __atomic_load_n(&devpts_mnt, __ATOMIC_ACQUIRE);
	return mnt ? mnt->mnt_sb : nullptr;
}

/*
 * Resets the options and applies those in data.  An error stops the parse
 * with the options before it in effect.
 */
int parse_mount_options(char *data, struct pts_mount_opts *opts)
{
	struct token_piece args[MAX_OPT_ARGS];
	char *p;

	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = 0;
	opts->max = NR_UNIX98_PTY_MAX;

	while ((p = strsep(&data, ",")) != nullptr) {
		int option;

		if (!*p)
			continue;
		switch (match_token(p, tokens, args)) {
		case Opt_uid:
			if (match_int(&args[0], &option) || option == -1)
				return -EINVAL;
			opts->uid = (kuid_t)option;
			opts->setuid = 1;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option) || option == -1)
				return -EINVAL;
			opts->gid = (kgid_t)option;
			opts->setgid = 1;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = (umode_t)(option & 07777);
			break;
		default:
			pr_err("devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

int devpts_remount(struct super_block *sb, int *, char *data)
{
	struct devpts_instance *fsi = DEVPTS_SB(sb);

	(void)sync_filesystem(sb);
	return parse_mount_options(data, &fsi->mount_opts);
}

int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pts_mount_opts *opts = &DEVPTS_SB(root->d_sb)->mount_opts;

	/* Only the initial user namespace exists, so every id shows as itself. */
	if (opts->setuid)
		seq_printf(seq, ",uid=%u", opts->uid);
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", opts->gid);
	seq_printf(seq, ",mode=%03o", opts->mode);
	return 0;
}

constexpr struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

struct devpts_instance *new_pts_fs_info()
{
	auto *fsi = static_cast<struct devpts_instance *>(kzalloc(sizeof(struct devpts_instance), GFP_KERNEL));
	if (!fsi)
		return nullptr;
	ida_init(&fsi->allocated_ptys);
	fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
	fsi->mount_opts.ptmxmode = 0;
	fsi->mount_opts.max = 0;
	return fsi;
}

/* The one instance's first mount: the options are not looked at. */
int devpts_fill_super(struct super_block *s, void *, int)
{
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_time_gran = 1;

	s->s_fs_info = new_pts_fs_info();
	if (!s->s_fs_info)
		return -ENOMEM;

	struct inode *inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = 1;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(s);
	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);

	s->s_root = d_make_root(inode);
	if (!s->s_root) {
		pr_err("devpts: get root dentry failed\n");
		return -ENOMEM;
	}
	return 0;
}

struct dentry *devpts_mount(struct fs_type *fs_type, int flags, const char *, void *data)
{
	return mount_single(fs_type, flags, data, devpts_fill_super);
}

void devpts_kill_sb(struct super_block *sb)
{
	struct devpts_instance *fsi = DEVPTS_SB(sb);

	if (fsi) {
		ida_destroy(&fsi->allocated_ptys);
		kfree(fsi);
		sb->s_fs_info = nullptr;
	}
	kill_litter_super(sb);
}

constinit struct fs_type devpts_fs_type = {
	.name = "devpts",
	.mount = devpts_mount,
	.kill_sb = devpts_kill_sb,
};

} // namespace

extern "C" {

int devpts_new_index(struct inode *ptmx_inode)
{
	struct super_block *sb = pts_sb_from_inode(ptmx_inode);
	int index, ida_ret;

	if (!sb)
		return -ENODEV;
	struct devpts_instance *fsi = DEVPTS_SB(sb);

retry:
	if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
		return -ENOMEM;

	mutex_lock(&allocated_ptys_lock);
	if (pty_count >= pty_limit - (fsi->mount_opts.newinstance ? pty_reserve : 0)) {
		mutex_unlock(&allocated_ptys_lock);
		return -ENOSPC;
	}
	ida_ret = ida_get_new_above(&fsi->allocated_ptys, 0, &index);
	if (ida_ret < 0) {
		mutex_unlock(&allocated_ptys_lock);
		if (ida_ret == -EAGAIN)
			goto retry;
		return -EIO;
	}
	if (index >= fsi->mount_opts.max) {
		ida_remove(&fsi->allocated_ptys, index);
		mutex_unlock(&allocated_ptys_lock);
		return -ENOSPC;
	}
	pty_count++;
	mutex_unlock(&allocated_ptys_lock);
	return index;
}

void devpts_kill_index(struct inode *ptmx_inode, int idx)
{
	struct super_block *sb = pts_sb_from_inode(ptmx_inode);
	if (!sb)
		return;
	struct devpts_instance *fsi = DEVPTS_SB(sb);

	mutex_lock(&allocated_ptys_lock);
	ida_remove(&fsi->allocated_ptys, idx);
	pty_count--;
	mutex_unlock(&allocated_ptys_lock);
}

struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv)
{
	struct super_block *sb = pts_sb_from_inode(ptmx_inode);
	char s[12];

	if (!sb)
		return ERR_PTR<struct inode>(-ENODEV);
	struct dentry *root = sb->s_root;
	struct pts_mount_opts *opts = &DEVPTS_SB(sb)->mount_opts;

	struct inode *inode = new_inode(sb);
	if (!inode)
		return ERR_PTR<struct inode>(-ENOMEM);
	inode->i_ino = index + 3;
	inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
	inode->i_gid = opts->setgid ? opts->gid : current_cred()->fsgid;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	init_special_inode(inode, S_IFCHR | opts->mode, device);
	inode->i_private = priv;

	snprintf(s, sizeof(s), "%d", index);

	mutex_lock(&d_inode(root)->i_mutex);
	struct dentry *dentry = d_alloc_name(root, s);
	if (dentry) {
		/* The name's reference stays with the node until devpts_pty_kill. */
		d_add(dentry, inode);
		(void)fsnotify(d_inode(root), FS_CREATE, inode, FSNOTIFY_EVENT_INODE, dentry->d_name.name, 0);
	} else {
		iput(inode);
		inode = ERR_PTR<struct inode>(-ENOMEM);
	}
	mutex_unlock(&d_inode(root)->i_mutex);
	return inode;
}

void *devpts_get_priv(struct inode *pts_inode)
{
	BUG_ON(pts_inode->i_rdev == MKDEV(TTYAUX_MAJOR, PTMX_MINOR));

	/* No hashed name left: the node has been removed. */
	struct dentry *dentry = d_find_alias(pts_inode);
	if (!dentry)
		return nullptr;
	void *priv = nullptr;
	if (pts_inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
		priv = pts_inode->i_private;
	dput(dentry);
	return priv;
}

void devpts_pty_kill(struct inode *inode)
{
	BUG_ON(inode->i_rdev == MKDEV(TTYAUX_MAJOR, PTMX_MINOR));

	struct dentry *root = inode->i_sb->s_root;

	mutex_lock(&d_inode(root)->i_mutex);
	struct dentry *dentry = d_find_alias(inode);
	drop_nlink(inode);
	d_delete(dentry);
	dput(dentry);	/* the creation reference */
	dput(dentry);	/* d_find_alias's */
	mutex_unlock(&d_inode(root)->i_mutex);
}

int __init init_devpts_fs(void)
{
	int err = register_filesystem(&devpts_fs_type);
	if (err)
		return err;
	struct sysctl_table_header *table = register_sysctl_table(pty_root_table);
	struct vfsmount *mnt = kern_mount(&devpts_fs_type);
	if (IS_ERR(mnt)) {
		err = (int)PTR_ERR(mnt);
		unregister_filesystem(&devpts_fs_type);
		unregister_sysctl_table(table);
		return err;
	}
	__atomic_store_n(&devpts_mnt, mnt, __ATOMIC_RELEASE);
	return 0;
}
device_initcall(init_devpts_fs);

} // extern "C"
