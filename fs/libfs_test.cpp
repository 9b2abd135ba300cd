/*
 * The simple file-system library on a test file system filled from a
 * table: the tree simple_fill_super makes, directory listings with the
 * cursor across unlinks and seeks, the link counts of link, unlink, rmdir
 * and rename, and the buffer-copy, transaction and attribute files.
 */
#include "libfs_test.h"

#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/writeback.h>
#include <vexor/vmstat.h>
#include <asm/ktest_user_window.h>

using namespace libfs_test;
using namespace testfile;

namespace {

/* Collects the names a listing gives, "a,b,", and stops after limit of them. */
struct collector {
	struct readdir_context ctx;
	char names[256];
	size_t len;
	int limit;
	int given;
	void (*during)(collector *c, const char *name);	/* called while an entry is given */
	struct dentry *dir;
};

int collect(struct readdir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int)
{
	auto *c = container_of(ctx, collector, ctx);
	if (c->given == c->limit)
		return 1;
	c->given++;
	memcpy(c->names + c->len, name, (size_t)namelen);
	c->len += (size_t)namelen;
	c->names[c->len++] = ',';
	c->names[c->len] = 0;
	if (c->during) {
		char n[32];
		memcpy(n, name, (size_t)namelen);
		n[namelen] = 0;
		c->during(c, n);
	}
	return 0;
}

const char *list(struct file *f, collector *c, int limit = 100)
{
	c->ctx.actor = collect;
	c->len = 0;
	c->names[0] = 0;
	c->given = 0;
	c->limit = limit;
	(void)iterate_dir(f, &c->ctx);
	return c->names;
}

} // namespace

/* The table gives regular files numbered by their index under a root numbered 1; index 1 is left out. */
KTEST(libfs, fill_super_tree, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	KT_EXPECT_EQ(t, d_inode(root)->i_ino, 1UL);
	KT_EXPECT_EQ(t, d_inode(root)->i_mode, (u16)(S_IFDIR | 0755));
	KT_EXPECT_EQ(t, d_inode(root)->i_nlink, 2u);
	KT_EXPECT(t, d_inode(root)->i_fop == &simple_dir_operations);
	KT_EXPECT_EQ(t, root->d_sb->s_magic, MAGIC);
	for (unsigned long i = 2; files[i].name[0]; i++) {
		struct dentry *d = child(root, files[i].name);
		KT_ASSERT(t, d);
		KT_EXPECT(t, simple_positive(d));
		KT_EXPECT_EQ(t, d_inode(d)->i_ino, i);
		KT_EXPECT_EQ(t, d_inode(d)->i_mode, (u16)(S_IFREG | files[i].mode));
		dput(d);
	}
	KT_EXPECT(t, !simple_empty(root));
}

/*
 * A listing resumes after the last entry given, whatever was unlinked
 * meanwhile: the entry under the cursor, the one just given, and the one
 * being given while the listing runs; a seek places the cursor by count
 * of positive entries.
 */
KTEST(libfs, readdir_cursor_survives_unlink, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	collector c = {};
	char all[6][16];
	{
		struct file *f = m.open_dir(root);
		KT_ASSERT(t, f);
		const char *s = list(f, &c);
		int n = 0;
		for (const char *p = s; *p && n < 6; n++) {
			const char *e = strchr(p, ',');
			memcpy(all[n], p, (size_t)(e - p));
			all[n][e - p] = 0;
			p = e + 1;
		}
		KT_EXPECT_EQ(t, n, 6);
		KT_EXPECT_STREQ(t, all[0], ".");
		KT_EXPECT_STREQ(t, all[1], "..");
		KT_EXPECT_EQ(t, f->f_pos, 6LL);
		/* At the end a listing gives nothing more. */
		KT_EXPECT_STREQ(t, list(f, &c), "");
		/* A seek to 3 skips ".", ".." and the first child. */
		KT_EXPECT_EQ(t, dcache_dir_lseek(f, 3, SEEK_SET), 3LL);
		char want[64];
		snprintf(want, sizeof(want), "%s,%s,%s,", all[3], all[4], all[5]);
		KT_EXPECT_STREQ(t, list(f, &c), want);
		KT_EXPECT_EQ(t, dcache_dir_lseek(f, -1, SEEK_SET), (loff_t)-EINVAL);
		fput(f);
	}
	struct file *f = m.open_dir(root);
	KT_ASSERT(t, f);
	char want[64];
	snprintf(want, sizeof(want), ".,..,%s,", all[2]);
	KT_EXPECT_STREQ(t, list(f, &c, 3), want);
	/* The entry given last and the one the cursor stands before go. */
	KT_EXPECT_EQ(t, unlink(root, all[2]), 0);
	KT_EXPECT_EQ(t, unlink(root, all[3]), 0);
	/* The one being given goes during the listing (the lister holds the i_mutex). */
	c.during = [](collector *cc, const char *name) { (void)unlink(cc->dir, name, true); };
	c.dir = root;
	snprintf(want, sizeof(want), "%s,%s,", all[4], all[5]);
	KT_EXPECT_STREQ(t, list(f, &c), want);
	c.during = nullptr;
	KT_EXPECT(t, simple_empty(root));
	KT_EXPECT_EQ(t, dcache_dir_lseek(f, 0, SEEK_SET), 0LL);
	KT_EXPECT_STREQ(t, list(f, &c), ".,..,");
	fput(f);
}

/* link, unlink, rmdir and rename move only link counts, and refuse non-empty directories. */
KTEST(libfs, link_counts_of_name_changes, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	struct inode *dir = d_inode(root);
	struct dentry *alpha = child(root, "alpha");
	KT_ASSERT(t, alpha);
	struct inode *ai = d_inode(alpha);

	struct dentry *second = d_alloc_name(root, "alpha2");
	KT_ASSERT(t, second);
	KT_EXPECT_EQ(t, simple_link(alpha, dir, second), 0);
	d_rehash(second);
	KT_EXPECT_EQ(t, ai->i_nlink, 2u);
	KT_EXPECT(t, d_inode(second) == ai);
	dput(second);
	KT_EXPECT_EQ(t, unlink(root, "alpha2"), 0);
	KT_EXPECT_EQ(t, ai->i_nlink, 1u);
	dput(alpha);

	struct dentry *d1 = create(root, "d1", S_IFDIR | 0755);
	struct dentry *d2 = create(root, "d2", S_IFDIR | 0755);
	KT_ASSERT(t, d1 && d2);
	KT_EXPECT_EQ(t, dir->i_nlink, 4u);
	struct dentry *sub = create(d1, "sub", S_IFDIR | 0755);
	KT_ASSERT(t, sub);
	KT_EXPECT_EQ(t, d_inode(d1)->i_nlink, 3u);
	KT_EXPECT_EQ(t, simple_rmdir(dir, d1), -ENOTEMPTY);

	/* A directory moved to a new name in another directory moves its ".." link. */
	struct dentry *target = d_alloc_name(d2, "sub");
	KT_ASSERT(t, target);
	KT_EXPECT_EQ(t, simple_rename(d_inode(d1), sub, d_inode(d2), target), 0);
	KT_EXPECT_EQ(t, d_inode(d1)->i_nlink, 2u);
	KT_EXPECT_EQ(t, d_inode(d2)->i_nlink, 3u);
	dput(target);

	/* Over a non-empty directory it is refused; over an empty one the victim loses both its links. */
	struct dentry *full = create(d2, "full", S_IFDIR | 0755);
	struct dentry *inner = create(full, "x");
	KT_ASSERT(t, full && inner);
	KT_EXPECT_EQ(t, simple_rename(d_inode(d1), sub, d_inode(d2), full), -ENOTEMPTY);
	KT_EXPECT_EQ(t, unlink(full, "x"), 0);
	struct dentry *victim = dget(full);
	struct inode *vi = d_inode(victim);
	ihold(vi);
	const unsigned int d2_links = d_inode(d2)->i_nlink;
	KT_EXPECT_EQ(t, simple_rename(d_inode(d2), sub, d_inode(d2), victim), 0);
	KT_EXPECT_EQ(t, vi->i_nlink, 0u);
	KT_EXPECT_EQ(t, d_inode(d2)->i_nlink, d2_links - 1);
	d_drop(victim);
	dput(victim);
	iput(vi);

	/* rmdir of an empty directory: its own two links and its parent's one. */
	KT_EXPECT(t, !simple_empty(d1));	/* the caller moves the dentry, and no one did */
	KT_EXPECT_EQ(t, unlink(d1, "sub"), 0);
	struct inode *d1i = d_inode(d1);
	ihold(d1i);
	KT_EXPECT_EQ(t, simple_rmdir(dir, dget(d1)), 0);
	KT_EXPECT_EQ(t, d1i->i_nlink, 0u);
	KT_EXPECT_EQ(t, dir->i_nlink, 3u);
	d_drop(d1);
	dput(d1);
	iput(d1i);
}

namespace {
constexpr unsigned long UAREA = 0x2b200000;
constinit char ubuf[4096] __aligned(4096) = {};
struct user_area : ktest_user_pages {
	user_area() : ktest_user_pages(UAREA, ubuf, 1) {}
};
} // namespace

/* The buffer copies: position checks, clipping at the end, the position advanced by what moved. */
KTEST(libfs, read_from_buffer_offsets, KTEST_STAGE_LATE)
{
	user_area ua;
	static const char src[] = "0123456789";
	struct row {
		loff_t pos;
		size_t count;
		ssize_t ret;
		loff_t new_pos;
	};
	static constexpr row rows[] = {
		{ -1, 4, -EINVAL, -1 }, { 0, 4, 4, 4 },	  { 8, 4, 2, 10 },
		{ 10, 4, 0, 10 },	{ 11, 4, 0, 11 }, { 3, 0, 0, 3 },
	};
	for (const row &r : rows) {
		memset(ubuf, '#', 16);
		loff_t pos = r.pos;
		ssize_t ret = simple_read_from_buffer(user_ptr<>(UAREA), r.count, &pos, src, 10);
		if (ret != r.ret || pos != r.new_pos)
			ktest_fail(t, __FILE__, __LINE__, "pos %lld: %zd, pos %lld", (long long)r.pos, ret, (long long)pos);
		if (ret > 0)
			KT_EXPECT(t, memcmp(ubuf, src + r.pos, (size_t)ret) == 0 && ubuf[ret] == '#');
		char kbuf[16];
		pos = r.pos;
		if (r.count)
			KT_EXPECT_EQ(t, memory_read_from_buffer(kbuf, r.count, &pos, src, 10), r.ret);
	}
	loff_t pos = 0;
	KT_EXPECT_EQ(t, simple_read_from_buffer(user_ptr<>(0x90000000UL), 4, &pos, src, 10), (ssize_t)-EFAULT);
	KT_EXPECT_EQ(t, pos, 0LL);
	/* A copy that stops at the end of the mapping counts what it moved (the copy may stop short of the edge). */
	char big[64];
	memset(big, 'b', sizeof(big));
	pos = 0;
	const ssize_t part = simple_read_from_buffer(user_ptr<>(UAREA + 4096 - 10), 64, &pos, big, 64);
	KT_EXPECT(t, part > 0 && part <= 10);
	KT_EXPECT_EQ(t, pos, (loff_t)part);
	char into[10] = {};
	memcpy(ubuf, "abcdef", 6);
	pos = 7;
	KT_EXPECT_EQ(t, simple_write_to_buffer(into, 10, &pos, user_ptr<const void>(UAREA), 6), (ssize_t)3);
	KT_EXPECT(t, memcmp(into + 7, "abc", 3) == 0);
}

/* One transaction per open file; a request must leave room for its reply's length. */
KTEST(libfs, transaction_file, KTEST_STAGE_LATE)
{
	user_area ua;
	struct file f = {};
	memcpy(ubuf, "ping", 4);
	KT_EXPECT(t, PTR_ERR(simple_transaction_get(&f, user_ptr<const void>(UAREA), SIMPLE_TRANSACTION_LIMIT)) ==
			     -EFBIG);
	char *req = simple_transaction_get(&f, user_ptr<const void>(UAREA), 4);
	KT_ASSERT(t, !IS_ERR(req));
	KT_EXPECT(t, memcmp(req, "ping", 4) == 0);
	KT_EXPECT(t, PTR_ERR(simple_transaction_get(&f, user_ptr<const void>(UAREA), 4)) == -EBUSY);
	memcpy(req, "pong!", 5);
	simple_transaction_set(&f, 5);
	loff_t pos = 0;
	memset(ubuf, 0, 16);
	KT_EXPECT_EQ(t, simple_transaction_read(&f, user_ptr<>(UAREA), 16, &pos), (ssize_t)5);
	KT_EXPECT(t, memcmp(ubuf, "pong!", 5) == 0);
	KT_EXPECT_EQ(t, simple_transaction_release(nullptr, &f), 0);
}

namespace {
u64 attr_value;
int attr_get(void *data, u64 *val)
{
	*val = *static_cast<u64 *>(data);
	return 0;
}
int attr_set(void *data, u64 val)
{
	if (val == 13)
		return -EDOM;
	*static_cast<u64 *>(data) = val;
	return 0;
}
} // namespace

/*
 * A numeric attribute reads its value formatted at position 0 and the same
 * text after; a write parses with the base from its prefix and claims
 * the whole input; the file loses its seek and positioned modes.
 */
KTEST(libfs, attribute_file, KTEST_STAGE_LATE)
{
	user_area ua;
	struct inode inode = {};
	inode.i_private = &attr_value;
	struct file f = {};
	f.f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
	attr_value = 1234;
	KT_ASSERT(t, simple_attr_open(&inode, &f, attr_get, attr_set, "%llu\n") == 0);
	KT_EXPECT_EQ(t, f.f_mode, (fmode_t)(FM_READ | FM_WRITE));
	loff_t pos = 0;
	KT_EXPECT_EQ(t, simple_attr_read(&f, user_ptr<>(UAREA), 2, &pos), (ssize_t)2);
	attr_value = 99;	/* a continued read keeps the text of the first */
	KT_EXPECT_EQ(t, simple_attr_read(&f, user_ptr<>(UAREA + 2), 10, &pos), (ssize_t)3);
	KT_EXPECT(t, memcmp(ubuf, "1234\n", 5) == 0);
	memcpy(ubuf, "0x10 junk", 9);
	KT_EXPECT_EQ(t, simple_attr_write(&f, user_ptr<const void>(UAREA), 9, &pos), (ssize_t)9);
	KT_EXPECT_EQ(t, attr_value, 16ULL);
	memcpy(ubuf, "13", 2);
	KT_EXPECT_EQ(t, simple_attr_write(&f, user_ptr<const void>(UAREA), 2, &pos), (ssize_t)-EDOM);
	KT_EXPECT_EQ(t, simple_attr_release(&inode, &f), 0);
	KT_ASSERT(t, simple_attr_open(&inode, &f, nullptr, nullptr, "%llu\n") == 0);
	KT_EXPECT_EQ(t, simple_attr_read(&f, user_ptr<>(UAREA), 2, &pos), (ssize_t)-EACCES);
	KT_EXPECT_EQ(t, simple_attr_write(&f, user_ptr<const void>(UAREA), 2, &pos), (ssize_t)-EACCES);
	KT_EXPECT_EQ(t, simple_attr_release(&inode, &f), 0);
}

namespace {

/* Dirtying as the page cache counts it, so that the truncation at eviction gives back what it took. */
int mark_dirty(struct page *page)
{
	if (test_and_set_bit(PG_dirty, &page->flags))
		return 0;
	struct address_space *mapping = page->mapping;
	spin_lock_irq(&mapping->tree_lock);
	(void)radix_tree_tag_set(&mapping->page_tree, static_cast<u32>(page->index), PAGECACHE_TAG_DIRTY);
	spin_unlock_irq(&mapping->tree_lock);
	if (mapping_cap_account_dirty(mapping))
		inc_zone_page_state(page, NR_FILE_DIRTY);
	return 1;
}

constexpr struct address_space_operations no_store_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = mark_dirty,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

bool all_zero(const u8 *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

} // namespace

/*
 * Writes into a file without a backing store: the parts of a new page
 * the write does not cover are zero, so is the uncopied tail of a short
 * copy, and the size grows to the end of what was copied.
 */
KTEST(libfs, write_begin_end_zero_the_rest, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *d = create(m.root(), "pc");
	KT_ASSERT(t, d);
	struct inode *inode = d_inode(d);
	struct address_space *mapping = inode->i_mapping;
	mapping->a_ops = &no_store_aops;

	struct page *page = nullptr, *page2 = nullptr;
	void *fsdata = nullptr;
	int begin1, begin2 = -1, end1 = -1, end2 = -1;
	loff_t size1 = 0, size2 = 0;
	u8 *k = nullptr;
	mutex_lock(&inode->i_mutex);
	begin1 = simple_write_begin(nullptr, mapping, 100, 10, 0, &page, &fsdata);
	if (begin1 == 0) {
		k = static_cast<u8 *>(page_address(page));
		memset(k + 100, 'a', 4);	/* a copy that stops after 4 of 10 bytes */
		end1 = simple_write_end(nullptr, mapping, 100, 10, 4, page, fsdata);
		size1 = i_size_read(inode);
		/* A write below the size leaves it. */
		begin2 = simple_write_begin(nullptr, mapping, 0, 2, 0, &page2, &fsdata);
		if (begin2 == 0) {
			k[0] = k[1] = 'b';
			end2 = simple_write_end(nullptr, mapping, 0, 2, 2, page2, fsdata);
			size2 = i_size_read(inode);
		}
	}
	mutex_unlock(&inode->i_mutex);
	KT_ASSERT(t, begin1 == 0 && begin2 == 0);
	KT_EXPECT_EQ(t, end1, 4);
	KT_EXPECT(t, all_zero(k + 2, 98));
	KT_EXPECT(t, k[100] == 'a' && k[103] == 'a');
	KT_EXPECT(t, all_zero(k + 104, PAGE_SIZE - 104));
	KT_EXPECT(t, PageUptodate(page) && PageDirty(page));
	KT_EXPECT_EQ(t, size1, (loff_t)104);
	KT_EXPECT(t, page2 == page);
	KT_EXPECT_EQ(t, end2, 2);
	KT_EXPECT_EQ(t, size2, (loff_t)104);
	KT_EXPECT(t, k[0] == 'b' && k[100] == 'a');

	/* The unlink drops the reference create left, which pinned the file. */
	KT_EXPECT_EQ(t, unlink(m.root(), "pc"), 0);
}

/* The permanently empty directory: only "." and "..", nothing found, nothing changed. */
KTEST(libfs, empty_dir_stays_empty, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *d = create(m.root(), "empty", S_IFDIR | 0755);
	KT_ASSERT(t, d);
	struct inode *inode = d_inode(d);
	make_empty_dir_inode(inode);
	KT_EXPECT(t, is_empty_dir_inode(inode));
	KT_EXPECT_EQ(t, inode->i_mode, (u16)(S_IFDIR | 0555));

	struct dentry *probe = d_alloc_name(d, "x");
	KT_ASSERT(t, probe);
	KT_EXPECT_EQ(t, PTR_ERR(inode->i_op->lookup(inode, probe, 0)), -ENOENT);
	dput(probe);
	struct iattr attr = {};
	KT_EXPECT_EQ(t, inode->i_op->setattr(d, &attr), -EPERM);
	KT_EXPECT_EQ(t, inode->i_op->setxattr(d, "user.x", "", 0, 0), -EOPNOTSUPP);
	KT_EXPECT_EQ(t, inode->i_op->listxattr(d, nullptr, 0), (ssize_t)-EOPNOTSUPP);

	/* Its file operations have no open: the file is used as allocated. */
	struct path p = { .mnt = m.mnt(), .dentry = d };
	path_get(&p);
	struct file *f = alloc_file(&p, FM_READ | FM_LSEEK, inode->i_fop);
	KT_ASSERT(t, !IS_ERR(f));
	collector c = {};
	KT_EXPECT_STREQ(t, list(f, &c), ".,..,");
	KT_EXPECT_EQ(t, f->f_op->llseek(f, 2, SEEK_SET), (loff_t)2);
	KT_EXPECT_EQ(t, f->f_op->llseek(f, 3, SEEK_SET), (loff_t)-EINVAL);
	fput(f);
	flush_delayed_fput();
	/* The directory stays pinned by create's reference until the unmount. */
}
