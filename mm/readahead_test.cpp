/*
 * Tests of readahead and access advice over a RAM-backed file: the
 * on-demand window table (the first window, sequential growth at the
 * marker, large first reads, a read right after the last one, context
 * windows from cached history, random reads, interleaved streams, the end
 * of the file, a marked page under writeback, random-access files), and
 * the readahead and fadvise calls with their errors.
 */
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/ktest.h>
#include <vexor/pagemap.h>
#include <vexor/writeback.h>

#include "../fs/test_file.h"
#include "ramfile_ktest.h"

using namespace ramfile;

namespace {

/* The range of indexes the reads since first asked for, if they were contiguous, ascending and each once. */
bool reads_were(ram_file *rf, int first, pgoff_t lo, pgoff_t hi)
{
	int n = atomic_read(&rf->reads) - first;
	if (n != static_cast<int>(hi - lo))
		return false;
	for (int i = 0; i < n; i++)
		if (rf->log[first + i] != lo + static_cast<pgoff_t>(i))
			return false;
	return true;
}

bool marked(ram_file *rf, long index)
{
	if (index < 0)
		return true;
	struct page *page = find_get_page(&rf->inode.i_data, static_cast<pgoff_t>(index));
	bool m = page && PageReadahead(page);
	if (page)
		put_page(page);
	return m;
}

enum op { SYNC, ASYNC };

} // namespace

/*
 * The window table, with a maximum window of 32 pages.  Each row sets up
 * the cache and the file's state, makes one readahead call, and checks
 * the state after it, which pages were read and where the marker went.
 */
KTEST(readahead, windows_follow_the_access_pattern, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		pgoff_t file_pages;
		pgoff_t cached_lo, cached_hi;	/* cached before the call */
		long marker_before;		/* a marker on this cached page (-1: none) */
		loff_t prev_pos;
		unsigned long start, size, async_size;	/* the state before */
		op kind;
		pgoff_t index;
		unsigned long req;
		bool random_file;
		unsigned long e_start, e_size, e_async;
		pgoff_t read_lo, read_hi;
		long e_marker;			/* the page that carries the marker afterwards (-1: none checked) */
		unsigned int ra_pages = 32;	/* the maximum window */
	} rows[] = {
		{ "first read", 4096, 0, 0, -1, -1, 0, 0, 0, SYNC, 0, 1, false, 0, 4, 3, 0, 4, 1 },
		{ "marker hit", 4096, 0, 4, 1, -1, 0, 4, 3, ASYNC, 1, 1, false, 4, 8, 8, 4, 12, 4 },
		/* Missed the marker: the reader is at the new window's start, so the one after it comes too. */
		{ "end of window", 4096, 4, 12, -1, 11 * 4096, 4, 8, 8, SYNC, 12, 1, false, 12, 48, 32, 12, 60, 28 },
		{ "large first read", 4096, 0, 0, -1, -1, 0, 0, 0, SYNC, 0, 64, false, 0, 64, 32, 0, 64, 32 },
		{ "right after", 4096, 0, 0, -1, 99 * 4096 + 100, 0, 0, 0, SYNC, 100, 1, false, 100, 4, 3, 100, 104, 101 },
		{ "context", 4096, 990, 1000, -1, 5000LL * 4096, 7, 4, 4, SYNC, 1000, 4, false, 1000, 14, 1, 1000, 1014,
		  1013 },
		{ "history from the start", 4096, 0, 10, -1, 5000LL * 4096, 7, 4, 4, SYNC, 10, 4, false, 10, 24, 1, 10, 34,
		  33 },
		{ "random", 4096, 0, 0, -1, 5000LL * 4096, 7, 4, 4, SYNC, 1000, 4, false, 7, 4, 4, 1000, 1004, -1 },
		{ "random-access file", 4096, 990, 1000, -1, 5000LL * 4096, 7, 4, 4, SYNC, 1000, 4, true, 7, 4, 4, 1000,
		  1004, -1 },
		{ "interleaved marker", 4096, 200, 216, 200, 5000LL * 4096, 7, 4, 4, ASYNC, 200, 1, false, 216, 32, 32, 216,
		  248, 216 },
		{ "end of file", 10, 0, 0, -1, 7 * 4096, 0, 0, 0, SYNC, 8, 1, false, 8, 4, 3, 8, 10, 9 },
		/* With the ceiling of 512 pages a small window grows fourfold. */
		{ "marker hit, large maximum", 4096, 0, 4, 1, -1, 0, 4, 3, ASYNC, 1, 1, false, 4, 16, 16, 4, 20, 4, 512 },
		{ "first read, large maximum", 4096, 0, 0, -1, -1, 0, 0, 0, SYNC, 0, 3, false, 0, 16, 13, 0, 16, 3, 512 },
	};
	for (const auto &row : rows) {
		ram_file *rf = rf_create(static_cast<loff_t>(row.file_pages) * 4096);
		KT_ASSERT(t, rf);
		KT_ASSERT(t, rf_cache_range(rf, row.cached_lo, row.cached_hi));
		struct page *hit = nullptr;
		if (row.marker_before >= 0) {
			hit = find_get_page(&rf->inode.i_data, static_cast<pgoff_t>(row.marker_before));
			KT_ASSERT(t, hit);
			SetPageReadahead(hit);
		}
		struct file_ra_state *ra = &rf->file.f_ra;
		KT_EXPECT_EQ(t, ra->ra_pages, 32u);
		ra->ra_pages = row.ra_pages;
		ra->prev_pos = row.prev_pos;
		ra->start = row.start;
		ra->size = static_cast<unsigned int>(row.size);
		ra->async_size = static_cast<unsigned int>(row.async_size);
		if (row.random_file)
			rf->file.f_mode |= FM_RANDOM;
		struct address_space *mapping = &rf->inode.i_data;
		if (row.kind == SYNC)
			page_cache_sync_readahead(mapping, ra, &rf->file, row.index, row.req);
		else
			page_cache_async_readahead(mapping, ra, &rf->file, hit, row.index, row.req);
		KT_EXPECT_EQ(t, ra->start, row.e_start);
		KT_EXPECT_EQ(t, static_cast<unsigned long>(ra->size), row.e_size);
		KT_EXPECT_EQ(t, static_cast<unsigned long>(ra->async_size), row.e_async);
		KT_EXPECT(t, reads_were(rf, 0, row.read_lo, row.read_hi));
		KT_EXPECT(t, marked(rf, row.e_marker));
		/* The hit marker is used up. */
		if (hit) {
			KT_EXPECT(t, !PageReadahead(hit) || row.marker_before == row.e_marker);
			put_page(hit);
		}
		rf_destroy(rf);
	}
}

/*
 * A marked page under writeback does not start readahead and keeps its
 * bit; a file whose window is 0 reads nothing ahead; a window that would
 * cross the end of the file stops at its last page.
 */
KTEST(readahead, no_readahead_under_writeback_or_with_a_zero_window, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(64 * 4096);
	KT_ASSERT(t, rf);
	KT_ASSERT(t, rf_cache_range(rf, 0, 4));
	struct page *page = find_get_page(&rf->inode.i_data, 1);
	KT_ASSERT(t, page);
	SetPageReadahead(page);
	SetPageWriteback(page);
	struct file_ra_state *ra = &rf->file.f_ra;
	ra->start = 0;
	ra->size = 4;
	ra->async_size = 3;
	page_cache_async_readahead(&rf->inode.i_data, ra, &rf->file, page, 1, 1);
	KT_EXPECT_EQ(t, atomic_read(&rf->reads), 0);
	KT_EXPECT(t, PageReclaim(page));
	ClearPageWriteback(page);
	ClearPageReadahead(page);
	put_page(page);

	ra->ra_pages = 0;
	page_cache_sync_readahead(&rf->inode.i_data, ra, &rf->file, 10, 4);
	KT_EXPECT_EQ(t, atomic_read(&rf->reads), 0);
	/* Forced readahead ignores the window but not the end of the file. */
	KT_EXPECT_EQ(t, force_page_cache_readahead(&rf->inode.i_data, &rf->file, 60, 100), 0);
	KT_EXPECT(t, reads_were(rf, 0, 60, 64));
	rf_destroy(rf);
}

namespace {

constexpr struct file_operations rf_fops = {
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
};

/* A descriptor for a new open of rf's inode with mode; a negative error. */
int open_fd(ram_file *rf, fmode_t mode)
{
	struct file *f = get_empty_filp();
	if (IS_ERR(f))
		return static_cast<int>(PTR_ERR(f));
	f->f_inode = &rf->inode;
	f->f_mapping = &rf->inode.i_data;
	f->f_op = &rf_fops;
	f->f_mode = file_can_rw_mode(mode, &rf_fops);
	f->f_flags = O_LARGEFILE;
	file_ra_state_init(&f->f_ra, f->f_mapping);
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install(static_cast<unsigned int>(fd), f);
	return fd;
}

struct file *file_of(int fd)
{
	struct fd f = fdget(static_cast<unsigned int>(fd));
	struct file *file = f.file;
	fdput(f);
	return file;
}

long fadvise(int fd, loff_t offset, loff_t len, int advice)
{
	auto lo = [](loff_t v) { return static_cast<unsigned long>(static_cast<unsigned long long>(v)); };
	auto hi = [](loff_t v) { return static_cast<unsigned long>(static_cast<unsigned long long>(v) >> 32); };
	return sys_fadvise64_64(static_cast<unsigned int>(fd), 0, lo(offset), hi(offset), lo(len), hi(len), advice);
}

} // namespace

/*
 * The readahead call reads the pages under [offset, offset + count) (at
 * most 512) and needs a descriptor open for reading.
 */
KTEST(readahead, readahead_call_reads_the_range, KTEST_STAGE_LATE)
{
	static const struct {
		bool readable;
		loff_t offset;
		size_t count;
		long expect;
		pgoff_t lo, hi;
	} rows[] = {
		{ true, 10 * 4096 + 5, 1, 0, 10, 11 },
		{ true, 4096 - 1, 2, 0, 0, 2 },
		{ true, 0, 10 << 20, 0, 0, 512 },
		{ true, 100 * 4096, 0, 0, 0, 0 },
		{ false, 0, 4096, -EBADF, 0, 0 },
	};
	ram_file *rf = rf_create(1000 * 4096);
	KT_ASSERT(t, rf);
	{
		testfile::own_table tbl;
		for (const auto &row : rows) {
			int fd = open_fd(rf, row.readable ? FM_READ : FM_WRITE);
			KT_ASSERT(t, fd >= 0);
			truncate_inode_pages(&rf->inode.i_data, 0);
			int before = atomic_read(&rf->reads);
			const unsigned long long off = static_cast<unsigned long long>(row.offset);
			KT_EXPECT_EQ(t, sys_readahead(static_cast<unsigned int>(fd), 0, static_cast<unsigned long>(off),
						      static_cast<unsigned long>(off >> 32), row.count),
				     row.expect);
			KT_EXPECT(t, reads_were(rf, before, row.lo, row.hi));
			KT_EXPECT_EQ(t, sys_close(static_cast<unsigned int>(fd)), 0L);
		}
		KT_EXPECT_EQ(t, sys_readahead(77, 0, 0, 0, 4096), (long)-EBADF);
	}
	rf_destroy(rf);
}

/*
 * Advice: "do not need" starts write-out and drops the clean, unlocked
 * whole pages of the range (a length of 0 runs to the end of the file);
 * "will need" reads the range ahead (at most 512 pages); random access
 * makes misses read only what is asked, normal access restores the
 * window; sequential access doubles it.
 */
KTEST(readahead, fadvise_changes_the_cache_and_the_window, KTEST_STAGE_LATE)
{
	static const struct {
		loff_t offset, len;
		unsigned long left;	/* pages 0-9 still cached afterwards; 5 is dirty, 7 locked */
	} dontneed[] = {
		{ 100, 4096, 0x3ff },	/* parts of pages 0 and 1 only */
		{ 4096, 8192, 0x3f9 },	/* pages 1 and 2 */
		{ 4096 * 3, 0, 0x0a7 },	/* from page 3 to the end */
		{ 0, 0, 0x0a0 },
	};
	ram_file *rf = rf_create(1000 * 4096);
	KT_ASSERT(t, rf);
	{
		testfile::own_table tbl;
		int fd = open_fd(rf, FM_READ);
		KT_ASSERT(t, fd >= 0);
		for (const auto &row : dontneed) {
			KT_ASSERT(t, rf_cache_range(rf, 0, 10));
			struct page *dirty = find_get_page(&rf->inode.i_data, 5);
			struct page *locked = find_get_page(&rf->inode.i_data, 7);
			KT_ASSERT(t, dirty && locked);
			(void)set_page_dirty(dirty);
			lock_page(locked);
			int writeouts = atomic_read(&rf->writeouts);
			KT_EXPECT_EQ(t, fadvise(fd, row.offset, row.len, 4), 0L);
			unlock_page(locked);
			unsigned long left = 0;
			for (pgoff_t i = 0; i < 10; i++)
				if (cached(rf, i))
					left |= 1UL << i;
			KT_EXPECT_EQ(t, left, row.left);
			KT_EXPECT_EQ(t, atomic_read(&rf->writeouts), writeouts + 1);
			put_page(dirty);
			put_page(locked);
			truncate_inode_pages(&rf->inode.i_data, 0);
		}

		int before = atomic_read(&rf->reads);
		KT_EXPECT_EQ(t, fadvise(fd, 3 * 4096, 100, 3), 0L);
		KT_EXPECT(t, reads_were(rf, before, 3, 4));
		before = atomic_read(&rf->reads);
		KT_EXPECT_EQ(t, fadvise(fd, 4 * 4096, 0, 3), 0L);
		KT_EXPECT(t, reads_were(rf, before, 4, 4 + 512));
		truncate_inode_pages(&rf->inode.i_data, 0);

		struct file *f = file_of(fd);
		KT_EXPECT_EQ(t, fadvise(fd, 0, 0, 2), 0L);
		KT_EXPECT_EQ(t, f->f_ra.ra_pages, 2 * VM_READAHEAD_PAGES);
		KT_EXPECT_EQ(t, fadvise(fd, 0, 0, 1), 0L);
		KT_EXPECT(t, f->f_mode & FM_RANDOM);
		/* A random-access miss reads exactly the request. */
		loff_t pos = 200 * 4096;
		before = atomic_read(&rf->reads);
		static u8 buf[3 * 4096];
		kiter k(buf, sizeof(buf), READ);
		struct kiocb kio;
		init_sync_kiocb(&kio, f);
		kio.ki_pos = pos;
		KT_EXPECT_EQ(t, generic_file_read_iter(&kio, &k.it), static_cast<ssize_t>(sizeof(buf)));
		KT_EXPECT(t, reads_were(rf, before, 200, 203));
		KT_EXPECT_EQ(t, fadvise(fd, 0, 0, 0), 0L);
		KT_EXPECT(t, !(f->f_mode & FM_RANDOM) && f->f_ra.ra_pages == VM_READAHEAD_PAGES);
		KT_EXPECT_EQ(t, fadvise(fd, 0, 0, 5), 0L);
		KT_EXPECT_EQ(t, sys_close(static_cast<unsigned int>(fd)), 0L);
	}
	rf_destroy(rf);
}

/* Unknown advice and negative lengths are EINVAL, a FIFO is ESPIPE, a closed descriptor EBADF. */
KTEST(readahead, fadvise_refuses_bad_requests, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(4096);
	ram_file *fifo = rf_create(0);
	KT_ASSERT(t, rf && fifo);
	fifo->inode.i_mode = S_IFIFO | 0600;
	{
		testfile::own_table tbl;
		int fd = open_fd(rf, FM_READ);
		int pfd = open_fd(fifo, FM_READ);
		KT_ASSERT(t, fd >= 0 && pfd >= 0);
		static const struct {
			bool pipe;
			loff_t offset, len;
			int advice;
			long expect;
		} rows[] = {
			{ false, 0, 0, 6, -EINVAL },
			{ false, 0, 0, -1, -EINVAL },
			{ false, 0, -1, 4, -EINVAL },
			{ true, 0, 0, 0, -ESPIPE },
			{ true, 0, -1, 6, -ESPIPE },
			{ false, 0x7fffffffffffff00LL, 0x1000, 4, 0 },	/* the end overflows: to the end of the file */
		};
		for (const auto &row : rows)
			KT_EXPECT_EQ(t, fadvise(row.pipe ? pfd : fd, row.offset, row.len, row.advice), row.expect);
		KT_EXPECT_EQ(t, fadvise(99, 0, 0, 0), (long)-EBADF);
	}
	rf_destroy(fifo);
	rf_destroy(rf);
}
