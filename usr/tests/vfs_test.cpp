// The file-name calls as user space meets them: the refusals of open,
// the traps and flags of rename, a table of walks (slashes, "..", link
// loops, the name-length limits), the stat records and their overflow
// cases, statfs, the sync calls, getcwd, directory listings resumed from
// a saved offset, /proc text files read one byte at a time, and the
// protected-links and cache-pressure settings.
#include "utest.h"

#include <uapi/resource.h>
#include <uapi/stat_o32.h>
#include <uapi/statfs.h>

namespace {

constexpr unsigned RENAME_NOREPLACE_ = 1, RENAME_EXCHANGE_ = 2, RENAME_WHITEOUT_ = 4;
constexpr unsigned long MS_RDONLY_ = 1;
constexpr uint32_t RAMFS_MAGIC = 0x858458f6, TMPFS_MAGIC = 0x01021994, PROC_MAGIC = 0x9fa0;
constexpr int MNT_DETACH_ = 2;

long sys2(long nr, long a, long b) { return vx_syscall(nr, a, b, 0, 0, 0, 0); }
long mkdir(const char *p, long mode = 0755) { return sys2(__NR_mkdir, (long)p, mode); }
long rmdir(const char *p) { return sys2(__NR_rmdir, (long)p, 0); }
long symlink(const char *target, const char *p) { return sys2(__NR_symlink, (long)target, (long)p); }
long rename(const char *a, const char *b) { return sys2(__NR_rename, (long)a, (long)b); }
long rename2(const char *a, const char *b, unsigned flags)
{
	return vx_syscall(__NR_renameat2, AT_FDCWD, (long)a, AT_FDCWD, (long)b, flags, 0);
}
long chdir(const char *p) { return sys2(__NR_chdir, (long)p, 0); }
long stat64(const char *p, o32_stat64 *st) { return sys2(__NR_stat64, (long)p, (long)st); }
long lstat64(const char *p, o32_stat64 *st) { return sys2(__NR_lstat64, (long)p, (long)st); }
long newstat(const char *p, o32_stat *st) { return sys2(__NR_newstat, (long)p, (long)st); }
long mount(const char *dir, const char *type, unsigned long flags = 0)
{
	return vx_syscall(__NR_mount, (long)"none", (long)dir, (long)type, (long)flags, 0, 0);
}
long umount(const char *dir) { return sys2(__NR_umount, (long)dir, MNT_DETACH_); }

bool touch(const char *name)
{
	long fd = vx_open(name, O_RDWR | O_CREAT, 0644);
	if (fd < 0)
		return false;
	vx_close((int)fd);
	return true;
}

bool dir(const char *name)
{
	long r = mkdir(name);
	return r == 0 || r == -EEXIST;
}

/* Removes what a case left in a directory of its own (files, links, empty directories, one level deep). */
void clean(const char *path)
{
	long fd = vx_open(path, O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0)
		return;
	static char buf[2048];
	char name[512];
	long n;
	while ((n = vx_getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			uint16_t reclen = (uint16_t)(buf[off + 16] | buf[off + 17] << 8);
			const char *d_name = buf + off + 19;
			off += reclen;
			if (!vx_strcmp(d_name, ".") || !vx_strcmp(d_name, ".."))
				continue;
			vx_snprintf(name, sizeof(name), "%s/%s", path, d_name);
			if (vx_unlink(name) == -EISDIR) {
				clean(name);
				rmdir(name);
			}
		}
	}
	vx_close((int)fd);
	rmdir(path);
}

/* Text of a file read one byte per call, and read whole; their lengths, or -errno. */
long read_bytewise(const char *path, char *buf, size_t size)
{
	long fd = vx_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	size_t len = 0;
	long r;
	while (len < size && (r = vx_read((int)fd, buf + len, 1)) == 1)
		len++;
	vx_close((int)fd);
	return r < 0 ? r : (long)len;
}

long read_whole(const char *path, char *buf, size_t size)
{
	long fd = vx_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	size_t len = 0;
	long r;
	while (len < size && (r = vx_read((int)fd, buf + len, size - len)) > 0)
		len += (size_t)r;
	vx_close((int)fd);
	return r < 0 ? r : (long)len;
}

bool proc_mounted()
{
	o32_statfs64 st = {};
	if (vx_syscall(__NR_statfs64, (long)"/proc", sizeof(st), (long)&st, 0, 0, 0) == 0 &&
	    (uint32_t)st.f_type == PROC_MAGIC)
		return true;
	return mount("/proc", "proc") == 0;
}

/* Whether text holds line as a whole line. */
bool has_line(const char *text, long len, const char *line)
{
	long n = (long)vx_strlen(line);
	for (long i = 0; i + n <= len; i++)
		if ((i == 0 || text[i - 1] == '\n') && !memcmp(text + i, line, (size_t)n) &&
		    (i + n == len || text[i + n] == '\n'))
			return true;
	return false;
}

} // namespace

UTEST(open_error_table)
{
	const char *D = "/tmp/vfs-open";
	clean(D);
	UT_EXPECT(dir(D) && dir("/tmp/vfs-open/d") && dir("/tmp/vfs-open/ro"));
	UT_EXPECT(touch("/tmp/vfs-open/f"));
	UT_EQ(symlink("f", "/tmp/vfs-open/lf"), 0);
	UT_EQ(symlink("nothing", "/tmp/vfs-open/dangling"), 0);
	UT_EQ(symlink("loop", "/tmp/vfs-open/loop"), 0);
	UT_EQ(mount("/tmp/vfs-open/ro", "ramfs", MS_RDONLY_), 0);
	long ffd = vx_open("/tmp/vfs-open/f", O_RDONLY, 0);
	UT_EXPECT(ffd >= 0);
	static char longname[300];
	vx_snprintf(longname, sizeof(longname), "/tmp/vfs-open/");
	for (size_t i = vx_strlen(longname); i < vx_strlen("/tmp/vfs-open/") + 256; i++)
		longname[i] = 'n';
	struct {
		const char *row;
		int dfd;
		const char *name;
		int flags;
		long want;
	} rows[] = {
		{"missing", AT_FDCWD, "/tmp/vfs-open/none", O_RDONLY, -ENOENT},
		{"missing parent", AT_FDCWD, "/tmp/vfs-open/none/x", O_RDWR | O_CREAT, -ENOENT},
		{"empty name", AT_FDCWD, "", O_RDONLY, -ENOENT},
		{"file in the middle", AT_FDCWD, "/tmp/vfs-open/f/x", O_RDONLY, -ENOTDIR},
		{"exclusive create of a file", AT_FDCWD, "/tmp/vfs-open/f", O_RDWR | O_CREAT | O_EXCL, -EEXIST},
		{"exclusive create of a link", AT_FDCWD, "/tmp/vfs-open/dangling", O_RDWR | O_CREAT | O_EXCL,
		 -EEXIST},
		{"exclusive create of a directory", AT_FDCWD, "/tmp/vfs-open/d", O_RDONLY | O_CREAT | O_EXCL, -EEXIST},
		{"directory for writing", AT_FDCWD, "/tmp/vfs-open/d", O_WRONLY, -EISDIR},
		{"directory created", AT_FDCWD, "/tmp/vfs-open/d", O_RDONLY | O_CREAT, -EISDIR},
		{"create with a trailing slash", AT_FDCWD, "/tmp/vfs-open/new/", O_RDWR | O_CREAT, -EISDIR},
		{"O_DIRECTORY on a file", AT_FDCWD, "/tmp/vfs-open/f", O_RDONLY | O_DIRECTORY, -ENOTDIR},
		{"O_DIRECTORY through a link to a file", AT_FDCWD, "/tmp/vfs-open/lf", O_RDONLY | O_DIRECTORY,
		 -ENOTDIR},
		{"O_NOFOLLOW on a link", AT_FDCWD, "/tmp/vfs-open/lf", O_RDONLY | O_NOFOLLOW, -ELOOP},
		{"link loop", AT_FDCWD, "/tmp/vfs-open/loop", O_RDONLY, -ELOOP},
		{"dangling link", AT_FDCWD, "/tmp/vfs-open/dangling", O_RDONLY, -ENOENT},
		{"256-byte name", AT_FDCWD, longname, O_RDWR | O_CREAT, -ENAMETOOLONG},
		{"create on a read-only mount", AT_FDCWD, "/tmp/vfs-open/ro/x", O_RDWR | O_CREAT, -EROFS},
		{"directory on a read-only mount for writing", AT_FDCWD, "/tmp/vfs-open/ro", O_RDONLY | O_TRUNC,
		 -EISDIR},
		{"closed descriptor", 77, "f", O_RDONLY, -EBADF},
		{"relative to a file", (int)ffd, "x", O_RDONLY, -ENOTDIR},
		{"name unmapped", AT_FDCWD, (const char *)16, O_RDONLY, -EFAULT},
		{"name at a kernel address", AT_FDCWD, (const char *)0x80001000, O_RDONLY, -EFAULT},
	};
	for (auto &r : rows) {
		long got = vx_syscall(__NR_openat, r.dfd, (long)r.name, r.flags, 0644, 0, 0);
		if (got >= 0)
			vx_close((int)got);
		UT_EQ_ROW(r.row, got, r.want);
	}
	/* What does open: a create through a dangling link makes its target; a name relative to a directory. */
	long fd = vx_open("/tmp/vfs-open/dangling", O_RDWR | O_CREAT, 0600);
	UT_EXPECT(fd >= 0);
	vx_close((int)fd);
	o32_stat64 st = {};
	UT_EQ(lstat64("/tmp/vfs-open/nothing", &st), 0);
	UT_EQ(st.st_mode, 0100600u);
	long dfd = vx_open("/tmp/vfs-open", O_RDONLY | O_DIRECTORY, 0);
	UT_EXPECT(dfd >= 0);
	fd = vx_syscall(__NR_openat, dfd, (long)"f", O_RDONLY, 0, 0, 0);
	UT_EXPECT(fd >= 0);
	vx_close((int)fd);
	vx_close((int)dfd);
	/* Changes through a descriptor take write access to its mount: refused on the read-only one. */
	UT_EQ(vx_syscall(__NR_fchown, ffd, 0, 0, 0, 0, 0), 0);
	long rofd = vx_open("/tmp/vfs-open/ro", O_RDONLY | O_DIRECTORY, 0);
	UT_EXPECT(rofd >= 0);
	UT_EQ(vx_syscall(__NR_fchown, rofd, 0, 0, 0, 0, 0), -EROFS);
	vx_close((int)rofd);
	vx_close((int)ffd);
	UT_EQ(umount("/tmp/vfs-open/ro"), 0);
	clean(D);
}

UTEST(rename_traps_and_flags)
{
	const char *D = "/tmp/vfs-ren";
	clean(D);
	UT_EXPECT(dir(D) && dir("/tmp/vfs-ren/a") && dir("/tmp/vfs-ren/a/b") && dir("/tmp/vfs-ren/full") &&
		  dir("/tmp/vfs-ren/empty") && dir("/tmp/vfs-ren/m"));
	UT_EXPECT(touch("/tmp/vfs-ren/full/x") && touch("/tmp/vfs-ren/f") && touch("/tmp/vfs-ren/g"));
	UT_EQ(mount("/tmp/vfs-ren/m", "ramfs"), 0);
	UT_EXPECT(touch("/tmp/vfs-ren/m/inm") && touch("/tmp/vfs-ren/m/inm2"));
	struct {
		const char *row;
		const char *from, *to;
		unsigned flags;
		long want;
	} rows[] = {
		{"into its own subtree", "/tmp/vfs-ren/a", "/tmp/vfs-ren/a/b/c", 0, -EINVAL},
		{"onto itself below", "/tmp/vfs-ren/a", "/tmp/vfs-ren/a/b", 0, -EINVAL},
		{"onto its ancestor", "/tmp/vfs-ren/a/b", "/tmp/vfs-ren/a", 0, -ENOTEMPTY},
		{"directory onto a full one", "/tmp/vfs-ren/a", "/tmp/vfs-ren/full", 0, -ENOTEMPTY},
		{"directory onto a file", "/tmp/vfs-ren/empty", "/tmp/vfs-ren/f", 0, -ENOTDIR},
		{"file onto a directory", "/tmp/vfs-ren/f", "/tmp/vfs-ren/empty", 0, -EISDIR},
		{"file with a trailing slash", "/tmp/vfs-ren/f/", "/tmp/vfs-ren/h", 0, -ENOTDIR},
		{"file to a trailing slash", "/tmp/vfs-ren/f", "/tmp/vfs-ren/h/", 0, -ENOTDIR},
		{"missing source", "/tmp/vfs-ren/none", "/tmp/vfs-ren/h", 0, -ENOENT},
		{"last component dot", "/tmp/vfs-ren/a/.", "/tmp/vfs-ren/h", 0, -EBUSY},
		{"last component dot-dot", "/tmp/vfs-ren/a/b/..", "/tmp/vfs-ren/h", 0, -EBUSY},
		{"target dot-dot", "/tmp/vfs-ren/f", "/tmp/vfs-ren/a/..", 0, -EBUSY},
		{"across mounts", "/tmp/vfs-ren/f", "/tmp/vfs-ren/m/f", 0, -EXDEV},
		{"a mount point", "/tmp/vfs-ren/m", "/tmp/vfs-ren/mm", 0, -EBUSY},
		{"no-replace onto a file", "/tmp/vfs-ren/f", "/tmp/vfs-ren/g", RENAME_NOREPLACE_, -EEXIST},
		{"exchange with a missing name", "/tmp/vfs-ren/f", "/tmp/vfs-ren/none", RENAME_EXCHANGE_, -ENOENT},
		{"exchange and no-replace", "/tmp/vfs-ren/f", "/tmp/vfs-ren/g", RENAME_EXCHANGE_ | RENAME_NOREPLACE_,
		 -EINVAL},
		{"exchange and whiteout", "/tmp/vfs-ren/f", "/tmp/vfs-ren/g", RENAME_EXCHANGE_ | RENAME_WHITEOUT_,
		 -EINVAL},
		{"unknown flag", "/tmp/vfs-ren/f", "/tmp/vfs-ren/g", 8, -EINVAL},
		/* ramfs has no flagged rename: it refuses one it cannot honour. */
		{"no-replace on ramfs", "/tmp/vfs-ren/m/inm", "/tmp/vfs-ren/m/new", RENAME_NOREPLACE_, -EINVAL},
		{"exchange on ramfs", "/tmp/vfs-ren/m/inm", "/tmp/vfs-ren/m/inm2", RENAME_EXCHANGE_, -EINVAL},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, rename2(r.from, r.to, r.flags), r.want);

	/* What renames do: a file replaces another, a directory an empty one, a name onto itself is kept. */
	o32_stat64 a = {}, b = {};
	UT_EQ(stat64("/tmp/vfs-ren/f", &a), 0);
	UT_EQ(rename("/tmp/vfs-ren/f", "/tmp/vfs-ren/f"), 0);
	UT_EQ(rename("/tmp/vfs-ren/f", "/tmp/vfs-ren/g"), 0);
	UT_EQ(stat64("/tmp/vfs-ren/g", &b), 0);
	UT_EQ(b.st_ino_lo, a.st_ino_lo);
	UT_EQ(stat64("/tmp/vfs-ren/f", &b), -ENOENT);
	UT_EQ(rename("/tmp/vfs-ren/a", "/tmp/vfs-ren/empty"), 0);
	UT_EQ(stat64("/tmp/vfs-ren/empty/b", &b), 0);
	UT_EQ(rename("/tmp/vfs-ren/empty/", "/tmp/vfs-ren/a/"), 0);
	UT_EQ(rename2("/tmp/vfs-ren/g", "/tmp/vfs-ren/h", RENAME_NOREPLACE_), 0);
	UT_EQ(stat64("/tmp/vfs-ren/h", &b), 0);
	UT_EQ(b.st_ino_lo, a.st_ino_lo);
	UT_EQ(umount("/tmp/vfs-ren/m"), 0);
	clean(D);
}

UTEST(walk_table)
{
	const char *D = "/tmp/vfs-walk";
	clean(D);
	UT_EXPECT(dir(D) && dir("/tmp/vfs-walk/d") && dir("/tmp/vfs-walk/d/sub") && dir("/tmp/vfs-walk/m"));
	UT_EXPECT(touch("/tmp/vfs-walk/d/f"));
	UT_EQ(mount("/tmp/vfs-walk/m", "ramfs"), 0);
	UT_EXPECT(touch("/tmp/vfs-walk/m/inm"));
	UT_EQ(symlink("inm", "/tmp/vfs-walk/m/lnk"), 0);
	UT_EQ(symlink("d", "/tmp/vfs-walk/ld"), 0);
	UT_EQ(symlink("d/f", "/tmp/vfs-walk/lf"), 0);
	UT_EQ(symlink("/tmp/vfs-walk/d/f", "/tmp/vfs-walk/abs"), 0);
	UT_EQ(symlink("../m", "/tmp/vfs-walk/d/tom"), 0);
	UT_EQ(symlink("nothing", "/tmp/vfs-walk/dangling"), 0);
	UT_EQ(symlink("loop", "/tmp/vfs-walk/loop"), 0);
	/* c0 -> c1 -> ... -> c40 -> d/f: 41 links from c0, 40 from c1. */
	char name[64], target[64];
	for (int i = 0; i <= 40; i++) {
		vx_snprintf(name, sizeof(name), "/tmp/vfs-walk/c%d", i);
		if (i == 40)
			vx_snprintf(target, sizeof(target), "d/f");
		else
			vx_snprintf(target, sizeof(target), "c%d", i + 1);
		UT_EQ_ROW("chain", symlink(target, name), 0);
	}
	o32_stat64 f = {}, sub = {}, inm = {}, m = {};
	UT_EQ(stat64("/tmp/vfs-walk/d/f", &f), 0);
	UT_EQ(stat64("/tmp/vfs-walk/d/sub", &sub), 0);
	UT_EQ(stat64("/tmp/vfs-walk/m/inm", &inm), 0);
	UT_EQ(stat64("/tmp/vfs-walk/m", &m), 0);
	struct {
		const char *row;
		const char *name;
		bool nofollow;
		long want;
		const o32_stat64 *is;
	} rows[] = {
		{"plain", "/tmp/vfs-walk/d/f", false, 0, &f},
		{"repeated slashes and dots", "//tmp///vfs-walk/./d/./sub/../f", false, 0, &f},
		{"dot-dot of the root", "/../../tmp/vfs-walk/d/f", false, 0, &f},
		{"directory with a trailing slash", "/tmp/vfs-walk/d/sub/", false, 0, &sub},
		{"file with a trailing slash", "/tmp/vfs-walk/d/f/", false, -ENOTDIR, nullptr},
		{"file then dot", "/tmp/vfs-walk/d/f/.", false, -ENOTDIR, nullptr},
		{"file then dot-dot", "/tmp/vfs-walk/d/f/..", false, -ENOTDIR, nullptr},
		{"missing then dot-dot", "/tmp/vfs-walk/none/../d/f", false, -ENOENT, nullptr},
		{"link to a directory in the middle", "/tmp/vfs-walk/ld/sub", false, 0, &sub},
		{"lstat of a link to a directory, trailing slash", "/tmp/vfs-walk/ld/", true, 0, nullptr},
		{"relative link", "/tmp/vfs-walk/lf", false, 0, &f},
		{"absolute link", "/tmp/vfs-walk/abs", false, 0, &f},
		{"link to a file with a trailing slash", "/tmp/vfs-walk/lf/", false, -ENOTDIR, nullptr},
		{"link through dot-dot to a mount point", "/tmp/vfs-walk/d/tom/inm", false, 0, &inm},
		{"dot-dot out of a mount", "/tmp/vfs-walk/m/../d/f", false, 0, &f},
		{"the mount point itself", "/tmp/vfs-walk/d/tom", false, 0, &m},
		{"link on the mounted ramfs", "/tmp/vfs-walk/d/tom/lnk", false, 0, &inm},
		{"dangling link followed", "/tmp/vfs-walk/dangling", false, -ENOENT, nullptr},
		{"dangling link itself", "/tmp/vfs-walk/dangling", true, 0, nullptr},
		{"dangling link in the middle", "/tmp/vfs-walk/dangling/x", true, -ENOENT, nullptr},
		{"link loop", "/tmp/vfs-walk/loop", false, -ELOOP, nullptr},
		{"link loop in the middle", "/tmp/vfs-walk/loop/x", true, -ELOOP, nullptr},
		{"40 links", "/tmp/vfs-walk/c1", false, 0, &f},
		{"41 links", "/tmp/vfs-walk/c0", false, -ELOOP, nullptr},
		{"empty name", "", false, -ENOENT, nullptr},
	};
	for (auto &r : rows) {
		o32_stat64 st = {};
		long got = r.nofollow ? lstat64(r.name, &st) : stat64(r.name, &st);
		UT_EQ_ROW(r.row, got, r.want);
		if (!got && r.is) {
			UT_EQ_ROW(r.row, st.st_ino_lo, r.is->st_ino_lo);
			UT_EQ_ROW(r.row, st.st_dev, r.is->st_dev);
		}
	}
	char text[8] = {};
	UT_EQ(vx_syscall(__NR_readlink, (long)"/tmp/vfs-walk/m/lnk", (long)text, sizeof(text), 0, 0, 0), 3);
	UT_EXPECT(!memcmp(text, "inm", 3));
	/* ld/ asks for a directory: lstat follows the link. */
	o32_stat64 st = {};
	UT_EQ(lstat64("/tmp/vfs-walk/ld/", &st), 0);
	UT_EQ(st.st_mode & 0170000u, 0040000u);

	/* Name lengths: a 255-byte component is looked up, 256 is refused; a path of 4095 characters walks, 4096 is refused. */
	static char path[4200];
	struct {
		const char *row;
		size_t component, total;
		long want;
	} lengths[] = {
		{"255-byte component", 255, 0, -ENOENT},
		{"256-byte component", 256, 0, -ENAMETOOLONG},
		{"4095-character path", 0, 4095, 0},
		{"4096-character path", 0, 4096, -ENAMETOOLONG},
	};
	for (auto &l : lengths) {
		size_t n;
		if (l.component) {
			n = (size_t)vx_snprintf(path, sizeof(path), "/tmp/vfs-walk/");
			for (size_t i = 0; i < l.component; i++)
				path[n++] = 'x';
		} else {
			/* "/tmp/vfs-walk/d" then "/." repeated and "/f", padded with slashes to the length. */
			n = (size_t)vx_snprintf(path, sizeof(path), "/tmp/vfs-walk/d");
			while (n + 2 + 2 <= l.total) {
				path[n++] = '/';
				path[n++] = '.';
			}
			while (n + 2 < l.total)
				path[n++] = '/';
			path[n++] = '/';
			path[n++] = 'f';
		}
		path[n] = 0;
		if (l.total)
			UT_EQ_ROW(l.row, n, l.total);
		o32_stat64 s = {};
		long got = stat64(path, &s);
		UT_EQ_ROW(l.row, got, l.want);
		if (!got)
			UT_EQ_ROW(l.row, s.st_ino_lo, f.st_ino_lo);
	}
	UT_EQ(umount("/tmp/vfs-walk/m"), 0);
	clean(D);
}

UTEST(stat_records_and_overflow)
{
	const char *D = "/tmp/vfs-stat";
	clean(D);
	UT_EXPECT(dir(D));
	long fd = vx_open("/tmp/vfs-stat/big", O_RDWR | O_CREAT, 0640);
	UT_EXPECT(fd >= 0);
	UT_EQ(vx_write((int)fd, "0123456789", 10), 10);
	o32_stat old = {};
	o32_stat64 st = {};
	UT_EQ(newstat("/tmp/vfs-stat/big", &old), 0);
	UT_EQ(stat64("/tmp/vfs-stat/big", &st), 0);
	UT_EQ(old.st_size, 10);
	UT_EQ(st.st_size_lo, 10u);
	UT_EQ(st.st_mode, 0100640u);
	UT_EQ(old.st_mode, 0100640u);
	UT_EQ(st.st_nlink, 1u);
	UT_EQ(st.st_ino_lo, old.st_ino);
	UT_EQ(st.st_blksize, 4096u);

	/* A size beyond 31 bits: stat refuses, stat64 and fstat64 carry it. */
	UT_EQ(vx_syscall(__NR_ftruncate64, fd, 0, 0, 1, 0, 0), 0);	/* 4 GiB */
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"stat of a 4 GiB file", newstat("/tmp/vfs-stat/big", &old), -EOVERFLOW},
		{"fstat of a 4 GiB file", sys2(__NR_newfstat, fd, (long)&old), -EOVERFLOW},
		{"lstat of a 4 GiB file", sys2(__NR_newlstat, (long)"/tmp/vfs-stat/big", (long)&old), -EOVERFLOW},
		{"stat64 of a 4 GiB file", stat64("/tmp/vfs-stat/big", &st), 0},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	UT_EQ(st.st_size_lo, 0u);
	UT_EQ(st.st_size_hi, 1u);
	o32_stat64 fst = {};
	UT_EQ(sys2(__NR_fstat64, fd, (long)&fst), 0);
	UT_EQ(fst.st_size_hi, 1u);
	UT_EQ(vx_syscall(__NR_ftruncate64, fd, 0, 0x7fffffff, 0, 0, 0), 0);
	UT_EQ(newstat("/tmp/vfs-stat/big", &old), 0);
	UT_EQ(old.st_size, 0x7fffffff);
	UT_EQ(vx_syscall(__NR_ftruncate64, fd, 0, (long)0x80000000u, 0, 0, 0), 0);
	UT_EQ(newstat("/tmp/vfs-stat/big", &old), -EOVERFLOW);
	vx_close((int)fd);

	/* A device whose major does not fit the old record's byte. */
	UT_EQ(vx_syscall(__NR_mknod, (long)"/tmp/vfs-stat/wide", 020600, (300 << 8) | 7, 0, 0, 0), 0);
	UT_EQ(vx_syscall(__NR_mknod, (long)"/tmp/vfs-stat/narrow", 020600, (200 << 8) | 7, 0, 0, 0), 0);
	UT_EQ(newstat("/tmp/vfs-stat/wide", &old), -EOVERFLOW);
	UT_EQ(stat64("/tmp/vfs-stat/wide", &st), 0);
	UT_EQ(st.st_rdev, (300u << 8) | 7);
	UT_EQ(st.st_mode, 020600u);
	UT_EQ(newstat("/tmp/vfs-stat/narrow", &old), 0);
	UT_EQ(old.st_rdev, (200u << 8) | 7);

	/* A link: lstat sees the link and its length, stat the target. */
	UT_EQ(symlink("big", "/tmp/vfs-stat/l"), 0);
	UT_EQ(lstat64("/tmp/vfs-stat/l", &st), 0);
	UT_EQ(st.st_mode & 0170000u, 0120000u);
	UT_EQ(st.st_size_lo, 3u);
	UT_EQ(vx_syscall(__NR_fstatat64, AT_FDCWD, (long)"/tmp/vfs-stat/l", (long)&st, 0, 0, 0), 0);
	UT_EQ(st.st_mode, 0100640u);
	UT_EQ(vx_syscall(__NR_fstatat64, AT_FDCWD, (long)"/tmp/vfs-stat/l", (long)&st, AT_SYMLINK_NOFOLLOW, 0, 0),
	      0);
	UT_EQ(st.st_mode & 0170000u, 0120000u);
	UT_EQ(vx_syscall(__NR_fstatat64, AT_FDCWD, (long)"/tmp/vfs-stat/l", (long)&st, 0x8000, 0, 0), -EINVAL);
	UT_EQ(stat64("/tmp/vfs-stat/big", (o32_stat64 *)16), -EFAULT);
	UT_EQ(sys2(__NR_fstat64, 77, (long)&st), -EBADF);
	char text[8] = {};
	UT_EQ(vx_syscall(__NR_readlink, (long)"/tmp/vfs-stat/l", (long)text, sizeof(text), 0, 0, 0), 3);
	UT_EXPECT(!memcmp(text, "big", 3));
	UT_EQ(vx_syscall(__NR_readlink, (long)"/tmp/vfs-stat/l", (long)text, 2, 0, 0, 0), 2);
	UT_EQ(vx_syscall(__NR_readlink, (long)"/tmp/vfs-stat/big", (long)text, sizeof(text), 0, 0, 0), -EINVAL);
	UT_EQ(vx_syscall(__NR_readlink, (long)"/tmp/vfs-stat/l", (long)text, 0, 0, 0, 0), -EINVAL);
	clean(D);
}

UTEST(statfs_of_ramfs_tmpfs_and_proc)
{
	const char *D = "/tmp/vfs-statfs";
	clean(D);
	UT_EXPECT(dir(D) && dir("/tmp/vfs-statfs/r") && dir("/tmp/vfs-statfs/t"));
	UT_EQ(mount("/tmp/vfs-statfs/r", "ramfs", MS_RDONLY_), 0);
	UT_EQ(mount("/tmp/vfs-statfs/t", "tmpfs"), 0);
	UT_EXPECT(proc_mounted());
	struct {
		const char *row;
		const char *path;
		uint32_t type;
		int32_t flags;
	} rows[] = {
		{"ramfs", "/tmp/vfs-statfs/r", RAMFS_MAGIC, ST_RDONLY},
		{"tmpfs", "/tmp/vfs-statfs/t", TMPFS_MAGIC, 0},
		{"proc", "/proc", PROC_MAGIC, 0},
	};
	for (auto &r : rows) {
		o32_statfs st;
		o32_statfs64 st64;
		memset(&st, 0xee, sizeof(st));
		memset(&st64, 0xee, sizeof(st64));
		UT_EQ_ROW(r.row, vx_syscall(__NR_statfs, (long)r.path, (long)&st, 0, 0, 0, 0), 0);
		UT_EQ_ROW(r.row, vx_syscall(__NR_statfs64, (long)r.path, sizeof(st64), (long)&st64, 0, 0, 0), 0);
		UT_EQ_ROW(r.row, (uint32_t)st.f_type, r.type);
		UT_EQ_ROW(r.row, (uint32_t)st64.f_type, r.type);
		UT_EQ_ROW(r.row, st.f_bsize, 4096);
		UT_EQ_ROW(r.row, st64.f_bsize, 4096);
		UT_EQ_ROW(r.row, st.f_namelen, 255);
		UT_EQ_ROW(r.row, st64.f_namelen, 255);
		/* The mount's flags show beside the valid bit. */
		UT_EQ_ROW(r.row, st.f_flags & (ST_RDONLY | ST_NOSUID | ST_NODEV | ST_NOEXEC), r.flags);
		UT_EQ_ROW(r.row, st64.f_flags, st.f_flags);
		bool zero = true;
		for (int s : st.f_spare)
			zero &= s == 0;
		for (int s : st64.f_spare)
			zero &= s == 0;
		UT_EXPECT(zero);
		UT_EQ_ROW(r.row, st64.f_pad1, 0u);
	}
	o32_statfs st = {};
	o32_statfs64 st64 = {};
	long fd = vx_open("/tmp/vfs-statfs/t", O_RDONLY | O_DIRECTORY, 0);
	UT_EXPECT(fd >= 0);
	UT_EQ(sys2(__NR_fstatfs, fd, (long)&st), 0);
	UT_EQ((uint32_t)st.f_type, TMPFS_MAGIC);
	UT_EQ(vx_syscall(__NR_fstatfs64, fd, sizeof(st64), (long)&st64, 0, 0, 0), 0);
	UT_EQ((uint32_t)st64.f_type, TMPFS_MAGIC);
	struct {
		const char *row;
		long got, want;
	} errs[] = {
		{"statfs64 with a short size", vx_syscall(__NR_statfs64, (long)"/proc", 88, (long)&st64, 0, 0, 0), -EINVAL},
		{"fstatfs64 with a long size", vx_syscall(__NR_fstatfs64, fd, 100, (long)&st64, 0, 0, 0), -EINVAL},
		{"missing name", sys2(__NR_statfs, (long)"/tmp/vfs-statfs/none", (long)&st), -ENOENT},
		{"record unmapped", sys2(__NR_statfs, (long)"/proc", 16), -EFAULT},
		{"closed descriptor", sys2(__NR_fstatfs, 77, (long)&st), -EBADF},
	};
	for (auto &e : errs)
		UT_EQ_ROW(e.row, e.got, e.want);
	vx_close((int)fd);
	UT_EQ(umount("/tmp/vfs-statfs/r"), 0);
	UT_EQ(umount("/tmp/vfs-statfs/t"), 0);
	clean(D);
}

UTEST(sync_calls)
{
	const char *D = "/tmp/vfs-sync";
	clean(D);
	UT_EXPECT(dir(D));
	long fd = vx_open("/tmp/vfs-sync/f", O_RDWR | O_CREAT, 0644);
	UT_EXPECT(fd >= 0);
	UT_EQ(vx_write((int)fd, "data", 4), 4);
	int p[2] = {-1, -1};
	UT_EQ(vx_pipe2(p, 0), 0);
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"sync", vx_syscall(__NR_sync, 0, 0, 0, 0, 0, 0), 0},
		{"syncfs", sys2(__NR_syncfs, fd, 0), 0},
		{"fsync", sys2(__NR_fsync, fd, 0), 0},
		{"fdatasync", sys2(__NR_fdatasync, fd, 0), 0},
		{"syncfs of a pipe", sys2(__NR_syncfs, p[0], 0), 0},
		{"fsync of a pipe", sys2(__NR_fsync, p[0], 0), -EINVAL},
		{"syncfs of a closed descriptor", sys2(__NR_syncfs, 77, 0), -EBADF},
		{"fsync of a closed descriptor", sys2(__NR_fsync, 77, 0), -EBADF},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	/* What was written is still there. */
	char back[4] = {};
	UT_EQ(vx_pread((int)fd, back, 4, 0), 4);
	UT_EXPECT(!memcmp(back, "data", 4));
	vx_close(p[0]);
	vx_close(p[1]);
	vx_close((int)fd);
	clean(D);
}

namespace {

int unreachable_cwd(void *)
{
	/* In a child: the parent's root stays. */
	if (chdir("/tmp/vfs-cwd/out"))
		return 1;
	if (sys2(__NR_chroot, (long)"/tmp/vfs-cwd/jail", 0))
		return 2;
	char buf[64] = {};
	long n = sys2(__NR_getcwd, (long)buf, sizeof(buf));
	const char want[] = "(unreachable)/tmp/vfs-cwd/out";
	if (n != (long)sizeof(want) || memcmp(buf, want, sizeof(want)))
		return 3;
	return 0;
}

} // namespace

UTEST(getcwd_lengths_and_unreachable)
{
	const char *D = "/tmp/vfs-cwd";
	clean(D);
	UT_EXPECT(dir(D) && dir("/tmp/vfs-cwd/out") && dir("/tmp/vfs-cwd/jail"));
	char old[256] = {};
	long oldn = sys2(__NR_getcwd, (long)old, sizeof(old));
	UT_EXPECT(oldn > 0);
	UT_EQ(chdir("/tmp/vfs-cwd/out"), 0);
	char buf[64] = {};
	const char want[] = "/tmp/vfs-cwd/out";
	struct {
		const char *row;
		unsigned long size;
		long want;
	} rows[] = {
		{"exact size", sizeof(want), (long)sizeof(want)},
		{"one short", sizeof(want) - 1, -ERANGE},
		{"size 0", 0, -ERANGE},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, sys2(__NR_getcwd, (long)buf, (long)r.size), r.want);
	UT_EXPECT(!memcmp(buf, want, sizeof(want)));
	UT_EQ(sys2(__NR_getcwd, 16, 64), -EFAULT);
	int status = ut_in_child(unreachable_cwd, nullptr, 5000);
	UT_EQ(status, 0);
	/* A removed working directory has no name. */
	UT_EQ(rmdir("/tmp/vfs-cwd/out"), 0);
	UT_EQ(sys2(__NR_getcwd, (long)buf, sizeof(buf)), -ENOENT);
	UT_EQ(chdir(oldn > 0 ? old : "/"), 0);
	clean(D);
}

namespace {

struct entry {
	int64_t off;
	char name[16];
};

/* One getdents64 call's records into out; their number, or -errno. */
long list_once(int fd, size_t bufsize, entry *out, int max)
{
	static char buf[4096];
	long n = vx_getdents64(fd, buf, bufsize);
	if (n < 0)
		return n;
	int count = 0;
	for (long off = 0; off < n && count < max;) {
		uint16_t reclen;
		memcpy(&reclen, buf + off + 16, 2);
		memcpy(&out[count].off, buf + off + 8, 8);
		size_t len = vx_strlen(buf + off + 19);
		if (len >= sizeof(out[count].name))
			len = sizeof(out[count].name) - 1;
		memcpy(out[count].name, buf + off + 19, len);
		out[count].name[len] = 0;
		count++;
		off += reclen;
	}
	return count;
}

} // namespace

UTEST(getdents_resumes_from_a_saved_offset)
{
	const char *D = "/tmp/vfs-dents";
	clean(D);
	UT_EXPECT(dir(D));
	constexpr int N = 30;
	char name[40];
	for (int i = 0; i < N; i++) {
		vx_snprintf(name, sizeof(name), "/tmp/vfs-dents/e%02d", i);
		UT_EXPECT(touch(name));
	}
	long fd = vx_open(D, O_RDONLY | O_DIRECTORY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	int f = (int)fd;
	/* The whole listing with room for one record per call. */
	static entry all[N + 8];
	int total = 0;
	long got = -1;
	while (total < N + 8 && (got = list_once(f, 40, &all[total], 1)) > 0)
		total += (int)got;
	UT_EQ(got, 0);
	UT_EQ(total, N + 2);
	bool seen[N] = {};
	int dots = 0;
	for (int i = 0; i < total; i++) {
		if (!vx_strcmp(all[i].name, ".") || !vx_strcmp(all[i].name, "..")) {
			dots++;
			continue;
		}
		int k = (all[i].name[1] - '0') * 10 + (all[i].name[2] - '0');
		UT_EXPECT(k >= 0 && k < N && !seen[k]);
		if (k >= 0 && k < N)
			seen[k] = true;
	}
	UT_EQ(dots, 2);
	/* A buffer too small for one record is refused; one for many fills as many as fit. */
	UT_EQ(vx_lseek(f, 0, SEEK_SET), 0);
	char tiny[8];
	UT_EQ(vx_getdents64(f, tiny, sizeof(tiny)), -EINVAL);
	entry some[N + 8];
	UT_EQ(list_once(f, 4096, some, N + 8), N + 2);
	UT_EQ(list_once(f, 4096, some, N + 8), 0);
	/* Resumption: seeking to each record's offset continues with the next record. */
	static constexpr int resume_at[] = {0, 1, 2, 10, N - 1, N};
	for (int i : resume_at) {
		UT_EQ_ROW("seek", vx_lseek(f, (off_t)all[i].off, SEEK_SET), (long)all[i].off);
		entry next;
		UT_EQ_ROW("resume", list_once(f, 40, &next, 1), 1);
		UT_EXPECT(!vx_strcmp(next.name, all[i + 1].name));
	}
	UT_EQ(vx_lseek(f, (off_t)all[N + 1].off, SEEK_SET), (long)all[N + 1].off);
	entry none;
	UT_EQ(list_once(f, 40, &none, 1), 0);
	/* A name removed during the listing is not shown again; the rest still are. */
	UT_EQ(vx_lseek(f, (off_t)all[5].off, SEEK_SET), (long)all[5].off);
	vx_snprintf(name, sizeof(name), "%s/%s", D, all[6].name);
	UT_EQ(vx_unlink(name), 0);
	entry after;
	UT_EQ(list_once(f, 40, &after, 1), 1);
	UT_EXPECT(!vx_strcmp(after.name, all[7].name));
	UT_EQ(vx_getdents64(f, (void *)16, 4096), -EFAULT);

	/* One record per call while children are added: each name that was there shows once, none twice. */
	UT_EQ(vx_lseek(f, 0, SEEK_SET), 0);
	static entry seen_list[3 * N];
	int count = 0;
	int added = 0;
	while (count < 3 * N && (got = list_once(f, 40, &seen_list[count], 1)) > 0) {
		count++;
		if (count % 3 == 0 && added < N) {
			vx_snprintf(name, sizeof(name), "/tmp/vfs-dents/n%02d", added++);
			UT_EXPECT(touch(name));
		}
	}
	UT_EQ(got, 0);
	int originals = 0, dups = 0;
	for (int i = 0; i < count; i++) {
		for (int j = 0; j < i; j++)
			dups += !vx_strcmp(seen_list[i].name, seen_list[j].name);
		originals += seen_list[i].name[0] == 'e';
	}
	UT_EQ(dups, 0);
	UT_EQ(originals, N - 1);	/* e.. less the one removed above */
	vx_close(f);
	/* A listing of a file is refused. */
	long ff = vx_open("/tmp/vfs-dents/e00", O_RDONLY, 0);
	UT_EQ(vx_getdents64((int)ff, tiny, 4096), -ENOTDIR);
	vx_close((int)ff);
	clean(D);
}

UTEST(proc_text_read_one_byte_at_a_time)
{
	UT_EXPECT(proc_mounted());
	static char one[8192], whole[8192];
	static const char *const files[] = {"/proc/filesystems", "/proc/devices", "/proc/version", "/proc/cmdline"};
	for (const char *path : files) {
		long a = read_bytewise(path, one, sizeof(one));
		long b = read_whole(path, whole, sizeof(whole));
		UT_EQ_ROW(path, a > 0, 1);
		UT_EQ_ROW(path, a, b);
		UT_EXPECT(a == b && !memcmp(one, whole, (size_t)a));
	}
	long n = read_bytewise("/proc/filesystems", one, sizeof(one));
	UT_EXPECT(has_line(one, n, "nodev\tramfs"));
	UT_EXPECT(has_line(one, n, "nodev\ttmpfs"));
	UT_EXPECT(has_line(one, n, "nodev\tproc"));
	n = read_bytewise("/proc/devices", one, sizeof(one));
	UT_EXPECT(n > 19 && !memcmp(one, "Character devices:\n", 19));
	UT_EXPECT(has_line(one, n, "  1 mem"));
	UT_EXPECT(has_line(one, n, "  5 /dev/tty"));
	/* A seek into the text reads the same bytes as the whole read from there. */
	UT_EQ(read_whole("/proc/devices", whole, sizeof(whole)), n);
	long fd = vx_open("/proc/devices", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	char part[16] = {};
	UT_EQ(vx_lseek((int)fd, 19, SEEK_SET), 19);
	UT_EQ(vx_read((int)fd, part, 8), 8);
	UT_EXPECT(!memcmp(part, whole + 19, 8));
	UT_EQ(vx_lseek((int)fd, -1, SEEK_SET), -EINVAL);
	UT_EQ(vx_write((int)fd, "x", 1), -EBADF);
	vx_close((int)fd);
}

/*
 * One transfer moves at most 0x7ffff000 bytes, however many are asked
 * for: /dev/null takes them without touching the (unmapped) buffer, so
 * only the length checks decide.
 */
UTEST(transfers_are_capped_below_two_gib)
{
	long fd = vx_open("/dev/null", O_WRONLY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	struct iovec two[2] = {{(void *)0x10, 0x7ffff000}, {(void *)0x10, 0x100}};
	struct iovec over[1] = {{(void *)0x10, 0x80000000u}};
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"write of 0x7fffffe0", vx_write((int)fd, (const void *)0x10, 0x7fffffe0), 0x7ffff000},
		{"write of 0x7ffff000", vx_write((int)fd, (const void *)0x10, 0x7ffff000), 0x7ffff000},
		{"write of 0x1000", vx_write((int)fd, (const void *)0x10, 0x1000), 0x1000},
		{"write reaching kernel addresses", vx_write((int)fd, (const void *)0x10, 0x80000000u), -EFAULT},
		{"pwrite of 0x7fffffe0", vx_pwrite((int)fd, (const void *)0x10, 0x7fffffe0, 0), 0x7ffff000},
		{"writev over the cap", vx_writev((int)fd, two, 2), 0x7ffff000},
		{"writev with a negative length", vx_writev((int)fd, over, 1), -EINVAL},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	vx_close((int)fd);
}

namespace {

/* In a child: a file-size limit of 10 bytes; arg says whether SIGXFSZ is ignored. */
int limited_writes(void *arg)
{
	bool ignore = arg != nullptr;
	struct user_rlimit lim = {10, 10};
	if (vx_syscall(__NR_setrlimit, RLIMIT_FSIZE, (long)&lim, 0, 0, 0, 0))
		return 1;
	if (ignore)
		vx_signal(SIGXFSZ, SIG_IGN, 0);
	long fd = vx_open("/tmp/vfs-fsize/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return 2;
	/* Up to the limit the write is cut short; at the limit it is refused with the signal. */
	if (vx_write((int)fd, "0123456789abcdefghij", 20) != 10)
		return 3;
	if (vx_write((int)fd, "x", 1) != -EFBIG)
		return 4;
	if (vx_pwrite((int)fd, "x", 1, 4) != 1)
		return 5;
	if (vx_syscall(__NR_ftruncate64, fd, 0, 11, 0, 0, 0) != -EFBIG)
		return 6;
	if (vx_syscall(__NR_ftruncate64, fd, 0, 5, 0, 0, 0) != 0)
		return 7;
	return 0;
}

} // namespace

UTEST(file_size_limit_cuts_writes_and_signals)
{
	const char *D = "/tmp/vfs-fsize";
	clean(D);
	UT_EXPECT(dir(D));
	/* With the signal ignored every step answers; with its default action the first refusal ends the child. */
	UT_EQ(ut_in_child(limited_writes, (void *)1, 5000), 0);
	int status = ut_in_child(limited_writes, nullptr, 5000);
	UT_EXPECT(WIFSIGNALED(status));
	UT_EQ(WTERMSIG(status), SIGXFSZ);
	o32_stat64 st = {};
	UT_EQ(stat64("/tmp/vfs-fsize/f", &st), 0);
	UT_EQ(st.st_size_lo, 10u);
	clean(D);
}

namespace {

long write_text(const char *path, const char *text)
{
	long fd = vx_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long r = vx_write((int)fd, text, vx_strlen(text));
	vx_close((int)fd);
	return r;
}

/* The value's text, NUL terminated; true if it equals want. */
bool reads(const char *path, const char *want)
{
	char buf[32] = {};
	long n = read_whole(path, buf, sizeof(buf) - 1);
	return n == (long)vx_strlen(want) && !memcmp(buf, want, (size_t)n);
}

} // namespace

UTEST(protected_symlinks_and_cache_pressure_settings)
{
	UT_EXPECT(proc_mounted());
	const char *PS = "/proc/sys/fs/protected_symlinks", *VP = "/proc/sys/vm/vfs_cache_pressure";
	o32_stat64 st = {};
	UT_EQ(stat64(PS, &st), 0);
	UT_EQ(st.st_mode & 0777u, 0600u);
	UT_EQ(stat64(VP, &st), 0);
	UT_EQ(st.st_mode & 0777u, 0644u);
	UT_EXPECT(reads(PS, "0\n"));
	UT_EXPECT(reads(VP, "100\n"));
	UT_EQ(write_text(PS, "2"), -EINVAL);
	UT_EQ(write_text(PS, "-1"), -EINVAL);
	UT_EQ(write_text(VP, "50"), 2);
	UT_EXPECT(reads(VP, "50\n"));
	UT_EQ(write_text(VP, "100"), 3);

	/* Another user's link in a sticky world-writable directory of root's. */
	const char *D = "/tmp/vfs-prot";
	clean(D);
	UT_EXPECT(dir(D) && touch("/tmp/vfs-prot/f"));
	UT_EQ(vx_syscall(__NR_fchmodat, AT_FDCWD, (long)D, 01777, 0, 0, 0), 0);
	UT_EQ(symlink("f", "/tmp/vfs-prot/theirs"), 0);
	UT_EQ(symlink("f", "/tmp/vfs-prot/ours"), 0);
	UT_EQ(vx_syscall(__NR_lchown, (long)"/tmp/vfs-prot/theirs", 1000, 1000, 0, 0, 0), 0);
	UT_EQ(write_text(PS, "1"), 1);
	UT_EXPECT(reads(PS, "1\n"));
	struct {
		const char *row;
		const char *name;
		long want;
	} rows[] = {
		{"another user's link", "/tmp/vfs-prot/theirs", -EACCES},
		{"own link", "/tmp/vfs-prot/ours", 0},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, stat64(r.name, &st), r.want);
	UT_EQ(lstat64("/tmp/vfs-prot/theirs", &st), 0);	/* not followed, not refused */
	UT_EQ(write_text(PS, "0"), 1);
	UT_EQ(stat64("/tmp/vfs-prot/theirs", &st), 0);
	clean(D);
}

int main(int argc, char **argv, char **)
{
	return utest_run("vfs", argc, argv);
}
