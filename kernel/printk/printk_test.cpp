/*
 * Tests of the log ring: record layout and the wrap marker, sequence
 * numbers, truncation, level prefixes, continuation lines, rendering in the
 * console, syslog and extended forms, and sizing the ring at boot; with
 * real tasks and interrupts: continuation lines of two tasks, timestamps
 * from the local clock, deferred printing from a hard interrupt, the wake-up
 * of log readers and the rate limits.
 */
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/init.h>
#include <vexor/completion.h>
#include <vexor/console.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/hrtimer.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/preempt.h>
#include <vexor/sched.h>
#include <vexor/wait.h>
#include "test_ring.h"

namespace {

__aligned(8) char small_ring[512];
__aligned(8) char ring_4k[4096];
__aligned(8) char big_ring[32768];
char tbuf[1100];

u16 store_text(const char *text)
{
	return (u16)log_store(0, 6, LOG_NEWLINE, 1, nullptr, 0, text, (u16)strlen(text));
}

} // namespace

KTEST(printk, ring_wraps_with_marker, KTEST_STAGE_EARLY)
{
	test_ring ring(small_ring, sizeof(small_ring));
	char text[41];
	bool wrapped = false;

	for (int i = 0; i < 30; i++) {
		/* 16 + 40 bytes: 56, a multiple of 8. */
		memset(text, 'a' + (i % 26), 40);
		text[40] = 0;
		u32 before = log_next_idx;
		KT_EXPECT_EQ(t, store_text(text), 40);
		KT_EXPECT_EQ(t, log_next_seq, (u64)i + 1);
		if (log_next_idx == 56 && before != 0) {
			/* No room left before the end: a zero header marks the wrap. */
			auto *marker = (struct log_record *)(small_ring + before);
			KT_EXPECT_EQ(t, marker->len, 0);
			KT_EXPECT_EQ(t, marker->text_len, 0);
			KT_EXPECT(t, before + 56 + 16 > sizeof(small_ring));
			wrapped = true;
		}
		KT_EXPECT(t, log_next_idx + 16 <= sizeof(small_ring));
	}
	KT_EXPECT(t, wrapped);
	KT_EXPECT(t, log_first_seq > 0);

	/* Walking from the oldest record visits every survivor in order. */
	u32 idx = log_first_idx;
	for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
		struct log_record *msg = log_from_idx(idx);
		KT_ASSERT(t, msg->len == 56);
		KT_EXPECT_EQ(t, log_text(msg)[0], (char)('a' + (int)((u32)seq % 26)));
		KT_EXPECT_EQ(t, msg->level, 6);
		KT_EXPECT_EQ(t, msg->flags, LOG_NEWLINE);
		KT_EXPECT_EQ(t, msg->ts_nsec, 1ull);
		KT_EXPECT_EQ(t, ((uintptr_t)msg - (uintptr_t)small_ring) % 8, 0u);
		idx = log_next(idx);
	}
	KT_EXPECT_EQ(t, idx, log_next_idx);
}

KTEST(printk, record_layout_and_truncation, KTEST_STAGE_EARLY)
{
	test_ring ring(small_ring, sizeof(small_ring));
	static const char dict[] = "A=1\0B=2";
	KT_EXPECT_EQ(t, log_store(3, 5, LOG_PREFIX | LOG_NEWLINE, 77, dict, sizeof(dict) - 1, "hi", 2), 2u);
	const u8 *r = (const u8 *)small_ring;
	KT_EXPECT_EQ(t, r[0], 77);                       /* timestamp, little-endian */
	KT_EXPECT_EQ(t, r[8] | r[9] << 8, 32);           /* 16 + 2 + 7, padded to 8 */
	KT_EXPECT_EQ(t, r[10], 2);
	KT_EXPECT_EQ(t, r[12], 7);
	KT_EXPECT_EQ(t, r[14], 3);
	KT_EXPECT_EQ(t, r[15], (5 << 5) | LOG_PREFIX | LOG_NEWLINE);
	KT_EXPECT(t, memcmp(r + 16, "hiA=1\0B=2", 9) == 0);

	/* Too big even for an empty ring: cut to a quarter and marked. */
	static char huge[600];
	memset(huge, 'x', sizeof(huge));
	u32 n = log_store(0, 4, LOG_NEWLINE, 1, dict, 7, huge, sizeof(huge));
	KT_EXPECT_EQ(t, n, 128u + 11u);
	struct log_record *msg = test_ring::last();
	KT_EXPECT_EQ(t, msg->dict_len, 0);
	KT_EXPECT(t, memcmp(log_text(msg) + 128, "<truncated>", 11) == 0);
}

KTEST(printk, level_prefixes, KTEST_STAGE_EARLY)
{
	test_ring ring(ring_4k, sizeof(ring_4k));
	static const struct {
		const char *text;
		int level;
		int want_level;
		unsigned int want_flags;
		const char *want_text;
	} cases[] = {
		{ "\0013disk failed\n", LOGLEVEL_DEFAULT, 3, LOG_PREFIX | LOG_NEWLINE, "disk failed" },
		{ "\0013disk failed\n", 5, 5, LOG_PREFIX | LOG_NEWLINE, "disk failed" },
		{ "\001dplain\n", LOGLEVEL_DEFAULT, 4, LOG_PREFIX | LOG_NEWLINE, "plain" },
		{ "no prefix\n", LOGLEVEL_DEFAULT, 4, LOG_NEWLINE, "no prefix" },
		{ "\001xodd\n", LOGLEVEL_DEFAULT, 4, LOG_NEWLINE, "\001xodd" },
	};
	for (const auto &c : cases) {
		(void)printk_emit(0, c.level, nullptr, 0, "%s", c.text);
		struct log_record *msg = test_ring::last();
		KT_EXPECT_EQ(t, msg->level, c.want_level);
		KT_EXPECT_EQ(t, msg->flags, c.want_flags);
		KT_EXPECT_STREQ(t, record_text(msg, tbuf, sizeof(tbuf)), c.want_text);
	}

	/* Another facility keeps its text as it is. */
	(void)printk_emit(1, 6, nullptr, 0, "\0013user\n");
	KT_EXPECT_EQ(t, test_ring::last()->text_len, 6);
	KT_EXPECT_EQ(t, test_ring::last()->facility, 1);

	/* A dictionary makes a complete line of its own. */
	(void)printk_emit(0, 6, "K=v", 3, "with dict");
	KT_EXPECT_EQ(t, test_ring::last()->flags, LOG_PREFIX | LOG_NEWLINE);
	KT_EXPECT_EQ(t, test_ring::last()->dict_len, 3);

	/* At most 991 bytes of text per call. */
	static char longtext[1200];
	memset(longtext, 'y', sizeof(longtext) - 1);
	KT_EXPECT_EQ(t, printk("%s\n", longtext), 991);
	KT_EXPECT_EQ(t, test_ring::last()->text_len, 991);
}

KTEST(printk, continuation_lines, KTEST_STAGE_EARLY)
{
	test_ring ring(ring_4k, sizeof(ring_4k));
	u64 seq = log_next_seq;

	KT_EXPECT_EQ(t, printk("abc"), 3);
	KT_EXPECT_EQ(t, printk("def\n"), 3);
	KT_EXPECT_EQ(t, log_next_seq, seq + 1);
	struct log_record *msg = test_ring::last();
	KT_EXPECT_STREQ(t, record_text(msg, tbuf, sizeof(tbuf)), "abcdef");
	KT_EXPECT_EQ(t, msg->flags & (LOG_NEWLINE | LOG_CONT), LOG_NEWLINE);

	/* A fragment followed by a message with its own level: two lines. */
	(void)printk("abc");
	(void)printk(KERN_INFO "def\n");
	KT_EXPECT_EQ(t, log_next_seq, seq + 3);
	u32 idx = log_first_idx;
	for (u64 s = log_first_seq; s < seq + 1; s++)
		idx = log_next(idx);
	msg = log_from_idx(idx);
	KT_EXPECT_STREQ(t, record_text(msg, tbuf, sizeof(tbuf)), "abc");
	KT_EXPECT(t, msg->flags & LOG_NEWLINE);
	msg = log_from_idx(log_next(idx));
	KT_EXPECT_STREQ(t, record_text(msg, tbuf, sizeof(tbuf)), "def");
	KT_EXPECT_EQ(t, msg->flags, LOG_PREFIX | LOG_NEWLINE);
	KT_EXPECT_EQ(t, msg->level, 6);

	/* A long open line is stored in pieces marked as fragments. */
	static char piece[401];
	memset(piece, 'z', 400);
	(void)printk("%s", piece);
	(void)printk("%s", piece);
	(void)printk("%s", piece);
	(void)printk("\n");
	KT_EXPECT(t, log_next_seq >= seq + 5);
	idx = log_first_idx;
	for (u64 s = log_first_seq; s < seq + 3; s++)
		idx = log_next(idx);
	msg = log_from_idx(idx);
	KT_EXPECT_EQ(t, msg->text_len, 800);
	KT_EXPECT(t, msg->flags & LOG_CONT);
}

KTEST(printk, rendering_forms, KTEST_STAGE_EARLY)
{
	test_ring ring(small_ring, sizeof(small_ring));
	char out[128];

	(void)log_store(0, 6, LOG_NEWLINE, 1500000000ull, nullptr, 0, "a\nb", 3);
	struct log_record *msg = test_ring::last();
	size_t n = msg_print_text(msg, LOG_NEWLINE, true, out, sizeof(out));
	out[n] = 0;
	KT_EXPECT_STREQ(t, out, "<6>a\n<6>b\n");
	KT_EXPECT_EQ(t, msg_print_text(msg, LOG_NEWLINE, true, nullptr, 0), n);

	bool old_time = printk_time;
	printk_time = true;
	n = msg_print_text(msg, LOG_NEWLINE, false, out, sizeof(out));
	out[n] = 0;
	KT_EXPECT_STREQ(t, out, "[    1.500000] a\n[    1.500000] b\n");
	KT_EXPECT_EQ(t, print_time(1500000000ull, nullptr), 15u);
	printk_time = old_time;

	n = msg_print_ext_header(out, sizeof(out), msg, 42, LOG_NEWLINE);
	out[n] = 0;
	KT_EXPECT_STREQ(t, out, "6,42,1500000,-;");

	/* Fragments: no prefix for the tail, no newline for an open line. */
	(void)log_store(0, 6, LOG_CONT, 1, nullptr, 0, "\x1b" "x\\", 3);
	msg = test_ring::last();
	n = msg_print_text(msg, LOG_CONT, true, out, sizeof(out));
	out[n] = 0;
	KT_EXPECT_STREQ(t, out, "\x1b" "x\\");
	n = msg_print_text(msg, LOG_NEWLINE, true, out, sizeof(out));
	out[n] = 0;
	KT_EXPECT_STREQ(t, out, "<6>\x1b" "x\\");
	n = msg_print_ext_header(out, sizeof(out), msg, 43, LOG_NEWLINE);
	out[n] = 0;
	KT_EXPECT_STREQ(t, out, "6,43,0,c;");
	n = msg_print_ext_header(out, sizeof(out), msg, 43, LOG_CONT);
	out[n] = 0;
	KT_EXPECT_STREQ(t, out, "6,43,0,+;");
	n = msg_print_ext_body(out, sizeof(out), "K=\x01\0L", 5, log_text(msg), msg->text_len);
	out[n] = 0;
	KT_EXPECT_STREQ(t, out, "\\x1bx\\x5c\n K=\\x01\n L\n");

	/* A buffer too small for a piece stops the rendering there. */
	(void)log_store(0, 6, LOG_NEWLINE, 1, nullptr, 0, "12345\n678", 9);
	n = msg_print_text(test_ring::last(), LOG_NEWLINE, true, out, 12);
	out[n] = 0;
	KT_EXPECT_STREQ(t, out, "<6>12345\n");
}

KTEST(printk, log_buf_len_sizing, KTEST_STAGE_EARLY)
{
	const struct setup_option *opt = nullptr;
	for (const struct setup_option *p = __setup_start; p < __setup_end; p++)
		if (strcmp(p->str, "log_buf_len") == 0)
			opt = p;
	KT_ASSERT(t, opt && opt->early);

	static const struct { const char *arg; u32 want; } cases[] = {
		{ "8K", 0 }, { "16K", 0 }, { "20K", 32768 }, { "1M", 1u << 20 }, { "65537", 131072 },
	};
	u32 saved = new_log_buf_len;
	for (const auto &c : cases) {
		char arg[16];
		strlcpy(arg, c.arg, sizeof(arg));
		new_log_buf_len = 0;
		(void)opt->setup_func(arg);
		KT_EXPECT_EQ(t, new_log_buf_len, c.want);
	}
	new_log_buf_len = saved;
	KT_EXPECT(t, log_buf_len >= 16384);

	/* Moving the static ring keeps every record where it was. */
	if (log_buf != __log_buf)
		return;
	test_ring ring(__log_buf, 0); /* only to restore the live state afterwards */
	log_buf = __log_buf;
	log_buf_len = __LOG_BUF_LEN;
	log_first_seq = ring.first_seq;
	log_next_seq = ring.next_seq;
	log_first_idx = ring.first_idx;
	log_next_idx = ring.next_idx;
	console_seq = log_next_seq;
	console_idx = log_next_idx;
	u64 before = log_next_seq;
	log_buf_switch(big_ring, sizeof(big_ring));
	KT_EXPECT(t, log_buf == big_ring);
	KT_EXPECT_EQ(t, log_buf_len, 32768u);
	KT_EXPECT_EQ(t, new_log_buf_len, 0u);
	KT_EXPECT_EQ(t, log_next_seq, before + 2);
	KT_EXPECT(t, memcmp(big_ring, __log_buf, ring.next_idx) == 0);
	u32 idx = log_first_idx;
	for (u64 s = log_first_seq; s + 2 < log_next_seq; s++)
		idx = log_next(idx);
	KT_EXPECT_STREQ(t, record_text(log_from_idx(idx), tbuf, sizeof(tbuf)), "log_buf_len: 32768 bytes");
	new_log_buf_len = saved;
}

namespace {

/* The record of the private ring whose text is text, or none. */
struct log_record *find_record(const char *text)
{
	u32 idx = log_first_idx;
	for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
		struct log_record *msg = log_from_idx(idx);
		if (msg->text_len == strlen(text) && !memcmp(log_text(msg), text, msg->text_len))
			return msg;
		idx = log_next(idx);
	}
	return nullptr;
}

struct fragment_task {
	const char *text;
	struct completion done;
};

int print_fragment(void *data)
{
	auto *f = static_cast<fragment_task *>(data);
	(void)printk("%s", f->text);
	complete(&f->done);
	return 0;
}

/* Prints text from a task of its own and waits until it has. */
bool print_from_other_task(const char *text)
{
	static fragment_task f;
	f.text = text;
	init_completion(&f.done);
	struct task_struct *k = kthread_run(print_fragment, &f, "printk-frag");
	if (IS_ERR(k))
		return false;
	wait_for_completion(&f.done);
	return true;
}

} // namespace

/*
 * An open line belongs to the task that began it: another task's fragment
 * or line ends it, and the owner's later text is a line of its own.
 */
KTEST(printk, continuation_lines_of_two_tasks_stay_apart, KTEST_STAGE_LATE)
{
	test_ring ring(ring_4k, sizeof(ring_4k));

	(void)printk("cont-own-a");
	(void)printk("cont-own-b\n");
	KT_EXPECT(t, find_record("cont-own-acont-own-b") != nullptr);

	(void)printk("cont-mine");
	KT_ASSERT(t, print_from_other_task("cont-theirs\n"));
	struct log_record *mine = find_record("cont-mine");
	struct log_record *theirs = find_record("cont-theirs");
	KT_ASSERT(t, mine && theirs);
	KT_EXPECT(t, mine->flags & LOG_NEWLINE);
	KT_EXPECT(t, theirs->flags & LOG_NEWLINE);

	/* Their open fragment is sealed by our complete line, which stays ours. */
	KT_ASSERT(t, print_from_other_task("cont-open"));
	(void)printk("cont-close\n");
	KT_EXPECT(t, find_record("cont-open") != nullptr);
	KT_EXPECT(t, find_record("cont-close") != nullptr);
	KT_EXPECT(t, find_record("cont-opencont-close") == nullptr);
}

KTEST(printk, timestamps_come_from_the_local_clock, KTEST_STAGE_LATE)
{
	test_ring ring(ring_4k, sizeof(ring_4k));
	bool old_time = printk_time;
	char out[64];

	(void)printk("stamp-one\n");
	(void)printk("stamp-two\n");
	struct log_record *one = find_record("stamp-one");
	struct log_record *two = find_record("stamp-two");
	KT_ASSERT(t, one && two);
	KT_EXPECT(t, one->ts_nsec > 0);
	KT_EXPECT(t, two->ts_nsec >= one->ts_nsec);

	printk_time = true;
	struct {
		u64 ns;
		const char *text;
	} const cases[] = {
		{ 0, "[    0.000000] " },
		{ 1999ull, "[    0.000001] " },
		{ 123456789012ull, "[  123.456789] " },
		{ 100000000001000ull, "[100000.000001] " },
	};
	for (const auto &c : cases) {
		size_t n = print_time(c.ns, out);
		out[n] = 0;
		KT_EXPECT_STREQ(t, out, c.text);
		KT_EXPECT_EQ(t, print_time(c.ns, nullptr), n);
	}

	/* A rendered line carries its own record's time. */
	size_t n = msg_print_text(two, LOG_NEWLINE, false, out, sizeof(out));
	out[n] = 0;
	char expect[64];
	size_t m = print_time(two->ts_nsec, expect);
	strcpy(expect + m, "stamp-two\n");
	KT_EXPECT_STREQ(t, out, expect);
	printk_time = false;
	KT_EXPECT_EQ(t, print_time(two->ts_nsec, out), 0u);
	printk_time = old_time;
}

namespace {

struct capture {
	struct console con;
	char out[512];
	unsigned int len;
};
capture cap;

void capture_write(struct console *con, const char *s, unsigned int n)
{
	auto *c = container_of(con, capture, con);
	for (unsigned int i = 0; i < n && c->len + 1 < sizeof(c->out); i++)
		c->out[c->len++] = s[i];
	c->out[c->len] = 0;
}

struct deferred_state {
	struct hrtimer timer;
	volatile bool fired;
	bool in_hardirq;
	bool printed_at_once;
	int stored;
};
deferred_state dstate;

enum hrtimer_restart print_deferred_from_irq(struct hrtimer *)
{
	dstate.in_hardirq = in_irq();
	dstate.stored = printk_deferred(KERN_ERR "deferred-from-irq\n");
	/* Only the ring has it: the consoles wait for this CPU's irq-work. */
	dstate.printed_at_once = strstr(cap.out, "deferred-from-irq") != nullptr;
	dstate.fired = true;
	return HRTIMER_NORESTART;
}

} // namespace

KTEST(printk, deferred_message_from_a_hard_interrupt_reaches_the_console, KTEST_STAGE_LATE)
{
	test_ring ring(ring_4k, sizeof(ring_4k));
	memset(&cap, 0, sizeof(cap));
	strlcpy(cap.con.name, "ktcap", sizeof(cap.con.name));
	cap.con.write = capture_write;
	cap.con.index = -1;
	register_console(&cap.con);
	KT_ASSERT(t, cap.con.flags & CON_ENABLED);

	memset(&dstate, 0, sizeof(dstate));
	hrtimer_init(&dstate.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	dstate.timer.function = print_deferred_from_irq;
	hrtimer_start(&dstate.timer, 1000000, HRTIMER_MODE_REL);

	/* Bounded by the test's time-out only: the next ticks run the irq-work. */
	for (int i = 0; i < 5000 && !strstr(cap.out, "deferred-from-irq"); i++)
		msleep(1);
	(void)hrtimer_cancel(&dstate.timer);

	KT_EXPECT(t, dstate.fired);
	KT_EXPECT(t, dstate.in_hardirq);
	KT_EXPECT_EQ(t, dstate.stored, 17);
	KT_EXPECT(t, !dstate.printed_at_once);
	if (!strstr(cap.out, "deferred-from-irq\n"))
		ktest_fail(t, __FILE__, __LINE__, "console got \"%s\"", cap.out);
	struct log_record *msg = find_record("deferred-from-irq");
	KT_ASSERT(t, msg);
	KT_EXPECT_EQ(t, msg->level, 3);
	KT_EXPECT_EQ(t, unregister_console(&cap.con), 0);
}

namespace {

struct reader {
	u64 seen_seq;
	volatile bool woken;
	struct completion started;
	struct completion done;
};
reader rd;

/* Sleeps on the readers' queue as a log reader does, until a record arrives. */
int wait_for_records(void *)
{
	complete(&rd.started);
	int r = wait_event_interruptible(log_wait, log_next_seq != rd.seen_seq);
	rd.woken = r == 0;
	complete(&rd.done);
	return 0;
}

} // namespace

KTEST(printk, new_record_wakes_the_log_readers, KTEST_STAGE_LATE)
{
	rd.seen_seq = log_next_seq;
	rd.woken = false;
	init_completion(&rd.started);
	init_completion(&rd.done);
	struct task_struct *k = kthread_run(wait_for_records, nullptr, "printk-reader");
	KT_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&rd.started);
	/* Give it time to go to sleep; a record stored earlier also ends its wait. */
	msleep(20);
	(void)printk(KERN_INFO "record for the readers\n");
	KT_EXPECT(t, wait_for_completion_timeout(&rd.done, 30 * HZ) != 0);
	KT_EXPECT(t, rd.woken);
}

KTEST(printk, rate_limits, KTEST_STAGE_LATE)
{
	/* The timed limit: the first call passes and starts the interval. */
	unsigned long last = 0;
	KT_EXPECT(t, printk_timed_ratelimit(&last, 60000));
	KT_EXPECT(t, last != 0);
	KT_EXPECT(t, !printk_timed_ratelimit(&last, 60000));
	last = jiffies - msecs_to_jiffies(60001);
	KT_EXPECT(t, printk_timed_ratelimit(&last, 60000));

	/* The shared limit: a burst of 10 per interval. */
	int passed = 0;
	for (int i = 0; i < 11; i++)
		passed += __printk_ratelimit("printk_test") != 0;
	KT_EXPECT_EQ(t, passed, 10);
}
