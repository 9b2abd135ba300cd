/*
 * Sequence files read through seq_read into a user buffer: records are
 * lines "NN" followed by a run of the record's letter, with lengths from
 * a table, so that the text the reader sees can be rebuilt here and
 * compared byte for byte.  A record of 9000 bytes needs the buffer grown
 * twice; a record can be told to answer SEQ_SKIP.
 */
#include "test_file.h"

#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <asm/ktest_user_window.h>

using namespace testfile;

namespace {

memfile mf;

constexpr unsigned long UAREA = 0x2b100000;
constexpr unsigned long UAREA_PAGES = 8;
constinit char ubuf[UAREA_PAGES * 4096] __aligned(4096) = {};
struct user_area : ktest_user_pages {
	user_area() : ktest_user_pages(UAREA, ubuf, UAREA_PAGES) {}
};

constexpr int MAXREC = 8;
struct records {
	int n;
	int len[MAXREC];		/* letters after the two digits */
	int skip;			/* the record that answers SEQ_SKIP, or -1 */
	int shows;			/* calls of show */
	int starts, stops;
};
records rs;

constinit char letters[9100] = {};

void *rec_start(struct seq_file *m, loff_t *pos)
{
	auto *r = static_cast<records *>(m->private_data);
	r->starts++;
	return *pos < r->n ? &r->len[*pos] : nullptr;
}

void *rec_next(struct seq_file *m, void *, loff_t *pos)
{
	auto *r = static_cast<records *>(m->private_data);
	++*pos;
	return *pos < r->n ? &r->len[*pos] : nullptr;
}

void rec_stop(struct seq_file *m, void *) { static_cast<records *>(m->private_data)->stops++; }

int rec_show(struct seq_file *m, void *v)
{
	auto *r = static_cast<records *>(m->private_data);
	int i = (int)(static_cast<int *>(v) - r->len);
	r->shows++;
	memset(letters, 'a' + i, sizeof(letters));
	seq_printf(m, "%02d%.*s", i, r->len[i], letters);
	return i == r->skip ? SEQ_SKIP : 0;
}

constexpr seq_operations rec_ops = {
	.start = rec_start,
	.stop = rec_stop,
	.next = rec_next,
	.show = rec_show,
};

constexpr file_operations seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.release = seq_release,
};

/* What the reader should see: every record but the skipped one, in order. */
size_t expected(char *out, size_t cap)
{
	size_t n = 0;
	for (int i = 0; i < rs.n; i++) {
		if (i == rs.skip)
			continue;
		n += (size_t)snprintf(out + n, cap - n, "%02d", i);
		for (int k = 0; k < rs.len[i]; k++)
			out[n++] = (char)('a' + i);
	}
	return n;
}

struct file *open_records(const records &r)
{
	rs = r;
	mf_init(&mf);
	struct file *f = mf_open(&mf, &seq_fops);
	if (IS_ERR(f))
		return f;
	if (seq_open(f, &rec_ops)) {
		fput(f);
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	}
	static_cast<struct seq_file *>(f->private_data)->private_data = &rs;
	return f;
}

/* Reads to the end in pieces of chunk bytes into ubuf from offset at; the bytes read. */
size_t read_all(struct file *f, size_t chunk, size_t at = 0)
{
	size_t got = at;
	while (got + chunk <= sizeof(ubuf)) {
		ssize_t r = seq_read(f, user_ptr<>(UAREA + got), chunk, &f->f_pos);
		if (r <= 0)
			break;
		got += (size_t)r;
	}
	return got;
}

char want[sizeof(ubuf)];

} // namespace

/*
 * Whatever the reader's piece size, the text is the records in order with
 * the skipped record's output dropped; the 9000-byte record grows the
 * buffer to 16 KiB, and every start is matched by a stop.
 */
KTEST(seq_file, read_in_pieces_across_records, KTEST_STAGE_LATE)
{
	user_area ua;
	static constexpr size_t chunks[] = { 1, 7, 100, 4096, 20000 };
	for (size_t chunk : chunks) {
		struct file *f = open_records({ .n = 6, .len = { 3, 9000, 0, 10, 4100, 5 }, .skip = 3 });
		KT_ASSERT(t, !IS_ERR(f));
		KT_EXPECT(t, !(f->f_mode & FM_PWRITE));
		memset(ubuf, 0, sizeof(ubuf));
		const size_t n = expected(want, sizeof(want));
		const size_t got = read_all(f, chunk);
		if (got != n || memcmp(ubuf, want, n) != 0)
			ktest_fail(t, __FILE__, __LINE__, "chunk %zu: %zu bytes, %zu expected", chunk, got, n);
		auto *m = static_cast<struct seq_file *>(f->private_data);
		KT_EXPECT_EQ(t, m->size, (size_t)16384);
		KT_EXPECT_EQ(t, rs.starts, rs.stops);
		/* Small pieces are served from the buffer: a record is shown about once per read that needs it. */
		if (chunk == 1)
			KT_EXPECT(t, rs.shows < 40);
		fput(f);
	}
}

/*
 * A seek rebuilds the state at any offset: inside a record, on a boundary,
 * past the end, and back again; a negative or unknown seek is EINVAL and
 * leaves the position.
 */
KTEST(seq_file, seek_back_into_records, KTEST_STAGE_LATE)
{
	user_area ua;
	struct file *f = open_records({ .n = 5, .len = { 10, 5000, 3, 0, 20 }, .skip = -1 });
	KT_ASSERT(t, !IS_ERR(f));
	const size_t n = expected(want, sizeof(want));
	KT_EXPECT_EQ(t, read_all(f, 64), n);

	static constexpr loff_t offsets[] = { 5, 12, 2000, 5012, 5013, 5017, 0, 5021 };
	for (loff_t off : offsets) {
		KT_EXPECT_EQ(t, seq_lseek(f, off, SEEK_SET), off);
		memset(ubuf, 0, sizeof(ubuf));
		const size_t got = read_all(f, 33);
		if (got != n - (size_t)off || memcmp(ubuf, want + off, got) != 0)
			ktest_fail(t, __FILE__, __LINE__, "offset %lld: %zu bytes", (long long)off, got);
	}
	/* Relative seeks, then reads of pieces that begin mid-record. */
	KT_EXPECT_EQ(t, seq_lseek(f, 20, SEEK_SET), 20LL);
	KT_EXPECT_EQ(t, seq_lseek(f, -8, SEEK_CUR), 12LL);
	KT_EXPECT_EQ(t, seq_read(f, user_ptr<>(UAREA), 4, &f->f_pos), 4L);
	KT_EXPECT(t, memcmp(ubuf, want + 12, 4) == 0);
	KT_EXPECT_EQ(t, seq_lseek(f, -100, SEEK_CUR), (loff_t)-EINVAL);
	KT_EXPECT_EQ(t, seq_lseek(f, 0, SEEK_END), (loff_t)-EINVAL);
	KT_EXPECT_EQ(t, f->f_pos, 16LL);
	/* A read at a position the seq_file did not give out also traverses (pread-like callers). */
	loff_t pos = 7;
	KT_EXPECT_EQ(t, seq_read(f, user_ptr<>(UAREA), 3, &pos), 3L);
	KT_EXPECT(t, memcmp(ubuf, want + 7, 3) == 0);
	KT_EXPECT_EQ(t, pos, 10LL);
	KT_EXPECT_EQ(t, rs.starts, rs.stops);
	fput(f);
}

namespace {

int hello_show(struct seq_file *m, void *v)
{
	KT_EXPECT_EQ(static_cast<struct ktest *>(m->private_data), v, SEQ_START_TOKEN);
	seq_puts(m, "one record");
	seq_put_decimal_ll(m, ' ', -2147483648LL);
	seq_put_decimal_ull(m, ',', 7);
	seq_putc(m, '\n');
	return 0;
}

constexpr file_operations single_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.release = single_release,
};

} // namespace

/* single_open shows its one record once, with the data as private, and reads end after it. */
KTEST(seq_file, single_open_one_record, KTEST_STAGE_LATE)
{
	user_area ua;
	mf_init(&mf);
	struct file *f = mf_open(&mf, &single_fops);
	KT_ASSERT(t, !IS_ERR(f));
	KT_ASSERT(t, single_open(f, hello_show, t) == 0);
	memset(ubuf, 0, sizeof(ubuf));
	static const char text[] = "one record -2147483648,7\n";
	KT_EXPECT_EQ(t, read_all(f, 5), sizeof(text) - 1);
	KT_EXPECT_STREQ(t, ubuf, text);
	KT_EXPECT_EQ(t, seq_read(f, user_ptr<>(UAREA), 10, &f->f_pos), 0L);
	KT_EXPECT_EQ(t, seq_lseek(f, 4, SEEK_SET), 4LL);
	KT_EXPECT_EQ(t, seq_read(f, user_ptr<>(UAREA), 6, &f->f_pos), 6L);
	KT_EXPECT(t, memcmp(ubuf, "record", 6) == 0);
	fput(f);
}

/*
 * The formatters never write past the buffer: each fails at its strict
 * bound and marks overflow (seq_putc alone fails without marking), so
 * seq_read retries in a bigger buffer.
 */
KTEST(seq_file, formatters_stop_at_the_end, KTEST_STAGE_LATE)
{
	char buf[9];
	struct seq_file m = {};
	auto reset = [&](size_t count) {
		memset(buf, '#', sizeof(buf));
		m.buf = buf;
		m.size = 8;
		m.count = count;
	};
	reset(0);
	KT_EXPECT_EQ(t, seq_printf(&m, "%s", "1234567"), 0);
	KT_EXPECT_EQ(t, m.count, (size_t)7);
	KT_EXPECT_EQ(t, seq_printf(&m, "x"), -1);		/* 1 byte left: no room for the byte and its NUL */
	KT_EXPECT(t, seq_has_overflowed(&m));
	reset(4);
	KT_EXPECT_EQ(t, seq_puts(&m, "abcd"), -1);
	KT_EXPECT(t, seq_has_overflowed(&m));
	reset(4);
	KT_EXPECT_EQ(t, seq_write(&m, "abc", 3), 0);
	KT_EXPECT_EQ(t, m.count, (size_t)7);
	KT_EXPECT_EQ(t, seq_putc(&m, 'z'), 0);
	KT_EXPECT_EQ(t, seq_putc(&m, 'z'), -1);
	KT_EXPECT_EQ(t, m.count, (size_t)8);
	reset(6);
	KT_EXPECT_EQ(t, seq_put_decimal_ull(&m, ' ', 5), -1);
	reset(0);
	KT_EXPECT_EQ(t, seq_put_decimal_ull(&m, 0, 123456789), -1);
	KT_EXPECT(t, seq_has_overflowed(&m));
	reset(0);
	KT_EXPECT_EQ(t, seq_escape(&m, "a b", " "), 0);
	KT_EXPECT(t, memcmp(buf, "a\\040b", 6) == 0);
	reset(5);
	KT_EXPECT_EQ(t, seq_escape(&m, " ", " "), -1);
	KT_EXPECT(t, seq_has_overflowed(&m));
	KT_EXPECT_EQ(t, buf[8], '#');
	reset(2);
	seq_setwidth(&m, 4);
	m.count = 3;
	seq_pad(&m, '\n');
	KT_EXPECT_EQ(t, m.count, (size_t)7);
	KT_EXPECT(t, memcmp(buf + 3, "   \n", 4) == 0);
}

/* mangle_path escapes in place and gives up where the escapes would overtake the unread text. */
KTEST(seq_file, mangle_path_in_place, KTEST_STAGE_LATE)
{
	char buf[32];
	memset(buf, 0, sizeof(buf));
	strcpy(buf + 10, "/a b");
	char *end = mangle_path(buf, buf + 10, " ");
	KT_ASSERT(t, end);
	KT_EXPECT_EQ(t, end - buf, 7);
	KT_EXPECT(t, memcmp(buf, "/a\\040b", 7) == 0);
	strcpy(buf + 1, "  ");
	KT_EXPECT(t, mangle_path(buf, buf + 1, " ") == nullptr);
}
