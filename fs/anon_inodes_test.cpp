/*
 * Anonymous inode files: one shared inode under per-file dentries whose
 * path text is "anon_inode:" and the name, and the mode, flags and
 * close-on-exec bit that the caller's flags give.
 */
#include "test_file.h"

#include <vexor/anon_inodes.h>
#include <vexor/dcache.h>

using namespace testfile;

namespace {

int anon_releases;
int count_release(struct inode *, struct file *)
{
	anon_releases++;
	return 0;
}

constexpr file_operations anon_test_fops = {
	.read = [](struct file *, user_ptr<>, size_t, loff_t *) -> ssize_t { return 0; },
	.write = [](struct file *, user_ptr<const void>, size_t count, loff_t *) -> ssize_t { return (ssize_t)count; },
	.release = count_release,
};

/* The descriptor's path text, as the d_dname slot gives it. */
const char *path_text(struct file *f, char *buf, int len)
{
	struct dentry *d = f->f_path.dentry;
	char *p = d->d_op->d_dname(d, buf, len);
	return IS_ERR(p) ? "(error)" : p;
}

} // namespace

/* Two files of one name share the inode, but not their dentries or private data. */
KTEST(anon_inodes, shared_inode_and_names, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, anon_inode_inode && !IS_ERR(anon_inode_inode));
	const int count_before = atomic_read(&anon_inode_inode->i_count);
	int a_priv, b_priv;
	struct file *a = anon_inode_getfile("[eventpoll]", &anon_test_fops, &a_priv, O_RDONLY);
	struct file *b = anon_inode_getfile("[eventpoll]", &anon_test_fops, &b_priv, O_RDONLY);
	KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KT_EXPECT(t, file_inode(a) == anon_inode_inode && file_inode(b) == anon_inode_inode);
	KT_EXPECT(t, a->f_path.dentry != b->f_path.dentry);
	KT_EXPECT(t, a->private_data == &a_priv && b->private_data == &b_priv);
	KT_EXPECT_EQ(t, atomic_read(&anon_inode_inode->i_count), count_before + 2);
	char buf[64];
	KT_EXPECT_STREQ(t, path_text(a, buf, sizeof(buf)), "anon_inode:[eventpoll]");
	/* A buffer too small for the text is refused, not overrun. */
	KT_EXPECT(t, PTR_ERR(a->f_path.dentry->d_op->d_dname(a->f_path.dentry, buf, 22)) == -ENAMETOOLONG);
	KT_EXPECT_EQ(t, a->f_path.dentry->d_sb->s_magic, 0x09041934UL);
	KT_EXPECT_EQ(t, anon_inode_inode->i_mode & S_IFMT, 0);
	KT_EXPECT(t, anon_inode_inode->i_flags & S_PRIVATE);
	anon_releases = 0;
	fput(a);
	fput(b);
	flush_delayed_fput();
	KT_EXPECT_EQ(t, anon_releases, 2);
	/* The shared inode outlives its files. */
	KT_EXPECT_EQ(t, atomic_read(&anon_inode_inode->i_count), count_before);
}

/* O_RDWR | O_CLOEXEC: a readable and writable file closed at exec; only access mode and O_NONBLOCK are kept. */
KTEST(anon_inodes, getfd_flags, KTEST_STAGE_LATE)
{
	own_table tbl;
	const int fd = anon_inode_getfd("[test]", &anon_test_fops, nullptr, O_RDWR | O_CLOEXEC | O_CREAT | O_NONBLOCK);
	KT_ASSERT(t, fd >= 0);
	struct fd f = fdget((unsigned)fd);
	KT_ASSERT(t, f.file);
	KT_EXPECT(t, (f.file->f_mode & (FM_READ | FM_WRITE)) == (FM_READ | FM_WRITE));
	KT_EXPECT_EQ(t, f.file->f_flags, (unsigned int)(O_RDWR | O_NONBLOCK));
	fdput(f);
	struct fdtable *fdt = files_fdtable(tbl.files());
	KT_EXPECT(t, test_bit((unsigned)fd, fdt->close_on_exec));

	const int ro = anon_inode_getfd("[test]", &anon_test_fops, nullptr, O_RDONLY);
	KT_ASSERT(t, ro >= 0);
	f = fdget((unsigned)ro);
	KT_EXPECT_EQ(t, f.file->f_mode & (FM_READ | FM_WRITE), FM_READ);
	fdput(f);
	fdt = files_fdtable(tbl.files());
	KT_EXPECT(t, !test_bit((unsigned)ro, fdt->close_on_exec));
	KT_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
	KT_EXPECT_EQ(t, sys_close((unsigned)ro), 0L);
}
