// Reads, writes, seeks and vectors on the console and on a file of /tmp.
#include "utest.h"

namespace {

const char TMPFILE[] = "/tmp/utest-fd";

/* A fresh file holding text; its descriptor, or -errno. */
long fresh_file(const char *text)
{
	vx_unlink(TMPFILE);
	long fd = vx_open(TMPFILE, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd >= 0 && text)
		vx_write((int)fd, text, vx_strlen(text));
	return fd;
}

} // namespace

UTEST(writev_to_the_console_gathers_every_vector)
{
	char a[] = "utest: wr", b[] = "", c[] = "itev\n";
	struct iovec iov[3] = {{a, 9}, {b, 0}, {c, 5}};
	UT_EQ(vx_writev(1, iov, 3), 14);
	UT_EQ(vx_writev(1, iov, 0), 0);
}

UTEST(bad_vectors_and_descriptors_are_refused)
{
	char x[4] = "abc";
	struct iovec neg[2] = {{x, 1}, {x, 0x80000000u}};	/* a length that is negative as ssize_t */
	struct iovec one[1] = {{x, 1}};
	static struct iovec many[1025];
	for (auto &v : many)
		v = {x, 0};
	struct iovec kernel_addr[1] = {{(void *)0x80001000, 1}};
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"length above ssize_t", vx_writev(1, neg, 2), -EINVAL},
		{"1025 vectors", vx_writev(1, many, 1025), -EINVAL},
		{"negative count", vx_writev(1, one, -1), -EINVAL},
		{"kernel address", vx_writev(1, kernel_addr, 1), -EFAULT},
		{"vector array unmapped", vx_writev(1, (struct iovec *)16, 1), -EFAULT},
		{"write on closed descriptor", vx_write(77, x, 1), -EBADF},
		{"read on closed descriptor", vx_read(77, x, 1), -EBADF},
		{"lseek on the console", vx_lseek(1, 0, SEEK_SET), -ESPIPE},
		{"close of closed descriptor", vx_close(77), -EBADF},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
}

UTEST(file_reads_back_what_was_written_at_each_seek)
{
	long fd = fresh_file("hello, world");
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	int f = (int)fd;
	char buf[32] = {};
	struct {
		const char *row;
		off_t off;
		int whence;
		long want_pos;
		const char *want_text;
	} rows[] = {
		{"set 0", 0, SEEK_SET, 0, "hello"},
		{"cur +2", 2, SEEK_CUR, 7, "world"},
		{"end -5", -5, SEEK_END, 7, "world"},
		{"set 12 (end)", 12, SEEK_SET, 12, ""},
	};
	for (auto &r : rows) {
		UT_EQ_ROW(r.row, vx_lseek(f, r.off, r.whence), r.want_pos);
		long n = (long)vx_strlen(r.want_text);
		memset(buf, 0, sizeof(buf));
		UT_EQ_ROW(r.row, vx_read(f, buf, (size_t)n ? (size_t)n : 4), n);
		UT_EXPECT(!memcmp(buf, r.want_text, (size_t)n));
	}
	UT_EQ(vx_lseek(f, -13, SEEK_END), -EINVAL);
	UT_EQ(vx_lseek(f, 0, 7), -EINVAL);	/* no such whence */
	/* A write past the end leaves a hole that reads as zeros. */
	UT_EQ(vx_lseek(f, 20, SEEK_SET), 20);
	UT_EQ(vx_write(f, "!", 1), 1);
	UT_EQ(vx_lseek(f, 12, SEEK_SET), 12);
	char hole[9];
	UT_EQ(vx_read(f, hole, 9), 9);
	UT_EXPECT(!memcmp(hole, "\0\0\0\0\0\0\0\0!", 9));
	vx_close(f);
}

UTEST(readv_scatters_and_pread_leaves_the_offset)
{
	long fd = fresh_file("abcdefghij");
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	int f = (int)fd;
	char a[3] = {}, b[4] = {};
	struct iovec iov[2] = {{a, 3}, {b, 4}};
	UT_EQ(vx_lseek(f, 1, SEEK_SET), 1);
	UT_EQ(vx_readv(f, iov, 2), 7);
	UT_EXPECT(!memcmp(a, "bcd", 3) && !memcmp(b, "efgh", 4));
	char c[2] = {};
	UT_EQ(vx_pread(f, c, 2, 0), 2);
	UT_EXPECT(!memcmp(c, "ab", 2));
	UT_EQ(vx_pwrite(f, "XY", 2, 4), 2);
	UT_EQ(vx_lseek(f, 0, SEEK_CUR), 8);	/* neither moved it */
	char all[10];
	UT_EQ(vx_pread(f, all, 10, 0), 10);
	UT_EXPECT(!memcmp(all, "abcdXYghij", 10));
	UT_EQ(vx_pread(f, all, 1, -1), -EINVAL);
	vx_close(f);
}

UTEST(lseek_past_two_gib_overflows_but_llseek_reports_it)
{
	long fd = fresh_file(nullptr);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	int f = (int)fd;
	UT_EQ(vx_lseek(f, 0x7fffffff, SEEK_SET), 0x7fffffff);
	UT_EQ(vx_lseek(f, 1, SEEK_CUR), -EOVERFLOW);
	int64_t pos = 0;
	UT_EQ(vx_llseek(f, 0, &pos, SEEK_CUR), 0);
	UT_EQ(pos, 0x80000000LL);
	UT_EQ(vx_llseek(f, 0x100000000LL, &pos, SEEK_SET), 0);
	UT_EQ(pos, 0x100000000LL);
	vx_close(f);
}

UTEST(dup_shares_the_offset_and_close_ends_one_name)
{
	long fd = fresh_file("0123456789");
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	int f = (int)fd;
	long g = vx_dup(f);
	UT_EXPECT(g > f);
	UT_EQ(vx_dup2(f, 40), 40);
	UT_EQ(vx_lseek(f, 3, SEEK_SET), 3);
	char c = 0;
	UT_EQ(vx_read((int)g, &c, 1), 1);
	UT_EQ(c, '3');
	UT_EQ(vx_lseek(40, 0, SEEK_CUR), 4);
	UT_EQ(vx_close(f), 0);
	UT_EQ(vx_read(f, &c, 1), -EBADF);
	UT_EQ(vx_read((int)g, &c, 1), 1);
	UT_EQ(c, '4');
	vx_close((int)g);
	vx_close(40);
	UT_EQ(vx_unlink(TMPFILE), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_run("fd", argc, argv);
}
