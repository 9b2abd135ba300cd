/*
 * Tests of the program-load request: the argument area's size rules, the
 * order of the copied strings in the new address space (read back through
 * its own pages), dropping the first argument, the handler nesting limit,
 * the write denial of a program file and the "#!" line.
 */
#include <vexor/binfmts.h>
#include <vexor/errno.h>
#include <vexor/gup.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mmzone.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/swap.h>
#include <vexor/vmalloc.h>
#include "test_file.h"
#include "walk_test_fs.h"

extern "C" int script_parse_line(char *buf, char **name, char **arg);
extern "C" int load_script(struct binprm *bprm);

namespace {

using testfile::memfile;

/* A regular, executable memfile and a file on it with its writes denied: the request's file. */
struct exec_file {
	memfile mf;

	struct file *open_denied()
	{
		struct file *f = testfile::mf_open(&mf, &testfile::mf_iter_ops, FM_READ | FM_LSEEK | FM_PREAD, O_RDONLY);
		if (IS_ERR(f))
			return nullptr;
		if (deny_write_access(f)) {
			fput(f);
			return nullptr;
		}
		return f;
	}
};

exec_file *new_exec_file(const char *contents)
{
	auto *ef = static_cast<exec_file *>(kzalloc(sizeof(exec_file), GFP_KERNEL));
	if (!ef)
		return nullptr;
	testfile::mf_init(&ef->mf, (loff_t)strlen(contents));
	ef->mf.inode.i_mode = S_IFREG | 0755;
	memcpy(ef->mf.data, contents, strlen(contents));
	return ef;
}

void free_exec_file(exec_file *ef)
{
	testfile::mf_wait_releases(&ef->mf, atomic_read(&ef->mf.releases));
	kfree(ef);
}

/* Reads n bytes of the request's new space at uaddr through its pages. */
bool read_new_space(struct binprm *bprm, unsigned long uaddr, char *out, unsigned long n)
	__no_thread_safety_because("takes the request's mmap_sem")
{
	while (n) {
		struct page *page;
		down_read(&bprm->mm->mmap_sem);
		long got = get_user_pages(current, bprm->mm, uaddr & PAGE_MASK, 1, 0, 1, &page, nullptr);
		up_read(&bprm->mm->mmap_sem);
		if (got != 1)
			return false;
		unsigned long off = uaddr & ~PAGE_MASK;
		unsigned long chunk = min(n, PAGE_SIZE - off);
		memcpy(out, static_cast<char *>(page_address(page)) + off, chunk);
		put_page(page);
		out += chunk;
		uaddr += chunk;
		n -= chunk;
	}
	return true;
}

/* Sets the caller's soft stack limit while it lives. */
class stack_limit {
public:
	explicit stack_limit(unsigned long lim)
	{
		saved_ = current->signal->rlim[RLIMIT_STACK].rlim_cur;
		current->signal->rlim[RLIMIT_STACK].rlim_cur = lim;
	}
	~stack_limit() { current->signal->rlim[RLIMIT_STACK].rlim_cur = saved_; }

private:
	unsigned long saved_;
};

} // namespace

KTEST(exec, argument_area_follows_the_string_and_stack_limits, KTEST_STAGE_LATE)
{
	constexpr unsigned long K = 1024;
	/* One buffer of MAX_ARG_STRLEN + 1 'a's, cut to length by a NUL where a case needs it. */
	char *big = static_cast<char *>(vmalloc(MAX_ARG_STRLEN + 2));
	KT_ASSERT(t, big);
	exec_file *ef = new_exec_file("");
	KT_ASSERT(t, ef);

	struct {
		unsigned long stack_lim;
		unsigned long len;	/* each string's length with its NUL */
		int nstrings;
		int want;
	} cases[] = {
		{ 8192 * K, MAX_ARG_STRLEN, 1, 0 },		/* the longest string */
		{ 8192 * K, MAX_ARG_STRLEN + 1, 1, -E2BIG },	/* one byte more */
		{ 8192 * K, MAX_ARG_STRLEN, 15, 0 },		/* 1.9 MiB: under a quarter of 8 MiB */
		{ 8192 * K, MAX_ARG_STRLEN, 17, -E2BIG },	/* 2.1 MiB: over it */
		{ 256 * K, 120 * K, 1, 0 },			/* a quarter is 64 KiB, but 128 KiB always fit */
		{ 256 * K, 100 * K, 2, -E2BIG },		/* 200 KiB: over both */
	};
	const char *argv[20];
	for (auto &c : cases) {
		memset(big, 'a', MAX_ARG_STRLEN + 1);
		big[c.len - 1] = '\0';
		for (int i = 0; i < c.nstrings; i++)
			argv[i] = big;
		argv[c.nstrings] = nullptr;

		stack_limit lim(c.stack_lim);
		struct file *f = ef->open_denied();
		KT_ASSERT(t, f);
		struct binprm *bprm = bprm_alloc_for_file(f, "/p");
		KT_ASSERT(t, !IS_ERR(bprm));
		int ret = bprm_copy_kernel_strings(bprm, argv, nullptr);
		KT_EXPECT_EQ(t, ret, c.want);
		if (!ret) {
			KT_EXPECT_EQ(t, bprm->argc, c.nstrings);
			KT_EXPECT_EQ(t, bprm->envc, 0);
			/* The first argument starts at the string top and is whole. */
			char head[4], tail[2];
			KT_EXPECT(t, read_new_space(bprm, bprm->p, head, 4));
			KT_EXPECT(t, read_new_space(bprm, bprm->p + c.len - 2, tail, 2));
			KT_EXPECT(t, head[0] == 'a' && head[3] == 'a' && tail[0] == 'a' && tail[1] == '\0');
		}
		free_bprm(bprm);
	}
	free_exec_file(ef);
	vfree(big);
}

KTEST(exec, strings_lie_in_index_order_below_the_file_name, KTEST_STAGE_LATE)
{
	exec_file *ef = new_exec_file("");
	KT_ASSERT(t, ef);
	/* A second argument long enough to cross the page boundary below the first page. */
	char *cross = static_cast<char *>(kmalloc(5000, GFP_KERNEL));
	KT_ASSERT(t, cross);
	for (int i = 0; i < 4999; i++)
		cross[i] = (char)('A' + i % 26);
	cross[4999] = '\0';
	const char *argv[] = { "zero", cross, "two", nullptr };
	const char *envp[] = { "HOME=/", "X=1", nullptr };

	struct file *f = ef->open_denied();
	KT_ASSERT(t, f);
	struct binprm *bprm = bprm_alloc_for_file(f, "/bin/prog");
	KT_ASSERT(t, !IS_ERR(bprm));
	KT_ASSERT(t, bprm_copy_kernel_strings(bprm, argv, envp) == 0);
	KT_EXPECT_EQ(t, bprm->argc, 3);
	KT_EXPECT_EQ(t, bprm->envc, 2);
	/* The area ends 4 bytes below its top; the file name is last. */
	unsigned long top = TASK_SIZE - 4;
	unsigned long total = 5 + 5000 + 4 + 7 + 4 + 10;
	KT_EXPECT_EQ(t, bprm->p, top - total);
	KT_EXPECT_EQ(t, bprm->exec, top - 10);

	char *got = static_cast<char *>(kmalloc(total, GFP_KERNEL));
	KT_ASSERT(t, got);
	KT_ASSERT(t, read_new_space(bprm, bprm->p, got, total));
	const char *p = got;
	KT_EXPECT_STREQ(t, p, "zero");
	p += 5;
	KT_EXPECT(t, memcmp(p, cross, 5000) == 0);
	p += 5000;
	KT_EXPECT_STREQ(t, p, "two");
	p += 4;
	KT_EXPECT_STREQ(t, p, "HOME=/");
	p += 7;
	KT_EXPECT_STREQ(t, p, "X=1");
	p += 4;
	KT_EXPECT_STREQ(t, p, "/bin/prog");
	/* The area grew down over the pages pinned, keeping its guard page below them. */
	KT_EXPECT(t, bprm->vma->vm_start <= ((top - total) & PAGE_MASK));
	KT_EXPECT(t, bprm->vma->vm_start >= ((top - total) & PAGE_MASK) - PAGE_SIZE);

	/* Dropping the first argument moves the top past it, across no page here. */
	KT_EXPECT_EQ(t, remove_arg_zero(bprm), 0);
	KT_EXPECT_EQ(t, bprm->argc, 2);
	KT_EXPECT_EQ(t, bprm->p, top - total + 5);
	/* The next one crosses a page: its end is found on the page above. */
	KT_EXPECT_EQ(t, remove_arg_zero(bprm), 0);
	KT_EXPECT_EQ(t, bprm->p, top - total + 5005);
	char c[4];
	KT_EXPECT(t, read_new_space(bprm, bprm->p, c, 4));
	KT_EXPECT_STREQ(t, c, "two");

	kfree(got);
	free_bprm(bprm);
	kfree(cross);
	free_exec_file(ef);
}

namespace {

/* A handler that names itself again, like a script naming a script, until `levels` calls deep. */
int nest_calls, nest_levels;

int load_nesting(struct binprm *bprm)
{
	if (memcmp(bprm->buf, "#nest", 5) != 0)
		return -ENOEXEC;
	if (++nest_calls == nest_levels)
		return 0;	/* the last one is a program */
	return search_binary_handler(bprm);
}

struct binfmt nesting_format = {
	.lh = LIST_HEAD_INIT(nesting_format.lh),
	.module = nullptr,
	.load_binary = load_nesting,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};

} // namespace

KTEST(exec, handler_nesting_stops_at_five_levels_with_eloop, KTEST_STAGE_LATE)
{
	exec_file *ef = new_exec_file("");
	KT_ASSERT(t, ef);
	__register_binfmt(&nesting_format, 1);
	struct {
		int levels;
		int want;
	} cases[] = {
		{ 1, 0 },
		{ 6, 0 },		/* five nested handlers ending in a program */
		{ 7, -ELOOP },		/* a sixth one */
	};
	for (auto &c : cases) {
		struct file *f = ef->open_denied();
		KT_ASSERT(t, f);
		struct binprm *bprm = bprm_alloc_for_file(f, "/s");
		KT_ASSERT(t, !IS_ERR(bprm));
		memcpy(bprm->buf, "#nest", 5);
		nest_calls = 0;
		nest_levels = c.levels;
		KT_EXPECT_EQ(t, search_binary_handler(bprm), c.want);
		KT_EXPECT_EQ(t, bprm->recursion_depth, 0u);
		free_bprm(bprm);
	}
	unregister_binfmt(&nesting_format);

	/* Neither scripts nor ELF claim other bytes: the last handler's answer is the result. */
	struct file *f = ef->open_denied();
	KT_ASSERT(t, f);
	struct binprm *bprm = bprm_alloc_for_file(f, "/s");
	KT_ASSERT(t, !IS_ERR(bprm));
	memcpy(bprm->buf, "#nest", 5);
	KT_EXPECT_EQ(t, search_binary_handler(bprm), -ENOEXEC);
	free_bprm(bprm);
	free_exec_file(ef);
}

KTEST(exec, program_file_writes_are_denied_both_ways, KTEST_STAGE_LATE)
{
	exec_file *ef = new_exec_file("\x7f" "ELF");
	KT_ASSERT(t, ef);
	struct inode *inode = &ef->mf.inode;
	struct file *f = testfile::mf_open(&ef->mf, &testfile::mf_iter_ops, FM_READ | FM_LSEEK | FM_PREAD, O_RDONLY);
	KT_ASSERT(t, !IS_ERR(f));

	/* Open for writing somewhere: the program cannot run. */
	atomic_set(&inode->i_writecount, 1);
	KT_EXPECT_EQ(t, deny_write_access(f), -ETXTBSY);
	get_file(f);
	KT_EXPECT_EQ(t, bprm_exec_file(f, "/w", nullptr, nullptr), -ETXTBSY);
	KT_EXPECT_EQ(t, atomic_read(&inode->i_writecount), 1);

	/* Running twice: each run holds a denial, which is what refuses a writer's open. */
	atomic_set(&inode->i_writecount, 0);
	KT_EXPECT_EQ(t, deny_write_access(f), 0);
	KT_EXPECT_EQ(t, deny_write_access(f), 0);
	KT_EXPECT_EQ(t, atomic_read(&inode->i_writecount), -2);
	allow_write_access(f);
	allow_write_access(f);
	KT_EXPECT_EQ(t, atomic_read(&inode->i_writecount), 0);

	/* Not a regular file: refused before the writes are looked at. */
	inode->i_mode = S_IFCHR | 0755;
	get_file(f);
	KT_EXPECT_EQ(t, bprm_exec_file(f, "/c", nullptr, nullptr), -EACCES);
	inode->i_mode = S_IFREG | 0755;

	/* A failed search (no handler takes a bare magic) gives the denial back with the file. */
	get_file(f);
	KT_EXPECT_EQ(t, bprm_exec_file(f, "/x", nullptr, nullptr), -ENOEXEC);
	KT_EXPECT_EQ(t, atomic_read(&inode->i_writecount), 0);
	fput(f);
	free_exec_file(ef);
}

KTEST(script, first_line_gives_interpreter_and_one_argument, KTEST_STAGE_EARLY)
{
	struct {
		const char *line;
		int want;
		const char *name, *arg;	/* arg null: none */
	} cases[] = {
		{ "#!/bin/sh\n", 0, "/bin/sh", nullptr },
		{ "#!/bin/sh -e -x\necho", 0, "/bin/sh", "-e -x" },	/* one argument, blank kept */
		{ "#! \t/bin/sh\t-x  \t\n", 0, "/bin/sh", "-x" },	/* tabs as blanks, trailing cut */
		{ "#!/bin/sh   \n", 0, "/bin/sh", nullptr },
		{ "#!   \t \n", -ENOEXEC, nullptr, nullptr },		/* no interpreter named */
		{ "#!", -ENOEXEC, nullptr, nullptr },
		{ "#?/bin/sh\n", -ENOEXEC, nullptr, nullptr },
	};
	for (auto &c : cases) {
		char buf[BINPRM_BUF_SIZE] = {};
		strcpy(buf, c.line);
		char *name = nullptr, *arg = nullptr;
		KT_EXPECT_EQ(t, script_parse_line(buf, &name, &arg), c.want);
		if (c.want)
			continue;
		KT_EXPECT_STREQ(t, name, c.name);
		if (c.arg)
			KT_EXPECT(t, arg && strcmp(arg, c.arg) == 0);
		else
			KT_EXPECT(t, arg == nullptr);
	}

	/* A line longer than the header is cut at its 127th byte, not refused. */
	char buf[BINPRM_BUF_SIZE];
	memcpy(buf, "#!/i ", 5);
	memset(buf + 5, 'q', sizeof(buf) - 5);
	char *name, *arg;
	KT_EXPECT_EQ(t, script_parse_line(buf, &name, &arg), 0);
	KT_EXPECT_STREQ(t, name, "/i");
	KT_EXPECT(t, arg && strlen(arg) == BINPRM_BUF_SIZE - 1 - 5);
}

KTEST(script, arguments_become_interpreter_argument_script_then_the_rest, KTEST_STAGE_LATE)
{
	/* A root to look the interpreter up in, where it is missing. */
	walk_test::instance fs;
	KT_ASSERT(t, fs.ok() && fs.make_ns());
	walk_test::fs_context ctx(fs.path(), fs.path());
	exec_file *ef = new_exec_file("");
	KT_ASSERT(t, ef);
	const char *argv[] = { "name-as-called", "a1", "a2", nullptr };

	struct file *f = ef->open_denied();
	KT_ASSERT(t, f);
	struct binprm *bprm = bprm_alloc_for_file(f, "/dir/script");
	KT_ASSERT(t, !IS_ERR(bprm));
	KT_ASSERT(t, bprm_copy_kernel_strings(bprm, argv, nullptr) == 0);
	strcpy(bprm->buf, "#!/no/such/sh -e -x\n");
	/* The interpreter cannot be opened here, but the list is rewritten before that. */
	KT_EXPECT_EQ(t, load_script(bprm), -ENOENT);
	KT_EXPECT(t, bprm->file == nullptr);
	KT_EXPECT_EQ(t, atomic_read(&ef->mf.inode.i_writecount), 0);
	KT_EXPECT_STREQ(t, bprm->interp, "/no/such/sh");
	KT_EXPECT_STREQ(t, bprm->filename, "/dir/script");
	KT_EXPECT_EQ(t, bprm->argc, 5);
	const char *want[] = { "/no/such/sh", "-e -x", "/dir/script", "a1", "a2" };
	unsigned long p = bprm->p;
	for (const char *w : want) {
		char got[16] = {};
		KT_EXPECT(t, read_new_space(bprm, p, got, strlen(w) + 1));
		KT_EXPECT_STREQ(t, got, w);
		p += strlen(w) + 1;
	}
	free_bprm(bprm);

	/* A script reached through a close-on-exec descriptor's name cannot be reopened. */
	f = ef->open_denied();
	KT_ASSERT(t, f);
	bprm = bprm_alloc_for_file(f, "/dev/fd/3");
	KT_ASSERT(t, !IS_ERR(bprm));
	strcpy(bprm->buf, "#!/bin/sh\n");
	bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
	KT_EXPECT_EQ(t, load_script(bprm), -ENOENT);
	KT_EXPECT(t, bprm->file == f);
	free_bprm(bprm);
	free_exec_file(ef);
}
