/*
 * The "proc" file-system type: the mount with its options, the super
 * block, the root directory, the links "self" and "thread-self", the
 * internal mount of a pid namespace and the start-up of /proc.
 *
 * The super block is keyed by the pid namespace of the mounter, and the
 * options live in the namespace: every mount of one namespace shares
 * them, and a later mount with options changes them for all.
 */
#include <vexor/proc_fs.h>

#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/libfs.h>
#include <vexor/mount.h>
#include <vexor/namei_ops.h>
#include <vexor/parser.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/stat.h>
#include <vexor/string.h>
#include <vexor/uidgid.h>
#include <vexor/user_namespace.h>

#include "internal.h"

namespace {

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
constexpr unsigned long PROC_SB_FLAGS = 0x80a;	/* no-setuid, no-exec, no directory access times */
constexpr size_t PROC_NUMBUF = 13;
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

unsigned int self_inum;
unsigned int thread_self_inum;

enum { Opt_gid, Opt_hidepid, Opt_err };

constexpr token_table tokens[] = {
	{ Opt_hidepid, "hidepid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_err, nullptr },
};

/* Applies the options to ns: 1 on success, 0 on failure (earlier pieces stay applied). */
int proc_parse_options(char *options, pid_namespace *pid)
{
	if (!options)
		return 1;
	char *p;
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		token_piece args[MAX_OPT_ARGS];
		int option;
		switch (match_token(p, tokens, args)) {
		case Opt_gid:
			if (match_int(&args[0], &option))
				return 0;
			pid->pid_gid = (kgid_t)option;
			break;
		case Opt_hidepid:
			if (match_int(&args[0], &option))
				return 0;
			if (option < 0 || option > 2) {
				pr_err("proc: hidepid value must be between 0 and 2.\n");
				return 0;
			}
			pid->hide_pid = option;
			break;
		default:
			pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
			return 0;
		}
	}
	return 1;
}

int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	auto *pid = static_cast<pid_namespace *>(root->d_sb->s_fs_info);
	if (!gid_eq(pid->pid_gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", (unsigned int)pid->pid_gid);
	if (pid->hide_pid != 0)
		seq_printf(seq, ",hidepid=%u", (unsigned int)pid->hide_pid);
	return 0;
}

int proc_remount(struct super_block *sb, int *, char *data)
{
	auto *pid = static_cast<pid_namespace *>(sb->s_fs_info);
	(void)sync_filesystem(sb);
	return !proc_parse_options(data, pid) ? -EINVAL : 0;
}

constexpr super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.destroy_inode = proc_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = proc_remount,
	.show_options = proc_show_options,
};

/* The namespace of the super block a link sits in. */
pid_namespace *sb_ns(struct super_block *sb) { return static_cast<pid_namespace *>(sb->s_fs_info); }

/* "self" and "thread-self" as text for the reading task; 0 or -ENOENT. */
int self_text(struct super_block *sb, char *buf)
{
	pid_t tgid = task_tgid_nr_ns(current, sb_ns(sb));
	if (!tgid)
		return -ENOENT;
	snprintf(buf, PROC_NUMBUF, "%d", tgid);
	return 0;
}

int thread_self_text(struct super_block *sb, char *buf)
{
	pid_namespace *ns = sb_ns(sb);
	pid_t tgid = task_tgid_nr_ns(current, ns);
	pid_t pid = __task_pid_nr_ns(current, PIDTYPE_PID, ns);
	if (!pid)
		return -ENOENT;
	snprintf(buf, 2 * PROC_NUMBUF + 6, "%d/task/%d", tgid, pid);
	return 0;
}

template <int (*Text)(struct super_block *, char *)>
int link_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
	char tmp[2 * PROC_NUMBUF + 6];
	int err = Text(dentry->d_sb, tmp);
	if (err)
		return err;
	return readlink_copy(buffer, buflen, tmp);
}

template <int (*Text)(struct super_block *, char *)>
const char *link_follow(struct dentry *dentry, void **cookie)
{
	char *name = static_cast<char *>(kmalloc(2 * PROC_NUMBUF + 6, GFP_KERNEL));
	if (!name)
		return ERR_PTR<const char>(-ENOMEM);
	int err = Text(dentry->d_sb, name);
	if (err) {
		kfree(name);
		return ERR_PTR<const char>(err);
	}
	*cookie = name;
	return name;
}

constexpr inode_operations proc_self_inode_operations = {
	.follow_link = link_follow<self_text>,
	.readlink = link_readlink<self_text>,
	.put_link = kfree_put_link,
};

constexpr inode_operations proc_thread_self_inode_operations = {
	.follow_link = link_follow<thread_self_text>,
	.readlink = link_readlink<thread_self_text>,
	.put_link = kfree_put_link,
};

/* Makes one of the two links in a new super block's root; the dentry or none. */
struct dentry *setup_link(struct super_block *s, const char *name, unsigned int inum,
			  const inode_operations *ops)
{
	struct inode *root_inode = d_inode(s->s_root);
	mutex_lock(&root_inode->i_mutex);
	struct dentry *link = d_alloc_name(s->s_root, name);
	if (link) {
		struct inode *inode = new_inode_pseudo(s);
		if (inode) {
			inode->i_ino = inum;
			inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(s);
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_uid = GLOBAL_ROOT_UID;
			inode->i_gid = GLOBAL_ROOT_GID;
			inode->i_op = ops;
			d_add(link, inode);
		} else {
			dput(link);
			link = nullptr;
		}
	}
	mutex_unlock(&root_inode->i_mutex);
	return link;
}

int proc_fill_super(struct super_block *s)
{
	s->s_flags |= PROC_SB_FLAGS;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;

	atomic_inc(&proc_root.ref_count);
	struct inode *root_inode = proc_get_inode(s, &proc_root);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	int ret = proc_setup_self(s);
	if (ret)
		return ret;
	return proc_setup_thread_self(s);
}

int proc_test_super(struct super_block *sb, void *data) { return sb->s_fs_info == data; }

int proc_set_super(struct super_block *sb, void *data)
{
	int err = set_anon_super(sb, nullptr);
	if (!err)
		sb->s_fs_info = data;
	return err;
}

struct dentry *proc_mount(struct fs_type *fs_type, int flags, const char *, void *data)
	__no_thread_safety_because("returns the root with s_umount held for writing")
{
	pid_namespace *ns;
	if (flags & MS_KERNMOUNT) {
		ns = static_cast<pid_namespace *>(data);
		data = nullptr;
	} else {
		ns = task_active_pid_ns(current);
		if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
			return ERR_PTR<struct dentry>(-EPERM);
	}
	struct super_block *sb = sget(fs_type, proc_test_super, proc_set_super, flags, ns);
	if (IS_ERR(sb))
		return ERR_CAST<struct dentry>(sb);
	if (!proc_parse_options(static_cast<char *>(data), ns)) {
		deactivate_locked_super(sb);
		return ERR_PTR<struct dentry>(-EINVAL);
	}
	if (!sb->s_root) {
		int err = proc_fill_super(sb);
		if (err) {
			deactivate_locked_super(sb);
			return ERR_PTR<struct dentry>(err);
		}
		sb->s_flags |= MS_ACTIVE;
	}
	return dget(sb->s_root);
}

void proc_kill_sb(struct super_block *sb)
{
	pid_namespace *ns = sb_ns(sb);
	if (ns->proc_self)
		dput(ns->proc_self);
	if (ns->proc_thread_self)
		dput(ns->proc_thread_self);
	ns->proc_self = nullptr;
	ns->proc_thread_self = nullptr;
	kill_anon_super(sb);
}

struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *res = proc_pid_lookup(dir, dentry, flags);
	if (!IS_ERR(res))
		return res;
	return proc_lookup(dir, dentry, flags);
}

int proc_root_readdir(struct file *file, struct readdir_context *ctx)
{
	if (ctx->pos < FIRST_PROCESS_ENTRY) {
		int error = proc_readdir(file, ctx);
		if (unlikely(error <= 0))
			return error;
		ctx->pos = FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir(file, ctx);
}

int proc_root_getattr(struct vfsmount *, struct dentry *dentry, struct file_stat *stat)
{
	generic_fillattr(d_inode(dentry), stat);
	stat->nlink = proc_root.link_count + (unsigned int)nr_processes();
	return 0;
}

constexpr inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

constexpr file_operations proc_root_operations = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_root_readdir,
};

} // namespace

extern "C" {

struct fs_type proc_fs_type = {
	.name = "proc",
	.fs_flags = 0x28,
	.mount = proc_mount,
	.kill_sb = proc_kill_sb,
};

/*
 * The root entry is static, with its name behind it as for every entry;
 * proc_root names the record inside.
 */
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-variable-sized-type-not-at-end"
struct proc_root_record {
	struct proc_dir_entry pde;
	char name[6];
};
constinit struct proc_root_record proc_root_storage = {
	.pde = {
		.inode_number = 1,
		.mode = S_IFDIR | S_IRUGO | S_IXUGO,
		.link_count = 2,
		.inode_ops = &proc_root_inode_operations,
		.file_ops = &proc_root_operations,
		.parent = &proc_root,
		.children = RB_ROOT,
		.ref_count = ATOMIC_INIT(1),
		.in_use = ATOMIC_INIT(0),
		.openers = LIST_HEAD_INIT(proc_root.openers),
		.openers_lock = __SPIN_LOCK_UNLOCKED(proc_root.openers_lock),
		.name_len = 5,
	},
	.name = "/proc",
};
#pragma clang diagnostic pop
extern struct proc_dir_entry proc_root __attribute__((alias("proc_root_storage")));

int proc_setup_self(struct super_block *s)
{
	struct dentry *self = setup_link(s, "self", self_inum, &proc_self_inode_operations);
	if (!self) {
		pr_err("proc_fill_super: can't allocate /proc/self\n");
		return -ENOMEM;
	}
	sb_ns(s)->proc_self = self;
	return 0;
}

int proc_setup_thread_self(struct super_block *s)
{
	struct dentry *ts = setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations);
	if (!ts) {
		pr_err("proc_fill_super: can't allocate /proc/thread_self\n");
		return -ENOMEM;
	}
	sb_ns(s)->proc_thread_self = ts;
	return 0;
}

void proc_self_init(void) { (void)proc_alloc_inum(&self_inum); }

void proc_thread_self_init(void) { (void)proc_alloc_inum(&thread_self_inum); }

int pid_ns_prepare_proc(struct pid_namespace *ns)
{
	struct vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	ns->proc_mnt = mnt;
	return 0;
}

void pid_ns_release_proc(struct pid_namespace *ns) { kern_unmount(ns->proc_mnt); }

void proc_cleanup_work(struct work_item *work)
{
	pid_ns_release_proc(container_of(work, struct pid_namespace, proc_work));
}

void __init proc_root_init(void)
{
	proc_init_inodecache();
	proc_inum_init();
	if (register_filesystem(&proc_fs_type))
		return;
	proc_self_init();
	proc_thread_self_init();
	(void)proc_symlink("mounts", nullptr, "self/mounts");
	(void)proc_symlink("net", nullptr, "self/net");
	(void)proc_mkdir("sysvipc", nullptr);
	(void)proc_mkdir("fs", nullptr);
	(void)proc_mkdir("driver", nullptr);
	(void)proc_create_mount_point("fs/nfsd");
	proc_tty_init();
	(void)proc_mkdir("bus", nullptr);
	(void)proc_sys_init();
}

} // extern "C"
