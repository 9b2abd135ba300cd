/*
 * The read, write and seek calls through their system-call entries, with
 * user buffers mapped by the test: position handling of plain and
 * positioned calls and the o32 order of their 64-bit positions, mode and
 * descriptor checks, the transfer and vector limits, vectors that meet an
 * unmapped page in the middle, and the seek rules.
 */
#include "test_file.h"

#include <vexor/spinlock.h>
#include <asm/ktest_user_window.h>

using namespace testfile;

namespace {

memfile mf;

/* The user's side of the plain tests: a buffer and an I/O vector of 1025 elements, over three pages. */
struct user_area {
	char buf[512];
	struct iovec vec[UIO_MAXIOV + 2];
};
constexpr unsigned long UAREA = 0x2b000000;
constexpr unsigned long UAREA_PAGES = 4;
static_assert(sizeof(user_area) <= UAREA_PAGES * 4096);
constinit user_area ua __aligned(4096) = {};

struct user_window : ktest_user_pages {
	user_window() : ktest_user_pages(UAREA, &ua, UAREA_PAGES) {}
};

unsigned long uaddr(const void *p)
{
	return UAREA + (unsigned long)(static_cast<const char *>(p) - reinterpret_cast<const char *>(&ua));
}

iovec uvec(unsigned long addr, size_t len) { return { user_ptr<>(addr), len }; }

loff_t position(unsigned int fd)
{
	loff_t res = -1;
	struct fd f = fdget(fd);
	if (f.file)
		res = f.file->f_pos;
	fdput(f);
	return res;
}

} // namespace

/*
 * read and write move the file position; pread64 and pwrite64 transfer at
 * their own position and leave it where it was; readv and writev gather
 * and scatter in element order.
 */
KTEST(read_write, plain_and_positioned_transfers, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	user_window w;
	const int fd = mf_open_fd(&mf, &mf_iter_ops);
	KT_ASSERT(t, fd == 0);

	memcpy(ua.buf, "hello world", 11);
	KT_EXPECT_EQ(t, sys_write(0, uaddr(ua.buf), 11), 11L);
	KT_EXPECT_EQ(t, position(0), 11LL);
	KT_EXPECT(t, memcmp(mf.data, "hello world", 11) == 0);

	memset(ua.buf, 0, sizeof(ua.buf));
	KT_EXPECT_EQ(t, sys_pread64(0, uaddr(ua.buf), 5, 0, 6, 0), 5L);
	KT_EXPECT(t, memcmp(ua.buf, "world", 5) == 0);
	KT_EXPECT_EQ(t, position(0), 11LL);
	memcpy(ua.buf, "W", 1);
	KT_EXPECT_EQ(t, sys_pwrite64(0, uaddr(ua.buf), 1, 0, 6, 0), 1L);
	KT_EXPECT_EQ(t, position(0), 11LL);
	KT_EXPECT(t, memcmp(mf.data, "hello World", 11) == 0);

	KT_EXPECT_EQ(t, sys_lseek(0, 0, SEEK_SET), 0L);
	memset(ua.buf, 0, sizeof(ua.buf));
	ua.vec[0] = uvec(uaddr(ua.buf + 100), 6);
	ua.vec[1] = uvec(uaddr(ua.buf + 10), 0);
	ua.vec[2] = uvec(uaddr(ua.buf), 5);
	KT_EXPECT_EQ(t, sys_readv(0, uaddr(ua.vec), 3), 11L);
	KT_EXPECT(t, memcmp(ua.buf + 100, "hello ", 6) == 0);
	KT_EXPECT(t, memcmp(ua.buf, "World", 5) == 0);
	KT_EXPECT_EQ(t, position(0), 11LL);
	KT_EXPECT_EQ(t, sys_writev(0, uaddr(ua.vec), 3), 11L);
	KT_EXPECT(t, memcmp(mf.data, "hello Worldhello World", 22) == 0);
	KT_EXPECT_EQ(t, sys_preadv(0, uaddr(ua.vec), 1, 6, 0), 6L);
	KT_EXPECT(t, memcmp(ua.buf + 100, "Worldh", 6) == 0);
	KT_EXPECT_EQ(t, position(0), 22LL);
	/* A read at the end moves nothing and is no error. */
	KT_EXPECT_EQ(t, sys_pread64(0, uaddr(ua.buf), 5, 0, (unsigned long)DATA, 0), 0L);
}

/*
 * The 64-bit positions of the o32 calls: pread64 and pwrite64 after a
 * padding word, low word first; preadv and pwritev low word, then high
 * word.  A negative position is refused before the descriptor is looked
 * at; a file without positioned I/O gives ESPIPE.
 */
KTEST(read_write, positioned_calls_take_the_o32_position_order, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	user_window w;
	KT_ASSERT(t, mf_open_fd(&mf, &mf_record_ops) == 0);
	KT_ASSERT(t, mf_open_fd(&mf, &mf_record_ops, FM_READ | FM_WRITE) == 1);
	ua.vec[0] = uvec(uaddr(ua.buf), 7);

	static const struct {
		int call;	/* 0 pread64, 1 pwrite64, 2 preadv, 3 pwritev */
		unsigned int fd;
		unsigned long lo, hi;
		long result;
	} cases[] = {
		{ 0, 0, 6, 1, 7 },
		{ 1, 0, 0xfffffff0, 2, 7 },
		{ 2, 0, 6, 1, 7 },
		{ 3, 0, 0x10, 0x7fffffff, 7 },
		{ 0, 9, 0, 0x80000000, -EINVAL },	/* negative beats a bad descriptor */
		{ 2, 9, 0, 0x80000000, -EINVAL },
		{ 1, 9, 0, 0, -EBADF },
		{ 3, 9, 0, 0, -EBADF },
		{ 0, 1, 0, 0, -ESPIPE },		/* an unseekable file */
		{ 1, 1, 0, 0, -ESPIPE },
		{ 2, 1, 0, 0, -ESPIPE },
		{ 3, 1, 0, 0, -ESPIPE },
	};
	for (const auto &c : cases) {
		mf.last_pos = -1;
		long r = -1;
		switch (c.call) {
		case 0: r = sys_pread64(c.fd, uaddr(ua.buf), 7, 0xdeadbeef, c.lo, c.hi); break;
		case 1: r = sys_pwrite64(c.fd, uaddr(ua.buf), 7, 0xdeadbeef, c.lo, c.hi); break;
		case 2: r = sys_preadv(c.fd, uaddr(ua.vec), 1, c.lo, c.hi); break;
		case 3: r = sys_pwritev(c.fd, uaddr(ua.vec), 1, c.lo, c.hi); break;
		}
		KT_EXPECT_EQ(t, r, c.result);
		if (c.result > 0)
			KT_EXPECT_EQ(t, mf.last_pos, (loff_t)(((u64)c.hi << 32) | c.lo));
	}
	KT_EXPECT_EQ(t, position(0), 0LL);
}

/* Reads and writes check the open mode first, then the table, then the buffer. */
KTEST(read_write, mode_table_and_buffer_checks, KTEST_STAGE_LATE)
{
	static const file_operations no_io = { .llseek = no_llseek };
	own_table tbl;
	mf_init(&mf);
	user_window w;
	KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops, FM_READ) == 0);
	KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops, FM_WRITE) == 1);
	KT_ASSERT(t, mf_open_fd(&mf, &no_io, FM_READ | FM_WRITE) == 2);
	KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops, FM_READ | FM_WRITE | FM_PATH) == 3);
	const unsigned long buf = uaddr(ua.buf);
	static const struct {
		bool write;
		unsigned int fd;
		unsigned long buf;
		long result;
	} cases[] = {
		{ true, 0, buf, -EBADF },
		{ false, 1, buf, -EBADF },
		{ false, 2, buf, -EINVAL },
		{ true, 2, buf, -EINVAL },
		{ false, 3, buf, -EBADF },		/* a path-only file is not found */
		{ false, 7, buf, -EBADF },
		{ false, 0, 0x7ffffff0, -EFAULT },	/* runs past the user bound */
		{ true, 1, 0x80001000, -EFAULT },	/* a kernel address */
		{ false, 0, buf, 32 },
		{ true, 1, buf, 32 },
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(t, c.write ? sys_write(c.fd, c.buf, 32) : sys_read(c.fd, c.buf, 32), c.result);
	KT_EXPECT_EQ(t, sys_readv(1, uaddr(ua.vec), 0), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_writev(2, uaddr(ua.vec), 0), (long)-EINVAL);
}

/*
 * rw_verify_area: a count negative as an int is EINVAL, a negative
 * position is EINVAL unless the file allows unsigned offsets (and then
 * EOVERFLOW if the range would wrap past 0), a range past the largest
 * position likewise, and the count is cut to MAX_RW_COUNT.
 */
KTEST(read_write, verify_area_limits, KTEST_STAGE_LATE)
{
	mf_init(&mf);
	struct file *f = mf_open(&mf, &mf_record_ops);
	KT_ASSERT(t, !IS_ERR(f));
	static const struct {
		fmode_t extra;
		loff_t pos;
		size_t count;
		int result;
	} cases[] = {
		{ 0, 0, 0x80000000u, -EINVAL },
		{ 0, 0, 0xffffffffu, -EINVAL },
		{ 0, 0, 0x7ffff001u, (int)MAX_RW_COUNT },
		{ 0, 100, 0x7fffffffu, (int)MAX_RW_COUNT },
		{ 0, -1, 1, -EINVAL },
		{ FM_UNSIGNED_OFFSET, -10, 9, 9 },
		{ FM_UNSIGNED_OFFSET, -10, 10, -EOVERFLOW },
		{ 0, 0x7fffffffffffff00LL, 0xff, 0xff },
		{ 0, 0x7fffffffffffff00LL, 0x100, -EINVAL },
		{ FM_UNSIGNED_OFFSET, 0x7fffffffffffff00LL, 0x100, 0x100 },
	};
	for (const auto &c : cases) {
		f->f_mode = file_can_rw_mode(SEEKABLE, &mf_record_ops) | c.extra;
		KT_EXPECT_EQ(t, rw_verify_area(READ, f, &c.pos, c.count), c.result);
	}
	put_filp(f);
}

/*
 * Whole calls at the limits: a read of 0x7ffff001 bytes asks the file for
 * 0x7ffff000; readv of 0 elements transfers nothing and does not call the
 * file, of 1025 elements is EINVAL, of an element of 0x80000000 bytes is
 * EINVAL; a vector whose lengths sum past the limit is cut at the element
 * where it is reached.
 */
KTEST(read_write, transfer_and_vector_limits, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	user_window w;
	KT_ASSERT(t, mf_open_fd(&mf, &mf_record_ops) == 0);

	/* The recording file moves nothing, so the range only has to pass the address check. */
	KT_EXPECT_EQ(t, sys_read(0, 0, 0x7ffff001), (long)MAX_RW_COUNT);
	KT_EXPECT_EQ(t, mf.last_count, MAX_RW_COUNT);
	KT_EXPECT_EQ(t, sys_pread64(0, 0x1000, 0x7ffff000, 0, 0, 0), (long)MAX_RW_COUNT);
	/* Negative as an int; a user task's address limit would refuse the range first (EFAULT). */
	KT_EXPECT_EQ(t, sys_read(0, 0, 0x80000000), (long)-EINVAL);

	mf.calls = 0;
	KT_EXPECT_EQ(t, sys_readv(0, uaddr(ua.vec), 0), 0L);
	KT_EXPECT_EQ(t, mf.calls, 0u);
	for (int i = 0; i < UIO_MAXIOV + 1; i++)
		ua.vec[i] = uvec(uaddr(ua.buf), 1);
	KT_EXPECT_EQ(t, sys_readv(0, uaddr(ua.vec), UIO_MAXIOV + 1), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_writev(0, uaddr(ua.vec), UIO_MAXIOV), (long)UIO_MAXIOV);
	KT_EXPECT_EQ(t, mf.last_count, (size_t)UIO_MAXIOV);
	ua.vec[0] = uvec(0, 0x80000000);
	KT_EXPECT_EQ(t, sys_readv(0, uaddr(ua.vec), 1), (long)-EINVAL);

	ua.vec[0] = uvec(0, 0x7fff0000);
	ua.vec[1] = uvec(0, 0x10000);
	ua.vec[2] = uvec(0, 0x100);
	mf.calls = 0;
	KT_EXPECT_EQ(t, sys_readv(0, uaddr(ua.vec), 3), (long)MAX_RW_COUNT);
	KT_EXPECT_EQ(t, mf.last_count, MAX_RW_COUNT);
	KT_EXPECT_EQ(t, mf.calls, 1u);
}

namespace {

constexpr unsigned long UPAGE = 0x10000000;	/* mapped user page */
constexpr unsigned long UHOLE = UPAGE + 4096;	/* the unmapped one after it */
u8 user_page[4096] __aligned(4096);

/*
 * The other CPU is held while the window lives: the two CPUs are threads
 * of one core, and the other one's TLB writes meanwhile can take the
 * window's wired entries away (a copy then spins in the fault vectors).
 */
struct cpu_hold {
	/* The window is this CPU's: the test stays on it, and the other one is held. */
	ktest_pinned pin;
	bool held;
	cpu_hold() : held(cpu_online(pin.cpu ^ 1) && ktest_hold_cpu(pin.cpu ^ 1)) {}
	~cpu_hold()
	{
		if (held)
			(void)ktest_release_cpu();
	}
};

struct fault_fixture : cpu_hold, ktest_fault_window {
	fault_fixture() : ktest_fault_window(UPAGE, user_page, 1) { set_limit(USER_ADDR_LIMIT); }
};

/* The vector lives in the mapped page too, past the data. */
constexpr unsigned long VEC = UPAGE + 3072;
iovec *vec_k() { return reinterpret_cast<iovec *>(user_page + (VEC - UPAGE)); }

} // namespace

/*
 * Vectors that run into the unmapped page in the middle: through the
 * iterator slot and through the plain slot segment by segment, a write
 * stops at the fault with the bytes before it written and counted, a
 * read with at most those, and the position moves by exactly what was
 * reported.  A transfer that faults before its first byte is EFAULT and
 * leaves the position alone.
 */
KTEST(read_write, vectors_stop_at_a_fault_in_the_middle, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops) == 0);
	KT_ASSERT(t, mf_open_fd(&mf, &mf_plain_ops) == 1);
	const iovec mid_fault[3] = { uvec(UPAGE, 100), uvec(UHOLE - 50, 100), uvec(UPAGE + 200, 10) };
	const iovec first_fault[2] = { uvec(UHOLE, 10), uvec(UPAGE, 10) };
	const iovec second_fault[2] = { uvec(UPAGE, 10), uvec(UHOLE, 10) };

	struct {
		long w_mid[2], r_mid[2], w_first[2], r_second[2];
		loff_t pos_after_w[2], pos_after_r[2];
		bool data_ok[2], third_untouched[2];
	} got = {};
	unsigned int faults;
	{
		fault_fixture fx;
		faults = ktest_fault_count;
		for (unsigned int fd = 0; fd < 2; fd++) {
			for (int i = 0; i < 4096 - 1024; i++)
				user_page[i] = (u8)(i * 7 + 3);
			memcpy(vec_k(), mid_fault, sizeof(mid_fault));
			got.w_mid[fd] = sys_writev(fd, VEC, 3);
			got.pos_after_w[fd] = position(fd);
			got.data_ok[fd] = memcmp(mf.data + fd * 1024, user_page, 100) == 0 &&
					  memcmp(mf.data + fd * 1024 + 100, user_page + 4096 - 50, 50) == 0;
			if (fd == 0)
				(void)sys_lseek(1, 1024, SEEK_SET);

			memset(user_page, 0, 4096 - 1024);
			(void)sys_lseek(fd, fd * 1024, SEEK_SET);
			memcpy(vec_k(), mid_fault, sizeof(mid_fault));
			got.r_mid[fd] = sys_readv(fd, VEC, 3);
			got.pos_after_r[fd] = position(fd) - fd * 1024;
			got.third_untouched[fd] = user_page[200] == 0;

			memcpy(vec_k(), first_fault, sizeof(first_fault));
			got.w_first[fd] = sys_writev(fd, VEC, 2);
			memcpy(vec_k(), second_fault, sizeof(second_fault));
			got.r_second[fd] = sys_readv(fd, VEC, 2);
		}
	}
	KT_EXPECT(t, ktest_fault_count != faults);
	KT_EXPECT_EQ(t, ktest_fault_unhandled, 0ul);
	for (unsigned int fd = 0; fd < 2; fd++) {
		KT_EXPECT_EQ(t, got.w_mid[fd], 150L);
		KT_EXPECT_EQ(t, got.pos_after_w[fd], (loff_t)(fd * 1024 + 150));
		KT_EXPECT(t, got.data_ok[fd]);
		KT_EXPECT(t, got.r_mid[fd] >= 100 && got.r_mid[fd] <= 150);
		KT_EXPECT_EQ(t, got.pos_after_r[fd], (loff_t)got.r_mid[fd]);
		KT_EXPECT(t, got.third_untouched[fd]);
		KT_EXPECT_EQ(t, got.w_first[fd], (long)-EFAULT);
		KT_EXPECT_EQ(t, got.r_second[fd], 10L);
	}
}

/*
 * Seeking a file of 3 GiB through the generic routine: the whence values,
 * a result past 0x7fffffff that lseek cannot report (EOVERFLOW, the
 * position moved) and _llseek can, the data and hole probes at and below
 * the end, the maximum size, overflow, an unseekable file, and the
 * version cleared only when the position changes.
 */
KTEST(read_write, lseek_whence_and_overflow, KTEST_STAGE_LATE)
{
	own_table tbl;
	const loff_t size = 0xC0000000LL;
	mf_init(&mf, size);
	user_window w;
	KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops) == 0);
	KT_ASSERT(t, mf_open_fd(&mf, &mf_iter_ops, FM_READ | FM_WRITE) == 1);
	loff_t *res = reinterpret_cast<loff_t *>(ua.buf);
	const unsigned long ures = uaddr(ua.buf);

	static const struct {
		bool ll;		/* _llseek, else lseek */
		long long offset;
		unsigned int whence;
		long result;		/* lseek's, or _llseek's */
		long long pos;		/* the position after */
	} cases[] = {
		{ false, 10, SEEK_SET, 10, 10 },
		{ false, 5, SEEK_CUR, 15, 15 },
		{ false, -20, SEEK_CUR, -EINVAL, 15 },
		{ false, 0, 5, -EINVAL, 15 },
		{ false, -1, SEEK_END, -EOVERFLOW, 0xBFFFFFFFLL },
		{ true, 0x80000000LL, SEEK_SET, 0, 0x80000000LL },
		{ true, -0x80000000LL, SEEK_CUR, 0, 0 },
		{ true, 0xC0000000LL, SEEK_DATA, -ENXIO, 0 },
		{ true, 0xC0000000LL, SEEK_HOLE, -ENXIO, 0 },
		{ true, 100, SEEK_DATA, 0, 100 },
		{ true, 100, SEEK_HOLE, 0, 0xC0000000LL },
		{ true, -1, SEEK_DATA, -ENXIO, 0xC0000000LL },
		{ true, 0x7fffffffffffffffLL, SEEK_END, -EINVAL, 0xC0000000LL },	/* wraps negative */
		{ true, 0, 5, -EINVAL, 0xC0000000LL },
		{ false, 7, SEEK_SET, 7, 7 },
	};
	for (const auto &c : cases) {
		*res = -1;
		long r = c.ll ? sys_llseek(0, (unsigned long)((u64)c.offset >> 32), (unsigned long)c.offset, ures, c.whence)
			      : sys_lseek(0, (long)c.offset, c.whence);
		KT_EXPECT_EQ(t, r, c.result);
		KT_EXPECT_EQ(t, position(0), (loff_t)c.pos);
		if (c.ll && r == 0) {
			KT_EXPECT_EQ(t, *res, (loff_t)c.pos);
			KT_EXPECT_EQ(t, reinterpret_cast<u32 *>(ua.buf)[0], (u32)c.pos);	/* low word first */
		}
	}

	KT_EXPECT_EQ(t, sys_llseek(0, 0, 0, 0x80000000UL, SEEK_SET), (long)-EFAULT);
	KT_EXPECT_EQ(t, sys_llseek(9, 0, 0, ures, SEEK_SET), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_lseek(9, 0, SEEK_SET), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_lseek(1, 0, SEEK_SET), (long)-ESPIPE);

	mf.sb.s_maxbytes = size;
	KT_EXPECT_EQ(t, sys_llseek(0, 0, 0xC0000000UL, ures, SEEK_SET), 0L);
	KT_EXPECT_EQ(t, sys_llseek(0, 0, 0xC0000001UL, ures, SEEK_SET), (long)-EINVAL);

	/* A position query takes no lock: with the file's lock held it still answers. */
	struct file *f = fget(0);
	KT_ASSERT(t, f != nullptr);
	KT_EXPECT_EQ(t, sys_lseek(0, 42, SEEK_SET), 42L);
	spin_lock(&f->f_lock);
	const long query = sys_lseek(0, 0, SEEK_CUR);
	spin_unlock(&f->f_lock);
	KT_EXPECT_EQ(t, query, 42L);

	f->f_version = 7;
	KT_EXPECT_EQ(t, sys_lseek(0, 42, SEEK_SET), 42L);
	KT_EXPECT_EQ(t, f->f_version, 7ull);
	KT_EXPECT_EQ(t, sys_lseek(0, 3, SEEK_SET), 3L);
	KT_EXPECT_EQ(t, f->f_version, 0ull);
	fput(f);
}

/* The other seek routines file systems use: a fixed size, and the inode-locked default without a maximum. */
KTEST(read_write, fixed_size_and_default_seeks, KTEST_STAGE_LATE)
{
	mf_init(&mf, 100);
	struct file *f = mf_open(&mf, &mf_iter_ops);
	KT_ASSERT(t, !IS_ERR(f));
	static const struct {
		bool fixed;
		fmode_t extra;
		loff_t offset;
		int whence;
		loff_t result;
	} cases[] = {
		{ true, 0, -10, SEEK_END, 90 },
		{ true, 0, 10, SEEK_END, -EINVAL },
		{ true, 0, 5, SEEK_CUR, 95 },
		{ true, 0, 0, SEEK_DATA, -EINVAL },
		{ true, 0, 0, SEEK_HOLE, -EINVAL },
		{ false, 0, 10, SEEK_END, 110 },
		{ false, 0, -5, SEEK_CUR, 105 },
		{ false, 0, -200, SEEK_CUR, -EINVAL },
		{ false, FM_UNSIGNED_OFFSET, -200, SEEK_CUR, -95 },
		{ false, 0, 100, SEEK_DATA, -ENXIO },
		{ false, 0, 50, SEEK_HOLE, 100 },
		{ false, 0, 0, SEEK_CUR, 100 },
	};
	for (const auto &c : cases) {
		f->f_mode = file_can_rw_mode(SEEKABLE, &mf_iter_ops) | c.extra;
		loff_t r = c.fixed ? fixed_size_llseek(f, c.offset, c.whence, 100) : default_llseek(f, c.offset, c.whence);
		KT_EXPECT_EQ(t, r, c.result);
		if (c.result >= 0 || c.result < -4095)
			KT_EXPECT_EQ(t, f->f_pos, c.result);
	}
	KT_EXPECT_EQ(t, noop_llseek(f, 5, SEEK_SET), f->f_pos);
	KT_EXPECT_EQ(t, no_llseek(f, 5, SEEK_SET), (loff_t)-ESPIPE);
	put_filp(f);
}
