/*
 * Tests of the start-up root's content: the unpacker over archives the
 * host's cpio made at build time, unpacked into a fresh ramfs that a
 * thread of the test's own has as its root and directory; the defaults
 * without an archive; rootfs as the first mount and process 1's root
 * with the built-in archive's "/init" in it; and the boot loader's
 * archive when one is attached.
 */
#include "do_mounts.h"
#include "init_internal.h"

#include <vexor/completion.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs_struct.h>
#include <vexor/kdev_t.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/nsproxy.h>
#include <vexor/path.h>
#include <vexor/ramfs.h>
#include <vexor/shmem_fs.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/uio.h>
#include <uapi/fcntl.h>

#include "../fs/mount.h"

extern "C" {
#define ARCHIVE(n) extern const char ktest_cpio_##n[], ktest_cpio_##n##_end[];
ARCHIVE(good)
ARCHIVE(crc)
ARCHIVE(truncated)
ARCHIVE(concat)
ARCHIVE(dotdot)
ARCHIVE(absolute)
ARCHIVE(through_link)
#undef ARCHIVE
}

namespace {

struct blob {
	const char *start;
	unsigned long len;
};
#define BLOB(n) blob{ ktest_cpio_##n, (unsigned long)(ktest_cpio_##n##_end - ktest_cpio_##n) }

/*
 * A fresh ramfs and a thread whose own root and directory are its
 * directory "sub" (or the mount's root), in which work runs.
 */
struct sandbox {
	struct vfsmount *mnt = vfs_kern_mount(&ramfs_fs_type, 0, "ramfs", nullptr);
	~sandbox()
	{
		if (!IS_ERR(mnt))
			kern_unmount(mnt);
	}
	bool ok() const { return !IS_ERR(mnt); }

	struct job {
		sandbox *box;
		const char *dir;
		void (*fn)(void *);
		void *arg;
		int err;
		struct completion done;
	};

	static int thread(void *data)
	{
		auto *j = static_cast<job *>(data);
		j->err = unshare_fs_struct();
		struct path p;
		if (!j->err)
			j->err = vfs_path_lookup(j->box->mnt->mnt_root, j->box->mnt, j->dir, LK_DIRECTORY, &p);
		if (!j->err) {
			set_fs_root(current->fs, &p);
			set_fs_pwd(current->fs, &p);
			path_put(&p);
			j->fn(j->arg);
		}
		complete(&j->done);
		while (!kthread_should_stop())
			schedule_timeout_uninterruptible(1);
		return 0;
	}

	/* Runs fn(arg) in a thread rooted at dir of the mount; 0 or the error of setting it up. */
	int run(const char *dir, void (*fn)(void *), void *arg)
	{
		job j = { this, dir, fn, arg, 0, {} };
		init_completion(&j.done);
		struct task_struct *k = kthread_run(thread, &j, "ktest-rootfs");
		if (IS_ERR(k))
			return (int)PTR_ERR(k);
		wait_for_completion(&j.done);
		(void)kthread_stop(k);
		return j.err;
	}

	int mkdir(const char *name)
	{
		struct dentry *root = mnt->mnt_root;
		struct inode *dir = d_inode(root);
		mutex_lock_nested(&dir->i_mutex, I_MUTEX_PARENT);
		struct dentry *d = lookup_one_len(name, root, (int)strlen(name));
		int err = (int)PTR_ERR_OR_ZERO(d);
		if (!err) {
			err = vfs_mkdir(dir, d, 0755);
			dput(d);
		}
		mutex_unlock(&dir->i_mutex);
		return err;
	}

	/* The inode at name below the mount's root, without following a last link; null if missing. */
	struct inode *at(const char *name, unsigned int flags = 0)
	{
		struct path p;
		if (vfs_path_lookup(mnt->mnt_root, mnt, name, flags, &p))
			return nullptr;
		struct inode *inode = d_inode(p.dentry);
		path_put(&p);
		return inode;
	}

	/* The first bytes of a file, NUL-terminated; false if it cannot be read. */
	bool read(const char *name, char *buf, size_t size)
	{
		struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY);
		if (IS_ERR(f))
			return false;
		struct kvec v = { buf, size - 1 };
		struct iov_iter it;
		iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, size - 1);
		loff_t pos = 0;
		ssize_t n = vfs_iter_read(f, &it, &pos);
		fput(f);
		if (n < 0)
			return false;
		buf[n] = '\0';
		return true;
	}

	bool link_text(const char *name, char *buf, size_t size)
	{
		struct path p;
		if (vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &p))
			return false;
		struct inode *inode = d_inode(p.dentry);
		bool ok = false;
		if (S_ISLNK(inode->i_mode)) {
			void *cookie = nullptr;
			const char *text = inode->i_op->follow_link(p.dentry, &cookie);
			if (!IS_ERR(text)) {
				strlcpy(buf, text, size);
				ok = true;
				if (inode->i_op->put_link)
					inode->i_op->put_link(inode, cookie);
			}
		}
		path_put(&p);
		return ok;
	}
};

struct unpack_job {
	blob b;
	const char *msg;
};

void do_unpack(void *arg)
{
	auto *j = static_cast<unpack_job *>(arg);
	j->msg = unpack_to_rootfs(j->b.start, j->b.len);
}

/* Unpacks b in dir of the box; the unpacker's message, "ok" on success ("" when it failed to start). */
const char *unpack_in(sandbox &box, const char *dir, blob b)
{
	unpack_job j = { b, "" };
	if (box.run(dir, do_unpack, &j))
		return "";
	return j.msg ? j.msg : "ok";
}

bool same(const char *a, const char *b) { return a && b && !strcmp(a, b); }

} // namespace

/*
 * Every kind of entry comes out as cpio wrote it: modes with the set-id
 * bits, owners, times of files and (set last) of directories, bodies, the
 * three names of one file as one inode with its body, link texts, device
 * numbers and a FIFO; the checksum variant gives the same tree.
 */
KTEST(initramfs, archive_entries_come_out_as_written, KTEST_STAGE_LATE)
{
	const blob archives[] = { BLOB(good), BLOB(crc) };
	for (blob b : archives) {
		sandbox box;
		KT_ASSERT(t, box.ok());
		KT_EXPECT_STREQ(t, unpack_in(box, ".", b), "ok");

		static constexpr struct {
			const char *name;
			umode_t mode;
			unsigned int uid, gid;
			long mtime;		/* 0: not checked */
			loff_t size;		/* -1: not checked */
		} rows[] = {
			{ "etc", S_IFDIR | 0755, 0, 0, 0, -1 },
			{ "etc/sub", S_IFDIR | 0750, 0, 0, 1234567890, -1 },
			{ "etc/motd", S_IFREG | 0644, 12, 34, 1234567890, 23 },
			{ "bin/big", S_IFREG | 04755, 0, 0, 0, 10000 },
			{ "etc/one", S_IFREG | 0644, 0, 0, 0, 12 },
			{ "bin/motd-link", S_IFLNK | 0777, 0, 0, 1000000000, -1 },
			{ "dev-console", S_IFCHR | 0600, 0, 0, 0, -1 },
			{ "dev-blk", S_IFBLK | 0644, 0, 0, 0, -1 },
			{ "fifo", S_IFIFO | 0644, 0, 0, 0, -1 },
		};
		for (const auto &r : rows) {
			struct inode *i = box.at(r.name);
			KT_EXPECT(t, i);
			if (!i)
				continue;
			KT_EXPECT_EQ(t, (unsigned int)i->i_mode, (unsigned int)r.mode);
			KT_EXPECT_EQ(t, (unsigned int)i->i_uid, r.uid);
			KT_EXPECT_EQ(t, (unsigned int)i->i_gid, r.gid);
			if (r.mtime)
				KT_EXPECT_EQ(t, (long)i->i_mtime.tv_sec, r.mtime);
			if (r.size >= 0)
				KT_EXPECT_EQ(t, i_size_read(i), r.size);
		}
		struct inode *console = box.at("dev-console"), *blk = box.at("dev-blk");
		KT_ASSERT(t, console && blk);
		KT_EXPECT_EQ(t, console->i_rdev, MKDEV(5, 1));
		KT_EXPECT_EQ(t, blk->i_rdev, MKDEV(8, 1));

		struct inode *one = box.at("etc/one");
		KT_EXPECT(t, one && box.at("etc/two") == one && box.at("bin/three") == one);
		KT_EXPECT_EQ(t, one ? one->i_nlink : 0u, 3u);
		char buf[64];
		KT_EXPECT(t, box.read("bin/three", buf, sizeof(buf)) && same(buf, "shared body\n"));
		KT_EXPECT(t, box.read("etc/motd", buf, sizeof(buf)) && same(buf, "hello from the archive\n"));
		KT_EXPECT(t, box.read("bin/big", buf, sizeof(buf)) && buf[0] == 'v' && buf[62] == 'v');
		KT_EXPECT(t, box.link_text("bin/motd-link", buf, sizeof(buf)) && same(buf, "../etc/motd"));
		KT_EXPECT(t, box.link_text("bin/abs-link", buf, sizeof(buf)) && same(buf, "/etc/sub"));
		KT_EXPECT(t, box.at("bin/motd-link", LK_FOLLOW) == box.at("etc/motd"));
	}
}

/*
 * Malformed archives are refused with a message saying why, keeping what
 * came before the fault; archives one after another with zero padding
 * between them are all unpacked.
 */
KTEST(initramfs, malformed_archives_are_refused_with_their_message, KTEST_STAGE_LATE)
{
	{
		sandbox box;
		KT_ASSERT(t, box.ok());
		KT_EXPECT_STREQ(t, unpack_in(box, ".", BLOB(truncated)), "truncated archive");
		KT_EXPECT(t, box.at("bin/abs-link") != nullptr);
	}
	{
		sandbox box;
		KT_ASSERT(t, box.ok());
		KT_EXPECT_STREQ(t, unpack_in(box, ".", BLOB(concat)), "ok");
		KT_EXPECT(t, box.at("etc/motd") && box.at("second"));
	}
	/* Copies with one fault each: the magic, a header digit, the name's end, a checksummed body byte. */
	static constexpr struct {
		bool crc;
		unsigned long offset;	/* into the first entry */
		char value;
		const char *msg;
	} faults[] = {
		{ false, 0, 'x', "no cpio magic" },
		{ false, 5, '3', "no cpio magic" },
		{ false, 6 + 8 * 6 + 3, 'g', "broken header field" },
		{ false, 6 + 8 * 11, '9', "bad name length" },
		{ true, 110 + 3, 'B', "name not terminated" },
	};
	for (const auto &f : faults) {
		blob src = f.crc ? BLOB(crc) : BLOB(good);
		char *copy = static_cast<char *>(kmalloc(src.len, GFP_KERNEL));
		KT_ASSERT(t, copy);
		memcpy(copy, src.start, src.len);
		copy[f.offset] = f.value;
		sandbox box;
		KT_EXPECT(t, box.ok());
		KT_EXPECT_STREQ(t, unpack_in(box, ".", blob{ copy, src.len }), f.msg);
		kfree(copy);
	}
	/* A body byte changed under the checksum variant: find etc/motd's text and alter it. */
	{
		blob src = BLOB(crc);
		char *copy = static_cast<char *>(kmalloc(src.len, GFP_KERNEL));
		KT_ASSERT(t, copy);
		memcpy(copy, src.start, src.len);
		char *hit = nullptr;
		for (unsigned long i = 0; i + 5 < src.len && !hit; i++)
			if (!memcmp(copy + i, "hello", 5))
				hit = copy + i;
		KT_ASSERT(t, hit);
		*hit = 'j';
		sandbox box;
		KT_EXPECT(t, box.ok());
		KT_EXPECT_STREQ(t, unpack_in(box, ".", blob{ copy, src.len }), "bad checksum");
		kfree(copy);
	}
}

/*
 * Unpacked in a directory, no name reaches outside it: "..", an absolute
 * name and a name through a link the archive made to the parent are
 * refused, and nothing appears beside the directory.
 */
KTEST(initramfs, names_escaping_the_root_are_refused, KTEST_STAGE_LATE)
{
	static constexpr struct {
		const char *archive;
		const char *msg;
		const char *outside;	/* what an escape would have made beside "sub" */
	} rows[] = {
		{ "dotdot", "name leaves the root", "outside" },
		{ "absolute", "name leaves the root", nullptr },
		{ "through_link", "name passes through a symbolic link", "escape2" },
	};
	for (const auto &r : rows) {
		blob b = !strcmp(r.archive, "dotdot")	  ? BLOB(dotdot)
			 : !strcmp(r.archive, "absolute") ? BLOB(absolute)
							  : BLOB(through_link);
		sandbox box;
		KT_ASSERT(t, box.ok());
		KT_ASSERT(t, box.mkdir("sub") == 0);
		KT_EXPECT_STREQ(t, unpack_in(box, "sub", b), r.msg);
		if (r.outside)
			KT_EXPECT(t, box.at(r.outside) == nullptr);
		/* Only "sub" is at the top. */
		unsigned int entries = 0;
		struct dentry *child;
		spin_lock(&box.mnt->mnt_root->d_lockref.lock);
		list_for_each_entry(child, &box.mnt->mnt_root->d_subdirs, d_child)
			if (d_inode(child))
				entries++;
		spin_unlock(&box.mnt->mnt_root->d_lockref.lock);
		KT_EXPECT_EQ(t, entries, 1u);
	}
}

namespace {
void do_defaults(void *arg) { *static_cast<int *>(arg) = default_rootfs(); }
} // namespace

/* Without an archive: "/dev" 0755, "/dev/console" c 5:1 0600 and "/root" 0700; a second run stops at "/dev". */
KTEST(initramfs, default_rootfs_makes_console_and_root, KTEST_STAGE_LATE)
{
	sandbox box;
	KT_ASSERT(t, box.ok());
	int err = 1;
	KT_ASSERT(t, box.run(".", do_defaults, &err) == 0);
	KT_EXPECT_EQ(t, err, 0);
	struct inode *dev = box.at("dev"), *console = box.at("dev/console"), *root = box.at("root");
	KT_ASSERT(t, dev && console && root);
	KT_EXPECT_EQ(t, (unsigned int)dev->i_mode, (unsigned int)(S_IFDIR | 0755));
	KT_EXPECT_EQ(t, (unsigned int)console->i_mode, (unsigned int)(S_IFCHR | 0600));
	KT_EXPECT_EQ(t, console->i_rdev, MKDEV(5, 1));
	KT_EXPECT_EQ(t, (unsigned int)root->i_mode, (unsigned int)(S_IFDIR | 0700));
	KT_ASSERT(t, box.run(".", do_defaults, &err) == 0);
	KT_EXPECT_EQ(t, err, -EEXIST);
}

/*
 * rootfs is the first mount: the root of the first namespace and of
 * process 1, its own parent, locked in place; the built-in archive's
 * "/init" is in it by the time process 1 looks.
 */
KTEST(initramfs, rootfs_is_the_first_mount_and_holds_init, KTEST_STAGE_LATE)
{
	struct path root;
	get_fs_root(current->fs, &root);
	struct mount *m = real_mount(root.mnt);
	KT_EXPECT(t, same(root.mnt->mnt_sb->s_type->name, "rootfs"));
	KT_EXPECT(t, root.dentry == root.mnt->mnt_root);
	KT_EXPECT(t, m->mnt_parent == m);
	KT_EXPECT(t, init_nsproxy.mnt_ns && init_nsproxy.mnt_ns->root == m && m->mnt_ns == init_nsproxy.mnt_ns);
	KT_EXPECT(t, root.mnt->mnt_flags & MNT_LOCKED);
	/* No real root is named, so the start-up root is tmpfs. */
	KT_EXPECT_EQ(t, root.mnt->mnt_sb->s_magic, (unsigned long)TMPFS_MAGIC);
	/* Only the first mount of the type succeeds. */
	KT_EXPECT_EQ(t, PTR_ERR(vfs_kern_mount(root.mnt->mnt_sb->s_type, 0, "rootfs", nullptr)), (long)-ENODEV);
	path_put(&root);

	struct path init;
	KT_ASSERT(t, kern_path("/init", LK_FOLLOW, &init) == 0);
	KT_EXPECT(t, S_ISREG(d_inode(init.dentry)->i_mode));
	KT_EXPECT(t, init.mnt == current->fs->root.mnt);
	path_put(&init);
	KT_EXPECT(t, same(ramdisk_execute_command, "/init"));
}

/* Booted with the test archive as the boot loader's initial RAM disk: its files are in rootfs. */
KTEST_MANUAL(initramfs, boot_loader_archive_is_unpacked_into_rootfs, KTEST_STAGE_LATE)
{
	/* Its memory went back to the allocator once unpacked (the runner sees "Freeing initrd memory"). */
	KT_EXPECT(t, initrd_start == 0 && initrd_end == 0);
	struct file *f = filp_open("/etc/motd", O_RDONLY, 0);
	KT_ASSERT(t, !IS_ERR(f));
	char buf[32] = {};
	struct kvec v = { buf, sizeof(buf) - 1 };
	struct iov_iter it;
	iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, sizeof(buf) - 1);
	loff_t pos = 0;
	KT_EXPECT_EQ(t, vfs_iter_read(f, &it, &pos), (ssize_t)23);
	fput(f);
	KT_EXPECT(t, same(buf, "hello from the archive\n"));
	/* The built-in archive came first and is still there. */
	struct path init;
	KT_ASSERT(t, kern_path("/init", LK_FOLLOW, &init) == 0);
	path_put(&init);
}
