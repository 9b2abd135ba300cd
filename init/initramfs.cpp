/*
 * The start-up root's content: the archive linked into the image and the
 * one the boot loader handed over are unpacked into rootfs before process
 * 1 looks for its first program.  The archives are in the portable ASCII
 * "newc" format: a 110-byte header of hexadecimal fields, the name, the
 * body, each padded to four bytes, and a "TRAILER!!!" entry at the end.
 *
 * The unpacker works through the name-space operations relative to the
 * current directory and never writes outside it: absolute names, ".."
 * and names that pass through a symbolic link made earlier are refused.
 */
#include "do_mounts.h"

#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/list.h>
#include <vexor/memblock.h>
#include <vexor/mm_init.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/path.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/uio.h>
#include <uapi/fcntl.h>

#include <asm/page.h>

extern "C" {
/* The built-in archive (its own section, given up with the start-up code). */
extern const char __initramfs_start[];
extern const unsigned long __initramfs_size;
}

namespace {

constexpr unsigned long HEADER_LEN = 110;

struct cpio_header {
	unsigned long ino, mode, uid, gid, nlink, mtime, filesize;
	unsigned long major, minor, rmajor, rminor, namesize, check;
	bool crc;
};

unsigned long align4(unsigned long n) { return (n + 3) & ~3UL; }

bool parse_hex(const char *s, unsigned long *out)
{
	unsigned long v = 0;
	for (int i = 0; i < 8; i++) {
		char c = s[i];
		unsigned int d;
		if (c >= '0' && c <= '9')
			d = (unsigned int)(c - '0');
		else if (c >= 'a' && c <= 'f')
			d = (unsigned int)(c - 'a' + 10);
		else if (c >= 'A' && c <= 'F')
			d = (unsigned int)(c - 'A' + 10);
		else
			return false;
		v = v << 4 | d;
	}
	*out = v;
	return true;
}

const char *parse_header(const char *p, struct cpio_header *h)
{
	if (memcmp(p, "07070", 5) || (p[5] != '1' && p[5] != '2'))
		return "no cpio magic";
	h->crc = p[5] == '2';
	unsigned long *fields[] = { &h->ino, &h->mode, &h->uid, &h->gid, &h->nlink, &h->mtime, &h->filesize,
				    &h->major, &h->minor, &h->rmajor, &h->rminor, &h->namesize, &h->check };
	for (unsigned int i = 0; i < ARRAY_SIZE(fields); i++)
		if (!parse_hex(p + 6 + 8 * i, fields[i]))
			return "broken header field";
	return nullptr;
}

/* An earlier name of a file with more than one link, by its inode and device. */
struct link_entry {
	struct list_head list;
	unsigned long ino, major, minor;
	char name[];
};

/* A directory whose time is set at the end: its entries change it meanwhile. */
struct dir_entry {
	struct list_head list;
	long mtime;
	char name[];
};

struct unpacker {
	struct list_head links;
	struct list_head dirs;
	unpacker()
	{
		INIT_LIST_HEAD(&links);
		INIT_LIST_HEAD(&dirs);
	}
	~unpacker()
	{
		struct link_entry *l, *ln;
		list_for_each_entry_safe(l, ln, &links, list)
			kfree(l);
		struct dir_entry *d, *dn;
		list_for_each_entry_safe(d, dn, &dirs, list)
			kfree(d);
	}
	unpacker(const unpacker &) = delete;
	unpacker &operator=(const unpacker &) = delete;
};

/* Whether name stays below the directory it is taken in: relative, without "..". */
bool name_stays_below(const char *name)
{
	if (name[0] == '/')
		return false;
	for (const char *p = name; *p;) {
		const char *end = strchrnul(p, '/');
		if (end - p == 2 && p[0] == '.' && p[1] == '.')
			return false;
		p = *end ? end + 1 : end;
	}
	return true;
}

/* Whether a directory on the way to name is a symbolic link (made by this archive or earlier). */
bool name_passes_a_link(const char *name)
{
	char buf[PATH_MAX];
	size_t len = strlen(name);
	for (size_t i = 0; i < len; i++) {
		if (name[i] != '/' || i == 0)
			continue;
		memcpy(buf, name, i);
		buf[i] = '\0';
		struct path p;
		if (kern_path(buf, 0, &p))
			return false;
		bool link = S_ISLNK(d_inode(p.dentry)->i_mode);
		path_put(&p);
		if (link)
			return true;
	}
	return false;
}

/* Called with the inode's i_mutex not held; its parent's may be. */
void set_attrs(struct dentry *dentry, const struct cpio_header &h, bool mode, bool times)
{
	struct inode *inode = d_inode(dentry);
	struct iattr ia = {};
	ia.ia_valid = ATTR_UID | ATTR_GID | ATTR_FORCE;
	ia.ia_uid = (kuid_t)h.uid;
	ia.ia_gid = (kgid_t)h.gid;
	if (mode) {
		ia.ia_valid |= ATTR_MODE;
		ia.ia_mode = (umode_t)h.mode;
	}
	if (times) {
		ia.ia_valid |= ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET;
		ia.ia_atime = ia.ia_mtime = { (long)h.mtime, 0 };
	}
	/* The parent may be locked: the new entry's creation still holds it. */
	mutex_lock_nested(&inode->i_mutex, I_MUTEX_CHILD);
	(void)notify_change(dentry, &ia, nullptr);
	mutex_unlock(&inode->i_mutex);
}

/* Removes a non-directory at name, or a directory when the new entry is none. */
void clean_path(const char *name, umode_t mode)
	__no_thread_safety_because("kern_path_locked returns with the parent's i_mutex held")
{
	struct path st;
	if (kern_path(name, 0, &st))
		return;
	umode_t old = d_inode(st.dentry)->i_mode;
	path_put(&st);
	if (S_ISDIR(old) && S_ISDIR(mode))
		return;
	struct path parent;
	struct dentry *d = kern_path_locked(name, &parent);
	if (IS_ERR(d))
		return;
	struct inode *dir = d_inode(parent.dentry);
	if (d_inode(d))
		(void)(S_ISDIR(old) ? vfs_rmdir(dir, d) : vfs_unlink(dir, d, nullptr));
	dput(d);
	mutex_unlock(&dir->i_mutex);
	path_put(&parent);
}

ssize_t write_body(struct file *f, const char *body, unsigned long len)
{
	struct kvec v = { const_cast<char *>(body), len };
	struct iov_iter it;
	iov_iter_kvec(&it, WRITE | ITER_KVEC, &v, 1, len);
	loff_t pos = 0;
	return vfs_iter_write(f, &it, &pos);
}

int write_file(const char *name, int flags, const struct cpio_header &h, const char *body)
{
	struct file *f = filp_open(name, flags, (u16)(h.mode & 07777));
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int err = 0;
	if (h.filesize) {
		ssize_t n = write_body(f, body, h.filesize);
		if (n != (ssize_t)h.filesize)
			err = n < 0 ? (int)n : -EIO;
	}
	if (!err)
		set_attrs(f->f_path.dentry, h, true, true);
	fput(f);
	return err;
}

/* A hard link to an earlier name of the same file: 1 when linked, 0 when this is the first, or an error. */
int maybe_link(struct unpacker &u, const char *name, const struct cpio_header &h)
{
	if (h.nlink < 2)
		return 0;
	struct link_entry *l;
	list_for_each_entry(l, &u.links, list) {
		if (l->ino != h.ino || l->major != h.major || l->minor != h.minor)
			continue;
		struct path old;
		int err = kern_path(l->name, 0, &old);
		if (err)
			return err;
		struct path parent;
		struct dentry *d = kern_path_create(AT_FDCWD, name, &parent, 0);
		if (IS_ERR(d)) {
			path_put(&old);
			return (int)PTR_ERR(d);
		}
		err = vfs_link(old.dentry, d_inode(parent.dentry), d, nullptr);
		done_path_create(&parent, d);
		path_put(&old);
		return err ? err : 1;
	}
	size_t len = strlen(name) + 1;
	l = static_cast<struct link_entry *>(kmalloc(sizeof(*l) + len, GFP_KERNEL));
	if (!l)
		return -ENOMEM;
	l->ino = h.ino;
	l->major = h.major;
	l->minor = h.minor;
	memcpy(l->name, name, len);
	list_add(&l->list, &u.links);
	return 0;
}

/* Creates one entry; a failure of a single entry is reported and the archive goes on. */
const char *do_entry(struct unpacker &u, const char *name, const struct cpio_header &h, const char *body)
{
	umode_t mode = (umode_t)h.mode;
	int err = 0;
	clean_path(name, mode);
	if (S_ISREG(mode)) {
		int linked = maybe_link(u, name, h);
		if (linked < 0)
			err = linked;
		else if (linked)
			err = h.filesize ? write_file(name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_LARGEFILE, h, body) : 0;
		else
			err = write_file(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_LARGEFILE, h, body);
	} else if (S_ISDIR(mode) || S_ISLNK(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) ||
		   S_ISSOCK(mode)) {
		if (S_ISLNK(mode) && (h.filesize == 0 || h.filesize >= PATH_MAX || body[h.filesize - 1] == '\0'))
			return "bad symbolic link";
		struct path parent;
		struct dentry *d = kern_path_create(AT_FDCWD, name, &parent, S_ISDIR(mode) ? LK_DIRECTORY : 0);
		if (IS_ERR(d)) {
			err = (int)PTR_ERR(d);
			/* An existing directory ("." or one of the built-in archive) takes the new attributes. */
			if (err == -EEXIST && S_ISDIR(mode)) {
				struct path st;
				err = kern_path(name, 0, &st);
				if (!err) {
					set_attrs(st.dentry, h, true, false);
					path_put(&st);
				}
			}
		} else {
			struct inode *dir = d_inode(parent.dentry);
			if (S_ISDIR(mode)) {
				err = vfs_mkdir(dir, d, mode & 07777);
			} else if (S_ISLNK(mode)) {
				char target[PATH_MAX];
				memcpy(target, body, h.filesize);
				target[h.filesize] = '\0';
				err = vfs_symlink(dir, d, target);
			} else {
				dev_t dev = (S_ISCHR(mode) || S_ISBLK(mode)) ? MKDEV(h.rmajor, h.rminor) : 0;
				err = vfs_mknod(dir, d, mode, dev);
			}
			if (!err)
				set_attrs(d, h, !S_ISLNK(mode), !S_ISDIR(mode));
			done_path_create(&parent, d);
		}
		if (!err && S_ISDIR(mode)) {
			size_t len = strlen(name) + 1;
			auto *de = static_cast<struct dir_entry *>(kmalloc(sizeof(struct dir_entry) + len, GFP_KERNEL));
			if (!de)
				return "out of memory";
			de->mtime = (long)h.mtime;
			memcpy(de->name, name, len);
			list_add(&de->list, &u.dirs);
		}
	} else {
		pr_warn("initramfs: %s: unknown file type %o, skipped\n", name, mode & S_IFMT);
	}
	if (err)
		pr_warn("initramfs: cannot create %s: error %d\n", name, err);
	return nullptr;
}

/* Directory times, deepest (latest made) first, once nothing else changes them. */
void set_dir_times(struct unpacker &u)
{
	struct dir_entry *d;
	list_for_each_entry(d, &u.dirs, list) {
		struct path p;
		if (kern_path(d->name, 0, &p))
			continue;
		struct iattr ia = {};
		ia.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_FORCE;
		ia.ia_atime = ia.ia_mtime = { d->mtime, 0 };
		struct inode *inode = d_inode(p.dentry);
		mutex_lock(&inode->i_mutex);
		(void)notify_change(p.dentry, &ia, nullptr);
		mutex_unlock(&inode->i_mutex);
		path_put(&p);
	}
}

const char *unpack(struct unpacker &u, const char *buf, unsigned long len)
{
	unsigned long pos = 0;
	bool in_archive = false;
	while (pos < len) {
		/* Between archives: zero padding, in whole words. */
		if (!in_archive && buf[pos] == '\0') {
			if (pos & 3)
				return "broken padding";
			pos += 4;
			continue;
		}
		if (len - pos < HEADER_LEN)
			return "truncated archive";
		struct cpio_header h;
		if (const char *msg = parse_header(buf + pos, &h))
			return msg;
		in_archive = true;
		unsigned long name_at = pos + HEADER_LEN;
		if (h.namesize == 0 || h.namesize > PATH_MAX)
			return "bad name length";
		if (h.namesize > len - name_at)
			return "truncated archive";
		const char *name = buf + name_at;
		if (name[h.namesize - 1] != '\0' || strlen(name) != h.namesize - 1)
			return "name not terminated";
		unsigned long body_at = align4(name_at + h.namesize);
		if (body_at > len || h.filesize > len - body_at)
			return "truncated archive";
		const char *body = buf + body_at;
		unsigned long next = align4(body_at + h.filesize);
		pos = next < len ? next : len;

		if (!strcmp(name, "TRAILER!!!")) {
			in_archive = false;
			/* Hard links do not reach across archives. */
			struct link_entry *l, *ln;
			list_for_each_entry_safe(l, ln, &u.links, list)
				kfree(l);
			INIT_LIST_HEAD(&u.links);
			continue;
		}
		/* The sum covers file bodies only, so links and earlier names of a linked file carry 0. */
		if (h.crc && S_ISREG(h.mode) && h.filesize) {
			unsigned long sum = 0;
			for (unsigned long i = 0; i < h.filesize; i++)
				sum += (unsigned char)body[i];
			if ((u32)sum != (u32)h.check)
				return "bad checksum";
		}
		if (!name_stays_below(name)) {
			pr_err("initramfs: %s: name leaves the root\n", name);
			return "name leaves the root";
		}
		if (name_passes_a_link(name)) {
			pr_err("initramfs: %s: name passes through a symbolic link\n", name);
			return "name passes through a symbolic link";
		}
		if (!S_ISREG(h.mode) && !S_ISLNK(h.mode) && h.filesize)
			return "body on a file without data";
		if (const char *msg = do_entry(u, name, h, body))
			return msg;
	}
	if (in_archive)
		return "truncated archive";
	return nullptr;
}

/* "rd_start=" and "rd_size=": where the boot loader put the initial RAM disk. */
unsigned long rd_start_arg, rd_size_arg;

void reserve_initrd(void)
{
	if (!rd_start_arg || !rd_size_arg || initrd_start)
		return;
	/* The loader gives a sign-extended address in the cached segment. */
	constexpr unsigned long kseg1 = 0xa0000000UL;
	unsigned long start = rd_start_arg;
	if (start < PAGE_OFFSET || start >= kseg1 || rd_size_arg > kseg1 - start) {
		pr_err("initrd: %#lx+%#lx is no address of memory, ignored\n", start, rd_size_arg);
		return;
	}
	if (memblock_reserve(start - PAGE_OFFSET, rd_size_arg)) {
		pr_err("initrd: cannot reserve its memory, ignored\n");
		return;
	}
	initrd_start = start;
	initrd_end = start + rd_size_arg;
}

int __init rd_start_early(char *p)
{
	unsigned long long v;
	if (!p || kstrtoull(p, 0, &v))
		return -EINVAL;
	rd_start_arg = (unsigned long)v;
	reserve_initrd();
	return 0;
}
early_param("rd_start", rd_start_early);

int __init rd_size_early(char *p)
{
	unsigned long long v;
	if (!p || kstrtoull(p, 0, &v))
		return -EINVAL;
	rd_size_arg = (unsigned long)v;
	reserve_initrd();
	return 0;
}
early_param("rd_size", rd_size_early);

} // namespace

extern "C" {

constinit unsigned long initrd_start, initrd_end;

const char *unpack_to_rootfs(const char *buf, unsigned long len)
{
	unpacker u;
	const char *msg = unpack(u, buf, len);
	set_dir_times(u);
	return msg;
}

int __init populate_rootfs(void)
{
	bool any = false;
	if (__initramfs_size) {
		any = true;
		if (const char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size))
			pr_emerg("Initramfs unpacking failed: %s\n", err);
	}
	if (initrd_start) {
		any = true;
		pr_info("Unpacking initramfs...\n");
		if (const char *err = unpack_to_rootfs(reinterpret_cast<const char *>(initrd_start),
						       initrd_end - initrd_start))
			pr_err("Initramfs unpacking failed: %s\n", err);
		/*
		 * Everything the archive held is in rootfs now (or refused), so its
		 * pages go back to the allocator.  Partial pages at either end may
		 * share a frame with other boot data and stay reserved.
		 */
		(void)free_reserved_area(reinterpret_cast<void *>(initrd_start), reinterpret_cast<void *>(initrd_end),
					 0xcc, "initrd");
		initrd_start = initrd_end = 0;
	}
	if (!any)
		return default_rootfs();
	return 0;
}
rootfs_initcall(populate_rootfs);

} // extern "C"
