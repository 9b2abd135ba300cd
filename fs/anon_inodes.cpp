/*
 * Anonymous inode files.  Every such file shares one inode, which is
 * never freed, on the one internal mount of "anon_inodefs"; only the
 * dentry is per file, so that each descriptor can carry its own name.
 */
#include <vexor/anon_inodes.h>

#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/libfs.h>
#include <vexor/mount.h>
#include <vexor/panic.h>
#include <vexor/path.h>
#include <vexor/string.h>
#include <uapi/fcntl.h>

namespace {

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

constinit struct vfsmount *anon_inode_mnt = nullptr;

/* The text of the descriptor's path: "anon_inode:" and the name, at the end of buffer. */
char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	char temp[64];
	int sz = snprintf(temp, sizeof(temp), "anon_inode:%s", reinterpret_cast<const char *>(dentry->d_name.name));
	if (sz < 0 || (size_t)sz >= sizeof(temp) || sz + 1 > buflen)
		return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
	buffer += buflen - sz - 1;
	memcpy(buffer, temp, (size_t)sz + 1);
	return buffer;
}

constexpr struct dentry_operations anon_inodefs_dentry_operations = {
	.d_dname = anon_inodefs_dname,
};

struct dentry *anon_inodefs_mount(struct fs_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "anon_inode:", nullptr, &anon_inodefs_dentry_operations, ANON_INODE_FS_MAGIC);
}

constinit struct fs_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.mount = anon_inodefs_mount,
	.kill_sb = kill_anon_super,
};

} // namespace

extern "C" {

constinit struct inode *anon_inode_inode = nullptr;

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	if (IS_ERR_OR_NULL(anon_inode_inode))
		return static_cast<struct file *>(ERR_PTR(-ENODEV));
	/* Module references wait for loadable modules: every table is built in. */
	const struct hashed_name this_name = HASHED_NAME_INIT(name, (unsigned int)strlen(name));
	struct path path;
	path.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
	if (!path.dentry)
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	path.mnt = mntget(anon_inode_mnt);
	/* The dentry takes a reference on the shared inode, which therefore never goes. */
	ihold(anon_inode_inode);
	d_instantiate(path.dentry, anon_inode_inode);

	const fmode_t mode = ((unsigned int)(flags + 1) & O_ACCMODE) | ((unsigned int)flags & FM_NONOTIFY);
	struct file *file = alloc_file(&path, mode, fops);
	if (IS_ERR(file)) {
		path_put(&path);
		return file;
	}
	file->f_flags = (unsigned int)flags & (O_ACCMODE | O_NONBLOCK);
	file->private_data = priv;
	return file;
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

} // extern "C"

namespace {

int __init anon_inode_init(void)
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}

} // namespace

fs_initcall(anon_inode_init);
