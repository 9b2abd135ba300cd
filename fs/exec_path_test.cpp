/*
 * Tests of exec by path name, on the walk tests' file system with the
 * program files' bytes in memory: "#!" scripts naming scripts down to a
 * program, with the nesting limit and the argument list the program gets,
 * and the write denial against real opens for writing.  The program at
 * the end of a chain is taken by a handler of the test's own that accepts
 * it without replacing the image, and records what it was given.
 */
#include <vexor/binfmts.h>
#include <vexor/errno.h>
#include <vexor/gup.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/namei.h>
#include <vexor/string.h>
#include <vexor/swap.h>
#include <vexor/uio.h>
#include "walk_test_fs.h"

using namespace walk_test;

namespace {

/* Regular files whose bytes are the string in i_private. */
ssize_t text_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	const char *text = static_cast<const char *>(file_inode(iocb->ki_filp)->i_private);
	size_t len = strlen(text);
	if (iocb->ki_pos >= (loff_t)len)
		return 0;
	size_t n = copy_to_iter(text + iocb->ki_pos, min(iov_iter_count(to), len - (size_t)iocb->ki_pos), to);
	iocb->ki_pos += (loff_t)n;
	return (ssize_t)n;
}

constexpr struct file_operations text_fops = {
	.write = file_write,
	.read_iter = text_read_iter,
	.open = file_open,
	.release = file_release,
};

struct dentry *add_text(struct dentry *dir, const char *name, const char *text, umode_t mode = S_IFREG | 0755)
{
	struct dentry *d = add(dir, name, mode);
	if (d) {
		d_inode(d)->i_fop = &text_fops;
		d_inode(d)->i_private = const_cast<char *>(text);
		d_inode(d)->i_size = (loff_t)strlen(text);
	}
	return d;
}

/* What the end of the chain saw. */
struct {
	int calls;
	unsigned int depth;
	int argc;
	char args[128];		/* its argument strings, NUL-separated */
	char interp[32];
} seen;

int load_test_program(struct binprm *bprm)
	__no_thread_safety_because("takes the request's mmap_sem")
{
	if (memcmp(bprm->buf, "#prog", 5) != 0)
		return -ENOEXEC;
	seen.calls++;
	seen.depth = bprm->recursion_depth;
	seen.argc = bprm->argc;
	strlcpy(seen.interp, bprm->interp, sizeof(seen.interp));
	struct page *page;
	down_read(&bprm->mm->mmap_sem);
	long got = get_user_pages(current, bprm->mm, bprm->p & PAGE_MASK, 1, 0, 1, &page, nullptr);
	up_read(&bprm->mm->mmap_sem);
	if (got == 1) {
		unsigned long off = bprm->p & ~PAGE_MASK;
		memcpy(seen.args, static_cast<char *>(page_address(page)) + off,
		       min((unsigned long)sizeof(seen.args), PAGE_SIZE - off));
		put_page(page);
	}
	return 0;
}

struct binfmt test_program_format = {
	.lh = LIST_HEAD_INIT(test_program_format.lh),
	.module = nullptr,
	.load_binary = load_test_program,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};

int exec_path(const char *name, const char *const *argv)
{
	static const char *const envp[] = { "E=1", nullptr };
	memset(&seen, 0, sizeof(seen));
	return do_execve(getname_kernel(name), argv, envp);
}

} // namespace

KTEST(exec_path, scripts_nest_five_deep_and_pass_their_arguments, KTEST_STAGE_LATE)
{
	instance fs;
	KT_ASSERT(t, fs.ok() && fs.make_ns());
	fs_context ctx(fs.path(), fs.path());
	struct dentry *root = fs.root();
	KT_ASSERT(t, add_text(root, "prog", "#prog"));
	KT_ASSERT(t, add_text(root, "s1", "#!/prog -e -x\n"));
	KT_ASSERT(t, add_text(root, "s2", "#!/s1\n"));
	KT_ASSERT(t, add_text(root, "s3", "#!/s2\n"));
	KT_ASSERT(t, add_text(root, "s4", "#!/s3\n"));
	KT_ASSERT(t, add_text(root, "s5", "#!/s4\n"));
	KT_ASSERT(t, add_text(root, "s6", "#!/s5\n"));
	KT_ASSERT(t, add_text(root, "noexec", "#prog", S_IFREG | 0644));
	register_binfmt(&test_program_format);

	static const char *const argv[] = { "as-called", "a1", nullptr };
	/* One script with an argument of two words: interpreter, its argument, the script, the rest. */
	KT_EXPECT_EQ(t, exec_path("/s1", argv), 0);
	KT_EXPECT_EQ(t, seen.calls, 1);
	KT_EXPECT_EQ(t, seen.argc, 4);
	KT_EXPECT_STREQ(t, seen.interp, "/prog");
	KT_EXPECT(t, memcmp(seen.args, "/prog\0-e -x\0/s1\0a1\0E=1\0/s1", 27) == 0);

	struct {
		const char *name;
		int want;
		unsigned int depth;
	} cases[] = {
		{ "/prog", 0, 1 },
		{ "/s5", 0, 6 },	/* five scripts, then the program */
		{ "/s6", -ELOOP, 0 },	/* a sixth script */
		{ "/missing", -ENOENT, 0 },
		{ "/noexec", -EACCES, 0 },
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(t, exec_path(c.name, argv), c.want);
		KT_EXPECT_EQ(t, seen.depth, c.depth);
	}
	/* Each level dropped the script's name it was called by and put its own in front. */
	KT_EXPECT_EQ(t, exec_path("/s5", argv), 0);
	KT_EXPECT_EQ(t, seen.argc, 8);
	KT_EXPECT(t, memcmp(seen.args, "/prog\0-e -x\0/s1\0/s2\0/s3\0/s4\0/s5\0a1", 35) == 0);

	unregister_binfmt(&test_program_format);
	flush_delayed_fput();
}

KTEST(exec_path, a_program_and_a_writer_exclude_each_other, KTEST_STAGE_LATE)
{
	instance fs;
	KT_ASSERT(t, fs.ok() && fs.make_ns());
	fs_context ctx(fs.path(), fs.path());
	KT_ASSERT(t, add_text(fs.root(), "prog", "#prog", S_IFREG | 0777));
	register_binfmt(&test_program_format);
	static const char *const argv[] = { "prog", nullptr };

	/* Open for writing: the program does not run. */
	struct file *w = filp_open("/prog", O_WRONLY, 0);
	KT_ASSERT(t, !IS_ERR(w));
	KT_EXPECT_EQ(t, exec_path("/prog", argv), -ETXTBSY);
	KT_EXPECT_EQ(t, seen.calls, 0);
	fput(w);
	flush_delayed_fput();
	KT_EXPECT_EQ(t, exec_path("/prog", argv), 0);

	/* While a program file is held for running, no open for writing. */
	struct file *x = open_exec("/prog");
	KT_ASSERT(t, !IS_ERR(x));
	KT_EXPECT_EQ(t, PTR_ERR(filp_open("/prog", O_WRONLY, 0)), (long)-ETXTBSY);
	KT_EXPECT_EQ(t, PTR_ERR(filp_open("/prog", O_RDWR, 0)), (long)-ETXTBSY);
	allow_write_access(x);
	fput(x);
	flush_delayed_fput();
	w = filp_open("/prog", O_WRONLY, 0);
	KT_EXPECT(t, !IS_ERR(w));
	if (!IS_ERR(w))
		fput(w);

	unregister_binfmt(&test_program_format);
	flush_delayed_fput();
}
