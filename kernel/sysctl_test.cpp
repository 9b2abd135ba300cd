/*
 * Tests of the sysctl value handlers through real user buffers.  There
 * are no user address spaces yet, so a fixture maps two pages of kernel
 * memory at a user address (ktest_user_window; the late tests stay on
 * CPU 0) and the handlers copy through that address
 * as they would from a writing program.
 */
#include <vexor/ktest.h>
#include <vexor/sysctl.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/panic.h>
#include <vexor/pid.h>
#include <vexor/reboot.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/utsname.h>
#include <asm/ktest_user_window.h>

namespace {

constexpr size_t UBUF_SIZE = 8192;
alignas(8192) u8 ubuf_mem[UBUF_SIZE];

/* ubuf_mem seen at a user address of the same cache colour. */
class user_window {
public:
	user_ptr<> user() const { return ktest_user_window::at(ubuf_mem); }

	/* A write of the text at position pos. */
	int write(ctl_table *table, const char *text, size_t *len, loff_t pos = 0)
	{
		*len = strlen(text);
		memcpy(ubuf_mem, text, *len);
		pos_ = pos;
		return table->proc_handler(table, 1, user(), len, &pos_);
	}

	/* A read of at most room bytes at pos; the text read is then in out(). */
	int read(ctl_table *table, size_t room, size_t *len, loff_t pos = 0)
	{
		memset(ubuf_mem, 0, UBUF_SIZE);
		*len = room;
		pos_ = pos;
		return table->proc_handler(table, 0, user(), len, &pos_);
	}

	const char *out() const { return reinterpret_cast<const char *>(ubuf_mem); }
	loff_t pos() const { return pos_; }

private:
	ktest_user_window window_{ubuf_mem, UBUF_SIZE};
	loff_t pos_ = 0;
};

struct saved_strict {
	int v = sysctl_writes_strict;
	~saved_strict() { sysctl_writes_strict = v; }
};

ctl_table int_entry(int *data, size_t n, proc_handler *h, int *min = nullptr, int *max = nullptr)
{
	return { .procname = "test", .data = data, .maxlen = (int)(n * sizeof(int)), .mode = 0644,
		 .proc_handler = h, .extra1 = min, .extra2 = max };
}

} // namespace

KTEST(sysctl, intvec_read_is_one_piece_at_position_zero, KTEST_STAGE_LATE)
{
	user_window uw;
	static const struct {
		int v[4];
		size_t n, room;
		loff_t pos;
		const char *text;
	} cases[] = {
		{ { 4, 4, 1, 7 }, 4, 100, 0, "4\t4\t1\t7\n" },
		{ { 4, 4, 1, 7 }, 4, 100, 7, "" },		/* a vector is read in one piece */
		{ { 4, 4, 1, 7 }, 4, 3, 0, "4\t4" },		/* stops when the buffer is full */
		{ { 4, 4, 1, 7 }, 4, 7, 0, "4\t4\t1\t7" },	/* no room for the newline */
		{ { 123, 0, 0, 0 }, 1, 2, 0, "12" },		/* a number cut short */
		{ { -5, 0, 0, 0 }, 2, 100, 0, "-5\t0\n" },
		{ { -2147483647 - 1, 0, 0, 0 }, 1, 100, 0, "-2147483648\n" },
	};
	for (const auto &c : cases) {
		int v[4];
		memcpy(v, c.v, sizeof(v));
		ctl_table e = int_entry(v, c.n, proc_dointvec);
		size_t len;
		KT_EXPECT_EQ(t, uw.read(&e, c.room, &len, c.pos), 0);
		KT_EXPECT_EQ(t, len, strlen(c.text));
		KT_EXPECT_STREQ(t, uw.out(), c.text);
		KT_EXPECT_EQ(t, uw.pos(), c.pos + (loff_t)len);
	}
}

KTEST(sysctl, intvec_write_parses_and_reports_consumed, KTEST_STAGE_LATE)
{
	user_window uw;
	static const struct {
		const char *text;
		size_t n;
		int err;
		size_t consumed;	/* when err is 0 or a partial write */
		int v0, v1;		/* the vector after the write, from {-9, -9} */
	} cases[] = {
		{ "0x10", 1, 0, 4, 16, -9 },
		{ "010", 1, 0, 3, 8, -9 },
		{ "1a", 1, -EINVAL, 0, -9, -9 },
		{ "-", 1, -EINVAL, 0, -9, -9 },
		{ "0x", 1, -EINVAL, 0, -9, -9 },		/* "0" then an x */
		{ "5 6 7", 2, 0, 4, 5, 6 },			/* text beyond the vector is left */
		{ " 12\n", 2, 0, 4, 12, -9 },
		{ "2147483647", 1, 0, 10, 2147483647, -9 },
		{ "2147483648", 1, -EINVAL, 0, -9, -9 },
		{ "-2147483648", 1, 0, 11, -2147483647 - 1, -9 },
		{ "-2147483649", 1, -EINVAL, 0, -9, -9 },
		{ "4294967296", 1, -EINVAL, 0, -9, -9 },	/* wider than a long: refused, not wrapped */
		{ "000000000000000000001", 1, -EINVAL, 0, -9, -9 },	/* fills the number window */
		{ "00000000000000000001", 1, 0, 20, 1, -9 },
		{ "  \n", 1, -EINVAL, 0, -9, -9 },		/* nothing stored */
		{ "7 x", 2, -EINVAL, 2, 7, -9 },		/* the first element stays stored */
		{ "3,4", 2, -EINVAL, 0, -9, -9 },		/* only blanks separate numbers */
	};
	for (const auto &c : cases) {
		int v[2] = { -9, -9 };
		ctl_table e = int_entry(v, c.n, proc_dointvec);
		size_t len;
		int err = uw.write(&e, c.text, &len);
		KT_EXPECT_EQ(t, err, c.err);
		if (!err || c.consumed) {
			KT_EXPECT_EQ(t, len, c.consumed);
			KT_EXPECT_EQ(t, uw.pos(), (loff_t)c.consumed);
		}
		KT_EXPECT_EQ(t, v[0], c.v0);
		KT_EXPECT_EQ(t, v[1], c.v1);
	}
}

/* Values that wrap to a 32-bit integer inside the bounds were once accepted. */
KTEST(sysctl, minmax_refuses_out_of_bounds_and_wrapping_values, KTEST_STAGE_LATE)
{
	user_window uw;
	int lo = -1, hi = 1, one = 1;
	static const struct {
		const char *text;
		int err;
		int v;		/* from 0 */
	} cases[] = {
		{ "1", 0, 1 },
		{ "-1", 0, -1 },
		{ "2", -EINVAL, 0 },
		{ "-2", -EINVAL, 0 },
		{ "4294967295", -EINVAL, 0 },	/* would be -1 as a 32-bit value */
		{ "-4294967295", -EINVAL, 0 },	/* would be 1 */
		{ "2147483648", -EINVAL, 0 },
	};
	for (const auto &c : cases) {
		int v = 0;
		ctl_table e = int_entry(&v, 1, proc_dointvec_minmax, &lo, &hi);
		size_t len;
		KT_EXPECT_EQ(t, uw.write(&e, c.text, &len), c.err);
		KT_EXPECT_EQ(t, v, c.v);
	}

	/* A 1..1 row (once set it cannot be cleared) and a row with one bound. */
	int v = 0;
	ctl_table once = int_entry(&v, 1, proc_dointvec_minmax, &one, &one);
	size_t len;
	KT_EXPECT_EQ(t, uw.write(&once, "0", &len), -EINVAL);
	KT_EXPECT_EQ(t, uw.write(&once, "1", &len), 0);
	KT_EXPECT_EQ(t, uw.write(&once, "0", &len), -EINVAL);
	KT_EXPECT_EQ(t, v, 1);
	ctl_table floor = int_entry(&v, 1, proc_dointvec_minmax, &one, nullptr);
	KT_EXPECT_EQ(t, uw.write(&floor, "2147483647", &len), 0);
	KT_EXPECT_EQ(t, v, 2147483647);
	KT_EXPECT_EQ(t, uw.write(&floor, "0", &len), -EINVAL);
}

KTEST(sysctl, tick_handlers_convert_units, KTEST_STAGE_LATE)
{
	user_window uw;
	static const struct {
		proc_handler *h;
		const char *text;
		int err;
		int stored;		/* ticks after the write, from 0 */
		const char *reread;	/* what a read then gives */
	} cases[] = {
		{ proc_dointvec_jiffies, "3", 0, 3000, "3\n" },
		{ proc_dointvec_jiffies, "-2", 0, -2000, "-2\n" },
		{ proc_dointvec_jiffies, "2147483", 0, 2147483000, "2147483\n" },
		{ proc_dointvec_jiffies, "2147484", -EINVAL, 0, "0\n" },
		{ proc_dointvec_userhz_jiffies, "5", 0, 50, "5\n" },
		{ proc_dointvec_userhz_jiffies, "214748301", -EINVAL, 0, "0\n" },
		{ proc_dointvec_ms_jiffies, "250", 0, 250, "250\n" },
		{ proc_dointvec_ms_jiffies, "-1", 0, (int)MAX_JIFFY_OFFSET, "1073741822\n" },
	};
	for (const auto &c : cases) {
		int v = 0;
		ctl_table e = int_entry(&v, 1, c.h);
		size_t len;
		KT_EXPECT_EQ(t, uw.write(&e, c.text, &len), c.err);
		KT_EXPECT_EQ(t, v, c.stored);
		KT_EXPECT_EQ(t, uw.read(&e, 64, &len), 0);
		KT_EXPECT_STREQ(t, uw.out(), c.reread);
	}
	/* A tick value that is no whole second is shown truncated. */
	int v = 3999;
	ctl_table e = int_entry(&v, 1, proc_dointvec_jiffies);
	size_t len;
	KT_EXPECT_EQ(t, uw.read(&e, 64, &len), 0);
	KT_EXPECT_STREQ(t, uw.out(), "3\n");
}

/*
 * A negative or out-of-range value used to be skipped with success (its
 * element kept its value and the next number went to the next element);
 * it is refused like an integer out of bounds.  A trailing newline after
 * fewer numbers than the vector holds used to fail the write after
 * storing them.
 */
KTEST(sysctl, doulongvec_minmax_refuses_negative_and_out_of_range, KTEST_STAGE_LATE)
{
	user_window uw;
	unsigned long lo = 10, hi = 100;
	static const struct {
		const char *text;
		int err;
		size_t consumed;
		unsigned long v0, v1;	/* from {50, 60} */
	} cases[] = {
		{ "-5 20", -EINVAL, 0, 50, 60 },
		{ "200", -EINVAL, 0, 50, 60 },
		{ "5", -EINVAL, 0, 50, 60 },
		{ "20 300", -EINVAL, 6, 20, 60 },	/* stops at the refused value */
		{ "20 30", 0, 5, 20, 30 },
		{ "20\n", 0, 3, 20, 60 },
		{ "0x14 0100", 0, 9, 20, 64 },
	};
	for (const auto &c : cases) {
		unsigned long v[2] = { 50, 60 };
		ctl_table e = { .procname = "test", .data = v, .maxlen = sizeof(v), .mode = 0644,
				.proc_handler = proc_doulongvec_minmax, .extra1 = &lo, .extra2 = &hi };
		size_t len;
		int err = uw.write(&e, c.text, &len);
		KT_EXPECT_EQ(t, err, c.err);
		if (!err || c.consumed)
			KT_EXPECT_EQ(t, len, c.consumed);
		KT_EXPECT_EQ(t, v[0], c.v0);
		KT_EXPECT_EQ(t, v[1], c.v1);
	}

	/* Reads, and the millisecond form kept exact beyond 2^32 / 1000. */
	unsigned long v[2] = { 5000000, 4294967295ul };
	ctl_table e = { .procname = "test", .data = v, .maxlen = sizeof(v), .mode = 0644,
			.proc_handler = proc_doulongvec_ms_jiffies_minmax };
	size_t len;
	KT_EXPECT_EQ(t, uw.read(&e, 64, &len), 0);
	KT_EXPECT_STREQ(t, uw.out(), "5000000\t4294967295\n");
	KT_EXPECT_EQ(t, uw.write(&e, "4294967295 7", &len), 0);
	KT_EXPECT_EQ(t, v[0], 4294967295ul);
	KT_EXPECT_EQ(t, v[1], 7ul);
}

KTEST(sysctl, nonzero_position_follows_writes_strict, KTEST_STAGE_LATE)
{
	user_window uw;
	saved_strict keep;
	static const struct {
		int strict;
		int v;			/* the integer after writing "7" at position 3, from 1 */
		const char *s;		/* the string after writing "xy" at position 2, from "abcd" */
	} cases[] = {
		{ -1, 7, "xy" },
		{ 0, 7, "xy" },
		{ 1, 1, "abxy" },
	};
	for (const auto &c : cases) {
		sysctl_writes_strict = c.strict;
		int v = 1;
		ctl_table e = int_entry(&v, 1, proc_dointvec);
		size_t len;
		KT_EXPECT_EQ(t, uw.write(&e, "7", &len, 3), 0);
		KT_EXPECT_EQ(t, len, 1u);		/* ignored or not, the count is consumed */
		KT_EXPECT_EQ(t, uw.pos(), 4);
		KT_EXPECT_EQ(t, v, c.v);

		char s[8] = "abcd";
		ctl_table se = { .procname = "test", .data = s, .maxlen = sizeof(s), .mode = 0644,
				 .proc_handler = proc_dostring };
		KT_EXPECT_EQ(t, uw.write(&se, "xy", &len, 2), 0);
		KT_EXPECT_EQ(t, uw.pos(), 4);
		KT_EXPECT_STREQ(t, s, c.s);
	}
	KT_EXPECT(t, ktest_log_contains("wrote to test when file position was not 0!"));

	/* Strict: a string position beyond its end does nothing. */
	sysctl_writes_strict = 1;
	char s[8] = "ab";
	ctl_table se = { .procname = "test", .data = s, .maxlen = sizeof(s), .mode = 0644,
			 .proc_handler = proc_dostring };
	size_t len;
	KT_EXPECT_EQ(t, uw.write(&se, "zz", &len, 5), 0);
	KT_EXPECT_STREQ(t, s, "ab");
}

KTEST(sysctl, dostring_reads_from_position_and_writes_bounded, KTEST_STAGE_LATE)
{
	user_window uw;
	saved_strict keep;
	sysctl_writes_strict = -1;
	char s[256] = "hello";
	ctl_table e = { .procname = "test", .data = s, .maxlen = sizeof(s), .mode = 0644,
			.proc_handler = proc_dostring };
	static const struct {
		size_t room;
		loff_t pos;
		const char *text;
	} reads[] = {
		{ 100, 0, "hello\n" },
		{ 3, 0, "hel" },
		{ 100, 3, "lo\n" },
		{ 100, 5, "\n" },
		{ 100, 6, "" },
	};
	for (const auto &r : reads) {
		size_t len;
		KT_EXPECT_EQ(t, uw.read(&e, r.room, &len, r.pos), 0);
		KT_EXPECT_EQ(t, len, strlen(r.text));
		KT_EXPECT_STREQ(t, uw.out(), r.text);
		KT_EXPECT_EQ(t, uw.pos(), r.pos + (loff_t)len);
	}

	/* A 300-character write keeps 255 characters; the whole count is consumed. */
	char text[301];
	for (int i = 0; i < 300; i++)
		text[i] = (char)('a' + i % 26);
	text[300] = 0;
	size_t len;
	KT_EXPECT_EQ(t, uw.write(&e, text, &len), 0);
	KT_EXPECT_EQ(t, len, 300u);
	KT_EXPECT_EQ(t, strlen(s), 255u);
	KT_EXPECT_EQ(t, memcmp(s, text, 255), 0);

	/* A newline ends the string. */
	KT_EXPECT_EQ(t, uw.write(&e, "ab\ncd", &len), 0);
	KT_EXPECT_EQ(t, len, 5u);
	KT_EXPECT_STREQ(t, s, "ab");
}

KTEST(sysctl, large_bitmap_ranges, KTEST_STAGE_LATE)
{
	user_window uw;
	unsigned long bits[1] = { 0 };
	unsigned long *map = bits;
	ctl_table e = { .procname = "test", .data = &map, .maxlen = 8, .mode = 0644,
			.proc_handler = proc_do_large_bitmap };
	static const struct {
		const char *text;
		loff_t pos;
		int err;
		unsigned long bits;	/* after the write, from 0x1 */
	} cases[] = {
		{ "1-3,7", 0, 0, 0x8e },
		{ "\n1-3,7\n", 0, 0, 0x8e },
		{ "4", 0, 0, 0x10 },
		{ "4", 5, 0, 0x11 },		/* at a position the bits are added */
		{ "3-1", 0, -EINVAL, 0x1 },
		{ "8", 0, -EINVAL, 0x1 },	/* beyond the bit count */
		{ "2-8", 0, -EINVAL, 0x1 },
		{ "-1", 0, -EINVAL, 0x1 },
		{ "1;2", 0, -EINVAL, 0x1 },
	};
	for (const auto &c : cases) {
		bits[0] = 0x1;
		size_t len;
		KT_EXPECT_EQ(t, uw.write(&e, c.text, &len, c.pos), c.err);
		KT_EXPECT_EQ(t, bits[0], c.bits);
		if (!c.err)
			KT_EXPECT_EQ(t, len, strlen(c.text));
	}

	bits[0] = 0x8e;
	size_t len;
	KT_EXPECT_EQ(t, uw.read(&e, 100, &len), 0);
	KT_EXPECT_STREQ(t, uw.out(), "1-3,7\n");
	KT_EXPECT_EQ(t, uw.read(&e, 2, &len), 0);
	KT_EXPECT_STREQ(t, uw.out(), "1-");
	KT_EXPECT_EQ(t, uw.read(&e, 100, &len, 6), 0);
	KT_EXPECT_EQ(t, len, 0u);
}

KTEST(sysctl, taint_only_adds_bits, KTEST_STAGE_LATE)
{
	user_window uw;
	u32 saved = tainted_mask;
	ctl_table e = { .procname = "tainted", .maxlen = sizeof(long), .mode = 0644,
			.proc_handler = proc_taint };
	tainted_mask = 1u << 9;
	size_t len;
	KT_EXPECT_EQ(t, uw.write(&e, "4096", &len), 0);
	KT_EXPECT_EQ(t, tainted_mask, (1u << 9) | (1u << 12));
	KT_EXPECT_EQ(t, uw.write(&e, "0", &len), 0);
	KT_EXPECT_EQ(t, tainted_mask, (1u << 9) | (1u << 12));
	KT_EXPECT_EQ(t, uw.read(&e, 64, &len), 0);
	KT_EXPECT_STREQ(t, uw.out(), "4608\n");
	tainted_mask = saved;
}

KTEST(sysctl, cad_pid_names_a_live_process, KTEST_STAGE_LATE)
{
	user_window uw;
	ctl_table e = { .procname = "cad_pid", .maxlen = sizeof(int), .mode = 0600,
			.proc_handler = proc_do_cad_pid };
	struct pid *saved = get_pid(cad_pid);
	struct pid *mine = get_task_pid(current, PIDTYPE_PID);
	int me = pid_vnr(mine);
	put_pid(mine);
	char text[16];
	snprintf(text, sizeof(text), "%d", me);
	size_t len;
	KT_EXPECT_EQ(t, uw.write(&e, text, &len), 0);
	KT_EXPECT_EQ(t, pid_vnr(cad_pid), me);
	KT_EXPECT_EQ(t, uw.read(&e, 64, &len), 0);
	KT_EXPECT_EQ(t, len, strlen(text) + 1);
	KT_EXPECT_EQ(t, memcmp(uw.out(), text, strlen(text)), 0);
	KT_EXPECT_EQ(t, uw.write(&e, "1000000", &len), -ESRCH);	/* above pid_max */
	KT_EXPECT_EQ(t, pid_vnr(cad_pid), me);
	put_pid(xchg(&cad_pid, saved));
}

/* The tables as the registry will check them: every file row has what its handler needs. */
namespace {

proc_handler *const needs_data[] = {
	proc_dostring, proc_dointvec, proc_dointvec_minmax, proc_dointvec_jiffies,
	proc_dointvec_userhz_jiffies, proc_dointvec_ms_jiffies, proc_doulongvec_minmax,
	proc_doulongvec_ms_jiffies_minmax,
};

/* Checks the entries of dir, directories among them (kernel.random) included; counts the files. */
void check_rows(struct ktest *t, ctl_table *dir, int *rows)
{
	for (ctl_table *e = dir->child; e && e->procname; e++) {
		if (e->child) {
			KT_EXPECT(t, !e->proc_handler);
			KT_EXPECT_EQ(t, e->mode, 0555);
			check_rows(t, e, rows);
			continue;
		}
		(*rows)++;
		KT_EXPECT(t, e->proc_handler);
		KT_EXPECT_EQ(t, e->mode & ~0666, 0);
		for (proc_handler *h : needs_data)
			if (e->proc_handler == h)
				KT_EXPECT(t, e->data && e->maxlen);
	}
}

} // namespace

KTEST(sysctl, tables_pass_the_registry_check, KTEST_STAGE_EARLY)
{
	ctl_table *roots[] = { sysctl_base_table, uts_root_table };
	int rows = 0;
	for (ctl_table *root : roots)
		for (ctl_table *dir = root; dir->procname; dir++) {
			KT_EXPECT(t, dir->child && !dir->proc_handler);
			KT_EXPECT_EQ(t, dir->mode, 0555);
			check_rows(t, dir, &rows);
		}
	KT_EXPECT(t, rows > 20);
}

KTEST(sysctl, uts_rows_use_the_callers_record, KTEST_STAGE_LATE)
{
	user_window uw;
	ctl_table *rows = uts_root_table[0].child;
	ctl_table *ostype = &rows[UTS_PROC_OSTYPE], *host = &rows[UTS_PROC_HOSTNAME];
	KT_EXPECT_STREQ(t, ostype->procname, "ostype");
	KT_EXPECT_STREQ(t, host->procname, "hostname");
	size_t len;
	KT_EXPECT_EQ(t, uw.read(ostype, 64, &len), 0);
	KT_EXPECT_EQ(t, len, strlen(utsname()->sysname) + 1);
	KT_EXPECT_EQ(t, memcmp(uw.out(), utsname()->sysname, len - 1), 0);

	char saved[__NEW_UTS_LEN + 1];
	memcpy(saved, utsname()->nodename, sizeof(saved));
	int events = atomic_read(&host->poll->event);
	KT_EXPECT_EQ(t, uw.write(host, "box\n", &len), 0);
	KT_EXPECT_STREQ(t, utsname()->nodename, "box");
	KT_EXPECT_EQ(t, atomic_read(&host->poll->event), events + 1);
	uts_proc_notify(UTS_PROC_HOSTNAME);
	KT_EXPECT_EQ(t, atomic_read(&host->poll->event), events + 2);
	memcpy(utsname()->nodename, saved, sizeof(saved));
}

/*
 * A user buffer that the copy refuses (it runs into kernel space under a
 * user task's address limit) fails the call with -EFAULT and leaves the
 * position and the variable.
 */
KTEST(sysctl, refused_user_buffer_gives_efault, KTEST_STAGE_LATE)
{
	thread_info *ti = current_thread_info();
	unsigned long saved_limit = ti->addr_limit;
	ti->addr_limit = USER_ADDR_LIMIT;
	/* Even one byte there reaches the limit, so nothing is touched. */
	const user_ptr<> bad(USER_ADDR_LIMIT - 1);

	int v[2] = { 1, 2 };
	unsigned long ul[1] = { 3 };
	unsigned long bits[1] = { 0 };
	unsigned long *map = bits;
	char s[8] = "abc";
	ctl_table entries[] = {
		int_entry(v, 2, proc_dointvec),
		{ .procname = "test", .data = ul, .maxlen = sizeof(ul), .mode = 0644,
		  .proc_handler = proc_doulongvec_minmax },
		{ .procname = "test", .data = &map, .maxlen = 8, .mode = 0644,
		  .proc_handler = proc_do_large_bitmap },
		{ .procname = "test", .data = s, .maxlen = sizeof(s), .mode = 0644,
		  .proc_handler = proc_dostring },
	};
	for (ctl_table &e : entries)
		for (int write = 0; write < 2; write++) {
			size_t len = 32;
			loff_t pos = 0;
			KT_EXPECT_EQ(t, e.proc_handler(&e, write, bad, &len, &pos), -EFAULT);
			KT_EXPECT_EQ(t, pos, 0);
		}
	ti->addr_limit = saved_limit;
	KT_EXPECT_EQ(t, v[0], 1);
	KT_EXPECT_EQ(t, ul[0], 3ul);
	KT_EXPECT_STREQ(t, s, "abc");
}
