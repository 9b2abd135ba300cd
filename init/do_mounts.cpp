/*
 * The start-up root and the mount of the real root.  "rootfs" is a tmpfs
 * instance, or a ramfs one when a real root is named, mounted once by the
 * VFS set-up; it is the first mount and the first namespace's root.  When
 * the start-up root holds no first program, process 1 resolves "root=",
 * mounts the named device on "/root", moves it onto "/" and changes its
 * root there.
 */
#include "do_mounts.h"

#include <vexor/atomic.h>
#include <vexor/bitops.h>
#include <vexor/ctype.h>
#include <vexor/delay.h>
#include <vexor/device.h>
#include <vexor/async.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/fs_struct.h>
#include <vexor/gfp.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/mm.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/panic.h>
#include <vexor/path.h>
#include <vexor/printk.h>
#include <vexor/ramfs.h>
#include <vexor/sched.h>
#include <vexor/shmem_fs.h>
#include <vexor/string.h>
#include <uapi/fcntl.h>

extern "C" {
/* Services of the block layer, the mount calls and the network root (fs/pending_fs.cpp until they exist); devtmpfs. */
dev_t blk_lookup_devt(const char *name, int partno);
void printk_all_partitions(void);
long do_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
int devtmpfs_mount(const char *mntdir);
int nfs_root_data(char **root_device, char **root_data);
}

extern "C" {

constinit char saved_root_name[64];
constinit const char *root_device_name;
constinit dev_t ROOT_DEV;
constinit int root_mountflags = (int)(MS_RDONLY | MS_SILENT);
constinit char *root_fs_names;
constinit char *root_mount_data;
constinit int root_wait;
constinit unsigned int root_delay;
constinit int rd_doload;

} // extern "C"

namespace {

/* The move request of the mount call. */
constexpr unsigned long MS_MOVE_FLAG = 0x2000;

constinit bool is_tmpfs;

int __init load_ramdisk(char *str)
{
	rd_doload = (int)simple_strtol(str, nullptr, 0) & 3;
	return 1;
}
__setup("load_ramdisk=", load_ramdisk);

int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= (int)MS_RDONLY;
	return 1;
}
__setup("ro", readonly);

int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~(int)MS_RDONLY;
	return 1;
}
__setup("rw", readwrite);

int __init root_dev_setup(char *line)
{
	strlcpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}
__setup("root=", root_dev_setup);

int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = 1;
	return 1;
}
__setup("rootwait", rootwait_setup);

int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

int __init root_delay_setup(char *str)
{
	root_delay = (unsigned int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("rootdelay=", root_delay_setup);

/* "PARTUUID=<uuid>[/PARTNROFF=<n>]": partition-table UUIDs, which need the block layer's disks. */
dev_t devt_from_partuuid(const char *uuid_str)
{
	const char *slash = strchr(uuid_str, '/');
	size_t len = slash ? (size_t)(slash - uuid_str) : strlen(uuid_str);
	bool bad = len == 0;
	if (slash) {
		char *end = nullptr;
		const char *rest = slash + 1;
		if (strncmp(rest, "PARTNROFF=", 10))
			bad = true;
		else {
			(void)simple_strtol(rest + 10, &end, 10);
			if (end == rest + 10 || *end)
				bad = true;
		}
	}
	if (bad) {
		pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
		if (root_wait)
			pr_err("Disabling rootwait; root= is invalid.\n");
		root_wait = 0;
		return 0;
	}
	/* No block device carries a partition table yet, so no UUID can match. */
	return 0;
}

/* "major:minor" or "major:minor:offset", decimal, nothing after; 0 when malformed or out of range. */
bool parse_major_minor(const char *name, dev_t *res)
{
	unsigned long v[3];
	int n = 0;
	const char *p = name;
	while (n < 3) {
		if (!isdigit(*p))
			return false;
		char *end;
		v[n++] = simple_strtoul(p, &end, 10);
		p = end;
		if (*p != ':')
			break;
		p++;
	}
	if (*p || n < 2)
		return false;
	*res = (v[0] >= 4096 || v[1] >= 1048576) ? 0 : MKDEV(v[0], v[1]);
	return true;
}

dev_t name_to_dev_t_body(const char *name)
{
	if (!strncmp(name, "PARTUUID=", 9))
		return devt_from_partuuid(name + 9);
	if (strncmp(name, "/dev/", 5)) {
		dev_t res;
		if (strchr(name, ':'))
			return parse_major_minor(name, &res) ? res : 0;
		char *end;
		if (!*name)
			return 0;
		unsigned long n = simple_strtoul(name, &end, 16);
		if (*end)
			return 0;
		/* The old 16-bit encoding, with the minor's high bits above. */
		return MKDEV((n >> 8) & 0xfff, (n & 0xff) | ((n >> 12) & 0xfff00));
	}
	name += 5;
	if (!strcmp(name, "nfs"))
		return MKDEV(0, 255);
	if (!strcmp(name, "ram"))
		return MKDEV(1, 0);

	char s[32];
	if (strlen(name) > 31)
		return 0;
	strcpy(s, name);
	for (char *p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	if (dev_t res = blk_lookup_devt(s, 0))
		return res;

	/* A partition: trailing digits, not starting with 0. */
	char *p = s + strlen(s);
	while (p > s && isdigit(p[-1]))
		p--;
	if (p == s + strlen(s) || *p == '0')
		return 0;
	int part = (int)simple_strtoul(p, nullptr, 10);
	*p = '\0';
	if (dev_t res = blk_lookup_devt(s, part))
		return res;
	/* "mmcblk0p1": a disk whose name ends in a digit puts "p" before the number. */
	if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
		return 0;
	p[-1] = '\0';
	return blk_lookup_devt(s, part);
}

struct dentry *rootfs_mount(struct fs_type *fs_type, int flags, const char *, void *data)
{
	static constinit unsigned long once;
	if (test_and_set_bit(0, &once))
		return ERR_PTR<struct dentry>(-ENODEV);
	return mount_nodev(fs_type, flags, data, is_tmpfs ? shmem_fill_super : ramfs_fill_super);
}

constinit struct fs_type rootfs_fs_type = {
	.name = "rootfs",
	.fs_flags = 0,
	.mount = rootfs_mount,
	.kill_sb = kill_litter_super,
};

/* Mounts name on "/root" as type fs; 0 or the mount's error. */
int do_mount_root(const char *name, const char *fs, int flags, void *data)
{
	long err = do_mount(name, "/root", fs, (unsigned long)flags, data);
	if (err)
		return (int)err;
	struct path root;
	err = kern_path("/root", LK_FOLLOW | LK_DIRECTORY, &root);
	if (err)
		return (int)err;
	set_fs_pwd(current->fs, &root);
	struct super_block *s = root.dentry->d_sb;
	ROOT_DEV = s->s_dev;
	printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
	       (s->s_flags & MS_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	path_put(&root);
	return 0;
}

/* The candidate types: "rootfstype=" or every type that needs a device, as NUL-separated names ending in an empty one. */
void get_fs_names(char *page)
{
	char *s = page;
	if (root_fs_names) {
		strlcpy(page, root_fs_names, PAGE_SIZE - 1);
		page[PAGE_SIZE - 2] = '\0';
		for (; *s; s++)
			if (*s == ',')
				*s = '\0';
		s[1] = '\0';
		return;
	}
	int len = get_filesystem_list(page);
	page[len] = '\0';
	char *out = page;
	for (char *line = page; *line; ) {
		char *nl = strchrnul(line, '\n');
		char *next = *nl ? nl + 1 : nl;
		if (*line == '\t') {
			size_t n = (size_t)(nl - line - 1);
			memmove(out, line + 1, n);
			out[n] = '\0';
			out += n + 1;
		}
		line = next;
	}
	*out = '\0';
}

void make_root_node(void)
	__no_thread_safety_because("kern_path_locked returns with the parent's i_mutex held")
{
	struct path parent;
	struct dentry *d = kern_path_locked("/dev/root", &parent);
	if (!IS_ERR(d)) {
		if (d_inode(d))
			(void)vfs_unlink(d_inode(parent.dentry), d, nullptr);
		dput(d);
		mutex_unlock(&d_inode(parent.dentry)->i_mutex);
		path_put(&parent);
	}
	d = kern_path_create(AT_FDCWD, "/dev/root", &parent, 0);
	int err = (int)PTR_ERR_OR_ZERO(d);
	if (!err) {
		err = vfs_mknod(d_inode(parent.dentry), d, S_IFBLK | 0600, ROOT_DEV);
		done_path_create(&parent, d);
	}
	if (err)
		printk(KERN_EMERG "Failed to create /dev/root: %d\n", err);
}

} // namespace

extern "C" {

dev_t name_to_dev_t(const char *name)
{
	return name_to_dev_t_body(name);
}

void __init mount_block_root(const char *name, int flags)
{
	char *fs_names = static_cast<char *>(reinterpret_cast<void *>(__get_free_page(GFP_KERNEL)));
	if (!fs_names)
		panic("VFS: Unable to mount root fs on %s", name);
	get_fs_names(fs_names);
	for (;;) {
		for (char *p = fs_names; *p; p += strlen(p) + 1) {
			int err = do_mount_root(name, p, flags, root_mount_data);
			if (!err) {
				free_page(reinterpret_cast<unsigned long>(fs_names));
				return;
			}
			if (err == -EACCES || err == -EINVAL)
				continue;
			printk("VFS: Cannot open root device \"%s\" or %u:%u: error %d\n", root_device_name,
			       MAJOR(ROOT_DEV), MINOR(ROOT_DEV), err);
			printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
			printk_all_partitions();
			panic("VFS: Unable to mount root fs on %u:%u", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
		}
		if (flags & (int)MS_RDONLY)
			break;
		flags |= (int)MS_RDONLY;
	}
	printk("List of all partitions:\n");
	printk_all_partitions();
	printk("No filesystem could mount root, tried: ");
	for (char *p = fs_names; *p; p += strlen(p) + 1)
		printk(KERN_CONT " %s", p);
	printk(KERN_CONT "\n");
	panic("VFS: Unable to mount root fs on %u:%u", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
}

void __init mount_root(void)
{
	if (ROOT_DEV == MKDEV(0, 255)) {
		char *dev = nullptr, *data = nullptr;
		if (!nfs_root_data(&dev, &data)) {
			unsigned int timeout = 5;
			for (int tries = 0; tries < 6; tries++) {
				if (!do_mount_root(dev, "nfs", root_mountflags, data))
					return;
				if (tries == 5)
					break;
				msleep(timeout * 1000);
				timeout = timeout * 2 > 30 ? 30 : timeout * 2;
			}
		}
		printk(KERN_ERR "VFS: Unable to mount root fs via NFS, trying floppy.\n");
		ROOT_DEV = MKDEV(2, 0);
	}
	make_root_node();
	mount_block_root("/dev/root", root_mountflags);
}

void __init prepare_namespace(void)
{
	if (root_delay) {
		printk(KERN_INFO "Waiting %u sec before mounting root device...\n", root_delay);
		msleep(root_delay * 1000);
	}
	wait_for_device_probe();

	if (saved_root_name[0]) {
		root_device_name = saved_root_name;
		if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
			mount_block_root(root_device_name, root_mountflags);
			goto out;
		}
		ROOT_DEV = name_to_dev_t(root_device_name);
		if (!strncmp(root_device_name, "/dev/", 5))
			root_device_name += 5;
	}
	if (!ROOT_DEV && root_wait) {
		printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
		while (driver_probe_done() != 0 || (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0)
			msleep(100);
		async_synchronize_full();
	}
	mount_root();
out:
	(void)devtmpfs_mount("dev");
	if (long err = do_mount(".", "/", nullptr, MS_MOVE_FLAG, nullptr))
		pr_err("VFS: cannot move the root onto /: error %ld\n", err);
	struct path pwd;
	get_fs_pwd(current->fs, &pwd);
	set_fs_root(current->fs, &pwd);
	path_put(&pwd);
}

int __init init_rootfs(void)
{
	int err = register_filesystem(&rootfs_fs_type);
	if (err)
		return err;
	if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs"))) {
		err = shmem_init();
		is_tmpfs = true;
	} else {
		err = init_ramfs_fs();
	}
	if (err)
		(void)unregister_filesystem(&rootfs_fs_type);
	return err;
}

} // extern "C"
