/*
 * Open-file records: the final release and its order, where it runs,
 * filp_close, the fs.file-max limit and its exemption, put_filp, and the
 * fs.file-nr and fs.file-max values.
 */
#include "test_file.h"

#include <vexor/bottom_half.h>
#include <vexor/capability.h>
#include <vexor/completion.h>
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/kthread.h>
#include <vexor/printk.h>
#include <vexor/sysctl.h>
#include <asm/ktest_user_window.h>

using namespace testfile;

namespace {

memfile mf;

} // namespace

/*
 * The last fput of a kernel thread hands the file to the work item: the
 * release has not run when fput returns, and runs a tick later without
 * anyone flushing.  A file opened with FASYNC gets fasync(-1, off) before
 * release; the release sees the inode and its result is ignored.
 */
KTEST(file, last_fput_releases_from_the_work_item, KTEST_STAGE_LATE)
{
	mf_init(&mf);
	struct file *f = mf_open(&mf, &mf_iter_ops, SEEKABLE, O_RDWR | FASYNC);
	KT_ASSERT(t, !IS_ERR(f));
	get_file(f);
	fput(f);
	fput(f);
	KT_EXPECT_EQ(t, atomic_read(&mf.releases), 0);
	const unsigned long give_up = jiffies + 5 * HZ;
	while (atomic_read(&mf.releases) == 0 && time_before(jiffies, give_up))
		msleep(1);
	KT_EXPECT_EQ(t, atomic_read(&mf.releases), 1);
	KT_EXPECT_STREQ(t, mf.trace, "AR");

	/* From interrupt context: the same path, never the caller. */
	mf_init(&mf);
	f = mf_open(&mf, &mf_iter_ops);
	KT_ASSERT(t, !IS_ERR(f));
	local_bh_disable();
	fput(f);
	const int released_inside = atomic_read(&mf.releases);
	local_bh_enable();
	KT_EXPECT_EQ(t, released_inside, 0);
	KT_EXPECT(t, mf_wait_releases(&mf, 1));
	KT_EXPECT_STREQ(t, mf.trace, "R");
}

/*
 * filp_close calls flush with the owner and returns its answer, then
 * drops the holder's reference; a record whose count is already 0 is
 * reported and left alone.
 */
KTEST(file, filp_close_flushes_and_reports_a_dead_record, KTEST_STAGE_LATE)
{
	mf_init(&mf);
	struct file *f = mf_open(&mf, &mf_iter_ops);
	KT_ASSERT(t, !IS_ERR(f));
	get_file(f);
	int owner;
	mf.flush_ret = -ENOSPC;
	KT_EXPECT_EQ(t, filp_close(f, &owner), -ENOSPC);
	KT_EXPECT(t, mf.flush_owner == &owner);
	KT_EXPECT_EQ(t, file_count(f), 1L);

	atomic_set(&f->f_count, 0);
	KT_EXPECT_EQ(t, filp_close(f, &owner), 0);
	KT_EXPECT(t, ktest_log_contains("VFS: Close: file count is 0"));
	KT_EXPECT_EQ(t, atomic_read(&mf.flushes), 1);
	atomic_set(&f->f_count, 1);

	mf.flush_ret = 0;
	KT_EXPECT_EQ(t, filp_close(f, &owner), 0);
	KT_EXPECT(t, mf_wait_releases(&mf, 1));
	KT_EXPECT_STREQ(t, mf.trace, "FFR");
}

/* put_filp discards a record whose open never completed: no flush, no fasync, no release. */
KTEST(file, put_filp_discards_without_release, KTEST_STAGE_LATE)
{
	mf_init(&mf);
	struct file *f = mf_open(&mf, &mf_iter_ops, SEEKABLE, O_RDWR | FASYNC);
	KT_ASSERT(t, !IS_ERR(f));
	get_file(f);
	put_filp(f);
	put_filp(f);
	flush_delayed_fput();
	msleep(5);
	KT_EXPECT_EQ(t, mf.ntrace, 0u);
}

namespace {

/* The running task without CAP_SYS_ADMIN while it lives. */
class without_sys_admin {
public:
	without_sys_admin()
	{
		struct cred *c = prepare_creds();
		BUG_ON(!c);
		cap_lower(&c->cap_effective, CAP_SYS_ADMIN);
		new_ = c;
		old_ = override_creds(c);
	}
	~without_sys_admin()
	{
		revert_creds(old_);
		put_cred(new_);
	}

private:
	const struct cred *new_;
	const struct cred *old_;
};

} // namespace

/*
 * At fs.file-max, allocation fails with ENFILE, but only for a task
 * without CAP_SYS_ADMIN; the limit message names the maximum.  A record
 * keeps the credentials it was made with.
 */
KTEST(file, file_max_refuses_only_without_sys_admin, KTEST_STAGE_LATE)
{
	mf_init(&mf);
	const unsigned long saved = files_stat.max_files;
	files_stat.max_files = 0;
	struct file *admin = get_empty_filp();
	struct file *refused;
	{
		without_sys_admin guard;
		refused = get_empty_filp();
	}
	files_stat.max_files = saved;
	struct file *later = get_empty_filp();

	KT_EXPECT(t, !IS_ERR(admin));
	KT_EXPECT_EQ(t, PTR_ERR(refused), (long)-ENFILE);
	KT_EXPECT(t, !IS_ERR(later));
	if (!IS_ERR(admin)) {
		KT_EXPECT(t, admin->f_cred == current_cred());
		put_filp(admin);
	}
	if (!IS_ERR(later))
		put_filp(later);
}

/*
 * alloc_file takes the path's dentry's inode and its mapping, and adds the
 * can-read and can-write bits only when the table can.
 */
KTEST(file, alloc_file_sets_what_the_table_can_do, KTEST_STAGE_LATE)
{
	static const file_operations read_only = { .read = mf_read };
	static const file_operations write_iter_only = { .write_iter = mf_write_iter };
	static const struct {
		const file_operations *fop;
		fmode_t mode;
		fmode_t expect;
	} cases[] = {
		{ &mf_iter_ops, FM_READ | FM_WRITE, FM_READ | FM_WRITE | FM_CAN_READ | FM_CAN_WRITE },
		{ &read_only, FM_READ | FM_WRITE, FM_READ | FM_WRITE | FM_CAN_READ },
		{ &write_iter_only, FM_READ | FM_WRITE, FM_READ | FM_WRITE | FM_CAN_WRITE },
		{ &mf_iter_ops, FM_READ, FM_READ | FM_CAN_READ },
		{ &mf_iter_ops, FM_PATH, FM_PATH },
	};
	mf_init(&mf);
	struct dentry dentry = {};
	dentry.d_inode = &mf.inode;
	struct path path = { .mnt = nullptr, .dentry = &dentry };
	for (const auto &c : cases) {
		struct file *f = alloc_file(&path, c.mode, c.fop);
		KT_ASSERT(t, !IS_ERR(f));
		KT_EXPECT_EQ(t, f->f_mode, c.expect);
		KT_EXPECT(t, f->f_inode == &mf.inode);
		KT_EXPECT(t, f->f_mapping == mf.inode.i_mapping);
		KT_EXPECT(t, f->f_path.dentry == &dentry);
		KT_EXPECT_EQ(t, f->f_flags, 0u);
		/* The dentry is the test's: discard the record without the release. */
		put_filp(f);
	}
}

/* fs.file-nr reads the count, 0 and the maximum; fs.file-max is at least NR_FILE. */
KTEST(file, file_nr_reads_count_zero_and_maximum, KTEST_STAGE_LATE)
{
	static char buf[64] __aligned(64);
	KT_EXPECT(t, files_stat.max_files >= NR_FILE);
	struct ctl_table *fs = nullptr, *nr = nullptr;
	for (struct ctl_table *e = sysctl_base_table; e->procname; e++)
		if (!strcmp(e->procname, "fs"))
			fs = e->child;
	KT_ASSERT(t, fs != nullptr);
	for (struct ctl_table *e = fs; e->procname; e++)
		if (!strcmp(e->procname, "file-nr"))
			nr = e;
	KT_ASSERT(t, nr != nullptr);
	KT_EXPECT_EQ(t, nr->mode, 0444);

	ktest_user_window w(buf, sizeof(buf));
	memset(buf, 0, sizeof(buf));
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	KT_EXPECT_EQ(t, nr->proc_handler(nr, 0, ktest_user_window::at(buf), &len, &pos), 0);
	char expect[64];
	snprintf(expect, sizeof(expect), "%lu\t0\t%lu\n", get_nr_files(), files_stat.max_files);
	KT_EXPECT_STREQ(t, buf, expect);
}
