// Splice, tee, vmsplice and sendfile through their system calls: data
// through file -> pipe -> file checked byte for byte, the positions each
// call moves or leaves, the refused combinations, and the buffers two
// pipes share.
#include "utest.h"

namespace {

constexpr const char *SRC = "/tmp/splice_src";
constexpr const char *DST = "/tmp/splice_dst";
constexpr unsigned F_NONBLOCK = 0x02;

long splice(int fi, int64_t *oi, int fo, int64_t *oo, size_t len, unsigned flags)
{
	return vx_syscall(__NR_splice, fi, (long)oi, fo, (long)oo, (long)len, (long)flags);
}
long tee(int fi, int fo, size_t len, unsigned flags) { return vx_syscall(__NR_tee, fi, fo, (long)len, (long)flags, 0, 0); }
long vmsplice(int fd, const struct iovec *iov, unsigned long n, unsigned flags)
{
	return vx_syscall(__NR_vmsplice, fd, (long)iov, (long)n, (long)flags, 0, 0);
}
long sendfile(int out, int in, int32_t *off, size_t n) { return vx_syscall(__NR_sendfile, out, in, (long)off, (long)n, 0, 0); }
long sendfile64(int out, int in, int64_t *off, size_t n)
{
	return vx_syscall(__NR_sendfile64, out, in, (long)off, (long)n, 0, 0);
}

char pattern(size_t i) { return (char)('a' + (i * 7 + i / 4096) % 26); }

char buf[20000];

/* A source file of size bytes of the pattern. */
int make_src(size_t size)
{
	vx_unlink(SRC);
	int fd = (int)vx_open(SRC, O_RDWR | O_CREAT, 0644);
	for (size_t i = 0; i < size; i++)
		buf[i] = pattern(i);
	vx_write(fd, buf, size);
	vx_lseek(fd, 0, SEEK_SET);
	return fd;
}

int make_dst(int flags = 0)
{
	vx_unlink(DST);
	return (int)vx_open(DST, O_RDWR | O_CREAT | flags, 0644);
}

/* True when the file holds the pattern from offset from, for n bytes. */
bool holds_pattern(int fd, int64_t at, size_t from, size_t n)
{
	if (vx_pread(fd, buf, n, at) != (long)n)
		return false;
	for (size_t i = 0; i < n; i++)
		if (buf[i] != pattern(from + i))
			return false;
	return true;
}

} // namespace

UTEST(file_to_pipe_to_file_moves_the_data_and_the_positions)
{
	int src = make_src(6000);
	int dst = make_dst();
	int p[2];
	vx_pipe2(p, 0);
	/* More asked than the file holds: the rest of the file, and the position follows. */
	UT_EQ(splice(src, nullptr, p[1], nullptr, 10000, 0), 6000);
	UT_EQ(vx_lseek(src, 0, SEEK_CUR), 6000);
	UT_EQ(splice(src, nullptr, p[1], nullptr, 10000, 0), 0);
	UT_EQ(splice(p[0], nullptr, dst, nullptr, 6000, 0), 6000);
	UT_EQ(vx_lseek(dst, 0, SEEK_CUR), 6000);
	UT_EXPECT(holds_pattern(dst, 0, 0, 6000));

	/* With offset pointers the files' positions stay and the offsets move. */
	int64_t in_off = 4000, out_off = 100;
	UT_EQ(splice(src, &in_off, p[1], nullptr, 1500, 0), 1500);
	UT_EQ(in_off, 5500);
	UT_EQ(vx_lseek(src, 0, SEEK_CUR), 6000);
	UT_EQ(splice(p[0], nullptr, dst, &out_off, 1500, 0), 1500);
	UT_EQ(out_off, 1600);
	UT_EQ(vx_lseek(dst, 0, SEEK_CUR), 6000);
	UT_EXPECT(holds_pattern(dst, 100, 4000, 1500));

	/* Several pages through a pipe of default size, in steps. */
	vx_close(src);
	src = make_src(20000);
	int64_t off = 0, woff = 0;
	long moved = 0;
	while (moved < 20000) {
		long n = splice(src, &off, p[1], nullptr, 20000 - (size_t)moved, 0);
		if (n <= 0)
			break;
		long w = splice(p[0], nullptr, dst, &woff, (size_t)n, 0);
		UT_EQ(w, n);
		moved += n;
	}
	UT_EQ(moved, 20000);
	UT_EXPECT(holds_pattern(dst, 0, 0, 20000));
	vx_close(p[0]);
	vx_close(p[1]);
	vx_close(src);
	vx_close(dst);
}

UTEST(splice_refuses_bad_combinations)
{
	int src = make_src(100);
	int app = make_dst(O_APPEND);
	int p[2], q[2];
	vx_pipe2(p, 0);
	vx_pipe2(q, 0);
	int64_t off = 0;
	vx_write(p[1], "0123456789", 10);
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"to an append-only file", splice(p[0], nullptr, app, nullptr, 10, 0), -EINVAL},
		{"offset on the pipe side", splice(p[0], &off, app, nullptr, 10, 0), -ESPIPE},
		{"output offset into a pipe", splice(src, nullptr, q[1], &off, 10, 0), -ESPIPE},
		{"offsets between pipes", splice(p[0], nullptr, q[1], &off, 10, 0), -ESPIPE},
		{"both ends of one pipe", splice(p[0], nullptr, p[1], nullptr, 10, 0), -EINVAL},
		{"two files", splice(src, nullptr, app, nullptr, 10, 0), -EINVAL},
		{"read end as output", splice(src, nullptr, p[0], nullptr, 10, 0), -EBADF},
		{"no descriptor", splice(77, nullptr, p[1], nullptr, 10, 0), -EBADF},
		{"zero length", splice(77, nullptr, 78, nullptr, 0, 0), 0},
		{"bad offset address", splice(src, (int64_t *)16, q[1], nullptr, 10, 0), -EFAULT},
		{"tee on one pipe", tee(p[0], p[1], 10, 0), -EINVAL},
		{"tee from a file", tee(src, q[1], 10, 0), -EINVAL},
		{"vmsplice of 1025 vectors", vmsplice(p[1], nullptr, 1025, 0), -EINVAL},
		{"vmsplice on a file", vmsplice(src, nullptr, 1, 0), -EBADF},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	/* Nothing was taken out of the pipe by the refused calls. */
	char got[10];
	UT_EQ(vx_read(p[0], got, 10), 10);
	UT_EXPECT(got[0] == '0' && got[9] == '9');
	/* An empty pipe with a writer: a non-blocking splice has nothing to wait for. */
	UT_EQ(splice(p[0], nullptr, q[1], nullptr, 10, F_NONBLOCK), -EAGAIN);
	vx_close(p[0]);
	vx_close(p[1]);
	vx_close(q[0]);
	vx_close(q[1]);
	vx_close(src);
	vx_close(app);
}

UTEST(pipe_to_pipe_and_tee_share_buffers_without_corrupting_them)
{
	int a[2], b[2], c[2];
	vx_pipe2(a, 0);
	vx_pipe2(b, 0);
	vx_pipe2(c, 0);
	vx_write(a[1], "hello world", 11);

	/* tee links without consuming. */
	UT_EQ(tee(a[0], c[1], 100, 0), 11);
	char got[64] = {};
	UT_EQ(vx_read(c[0], got, sizeof(got)), 11);
	UT_EXPECT(vx_strncmp(got, "hello world", 11) == 0);

	/* Part of a buffer: the rest stays in the input. */
	UT_EQ(splice(a[0], nullptr, b[1], nullptr, 5, 0), 5);
	/* A write to the output lands after its own bytes, not in the input's. */
	UT_EQ(vx_write(b[1], "XYZ", 3), 3);
	UT_EQ(vx_read(a[0], got, sizeof(got)), 6);
	UT_EXPECT(vx_strncmp(got, " world", 6) == 0);
	UT_EQ(vx_read(b[0], got, sizeof(got)), 8);
	UT_EXPECT(vx_strncmp(got, "helloXYZ", 8) == 0);

	/* The same after tee: a write into either pipe leaves the other's copy alone. */
	vx_write(a[1], "abc", 3);
	UT_EQ(tee(a[0], c[1], 100, 0), 3);
	vx_write(a[1], "DEF", 3);
	vx_write(c[1], "ghi", 3);
	UT_EQ(vx_read(c[0], got, sizeof(got)), 6);
	UT_EXPECT(vx_strncmp(got, "abcghi", 6) == 0);
	UT_EQ(vx_read(a[0], got, sizeof(got)), 6);
	UT_EXPECT(vx_strncmp(got, "abcDEF", 6) == 0);

	/* A whole buffer moves; after the writers close, the end of data is 0. */
	vx_write(a[1], "tail", 4);
	vx_close(a[1]);
	UT_EQ(splice(a[0], nullptr, b[1], nullptr, 100, 0), 4);
	UT_EQ(splice(a[0], nullptr, b[1], nullptr, 100, 0), 0);
	UT_EQ(vx_read(b[0], got, sizeof(got)), 4);
	/* No reader on the output: SIGPIPE, which the test ignores, and -EPIPE. */
	vx_signal(SIGPIPE, SIG_IGN, 0);
	vx_close(b[0]);
	vx_write(c[1], "x", 1);
	UT_EQ(splice(c[0], nullptr, b[1], nullptr, 1, 0), -EPIPE);
	vx_signal(SIGPIPE, SIG_DFL, 0);
	vx_close(a[0]);
	vx_close(b[1]);
	vx_close(c[0]);
	vx_close(c[1]);
}

UTEST(vmsplice_in_and_out_of_a_pipe)
{
	int p[2];
	vx_pipe2(p, 0);
	static char page_a[5000], page_b[100];
	for (size_t i = 0; i < sizeof(page_a); i++)
		page_a[i] = pattern(i);
	memset(page_b, 'B', sizeof(page_b));
	struct iovec in[3] = {{page_a, sizeof(page_a)}, {page_b, sizeof(page_b)}, {page_b, 0}};
	UT_EQ(vmsplice(p[1], in, 3, 0), 5100);
	/* Out through vmsplice on the read end, into two vectors. */
	static char out_a[3000], out_b[3000];
	struct iovec out[2] = {{out_a, sizeof(out_a)}, {out_b, sizeof(out_b)}};
	UT_EQ(vmsplice(p[0], out, 2, 0), 5100);
	bool same = true;
	for (size_t i = 0; i < 3000; i++)
		same = same && out_a[i] == pattern(i);
	for (size_t i = 0; i < 2000; i++)
		same = same && out_b[i] == pattern(3000 + i);
	for (size_t i = 2000; i < 2100; i++)
		same = same && out_b[i] == 'B';
	UT_EXPECT(same);
	/* A zero-length first vector ends the walk at once. */
	struct iovec zero[2] = {{page_b, 0}, {page_b, 10}};
	UT_EQ(vmsplice(p[1], zero, 2, 0), 0);
	struct iovec bad = {(void *)16, 10};
	UT_EQ(vmsplice(p[1], &bad, 1, 0), -EFAULT);
	UT_EQ(vmsplice(p[1], nullptr, 0, 0), 0);
	vx_close(p[0]);
	vx_close(p[1]);
}

UTEST(sendfile_copies_between_files_with_and_without_an_offset)
{
	int src = make_src(9000);
	int dst = make_dst();
	/* From the file position: both positions move. */
	UT_EQ(sendfile(dst, src, nullptr, 5000), 5000);
	UT_EQ(vx_lseek(src, 0, SEEK_CUR), 5000);
	UT_EQ(vx_lseek(dst, 0, SEEK_CUR), 5000);
	/* With an offset: it moves, the input's position does not; the count is cut at the end. */
	int32_t off = 5000;
	UT_EQ(sendfile(dst, src, &off, 10000), 4000);
	UT_EQ(off, 9000);
	UT_EQ(vx_lseek(src, 0, SEEK_CUR), 5000);
	UT_EXPECT(holds_pattern(dst, 0, 0, 9000));
	int64_t off64 = 8990;
	UT_EQ(sendfile64(dst, src, &off64, 100), 10);
	UT_EQ(off64, 9000);
	UT_EQ(sendfile64(dst, src, &off64, 100), 0);

	int p[2];
	vx_pipe2(p, 0);
	int app = make_dst(O_APPEND);
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"from a pipe", sendfile(dst, p[0], nullptr, 10), -EINVAL},
		{"to an append-only file", sendfile(app, src, nullptr, 10), -EINVAL},
		{"write-only input", sendfile(dst, p[1], nullptr, 10), -EBADF},
		{"read-only output", sendfile(p[0], src, nullptr, 10), -EBADF},
		{"bad offset address", sendfile(dst, src, (int32_t *)16, 10), -EFAULT},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	/* Into a pipe: the pipe takes what it can. */
	vx_lseek(src, 0, SEEK_SET);
	UT_EQ(sendfile(p[1], src, nullptr, 3000), 3000);
	UT_EQ(vx_read(p[0], buf, sizeof(buf)), 3000);
	vx_close(p[0]);
	vx_close(p[1]);
	vx_close(app);
	vx_close(src);
	vx_close(dst);
	vx_unlink(SRC);
	vx_unlink(DST);
}

int main(int argc, char **argv, char **)
{
	return utest_run("splice", argc, argv);
}
