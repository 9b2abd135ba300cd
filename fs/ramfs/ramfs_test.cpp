/*
 * Tests of ramfs over its own mounts: files written and read back through
 * the generic paths and through a shared mapping, directory link counts,
 * links and symbolic links, the mode option and the super block's
 * constants.
 */
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/pagemap.h>
#include <vexor/ramfs.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/uio.h>
#include <uapi/fcntl.h>
#include <asm/uaccess.h>

namespace {

struct ramfs_mnt {
	struct vfsmount *mnt;
	explicit ramfs_mnt(const char *options = nullptr)
	{
		char buf[64] = "";
		if (options)
			strlcpy(buf, options, sizeof(buf));
		mnt = vfs_kern_mount(&ramfs_fs_type, 0, "ramfs", options ? buf : nullptr);
	}
	~ramfs_mnt()
	{
		if (!IS_ERR(mnt))
			kern_unmount(mnt);
	}
	bool ok() const { return !IS_ERR(mnt); }
	struct dentry *root() const { return mnt->mnt_root; }
};

enum class kind { file, dir, link, fifo };

/* Makes name under parent; returns the error of the file system's operation. */
int make(struct dentry *parent, const char *name, kind k, const char *target = nullptr)
{
	struct inode *dir = d_inode(parent);
	mutex_lock_nested(&dir->i_mutex, I_MUTEX_PARENT);
	struct dentry *d = lookup_one_len(name, parent, (int)strlen(name));
	int err = (int)PTR_ERR_OR_ZERO(d);
	if (!err) {
		switch (k) {
		case kind::file: err = vfs_create(dir, d, 0644, true); break;
		case kind::dir: err = vfs_mkdir(dir, d, 0755); break;
		case kind::link: err = vfs_symlink(dir, d, target); break;
		case kind::fifo: err = vfs_mknod(dir, d, S_IFIFO | 0600, 0); break;
		}
		dput(d);
	}
	mutex_unlock(&dir->i_mutex);
	return err;
}

int remove(struct dentry *parent, const char *name, bool isdir)
{
	struct inode *dir = d_inode(parent);
	mutex_lock_nested(&dir->i_mutex, I_MUTEX_PARENT);
	struct dentry *d = lookup_one_len(name, parent, (int)strlen(name));
	int err = (int)PTR_ERR_OR_ZERO(d);
	if (!err) {
		err = isdir ? vfs_rmdir(dir, d) : vfs_unlink(dir, d, nullptr);
		dput(d);
	}
	mutex_unlock(&dir->i_mutex);
	return err;
}

/* The inode at name below the mount's root, or null; the walk's reference is dropped. */
struct inode *inode_at(const ramfs_mnt &m, const char *name, unsigned int flags = 0)
{
	struct path p;
	if (vfs_path_lookup(m.root(), m.mnt, name, flags, &p))
		return nullptr;
	struct inode *inode = d_inode(p.dentry);
	path_put(&p);
	return inode;
}

ssize_t kwrite(struct file *f, const void *buf, size_t len, loff_t pos)
{
	struct kvec v = { const_cast<void *>(buf), len };
	struct iov_iter it;
	iov_iter_kvec(&it, WRITE | ITER_KVEC, &v, 1, len);
	return vfs_iter_write(f, &it, &pos);
}

ssize_t kread(struct file *f, void *buf, size_t len, loff_t pos)
{
	struct kvec v = { buf, len };
	struct iov_iter it;
	iov_iter_kvec(&it, READ | ITER_KVEC, &v, 1, len);
	return vfs_iter_read(f, &it, &pos);
}

u8 pattern(size_t i) { return (u8)(i * 7 + i / 4096); }

/* A fresh address space live on this thread while the holder lives. */
struct test_space {
	mm_struct *mm = mm_alloc();
	test_space()
	{
		if (!mm)
			return;
		arch_pick_mmap_layout(mm);
		use_mm(mm);
	}
	~test_space()
	{
		if (!mm)
			return;
		unuse_mm(mm);
		mmput(mm);
	}
};

} // namespace

/*
 * Three pages and a bit written at an offset come back byte for byte, the
 * hole before them reads as zeros, and the size is where the write ended;
 * a shared mapping sees the written bytes and what is stored through it
 * is what a later read returns.
 */
KTEST(ramfs, file_data_round_trips_through_reads_writes_and_a_mapping, KTEST_STAGE_LATE)
{
	ramfs_mnt m;
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, make(m.root(), "f", kind::file) == 0);
	struct file *f = file_open_root(m.root(), m.mnt, "f", O_RDWR);
	KT_ASSERT(t, !IS_ERR(f));

	constexpr size_t off = 100, len = 3 * PAGE_SIZE + 50;
	static u8 buf[len];
	for (size_t i = 0; i < len; i++)
		buf[i] = pattern(i);
	KT_EXPECT_EQ(t, kwrite(f, buf, len, off), (ssize_t)len);
	KT_EXPECT_EQ(t, i_size_read(file_inode(f)), (loff_t)(off + len));

	static u8 back[len + off];
	memset(back, 0xaa, sizeof(back));
	KT_EXPECT_EQ(t, kread(f, back, sizeof(back) + 10, 0), (ssize_t)(off + len));
	bool zeros = true, same = true;
	for (size_t i = 0; i < off; i++)
		zeros &= back[i] == 0;
	for (size_t i = 0; i < len; i++)
		same &= back[off + i] == pattern(i);
	KT_EXPECT(t, zeros);
	KT_EXPECT(t, same);
	/* Nothing to write back: the mapping is not reclaimable. */
	KT_EXPECT(t, mapping_unevictable(file_inode(f)->i_mapping));

	{
		test_space s;
		KT_ASSERT(t, s.mm);
		unsigned long addr = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, PAGE_SIZE);
		KT_ASSERT(t, !IS_ERR_VALUE(addr));
		u8 got[8];
		KT_EXPECT_EQ(t, copy_from_user(got, user_ptr<>(addr + 3), sizeof(got)), 0UL);
		KT_EXPECT(t, got[0] == pattern(PAGE_SIZE + 3 - off) && got[7] == pattern(PAGE_SIZE + 10 - off));
		const u8 stamp[4] = { 1, 2, 3, 4 };
		KT_EXPECT_EQ(t, copy_to_user(user_ptr<>(addr + PAGE_SIZE + 5), stamp, sizeof(stamp)), 0UL);
		KT_EXPECT_EQ(t, vm_munmap(addr, 2 * PAGE_SIZE), 0);
	}
	u8 got[4];
	KT_EXPECT_EQ(t, kread(f, got, sizeof(got), 2 * PAGE_SIZE + 5), (ssize_t)sizeof(got));
	KT_EXPECT(t, got[0] == 1 && got[3] == 4);
	fput(f);
}

/*
 * Directories start with two links and count their subdirectories;
 * a hard link counts on the file; removal gives the counts back; a
 * symbolic link keeps its text and a walk through it reaches the target;
 * other types become special inodes.
 */
KTEST(ramfs, link_counts_links_and_node_types, KTEST_STAGE_LATE)
{
	ramfs_mnt m;
	KT_ASSERT(t, m.ok());
	struct inode *root = d_inode(m.root());
	KT_EXPECT_EQ(t, root->i_nlink, 2u);
	KT_ASSERT(t, make(m.root(), "d", kind::dir) == 0);
	KT_EXPECT_EQ(t, root->i_nlink, 3u);
	struct inode *d = inode_at(m, "d");
	KT_ASSERT(t, d);
	KT_EXPECT_EQ(t, d->i_nlink, 2u);
	KT_EXPECT(t, S_ISDIR(d->i_mode));

	struct path dp;
	KT_ASSERT(t, vfs_path_lookup(m.root(), m.mnt, "d", 0, &dp) == 0);
	KT_EXPECT_EQ(t, make(dp.dentry, "sub", kind::dir), 0);
	KT_EXPECT_EQ(t, d->i_nlink, 3u);
	KT_EXPECT_EQ(t, make(dp.dentry, "file", kind::file), 0);
	KT_EXPECT_EQ(t, d->i_nlink, 3u);
	KT_EXPECT_EQ(t, make(dp.dentry, "sub", kind::dir), -EEXIST);
	KT_EXPECT_EQ(t, remove(m.root(), "d", true), -ENOTEMPTY);
	KT_EXPECT_EQ(t, remove(dp.dentry, "sub", true), 0);
	KT_EXPECT_EQ(t, d->i_nlink, 2u);

	/* A hard link of d/file as "hard". */
	struct path fp;
	KT_ASSERT(t, vfs_path_lookup(m.root(), m.mnt, "d/file", 0, &fp) == 0);
	{
		struct inode *dir = root;
		mutex_lock_nested(&dir->i_mutex, I_MUTEX_PARENT);
		struct dentry *nd = lookup_one_len("hard", m.root(), 4);
		int err = (int)PTR_ERR_OR_ZERO(nd);
		if (!err) {
			err = vfs_link(fp.dentry, dir, nd, nullptr);
			dput(nd);
		}
		mutex_unlock(&dir->i_mutex);
		KT_EXPECT_EQ(t, err, 0);
	}
	KT_EXPECT_EQ(t, d_inode(fp.dentry)->i_nlink, 2u);
	KT_EXPECT(t, inode_at(m, "hard") == d_inode(fp.dentry));
	KT_EXPECT_EQ(t, remove(dp.dentry, "file", false), 0);
	KT_EXPECT_EQ(t, d_inode(fp.dentry)->i_nlink, 1u);
	path_put(&fp);
	path_put(&dp);

	/* Text of every length up to a page less its zero comes back whole. */
	static char target[PAGE_SIZE];
	memset(target, 'x', sizeof(target) - 1);
	target[sizeof(target) - 1] = '\0';
	KT_EXPECT_EQ(t, make(m.root(), "long", kind::link, target), 0);
	KT_EXPECT_EQ(t, make(m.root(), "ln", kind::link, "d"), 0);
	struct path lp;
	KT_ASSERT(t, vfs_path_lookup(m.root(), m.mnt, "long", 0, &lp) == 0);
	struct inode *li = d_inode(lp.dentry);
	KT_EXPECT(t, S_ISLNK(li->i_mode));
	KT_EXPECT_EQ(t, li->i_mode & 07777u, 0777u);
	void *cookie = nullptr;
	const char *text = li->i_op->follow_link(lp.dentry, &cookie);
	KT_ASSERT(t, !IS_ERR(text));
	KT_EXPECT_EQ(t, strlen(text), sizeof(target) - 1);
	li->i_op->put_link(li, cookie);
	path_put(&lp);
	/* The page-link operations cut the text at the inode's size, whatever follows it in the page. */
	KT_EXPECT_EQ(t, make(m.root(), "short", kind::link, "abc"), 0);
	KT_ASSERT(t, vfs_path_lookup(m.root(), m.mnt, "short", 0, &lp) == 0);
	li = d_inode(lp.dentry);
	KT_EXPECT(t, li->i_op == &page_symlink_inode_operations);
	KT_EXPECT_EQ(t, i_size_read(li), 3);
	struct page *pg = find_get_page(li->i_mapping, 0);
	KT_ASSERT(t, pg);
	memcpy(static_cast<char *>(page_address(pg)) + 3, "Z", 2);
	page_cache_release(pg);
	cookie = nullptr;
	text = page_follow_link_light(lp.dentry, &cookie);
	KT_ASSERT(t, !IS_ERR(text));
	KT_EXPECT_STREQ(t, text, "abc");
	KT_EXPECT(t, cookie != nullptr);
	page_put_link(li, cookie);
	path_put(&lp);
	KT_EXPECT(t, inode_at(m, "ln", LK_FOLLOW) == d);
	KT_EXPECT(t, inode_at(m, "ln/.", 0) == d);

	KT_EXPECT_EQ(t, make(m.root(), "p", kind::fifo), 0);
	struct inode *p = inode_at(m, "p");
	KT_ASSERT(t, p);
	KT_EXPECT(t, S_ISFIFO(p->i_mode));
	KT_EXPECT(t, p->i_op != &ramfs_file_inode_operations && p->i_op != &ramfs_dir_inode_operations);
}

/*
 * The mode option sets the root's permission bits and nothing else:
 * other options are ignored, empty items skipped, a number that is not
 * octal refuses the mount; each mount is a new empty instance with the
 * file system's constants.
 */
KTEST(ramfs, mode_option_and_super_block_constants, KTEST_STAGE_LATE)
{
	static constexpr struct {
		const char *options;
		int error;
		umode_t mode;
	} cases[] = {
		{ nullptr, 0, 0755 },
		{ "", 0, 0755 },
		{ "mode=1777", 0, 01777 },
		{ "size=10M,,mode=700", 0, 0700 },
		{ "mode=17777", 0, 07777 },
		{ "mode=8", -EINVAL, 0 },
		{ "mode=", -EINVAL, 0 },
	};
	for (const auto &c : cases) {
		ramfs_mnt m(c.options);
		if (c.error) {
			KT_EXPECT_EQ(t, PTR_ERR(m.mnt), (long)c.error);
			continue;
		}
		KT_ASSERT(t, m.ok());
		struct inode *root = d_inode(m.root());
		KT_EXPECT_EQ(t, root->i_mode, (umode_t)(S_IFDIR | c.mode));
		struct super_block *sb = m.mnt->mnt_sb;
		KT_EXPECT_EQ(t, sb->s_magic, (unsigned long)RAMFS_MAGIC);
		KT_EXPECT_EQ(t, sb->s_maxbytes, (loff_t)0x7ffffffffffLL);
		KT_EXPECT_EQ(t, sb->s_blocksize, 4096ul);
		KT_EXPECT_EQ(t, sb->s_time_gran, 1u);
	}
	ramfs_mnt a, b;
	KT_ASSERT(t, a.ok() && b.ok());
	KT_EXPECT(t, a.mnt->mnt_sb != b.mnt->mnt_sb);
	KT_EXPECT_EQ(t, make(a.root(), "only-in-a", kind::file), 0);
	KT_EXPECT(t, inode_at(b, "only-in-a") == nullptr);
	/* Registering again is harmless. */
	KT_EXPECT_EQ(t, init_ramfs_fs(), 0);
}
