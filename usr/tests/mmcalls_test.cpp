// Protection changes, remapping, syncing, memory locking, residency and advice.
#include "utest.h"

namespace {

constexpr size_t PAGE = 4096;
constexpr int MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2;
constexpr int MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2;
constexpr int MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_WILLNEED = 3, MADV_DONTNEED = 4, MADV_REMOVE = 9,
	      MADV_DONTFORK = 10;
constexpr int RLIMIT_MEMLOCK = 9;
constexpr unsigned long PROT_GROWSDOWN = 0x01000000, PROT_GROWSUP = 0x02000000;

const char TMPFILE[] = "/tmp/utest-mmcalls";

long call(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0)
{
	return vx_syscall(nr, a0, a1, a2, a3, a4, 0);
}
long l(const volatile void *p) { return (long)p; }

long mremap(void *a, size_t o, size_t n, int flags, void *na = nullptr)
{
	return call(__NR_mremap, l(a), (long)o, (long)n, flags, l(na));
}
long msync(void *a, size_t len, int flags) { return call(__NR_msync, l(a), (long)len, flags); }
long mlock(const void *a, size_t len) { return call(__NR_mlock, l(a), (long)len); }
long munlock(const void *a, size_t len) { return call(__NR_munlock, l(a), (long)len); }
long mlockall(int flags) { return call(__NR_mlockall, flags); }
long munlockall() { return call(__NR_munlockall); }
long mincore(void *a, size_t len, unsigned char *vec) { return call(__NR_mincore, l(a), (long)len, l(vec)); }
long madvise(void *a, size_t len, int advice) { return call(__NR_madvise, l(a), (long)len, advice); }
/* The lock limit, with room above it to raise it again without privileges. */
long set_memlock(unsigned long pages)
{
	unsigned long rl[2] = {pages * PAGE, 16 * PAGE};
	return call(__NR_setrlimit, RLIMIT_MEMLOCK, l(rl));
}

bool is_err(long v) { return (unsigned long)v >= (unsigned long)-4095; }
bool is_err(void *p) { return is_err((long)p); }

char *anon(size_t len, int prot = PROT_READ | PROT_WRITE, void *at = nullptr, int extra = 0)
{
	return (char *)vx_mmap(at, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | extra, -1, 0);
}

/* A free range of len bytes: mapped and unmapped again, so nothing is there. */
char *free_range(size_t len)
{
	char *p = anon(len);
	vx_munmap(p, len);
	return p;
}

/* A file of /tmp holding pages pages of the letters 'a', 'b', ...; its descriptor. */
long page_file(int pages, int flags = O_RDWR)
{
	vx_unlink(TMPFILE);
	long fd = vx_open(TMPFILE, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return fd;
	static char buf[PAGE];
	for (int i = 0; i < pages; i++) {
		for (auto &c : buf)
			c = (char)('a' + i);
		vx_write((int)fd, buf, PAGE);
	}
	if (flags == O_RDWR)
		return fd;
	vx_close((int)fd);
	return vx_open(TMPFILE, flags, 0);
}

void on_segv(int, siginfo_t *, void *) { vx_exit(100); }
struct touch {
	volatile char *addr;
	bool write;
};
int touch_in_child(void *arg)
{
	auto *t = (touch *)arg;
	vx_siginfo_handler(SIGSEGV, on_segv, 0);
	if (t->write)
		*t->addr = 1;
	else
		(void)*t->addr;
	return 0;
}
/* Whether the access goes through (or ends in SIGSEGV), in a child. */
bool accessible(volatile char *addr, bool write = false)
{
	touch t = {addr, write};
	int status = ut_in_child(touch_in_child, &t, 10000);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* len bytes of anonymous memory with a free page after them (for one_mapping). */
char *anon_with_room(size_t len)
{
	char *r = free_range(len + PAGE);
	return anon(len, PROT_READ | PROT_WRITE, r, MAP_FIXED);
}

/*
 * Whether [p, p + len) is one mapping: only then can it grow in place as
 * a whole into the free page after it.
 */
bool one_mapping(char *p, size_t len)
{
	if (mremap(p, len, len + PAGE, 0) != (long)p)
		return false;
	return mremap(p, len + PAGE, len, 0) == (long)p;
}

/* mincore bytes of n pages from p (at most 16), as a number with one digit per page; -errno on failure. */
long residency(void *p, int n)
{
	unsigned char vec[16] = {};
	long r = mincore(p, (size_t)n * PAGE, vec);
	if (r)
		return r;
	long v = 0;
	for (int i = 0; i < n; i++)
		v = v * 10 + vec[i];
	return v;
}

} // namespace

UTEST(mprotect_splits_a_mapping_and_merges_it_back)
{
	char *p = anon_with_room(3 * PAGE);
	UT_EXPECT(!is_err(p));
	p[0] = p[PAGE] = p[2 * PAGE] = 'x';
	UT_EQ(vx_mprotect(p + PAGE, PAGE, PROT_READ), 0);
	UT_EXPECT(accessible(p, true));
	UT_EXPECT(!accessible(p + PAGE, true));
	UT_EXPECT(accessible(p + PAGE, false));
	UT_EXPECT(accessible(p + 2 * PAGE, true));
	UT_EXPECT(!one_mapping(p, 3 * PAGE));
	UT_EQ(vx_mprotect(p + PAGE, PAGE, PROT_READ | PROT_WRITE), 0);
	UT_EXPECT(one_mapping(p, 3 * PAGE));
	UT_EXPECT(accessible(p + PAGE, true));
	UT_EQ(p[PAGE], 'x');
	vx_munmap(p, 3 * PAGE);
}

UTEST(mprotect_arguments_holes_and_rights)
{
	char *p = anon(3 * PAGE);
	char *gone = free_range(PAGE);
	vx_munmap(p + 2 * PAGE, PAGE); /* [p, p + 2 pages) mapped, then a hole */
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"length 0 of unmapped space", vx_mprotect(gone, 0, PROT_READ), 0},
		{"unaligned start", vx_mprotect(p + 1, PAGE, PROT_READ), -EINVAL},
		{"both grow bits", vx_mprotect(p, PAGE, (int)(PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP)), -EINVAL},
		{"unknown bit", vx_mprotect(p, PAGE, PROT_READ | 0x8), -EINVAL},
		{"semaphore bit ignored", vx_mprotect(p, PAGE, PROT_READ | PROT_WRITE | 0x10), 0},
		{"grows-up on a mapping", vx_mprotect(p, PAGE, (int)(PROT_READ | PROT_GROWSUP)), -EINVAL},
		{"grows-down on an ordinary mapping", vx_mprotect(p, PAGE, (int)(PROT_READ | PROT_GROWSDOWN)), -EINVAL},
		{"wrapping end", vx_mprotect(p, 0xfffff000, PROT_READ), -ENOMEM},
		{"range with a hole", vx_mprotect(p, 3 * PAGE, PROT_READ), -ENOMEM},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	/* What lay before the hole was changed. */
	UT_EXPECT(!accessible(p + PAGE, true));
	UT_EXPECT(accessible(p + PAGE, false));
	vx_munmap(p, 2 * PAGE);
}

UTEST(mprotect_write_needs_the_files_write_access_only_when_shared)
{
	long fd = page_file(2, O_RDONLY);
	UT_EXPECT(fd >= 0);
	char *s = (char *)vx_mmap(nullptr, 2 * PAGE, PROT_READ, MAP_SHARED, (int)fd, 0);
	char *q = (char *)vx_mmap(nullptr, 2 * PAGE, PROT_READ, MAP_PRIVATE, (int)fd, 0);
	UT_EXPECT(!is_err(s) && !is_err(q));
	UT_EQ(vx_mprotect(s, 2 * PAGE, PROT_READ | PROT_WRITE), -EACCES);
	UT_EXPECT(!accessible(s, true));
	UT_EQ(vx_mprotect(q, 2 * PAGE, PROT_READ | PROT_WRITE), 0);
	q[PAGE] = 'Q';
	UT_EQ(q[PAGE], 'Q');
	UT_EQ(s[PAGE], 'b'); /* the private copy did not reach the file */
	vx_munmap(s, 2 * PAGE);
	vx_munmap(q, 2 * PAGE);
	vx_close((int)fd);
}

UTEST(mremap_shrinks_grows_in_place_and_moves)
{
	/* Shrinking keeps the address and frees the tail. */
	char *r = free_range(4 * PAGE);
	char *p = anon(3 * PAGE, PROT_READ | PROT_WRITE, r, MAP_FIXED);
	p[0] = 's';
	UT_EQ(mremap(p, 3 * PAGE, PAGE, 0), l(p));
	UT_EXPECT(!accessible(p + PAGE));
	UT_EQ(residency(p + PAGE, 1), -ENOMEM);
	/* Growing into the free range after it keeps the address and the data. */
	UT_EQ(mremap(p, PAGE, 3 * PAGE, 0), l(p));
	UT_EQ(p[0], 's');
	p[2 * PAGE] = 'g';
	/* Blocked: with MAYMOVE it moves (data with it), without it fails. */
	char *block = anon(PAGE, PROT_READ, p + 3 * PAGE, MAP_FIXED);
	UT_EQ(l(block), l(p + 3 * PAGE));
	UT_EQ(mremap(p, 3 * PAGE, 4 * PAGE, 0), -ENOMEM);
	long q = mremap(p, 3 * PAGE, 4 * PAGE, MREMAP_MAYMOVE);
	UT_EXPECT(!is_err(q) && q != l(p));
	char *n = (char *)q;
	UT_EQ(n[0], 's');
	UT_EQ(n[2 * PAGE], 'g');
	/* The moved pages stayed resident: their entries moved, nothing faulted them back. */
	UT_EQ(residency(n, 4), 1010);
	UT_EQ(residency(p, 1), -ENOMEM);
	UT_EXPECT(!accessible(p));
	vx_munmap(n, 4 * PAGE);
	vx_munmap(block, PAGE);
}

UTEST(mremap_fixed_moves_to_the_address_and_refuses_overlaps)
{
	char *p = anon(2 * PAGE);
	p[PAGE] = 'f';
	char *dst = free_range(4 * PAGE);
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"unknown flag", mremap(p, PAGE, PAGE, 4), -EINVAL},
		{"fixed without maymove", mremap(p, PAGE, PAGE, MREMAP_FIXED, dst), -EINVAL},
		{"unaligned address", mremap(p + 1, PAGE, PAGE, 0), -EINVAL},
		{"new length 0", mremap(p, PAGE, 0, 0), -EINVAL},
		{"unaligned new address", mremap(p, PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, dst + 1), -EINVAL},
		{"new range overlapping from below", mremap(p, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, p - PAGE),
		 -EINVAL},
		{"new range overlapping from above", mremap(p, 2 * PAGE, 2 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, p + PAGE),
		 -EINVAL},
		{"new range in kernel space", mremap(p, PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, (void *)0x7fff8000),
		 -EINVAL},
		{"old range not mapped", mremap(dst, PAGE, 2 * PAGE, MREMAP_MAYMOVE), -EFAULT},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	UT_EQ(mremap(p, 2 * PAGE, 3 * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, dst), l(dst));
	UT_EQ(dst[PAGE], 'f');
	UT_EQ(dst[2 * PAGE], 0);
	UT_EXPECT(!accessible(p));
	vx_munmap(dst, 3 * PAGE);
}

UTEST(msync_flags_holes_and_write_back)
{
	long fd = page_file(2);
	char *s = (char *)vx_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
	UT_EXPECT(!is_err(s));
	char *a = anon(PAGE);
	UT_EQ(vx_munmap(s + PAGE, PAGE), 0); /* page 0 and page 2's slot mapped, a hole between */
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"async and sync", msync(s, PAGE, MS_ASYNC | MS_SYNC), -EINVAL},
		{"unknown flag", msync(s, PAGE, 8), -EINVAL},
		{"unaligned", msync(s + 1, PAGE, MS_SYNC), -EINVAL},
		{"empty", msync(s, 0, MS_SYNC), 0},
		{"anonymous memory", msync(a, PAGE, MS_SYNC), 0},
		{"asynchronous", msync(s, PAGE, MS_ASYNC), 0},
		{"wrapping end", msync(s, 0xfffff000, MS_SYNC), -ENOMEM},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	s[10] = 'W';
	UT_EQ(msync(s, PAGE, MS_SYNC), 0);
	char got = 0;
	UT_EQ(vx_pread((int)fd, &got, 1, 10), 1);
	UT_EQ(got, 'W');
	UT_EQ(msync(s, 2 * PAGE, MS_SYNC), -ENOMEM);
	UT_EQ(msync(s, 2 * PAGE, MS_SYNC | MS_INVALIDATE), -ENOMEM);
	UT_EQ(mlock(a, PAGE), 0);
	UT_EQ(msync(a, PAGE, MS_INVALIDATE), -EBUSY);
	UT_EQ(msync(a, PAGE, MS_SYNC), 0);
	vx_munmap(a, PAGE);
	vx_munmap(s, PAGE);
	vx_munmap(s + 2 * PAGE, PAGE);
	vx_close((int)fd);
}

namespace {

/* Runs in a child without privileges: the lock limit decides alone. */
int unprivileged_locking(void *)
{
	if (set_memlock(0) || call(__NR_setuid, 1000))
		return 1;
	char *p = anon(4 * PAGE);
	if (mlock(p, PAGE) != -EPERM)
		return 2;
	if (mlockall(MCL_CURRENT) != -EPERM)
		return 3;
	if (set_memlock(2))
		return 4;
	if (mlock(p, 3 * PAGE) != -ENOMEM)
		return 5;
	/* Nothing was locked by the refused call: invalidation is still allowed. */
	if (msync(p, 3 * PAGE, MS_INVALIDATE))
		return 6;
	if (mlock(p + 1, PAGE + 1) != 0) /* rounded out to two pages */
		return 7;
	if (msync(p, PAGE, MS_INVALIDATE) != -EBUSY || msync(p + PAGE, PAGE, MS_INVALIDATE) != -EBUSY)
		return 8;
	/* Within the limit: the counted pages block a third. */
	if (mlock(p + 2 * PAGE, PAGE) != -ENOMEM)
		return 9;
	if (munlock(p, 2 * PAGE) || mlock(p + 2 * PAGE, 2 * PAGE))
		return 10;
	if (mlockall(MCL_CURRENT) != -ENOMEM)
		return 11;
	return 0;
}

/* With the lock capability, a limit of 0 does not stop locking. */
int privileged_locking(void *)
{
	if (set_memlock(0))
		return 1;
	char *p = anon(2 * PAGE);
	if (mlock(p, 2 * PAGE))
		return 2;
	if (munlock(p, 2 * PAGE))
		return 3;
	return 0;
}

/* mlockall of future mappings leaves the present ones alone and locks new ones. */
int future_locking(void *)
{
	char *old = anon(PAGE);
	if (mlockall(MCL_FUTURE))
		return 1;
	if (msync(old, PAGE, MS_INVALIDATE))
		return 2;
	char *p = anon(2 * PAGE);
	if (msync(p, PAGE, MS_INVALIDATE) != -EBUSY)
		return 3;
	if (madvise(p, PAGE, MADV_DONTNEED) != -EINVAL)
		return 4;
	if (munlockall())
		return 5;
	if (msync(p, PAGE, MS_INVALIDATE))
		return 6;
	char *q = anon(PAGE);
	if (msync(q, PAGE, MS_INVALIDATE))
		return 7;
	if (mlockall(MCL_CURRENT))
		return 8;
	if (msync(old, PAGE, MS_INVALIDATE) != -EBUSY || msync(q, PAGE, MS_INVALIDATE) != -EBUSY)
		return 9;
	return 0;
}

int child_code(int (*fn)(void *))
{
	int status = ut_in_child(fn, nullptr, 10000);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

UTEST(mlock_limit_capability_and_future_mappings)
{
	UT_EQ(child_code(unprivileged_locking), 0);
	UT_EQ(child_code(privileged_locking), 0);
	UT_EQ(child_code(future_locking), 0);
	UT_EQ(mlockall(0), -EINVAL);
	UT_EQ(mlockall(MCL_CURRENT | 4), -EINVAL);
}

UTEST(mlock_over_a_hole_or_past_the_end_of_a_file)
{
	char *p = anon(3 * PAGE);
	vx_munmap(p + PAGE, PAGE);
	UT_EQ(mlock(p, 3 * PAGE), -ENOMEM);
	/* The mapping before the hole was locked. */
	UT_EQ(msync(p, PAGE, MS_INVALIDATE), -EBUSY);
	UT_EQ(msync(p + 2 * PAGE, PAGE, MS_INVALIDATE), 0);
	UT_EQ(munlock(p, 3 * PAGE), -ENOMEM);
	UT_EQ(msync(p, PAGE, MS_INVALIDATE), 0);
	vx_munmap(p, 3 * PAGE);

	/* A file mapping reaching beyond the file: locked, but the population fails. */
	long fd = page_file(1);
	char *f = (char *)vx_mmap(nullptr, 2 * PAGE, PROT_READ, MAP_SHARED, (int)fd, 0);
	UT_EXPECT(!is_err(f));
	UT_EQ(mlock(f, 2 * PAGE), -ENOMEM);
	UT_EQ(msync(f + PAGE, PAGE, MS_INVALIDATE), -EBUSY);
	UT_EQ(f[0], 'a');
	UT_EQ(munlock(f, 2 * PAGE), 0);
	vx_munmap(f, 2 * PAGE);
	vx_close((int)fd);
}

UTEST(mincore_reports_resident_pages_and_stops_at_holes)
{
	char *p = anon(4 * PAGE);
	unsigned char vec[4] = {9, 9, 9, 9};
	p[PAGE] = 1;
	UT_EQ(residency(p, 4), 100);
	vx_munmap(p + 2 * PAGE, PAGE);
	UT_EQ(mincore(p, 4 * PAGE, vec), -ENOMEM);
	/* The bytes before the hole were stored, the rest not touched. */
	UT_EQ(vec[0], 0);
	UT_EQ(vec[1], 1);
	UT_EQ(vec[2], 9);
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"unaligned start", mincore(p + 1, PAGE, vec), -EINVAL},
		{"range beyond user space", mincore((void *)0x7ffff000, 2 * PAGE, vec), -ENOMEM},
		{"vector in kernel space", mincore(p, PAGE, (unsigned char *)0x80001000), -EFAULT},
		{"partial last page counts", mincore(p, PAGE + 1, vec), 0},
		{"length 0", mincore(p, 0, vec), 0},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	vx_munmap(p, 4 * PAGE);

	/* A file's cached page is resident though this process never touched it. */
	long fd = page_file(2);
	char *f = (char *)vx_mmap(nullptr, 3 * PAGE, PROT_READ, MAP_PRIVATE, (int)fd, 0);
	UT_EXPECT(!is_err(f));
	UT_EQ(residency(f, 3), 110);
	vx_munmap(f, 3 * PAGE);
	vx_close((int)fd);
}

UTEST(madvise_values_and_ranges)
{
	char *p = anon_with_room(3 * PAGE);
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"advice 5", madvise(p, PAGE, 5), -EINVAL},
		{"advice 12", madvise(p, PAGE, 12), -EINVAL},
		{"advice 14", madvise(p, PAGE, 14), -EINVAL},
		{"advice 18", madvise(p, PAGE, 18), -EINVAL},
		{"advice 100", madvise(p, PAGE, 100), -EINVAL},
		{"length 0", madvise(p, 0, MADV_DONTNEED), 0},
		{"unaligned", madvise(p + 1, PAGE, MADV_NORMAL), -EINVAL},
		{"wrapping length", madvise(p, 0xfffff800, MADV_NORMAL), -EINVAL},
		{"will need, anonymous", madvise(p, 3 * PAGE, MADV_WILLNEED), 0},
		{"remove, anonymous", madvise(p, PAGE, MADV_REMOVE), -EINVAL},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	/* Random then normal on the middle page splits and merges again. */
	UT_EQ(madvise(p + PAGE, PAGE, MADV_RANDOM), 0);
	UT_EXPECT(!one_mapping(p, 3 * PAGE));
	UT_EQ(madvise(p + PAGE, PAGE, MADV_NORMAL), 0);
	UT_EXPECT(one_mapping(p, 3 * PAGE));
	vx_munmap(p, 3 * PAGE);
}

UTEST(madvise_dontneed_zeroes_anonymous_pages_and_refaults_files)
{
	char *p = anon(3 * PAGE);
	for (int i = 0; i < 3; i++)
		p[i * PAGE + 7] = 'd';
	vx_munmap(p + PAGE, PAGE);
	/* Over the hole: both sides are dropped, and the hole reported. */
	UT_EQ(madvise(p, 3 * PAGE, MADV_DONTNEED), -ENOMEM);
	UT_EQ(residency(p, 1), 0);
	UT_EQ(p[7], 0);
	UT_EQ(p[2 * PAGE + 7], 0);
	UT_EQ(mlock(p, PAGE), 0);
	UT_EQ(madvise(p, PAGE, MADV_DONTNEED), -EINVAL);
	vx_munmap(p, 3 * PAGE);

	long fd = page_file(2);
	char *q = (char *)vx_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)fd, 0);
	q[PAGE] = 'X';
	UT_EQ(madvise(q, 2 * PAGE, MADV_DONTNEED), 0);
	UT_EQ(q[PAGE], 'b'); /* the private copy is gone; the file's page is back */
	UT_EQ(madvise(q, 2 * PAGE, MADV_WILLNEED), 0);
	UT_EQ(madvise(q, PAGE, MADV_REMOVE), -EACCES);
	vx_munmap(q, 2 * PAGE);
	vx_close((int)fd);
}

namespace {
char *dontfork_page;
int read_dontfork(void *)
{
	vx_siginfo_handler(SIGSEGV, on_segv, 0);
	return dontfork_page[0];
}
} // namespace

UTEST(madvise_dontfork_keeps_a_mapping_out_of_children)
{
	dontfork_page = anon(PAGE);
	dontfork_page[0] = 7;
	UT_EQ(child_code(read_dontfork), 7);
	UT_EQ(madvise(dontfork_page, PAGE, MADV_DONTFORK), 0);
	UT_EQ(child_code(read_dontfork), 100);
	UT_EQ(madvise(dontfork_page, PAGE, 11), 0);
	UT_EQ(child_code(read_dontfork), 7);
	vx_munmap(dontfork_page, PAGE);
}

namespace {

/* The value of the line "name value" (or "name: value kB") of a /proc file, or -1. */
long proc_value(const char *path, const char *name)
{
	static char buf[8192];
	long fd = vx_open(path, O_RDONLY, 0);
	if (fd < 0)
		return -1;
	long n = 0, r;
	while ((r = vx_read((int)fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0)
		n += r;
	vx_close((int)fd);
	buf[n] = 0;
	size_t len = vx_strlen(name);
	for (char *line = buf; *line;) {
		if (!vx_strncmp(line, name, len) && (line[len] == ' ' || line[len] == ':')) {
			char *p = line + len + 1;
			while (*p == ' ')
				p++;
			long v = 0;
			while (*p >= '0' && *p <= '9')
				v = v * 10 + (*p++ - '0');
			return v;
		}
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return -1;
}

/* Waits up to 3 s (three fold intervals) for a counter to reach want. */
bool settles_at(const char *path, const char *name, long want)
{
	long now = -1;
	for (int i = 0; i < 30; i++) {
		now = proc_value(path, name);
		if (now == want)
			return true;
		struct timespec nap = vx_ns_ts(100 * 1000 * 1000);
		vx_nanosleep(&nap, nullptr);
	}
	vx_printf("utest:   %s %s: %ld, expected %ld\n", path, name, now, want);
	return false;
}

} // namespace

/* Locking and unlocking pages moves the unevictable counters of /proc/vmstat and /proc/meminfo. */
UTEST(mlock_moves_the_unevictable_counters)
{
	long mlocked = proc_value("/proc/vmstat", "unevictable_pgs_mlocked");
	long munlocked = proc_value("/proc/vmstat", "unevictable_pgs_munlocked");
	long nr_mlock = proc_value("/proc/vmstat", "nr_mlock");
	long kb = proc_value("/proc/meminfo", "Mlocked");
	UT_EXPECT(mlocked >= 0 && munlocked >= 0 && nr_mlock >= 0 && kb >= 0);
	UT_EXPECT(settles_at("/proc/vmstat", "nr_mlock", nr_mlock));

	char *p = anon(8 * PAGE);
	for (int i = 0; i < 8; i++)
		p[i * PAGE] = 1;
	UT_EQ(mlock(p, 8 * PAGE), 0);
	UT_EQ(proc_value("/proc/vmstat", "unevictable_pgs_mlocked") - mlocked, 8L);
	/* The zone counters reach the global ones within a fold interval. */
	UT_EXPECT(settles_at("/proc/vmstat", "nr_mlock", nr_mlock + 8));
	UT_EXPECT(settles_at("/proc/meminfo", "Mlocked", kb + 32));

	UT_EQ(munlock(p, 8 * PAGE), 0);
	UT_EQ(proc_value("/proc/vmstat", "unevictable_pgs_munlocked") - munlocked, 8L);
	UT_EXPECT(settles_at("/proc/vmstat", "nr_mlock", nr_mlock));
	UT_EXPECT(settles_at("/proc/meminfo", "Mlocked", kb));
	vx_munmap(p, 8 * PAGE);
}

/* The memory counters' other files: their first lines and vmstat's length. */
UTEST(vmstat_buddyinfo_zoneinfo_and_pagetypeinfo_layouts)
{
	static char buf[16384];
	struct {
		const char *path, *start;
	} rows[] = {
		{"/proc/vmstat", "nr_free_pages "},
		{"/proc/buddyinfo", "Node 0, zone   Normal "},
		{"/proc/zoneinfo", "Node 0, zone   Normal\n  pages free     "},
		{"/proc/pagetypeinfo", "Page block order: 10\nPages per block:  1024\n\n"
				       "Free pages count per migrate type at order       0      1 "},
	};
	for (auto &r : rows) {
		long fd = vx_open(r.path, O_RDONLY, 0);
		UT_EXPECT(fd >= 0);
		long n = 0, got;
		while ((got = vx_read((int)fd, buf + n, sizeof(buf) - 1 - (size_t)n)) > 0)
			n += got;
		vx_close((int)fd);
		buf[n] = 0;
		UT_EQ_ROW(r.path, vx_strncmp(buf, r.start, vx_strlen(r.start)), 0);
		if (r.path[6] == 'v') {
			int lines = 0;
			for (long i = 0; i < n; i++)
				lines += buf[i] == '\n';
			UT_EQ(lines, 74);
		}
	}
}

/* A file on a no-exec mount maps without execute rights, and cannot gain them later. */
UTEST(a_no_exec_mount_refuses_executable_mappings)
{
	const char dir[] = "/tmp/utest-noexec", file[] = "/tmp/utest-noexec/f";
	vx_syscall(__NR_mkdir, (long)dir, 0755, 0, 0, 0, 0);
	UT_EQ(vx_syscall(__NR_mount, (long)"none", (long)dir, (long)"ramfs", 0x8 /* MS_NOEXEC */, 0, 0), 0);
	long fd = vx_open(file, O_RDWR | O_CREAT, 0700);
	UT_EXPECT(fd >= 0);
	static char page[PAGE];
	UT_EQ(vx_write((int)fd, page, PAGE), (long)PAGE);
	UT_EQ((long)vx_mmap(nullptr, PAGE, PROT_READ | PROT_EXEC, MAP_PRIVATE, (int)fd, 0), -EPERM);
	UT_EQ((long)vx_mmap(nullptr, PAGE, PROT_READ | PROT_EXEC, MAP_SHARED, (int)fd, 0), -EPERM);
	char *p = (char *)vx_mmap(nullptr, PAGE, PROT_READ, MAP_PRIVATE, (int)fd, 0);
	UT_EXPECT(!is_err(p));
	if (!is_err(p)) {
		UT_EQ(vx_mprotect(p, PAGE, PROT_READ | PROT_EXEC), -EACCES);
		UT_EQ(vx_mprotect(p, PAGE, PROT_READ | PROT_WRITE), 0);
		vx_munmap(p, PAGE);
	}
	vx_close((int)fd);
	vx_unlink(file);
	UT_EQ(vx_syscall(__NR_umount, (long)dir, 0, 0, 0, 0, 0), 0);
	vx_syscall(__NR_rmdir, (long)dir, 0, 0, 0, 0, 0);
}

int main(int argc, char **argv, char **)
{
	return utest_run("mmcalls", argc, argv);
}
