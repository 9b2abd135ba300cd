/*
 * Tests of path-name copies and permission checks: names from user
 * memory at their length limits and with a fault in the middle, names
 * from kernel memory, and the permission table for owner, group,
 * supplementary groups and others with the capability overrides, the
 * read-only and immutable rules, the lazily cached absence of a
 * permission operation and the sticky-directory rule.
 */
#include <vexor/namei.h>
#include <vexor/fs.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/cpumask.h>
#include <vexor/string.h>
#include <asm/ktest_user_window.h>
#include "vfs_test_fixture.h"

namespace {

constexpr unsigned long UNAME = 0x10000000;	/* two mapped user pages, then one that faults */
constexpr unsigned long UHOLE = UNAME + 8192;
u8 name_pages[8192] __aligned(8192);

/*
 * The other CPU is held while the window lives: the two CPUs are threads
 * of one core, and the other one's TLB writes meanwhile can take the
 * window's wired entries away.
 */
struct cpu_hold {
	bool held;
	cpu_hold() : held(cpu_online(1) && ktest_hold_cpu(1)) {}
	~cpu_hold()
	{
		if (held)
			(void)ktest_release_cpu();
	}
};

struct name_window : cpu_hold, ktest_fault_window {
	name_window() : ktest_fault_window(UNAME, name_pages, 2) { set_limit(USER_ADDR_LIMIT); }
};

/* A name of len 'x' bytes ending at the user address end, NUL-terminated there when nul. */
user_ptr<const char> user_name_before(unsigned long end, unsigned long len, bool nul)
{
	unsigned long start = end - len - (nul ? 1 : 0);
	u8 *k = name_pages + (start - UNAME);
	memset(k, 'x', len);
	if (nul)
		k[len] = 0;
	return user_ptr<const char>(start);
}

} // namespace

/*
 * The limits of a user name: up to 4079 characters beside the header, a
 * separate header from 4080 on, 4095 the longest, 4096 too long; an empty
 * name is ENOENT unless LK_EMPTY lets it through, and says so either way.
 */
KTEST(namei, getname_lengths_and_empty_names, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned long len;
		long result;
		bool inline_name;
	} cases[] = {
		{ 3, 0, true }, { 4079, 0, true }, { 4080, 0, false }, { 4095, 0, false },
		{ 4096, -ENAMETOOLONG, false }, { 6000, -ENAMETOOLONG, false },
	};
	name_window w;
	for (const auto &c : cases) {
		user_ptr<const char> u = user_name_before(UHOLE - 16, c.len, true);
		struct filename *f = getname(u);
		if (c.result) {
			KT_EXPECT(t, IS_ERR(f));
			KT_EXPECT_EQ(t, PTR_ERR(f), c.result);
			continue;
		}
		KT_ASSERT(t, !IS_ERR(f));
		KT_EXPECT_EQ(t, strlen(f->name), (size_t)c.len);
		KT_EXPECT_EQ(t, f->name == f->iname, c.inline_name);
		KT_EXPECT_EQ(t, f->uptr, u.uaddr());
		KT_EXPECT_EQ(t, f->refcnt, 1);
		/* A second reference keeps it; the last frees both allocations of a long name. */
		f->refcnt++;
		putname(f);
		KT_EXPECT_EQ(t, f->refcnt, 1);
		putname(f);
	}

	user_ptr<const char> e = user_name_before(UHOLE - 16, 0, true);
	int empty = 0;
	struct filename *f = getname_flags(e, 0, &empty);
	KT_EXPECT_EQ(t, PTR_ERR(f), (long)-ENOENT);
	KT_EXPECT_EQ(t, empty, 1);
	empty = 0;
	f = getname_flags(e, LK_EMPTY, &empty);
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT_EQ(t, empty, 1);
	KT_EXPECT_EQ(t, f->name[0], 0);
	putname(f);
}

/*
 * A name that runs into an unmapped page is EFAULT whatever its length:
 * in the first copy, in the second copy of a long name, and at once.
 */
KTEST(namei, getname_fault_mid_string, KTEST_STAGE_LATE)
{
	name_window w;
	unsigned int faults = ktest_fault_count;
	static const unsigned long lengths[] = { 10, 4000, 4090 };
	for (unsigned long len : lengths) {
		struct filename *f = getname(user_name_before(UHOLE, len, false));
		KT_EXPECT_EQ(t, PTR_ERR(f), (long)-EFAULT);
	}
	KT_EXPECT_EQ(t, PTR_ERR(getname(user_ptr<const char>(UHOLE))), (long)-EFAULT);
	KT_EXPECT(t, ktest_fault_count > faults);
	/* A kernel address is refused before anything is read. */
	KT_EXPECT_EQ(t, PTR_ERR(getname(user_ptr<const char>(0x80001000))), (long)-EFAULT);
}

/* Kernel names share the limits, and an empty one is accepted; the name hash of the walk. */
KTEST(namei, getname_kernel_limits_and_name_hash, KTEST_STAGE_LATE)
{
	static char buf[4200];
	static const struct {
		unsigned long len;
		long result;
		bool inline_name;
	} cases[] = { { 0, 0, true }, { 4079, 0, true }, { 4080, 0, false }, { 4095, 0, false },
		      { 4096, -ENAMETOOLONG, false } };
	for (const auto &c : cases) {
		memset(buf, 'k', c.len);
		buf[c.len] = 0;
		struct filename *f = getname_kernel(buf);
		if (c.result) {
			KT_EXPECT_EQ(t, PTR_ERR(f), c.result);
			continue;
		}
		KT_ASSERT(t, !IS_ERR(f));
		KT_EXPECT_EQ(t, strlen(f->name), (size_t)c.len);
		KT_EXPECT_EQ(t, f->name == f->iname, c.inline_name);
		KT_EXPECT_EQ(t, f->uptr, 0ul);
		putname(f);
	}
	KT_EXPECT_EQ(t, full_name_hash(reinterpret_cast<const unsigned char *>(""), 0), 0u);
	KT_EXPECT_EQ(t, full_name_hash(reinterpret_cast<const unsigned char *>("a"), 1), 0x42F2u);
}

namespace {

constexpr kuid_t OWNER = 100;
constexpr kgid_t GROUP = 200;

/* Who asks: the owner, a member through the primary group, through a supplementary group, anyone else. */
enum who { OWNER_U, GROUP_U, SUPP_U, OTHER_U };

struct perm_case {
	umode_t mode;
	enum who who;
	int cap1, cap2;
	int mask;
	int result;
};

constexpr int R = PERM_READ, W = PERM_WRITE, X = PERM_EXEC;
constexpr int NOCAP = -1;

const perm_case perm_cases[] = {
	/* Owner bits win, even when group and other would allow. */
	{ S_IFREG | 0077, OWNER_U, NOCAP, NOCAP, R, -EACCES },
	{ S_IFREG | 0077, GROUP_U, NOCAP, NOCAP, R | W | X, 0 },
	{ S_IFREG | 0600, OWNER_U, NOCAP, NOCAP, R | W, 0 },
	{ S_IFREG | 0640, SUPP_U, NOCAP, NOCAP, R, 0 },
	{ S_IFREG | 0640, SUPP_U, NOCAP, NOCAP, W, -EACCES },
	{ S_IFREG | 0640, OTHER_U, NOCAP, NOCAP, R, -EACCES },
	{ S_IFREG | 0604, OTHER_U, NOCAP, NOCAP, R, 0 },
	/* Group bits win over other bits for a member. */
	{ S_IFREG | 0604, SUPP_U, NOCAP, NOCAP, R, -EACCES },
	/* The override grants read and write, and execute only where some x bit is set. */
	{ S_IFREG | 0000, OTHER_U, CAP_DAC_OVERRIDE, NOCAP, R | W, 0 },
	{ S_IFREG | 0666, OTHER_U, CAP_DAC_OVERRIDE, NOCAP, X, -EACCES },
	{ S_IFREG | 0010, OTHER_U, CAP_DAC_OVERRIDE, NOCAP, X, 0 },
	{ S_IFREG | 0000, OTHER_U, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, X, -EACCES },
	/* Read-search grants read only. */
	{ S_IFREG | 0000, OTHER_U, CAP_DAC_READ_SEARCH, NOCAP, R, 0 },
	{ S_IFREG | 0000, OTHER_U, CAP_DAC_READ_SEARCH, NOCAP, W, -EACCES },
	{ S_IFREG | 0000, OTHER_U, CAP_DAC_READ_SEARCH, NOCAP, X, -EACCES },
	{ S_IFREG | 0000, OTHER_U, CAP_DAC_READ_SEARCH, NOCAP, R | X, -EACCES },
	/* Directories: read-search grants listing and search, the override everything. */
	{ S_IFDIR | 0000, OTHER_U, CAP_DAC_READ_SEARCH, NOCAP, R | X, 0 },
	{ S_IFDIR | 0000, OTHER_U, CAP_DAC_READ_SEARCH, NOCAP, W | X, -EACCES },
	{ S_IFDIR | 0000, OTHER_U, CAP_DAC_OVERRIDE, NOCAP, W | X, 0 },
	{ S_IFDIR | 0700, OTHER_U, NOCAP, NOCAP, X, -EACCES },
	{ S_IFDIR | 0701, OTHER_U, NOCAP, NOCAP, X, 0 },
	/* A capability that is not held does nothing: the unrelated one is no override. */
	{ S_IFREG | 0000, OTHER_U, CAP_FOWNER, CAP_CHOWN, R, -EACCES },
};

struct caller_id {
	kuid_t uid;
	kgid_t gid;
	kgid_t groups[2];
	int ngroups;
};

const caller_id callers[] = {
	[OWNER_U] = { OWNER, 999, { 998 }, 1 },
	[GROUP_U] = { 300, GROUP, { 998 }, 1 },
	[SUPP_U] = { 301, 999, { 150, GROUP }, 2 },
	[OTHER_U] = { 400, 999, { 998 }, 1 },
};

int permission_as(struct inode *inode, enum who who, kernel_cap_t caps, int mask, int *err)
{
	const caller_id &c = callers[who];
	vfs_test_creds as(c.uid, c.gid, caps, c.groups, c.ngroups);
	if (!as.ok()) {
		*err = -ENOMEM;
		return 0;
	}
	*err = 0;
	return inode_permission(inode, mask);
}

int refuse_write(struct inode *, int mask) { return (mask & PERM_WRITE) ? -EPERM : 0; }

constexpr struct inode_operations test_perm_iops = {
	.permission = refuse_write,
};

} // namespace

/* The mode bits, groups and capability overrides, case by case. */
KTEST(namei, permission_table, KTEST_STAGE_LATE)
{
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	for (unsigned int i = 0; i < sizeof(perm_cases) / sizeof(perm_cases[0]); i++) {
		const perm_case &c = perm_cases[i];
		struct inode *inode = ts.inode(c.mode, OWNER, GROUP);
		KT_ASSERT(t, inode != nullptr);
		int err;
		int got = permission_as(inode, c.who, vfs_test_caps(c.cap1, c.cap2), c.mask, &err);
		KT_ASSERT(t, err == 0);
		if (got != c.result)
			ktest_fail(t, __FILE__, __LINE__, "case %u: mode %o mask %d: %d, expected %d", i, c.mode, c.mask,
				   got, c.result);
		iput(inode);
	}
	KT_EXPECT(t, ts.done());
}

/*
 * Writes on a read-only file system fail for files, directories and links
 * but not for devices, FIFOs and sockets; an immutable file refuses write
 * even to a caller with every capability.  A file system's permission
 * operation decides when present; its absence is remembered.
 */
KTEST(namei, read_only_immutable_and_permission_operation, KTEST_STAGE_LATE)
{
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init(MS_RDONLY));
	static const struct {
		umode_t mode;
		int result;
	} ro_cases[] = { { S_IFREG | 0666, -EROFS }, { S_IFDIR | 0777, -EROFS }, { S_IFLNK | 0777, -EROFS },
			 { S_IFCHR | 0666, 0 }, { S_IFBLK | 0666, 0 }, { S_IFIFO | 0666, 0 },
			 { S_IFSOCK | 0666, 0 } };
	{
		vfs_test_creds root(0, 0, CAP_FULL_SET);
		KT_ASSERT(t, root.ok());
		for (const auto &c : ro_cases) {
			struct inode *inode = ts.inode(c.mode);
			KT_ASSERT(t, inode != nullptr);
			KT_EXPECT_EQ(t, inode_permission(inode, PERM_WRITE), c.result);
			KT_EXPECT_EQ(t, inode_permission(inode, PERM_READ), 0);
			/* The read-only rule is the mount's business for callers of the inner check. */
			KT_EXPECT_EQ(t, __inode_permission(inode, PERM_WRITE), 0);
			iput(inode);
		}
	}
	KT_EXPECT(t, ts.done());

	KT_ASSERT(t, ts.init());
	{
		vfs_test_creds root(0, 0, CAP_FULL_SET);
		KT_ASSERT(t, root.ok());
		struct inode *inode = ts.inode(S_IFREG | 0666);
		KT_ASSERT(t, inode != nullptr);
		inode->i_flags |= S_IMMUTABLE;
		KT_EXPECT_EQ(t, inode_permission(inode, PERM_WRITE), -EACCES);
		KT_EXPECT_EQ(t, inode_permission(inode, PERM_READ), 0);
		iput(inode);

		/* No operation: the generic check, and the inode remembers it has none. */
		inode = ts.inode(S_IFREG | 0666);
		KT_ASSERT(t, inode != nullptr);
		KT_EXPECT_EQ(t, inode->i_opflags & IOP_FASTPERM, 0u);
		KT_EXPECT_EQ(t, inode_permission(inode, PERM_WRITE), 0);
		KT_EXPECT_EQ(t, inode->i_opflags & IOP_FASTPERM, IOP_FASTPERM);
		iput(inode);

		inode = ts.inode(S_IFREG | 0666);
		KT_ASSERT(t, inode != nullptr);
		inode->i_op = &test_perm_iops;
		KT_EXPECT_EQ(t, inode_permission(inode, PERM_WRITE), -EPERM);
		KT_EXPECT_EQ(t, inode_permission(inode, PERM_READ), 0);
		KT_EXPECT_EQ(t, inode->i_opflags & IOP_FASTPERM, 0u);
		iput(inode);
	}
	KT_EXPECT(t, ts.done());
}

/* In a sticky directory only the file's owner, the directory's owner or CAP_FOWNER may remove. */
KTEST(namei, sticky_directory_needs_owner_or_fowner, KTEST_STAGE_LATE)
{
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	struct inode *dir = ts.inode(S_IFDIR | S_ISVTX | 0777, 10, 10);
	struct inode *file = ts.inode(S_IFREG | 0666, 20, 20);
	KT_ASSERT(t, dir && file);
	static const struct {
		kuid_t uid;
		int cap;
		bool refused;
	} cases[] = { { 20, NOCAP, false }, { 10, NOCAP, false }, { 30, NOCAP, true }, { 30, CAP_FOWNER, false },
		      { 30, CAP_DAC_OVERRIDE, true } };
	for (const auto &c : cases) {
		vfs_test_creds as(c.uid, 30, vfs_test_caps(c.cap));
		KT_ASSERT(t, as.ok());
		KT_EXPECT_EQ(t, __check_sticky(dir, file), c.refused);
	}
	iput(file);
	iput(dir);
	KT_EXPECT(t, ts.done());
}
