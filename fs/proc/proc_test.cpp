/*
 * Tests of /proc entries through the internal mount of the initial pid
 * namespace: the naming rules, listing order, files made with
 * proc_create_single read back, the removal of an entry while a reader is
 * inside and a file is open, the mount options and the "self" link.
 * Every test works below a directory of its own and removes it.
 */
#include <vexor/proc_fs.h>

#include <vexor/completion.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/string.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>

#include "internal.h"

namespace {

constexpr unsigned long UAREA = 0x2b300000;
constexpr unsigned long UAREA_PAGES = 2;
constinit char ubuf[UAREA_PAGES * 4096] __aligned(4096) = {};
struct user_area : ktest_user_pages {
	user_area() : ktest_user_pages(UAREA, ubuf, UAREA_PAGES) {}
};

struct file *open_proc(const char *name, int flags = O_RDONLY)
{
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	return file_open_root(mnt->mnt_root, mnt, name, flags);
}

/* The whole text of a file, read in pieces of step bytes, into out (NUL-terminated). */
ssize_t read_text(struct file *f, char *out, size_t size, size_t step = 4096)
{
	user_area ua;
	size_t got = 0;
	for (;;) {
		size_t want = step < size - 1 - got ? step : size - 1 - got;
		if (!want)
			break;
		ssize_t r = vfs_read(f, user_ptr<>(UAREA), want, &f->f_pos);
		if (r < 0)
			return r;
		if (r == 0)
			break;
		memcpy(out + got, ubuf, (size_t)r);
		got += (size_t)r;
	}
	out[got] = 0;
	return (ssize_t)got;
}

/* The names a listing of dir gives, each followed by a blank. */
struct name_list {
	struct readdir_context ctx;
	char text[512];
	size_t len;
	int limit;			/* names accepted before the buffer is "full"; -1: no limit */
};

int collect(struct readdir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int)
{
	auto *nl = container_of(ctx, name_list, ctx);
	if (nl->limit == 0)
		return -EINVAL;
	if (nl->limit > 0)
		nl->limit--;
	if (nl->len + (size_t)namelen + 2 < sizeof(nl->text)) {
		memcpy(nl->text + nl->len, name, (size_t)namelen);
		nl->len += (size_t)namelen;
		nl->text[nl->len++] = ' ';
		nl->text[nl->len] = 0;
	}
	return 0;
}

int list_dir(const char *path, name_list *nl, loff_t pos = 0, int limit = -1)
{
	memset(nl, 0, sizeof(*nl));
	nl->ctx.actor = collect;
	nl->limit = limit;
	struct file *f = open_proc(path, O_RDONLY | O_DIRECTORY);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	f->f_pos = pos;
	nl->ctx.pos = pos;
	int err = iterate_dir(f, &nl->ctx);
	fput(f);
	flush_delayed_fput();
	return err < 0 ? err : 0;
}

int show_hello(struct seq_file *m, void *)
{
	seq_printf(m, "hello %s\n", static_cast<const char *>(m->private_data));
	return 0;
}

KTEST(procfs, naming_rules_decide_what_is_created, KTEST_STAGE_LATE)
{
	char long_name[258];
	memset(long_name, 'n', sizeof(long_name));
	long_name[256] = 0;
	char max_name[256];
	memset(max_name, 'm', 255);
	max_name[255] = 0;

	struct {
		const char *name;
		bool at_root;
		bool made;
	} cases[] = {
		{ "123", true, false },		/* a process number */
		{ "0", true, false },
		{ "0123", true, true },		/* a leading zero is no number */
		{ "12a", true, true },
		{ "4294967295", true, true },	/* the value reaches the limit before the last digit */
		{ "429496727", true, false },
		{ "123", false, true },		/* numbers are refused only at the root */
		{ long_name, false, false },	/* 256 bytes */
		{ max_name, false, true },	/* 255 bytes */
		{ "sub/", false, false },	/* empty last component */
		{ "nosuch/b", false, false },	/* missing intermediate */
	};
	proc_dir_entry *dir = proc_mkdir("ktest_names", nullptr);
	KT_ASSERT(t, dir);
	KT_ASSERT(t, proc_mkdir("sub", dir));
	for (auto &c : cases) {
		proc_dir_entry *p = proc_mkdir(c.name, c.at_root ? nullptr : dir);
		KT_EXPECT(t, (p != nullptr) == c.made);
		if (p)
			proc_remove(p);
	}
	/* A duplicate gives none and leaves the first intact. */
	proc_dir_entry *first = proc_create_single_data("dup", 0, dir, show_hello, const_cast<char *>("one"));
	KT_ASSERT(t, first);
	KT_EXPECT(t, !proc_create_single_data("dup", 0, dir, show_hello, const_cast<char *>("two")));
	struct file *f = open_proc("ktest_names/dup");
	KT_ASSERT(t, !IS_ERR(f));
	char text[64];
	KT_EXPECT_EQ(t, read_text(f, text, sizeof(text)), 10L);
	KT_EXPECT_STREQ(t, text, "hello one\n");
	fput(f);
	flush_delayed_fput();
	/* A missing last component is -ENOENT without more. */
	KT_EXPECT_EQ(t, remove_proc_subtree("absent", dir), -ENOENT);
	KT_EXPECT_EQ(t, remove_proc_subtree("ktest_names", nullptr), 0);
	KT_EXPECT(t, IS_ERR(open_proc("ktest_names")));
}

KTEST(procfs, listing_orders_by_length_then_bytes_and_resumes, KTEST_STAGE_LATE)
{
	proc_dir_entry *dir = proc_mkdir("ktest_list", nullptr);
	KT_ASSERT(t, dir);
	unsigned int links_before = dir->link_count;
	static const char *const names[] = { "bbb", "a", "cc", "ab", "b" };
	for (const char *n : names)
		KT_ASSERT(t, proc_mkdir(n, dir));
	KT_EXPECT_EQ(t, dir->link_count, links_before + 5);

	name_list nl;
	KT_EXPECT_EQ(t, list_dir("ktest_list", &nl), 0);
	KT_EXPECT_STREQ(t, nl.text, ". .. a b ab cc bbb ");
	/* Resumed at position 4 (after ".", "..", "a", "b"). */
	KT_EXPECT_EQ(t, list_dir("ktest_list", &nl, 4), 0);
	KT_EXPECT_STREQ(t, nl.text, "ab cc bbb ");
	/* A full buffer stops the listing where it was. */
	KT_EXPECT_EQ(t, list_dir("ktest_list", &nl, 0, 3), 0);
	KT_EXPECT_STREQ(t, nl.text, ". .. a ");

	/* A mount point below, removed again, leaves the link count as it was. */
	KT_ASSERT(t, proc_create_mount_point("ktest_list/mnt"));
	KT_EXPECT(t, !proc_mkdir("ktest_list/mnt/x", nullptr));
	remove_proc_entry("mnt", dir);
	KT_EXPECT_EQ(t, dir->link_count, links_before + 5);
	KT_EXPECT_EQ(t, remove_proc_subtree("ktest_list", nullptr), 0);
}

/* An entry whose read waits until the test lets it go, counting releases. */
struct blocking_owner {
	struct completion entered;
	struct completion go;
	atomic_t releases;
	atomic_t reads;
};
blocking_owner bo;

ssize_t bo_read(struct file *, user_ptr<>, size_t, loff_t *)
{
	atomic_inc(&bo.reads);
	complete(&bo.entered);
	wait_for_completion(&bo.go);
	return 7;
}

int bo_release(struct inode *, struct file *)
{
	atomic_inc(&bo.releases);
	return 0;
}

const struct file_operations bo_fops = {
	.read = bo_read,
	.release = bo_release,
};

struct reader_state {
	struct file *file;
	ssize_t result;
	struct completion done;
};

int reader_thread(void *arg)
{
	auto *rs = static_cast<reader_state *>(arg);
	loff_t pos = 0;
	rs->result = vfs_read(rs->file, user_ptr<>(UAREA), 16, &pos);
	complete(&rs->done);
	return 0;
}

struct remover_state {
	struct completion done;
};

int remover_thread(void *arg)
{
	remove_proc_entry("ktest_block", nullptr);
	complete(&static_cast<remover_state *>(arg)->done);
	return 0;
}

KTEST(procfs, removal_waits_for_reader_and_releases_once, KTEST_STAGE_LATE)
{
	init_completion(&bo.entered);
	init_completion(&bo.go);
	atomic_set(&bo.releases, 0);
	atomic_set(&bo.reads, 0);
	KT_ASSERT(t, proc_create("ktest_block", 0, nullptr, &bo_fops));
	struct file *f = open_proc("ktest_block");
	KT_ASSERT(t, !IS_ERR(f));
	struct file *idle = open_proc("ktest_block");
	KT_ASSERT(t, !IS_ERR(idle));

	reader_state rs = { .file = f, .result = 0, .done = {} };
	init_completion(&rs.done);
	remover_state ms;
	init_completion(&ms.done);
	KT_ASSERT(t, !IS_ERR(kthread_run(reader_thread, &rs, "procfs_reader")));
	wait_for_completion(&bo.entered);
	KT_ASSERT(t, !IS_ERR(kthread_run(remover_thread, &ms, "procfs_remover")));

	/* The removal cannot end while the read is inside. */
	KT_EXPECT_EQ(t, wait_for_completion_timeout(&ms.done, 20), 0UL);
	KT_EXPECT_EQ(t, atomic_read(&bo.releases), 0);
	complete(&bo.go);
	wait_for_completion(&rs.done);
	wait_for_completion(&ms.done);
	KT_EXPECT_EQ(t, rs.result, 7L);
	/* Both open files were closed by the removal. */
	KT_EXPECT_EQ(t, atomic_read(&bo.releases), 2);

	/* After removal: reads fail, seeks fail, the final closes call nothing more. */
	loff_t pos = 0;
	KT_EXPECT_EQ(t, vfs_read(f, user_ptr<>(UAREA), 16, &pos), (ssize_t)-EIO);
	KT_EXPECT_EQ(t, vfs_llseek(f, 0, 0), (loff_t)-EINVAL);
	KT_EXPECT_EQ(t, atomic_read(&bo.reads), 1);
	fput(f);
	fput(idle);
	flush_delayed_fput();
	KT_EXPECT_EQ(t, atomic_read(&bo.releases), 2);
	KT_EXPECT(t, IS_ERR(open_proc("ktest_block")));
}

KTEST(procfs, close_before_removal_releases_once, KTEST_STAGE_LATE)
{
	atomic_set(&bo.releases, 0);
	KT_ASSERT(t, proc_create("ktest_close", 0, nullptr, &bo_fops));
	struct file *f = open_proc("ktest_close");
	KT_ASSERT(t, !IS_ERR(f));
	fput(f);
	flush_delayed_fput();
	KT_EXPECT_EQ(t, atomic_read(&bo.releases), 1);
	remove_proc_entry("ktest_close", nullptr);
	KT_EXPECT_EQ(t, atomic_read(&bo.releases), 1);
}

KTEST(procfs, mount_options_apply_to_the_namespace, KTEST_STAGE_LATE)
{
	pid_namespace *ns = &init_pid_ns;
	int saved_hide = ns->hide_pid;
	kgid_t saved_gid = ns->pid_gid;
	struct {
		const char *opts;
		bool ok;
		int hide;
		kgid_t gid;
	} cases[] = {
		{ "hidepid=2,gid=5", true, 2, 5 },
		{ ",,hidepid=1", true, 1, 5 },
		{ "hidepid=3", false, 1, 5 },
		{ "foo", false, 1, 5 },
		{ "gid=", false, 1, 5 },
		{ "gid=7,bogus", false, 1, 7 },	/* pieces before the failing one stay */
		{ "hidepid=99999999999", false, 1, 7 },
		{ nullptr, true, 1, 7 },	/* no options keep what was set */
	};
	for (auto &c : cases) {
		char opts[64] = "";
		if (c.opts)
			strlcpy(opts, c.opts, sizeof(opts));
		struct vfsmount *m = vfs_kern_mount(&proc_fs_type, 0, "proc", c.opts ? opts : nullptr);
		KT_EXPECT_EQ(t, IS_ERR(m), !c.ok);
		if (!IS_ERR(m)) {
			/* One super block per namespace. */
			KT_EXPECT(t, m->mnt_sb == ns->proc_mnt->mnt_sb);
			mntput(m);
		} else {
			KT_EXPECT_EQ(t, PTR_ERR(m), (long)-EINVAL);
		}
		KT_EXPECT_EQ(t, ns->hide_pid, c.hide);
		KT_EXPECT_EQ(t, ns->pid_gid, c.gid);
	}
	/* What the mount line shows: the group first, then the hide level; nothing at 0. */
	struct super_block *sb = ns->proc_mnt->mnt_sb;
	struct {
		int hide;
		kgid_t gid;
		const char *shown;
	} shows[] = { { 2, 5, ",gid=5,hidepid=2" }, { 0, 0, "" }, { 1, 0, ",hidepid=1" } };
	for (auto &c : shows) {
		ns->hide_pid = c.hide;
		ns->pid_gid = c.gid;
		char buf[64] = {};
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf) - 1;
		KT_EXPECT_EQ(t, sb->s_op->show_options(&m, sb->s_root), 0);
		KT_EXPECT_STREQ(t, buf, c.shown);
	}
	ns->hide_pid = saved_hide;
	ns->pid_gid = saved_gid;
}

KTEST(procfs, self_names_the_reader_and_root_lists_it_last, KTEST_STAGE_LATE)
{
	struct dentry *self = init_pid_ns.proc_self;
	KT_ASSERT(t, self && d_inode(self));
	void *cookie = nullptr;
	const char *body = d_inode(self)->i_op->follow_link(self, &cookie);
	KT_ASSERT(t, !IS_ERR(body));
	char want[16];
	snprintf(want, sizeof(want), "%d", task_tgid_nr_ns(current, &init_pid_ns));
	KT_EXPECT_STREQ(t, body, want);
	d_inode(self)->i_op->put_link(d_inode(self), cookie);

	proc_dir_entry *e = proc_mkdir("ktest_zzzzzzzzzzzzzzzzzzzzzzzz", nullptr);
	KT_ASSERT(t, e);
	name_list nl;
	KT_EXPECT_EQ(t, list_dir("", &nl), 0);
	/* The registered entries, then the two links, then the processes from 1 upwards. */
	KT_EXPECT(t, strstr(nl.text, "ktest_zzzzzzzzzzzzzzzzzzzzzzzz self ") != nullptr);
	KT_EXPECT_EQ(t, list_dir("", &nl, 256, 3), 0);
	KT_EXPECT_STREQ(t, nl.text, "self thread-self 1 ");
	/* Resumed at 257: "thread-self" and then the processes. */
	KT_EXPECT_EQ(t, list_dir("", &nl, 257, 2), 0);
	KT_EXPECT_STREQ(t, nl.text, "thread-self 1 ");
	proc_remove(e);
}

} // namespace
