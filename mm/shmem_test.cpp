/*
 * Tests of tmpfs over mounts of its own: mount options and remount, the
 * inode and block limits, names, links, symbolic links, renames, sparse
 * files, seeking for data and holes, hole punching and preallocation,
 * attributes, file handles, and the shared-memory files with their seals.
 */
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fasync.h>
#include <vexor/exportfs.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mm_init.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/pagemap.h>
#include <vexor/sched.h>
#include <vexor/shmem_fs.h>
#include <vexor/statfs.h>
#include <vexor/string.h>
#include <vexor/uio.h>
#include <vexor/xattr.h>
#include <uapi/fcntl.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>

extern "C" long SyS_memfd_create(unsigned long uname, unsigned int flags);

namespace {

constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;

struct tmpfs_mnt {
	struct vfsmount *mnt;
	explicit tmpfs_mnt(const char *options = nullptr)
	{
		char buf[96] = "";
		if (options)
			strlcpy(buf, options, sizeof(buf));
		mnt = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", options ? buf : nullptr);
	}
	~tmpfs_mnt()
	{
		if (!IS_ERR(mnt))
			kern_unmount(mnt);
	}
	bool ok() const { return !IS_ERR(mnt); }
	struct dentry *root() const { return mnt->mnt_root; }
	struct shmem_sb *sbi() const { return static_cast<struct shmem_sb *>(mnt->mnt_sb->s_fs_info); }
	int remount(const char *options) const
	{
		char buf[96];
		strlcpy(buf, options, sizeof(buf));
		int flags = 0;
		return mnt->mnt_sb->s_op->remount_fs(mnt->mnt_sb, &flags, buf);
	}
};

enum class kind { file, dir, link, fifo };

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

/* The dentry at name under parent, referenced (negative when absent), or null on a look-up error. */
struct dentry *child(struct dentry *parent, const char *name)
{
	struct inode *dir = d_inode(parent);
	mutex_lock(&dir->i_mutex);
	struct dentry *d = lookup_one_len(name, parent, (int)strlen(name));
	mutex_unlock(&dir->i_mutex);
	return IS_ERR(d) ? nullptr : d;
}

int hardlink(struct dentry *parent, const char *from, const char *to)
{
	struct dentry *old = child(parent, from);
	struct dentry *nw = child(parent, to);
	int err = -ENOENT;
	if (old && nw) {
		mutex_lock_nested(&d_inode(parent)->i_mutex, I_MUTEX_PARENT);
		err = vfs_link(old, d_inode(parent), nw, nullptr);
		mutex_unlock(&d_inode(parent)->i_mutex);
	}
	if (old)
		dput(old);
	if (nw)
		dput(nw);
	return err;
}

int rename(struct dentry *parent, const char *from, const char *to, unsigned int flags)
{
	struct dentry *old = child(parent, from);
	struct dentry *nw = child(parent, to);
	int err = -ENOENT;
	if (old && nw) {
		mutex_lock_nested(&d_inode(parent)->i_mutex, I_MUTEX_PARENT);
		err = vfs_rename(d_inode(parent), old, d_inode(parent), nw, nullptr, flags);
		mutex_unlock(&d_inode(parent)->i_mutex);
	}
	if (old)
		dput(old);
	if (nw)
		dput(nw);
	return err;
}

struct file *open_at(const tmpfs_mnt &m, const char *name, int flags = O_RDWR)
{
	return file_open_root(m.root(), m.mnt, name, flags);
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
	/* A private anonymous page holding the bytes, as user memory. */
	unsigned long put(const void *bytes, size_t len)
	{
		unsigned long addr = vm_mmap(nullptr, 0, (len + PAGE_SIZE) & ~(PAGE_SIZE - 1), PROT_READ | PROT_WRITE,
					     MAP_PRIVATE | MAP_ANONYMOUS, 0);
		if (IS_ERR_VALUE(addr) || copy_to_user(user_ptr<>(addr), bytes, len))
			return 0;
		return addr;
	}
};

} // namespace

/*
 * Each option alone on a fresh mount: the limits it sets, or a refusal.
 * Percentages are of RAM; a size rounds up to whole pages.
 */
KTEST(shmem, mount_options_set_limits_or_are_refused, KTEST_STAGE_LATE)
{
	const unsigned long half = totalram_pages / 2;
	static const struct {
		const char *opts;
		bool ok;
		unsigned long blocks, inodes;
		umode_t mode;
		u32 uid;
	} cases[] = {
		{ "size=50%", true, (totalram_pages * 50 + 99) / 100, half, 01777, 0 },
		{ "size=1", true, 1, half, 01777, 0 },
		{ "size=8k,nr_inodes=3", true, 2, 3, 01777, 0 },
		{ "nr_blocks=5", true, 5, half, 01777, 0 },
		{ "mode=0700,uid=0x10,gid=020", true, half, half, 0700, 16 },
		{ "size=1m,,nr_inodes=1k", true, 256, 1024, 01777, 0 },
		{ "mpol=default", false, 0, 0, 0, 0 },
		{ "size=12q", false, 0, 0, 0, 0 },
		{ "uid=4294967295", false, 0, 0, 0, 0 },
		{ "uid=12x", false, 0, 0, 0, 0 },
		{ "size", false, 0, 0, 0, 0 },
		{ "colour=blue", false, 0, 0, 0, 0 },
	};
	for (auto &c : cases) {
		tmpfs_mnt m(c.opts);
		KT_EXPECT(t, m.ok() == c.ok);
		if (!m.ok()) {
			KT_EXPECT_EQ(t, PTR_ERR(m.mnt), (long)-EINVAL);
			continue;
		}
		KT_EXPECT_EQ(t, m.sbi()->max_blocks, c.blocks);
		KT_EXPECT_EQ(t, m.sbi()->max_inodes, c.inodes);
		KT_EXPECT_EQ(t, (unsigned int)(d_inode(m.root())->i_mode & 07777), (unsigned int)c.mode);
		KT_EXPECT_EQ(t, (u32)d_inode(m.root())->i_uid, c.uid);
	}
}

/*
 * Remount changes the limits only where nothing in use would be lost and
 * no count would have to be invented; mode, uid and gid are ignored.
 */
KTEST(shmem, remount_keeps_limits_consistent_with_use, KTEST_STAGE_LATE)
{
	tmpfs_mnt m("size=16k,nr_inodes=4");
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, make(m.root(), "a", kind::file) == 0);
	KT_ASSERT(t, make(m.root(), "b", kind::file) == 0);
	struct file *f = open_at(m, "a");
	KT_ASSERT(t, !IS_ERR(f));
	static u8 buf[2 * PAGE_SIZE];
	KT_EXPECT_EQ(t, kwrite(f, buf, sizeof(buf), 0), (ssize_t)sizeof(buf));

	static const struct {
		const char *opts;
		int result;
	} cases[] = {
		{ "size=4k", -EINVAL },		/* below the two blocks in use */
		{ "nr_inodes=2", -EINVAL },	/* below root, a and b */
		{ "size=0", -EINVAL },		/* limited to unlimited while in use */
		{ "mpol=local", -EINVAL },
		{ "size=8k,nr_inodes=3,mode=0700,uid=5", 0 },
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(t, m.remount(c.opts), c.result);
	KT_EXPECT_EQ(t, m.sbi()->max_blocks, 2UL);
	KT_EXPECT_EQ(t, m.sbi()->free_inodes, 0UL);
	KT_EXPECT_EQ(t, (unsigned int)(d_inode(m.root())->i_mode & 07777), 01777u);
	KT_EXPECT_EQ(t, (u32)d_inode(m.root())->i_uid, 0u);
	fput(f);

	tmpfs_mnt u("size=0");
	KT_ASSERT(t, u.ok());
	KT_EXPECT_EQ(t, u.remount("size=1m"), -EINVAL);
}

/*
 * The inode limit counts the root, every inode and every extra hard link;
 * the block limit answers -ENOSPC once full, and statfs reports both.
 */
KTEST(shmem, inode_and_block_limits_answer_enospc, KTEST_STAGE_LATE)
{
	tmpfs_mnt m("nr_inodes=2,size=8k");
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, make(m.root(), "f", kind::file) == 0);
	KT_EXPECT_EQ(t, make(m.root(), "g", kind::file), -ENOSPC);
	KT_EXPECT_EQ(t, hardlink(m.root(), "f", "h"), -ENOSPC);

	struct file *f = open_at(m, "f");
	KT_ASSERT(t, !IS_ERR(f));
	static u8 buf[3 * PAGE_SIZE];
	memset(buf, 0x5a, sizeof(buf));
	/* Two blocks fit; the third page is refused and the write comes back short. */
	KT_EXPECT_EQ(t, kwrite(f, buf, sizeof(buf), 0), (ssize_t)(2 * PAGE_SIZE));
	KT_EXPECT_EQ(t, kwrite(f, buf, 1, 2 * PAGE_SIZE), (ssize_t)-ENOSPC);
	KT_EXPECT_EQ(t, file_inode(f)->i_blocks, (u64)16);

	struct statfs_info st = {};
	KT_EXPECT_EQ(t, vfs_statfs(&f->f_path, &st), 0);
	KT_EXPECT_EQ(t, st.f_type, (s32)TMPFS_MAGIC);
	KT_EXPECT_EQ(t, st.f_blocks, (u64)2);
	KT_EXPECT_EQ(t, st.f_bfree, (u64)0);
	KT_EXPECT_EQ(t, st.f_files, (u64)2);
	KT_EXPECT_EQ(t, st.f_ffree, (u64)0);

	/* Truncation gives the blocks back. */
	KT_EXPECT_EQ(t, vfs_truncate(&f->f_path, 0), 0);
	KT_EXPECT_EQ(t, file_inode(f)->i_blocks, (u64)0);
	KT_EXPECT_EQ(t, vfs_statfs(&f->f_path, &st), 0);
	KT_EXPECT_EQ(t, st.f_bfree, (u64)2);
	fput(f);
}

/*
 * Short link texts (up to 128 bytes with the NUL) stay in memory, longer
 * ones take page 0 and a block; a text of 4096 bytes with its NUL is too
 * long.  Both kinds read back.
 */
KTEST(shmem, symlinks_short_in_memory_long_in_a_page, KTEST_STAGE_LATE)
{
	tmpfs_mnt m;
	KT_ASSERT(t, m.ok());
	static char target[PAGE_SIZE + 1];
	static const struct {
		size_t len;
		int result;
		u64 blocks;
	} cases[] = {
		{ 1, 0, 0 }, { 127, 0, 0 }, { 128, 0, 8 }, { 4095, 0, 8 }, { 4096, -ENAMETOOLONG, 0 },
	};
	int n = 0;
	for (auto &c : cases) {
		memset(target, 'a' + n % 26, c.len);
		target[c.len] = '\0';
		char name[8] = "l0";
		name[1] = (char)('0' + n++);
		KT_EXPECT_EQ(t, make(m.root(), name, kind::link, target), c.result);
		if (c.result)
			continue;
		struct dentry *d = child(m.root(), name);
		KT_ASSERT(t, d && d_inode(d));
		KT_EXPECT_EQ(t, d_inode(d)->i_blocks, c.blocks);
		KT_EXPECT_EQ(t, d_inode(d)->i_size, (loff_t)c.len);
		void *cookie = nullptr;
		const char *text = d_inode(d)->i_op->follow_link(d, &cookie);
		KT_EXPECT(t, !IS_ERR(text) && strlen(text) == c.len && !memcmp(text, target, c.len));
		if (!IS_ERR(text) && d_inode(d)->i_op->put_link)
			d_inode(d)->i_op->put_link(d_inode(d), cookie);
		dput(d);
	}
}

/*
 * Rename with a whiteout leaves a character device 0:0 under the old
 * name; an exchange swaps two names and moves the link count between
 * directories; a non-empty target directory is refused; unknown flags
 * are -EINVAL.
 */
KTEST(shmem, rename_whiteout_exchange_and_refusals, KTEST_STAGE_LATE)
{
	tmpfs_mnt m;
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, make(m.root(), "a", kind::file) == 0);
	KT_EXPECT_EQ(t, rename(m.root(), "a", "b", RENAME_WHITEOUT), 0);
	struct dentry *w = child(m.root(), "a");
	KT_ASSERT(t, w);
	KT_EXPECT(t, d_inode(w) && S_ISCHR(d_inode(w)->i_mode) && d_inode(w)->i_rdev == 0);
	dput(w);

	struct inode *root = d_inode(m.root());
	KT_ASSERT(t, make(m.root(), "d", kind::dir) == 0);
	KT_ASSERT(t, make(m.root(), "e", kind::dir) == 0);
	struct dentry *e = child(m.root(), "e");
	KT_ASSERT(t, e);
	KT_ASSERT(t, make(e, "x", kind::file) == 0);
	KT_EXPECT_EQ(t, rename(m.root(), "d", "e", 0), -ENOTEMPTY);
	const loff_t size_before = root->i_size;
	KT_EXPECT_EQ(t, rename(m.root(), "b", "d", RENAME_EXCHANGE), 0);
	KT_EXPECT_EQ(t, root->i_size, size_before);
	struct dentry *d = child(m.root(), "d");
	KT_EXPECT(t, d && d_inode(d) && S_ISREG(d_inode(d)->i_mode));
	if (d)
		dput(d);
	KT_EXPECT_EQ(t, d_inode(m.root())->i_op->rename2(root, e, root, e, 0x8), -EINVAL);
	dput(e);
}

/*
 * Holes read as zeros without allocating; SEEK_DATA and SEEK_HOLE walk
 * the layout, a preallocated page counting as a hole; offsets at or past
 * the end are -ENXIO.
 */
KTEST(shmem, sparse_reads_and_seek_data_hole, KTEST_STAGE_LATE)
{
	tmpfs_mnt m;
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, make(m.root(), "s", kind::file) == 0);
	struct file *f = open_at(m, "s");
	KT_ASSERT(t, !IS_ERR(f));
	/* Layout in pages: 0 hole, 1 data, 2 preallocated, 3 hole, 4 data (half). */
	static u8 buf[PAGE_SIZE];
	memset(buf, 0x77, sizeof(buf));
	KT_EXPECT_EQ(t, kwrite(f, buf, PAGE_SIZE, PAGE_SIZE), (ssize_t)PAGE_SIZE);
	KT_EXPECT_EQ(t, kwrite(f, buf, PAGE_SIZE / 2, 4 * PAGE_SIZE), (ssize_t)(PAGE_SIZE / 2));
	KT_EXPECT_EQ(t, vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, 2 * PAGE_SIZE, PAGE_SIZE), 0L);
	struct address_space *mapping = file_inode(f)->i_mapping;
	KT_EXPECT_EQ(t, mapping->nrpages, 3UL);

	/* Read into user memory: holes come from the zero page, nothing is allocated. */
	{
		test_space s;
		KT_ASSERT(t, s.mm);
		const size_t len = 5 * PAGE_SIZE;
		unsigned long ubuf = vm_mmap(nullptr, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
		KT_ASSERT(t, !IS_ERR_VALUE(ubuf));
		loff_t pos = 0;
		/* With the user address limit the read's destination is a user buffer. */
		const unsigned long saved_limit = current_thread_info()->addr_limit;
		current_thread_info()->addr_limit = USER_ADDR_LIMIT;
		const ssize_t got = vfs_read(f, user_ptr<>(ubuf), len, &pos);
		current_thread_info()->addr_limit = saved_limit;
		KT_EXPECT_EQ(t, got, (ssize_t)(4 * PAGE_SIZE + PAGE_SIZE / 2));
		static u8 back[5 * PAGE_SIZE];
		KT_EXPECT_EQ(t, copy_from_user(back, user_ptr<>(ubuf), len), 0UL);
		bool ok = true;
		for (size_t i = 0; i < 4 * PAGE_SIZE + PAGE_SIZE / 2; i++)
			ok &= back[i] == ((i / PAGE_SIZE == 1 || i / PAGE_SIZE == 4) ? 0x77 : 0);
		KT_EXPECT(t, ok);
		KT_EXPECT_EQ(t, mapping->nrpages, 3UL);
	}

	const loff_t size = 4 * PAGE_SIZE + PAGE_SIZE / 2;
	static const struct {
		loff_t offset;
		int whence;
		loff_t result;
	} cases[] = {
		{ 0, SEEK_DATA, PAGE_SIZE },
		{ 0, SEEK_HOLE, 0 },
		{ PAGE_SIZE + 10, SEEK_DATA, PAGE_SIZE + 10 },
		{ PAGE_SIZE + 10, SEEK_HOLE, 2 * PAGE_SIZE },
		{ 2 * PAGE_SIZE, SEEK_DATA, 4 * PAGE_SIZE },
		{ 4 * PAGE_SIZE + 1, SEEK_HOLE, size },
		{ size, SEEK_DATA, -ENXIO },
		{ size, SEEK_HOLE, -ENXIO },
		{ -1, SEEK_DATA, -EINVAL },
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(t, vfs_llseek(f, c.offset, c.whence), c.result);
	KT_EXPECT_EQ(t, vfs_truncate(&f->f_path, 2 * PAGE_SIZE + 100), 0);
	/* Only the preallocated page is left past the data: SEEK_DATA finds nothing. */
	KT_EXPECT_EQ(t, vfs_llseek(f, 2 * PAGE_SIZE, SEEK_DATA), (loff_t)-ENXIO);
	fput(f);
}

/*
 * A punched hole frees its whole pages and zeroes the partial ones; the
 * block count follows.  Preallocation beyond the mount's size fails at
 * once, allocating nothing; without keep-size it moves the end of file.
 */
KTEST(shmem, punch_hole_and_preallocation, KTEST_STAGE_LATE)
{
	tmpfs_mnt m("size=64k");
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, make(m.root(), "p", kind::file) == 0);
	struct file *f = open_at(m, "p");
	KT_ASSERT(t, !IS_ERR(f));
	static u8 buf[4 * PAGE_SIZE];
	memset(buf, 0x33, sizeof(buf));
	KT_EXPECT_EQ(t, kwrite(f, buf, sizeof(buf), 0), (ssize_t)sizeof(buf));
	KT_EXPECT_EQ(t, vfs_fallocate(f, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, PAGE_SIZE - 10,
				      2 * PAGE_SIZE + 20), 0L);
	struct inode *inode = file_inode(f);
	KT_EXPECT_EQ(t, inode->i_mapping->nrpages, 2UL);
	KT_EXPECT_EQ(t, inode->i_blocks, (u64)16);
	KT_EXPECT_EQ(t, inode->i_size, (loff_t)sizeof(buf));
	static u8 back[4 * PAGE_SIZE];
	KT_EXPECT_EQ(t, kread(f, back, sizeof(back), 0), (ssize_t)sizeof(back));
	bool ok = true;
	for (size_t i = 0; i < sizeof(back); i++)
		ok &= back[i] == ((i >= PAGE_SIZE - 10 && i < 3 * PAGE_SIZE + 10) ? 0 : 0x33);
	KT_EXPECT(t, ok);
	/* A read into kernel memory allocates the holes it passes (for stacked file systems). */
	KT_EXPECT_EQ(t, inode->i_mapping->nrpages, 4UL);

	KT_EXPECT_EQ(t, vfs_fallocate(f, 0, 0, 17 * PAGE_SIZE), (long)-ENOSPC);
	KT_EXPECT_EQ(t, inode->i_mapping->nrpages, 4UL);
	KT_EXPECT_EQ(t, vfs_fallocate(f, 0, 4 * PAGE_SIZE, 2 * PAGE_SIZE), 0L);
	KT_EXPECT_EQ(t, inode->i_size, (loff_t)(6 * PAGE_SIZE));
	KT_EXPECT_EQ(t, inode->i_mapping->nrpages, 6UL);
	KT_EXPECT_EQ(t, vfs_fallocate(f, 0x10, 0, PAGE_SIZE), (long)-EOPNOTSUPP);
	fput(f);
}

namespace {

constexpr unsigned int RACE_PAGES = 16;

struct fault_race {
	struct mm_struct *mm;
	unsigned long addr;
	unsigned long failed;	/* reads that faulted */
	unsigned long bad;	/* reads that saw a value neither 0 nor index + 1 */
	unsigned long rounds;
};

/* On the other CPU: reads every page of the shared mapping until stopped, faulting punched pages back in. */
int fault_reader(void *arg)
{
	auto *r = static_cast<struct fault_race *>(arg);
	use_mm(r->mm);
	while (!kthread_should_stop()) {
		for (unsigned int i = 0; i < RACE_PAGES; i++) {
			u32 v;
			if (copy_from_user(&v, user_ptr<>(r->addr + i * PAGE_SIZE), sizeof(v)))
				r->failed++;
			else if (v && v != i + 1)
				r->bad++;
		}
		r->rounds++;
		cond_resched();
	}
	unuse_mm(r->mm);
	return 0;
}

} // namespace

/*
 * Faults on the second CPU into pages being punched either wait for the
 * punch or see the page before or after it, never anything else; the
 * punch ends with the range empty.
 */
KTEST(shmem, punch_races_faults_on_the_other_cpu, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, num_online_cpus() > 1);
	struct file *f = shmem_file_setup("race", RACE_PAGES * PAGE_SIZE, VM_NORESERVE);
	KT_ASSERT(t, !IS_ERR(f));
	{
		test_space s;
		KT_ASSERT(t, s.mm);
		unsigned long addr = vm_mmap(f, 0, RACE_PAGES * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
		KT_ASSERT(t, !IS_ERR_VALUE(addr));
		struct fault_race r = { .mm = s.mm, .addr = addr, .failed = 0, .bad = 0, .rounds = 0 };
		/* The reader is a second user of the space: unmapping must then reach its CPU's TLB. */
		atomic_inc(&s.mm->mm_users);
		struct task_struct *k = kthread_create(fault_reader, &r, "shmem-race");
		KT_ASSERT(t, !IS_ERR(k));
		kthread_bind(k, 1);
		wake_up_process(k);
		bool ok = true;
		for (int round = 0; round < 100; round++) {
			for (unsigned int i = 0; i < RACE_PAGES; i++) {
				u32 v = i + 1;
				ok &= kwrite(f, &v, sizeof(v), (loff_t)i * PAGE_SIZE) == (ssize_t)sizeof(v);
			}
			ok &= vfs_fallocate(f, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, 0, RACE_PAGES * PAGE_SIZE) == 0;
		}
		KT_EXPECT_EQ(t, kthread_stop(k), 0);
		mmput(s.mm);
		KT_EXPECT(t, ok);
		KT_EXPECT_EQ(t, r.failed, 0UL);
		KT_EXPECT_EQ(t, r.bad, 0UL);
		KT_EXPECT(t, r.rounds > 0);
		KT_EXPECT_EQ(t, vm_munmap(addr, RACE_PAGES * PAGE_SIZE), 0);
	}
	/* The reader refaulted the range after the last punch: zero pages, no data. */
	bool zero = true;
	for (unsigned int i = 0; i < RACE_PAGES; i++) {
		u32 v = 1;
		zero &= kread(f, &v, sizeof(v), (loff_t)i * PAGE_SIZE) == (ssize_t)sizeof(v) && v == 0;
	}
	KT_EXPECT(t, zero);
	fput(f);
}

/*
 * Attributes: "security." and "trusted." names live in the inode's list,
 * "user." is not supported and a bare prefix is invalid; create and
 * replace flags, sizes and the list.
 */
KTEST(shmem, xattrs_by_prefix, KTEST_STAGE_LATE)
{
	tmpfs_mnt m;
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, make(m.root(), "x", kind::file) == 0);
	struct dentry *d = child(m.root(), "x");
	KT_ASSERT(t, d && d_inode(d));
	static const struct {
		const char *name;
		const char *value;
		int flags;
		int result;
	} sets[] = {
		{ "user.a", "1", 0, -EOPNOTSUPP },
		{ "security.", "1", 0, -EINVAL },
		{ "other.a", "1", 0, -EOPNOTSUPP },
		{ "trusted.t", "tv", 0, 0 },
		{ "security.s", "abc", XATTR_CREATE, 0 },
		{ "security.s", "x", XATTR_CREATE, -EEXIST },
		{ "security.n", "x", XATTR_REPLACE, -ENODATA },
		{ "security.s", "abcd", XATTR_REPLACE, 0 },
		{ "security.e", "", 0, 0 },
	};
	for (auto &s : sets)
		KT_EXPECT_EQ(t, vfs_setxattr(d, s.name, s.value, strlen(s.value), s.flags), s.result);
	char val[8] = {};
	KT_EXPECT_EQ(t, vfs_getxattr(d, "security.s", nullptr, 0), (ssize_t)4);
	KT_EXPECT_EQ(t, vfs_getxattr(d, "security.s", val, 3), (ssize_t)-ERANGE);
	KT_EXPECT_EQ(t, vfs_getxattr(d, "security.s", val, sizeof(val)), (ssize_t)4);
	KT_EXPECT(t, !memcmp(val, "abcd", 4));
	KT_EXPECT_EQ(t, vfs_getxattr(d, "security.e", val, sizeof(val)), (ssize_t)0);
	char list[64];
	const ssize_t want = (ssize_t)(sizeof("trusted.t") + sizeof("security.s") + sizeof("security.e"));
	KT_EXPECT_EQ(t, vfs_listxattr(d, nullptr, 0), want);
	KT_EXPECT_EQ(t, vfs_listxattr(d, list, 5), (ssize_t)-ERANGE);
	KT_EXPECT_EQ(t, vfs_listxattr(d, list, sizeof(list)), want);
	KT_EXPECT_EQ(t, vfs_removexattr(d, "security.s"), 0);
	KT_EXPECT_EQ(t, vfs_getxattr(d, "security.s", nullptr, 0), (ssize_t)-ENODATA);
	KT_EXPECT_EQ(t, vfs_removexattr(d, "security.s"), -ENODATA);
	dput(d);
}

/*
 * A handle is three words; with room for two the encoder says 3 and
 * "invalid"; a good handle decodes to the file, a short one to nothing;
 * parents are never reconnected.
 */
KTEST(shmem, file_handles_encode_and_decode, KTEST_STAGE_LATE)
{
	tmpfs_mnt m;
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, make(m.root(), "h", kind::file) == 0);
	struct dentry *d = child(m.root(), "h");
	KT_ASSERT(t, d && d_inode(d));
	const struct export_operations *ops = m.mnt->mnt_sb->s_export_op;
	KT_ASSERT(t, ops && ops->encode_fh && ops->fh_to_dentry);
	u32 fh[4] = {};
	int len = 2;
	KT_EXPECT_EQ(t, ops->encode_fh(d_inode(d), fh, &len, nullptr), FILEID_INVALID);
	KT_EXPECT_EQ(t, len, 3);
	len = 4;
	KT_EXPECT_EQ(t, ops->encode_fh(d_inode(d), fh, &len, nullptr), 1);
	KT_EXPECT_EQ(t, len, 3);
	KT_EXPECT_EQ(t, fh[0], d_inode(d)->i_generation);
	KT_EXPECT_EQ(t, fh[1], (u32)d_inode(d)->i_ino);
	struct dentry *back = ops->fh_to_dentry(m.mnt->mnt_sb, reinterpret_cast<struct fid *>(fh), 3, 1);
	KT_EXPECT(t, back == d);
	if (back && !IS_ERR(back))
		dput(back);
	KT_EXPECT(t, !ops->fh_to_dentry(m.mnt->mnt_sb, reinterpret_cast<struct fid *>(fh), 2, 1));
	fh[0]++;
	KT_EXPECT(t, !ops->fh_to_dentry(m.mnt->mnt_sb, reinterpret_cast<struct fid *>(fh), 3, 1));
	KT_EXPECT_EQ(t, PTR_ERR(ops->get_parent(d)), (long)-ESTALE);
	dput(d);
}

/*
 * Seals: a file made without allow-sealing refuses every seal; with it,
 * seals add up until the seal seal; each seal refuses what it forbids and
 * allows the rest; only tmpfs files and writable descriptors take seals.
 */
KTEST(memfd, seal_table, KTEST_STAGE_LATE)
{
	struct file *plain = shmem_file_setup("plain", 0, VM_NORESERVE);
	KT_ASSERT(t, !IS_ERR(plain));
	KT_EXPECT_EQ(t, shmem_fcntl(plain, F_GET_SEALS, 0), (long)F_SEAL_SEAL);
	KT_EXPECT_EQ(t, shmem_fcntl(plain, F_ADD_SEALS, F_SEAL_GROW), (long)-EPERM);
	fput(plain);

	struct file *f = shmem_file_setup("sealed", 0, VM_NORESERVE);
	KT_ASSERT(t, !IS_ERR(f));
	SHMEM_I(file_inode(f))->seals &= ~F_SEAL_SEAL;
	static u8 buf[2 * PAGE_SIZE];
	KT_EXPECT_EQ(t, kwrite(f, buf, PAGE_SIZE, 0), (ssize_t)PAGE_SIZE);
	KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, 0x10), (long)-EINVAL);
	KT_EXPECT_EQ(t, shmem_fcntl(f, 1035, 0), (long)-EINVAL);

	KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, F_SEAL_GROW), 0L);
	KT_EXPECT_EQ(t, kwrite(f, buf, 10, PAGE_SIZE), (ssize_t)-EPERM);
	/* A write that straddles the end keeps the part inside. */
	KT_EXPECT_EQ(t, kwrite(f, buf, 10, PAGE_SIZE - 5), (ssize_t)5);
	KT_EXPECT_EQ(t, kwrite(f, buf, 10, 100), (ssize_t)10);
	KT_EXPECT_EQ(t, vfs_truncate(&f->f_path, 2 * PAGE_SIZE), -EPERM);
	KT_EXPECT_EQ(t, vfs_fallocate(f, 0, 0, 2 * PAGE_SIZE), (long)-EPERM);
	KT_EXPECT_EQ(t, vfs_truncate(&f->f_path, PAGE_SIZE - 1), 0);

	KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, F_SEAL_SHRINK), 0L);
	KT_EXPECT_EQ(t, vfs_truncate(&f->f_path, 10), -EPERM);

	KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SEAL), 0L);
	KT_EXPECT_EQ(t, kwrite(f, buf, 10, 0), (ssize_t)-EPERM);
	KT_EXPECT_EQ(t, vfs_fallocate(f, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, 0, 10), (long)-EPERM);
	KT_EXPECT_EQ(t, shmem_fcntl(f, F_GET_SEALS, 0), (long)(F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE));
	KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, 0), (long)-EPERM);
	KT_EXPECT_EQ(t, kread(f, buf, 10, 0), (ssize_t)10);

	/* A shared writable mapping of a write-sealed file is refused. */
	{
		test_space s;
		KT_ASSERT(t, s.mm);
		unsigned long addr = vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
		KT_EXPECT_EQ(t, (long)addr, (long)-EPERM);
	}
	fput(f);

	/* Not a tmpfs file; a read-only descriptor. */
	struct file *ro = filp_open("/", O_RDONLY, 0);
	KT_ASSERT(t, !IS_ERR(ro));
	if (ro->f_op != &shmem_file_operations)
		KT_EXPECT_EQ(t, shmem_fcntl(ro, F_GET_SEALS, 0), (long)-EINVAL);
	fput(ro);
	tmpfs_mnt m;
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, make(m.root(), "r", kind::file) == 0);
	struct file *r = open_at(m, "r", O_RDONLY);
	KT_ASSERT(t, !IS_ERR(r));
	KT_EXPECT_EQ(t, shmem_fcntl(r, F_ADD_SEALS, F_SEAL_GROW), (long)-EPERM);
	fput(r);
}

/* The write seal waits out neither a shared writable mapping nor a pinned page: both give -EBUSY. */
KTEST(memfd, write_seal_refused_while_mapped_or_pinned, KTEST_STAGE_LATE)
{
	struct file *f = shmem_file_setup("busy", PAGE_SIZE, VM_NORESERVE);
	KT_ASSERT(t, !IS_ERR(f));
	SHMEM_I(file_inode(f))->seals &= ~F_SEAL_SEAL;
	{
		test_space s;
		KT_ASSERT(t, s.mm);
		unsigned long addr = vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
		KT_ASSERT(t, !IS_ERR_VALUE(addr));
		KT_EXPECT_EQ(t, shmem_add_seals(f, F_SEAL_WRITE), -EBUSY);
		KT_EXPECT_EQ(t, vm_munmap(addr, PAGE_SIZE), 0);
	}
	struct page *page = shmem_read_mapping_page_gfp(f->f_mapping, 0, GFP_KERNEL);
	KT_ASSERT(t, !IS_ERR(page));
	const unsigned long start = jiffies;
	KT_EXPECT_EQ(t, shmem_add_seals(f, F_SEAL_WRITE), -EBUSY);
	/* 10 + 20 + 40 + 80 ms of waiting before giving up. */
	KT_EXPECT(t, jiffies - start >= msecs_to_jiffies(140));
	KT_EXPECT_EQ(t, shmem_get_seals(f), 0);
	put_page(page);
	KT_EXPECT_EQ(t, shmem_add_seals(f, F_SEAL_WRITE), 0);
	fput(f);
}

/*
 * memfd_create: names up to 249 characters (with "memfd:" the 255-byte
 * name limit), flags, the descriptor's modes and the sealing flag.
 */
KTEST(memfd, create_names_and_flags, KTEST_STAGE_LATE)
{
	test_space s;
	KT_ASSERT(t, s.mm);
	static char name[300];
	static const struct {
		size_t len;
		unsigned int flags;
		long result;
	} cases[] = {
		{ 249, 0, 0 }, { 250, 0, -EINVAL }, { 0, MFD_CLOEXEC | MFD_ALLOW_SEALING, 0 }, { 3, 0x4, -EINVAL },
	};
	for (auto &c : cases) {
		memset(name, 'n', c.len);
		name[c.len] = '\0';
		unsigned long uname = s.put(name, c.len + 1);
		KT_ASSERT(t, uname);
		long fd = SyS_memfd_create(uname, c.flags);
		if (c.result) {
			KT_EXPECT_EQ(t, fd, c.result);
			continue;
		}
		KT_ASSERT(t, fd >= 0);
		struct file *f = fget((unsigned int)fd);
		KT_ASSERT(t, f);
		KT_EXPECT_EQ(t, (size_t)f->f_path.dentry->d_name.len, c.len + 6);
		KT_EXPECT(t, !memcmp(f->f_path.dentry->d_name.name, "memfd:", 6));
		KT_EXPECT(t, (f->f_mode & (FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE)) ==
				     (FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE));
		KT_EXPECT_EQ(t, shmem_get_seals(f), (c.flags & MFD_ALLOW_SEALING) ? 0 : (int)F_SEAL_SEAL);
		KT_EXPECT_EQ(t, get_close_on_exec((unsigned int)fd), (c.flags & MFD_CLOEXEC) != 0);
		fput(f);
		KT_EXPECT_EQ(t, sys_close((unsigned int)fd), 0L);
	}
	KT_EXPECT_EQ(t, SyS_memfd_create(0, 0), -EFAULT);
}

/*
 * A shared anonymous mapping is backed by an unlinked tmpfs file: what is
 * stored through it is in the file's pages.
 */
KTEST(memfd, shared_anonymous_mapping_uses_a_shmem_file, KTEST_STAGE_LATE)
{
	test_space s;
	KT_ASSERT(t, s.mm);
	unsigned long addr = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
	KT_ASSERT(t, !IS_ERR_VALUE(addr));
	down_read(&s.mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(s.mm, addr);
	up_read(&s.mm->mmap_sem);
	KT_ASSERT(t, vma && vma->vm_file);
	KT_EXPECT(t, vma->vm_file->f_op == &shmem_file_operations);
	KT_EXPECT(t, vma->vm_ops == &shmem_vm_ops);
	KT_EXPECT_EQ(t, i_size_read(file_inode(vma->vm_file)), (loff_t)(2 * PAGE_SIZE));
	KT_EXPECT_EQ(t, file_inode(vma->vm_file)->i_nlink, 0u);
	const u8 stamp[3] = { 9, 8, 7 };
	KT_EXPECT_EQ(t, copy_to_user(user_ptr<>(addr + PAGE_SIZE + 1), stamp, sizeof(stamp)), 0UL);
	u8 got[3] = {};
	KT_EXPECT_EQ(t, kread(vma->vm_file, got, sizeof(got), PAGE_SIZE + 1), (ssize_t)sizeof(got));
	KT_EXPECT(t, !memcmp(got, stamp, sizeof(stamp)));
	KT_EXPECT_EQ(t, vm_munmap(addr, 2 * PAGE_SIZE), 0);
}

