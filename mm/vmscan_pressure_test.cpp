/*
 * Reclaim under real memory pressure, for a boot with little memory
 * (tests/CMakeLists.txt runs these with --mem 64; they are manual, so
 * the full suite's 256 MiB boot does not spend time on them).
 *
 * "pagegen" is a file system of the test image only whose every byte is
 * computed from its file and position: its pages are clean, can be
 * dropped at any time and are read back identical, which is what page
 * reclaim needs to meet before swap and disks exist.  Its root holds
 * the files "f0".."f255" of FILE_PAGES pages each and the directory
 * "names" with the empty files "0".."99999"; lookup makes an inode for
 * any of them on demand and a negative entry for anything else.
 */
#include <vexor/atomic.h>
#include <vexor/binfmts.h>
#include <vexor/kernel.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/libfs.h>
#include <vexor/list_lru.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/mount.h>
#include <vexor/mutex.h>
#include <vexor/namei.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/sched.h>
#include <vexor/shrinker.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/delay.h>
#include <vexor/math64.h>
#include <vexor/vmstat.h>

#include <asm/ktest_user_window.h>

namespace {

constexpr unsigned long ROOT_INO = 1;
constexpr unsigned long NAMES_INO = 2;
constexpr unsigned long FILE_INO = 16;
constexpr unsigned long NAME_INO = 1000;
constexpr unsigned long NR_FILES = 256;
constexpr unsigned long NR_NAMES = 100000;
constexpr unsigned long FILE_PAGES = 1024;	/* 4 MiB */

struct pagegen_info {
	atomic_t readpages;	/* readpage calls */
	atomic_t inodes;		/* inodes set up and not yet evicted */
	atomic_t evicted;
	atomic_t dentries_freed;
};

pagegen_info *info_of(struct super_block *sb) { return static_cast<pagegen_info *>(sb->s_fs_info); }

/* The word at a 4-byte-aligned position of a file. */
inline u32 word_at(unsigned long ino, loff_t pos) { return (u32)(pos >> 2) * 0x9e3779b1u ^ (u32)ino * 0x85ebca6bu; }

int pagegen_readpage(struct file *, struct page *page)
{
	struct inode *inode = page->mapping->host;
	atomic_inc(&info_of(inode->i_sb)->readpages);
	u32 *w = static_cast<u32 *>(page_address(page));
	loff_t base = (loff_t)page->index << PAGE_SHIFT;
	loff_t size = i_size_read(inode);
	for (unsigned i = 0; i < PAGE_SIZE / 4; i++) {
		loff_t pos = base + 4 * i;
		w[i] = pos < size ? word_at(inode->i_ino, pos) : 0;
	}
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

constexpr struct address_space_operations pagegen_aops = {
	.readpage = pagegen_readpage,
};

const struct file_operations pagegen_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
};

constexpr struct inode_operations pagegen_file_inode_operations = {};

struct dentry *pagegen_lookup(struct inode *dir, struct dentry *dentry, unsigned int);

constexpr struct inode_operations pagegen_dir_inode_operations = {
	.lookup = pagegen_lookup,
};

/* The number a name spells in decimal, or -1 (no sign, no leading zero). */
long number_of(const unsigned char *s, u32 len)
{
	if (len == 0 || len > 9 || (s[0] == '0' && len > 1))
		return -1;
	long n = 0;
	for (u32 i = 0; i < len; i++) {
		if (s[i] < '0' || s[i] > '9')
			return -1;
		n = n * 10 + (s[i] - '0');
	}
	return n;
}

struct inode *pagegen_inode(struct super_block *sb, unsigned long ino)
	__no_thread_safety_because("a new inode is ours alone until unlock_new_inode")
{
	struct inode *inode = iget_locked(sb, ino);
	if (!inode || !(inode->i_state & ISTATE_NEW))
		return inode;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	inode->i_mapping->a_ops = &pagegen_aops;
	if (ino == ROOT_INO || ino == NAMES_INO) {
		inode->i_mode = S_IFDIR | 0555;
		inode->i_op = &pagegen_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		set_nlink(inode, 2);
	} else {
		inode->i_mode = S_IFREG | 0444;
		inode->i_op = &pagegen_file_inode_operations;
		inode->i_fop = &pagegen_file_operations;
		set_nlink(inode, 1);
		if (ino < NAME_INO)
			i_size_write(inode, (loff_t)FILE_PAGES << PAGE_SHIFT);
	}
	atomic_inc(&info_of(sb)->inodes);
	unlock_new_inode(inode);
	return inode;
}

struct dentry *pagegen_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	const unsigned char *s = dentry->d_name.name;
	u32 len = dentry->d_name.len;
	unsigned long ino = 0;
	if (dir->i_ino == ROOT_INO) {
		long n = len > 1 && s[0] == 'f' ? number_of(s + 1, len - 1) : -1;
		if (len == 5 && memcmp(s, "names", 5) == 0)
			ino = NAMES_INO;
		else if (n >= 0 && (unsigned long)n < NR_FILES)
			ino = FILE_INO + (unsigned long)n;
	} else {
		long n = number_of(s, len);
		if (n >= 0 && (unsigned long)n < NR_NAMES)
			ino = NAME_INO + (unsigned long)n;
	}
	struct inode *inode = nullptr;
	if (ino) {
		inode = pagegen_inode(dir->i_sb, ino);
		if (!inode)
			return ERR_PTR<struct dentry>(-ENOMEM);
	}
	d_add(dentry, inode);
	return nullptr;
}

void pagegen_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	atomic_dec(&info_of(inode->i_sb)->inodes);
	atomic_inc(&info_of(inode->i_sb)->evicted);
}

void pagegen_d_release(struct dentry *dentry) { atomic_inc(&info_of(dentry->d_sb)->dentries_freed); }

constexpr struct super_operations pagegen_ops = {
	.evict_inode = pagegen_evict_inode,
	.statfs = simple_statfs,
};

constexpr struct dentry_operations pagegen_dops = {
	.d_release = pagegen_d_release,
};

int pagegen_fill_super(struct super_block *sb, void *, int)
{
	sb->s_fs_info = kzalloc(sizeof(pagegen_info), GFP_KERNEL);
	if (!sb->s_fs_info)
		return -ENOMEM;
	sb->s_maxbytes = (loff_t)FILE_PAGES << PAGE_SHIFT;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = 0x70676e31;
	sb->s_op = &pagegen_ops;
	sb->s_d_op = &pagegen_dops;
	sb->s_time_gran = 1;
	sb->s_root = d_make_root(pagegen_inode(sb, ROOT_INO));
	return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *pagegen_mount(struct fs_type *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, pagegen_fill_super);
}

void pagegen_kill_sb(struct super_block *sb)
{
	void *fsi = sb->s_fs_info;
	kill_anon_super(sb);
	kfree(fsi);
}

constinit struct fs_type pagegen_fs_type = {
	.name = "pagegen",
	.mount = pagegen_mount,
	.kill_sb = pagegen_kill_sb,
};

int __init init_pagegen_fs(void) { return register_filesystem(&pagegen_fs_type); }
fs_initcall(init_pagegen_fs);

/* A fresh instance: each mount of pagegen is a super block of its own. */
struct vfsmount *pagegen_mount_new() { return vfs_kern_mount(&pagegen_fs_type, 0, "pagegen", nullptr); }

/*
 * Reads file "f<n>" of a mount from start to end and checks every word;
 * returns the words that were wrong, or a negative error.
 */
long read_and_check(struct vfsmount *mnt, unsigned long n, u32 *buf, unsigned long buf_bytes)
{
	char name[8];
	snprintf(name, sizeof(name), "f%lu", n);
	struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	unsigned long ino = file_inode(f)->i_ino;
	long wrong = 0;
	loff_t end = (loff_t)FILE_PAGES << PAGE_SHIFT;
	for (loff_t pos = 0; pos < end;) {
		int got = kernel_read(f, pos, reinterpret_cast<char *>(buf), buf_bytes);
		if (got <= 0) {
			wrong = got < 0 ? got : -EIO;
			break;
		}
		for (int i = 0; i < got / 4; i++)
			if (buf[i] != word_at(ino, pos + 4 * i))
				wrong++;
		pos += got;
	}
	fput(f);
	return wrong;
}

/* The counters of /proc/vmstat the test follows, read from the file itself. */
struct vmstat_view {
	unsigned long pgsteal_kswapd, pgsteal_direct, pgscan_kswapd, pageoutrun, slabs_scanned;
};

alignas(8192) char vmstat_text[8192];

unsigned long field(const char *text, const char *name)
{
	size_t len = strlen(name);
	for (const char *p = text; *p;) {
		if (strncmp(p, name, len) == 0 && p[len] == ' ')
			return simple_strtoul(p + len + 1, nullptr, 10);
		const char *nl = strchr(p, '\n');
		if (!nl)
			break;
		p = nl + 1;
	}
	return ~0ul;
}

int read_vmstat(struct vmstat_view *v)
{
	struct fs_type *proc = get_fs_type("proc");
	if (!proc)
		return -ENODEV;
	struct vfsmount *mnt = vfs_kern_mount(proc, 0, "proc", nullptr);
	put_filesystem(proc);
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	struct file *f = file_open_root(mnt->mnt_root, mnt, "vmstat", O_RDONLY);
	int err = 0;
	if (IS_ERR(f)) {
		err = (int)PTR_ERR(f);
	} else {
		memset(vmstat_text, 0, sizeof(vmstat_text));
		size_t have = 0;
		loff_t pos = 0;
		{
			ktest_user_window window{ vmstat_text, sizeof(vmstat_text) };
			while (have < sizeof(vmstat_text) - 1) {
				ssize_t got = f->f_op->read(f, ktest_user_window::at(vmstat_text + have),
							    sizeof(vmstat_text) - 1 - have, &pos);
				if (got <= 0) {
					err = (int)got;
					break;
				}
				have += (size_t)got;
			}
		}
		fput(f);
		v->pgsteal_kswapd = field(vmstat_text, "pgsteal_kswapd_normal") + field(vmstat_text, "pgsteal_kswapd_movable");
		v->pgsteal_direct = field(vmstat_text, "pgsteal_direct_normal") + field(vmstat_text, "pgsteal_direct_movable");
		v->pgscan_kswapd = field(vmstat_text, "pgscan_kswapd_normal") + field(vmstat_text, "pgscan_kswapd_movable");
		v->pageoutrun = field(vmstat_text, "pageoutrun");
		v->slabs_scanned = field(vmstat_text, "slabs_scanned");
	}
	kern_unmount(mnt);
	return err;
}

/*
 * Reads, twice over, files of a fresh pagegen mount that total at least
 * twice the free memory; what the reads got wrong is counted in *wrong.
 * Returns the distinct pages read, or a negative error.
 */
long press_with_reads(struct vfsmount *mnt, long *wrong, long *reread)
{
	unsigned long free = global_page_state(NR_FREE_PAGES);
	unsigned long files = (2 * free + FILE_PAGES - 1) / FILE_PAGES;
	if (files > NR_FILES)
		return -E2BIG;
	constexpr unsigned long buf_bytes = 4 * PAGE_SIZE;
	u32 *buf = static_cast<u32 *>(kmalloc(buf_bytes, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	*wrong = 0;
	long first_pass = 0;
	pagegen_info *pi = info_of(mnt->mnt_sb);
	for (int pass = 0; pass < 2; pass++) {
		for (unsigned long n = 0; n < files; n++) {
			long w = read_and_check(mnt, n, buf, buf_bytes);
			if (w < 0) {
				kfree(buf);
				return w;
			}
			*wrong += w;
		}
		if (pass == 0)
			first_pass = (long)atomic_read(&pi->readpages);
	}
	*reread = (long)atomic_read(&pi->readpages) - first_pass;
	kfree(buf);
	return (long)(files * FILE_PAGES);
}

} // namespace

/*
 * Files twice the size of free memory go through the page cache twice:
 * every byte reads back right, the second pass reads again the pages
 * reclaim dropped, and /proc/vmstat shows kswapd at work and at least as
 * many pages stolen as did not fit.
 */
KTEST_MANUAL(reclaim, rereads_files_twice_the_free_memory, KTEST_STAGE_LATE)
{
	struct vfsmount *mnt = pagegen_mount_new();
	KT_ASSERT(t, !IS_ERR(mnt));
	struct vmstat_view before = {}, after = {};
	KT_ASSERT(t, read_vmstat(&before) == 0);
	KT_ASSERT(t, before.pageoutrun != ~0ul && before.pgsteal_kswapd != ~0ul);
	unsigned long free = global_page_state(NR_FREE_PAGES);

	long wrong = 0, reread = 0;
	long pages = press_with_reads(mnt, &wrong, &reread);
	KT_ASSERT(t, pages > 0);
	KT_EXPECT(t, (unsigned long)pages >= 2 * free);
	KT_EXPECT_EQ(t, wrong, 0l);
	/* The first pass's early pages were dropped by the time the second came. */
	KT_EXPECT(t, reread > 0);

	KT_ASSERT(t, read_vmstat(&after) == 0);
	unsigned long stolen = after.pgsteal_kswapd + after.pgsteal_direct - before.pgsteal_kswapd - before.pgsteal_direct;
	ktest_printf("reclaim: %lu free pages, %ld distinct pages read, %ld read again, %lu stolen (%lu by kswapd in %lu runs)\n",
		     free, pages, reread, stolen, after.pgsteal_kswapd - before.pgsteal_kswapd,
		     after.pageoutrun - before.pageoutrun);
	/* What the cache holds now fits in the memory that was free: the rest was stolen. */
	KT_EXPECT(t, stolen >= (unsigned long)pages - free);
	KT_EXPECT(t, after.pageoutrun > before.pageoutrun);
	KT_EXPECT(t, after.pgsteal_kswapd > before.pgsteal_kswapd);
	KT_EXPECT(t, after.pgscan_kswapd > before.pgscan_kswapd);
	kern_unmount(mnt);
}

namespace {

/* Counts what the shrink walk asks of one super block's shrinker from this task. */
struct scan_record {
	struct task_struct *task;
	unsigned long scanned, calls;
	unsigned long (*scan)(struct shrinker *, struct shrink_control *);
};

scan_record rec;

unsigned long recording_scan(struct shrinker *s, struct shrink_control *sc)
{
	if (current == rec.task) {
		rec.scanned += sc->nr_to_scan;
		rec.calls++;
	}
	return rec.scan(s, sc);
}

unsigned long unused_dentries(struct super_block *sb) { return list_lru_count_node(&sb->s_dentry_lru, 0); }
unsigned long unused_inodes(struct super_block *sb) { return list_lru_count_node(&sb->s_inode_lru, 0); }

} // namespace

/*
 * A tree of 100,000 names, looked up and let go so that every dentry is
 * unused and pins its inode.  The tree does not fit in a 64 MiB boot, so
 * the pressure it makes itself shrinks dentries and inodes while it is
 * made.  One walk then scans the super block's cache exactly as much as
 * the formula says (four times the share of pages scanned, over the seek
 * cost, of the freeable count, plus the carried-over work, in whole
 * batches) and frees dentries first; and the pressure of reading twice
 * the free memory shrinks both again.
 */
KTEST_MANUAL(reclaim, shrinks_a_tree_of_100000_names, KTEST_STAGE_LATE)
{
	struct vfsmount *mnt = pagegen_mount_new();
	KT_ASSERT(t, !IS_ERR(mnt));
	struct super_block *sb = mnt->mnt_sb;
	pagegen_info *pi = info_of(sb);
	struct dentry *names = nullptr;
	{
		struct inode *root = mnt->mnt_root->d_inode;
		mutex_lock(&root->i_mutex);
		names = lookup_one_len("names", mnt->mnt_root, 5);
		mutex_unlock(&root->i_mutex);
	}
	KT_ASSERT(t, !IS_ERR(names) && names->d_inode);

	struct inode *dir = names->d_inode;
	long failed = 0;
	for (unsigned long n = 0; n < NR_NAMES; n++) {
		char name[8];
		int len = snprintf(name, sizeof(name), "%lu", n);
		mutex_lock(&dir->i_mutex);
		struct dentry *d = lookup_one_len(name, names, len);
		mutex_unlock(&dir->i_mutex);
		if (IS_ERR(d) || !d->d_inode)
			failed++;
		if (!IS_ERR(d))
			dput(d);
	}
	KT_EXPECT_EQ(t, failed, 0l);
	/* Every name got an inode; most were shrunk away again while the tree grew. */
	long live = (long)atomic_read(&pi->inodes), evicted = (long)atomic_read(&pi->evicted);
	long dfreed = (long)atomic_read(&pi->dentries_freed);
	ktest_printf("reclaim: 100000 names: %ld inodes live, %ld evicted, %ld dentries freed, %lu unused dentries, "
		     "%lu unused inodes\n", live, evicted, dfreed, unused_dentries(sb), unused_inodes(sb));
	KT_EXPECT_EQ(t, live + evicted, (long)(NR_NAMES + 2));
	KT_EXPECT(t, evicted > (long)NR_NAMES / 2);
	KT_EXPECT(t, dfreed > (long)NR_NAMES / 2);

	/* Let kswapd finish, so that the walk below is the only one on the cache. */
	pg_data_t *pgdat = &contig_page_data;
	unsigned long deadline = jiffies + 5 * HZ;
	while (time_before(jiffies, deadline) && !waitqueue_active(&pgdat->kswapd_wait))
		msleep(10);
	msleep(50);

	/*
	 * One walk with a known share.  Scanning an eighth of the eligible
	 * pages asks for 4/8/2 = a quarter of the freeable count (a little
	 * less, for the +1 below the share); it is scanned in batches, the
	 * rest carried over.
	 */
	struct shrinker *s = &sb->s_shrink;
	struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nr_to_scan = 0, .nid = 0 };
	unsigned long freeable = s->count_objects(s, &sc);
	KT_ASSERT(t, freeable > 4 * (unsigned long)s->batch);
	constexpr unsigned long eligible = 1 << 20, scanned = eligible / 8;
	long deferred = atomic_read(&s->nr_deferred[0]);
	u64 delta = div64_u64(div_u64(4ull * scanned, (u32)s->seeks) * freeable, eligible + 1);
	long total = deferred + (long)delta;
	if (delta < freeable / 4 && total > (long)(freeable / 2))
		total = (long)(freeable / 2);
	if (total > (long)(freeable * 2))
		total = (long)(freeable * 2);
	unsigned long expect = (unsigned long)(total / s->batch * s->batch);

	unsigned long dentries0 = unused_dentries(sb);
	long dfreed0 = (long)atomic_read(&pi->dentries_freed);
	long evicted0 = (long)atomic_read(&pi->evicted);
	rec = { current, 0, 0, s->scan_objects };
	s->scan_objects = recording_scan;
	(void)shrink_slab(GFP_KERNEL, 0, scanned, eligible);
	s->scan_objects = rec.scan;
	dfreed = (long)atomic_read(&pi->dentries_freed) - dfreed0;
	evicted = (long)atomic_read(&pi->evicted) - evicted0;
	ktest_printf("reclaim: walk over %lu freeable (%lu dentries) with %ld carried: scanned %lu in %lu calls "
		     "(expected %lu), %ld dentries freed, %ld inodes evicted\n", freeable, dentries0, deferred,
		     rec.scanned, rec.calls, expect, dfreed, evicted);
	KT_EXPECT_EQ(t, rec.scanned, expect);
	KT_EXPECT_EQ(t, rec.calls, expect / s->batch);
	/* Each call prunes at most its share plus one of each list. */
	KT_EXPECT(t, dfreed > 0);
	KT_EXPECT(t, (unsigned long)(dfreed + evicted) <= expect + 2 * rec.calls);
	KT_EXPECT(t, unused_dentries(sb) < dentries0);

	/* The pressure of the reads reaches the names' caches again. */
	struct vfsmount *files = pagegen_mount_new();
	KT_ASSERT(t, !IS_ERR(files));
	long wrong = 0, reread = 0;
	live = (long)atomic_read(&pi->inodes);
	evicted0 = (long)atomic_read(&pi->evicted);
	dfreed0 = (long)atomic_read(&pi->dentries_freed);
	KT_EXPECT(t, press_with_reads(files, &wrong, &reread) > 0);
	KT_EXPECT_EQ(t, wrong, 0l);
	kern_unmount(files);
	evicted = (long)atomic_read(&pi->evicted) - evicted0;
	dfreed = (long)atomic_read(&pi->dentries_freed) - dfreed0;
	ktest_printf("reclaim: under the reads %ld dentries freed, %ld inodes evicted; %ld inodes live, %lu unused "
		     "dentries, %lu unused inodes\n", dfreed, evicted, (long)atomic_read(&pi->inodes),
		     unused_dentries(sb), unused_inodes(sb));
	KT_EXPECT(t, dfreed > 0);
	KT_EXPECT(t, evicted > 0);
	KT_EXPECT(t, (long)atomic_read(&pi->inodes) < live);

	dput(names);
	kern_unmount(mnt);
}
