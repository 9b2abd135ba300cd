// The log readers: the syslog actions with their partial and whole reads,
// /dev/kmsg's one record per read with its cursor, EPIPE and "<N>"
// prefixes, and who may use which.
#include "utest.h"
#include <uapi/fcntl.h>
#include <uapi/stat.h>

namespace {

constexpr const char *kmsg_path = "/tmp/kmsg";

long syslog(int action, char *buf, long len)
{
	return vx_syscall(__NR_syslog, action, (long)buf, len, 0, 0, 0);
}

long open_kmsg(int flags)
{
	unsigned long dev = (1u << 8) | 11u;
	long r = vx_syscall(__NR_mknod, (long)kmsg_path, (long)(S_IFCHR | 0666), (long)dev, 0, 0, 0);
	if (r && r != -EEXIST)
		return r;
	return vx_open(kmsg_path, flags, 0);
}

bool contains(const char *hay, long n, const char *needle)
{
	long m = (long)vx_strlen(needle);
	for (long i = 0; i + m <= n; i++)
		if (!memcmp(hay + i, needle, (size_t)m))
			return true;
	return false;
}

long write_str(int fd, const char *s)
{
	return vx_write(fd, s, vx_strlen(s));
}

/* The body of a structured record: what follows the ';' of its header. */
const char *body_of(const char *rec, long n)
{
	for (long i = 0; i < n; i++)
		if (rec[i] == ';')
			return rec + i + 1;
	return rec + n;
}

/* Reads all unread syslog bytes away, so that the next read starts at a fresh record. */
void drain_syslog()
{
	static char buf[4096];
	while (syslog(9, nullptr, 0) > 0)
		if (syslog(2, buf, sizeof(buf)) <= 0)
			break;
}

} // namespace

UTEST(kmsg_writes_take_level_and_facility_from_their_prefix)
{
	long fd = open_kmsg(O_RDWR);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	const struct {
		const char *write;
		const char *header;   /* facility * 8 + level, as the header starts */
		const char *body;
	} rows[] = {
		{ "<14>hello\n", "14,", "hello\n" },
		{ "<3>x\n", "11,", "x\n" },          /* facility 0 from user space becomes 1 */
		{ "plain\n", "12,", "plain\n" },     /* the default level 4, facility user */
		{ "<>y\n", "12,", "<>y\n" },         /* no number: no prefix */
		{ "<27>z\n", "27,", "z\n" },
	};
	for (const auto &r : rows) {
		UT_EQ_ROW(r.write, vx_lseek((int)fd, 0, SEEK_END), 0);
		long n = (long)vx_strlen(r.write);
		UT_EQ_ROW(r.write, write_str((int)fd, r.write), n);
		static char rec[256];
		long got = vx_read((int)fd, rec, sizeof(rec));
		UT_EXPECT(got > 0);
		if (got <= 0)
			continue;
		UT_EQ_ROW(r.write, memcmp(rec, r.header, vx_strlen(r.header)), 0);
		const char *body = body_of(rec, got);
		UT_EQ_ROW(r.write, (long)(rec + got - body), (long)vx_strlen(r.body));
		UT_EQ_ROW(r.write, memcmp(body, r.body, vx_strlen(r.body)), 0);
	}
	static char big[993];
	for (char &c : big)
		c = 'b';
	UT_EQ(vx_write((int)fd, big, sizeof(big)), -EINVAL);
	vx_close((int)fd);
}

UTEST(kmsg_read_returns_one_record_and_a_short_buffer_loses_it)
{
	long fd = open_kmsg(O_RDWR | O_NONBLOCK);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	UT_EQ(vx_lseek((int)fd, 0, SEEK_END), 0);
	static char rec[256];
	UT_EQ(vx_read((int)fd, rec, sizeof(rec)), -EAGAIN);
	UT_EQ(write_str((int)fd, "<14>first record, forty bytes or so\n"), 36);
	UT_EQ(write_str((int)fd, "<14>second\n"), 11);
	UT_EQ(vx_read((int)fd, rec, 10), -EINVAL);
	long got = vx_read((int)fd, rec, sizeof(rec));
	UT_EXPECT(got > 0 && contains(rec, got, ";second\n"));
	UT_EQ(vx_read((int)fd, rec, sizeof(rec)), -EAGAIN);

	/* Only offset 0 seeks; "data" goes to the clear point, and whence 1 does not exist. */
	UT_EQ(vx_lseek((int)fd, 1, SEEK_SET), -ESPIPE);
	UT_EQ(vx_lseek((int)fd, 0, SEEK_CUR), -EINVAL);
	UT_EQ(vx_lseek((int)fd, 0, 3), 0);
	UT_EQ(vx_lseek((int)fd, 0, SEEK_SET), 0);
	UT_EXPECT(vx_read((int)fd, rec, sizeof(rec)) > 0);
	vx_close((int)fd);
}

UTEST(kmsg_reader_overrun_gives_epipe_once_then_the_oldest_record)
{
	long fd = open_kmsg(O_RDWR | O_NONBLOCK);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	long ring = syslog(10, nullptr, 0);
	UT_EXPECT(ring > 0);
	UT_EQ(vx_lseek((int)fd, 0, SEEK_END), 0);
	/* Console off for the flood; each record takes at least 16 + 48 bytes of the ring. */
	UT_EQ(syslog(6, nullptr, 0), 0);
	const char line[] = "<14>filler record to push the old ones out of the ring\n";
	for (long i = 0; i < 2 * ring / 64; i++)
		if (write_str((int)fd, line) != (long)sizeof(line) - 1)
			break;
	UT_EQ(syslog(7, nullptr, 0), 0);
	static char rec[256];
	UT_EQ(vx_read((int)fd, rec, sizeof(rec)), -EPIPE);
	long got = vx_read((int)fd, rec, sizeof(rec));
	UT_EXPECT(got > 0 && contains(rec, got, "filler record"));
	vx_close((int)fd);
}

UTEST(syslog_actions_check_their_arguments)
{
	static char buf[64];
	const struct {
		int action;
		char *buf;
		long len;
		long want;
	} rows[] = {
		{ 0, nullptr, 0, 0 },
		{ 1, nullptr, 0, 0 },
		{ 2, nullptr, 10, -EINVAL },
		{ 3, nullptr, 10, -EINVAL },
		{ 4, buf, -1, -EINVAL },
		{ 3, buf, 0, 0 },
		{ 3, (char *)0x80000000, 16, -EFAULT },
		{ 8, nullptr, 0, -EINVAL },
		{ 8, nullptr, 9, -EINVAL },
		{ 7, nullptr, 0, 0 },        /* nothing saved: nothing changes */
		{ 6, nullptr, 0, 0 },
		{ 8, nullptr, 7, 0 },        /* forgets the level action 6 saved */
		{ 7, nullptr, 0, 0 },
		{ 11, nullptr, 0, -EINVAL },
		{ -1, nullptr, 0, -EINVAL },
	};
	for (const auto &r : rows)
		UT_EQ_ROW("action", syslog(r.action, r.buf, r.len), r.want);
	UT_EXPECT(syslog(10, nullptr, 0) >= 4096);
}

UTEST(syslog_read_continues_inside_a_record_and_read_all_starts_at_the_clear_point)
{
	long fd = open_kmsg(O_WRONLY);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	drain_syslog();
	UT_EQ(write_str((int)fd, "<14>partial-record-text\n"), 24);
	long unread = syslog(9, nullptr, 0);
	UT_EXPECT(unread >= 24);
	static char whole[512];
	UT_EQ(syslog(2, whole, 5), 5);
	UT_EQ(syslog(9, nullptr, 0), unread - 5);
	long rest = syslog(2, whole + 5, sizeof(whole) - 5);
	UT_EQ(rest, unread - 5);
	UT_EQ(memcmp(whole, "<14>", 4), 0);
	UT_EXPECT(rest > 0 && contains(whole, 5 + rest, "partial-record-text\n"));

	/* After a clear, reading everything gives only what came since. */
	UT_EQ(write_str((int)fd, "<14>before-the-clear\n"), 21);
	UT_EQ(syslog(5, nullptr, 0), 0);
	UT_EQ(write_str((int)fd, "<14>after-the-clear\n"), 20);
	static char all[4096];
	long n = syslog(3, all, sizeof(all));
	UT_EXPECT(n > 0 && contains(all, n, "after-the-clear") && !contains(all, n, "before-the-clear"));
	/* A short read-all keeps the newest records that fit. */
	long tail = syslog(3, all, 24);
	UT_EXPECT(tail > 0 && tail <= 24);
	vx_close((int)fd);
}

namespace {

/* In a child that gave up root: which actions and opens are refused. */
int unprivileged_child(void *)
{
	if (vx_syscall(__NR_setuid, 1000, 0, 0, 0, 0, 0))
		return 100;
	static char buf[128];
	int bad = 0;
	if (syslog(3, buf, sizeof(buf)) < 0) bad |= 1;
	if (syslog(10, nullptr, 0) <= 0) bad |= 2;
	if (syslog(2, buf, sizeof(buf)) != -EPERM) bad |= 4;
	if (syslog(5, nullptr, 0) != -EPERM) bad |= 8;
	if (syslog(9, nullptr, 0) != -EPERM) bad |= 16;
	long fd = vx_open(kmsg_path, O_RDONLY, 0);
	if (fd < 0) bad |= 32;
	else vx_close((int)fd);
	return bad;
}

} // namespace

UTEST(without_privilege_only_reading_all_and_the_size_are_allowed)
{
	long fd = open_kmsg(O_RDONLY);
	UT_EXPECT(fd >= 0);
	if (fd >= 0)
		vx_close((int)fd);
	UT_EQ(ut_in_child(unprivileged_child, nullptr, 10000), 0);
}

int main(int argc, char **argv, char **)
{
	return utest_run("log", argc, argv);
}
