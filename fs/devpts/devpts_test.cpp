/*
 * Tests of devpts: mounts as user space makes them (each shares the one
 * instance and re-reads its options), the nodes the pty driver has made
 * and removed, and the index allocator with its limits.
 */
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/devpts_fs.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/string.h>

/* A failed expectation with the case that failed it. */
#define KT_EXPECT_MSG(t, cond, fmt, ...)                                                   \
	do {                                                                               \
		if (!(cond))                                                               \
			ktest_fail(t, __FILE__, __LINE__, "expected %s: " fmt, #cond, ##__VA_ARGS__); \
	} while (0)

namespace {

/* A mount of devpts with options, as mount(2) would make it; unmounted at the end. */
class user_mount {
public:
	explicit user_mount(const char *options)
	{
		strlcpy(opts_, options, sizeof(opts_));
		struct fs_type *type = get_fs_type("devpts");
		if (!type)
			return;
		mnt_ = vfs_kern_mount(type, 0, "devpts", opts_);
		put_filesystem(type);
	}
	~user_mount()
	{
		if (!IS_ERR_OR_NULL(mnt_))
			kern_unmount(mnt_);
	}
	user_mount(const user_mount &) = delete;
	user_mount &operator=(const user_mount &) = delete;

	bool ok() const { return !IS_ERR_OR_NULL(mnt_); }
	struct super_block *sb() const { return mnt_->mnt_sb; }

private:
	char opts_[64];
	struct vfsmount *mnt_ = nullptr;
};

/* The mount listing's option text of the instance. */
const char *shown_options(struct super_block *sb)
{
	static char buf[128];
	struct seq_file m = {};

	memset(buf, 0, sizeof(buf));
	m.buf = buf;
	m.size = sizeof(buf) - 1;
	(void)sb->s_op->show_options(&m, sb->s_root);
	return buf;
}

/* A remount with new options, as mount -o remount does it. */
int remount(struct super_block *sb, const char *options)
{
	char data[64];

	strlcpy(data, options, sizeof(data));
	down_write(&sb->s_umount);
	int err = do_remount_sb(sb, sb->s_flags, data, 0);
	up_write(&sb->s_umount);
	return err;
}

} // namespace

KTEST(devpts, every_mount_shares_the_one_instance_and_takes_its_options, KTEST_STAGE_LATE)
{
	struct super_block *internal = devpts_mnt ? devpts_mnt->mnt_sb : nullptr;
	KT_ASSERT(t, internal != nullptr);
	KT_EXPECT_EQ(t, internal->s_magic, (unsigned long)DEVPTS_SUPER_MAGIC);
	KT_EXPECT_EQ(t, internal->s_blocksize, 1024UL);
	KT_EXPECT_EQ(t, d_inode(internal->s_root)->i_ino, 1UL);
	KT_EXPECT_EQ(t, d_inode(internal->s_root)->i_mode, (umode_t)(S_IFDIR | 0755));

	static const struct {
		const char *options;
		umode_t mode;
		kuid_t uid;	/* INVALID_UID: the creator's */
		kgid_t gid;
		const char *shown;
	} rows[] = {
		{ "", 0600, INVALID_UID, INVALID_GID, ",mode=600" },
		{ "gid=5,mode=620", 0620, INVALID_UID, 5, ",gid=5,mode=620" },
		{ "uid=7,,gid=0,mode=0", 0, 7, 0, ",uid=7,gid=0,mode=000" },
		{ "mode=017777", 07777, INVALID_UID, INVALID_GID, ",mode=7777" },
		/* A refused option leaves those before it; the mount itself still succeeds. */
		{ "gid=6,bogus,mode=644", 0600, INVALID_UID, 6, ",gid=6,mode=600" },
		{ "uid=-1", 0600, INVALID_UID, INVALID_GID, ",mode=600" },
	};
	for (const auto &r : rows) {
		user_mount m(r.options);
		KT_ASSERT(t, m.ok());
		KT_EXPECT(t, m.sb() == internal);
		KT_EXPECT_MSG(t, strcmp(shown_options(internal), r.shown) == 0, "\"%s\": %s", r.options,
			      shown_options(internal));

		int idx = devpts_new_index(nullptr);
		KT_ASSERT(t, idx >= 0);
		static int token;
		struct inode *inode = devpts_pty_new(nullptr, MKDEV(136, idx), idx, &token);
		KT_ASSERT(t, !IS_ERR(inode));
		KT_EXPECT_MSG(t, inode->i_mode == (S_IFCHR | r.mode), "\"%s\": %o", r.options, inode->i_mode);
		KT_EXPECT(t, inode->i_uid == (r.uid == INVALID_UID ? current_fsuid() : r.uid));
		KT_EXPECT(t, inode->i_gid == (r.gid == INVALID_GID ? current_cred()->fsgid : r.gid));
		KT_EXPECT_EQ(t, inode->i_ino, (unsigned long)idx + 3);
		KT_EXPECT_EQ(t, inode->i_rdev, MKDEV(136, idx));

		/* The node is found by its decimal name, and leads to the driver's pointer until removed. */
		char name[12];
		snprintf(name, sizeof(name), "%d", idx);
		struct path p;
		KT_EXPECT_EQ(t, vfs_path_lookup(internal->s_root, devpts_mnt, name, 0, &p), 0);
		KT_EXPECT(t, p.dentry->d_inode == inode);
		path_put(&p);
		KT_EXPECT(t, devpts_get_priv(inode) == &token);

		ihold(inode);
		devpts_pty_kill(inode);
		KT_EXPECT(t, devpts_get_priv(inode) == nullptr);
		KT_EXPECT_EQ(t, inode->i_nlink, 0u);
		iput(inode);
		KT_EXPECT_EQ(t, vfs_path_lookup(internal->s_root, devpts_mnt, name, 0, &p), -ENOENT);
		devpts_kill_index(nullptr, idx);
	}
	KT_EXPECT_EQ(t, pty_count, 0);
}

KTEST(devpts, a_remount_refuses_what_the_table_does_not_know, KTEST_STAGE_LATE)
{
	user_mount m("");
	KT_ASSERT(t, m.ok());

	static const struct {
		const char *options;
		int result;
		const char *shown;
	} rows[] = {
		{ "gid=5,mode=620", 0, ",gid=5,mode=620" },
		{ "gid=5,nosuchoption", -EINVAL, ",gid=5,mode=600" },
		{ "uid=-1", -EINVAL, ",mode=600" },
		{ "gid=x", -EINVAL, ",mode=600" },
		{ "mode=9", -EINVAL, ",mode=600" },
		{ "ptmxmode=666", -EINVAL, ",mode=600" },
		{ "uid=3", 0, ",uid=3,mode=600" },
		{ "", 0, ",mode=600" },
	};
	for (const auto &r : rows) {
		KT_EXPECT_MSG(t, remount(m.sb(), r.options) == r.result, "\"%s\"", r.options);
		KT_EXPECT_MSG(t, strcmp(shown_options(m.sb()), r.shown) == 0, "\"%s\": %s", r.options,
			      shown_options(m.sb()));
	}
}

KTEST(devpts, indices_are_lowest_first_within_the_limit, KTEST_STAGE_LATE)
{
	user_mount m("");
	KT_ASSERT(t, m.ok());
	int saved_limit = pty_limit;
	int base = pty_count;
	int idx[3];

	pty_limit = base + 2;
	idx[0] = devpts_new_index(nullptr);
	idx[1] = devpts_new_index(nullptr);
	KT_EXPECT(t, idx[0] >= 0 && idx[1] > idx[0]);
	KT_EXPECT_EQ(t, devpts_new_index(nullptr), -ENOSPC);
	KT_EXPECT_EQ(t, pty_count, base + 2);

	/* The reserve is for other instances only: here the limit is the whole bound. */
	pty_reserve = 0;
	KT_EXPECT_EQ(t, devpts_new_index(nullptr), -ENOSPC);
	pty_reserve = 1024;

	pty_limit = base + 3;
	idx[2] = devpts_new_index(nullptr);
	KT_EXPECT(t, idx[2] > idx[1]);
	KT_EXPECT_EQ(t, pty_count, base + 3);

	/* A freed index is the next one handed out. */
	devpts_kill_index(nullptr, idx[0]);
	KT_EXPECT_EQ(t, pty_count, base + 2);
	KT_EXPECT_EQ(t, devpts_new_index(nullptr), idx[0]);

	for (int i : idx)
		devpts_kill_index(nullptr, i);
	KT_EXPECT_EQ(t, pty_count, base);
	pty_limit = saved_limit;
}
