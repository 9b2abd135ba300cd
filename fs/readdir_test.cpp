/*
 * The directory-reading calls through their system-call entries on a
 * directory of the simple library's test file system, installed in a
 * descriptor table of the test's own: the o32 record layouts, a buffer
 * too small for one record, resuming at the position the last record
 * gives, and the old readdir's one entry per call.
 */
#include "libfs_test.h"

#include <asm/ktest_user_window.h>

using namespace libfs_test;
using namespace testfile;

extern "C" {
long sys_old_readdir(unsigned int fd, unsigned long dirent, unsigned int count);
long sys_getdents(unsigned int fd, unsigned long dirent, unsigned int count);
long sys_getdents64(unsigned int fd, unsigned long dirent, unsigned int count);
}

namespace {

constexpr unsigned long UAREA = 0x2b300000;
constinit unsigned char ubuf[4096] __aligned(4096) = {};
struct user_area : ktest_user_pages {
	user_area() : ktest_user_pages(UAREA, ubuf, 1) {}
};

u16 get16(const unsigned char *p) { return (u16)(p[0] | p[1] << 8); }
u32 get32(const unsigned char *p) { return (u32)get16(p) | (u32)get16(p + 2) << 16; }
u64 get64(const unsigned char *p) { return (u64)get32(p) | (u64)get32(p + 4) << 32; }

/* The test file system's root at descriptor 0 of a fresh table. */
int open_root_fd(const mounted &m)
{
	struct file *f = m.open_dir(m.root());
	if (!f)
		return -ENOMEM;
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

} // namespace

/*
 * getdents64 records: 8-byte inode, 8-byte next position, 2-byte length,
 * type, name and NUL, 8-aligned; getdents records: 4-byte inode and next
 * position, 2-byte length, name and NUL, the type in the record's last
 * byte, 4-aligned, with the padding left as the buffer had it.
 */
KTEST(readdir, records_in_o32_layout, KTEST_STAGE_LATE)
{
	own_table tbl;
	mounted m;
	KT_ASSERT(t, m.ok());
	user_area ua;
	const int fd = open_root_fd(m);
	KT_ASSERT(t, fd >= 0);

	memset(ubuf, 0xee, sizeof(ubuf));
	long n = sys_getdents64((unsigned)fd, UAREA, sizeof(ubuf));
	/* ".", ".." (24 each), four-letter names 24 and five-letter ones 32. */
	KT_ASSERT(t, n == 24 + 24 + 24 + 3 * 32);
	const unsigned char *r = ubuf;
	KT_EXPECT_EQ(t, get64(r), 1ULL);
	KT_EXPECT_EQ(t, get64(r + 8), 1ULL);
	KT_EXPECT_EQ(t, get16(r + 16), 24);
	KT_EXPECT_EQ(t, r[18], DT_DIR);
	KT_EXPECT(t, memcmp(r + 19, ".", 2) == 0);
	KT_EXPECT_EQ(t, r[21], 0xee);
	int seen = 0;
	for (long off = 48; off < n; off += get16(ubuf + off + 16)) {
		r = ubuf + off;
		const size_t len = strlen(reinterpret_cast<const char *>(r + 19));
		KT_EXPECT_EQ(t, (size_t)get16(r + 16), (len + 27) & ~7u);
		KT_EXPECT_EQ(t, r[18], DT_REG);
		KT_EXPECT_EQ(t, get64(r + 8), (u64)(seen + 3));
		struct dentry *d = child(m.root(), reinterpret_cast<const char *>(r + 19));
		KT_ASSERT(t, d);
		KT_EXPECT_EQ(t, get64(r), (u64)d_inode(d)->i_ino);
		dput(d);
		seen++;
	}
	KT_EXPECT_EQ(t, seen, 4);
	KT_EXPECT_EQ(t, sys_getdents64((unsigned)fd, UAREA, sizeof(ubuf)), 0L);

	KT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_SET), 0L);
	memset(ubuf, 0xee, sizeof(ubuf));
	n = sys_getdents((unsigned)fd, UAREA, sizeof(ubuf));
	/* "." and ".." take 16 bytes each, four-letter names 16 and five-letter ones 20. */
	KT_ASSERT(t, n > 0);
	r = ubuf;
	KT_EXPECT_EQ(t, get32(r), 1u);
	KT_EXPECT_EQ(t, get32(r + 4), 1u);
	KT_EXPECT_EQ(t, get16(r + 8), 16);
	KT_EXPECT(t, memcmp(r + 10, ".", 2) == 0);
	KT_EXPECT_EQ(t, r[15], DT_DIR);
	r += 16;
	KT_EXPECT_EQ(t, get16(r + 8), 16);
	KT_EXPECT(t, memcmp(r + 10, "..", 3) == 0);
	KT_EXPECT_EQ(t, r[13], 0xee);	/* padding untouched */
	KT_EXPECT_EQ(t, r[15], DT_DIR);
	KT_EXPECT_EQ(t, n, 16L + 16 + 16 + 3 * 20);
	long total = 32;
	const unsigned char *last = nullptr;
	for (r = ubuf + 32; r < ubuf + n; r += get16(r + 8)) {
		last = r;
		const size_t len = strlen(reinterpret_cast<const char *>(r + 10));
		KT_EXPECT_EQ(t, (size_t)get16(r + 8), (len + 15) & ~3u);
		KT_EXPECT_EQ(t, r[get16(r + 8) - 1], DT_REG);
		total += get16(r + 8);
	}
	KT_EXPECT_EQ(t, total, n);
	KT_ASSERT(t, last);
	KT_EXPECT_EQ(t, get32(last + 4), 6u);
	KT_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
}

/* A buffer that holds no record is EINVAL; one that holds some ends where the next call resumes. */
KTEST(readdir, small_buffers_resume, KTEST_STAGE_LATE)
{
	own_table tbl;
	mounted m;
	KT_ASSERT(t, m.ok());
	user_area ua;
	const int fd = open_root_fd(m);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_getdents64((unsigned)fd, UAREA, 23), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_getdents((unsigned)fd, UAREA, 11), (long)-EINVAL);
	/* The whole buffer must be user memory before anything else. */
	KT_EXPECT_EQ(t, sys_getdents64((unsigned)fd, 0x7ffff000UL, 0x2000), (long)-EFAULT);
	KT_EXPECT_EQ(t, sys_getdents64(99, UAREA, 64), (long)-EBADF);

	/* At most two records a call: the last record's position is where the next call starts. */
	char names[6][8] = {};
	int got = 0;
	for (int call = 0; call < 6 && got < 6; call++) {
		long n = sys_getdents64((unsigned)fd, UAREA, 64 + 23);
		KT_ASSERT(t, n > 0);
		u64 resume = 0;
		for (long off = 0; off < n; off += get16(ubuf + off + 16)) {
			strlcpy(names[got++], reinterpret_cast<const char *>(ubuf + off + 19), 8);
			resume = get64(ubuf + off + 8);
		}
		KT_EXPECT_EQ(t, (long long)resume, (long long)got);
		KT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_CUR), (long)resume);
	}
	KT_EXPECT_EQ(t, sys_getdents64((unsigned)fd, UAREA, 64 + 23), 0L);
	KT_EXPECT_EQ(t, got, 6);
	KT_EXPECT_STREQ(t, names[0], ".");
	KT_EXPECT_STREQ(t, names[1], "..");
	for (int i = 2; i < 6; i++)
		for (int j = i + 1; j < 6; j++)
			KT_EXPECT(t, strcmp(names[i], names[j]) != 0);
	KT_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
}

/* The old readdir gives one entry per call (1), then 0 at the end; its record has the entry's own position. */
KTEST(readdir, old_readdir_one_entry_per_call, KTEST_STAGE_LATE)
{
	own_table tbl;
	mounted m;
	KT_ASSERT(t, m.ok());
	user_area ua;
	const int fd = open_root_fd(m);
	KT_ASSERT(t, fd >= 0);
	for (u32 i = 0; i < 6; i++) {
		memset(ubuf, 0xee, 64);
		KT_EXPECT_EQ(t, sys_old_readdir((unsigned)fd, UAREA, 1), 1L);
		KT_EXPECT_EQ(t, get32(ubuf + 4), i);
		const size_t len = get16(ubuf + 8);
		KT_EXPECT_EQ(t, ubuf[10 + len], 0);
		KT_EXPECT_EQ(t, strlen(reinterpret_cast<const char *>(ubuf + 10)), len);
		if (i == 0)
			KT_EXPECT_EQ(t, get32(ubuf), 1u);
	}
	KT_EXPECT_EQ(t, sys_old_readdir((unsigned)fd, UAREA, 1), 0L);
	KT_EXPECT_EQ(t, sys_old_readdir((unsigned)fd, 0x90000000UL, 1), 0L);
	KT_EXPECT_EQ(t, sys_lseek((unsigned)fd, 0, SEEK_SET), 0L);
	KT_EXPECT_EQ(t, sys_old_readdir((unsigned)fd, 0x90000000UL, 1), (long)-EFAULT);
	KT_EXPECT_EQ(t, sys_close((unsigned)fd), 0L);
}
