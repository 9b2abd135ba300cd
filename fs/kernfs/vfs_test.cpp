/*
 * kernfs as the VFS sees it, through mounts of sysfs: shared super
 * blocks, inodes that follow their nodes (also after eviction),
 * extended attributes, listings that resume across removals, lookups of
 * removed and renamed nodes, link text; and open files: bounded reads and
 * writes, poll with notification, the open checks, show overflow,
 * preallocated reads and self-removal from a store.
 */
#include "kernfs-internal.h"

#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/kobject.h>
#include <vexor/ktest.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/poll.h>
#include <vexor/slab.h>
#include <vexor/stat.h>
#include <vexor/string.h>
#include <vexor/sysfs.h>
#include <vexor/xattr.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>

#define KT_EXPECT_MSG(t, cond, fmt, ...)                                                           \
	do {                                                                                       \
		if (!(cond))                                                                       \
			ktest_fail(t, __FILE__, __LINE__, "expected %s: " fmt, #cond, ##__VA_ARGS__); \
	} while (0)

namespace {

/* A kernel mount of sysfs (torn down at once when unmounted); unmounted at the end. */
class sysfs_mount {
public:
	sysfs_mount()
	{
		struct fs_type *type = get_fs_type("sysfs");
		if (!type)
			return;
		struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, "sysfs", nullptr);
		put_filesystem(type);
		if (!IS_ERR(mnt))
			mnt_ = mnt;
	}
	~sysfs_mount() { umount(); }
	sysfs_mount(const sysfs_mount &) = delete;
	sysfs_mount &operator=(const sysfs_mount &) = delete;

	void umount()
	{
		if (mnt_)
			kern_unmount(mnt_);
		mnt_ = nullptr;
	}
	struct vfsmount *mnt() const { return mnt_; }
	struct super_block *sb() const { return mnt_->mnt_sb; }

	struct file *open(const char *path, int flags) const
	{
		return file_open_root(mnt_->mnt_root, mnt_, path, flags);
	}
	int lookup(const char *path, struct path *out, unsigned int flags = 0) const
	{
		return vfs_path_lookup(mnt_->mnt_root, mnt_, path, flags, out);
	}
	int stat(const char *path, struct file_stat *st) const
	{
		struct path p;
		int err = lookup(path, &p);
		if (err)
			return err;
		err = vfs_getattr(&p, st);
		path_put(&p);
		return err;
	}

private:
	struct vfsmount *mnt_ = nullptr;
};

/* A top-level object of the sysfs tree, removed at the end. */
class object {
public:
	explicit object(const char *name, struct kobject *parent = nullptr)
		: kobj_(kobject_create_and_add(name, parent))
	{
	}
	~object() { kobject_put(kobj_); }
	object(const object &) = delete;
	object &operator=(const object &) = delete;
	struct kobject *kobj() const { return kobj_; }
	explicit operator bool() const { return kobj_; }

private:
	struct kobject *kobj_;
};

void close(struct file *f)
{
	fput(f);
	flush_delayed_fput();
}

constexpr unsigned long UAREA = 0x2b400000;
constinit char ubuf[3 * 4096] __aligned(4096) = {};
struct user_area : ktest_user_pages {
	user_area() : ktest_user_pages(UAREA, ubuf, 3) {}
};

ssize_t read_at(struct file *f, size_t count, loff_t *pos)
{
	return vfs_read(f, user_ptr<>(UAREA), count, pos);
}

ssize_t write_at(struct file *f, const char *text, size_t count, loff_t *pos)
{
	if (text)
		memcpy(ubuf, text, count);
	return vfs_write(f, user_ptr<const void>(UAREA), count, pos);
}

/* The attributes of the tests: what the last store saw, a show of a chosen length. */
struct {
	unsigned int calls;
	size_t count;
	bool terminated;
	char head[8];
} stored;
ssize_t show_len = 6;
ssize_t store_result = 0;

ssize_t test_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	if (show_len > 0) {
		memset(buf, 'x', static_cast<size_t>(show_len < 4096 ? show_len : 4096));
		memcpy(buf, "hello\n", 6);
	}
	return show_len;
}

ssize_t test_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	stored.calls++;
	stored.count = count;
	stored.terminated = buf[count] == '\0';
	strlcpy(stored.head, buf, sizeof(stored.head));
	return store_result ? store_result : static_cast<ssize_t>(count);
}

struct kobj_attribute attr_rw = { { "rw", 0644 }, test_show, test_store };
struct kobj_attribute attr_ro_mode = { { "ro_mode", 0444 }, test_show, test_store };
struct kobj_attribute attr_pre = { { "pre", 0644 | SYSFS_PREALLOC }, test_show, test_store };

ssize_t self_store(struct kobject *kobj, struct kobj_attribute *attr, const char *, size_t count)
{
	if (!sysfs_remove_file_self(kobj, &attr->attr))
		return -ENOENT;
	return static_cast<ssize_t>(count);
}
struct kobj_attribute attr_self = { { "self", 0200 }, nullptr, self_store };

/* Raw kernfs files: a direct read of 10000 bytes of pattern, and a recording write. */
ssize_t raw_read(struct kernfs_open_file *, char *buf, size_t bytes, loff_t off)
{
	constexpr loff_t size = 10000;
	if (off >= size)
		return 0;
	size_t n = static_cast<size_t>(size - off) < bytes ? static_cast<size_t>(size - off) : bytes;
	for (size_t i = 0; i < n; i++)
		buf[i] = static_cast<char>('a' + (static_cast<u32>(off) + i) % 26);
	return static_cast<ssize_t>(n);
}

ssize_t raw_write(struct kernfs_open_file *, char *buf, size_t bytes, loff_t)
{
	stored.calls++;
	stored.count = bytes;
	stored.terminated = buf[bytes] == '\0';
	return store_result ? store_result : static_cast<ssize_t>(bytes);
}

constexpr struct kernfs_ops raw_ops = { .read = raw_read, .write = raw_write };
constexpr struct kernfs_ops raw_atomic_ops = { .read = raw_read, .atomic_write_len = 4096, .write = raw_write };
constexpr struct kernfs_ops no_ops = {};

ssize_t store_only_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	return kobj_sysfs_ops.store(kobj, attr, buf, count);
}
void free_kobject(struct kobject *kobj)
{
	kfree(kobj);
}
constexpr struct sysfs_ops store_only = { .store = store_only_store };
constexpr struct kobj_type wo_type = { .release = free_kobject, .sysfs_ops = &store_only };

unsigned int poll_of(struct file *f)
{
	return f->f_op->poll(f, nullptr);
}

constexpr unsigned int poll_plain = 0x45, poll_changed = 0x4f;

} // namespace

/* Mounts of one hierarchy and tag share a super block, which the root's list finds. */
KTEST(kernfs_mount, mounts_share_one_super_block, KTEST_STAGE_LATE)
{
	sysfs_mount a, b;
	KT_ASSERT(t, a.mnt() && b.mnt());
	KT_EXPECT(t, a.sb() == b.sb());
	KT_EXPECT_EQ(t, a.sb()->s_magic, 0x62656572ul);
	KT_EXPECT(t, kernfs_root_from_sb(a.sb()) == sysfs_root);
	KT_EXPECT(t, kernfs_super_ns(a.sb()) == nullptr);

	struct super_block *pinned = kernfs_pin_sb(sysfs_root, nullptr);
	KT_EXPECT(t, pinned == a.sb());
	if (pinned && !IS_ERR(pinned))
		deactivate_super(pinned);
	KT_EXPECT(t, kernfs_pin_sb(sysfs_root, &a) == nullptr);

	/* A super block of another type is not a kernfs one. */
	struct fs_type *ramfs = get_fs_type("ramfs");
	KT_ASSERT(t, ramfs);
	struct vfsmount *rm = vfs_kern_mount(ramfs, 0, "ramfs", nullptr);
	put_filesystem(ramfs);
	KT_ASSERT(t, !IS_ERR(rm));
	KT_EXPECT(t, kernfs_root_from_sb(rm->mnt_sb) == nullptr);
	kern_unmount(rm);
}

/* Link counts, owners and modes come from the node; changes outlive the inodes. */
KTEST(kernfs_mount, inode_attributes_follow_the_node, KTEST_STAGE_LATE)
{
	object top("kfs_attrs");
	KT_ASSERT(t, top);
	object c1("c1", top.kobj()), c2("c2", top.kobj()), c3("c3", top.kobj());
	KT_ASSERT(t, sysfs_create_file(top.kobj(), &attr_rw.attr) == 0);
	KT_ASSERT(t, sysfs_create_file(top.kobj(), &attr_ro_mode.attr) == 0);

	{
		sysfs_mount m;
		KT_ASSERT(t, m.mnt());
		struct file_stat st;
		KT_ASSERT(t, m.stat("kfs_attrs", &st) == 0);
		KT_EXPECT_EQ(t, st.nlink, 5u);
		KT_EXPECT_EQ(t, st.mode, static_cast<u16>(S_IFDIR | 0755));
		KT_ASSERT(t, m.stat("kfs_attrs/rw", &st) == 0);
		KT_EXPECT_EQ(t, st.uid, 0u);
		KT_EXPECT_EQ(t, st.gid, 0u);
		KT_EXPECT_EQ(t, st.mode, static_cast<u16>(S_IFREG | 0644));
		KT_EXPECT_EQ(t, st.size, 4096LL);

		/* A child directory going changes the count at the next stat. */
		kobject_del(c3.kobj());
		KT_ASSERT(t, m.stat("kfs_attrs", &st) == 0);
		KT_EXPECT_EQ(t, st.nlink, 4u);

		/* A chmod of the owner shows on an inode that exists already. */
		KT_EXPECT_EQ(t, sysfs_chmod_file(top.kobj(), &attr_rw.attr, 0600), 0);
		KT_ASSERT(t, m.stat("kfs_attrs/rw", &st) == 0);
		KT_EXPECT_EQ(t, st.mode, static_cast<u16>(S_IFREG | 0600));
		KT_EXPECT_EQ(t, sysfs_chmod_file(top.kobj(), &attr_pre.attr, 0600), -ENOENT);

		/* A change through the VFS. */
		struct path p;
		KT_ASSERT(t, m.lookup("kfs_attrs/ro_mode", &p) == 0);
		struct iattr ia = {};
		ia.ia_valid = ATTR_UID | ATTR_MODE;
		ia.ia_uid = 7;
		ia.ia_mode = S_IFREG | 0440;
		struct inode *inode = d_inode(p.dentry);
		mutex_lock(&inode->i_mutex);
		KT_EXPECT_EQ(t, notify_change(p.dentry, &ia, nullptr), 0);
		mutex_unlock(&inode->i_mutex);
		path_put(&p);
	}

	/* The last mount went, and with it every inode; a new mount shows the changes again. */
	KT_EXPECT(t, kernfs_pin_sb(sysfs_root, nullptr) == nullptr);
	sysfs_mount m;
	KT_ASSERT(t, m.mnt());
	struct file_stat st;
	KT_ASSERT(t, m.stat("kfs_attrs/ro_mode", &st) == 0);
	KT_EXPECT_EQ(t, st.uid, 7u);
	KT_EXPECT_EQ(t, st.mode, static_cast<u16>(S_IFREG | 0440));
	KT_ASSERT(t, m.stat("kfs_attrs/rw", &st) == 0);
	KT_EXPECT_EQ(t, st.mode, static_cast<u16>(S_IFREG | 0600));
}

/* Only "trusted." names are kept; "security." has no module to hold it. */
KTEST(kernfs_mount, extended_attributes_take_only_trusted_names, KTEST_STAGE_LATE)
{
	object top("kfs_xattr");
	KT_ASSERT(t, top);
	sysfs_mount m;
	KT_ASSERT(t, m.mnt());
	struct path p;
	KT_ASSERT(t, m.lookup("kfs_xattr", &p) == 0);
	const struct inode_operations *iop = d_inode(p.dentry)->i_op;

	struct row {
		const char *name;
		int result;
	};
	static constexpr row rows[] = {
		{ "user.x", -EINVAL },
		{ "security.x", -EOPNOTSUPP },
		{ "system.x", -EINVAL },
		{ "trusted.x", 0 },
	};
	for (const row &r : rows)
		KT_EXPECT_MSG(t, iop->setxattr(p.dentry, r.name, "v1", 2, 0) == r.result, "%s", r.name);

	char buf[32] = {};
	KT_EXPECT_EQ(t, iop->getxattr(p.dentry, "trusted.x", buf, sizeof(buf)), (ssize_t)2);
	KT_EXPECT(t, !memcmp(buf, "v1", 2));
	KT_EXPECT_EQ(t, iop->getxattr(p.dentry, "trusted.x", buf, 1), (ssize_t)-ERANGE);
	KT_EXPECT_EQ(t, iop->setxattr(p.dentry, "trusted.x", "v2", 2, XATTR_CREATE), -EEXIST);
	KT_EXPECT_EQ(t, iop->setxattr(p.dentry, "trusted.y", "v2", 2, XATTR_REPLACE), -ENODATA);
	KT_EXPECT_EQ(t, iop->listxattr(p.dentry, buf, sizeof(buf)), (ssize_t)sizeof("trusted.x"));
	KT_EXPECT_STREQ(t, buf, "trusted.x");
	KT_EXPECT_EQ(t, iop->removexattr(p.dentry, "trusted.x"), 0);
	KT_EXPECT_EQ(t, iop->getxattr(p.dentry, "trusted.x", buf, sizeof(buf)), (ssize_t)-ENODATA);
	KT_EXPECT_EQ(t, iop->listxattr(p.dentry, buf, sizeof(buf)), (ssize_t)0);
	path_put(&p);
}

namespace {

/* A listing taken a few entries per call, with files removed between the calls. */
struct listing {
	struct readdir_context ctx;
	int budget;
	int count;
	char names[64][8];
	char refused[8];	/* the entry the last call stopped at: the listing's cursor */
};

int listing_actor(struct readdir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int)
{
	auto *l = container_of(ctx, struct listing, ctx);
	int n = namelen < 7 ? namelen : 7;
	if (l->budget-- <= 0 || l->count == 64) {
		memcpy(l->refused, name, static_cast<size_t>(n));
		l->refused[n] = '\0';
		return -EINVAL;
	}
	memcpy(l->names[l->count], name, static_cast<size_t>(n));
	l->names[l->count][n] = '\0';
	l->count++;
	return 0;
}

int listed(const struct listing &l, const char *name)
{
	int n = 0;
	for (int i = 0; i < l.count; i++)
		n += !strcmp(l.names[i], name);
	return n;
}

} // namespace

/* Readdir resumes after the last entry it gave, never at a removed one, and lists each once. */
KTEST(kernfs_mount, listing_resumes_after_removals, KTEST_STAGE_LATE)
{
	object top("kfs_list");
	KT_ASSERT(t, top);
	constexpr int nfiles = 24;
	static char names[nfiles][8];
	static struct attribute attrs[nfiles];
	for (int i = 0; i < nfiles; i++) {
		snprintf(names[i], sizeof(names[i]), "f%02d", i);
		attrs[i] = { names[i], 0444 };
		KT_ASSERT(t, sysfs_create_file(top.kobj(), &attrs[i]) == 0);
	}
	sysfs_mount m;
	KT_ASSERT(t, m.mnt());
	struct file *dir = m.open("kfs_list", O_RDONLY | O_DIRECTORY);
	KT_ASSERT(t, !IS_ERR(dir));

	static struct listing l;
	memset(&l, 0, sizeof(l));
	l.ctx.actor = listing_actor;
	bool removed[nfiles] = {};
	int calls = 0;
	for (;;) {
		int before = l.count;
		l.budget = 5;
		KT_EXPECT_EQ(t, iterate_dir(dir, &l.ctx), 0);
		calls++;
		if (l.count == before || calls > 40)
			break;
		/* The cursor, the last one listed and one not yet reached go. */
		const char *last = l.names[l.count - 1];
		bool other = false;
		for (int i = 0; i < nfiles; i++) {
			if (removed[i])
				continue;
			bool unlisted = !listed(l, names[i]) && strcmp(names[i], l.refused);
			if (!strcmp(names[i], l.refused) || !strcmp(names[i], last) || (unlisted && !other)) {
				sysfs_remove_file(top.kobj(), &attrs[i]);
				removed[i] = true;
				other = other || unlisted;
			}
		}
		l.refused[0] = '\0';
	}
	KT_EXPECT_EQ(t, listed(l, "."), 1);
	KT_EXPECT_EQ(t, listed(l, ".."), 1);
	int present = 0;
	for (int i = 0; i < nfiles; i++) {
		int n = listed(l, names[i]);
		KT_EXPECT_MSG(t, n <= 1, "%s listed %d times", names[i], n);
		/* Present to the end: listed; removed before being reached: not. */
		if (!removed[i]) {
			present++;
			KT_EXPECT_MSG(t, n == 1, "%s missing", names[i]);
		}
	}
	KT_EXPECT(t, present > 0);
	KT_EXPECT_EQ(t, dir->f_pos, 0x7fffffffLL);
	close(dir);
}

/* A cached name goes with its node; a rename shows at once; links follow to their target. */
KTEST(kernfs_mount, lookups_follow_removal_rename_and_links, KTEST_STAGE_LATE)
{
	object top("kfs_look");
	KT_ASSERT(t, top);
	object a("a", top.kobj()), b("b", a.kobj()), c("c", top.kobj());
	KT_ASSERT(t, sysfs_create_file(b.kobj(), &attr_rw.attr) == 0);
	KT_ASSERT(t, sysfs_create_link(b.kobj(), c.kobj(), "lnk") == 0);
	sysfs_mount m;
	KT_ASSERT(t, m.mnt());

	struct path p;
	KT_ASSERT(t, m.lookup("kfs_look/a/b/rw", &p) == 0);
	path_put(&p);
	sysfs_remove_file(b.kobj(), &attr_rw.attr);
	KT_EXPECT_EQ(t, m.lookup("kfs_look/a/b/rw", &p), -ENOENT);

	/* The link's text is relative to its directory, and the walk ends at the target. */
	KT_ASSERT(t, m.lookup("kfs_look/a/b/lnk", &p) == 0);
	void *cookie = nullptr;
	const char *text = d_inode(p.dentry)->i_op->follow_link(p.dentry, &cookie);
	KT_ASSERT(t, !IS_ERR(text));
	KT_EXPECT_STREQ(t, text, "../../c");
	d_inode(p.dentry)->i_op->put_link(d_inode(p.dentry), cookie);
	path_put(&p);
	KT_ASSERT(t, m.lookup("kfs_look/a/b/lnk", &p, LK_FOLLOW) == 0);
	KT_EXPECT(t, kernfs_dentry_node(p.dentry) == c.kobj()->dir_node);
	path_put(&p);

	KT_EXPECT_EQ(t, kobject_rename(a.kobj(), "a2"), 0);
	KT_EXPECT_EQ(t, m.lookup("kfs_look/a/b", &p), -ENOENT);
	KT_ASSERT(t, m.lookup("kfs_look/a2/b", &p) == 0);
	path_put(&p);
	/* The moved link's text changed with it. */
	KT_ASSERT(t, m.lookup("kfs_look/a2/b/lnk", &p, LK_FOLLOW) == 0);
	KT_EXPECT(t, kernfs_dentry_node(p.dentry) == c.kobj()->dir_node);
	path_put(&p);
}

/* Direct reads take at most a page; writes without a limit are cut to a page, with one. refused. */
KTEST(kernfs_file, direct_reads_and_writes_are_bounded, KTEST_STAGE_LATE)
{
	object top("kfs_raw");
	KT_ASSERT(t, top);
	struct kernfs_node *plain = __kernfs_create_file(top.kobj()->dir_node, "plain", 0644, 0, &raw_ops, nullptr,
							 nullptr, nullptr);
	struct kernfs_node *atomic = __kernfs_create_file(top.kobj()->dir_node, "atomic", 0644, 0, &raw_atomic_ops,
							  nullptr, nullptr, nullptr);
	KT_ASSERT(t, !IS_ERR(plain) && !IS_ERR(atomic));
	sysfs_mount m;
	KT_ASSERT(t, m.mnt());
	user_area ua;

	struct file *f = m.open("kfs_raw/plain", O_RDWR);
	KT_ASSERT(t, !IS_ERR(f));
	loff_t pos = 0;
	KT_EXPECT_EQ(t, read_at(f, 10000, &pos), (ssize_t)4096);
	KT_EXPECT_EQ(t, pos, 4096LL);
	KT_EXPECT(t, ubuf[0] == 'a' && ubuf[4095] == static_cast<char>('a' + 4095 % 26));
	KT_EXPECT_EQ(t, read_at(f, 10000, &pos), (ssize_t)4096);
	KT_EXPECT_EQ(t, read_at(f, 10000, &pos), (ssize_t)(10000 - 8192));
	KT_EXPECT_EQ(t, read_at(f, 10000, &pos), (ssize_t)0);

	struct row {
		const char *file;
		size_t count;
		ssize_t store_result;
		ssize_t result;
		size_t stored;
	};
	static constexpr row rows[] = {
		{ "kfs_raw/plain", 5000, 0, 4096, 4096 },
		{ "kfs_raw/plain", 2, 0, 2, 2 },
		{ "kfs_raw/plain", 3, -EIO, -EIO, 3 },
		{ "kfs_raw/atomic", 5000, 0, -E2BIG, 0 },
		{ "kfs_raw/atomic", 4096, 0, 4096, 4096 },
	};
	for (const row &r : rows) {
		struct file *w = m.open(r.file, O_WRONLY);
		KT_ASSERT(t, !IS_ERR(w));
		memset(ubuf, 'w', sizeof(ubuf));
		stored = {};
		store_result = r.store_result;
		loff_t wpos = 0;
		ssize_t got = write_at(w, nullptr, r.count, &wpos);
		KT_EXPECT_MSG(t, got == r.result, "%s %zu: %zd", r.file, r.count, got);
		KT_EXPECT_MSG(t, stored.count == r.stored && (!r.stored || stored.terminated), "%s %zu: stored %zu",
			      r.file, r.count, stored.count);
		/* A failed write leaves the position. */
		KT_EXPECT_EQ(t, wpos, got > 0 ? (loff_t)got : 0LL);
		close(w);
	}
	store_result = 0;
	close(f);
}

/* An open file sees notifications and the removal of its node through poll. */
KTEST(kernfs_file, poll_reports_changes_and_removal, KTEST_STAGE_LATE)
{
	object top("kfs_poll");
	KT_ASSERT(t, top);
	KT_ASSERT(t, sysfs_create_file(top.kobj(), &attr_rw.attr) == 0);
	sysfs_mount m;
	KT_ASSERT(t, m.mnt());
	user_area ua;
	show_len = 6;

	struct file *f = m.open("kfs_poll/rw", O_RDWR);
	KT_ASSERT(t, !IS_ERR(f));
	/* Nothing read yet: the open's snapshot is behind the count. */
	KT_EXPECT_EQ(t, poll_of(f), poll_changed);
	loff_t pos = 0;
	KT_EXPECT_EQ(t, read_at(f, 100, &pos), (ssize_t)6);
	KT_EXPECT_EQ(t, poll_of(f), poll_plain);

	/* Two notifications before the work runs count once; either way poll sees a change. */
	sysfs_notify(top.kobj(), nullptr, "rw");
	sysfs_notify(top.kobj(), nullptr, "rw");
	unsigned int mask = 0;
	for (int i = 0; i < 200 && (mask = poll_of(f)) != poll_changed; i++)
		msleep(5);
	KT_EXPECT_EQ(t, mask, poll_changed);
	pos = 0;
	KT_EXPECT_EQ(t, read_at(f, 100, &pos), (ssize_t)6);
	KT_EXPECT_EQ(t, poll_of(f), poll_plain);
	/* A missing entry is no-op. */
	sysfs_notify(top.kobj(), "nodir", "rw");
	sysfs_notify(top.kobj(), nullptr, "none");

	sysfs_remove_file(top.kobj(), &attr_rw.attr);
	KT_EXPECT_EQ(t, poll_of(f), poll_changed);
	pos = 0;
	KT_EXPECT_EQ(t, read_at(f, 100, &pos), (ssize_t)-ENODEV);
	KT_EXPECT_EQ(t, write_at(f, "1\n", 2, &pos), (ssize_t)-ENODEV);
	close(f);
}

/* sysfs opens only for what the mode and the operations allow. */
KTEST(kernfs_file, open_checks_mode_and_operations, KTEST_STAGE_LATE)
{
	object top("kfs_open");
	KT_ASSERT(t, top);
	static struct kobj_attribute wo = { { "wo", 0644 }, nullptr, test_store };
	/* The type decides: without a show, no file of it can be read whatever its mode. */
	struct kobject *wobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
	KT_ASSERT(t, wobj);
	kobject_init(wobj, &wo_type);
	KT_ASSERT(t, kobject_add(wobj, top.kobj(), "wonly") == 0);
	KT_ASSERT(t, sysfs_create_file(wobj, &wo.attr) == 0);
	KT_ASSERT(t, sysfs_create_file(top.kobj(), &attr_ro_mode.attr) == 0);
	KT_ASSERT(t, !IS_ERR(__kernfs_create_file(top.kobj()->dir_node, "none", 0644, 0, &no_ops, nullptr, nullptr,
						   nullptr)));
	sysfs_mount m;
	KT_ASSERT(t, m.mnt());

	struct row {
		const char *path;
		int flags;
		int result;
	};
	static constexpr row rows[] = {
		{ "kfs_open/wonly/wo", O_RDONLY, -EACCES },
		{ "kfs_open/wonly/wo", O_WRONLY, 0 },
		{ "kfs_open/ro_mode", O_WRONLY, -EACCES },
		{ "kfs_open/ro_mode", O_RDONLY, 0 },
		{ "kfs_open/none", O_RDONLY, -EACCES },
		{ "kfs_open/none", O_WRONLY, -EACCES },
		/* Truncation is taken and ignored. */
		{ "kfs_open/wonly/wo", O_WRONLY | O_TRUNC, 0 },
	};
	for (const row &r : rows) {
		struct file *f = m.open(r.path, r.flags);
		int got = IS_ERR(f) ? static_cast<int>(PTR_ERR(f)) : 0;
		KT_EXPECT_MSG(t, got == r.result, "%s %#x: %d", r.path, r.flags, got);
		if (!IS_ERR(f))
			close(f);
	}
	kobject_put(wobj);
}

/* A show's result: errors reach the reader, more than a page is cut to 4095 bytes. */
KTEST(kernfs_file, show_results_reach_the_reader, KTEST_STAGE_LATE)
{
	object top("kfs_show");
	KT_ASSERT(t, top);
	KT_ASSERT(t, sysfs_create_file(top.kobj(), &attr_rw.attr) == 0);
	KT_ASSERT(t, sysfs_create_file(top.kobj(), &attr_pre.attr) == 0);
	sysfs_mount m;
	KT_ASSERT(t, m.mnt());
	user_area ua;

	struct row {
		const char *path;
		ssize_t show;
		size_t count;
		ssize_t first;	/* the first read */
		ssize_t total;	/* all reads until end of file */
	};
	static constexpr row rows[] = {
		{ "kfs_show/rw", 6, 100, 6, 6 },
		{ "kfs_show/rw", 5000, 8192, 4095, 4095 },
		{ "kfs_show/rw", 4096, 8192, 4095, 4095 },
		{ "kfs_show/rw", -EIO, 100, -EIO, -EIO },
		{ "kfs_show/rw", 6, 4, 4, 6 },
		/* A preallocated show is cut to what the reader asked, once per open. */
		{ "kfs_show/pre", 6, 100, 6, 6 },
		{ "kfs_show/pre", 6, 3, 3, 3 },
		{ "kfs_show/pre", -EIO, 100, -EIO, -EIO },
	};
	for (const row &r : rows) {
		struct file *f = m.open(r.path, O_RDONLY);
		KT_ASSERT(t, !IS_ERR(f));
		show_len = r.show;
		loff_t pos = 0;
		ssize_t first = read_at(f, r.count, &pos);
		if (first > 0)
			KT_EXPECT(t, !memcmp(ubuf, "hello\n", static_cast<size_t>(first < 6 ? first : 6)));
		ssize_t total = first;
		for (int i = 0; first > 0 && i < 8; i++) {
			ssize_t more = read_at(f, r.count, &pos);
			if (more <= 0)
				break;
			total += more;
		}
		KT_EXPECT_MSG(t, first == r.first && total == r.total, "%s show %zd count %zu: %zd then %zd", r.path,
			      r.show, r.count, first, total);
		close(f);
	}
	show_len = 6;
}

/* A store that removes its own file finishes, and the file is gone. */
KTEST(kernfs_file, store_removes_its_own_file, KTEST_STAGE_LATE)
{
	object top("kfs_self");
	KT_ASSERT(t, top);
	KT_ASSERT(t, sysfs_create_file(top.kobj(), &attr_self.attr) == 0);
	sysfs_mount m;
	KT_ASSERT(t, m.mnt());
	user_area ua;

	struct file *f = m.open("kfs_self/self", O_WRONLY);
	KT_ASSERT(t, !IS_ERR(f));
	loff_t pos = 0;
	KT_EXPECT_EQ(t, write_at(f, "1\n", 2, &pos), (ssize_t)2);
	/* The node is deactivated: the same open file can call no store again. */
	KT_EXPECT_EQ(t, write_at(f, "1\n", 2, &pos), (ssize_t)-ENODEV);
	close(f);
	struct path p;
	KT_EXPECT_EQ(t, m.lookup("kfs_self/self", &p), -ENOENT);
	KT_EXPECT(t, !kernfs_find_and_get(top.kobj()->dir_node, "self"));
}
