/*
 * Tests of the generic read and write paths over a RAM-backed file:
 * reads across pages and at the end of the file, short reads into a user
 * buffer that meets an unmapped page, the one-access rule of repeated
 * small reads, read errors, writes that extend the file and keep the
 * bytes around them, a user source that meets an unmapped page, append
 * mode, and the size limits of the write checks with their signal.
 */
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/pagemap.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/smp.h>
#include <vexor/swap.h>
#include <asm/ktest_user_window.h>

#include "ramfile_ktest.h"

using namespace ramfile;

namespace {

u8 buf[3 * 4096 + 64];

bool holds_file_bytes(const u8 *p, loff_t pos, size_t len)
{
	for (size_t i = 0; i < len; i++)
		if (p[i] != byte_at(pos + static_cast<loff_t>(i)))
			return false;
	return true;
}

constexpr unsigned long UPAGE = 0x10000000;	/* mapped user page */
constexpr unsigned long UHOLE = UPAGE + 4096;	/* the unmapped one after it */
u8 user_page[4096] __aligned(4096);

/* The window is this CPU's; the other CPU (a thread of the same core) is held so its TLB writes keep off it. */
struct cpu_hold {
	ktest_pinned pin;
	bool held;
	cpu_hold() : held(cpu_online(pin.cpu ^ 1) && ktest_hold_cpu(pin.cpu ^ 1)) {}
	~cpu_hold()
	{
		if (held)
			(void)ktest_release_cpu();
	}
};

/*
 * The user page and the hole after it, with the fault-recording vectors:
 * a copy that reaches the hole takes its fix-up.  Interrupts are off
 * meanwhile, and preemption too, so that the paths' voluntary
 * rescheduling points do not switch away inside the window.
 */
struct no_resched {
	no_resched() { preempt_disable(); }
	~no_resched() { preempt_enable(); }
};

struct fault_fixture : cpu_hold, ktest_fault_window, no_resched {
	fault_fixture() : ktest_fault_window(UPAGE, user_page, 1) { set_limit(USER_ADDR_LIMIT); }
};

ssize_t user_read(ram_file *rf, loff_t *pos, unsigned long uaddr, size_t len)
{
	struct iovec iov = { user_ptr<>(uaddr), len };
	struct iov_iter it;
	iov_iter_init(&it, READ, &iov, 1, len);
	struct kiocb kio;
	init_sync_kiocb(&kio, &rf->file);
	kio.ki_pos = *pos;
	ssize_t r = generic_file_read_iter(&kio, &it);
	*pos = kio.ki_pos;
	return r;
}

ssize_t user_write(ram_file *rf, loff_t *pos, unsigned long uaddr, size_t len)
{
	struct iovec iov = { user_ptr<>(uaddr), len };
	struct iov_iter it;
	iov_iter_init(&it, WRITE, &iov, 1, len);
	struct kiocb kio;
	init_sync_kiocb(&kio, &rf->file);
	kio.ki_pos = *pos;
	ssize_t r = generic_file_write_iter(&kio, &it);
	*pos = kio.ki_pos;
	return r;
}

/* The task's file-size limit changed, SIGXFSZ blocked so that it stays pending, while it lives. */
struct fsize_limit {
	unsigned long saved_limit;
	sigset_t saved_blocked;
	explicit fsize_limit(unsigned long cur)
	{
		saved_limit = current->signal->rlim[1].rlim_cur;
		__atomic_store_n(&current->signal->rlim[1].rlim_cur, cur, __ATOMIC_RELAXED);
		saved_blocked = current->blocked;
		sigset_t blocked = saved_blocked;
		sigaddset(&blocked, SIGXFSZ);
		set_current_blocked(&blocked);
	}
	static bool xfsz_pending()
	{
		return sigismember(&current->pending.signal, SIGXFSZ) ||
		       sigismember(&current->signal->shared_pending.signal, SIGXFSZ);
	}
	~fsize_limit()
	{
		flush_signals(current);
		set_current_blocked(&saved_blocked);
		__atomic_store_n(&current->signal->rlim[1].rlim_cur, saved_limit, __ATOMIC_RELAXED);
	}
};

} // namespace

/*
 * Reads of a 10000-byte file: within a page, across two and three pages,
 * ending at the end of the file, and at or past it.  The bytes are the
 * file's, the position moves by the count, and each page is read from the
 * file once however many reads touch it.
 */
KTEST(filemap_rw, reads_cross_pages_and_stop_at_end_of_file, KTEST_STAGE_LATE)
{
	static const struct {
		loff_t pos;
		size_t len;
		ssize_t expect;
	} rows[] = {
		{ 10, 100, 100 },	{ 4000, 200, 200 },   { 100, 9000, 9000 },
		{ 9000, 4096, 1000 }, { 10000, 10, 0 },	     { 20000, 10, 0 },
		{ 8191, 2, 2 },	{ 0, 3 * 4096 + 64, 10000 },
	};
	ram_file *rf = rf_create(10000);
	KT_ASSERT(t, rf);
	for (const auto &row : rows) {
		loff_t pos = row.pos;
		memset(buf, 0xee, sizeof(buf));
		ssize_t r = rf_read(rf, &pos, buf, row.len);
		KT_EXPECT_EQ(t, r, row.expect);
		KT_EXPECT_EQ(t, pos, row.pos + (r > 0 ? r : 0));
		KT_EXPECT(t, r <= 0 || holds_file_bytes(buf, row.pos, static_cast<size_t>(r)));
		/* Nothing past what was read is touched. */
		KT_EXPECT_EQ(t, buf[r > 0 ? r : 0], 0xee);
	}
	/* Each page of the file was read once (a read past the end may read a page there, never one of these again). */
	unsigned int per_page[3] = {};
	for (int i = 0; i < atomic_read(&rf->reads); i++)
		if (rf->log[i] < 3)
			per_page[rf->log[i]]++;
	KT_EXPECT(t, per_page[0] == 1 && per_page[1] == 1 && per_page[2] == 1);
	rf_destroy(rf);
}

/*
 * A user buffer whose end runs into an unmapped page: the read returns the
 * bytes that fit before it (the copy's block granularity aside) and moves
 * the position by them, also when the fault comes in a later page; one that starts
 * in the unmapped page gets EFAULT and leaves the position alone.
 */
KTEST(filemap_rw, reads_stop_short_at_an_unmapped_user_page, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned long uaddr;
		size_t len;
		loff_t pos;
		ssize_t expect;
	} rows[] = {
		{ UPAGE, 4096, 0, 4096 },
		{ UPAGE + 2048, 4096, 0, 2048 },
		{ UPAGE + 100, 8000, 3000, 3996 },
		{ UHOLE, 10, 0, -EFAULT },
	};
	ram_file *rf = rf_create(20000);
	KT_ASSERT(t, rf);
	/* The pages exist before the window shuts out everything but the copy's faults. */
	loff_t warm = 0;
	KT_ASSERT(t, rf_read(rf, &warm, buf, sizeof(buf)) == static_cast<ssize_t>(sizeof(buf)));

	ssize_t got[4];
	loff_t moved[4];
	bool bytes_ok[4];
	{
		fault_fixture fx;
		for (unsigned int i = 0; i < 4; i++) {
			memset(user_page, 0, sizeof(user_page));
			loff_t pos = rows[i].pos;
			got[i] = user_read(rf, &pos, rows[i].uaddr, rows[i].len);
			moved[i] = pos - rows[i].pos;
			size_t off = rows[i].uaddr - UPAGE;
			bytes_ok[i] = got[i] <= 0 || holds_file_bytes(user_page + off, rows[i].pos, static_cast<size_t>(got[i]));
		}
	}
	for (unsigned int i = 0; i < 4; i++) {
		/* A user copy may stop up to one of its 32-byte blocks before the fault. */
		if (rows[i].expect > 0)
			KT_EXPECT(t, got[i] <= rows[i].expect && got[i] > rows[i].expect - 32);
		else
			KT_EXPECT_EQ(t, got[i], rows[i].expect);
		KT_EXPECT_EQ(t, moved[i], got[i] > 0 ? static_cast<loff_t>(got[i]) : 0);
		KT_EXPECT(t, bytes_ok[i]);
	}
	rf_destroy(rf);
}

/*
 * Two small reads at 0 and 100 of one page count as one access (the page
 * stays inactive); a read elsewhere in it is a second access and
 * activates it.
 */
KTEST(filemap_rw, repeated_small_reads_of_one_page_count_once, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(8192);
	KT_ASSERT(t, rf);
	loff_t pos = 0;
	KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, 100), 100);
	KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, 100), 100);
	lru_add_drain_all();
	struct page *page = find_get_page(&rf->inode.i_data, 0);
	KT_ASSERT(t, page);
	KT_EXPECT(t, !PageActive(page) && PageReferenced(page));
	pos = 0;
	KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, 100), 100);
	lru_add_drain_all();
	KT_EXPECT(t, PageActive(page));
	put_page(page);
	rf_destroy(rf);
}

/*
 * A page the file cannot read: the read reports EIO (or the bytes before
 * that page), quarters the file's readahead window, and leaves the page
 * cached but not up to date.
 */
KTEST(filemap_rw, read_error_reports_eio_and_quarters_the_window, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(5 * 4096);
	KT_ASSERT(t, rf);
	rf->fail_index = 1;
	const unsigned int window = rf->file.f_ra.ra_pages;
	loff_t pos = 4096;
	KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, 100), -EIO);
	KT_EXPECT_EQ(t, pos, 4096LL);
	KT_EXPECT_EQ(t, rf->file.f_ra.ra_pages, window / 4);
	pos = 4000;
	KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, 200), 96);
	KT_EXPECT(t, holds_file_bytes(buf, 4000, 96));
	struct page *page = find_get_page(&rf->inode.i_data, 1);
	KT_EXPECT(t, page && !PageUptodate(page));
	if (page)
		put_page(page);
	rf_destroy(rf);
}

/*
 * Writes at the start, across a page boundary and beyond the end with a
 * hole: the size grows to the end of the last write, written bytes are
 * the writer's, the bytes around them in a partly written page are the
 * file's old ones, and the hole reads as zeros.
 */
KTEST(filemap_rw, writes_extend_the_file_and_keep_the_bytes_around_them, KTEST_STAGE_LATE)
{
	static const struct {
		loff_t pos;
		size_t len;
		loff_t size_after;
	} rows[] = {
		{ 10, 20, 6000 },
		{ 4090, 20, 6000 },
		{ 5990, 100, 6090 },
		{ 12000, 300, 12300 },
	};
	ram_file *rf = rf_create(6000);
	KT_ASSERT(t, rf);
	static u8 src[300];
	for (const auto &row : rows) {
		for (size_t i = 0; i < row.len; i++)
			src[i] = static_cast<u8>(0x80 | (row.pos + i));
		loff_t pos = row.pos;
		KT_EXPECT_EQ(t, rf_write(rf, &pos, src, row.len), static_cast<ssize_t>(row.len));
		KT_EXPECT_EQ(t, pos, row.pos + static_cast<loff_t>(row.len));
		KT_EXPECT_EQ(t, i_size_read(&rf->inode), row.size_after);
		pos = row.pos;
		KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, row.len), static_cast<ssize_t>(row.len));
		KT_EXPECT(t, memcmp(buf, src, row.len) == 0);
	}
	/* Old bytes on both sides of the first two writes, and the hole of the last. */
	loff_t pos = 0;
	KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, 10), 10);
	KT_EXPECT(t, holds_file_bytes(buf, 0, 10));
	pos = 30;
	KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, 100), 100);
	KT_EXPECT(t, holds_file_bytes(buf, 30, 100));
	pos = 4110;
	KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, 100), 100);
	KT_EXPECT(t, holds_file_bytes(buf, 4110, 100));
	pos = 6090;
	KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, 100), 100);
	bool zeros = true;
	for (int i = 0; i < 100; i++)
		zeros = zeros && buf[i] == 0;
	KT_EXPECT(t, zeros);
	KT_EXPECT(t, atomic_read(&rf->dirtied) >= 4);
	rf_destroy(rf);
}

/* With O_APPEND every write lands at the current size, whatever the position. */
KTEST(filemap_rw, append_mode_writes_at_the_size, KTEST_STAGE_LATE)
{
	ram_file *rf = rf_create(1000);
	KT_ASSERT(t, rf);
	rf->file.f_flags |= O_APPEND;
	static const u8 a[5] = { 'a', 'b', 'c', 'd', 'e' };
	loff_t pos = 3;
	KT_EXPECT_EQ(t, rf_write(rf, &pos, a, 5), 5);
	KT_EXPECT_EQ(t, pos, 1005LL);
	pos = 0;
	KT_EXPECT_EQ(t, rf_write(rf, &pos, a, 5), 5);
	KT_EXPECT_EQ(t, pos, 1010LL);
	KT_EXPECT_EQ(t, i_size_read(&rf->inode), 1010LL);
	pos = 0;
	KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, 10), 10);
	KT_EXPECT(t, holds_file_bytes(buf, 0, 10));
	rf_destroy(rf);
}

/*
 * A user source that runs into an unmapped page: the write keeps what was
 * accepted before it (whole chunks whose source was readable) and returns
 * that count; EFAULT only when nothing went in.  The file's size follows
 * what was written.
 */
KTEST(filemap_rw, writes_stop_at_an_unmapped_user_source, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned long uaddr;
		size_t len;
		loff_t pos;
		ssize_t expect;
	} rows[] = {
		{ UPAGE, 8192, 0, 4096 },
		{ UPAGE + 2048, 4096, 2048, 2048 },
		{ UPAGE + 2048, 4096, 8192, -EFAULT },
		{ UHOLE, 10, 0, -EFAULT },
	};
	ssize_t got[4];
	loff_t size[4];
	bool bytes_ok[4];
	for (unsigned int i = 0; i < 4; i++) {
		ram_file *rf = rf_create(0);
		KT_ASSERT(t, rf);
		/* The page cache pages exist before the window: the write only finds them. */
		static u8 zeros[3 * 4096];
		loff_t warm = 0;
		KT_ASSERT(t, rf_write(rf, &warm, zeros, sizeof(zeros)) == static_cast<ssize_t>(sizeof(zeros)));
		i_size_write(&rf->inode, 0);
		for (unsigned int j = 0; j < 4096; j++)
			user_page[j] = static_cast<u8>(j * 3 + 1);
		{
			fault_fixture fx;
			loff_t pos = rows[i].pos;
			got[i] = user_write(rf, &pos, rows[i].uaddr, rows[i].len);
		}
		size[i] = i_size_read(&rf->inode);
		loff_t pos = rows[i].pos;
		size_t off = rows[i].uaddr - UPAGE;
		bytes_ok[i] = got[i] <= 0 || (rf_read(rf, &pos, buf, static_cast<size_t>(got[i])) == got[i] &&
					       memcmp(buf, user_page + off, static_cast<size_t>(got[i])) == 0);
		rf_destroy(rf);
	}
	for (unsigned int i = 0; i < 4; i++) {
		KT_EXPECT_EQ(t, got[i], rows[i].expect);
		KT_EXPECT_EQ(t, size[i], rows[i].expect > 0 ? rows[i].pos + rows[i].expect : 0LL);
		KT_EXPECT(t, bytes_ok[i]);
	}
}

/*
 * The write checks: the file-size limit cuts a write that crosses it and
 * refuses (with SIGXFSZ) one that starts at it; without O_LARGEFILE a file
 * ends at 2 GiB - 1; the super block's maximum size cuts and refuses the
 * same way, without the signal.
 */
KTEST(filemap_rw, write_checks_cut_and_refuse_at_the_limits, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned long limit;
		bool largefile;
		loff_t maxbytes;
		loff_t pos;
		size_t len;
		ssize_t expect;
		bool signal;
	} rows[] = {
		{ 1000, true, 1LL << 40, 500, 2000, 500, false },
		{ 1000, true, 1LL << 40, 1000, 10, -EFBIG, true },
		{ 1000, true, 1LL << 40, 999, 0, 0, false },
		{ RLIM_INFINITY, false, 1LL << 40, 0x7ffffff0, 0x100, 15, false },
		{ RLIM_INFINITY, false, 1LL << 40, 0x7fffffff, 1, -EFBIG, false },
		{ RLIM_INFINITY, true, 1LL << 40, 0x7ffffff0, 0x100, 0x100, false },
		{ RLIM_INFINITY, true, 5000, 4990, 100, 10, false },
		{ RLIM_INFINITY, true, 5000, 5000, 100, -EFBIG, false },
	};
	ram_file *rf = rf_create(0);
	KT_ASSERT(t, rf);
	static u8 src[0x100];
	for (const auto &row : rows) {
		ssize_t r;
		bool signalled;
		size_t left;
		{
			fsize_limit lim(row.limit);
			rf->sb.s_maxbytes = row.maxbytes;
			rf->file.f_flags = O_RDWR | (row.largefile ? O_LARGEFILE : 0);
			kiter k(src, row.len, WRITE);
			struct kiocb kio;
			init_sync_kiocb(&kio, &rf->file);
			kio.ki_pos = row.pos;
			r = generic_write_checks(&kio, &k.it);
			left = iov_iter_count(&k.it);
			signalled = fsize_limit::xfsz_pending();
		}
		KT_EXPECT_EQ(t, r, row.expect);
		if (r >= 0)
			KT_EXPECT_EQ(t, left, static_cast<size_t>(r));
		KT_EXPECT_EQ(t, signalled, row.signal);
	}
	/* The whole write path honours the cut: 15 bytes land at the end of a non-large file. */
	rf->sb.s_maxbytes = 1LL << 40;
	rf->file.f_flags = O_RDWR;
	loff_t pos = 0x7ffffff0;
	KT_EXPECT_EQ(t, rf_write(rf, &pos, src, sizeof(src)), 15);
	KT_EXPECT_EQ(t, i_size_read(&rf->inode), 0x7fffffffLL);
	rf_destroy(rf);
}

namespace {

atomic_t direct_calls;

/* A device that moves at most 100 bytes per direct read, straight from the file's bytes. */
ssize_t short_direct_IO(struct kiocb *iocb, struct iov_iter *iter, loff_t offset)
{
	atomic_inc(&direct_calls);
	loff_t size = i_size_read(iocb->ki_filp->f_mapping->host);
	if (iov_iter_rw(iter) != READ || offset >= size)
		return 0;
	u8 chunk[100];
	size_t n = min<size_t>(sizeof(chunk), iov_iter_count(iter));
	if (static_cast<loff_t>(n) > size - offset)
		n = static_cast<size_t>(size - offset);
	for (size_t i = 0; i < n; i++)
		chunk[i] = byte_at(offset + static_cast<loff_t>(i));
	return static_cast<ssize_t>(copy_to_iter(chunk, n, iter));
}

constexpr struct address_space_operations direct_aops = {
	.readpage = rf_readpage,
	.writepages = rf_writepages,
	.set_page_dirty = rf_set_page_dirty,
	.write_begin = rf_write_begin,
	.write_end = rf_write_end,
	.direct_IO = short_direct_IO,
};

struct fsync_call {
	int calls;
	loff_t start, end;
	int datasync;
} fsynced;

int count_fsync(struct file *, loff_t start, loff_t end, int datasync)
{
	fsynced.calls++;
	fsynced.start = start;
	fsynced.end = end;
	fsynced.datasync = datasync;
	return 0;
}

constexpr struct file_operations fsync_fops = {
	.fsync = count_fsync,
};

} // namespace

/*
 * A direct read that the device ends short, before the end of the file,
 * goes on through the page cache for the rest; one at the end of the file
 * stops there; an empty one asks the device nothing.
 */
KTEST(filemap_rw, short_direct_read_continues_through_the_cache, KTEST_STAGE_LATE)
{
	static const struct {
		loff_t pos;
		size_t len;
		ssize_t expect;
		int cache_reads;	/* pages the buffered rest read */
	} rows[] = {
		{ 0, 5000, 5000, 2 },
		{ 300, 50, 50, 0 },
		{ 9950, 200, 50, 0 },
		{ 10000, 10, 0, 0 },
		{ 0, 0, 0, 0 },
	};
	ram_file *rf = rf_create(10000, &direct_aops);
	KT_ASSERT(t, rf);
	rf->file.f_flags |= O_DIRECT;
	rf->file.f_ra.ra_pages = 0;
	for (const auto &row : rows) {
		truncate_inode_pages(&rf->inode.i_data, 0);
		atomic_set(&direct_calls, 0);
		int reads = atomic_read(&rf->reads);
		loff_t pos = row.pos;
		memset(buf, 0, sizeof(buf));
		KT_EXPECT_EQ(t, rf_read(rf, &pos, buf, row.len), row.expect);
		KT_EXPECT_EQ(t, pos, row.pos + row.expect);
		KT_EXPECT(t, holds_file_bytes(buf, row.pos, static_cast<size_t>(row.expect)));
		KT_EXPECT_EQ(t, atomic_read(&rf->reads) - reads, row.cache_reads);
		KT_EXPECT_EQ(t, atomic_read(&direct_calls), row.len ? 1 : 0);
	}
	rf_destroy(rf);
}

/*
 * After a write on a file opened with O_DSYNC or O_SYNC, or on a
 * synchronous inode, the written bytes are synced: data only unless the
 * file asked for full synchronous writes.  Other writes are not synced.
 */
KTEST(filemap_rw, synchronous_writes_sync_the_bytes_written, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned int flags;
		unsigned int inode_flags;
		int calls;
		int datasync;
	} rows[] = {
		{ 0, 0, 0, 0 },
		{ O_DSYNC, 0, 1, 1 },
		{ O_SYNC, 0, 1, 0 },
		{ 0, S_SYNC, 1, 1 },
	};
	ram_file *rf = rf_create(0);
	KT_ASSERT(t, rf);
	rf->file.f_op = &fsync_fops;
	static const u8 src[300] = {};
	for (const auto &row : rows) {
		fsynced = {};
		rf->file.f_flags = O_RDWR | O_LARGEFILE | row.flags;
		rf->inode.i_flags = row.inode_flags;
		loff_t pos = 5000;
		KT_EXPECT_EQ(t, rf_write(rf, &pos, src, sizeof(src)), 300);
		KT_EXPECT_EQ(t, fsynced.calls, row.calls);
		if (row.calls) {
			KT_EXPECT_EQ(t, fsynced.start, 5000LL);
			KT_EXPECT_EQ(t, fsynced.end, 5299LL);
			KT_EXPECT_EQ(t, fsynced.datasync, row.datasync);
		}
	}
	rf_destroy(rf);
}
