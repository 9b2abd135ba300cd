/*
 * Tests of the sysctl registry through /proc/sys files opened on the
 * internal proc mount: the table check, shared and permanently empty
 * directories, duplicates, listing order, permissions, poll, and an
 * unregistration that waits for a handler still running.
 */
#include <vexor/proc_fs.h>
#include <vexor/sysctl.h>

#include <vexor/completion.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/panic.h>
#include <vexor/pid_namespace.h>
#include <vexor/poll.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/utsname.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>

namespace {

constexpr unsigned long UAREA = 0x2b400000;
constinit char ubuf[4096] __aligned(4096) = {};
struct user_area : ktest_user_pages {
	user_area() : ktest_user_pages(UAREA, ubuf, 1) {}
};

struct file *open_sys(const char *name, int flags = O_RDONLY)
{
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	return file_open_root(mnt->mnt_root, mnt, name, flags);
}

void close_file(struct file *f)
{
	fput(f);
	flush_delayed_fput();
}

/* The text of a /proc/sys file, or an error number as a negative length. */
ssize_t read_sys(const char *name, char *out, size_t size)
{
	struct file *f = open_sys(name);
	if (IS_ERR(f))
		return PTR_ERR(f);
	user_area ua;
	loff_t pos = 0;
	ssize_t r = vfs_read(f, user_ptr<>(UAREA), size - 1, &pos);
	if (r >= 0) {
		memcpy(out, ubuf, (size_t)r);
		out[r] = 0;
	}
	close_file(f);
	return r;
}

ssize_t write_sys(const char *name, const char *text)
{
	struct file *f = open_sys(name, O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	user_area ua;
	size_t len = strlen(text);
	memcpy(ubuf, text, len);
	loff_t pos = 0;
	ssize_t r = vfs_write(f, user_ptr<const void>(UAREA), len, &pos);
	close_file(f);
	return r;
}

struct name_list {
	struct readdir_context ctx;
	char text[256];
	size_t len;
};

int collect(struct readdir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int)
{
	auto *nl = container_of(ctx, name_list, ctx);
	if (nl->len + (size_t)namelen + 2 < sizeof(nl->text)) {
		memcpy(nl->text + nl->len, name, (size_t)namelen);
		nl->len += (size_t)namelen;
		nl->text[nl->len++] = ' ';
		nl->text[nl->len] = 0;
	}
	return 0;
}

int list_sys(const char *path, name_list *nl)
{
	memset(nl, 0, sizeof(*nl));
	nl->ctx.actor = collect;
	struct file *f = open_sys(path, O_RDONLY | O_DIRECTORY);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int err = iterate_dir(f, &nl->ctx);
	close_file(f);
	return err;
}

int val_a = 11, val_b = 22, val_ro = 33;

KTEST(sysctl_registry, base_rows_read_and_write_through_files, KTEST_STAGE_LATE)
{
	char text[128], want[80];
	snprintf(want, sizeof(want), "%s\n", init_uts_ns.name.sysname);
	KT_EXPECT_EQ(t, read_sys("sys/kernel/ostype", text, sizeof(text)), (ssize_t)strlen(want));
	KT_EXPECT_STREQ(t, text, want);
	/* A read-only row refuses a writer at open, even root. */
	KT_EXPECT_EQ(t, write_sys("sys/kernel/ostype", "x"), (ssize_t)-EACCES);
	int saved = panic_on_oops;
	KT_EXPECT_EQ(t, write_sys("sys/kernel/panic_on_oops", "0x10\n"), 5L);
	KT_EXPECT_EQ(t, panic_on_oops, 16);
	KT_EXPECT_EQ(t, read_sys("sys/kernel/panic_on_oops", text, sizeof(text)), 3L);
	KT_EXPECT_STREQ(t, text, "16\n");
	panic_on_oops = saved;
	/* No file is executable. */
	struct file *f = open_sys("sys/kernel/panic_on_oops");
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT_EQ(t, inode_permission(file_inode(f), PERM_EXEC), -EACCES);
	close_file(f);
}

KTEST(sysctl_registry, table_check_and_duplicates_refuse_registration, KTEST_STAGE_LATE)
{
	ctl_table bogus[] = {
		{ .procname = "bogus", .data = &val_a, .maxlen = sizeof(int), .mode = 0755,
		  .proc_handler = proc_dointvec },
		{},
	};
	ctl_table nodata[] = {
		{ .procname = "nodata", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
		{},
	};
	ctl_table nohandler[] = { { .procname = "nohandler", .data = &val_a, .maxlen = 4, .mode = 0644 }, {} };
	ctl_table good[] = {
		{ .procname = "a", .data = &val_a, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
		{},
	};
	ctl_table dup[] = {
		{ .procname = "a", .data = &val_b, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
		{},
	};
	KT_EXPECT(t, !register_sysctl("ktest_check", bogus));
	KT_EXPECT(t, !register_sysctl("ktest_check", nodata));
	KT_EXPECT(t, !register_sysctl("ktest_check", nohandler));
	sysctl_table_header *h = register_sysctl("ktest_check", good);
	KT_ASSERT(t, h);
	KT_EXPECT(t, !register_sysctl("ktest_check", dup));
	char text[32];
	KT_EXPECT_EQ(t, read_sys("sys/ktest_check/a", text, sizeof(text)), 3L);
	KT_EXPECT_STREQ(t, text, "11\n");
	unregister_sysctl_table(h);
	/* The directory made for it went with it. */
	KT_EXPECT_EQ(t, read_sys("sys/ktest_check/a", text, sizeof(text)), (ssize_t)-ENOENT);
	KT_EXPECT_EQ(t, read_sys("sys/ktest_check", text, sizeof(text)), (ssize_t)-ENOENT);
}

KTEST(sysctl_registry, shared_directories_list_in_name_order, KTEST_STAGE_LATE)
{
	ctl_table files1[] = {
		{ .procname = "bb", .data = &val_a, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
		{ .procname = "a", .data = &val_a, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
		{},
	};
	ctl_table files2[] = {
		{ .procname = "ab", .data = &val_b, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
		{ .procname = "b", .data = &val_ro, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec },
		{},
	};
	/* Nested: a directory entry with a child table, mixed with a file at the top. */
	ctl_table dir2[] = { { .procname = "ktest_shared", .mode = 0555, .child = files2 }, {} };
	ctl_table top2[] = {
		{ .procname = "ktest_top", .data = &val_b, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{ .procname = "ktest_sub", .mode = 0555, .child = dir2 },
		{},
	};
	sysctl_table_header *h1 = register_sysctl("ktest_sub/ktest_shared", files1);
	KT_ASSERT(t, h1);
	sysctl_table_header *h2 = register_sysctl_table(top2);
	KT_ASSERT(t, h2);

	name_list nl;
	KT_EXPECT_EQ(t, list_sys("sys/ktest_sub/ktest_shared", &nl), 0);
	KT_EXPECT_STREQ(t, nl.text, ". .. a ab b bb ");
	char text[32];
	KT_EXPECT_EQ(t, read_sys("sys/ktest_top", text, sizeof(text)), 3L);
	KT_EXPECT_STREQ(t, text, "22\n");

	unregister_sysctl_table(h1);
	KT_EXPECT_EQ(t, read_sys("sys/ktest_sub/ktest_shared/a", text, sizeof(text)), (ssize_t)-ENOENT);
	KT_EXPECT_EQ(t, read_sys("sys/ktest_sub/ktest_shared/b", text, sizeof(text)), 3L);
	KT_EXPECT_STREQ(t, text, "33\n");
	unregister_sysctl_table(h2);
	KT_EXPECT_EQ(t, read_sys("sys/ktest_sub", text, sizeof(text)), (ssize_t)-ENOENT);
	KT_EXPECT_EQ(t, read_sys("sys/ktest_top", text, sizeof(text)), (ssize_t)-ENOENT);
}

KTEST(sysctl_registry, permanently_empty_directory_refuses_entries, KTEST_STAGE_LATE)
{
	sysctl_table_header *mp = register_sysctl("ktest_mp", sysctl_mount_point);
	KT_ASSERT(t, mp);
	ctl_table inner[] = {
		{ .procname = "x", .data = &val_a, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
		{},
	};
	KT_EXPECT(t, !register_sysctl("ktest_mp", inner));
	name_list nl;
	KT_EXPECT_EQ(t, list_sys("sys/ktest_mp", &nl), 0);
	KT_EXPECT_STREQ(t, nl.text, ". .. ");
	unregister_sysctl_table(mp);
}

/* A handler that waits inside until the test lets it go. */
struct slow_state {
	struct completion entered, go, read_done, unreg_done;
	ssize_t result;
	sysctl_table_header *header;
} slow;

int slow_handler(ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	complete(&slow.entered);
	wait_for_completion(&slow.go);
	*lenp = 0;
	return 0;
}

ctl_table slow_table[] = {
	{ .procname = "slow", .mode = 0444, .proc_handler = slow_handler },
	{},
};

int slow_reader(void *arg)
{
	loff_t pos = 0;
	slow.result = vfs_read(static_cast<struct file *>(arg), user_ptr<>(UAREA), 8, &pos);
	complete(&slow.read_done);
	return 0;
}

int slow_unregister(void *)
{
	unregister_sysctl_table(slow.header);
	complete(&slow.unreg_done);
	return 0;
}

KTEST(sysctl_registry, unregistration_waits_for_running_handler, KTEST_STAGE_LATE)
{
	init_completion(&slow.entered);
	init_completion(&slow.go);
	init_completion(&slow.read_done);
	init_completion(&slow.unreg_done);
	slow.header = register_sysctl("ktest_slow", slow_table);
	KT_ASSERT(t, slow.header);
	struct file *f = open_sys("sys/ktest_slow/slow");
	KT_ASSERT(t, !IS_ERR(f));
	struct file *f2 = open_sys("sys/ktest_slow/slow");
	KT_ASSERT(t, !IS_ERR(f2));
	KT_ASSERT(t, !IS_ERR(kthread_run(slow_reader, f, "sysctl_reader")));
	wait_for_completion(&slow.entered);
	KT_ASSERT(t, !IS_ERR(kthread_run(slow_unregister, nullptr, "sysctl_unreg")));
	KT_EXPECT_EQ(t, wait_for_completion_timeout(&slow.unreg_done, 20), 0UL);
	complete(&slow.go);
	wait_for_completion(&slow.read_done);
	wait_for_completion(&slow.unreg_done);
	KT_EXPECT_EQ(t, slow.result, 0L);
	/* A file left open reads -ENOENT; the name is gone. */
	loff_t pos = 0;
	KT_EXPECT_EQ(t, vfs_read(f2, user_ptr<>(UAREA), 8, &pos), (ssize_t)-ENOENT);
	close_file(f);
	close_file(f2);
	KT_EXPECT(t, IS_ERR(open_sys("sys/ktest_slow/slow")));
}

ctl_table_poll ktest_poll = {
	.event = ATOMIC_INIT(0),
	.wait = __WAIT_QUEUE_HEAD_INITIALIZER(ktest_poll.wait),
};
char poll_text[16] = "x";
ctl_table poll_table_rows[] = {
	{ .procname = "polled", .data = poll_text, .maxlen = sizeof(poll_text), .mode = 0644,
	  .proc_handler = proc_dostring, .poll = &ktest_poll },
	{},
};

KTEST(sysctl_registry, poll_reports_each_change_once, KTEST_STAGE_LATE)
{
	sysctl_table_header *h = register_sysctl("ktest_poll", poll_table_rows);
	KT_ASSERT(t, h);
	struct file *f = open_sys("sys/ktest_poll/polled");
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x45u);
	proc_sys_poll_notify(&ktest_poll);
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x4bu);
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x45u);
	unregister_sysctl_table(h);
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x18u);
	close_file(f);
}

/* Names of a directory's listing, and whether each is writable by its owner. */
struct row_list {
	struct readdir_context ctx;
	char names[48][40];
	int n;
};

int collect_row(struct readdir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int type)
{
	auto *rl = container_of(ctx, row_list, ctx);
	if (type == DT_REG && rl->n < 48 && namelen < 40) {
		memcpy(rl->names[rl->n], name, (size_t)namelen);
		rl->names[rl->n][namelen] = 0;
		rl->n++;
	}
	return 0;
}

KTEST(sysctl_registry, every_writable_kernel_row_round_trips, KTEST_STAGE_LATE)
{
	static row_list rl;
	memset(&rl, 0, sizeof(rl));
	rl.ctx.actor = collect_row;
	struct file *d = open_sys("sys/kernel", O_RDONLY | O_DIRECTORY);
	KT_ASSERT(t, !IS_ERR(d));
	KT_EXPECT(t, iterate_dir(d, &rl.ctx) >= 0);
	close_file(d);
	KT_EXPECT(t, rl.n > 20);
	int written = 0;
	for (int i = 0; i < rl.n; i++) {
		char path[64], before[256], after[256];
		snprintf(path, sizeof(path), "sys/kernel/%s", rl.names[i]);
		struct file *f = open_sys(path, O_WRONLY);
		if (IS_ERR(f))
			continue;	/* read-only row */
		close_file(f);
		ssize_t n = read_sys(path, before, sizeof(before));
		KT_EXPECT(t, n > 0);
		if (n <= 0)
			continue;
		ssize_t w = write_sys(path, before);
		if (w != n)
			printk("ktest:   %s: wrote %ld of %ld bytes of \"%s\"\n", path, (long)w, (long)n, before);
		KT_EXPECT_EQ(t, w, n);
		KT_EXPECT_EQ(t, read_sys(path, after, sizeof(after)), n);
		KT_EXPECT_STREQ(t, after, before);
		written++;
	}
	KT_EXPECT(t, written > 15);
}

} // namespace
