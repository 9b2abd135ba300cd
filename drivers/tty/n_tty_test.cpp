/*
 * Tests of N_TTY over a software terminal: input goes in through the
 * discipline's receive_buf2 as the flip-buffer worker hands it over,
 * reads copy out to a user window, and the driver logs what the
 * discipline writes (echoes and output) as far as its room lets it.
 */
#include <vexor/completion.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/pid.h>
#include <vexor/poll.h>
#include <vexor/printk.h>
#include <vexor/signal.h>
#include <vexor/tty_flip.h>
#include <asm/ktest_user_window.h>

#include "tty_test.h"

using namespace tty_test;

namespace {

alignas(8192) unsigned char ubuf[8192];

/* One line on the software driver with N_TTY as its discipline, and a file to read and write it through. */
class ntty {
public:
	explicit ntty(struct ktest *t) : fx_(t, 1, &sw_tty_ops, &tty_ldisc_N_TTY)
	{
		sw_reset();
		port_ = make_port();
		if (fx_.ok() && port_)
			tty = fx_.make_tty(0, port_);
		struct file *f = get_empty_filp();
		if (!IS_ERR(f)) {
			file = f;
			file->f_op = &tty_fops;
			file->f_flags = O_RDWR;
		}
	}

	~ntty()
	{
		if (file)
			put_filp(file);
		if (tty)
			fx_.release_tty(tty);
		free_port(port_);
	}

	ntty(const ntty &) = delete;
	ntty &operator=(const ntty &) = delete;

	bool ok() const { return tty && file; }

	int feed(const void *s, int n, const char *flags = nullptr)
	{
		return tty->ldisc->ops->receive_buf2(tty, static_cast<const unsigned char *>(s), const_cast<char *>(flags),
						     n);
	}
	int feed(const char *s) { return feed(s, (int)strlen(s)); }

	/* A read of up to n bytes into ubuf. */
	ssize_t read(size_t n, bool nonblock = false)
	{
		ktest_user_window w(ubuf, sizeof(ubuf));
		file->f_flags = O_RDWR | (nonblock ? O_NONBLOCK : 0);
		return tty->ldisc->ops->read(tty, file, w.at<unsigned char>(ubuf), n);
	}

	ssize_t write(const void *s, size_t n, bool nonblock = false)
	{
		file->f_flags = O_RDWR | (nonblock ? O_NONBLOCK : 0);
		return tty->ldisc->ops->write(tty, file, static_cast<const unsigned char *>(s), n);
	}

	unsigned int poll() { return tty->ldisc->ops->poll(tty, file, nullptr); }

	struct tty_struct *tty = nullptr;
	struct file *file = nullptr;

private:
	fixture fx_;
	struct tty_port *port_ = nullptr;
};

struct bytes {
	const char *p;
	int n;
};
#define B(s) bytes{ s, (int)sizeof(s) - 1 }

bool read_is(ssize_t got, bytes want)
{
	return got == want.n && memcmp(ubuf, want.p, want.n) == 0;
}

bool out_is(bytes want) { return sw_out_is(want.p, want.n); }

} // namespace

KTEST(n_tty, canonical_editing_and_its_echo, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		tcflag_t lset, lclr, iset;
		int cc_index;
		cc_t cc;
		bytes in, want_read, want_echo;
	} cases[] = {
		{ "erase", 0, 0, 0, 0, 0, B("ab\x7f" "c\n"), B("ac\n"), B("ab\b \bc\r\n") },
		{ "erase without ECHOE echoes the erase character", 0, ECHOE, 0, 0, 0, B("ab\x7f\n"), B("a\n"),
		  B("ab^?\r\n") },
		{ "word erase: trailing blanks, then the word", 0, 0, 0, 0, 0, B("foo bar  \x17\n"), B("foo \n"),
		  B("foo bar  \b \b\b \b\b \b\b \b\b \b\r\n") },
		{ "kill with ECHOKE erases on the screen", 0, 0, 0, 0, 0, B("abc\x15xy\n"), B("xy\n"),
		  B("abc\b \b\b \b\b \bxy\r\n") },
		{ "kill without ECHOKE echoes ^U and a newline", 0, ECHOKE, 0, 0, 0, B("abc\x15xy\n"), B("xy\n"),
		  B("abc^U\r\nxy\r\n") },
		{ "erase takes a whole UTF-8 character", 0, 0, IUTF8, 0, 0, B("a\xc3\xa9\x7f\n"), B("a\n"),
		  B("a\xc3\xa9\b \b\r\n") },
		{ "erase without IUTF8 takes one byte", 0, 0, 0, 0, 0, B("a\xc3\xa9\x7f\n"), B("a\xc3\n"),
		  B("a\xc3\xa9\b \b\r\n") },
		{ "literal next keeps an erase character", 0, 0, 0, 0, 0, B("a\x16\x7f\n"), B("a\x7f\n"),
		  B("a^\b^?\r\n") },
		{ "literal next keeps an interrupt character", 0, 0, 0, 0, 0, B("\x16\x03\n"), B("\x03\n"),
		  B("^\b^C\r\n") },
		{ "erasing a tab backs up to its column", 0, 0, 0, 0, 0, B("a\t\x7f\n"), B("a\n"),
		  B("a\t\b\b\b\b\b\b\b\r\n") },
		{ "ECHOPRT prints what it erases", ECHOPRT, 0, 0, 0, 0, B("ab\x7f\x7f" "c\n"), B("c\n"),
		  B("ab\\ba/c\r\n") },
		{ "reprint", 0, 0, 0, 0, 0, B("ab\x12\n"), B("ab\n"), B("ab^R\r\nab\r\n") },
		{ "ECHONL echoes only the newline", ECHONL, ECHO, 0, 0, 0, B("ab\n"), B("ab\n"), B("\r\n") },
		{ "VEOL ends a line", 0, 0, 0, VEOL, '!', B("ab!cd"), B("ab!"), B("ab!cd") },
		{ "ICRNL turns a return into a newline", 0, 0, 0, 0, 0, B("ab\r"), B("ab\n"), B("ab\r\n") },
	};

	for (const auto &c : cases) {
		ntty n(t);
		KT_ASSERT(t, n.ok());
		set_modes(n.tty, [&](struct ktermios &k) {
			k.c_lflag = (k.c_lflag | c.lset) & ~c.lclr;
			k.c_iflag |= c.iset;
			if (c.cc_index)
				k.c_cc[c.cc_index] = c.cc;
		});
		KT_EXPECT_EQ(t, n.feed(c.in.p, c.in.n), c.in.n);
		KT_EXPECT_MSG(t, read_is(n.read(sizeof(ubuf), true), c.want_read), "%s: read", c.what);
		KT_EXPECT_MSG(t, out_is(c.want_echo), "%s: echo (%d bytes)", c.what, swlog.n);
	}
}

KTEST(n_tty, end_of_file_marks_and_short_reads_of_a_line, KTEST_STAGE_LATE)
{
	ntty n(t);
	KT_ASSERT(t, n.ok());

	/* VEOF after text makes the text readable without a newline; on an empty line it reads as end of file. */
	n.feed("abc\x04");
	KT_EXPECT(t, read_is(n.read(100), B("abc")));
	n.feed("\x04");
	KT_EXPECT_EQ(t, n.read(100), 0);

	/* A line read in pieces. */
	n.feed("abc\n");
	KT_EXPECT(t, read_is(n.read(2), B("ab")));
	KT_EXPECT(t, read_is(n.read(100), B("c\n")));

	/* The mark after a line already returned is consumed without a read of 0 bytes. */
	n.feed("de\x04");
	KT_EXPECT(t, read_is(n.read(2), B("de")));
	KT_EXPECT_EQ(t, n.read(100, true), -EAGAIN);
	n.feed("f\n");
	KT_EXPECT(t, read_is(n.read(100), B("f\n")));

	/* The input queue does not count the marks. */
	n.feed("gh\x04");
	int inq = -1;
	{
		ktest_user_window w(&inq, sizeof(inq));
		KT_EXPECT_EQ(t, n.tty->ldisc->ops->ioctl(n.tty, n.file, TIOCINQ, w.user_addr(&inq)), 0);
	}
	KT_EXPECT_EQ(t, inq, 2);
}

KTEST(n_tty, parity_and_break_marks, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		tcflag_t iflag;
		unsigned char c;
		char flag;
		bytes want;
	} cases[] = {
		{ "break with PARMRK", PARMRK, 0, TTY_BREAK, B("\377\0\0") },
		{ "break plain", 0, 0, TTY_BREAK, B("\0") },
		{ "break ignored", IGNBRK | PARMRK, 0, TTY_BREAK, B("") },
		{ "parity error marked", INPCK | PARMRK, 'x', TTY_PARITY, B("\377\0x") },
		{ "parity error as NUL", INPCK, 'x', TTY_PARITY, B("\0") },
		{ "parity error ignored", INPCK | IGNPAR | PARMRK, 'x', TTY_PARITY, B("") },
		{ "parity unchecked", PARMRK, 'x', TTY_FRAME, B("x") },
		{ "a real 0377 doubled", PARMRK, 0377, TTY_NORMAL, B("\377\377") },
		{ "a real 0377 alone", 0, 0377, TTY_NORMAL, B("\377") },
	};

	for (const auto &c : cases) {
		ntty n(t);
		KT_ASSERT(t, n.ok());
		set_modes(n.tty, [&](struct ktermios &k) {
			k.c_iflag = c.iflag;
			k.c_lflag = 0;
			k.c_cc[VMIN] = 0;
		});
		KT_EXPECT_EQ(t, n.feed(&c.c, 1, &c.flag), 1);
		KT_EXPECT_MSG(t, read_is(n.read(100), c.want), "%s", c.what);
	}
}

KTEST(n_tty, buffer_limits_with_parmrk_and_a_full_canonical_line, KTEST_STAGE_LATE)
{
	static unsigned char in[5000];

	/* With PARMRK every byte may take three: what is taken always fits, doubled. */
	{
		ntty n(t);
		KT_ASSERT(t, n.ok());
		set_modes(n.tty, [](struct ktermios &k) {
			k.c_iflag = PARMRK;
			k.c_lflag = 0;
			k.c_cc[VMIN] = 0;
		});
		memset(in, 0377, sizeof(in));
		int taken = n.feed(in, 3000);
		KT_EXPECT(t, taken >= 4096 / 3 - 1 && 2 * taken < 4096);
		ssize_t got = n.read(sizeof(ubuf));
		KT_EXPECT_EQ(t, got, 2 * taken);
		bool all = true;
		for (ssize_t i = 0; i < got; i++)
			all &= ubuf[i] == 0377;
		KT_EXPECT(t, all);
	}

	/* Non-canonical: the buffer takes 4095 and the worker is told to wait. */
	{
		ntty n(t);
		KT_ASSERT(t, n.ok());
		set_modes(n.tty, [](struct ktermios &k) { k.c_lflag = 0; });
		memset(in, 'a', sizeof(in));
		KT_EXPECT_EQ(t, n.feed(in, 5000), 4095);
		KT_EXPECT_EQ(t, n.feed(in, 1), 0);
	}

	/* One unfinished line filling the buffer keeps overwriting its last byte, so the newline gets in. */
	{
		ntty n(t);
		KT_ASSERT(t, n.ok());
		set_modes(n.tty, [](struct ktermios &k) { k.c_lflag &= ~ECHO; });
		memset(in, 'a', sizeof(in));
		KT_EXPECT_EQ(t, n.feed(in, 5000), 5000);
		KT_EXPECT_EQ(t, n.feed("\n"), 1);
		ssize_t got = n.read(sizeof(ubuf));
		KT_EXPECT_EQ(t, got, 4096);
		KT_EXPECT(t, got == 4096 && ubuf[4094] == 'a' && ubuf[4095] == '\n');
	}
}

namespace {

struct feeder {
	ntty *n;
	unsigned int delay_ms[3];
	const char *chunk[3];
	unsigned long fed_at[3];
	struct completion done;
};

int feed_fn(void *arg)
{
	auto *f = static_cast<feeder *>(arg);
	for (int i = 0; i < 3 && f->chunk[i]; i++) {
		msleep(f->delay_ms[i]);
		f->fed_at[i] = jiffies;
		f->n->feed(f->chunk[i]);
	}
	complete(&f->done);
	return 0;
}

} // namespace

KTEST(n_tty, vmin_and_vtime, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		cc_t vmin, vtime;
		size_t request;
		unsigned int delay_ms[3];
		const char *chunk[3];
		bytes want;
		unsigned long min_ms, max_ms;   /* how long the read may take */
	} cases[] = {
		{ "0/0 returns what is there at once", 0, 0, 10, { 0 }, { nullptr }, B(""), 0, 100 },
		{ "0/5 times out after half a second", 0, 5, 10, { 0 }, { nullptr }, B(""), 490, 1500 },
		{ "0/5 returns the first byte that comes", 0, 5, 10, { 100 }, { "x" }, B("x"), 90, 450 },
		{ "5/0 waits for five bytes", 5, 0, 10, { 50, 200 }, { "ab", "cde" }, B("abcde"), 240, 1500 },
		{ "5/0 with a smaller request still waits for five", 5, 0, 2, { 50, 200 }, { "abc", "de" }, B("ab"), 240,
		  1500 },
		{ "5/2 stops 200 ms after the last byte", 5, 2, 10, { 50, 50 }, { "ab", "c" }, B("abc"), 290, 1500 },
	};

	for (const auto &c : cases) {
		ntty n(t);
		KT_ASSERT(t, n.ok());
		set_modes(n.tty, [&](struct ktermios &k) {
			k.c_lflag = 0;
			k.c_cc[VMIN] = c.vmin;
			k.c_cc[VTIME] = c.vtime;
		});
		static feeder f;
		f = feeder{ .n = &n };
		memcpy(f.delay_ms, c.delay_ms, sizeof(f.delay_ms));
		memcpy(f.chunk, c.chunk, sizeof(f.chunk));
		init_completion(&f.done);
		unsigned long start = jiffies;
		struct task_struct *k = kthread_run(feed_fn, &f, "ntty-feed");
		KT_ASSERT(t, !IS_ERR(k));
		ssize_t got = n.read(c.request);
		unsigned long took = jiffies_to_msecs(jiffies - start);
		wait_for_completion(&f.done);
		/*
		 * A feeder the host held past a pure time-out (VMIN 0) fed nothing
		 * in time: the read times out, as the case without a feeder, unless
		 * it was held as well and found the byte first.
		 */
		if (!c.vmin && c.vtime && c.chunk[0] &&
		    jiffies_to_msecs(f.fed_at[0] - start) > 100u * c.vtime + 10) {
			KT_EXPECT_MSG(t, read_is(got, B("")) || read_is(got, c.want), "%s, fed late: read %d", c.what,
				      (int)got);
			KT_EXPECT_MSG(t, took >= 100u * c.vtime - 10, "%s, fed late: took %lu ms", c.what, took);
			continue;
		}
		KT_EXPECT_MSG(t, read_is(got, c.want), "%s: read %d", c.what, (int)got);
		KT_EXPECT_MSG(t, took >= c.min_ms && took <= c.max_ms, "%s: took %lu ms", c.what, took);
	}
}

KTEST(n_tty, output_processing, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		tcflag_t oflag;
		bytes in, want;
	} cases[] = {
		{ "ONLCR", OPOST | ONLCR, B("a\nb"), B("a\r\nb") },
		{ "OCRNL", OPOST | OCRNL, B("a\rb"), B("a\nb") },
		{ "ONOCR swallows a return at column 0", OPOST | ONOCR, B("\rab\r"), B("ab\r") },
		{ "tabs expand to the next stop", OPOST | XTABS, B("abc\tx\t"), B("abc     x       ") },
		{ "ONLRET resets the column", OPOST | ONLRET | XTABS, B("ab\nc\t"), B("ab\nc       ") },
		{ "backspace moves the column back", OPOST | XTABS, B("abc\b\t"), B("abc\b      ") },
		{ "OLCUC", OPOST | OLCUC, B("aB1"), B("AB1") },
		{ "nothing without OPOST", ONLCR | XTABS, B("a\n\t"), B("a\n\t") },
	};

	for (const auto &c : cases) {
		ntty n(t);
		KT_ASSERT(t, n.ok());
		set_modes(n.tty, [&](struct ktermios &k) { k.c_oflag = c.oflag; });
		KT_EXPECT_EQ(t, n.write(c.in.p, c.in.n), c.in.n);
		KT_EXPECT_MSG(t, out_is(c.want), "%s: %d bytes", c.what, swlog.n);
	}
}

KTEST(n_tty, signal_characters_reach_the_foreground_group_and_flush_unless_noflsh, KTEST_STAGE_LATE)
{
	static const struct {
		const char *in;
		int sig;
		bool noflsh;
		bytes echo;
	} cases[] = {
		{ "\x03", SIGINT, false, B("ab^C") },
		{ "\x1c", SIGQUIT, false, B("ab^\\") },
		{ "\x1a", SIGTSTP, false, B("ab^Z") },
		{ "\x03", SIGINT, true, B("ab^C") },
	};
	static target g;
	KT_ASSERT(t, start_target(&g));

	for (const auto &c : cases) {
		ntty n(t);
		KT_ASSERT(t, n.ok());
		set_modes(n.tty, [&](struct ktermios &k) {
			k.c_lflag &= ~ICANON;
			if (c.noflsh)
				k.c_lflag |= NOFLSH;
			k.c_cc[VMIN] = 0;
		});
		n.tty->pgrp = get_pid(g.pgrp);
		n.feed("ab");
		n.feed(c.in);
		KT_EXPECT_MSG(t, pending(&g, c.sig), "signal %d", c.sig);
		KT_EXPECT(t, out_is(c.echo));
		KT_EXPECT_EQ(t, swlog.flushes, c.noflsh ? 0 : 1);
		KT_EXPECT(t, read_is(n.read(10), c.noflsh ? B("ab") : B("")));
		put_pid(n.tty->pgrp);
		n.tty->pgrp = nullptr;
	}
	stop_target(&g);
}

KTEST(n_tty, flow_control_characters_stop_and_restart_output, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		tcflag_t iset;
		const char *in;
		bool stopped;
		int starts;
	} cases[] = {
		{ "^S stops", 0, "\x13", true, 0 },
		{ "^Q restarts", 0, "\x13\x11", false, 1 },
		{ "another character does not restart", 0, "\x13x", true, 0 },
		{ "with IXANY it does", IXANY, "\x13x", false, 1 },
		{ "the interrupt character restarts it with or without IXANY", 0, "\x13\x03", false, 1 },
	};

	for (const auto &c : cases) {
		ntty n(t);
		KT_ASSERT(t, n.ok());
		set_modes(n.tty, [&](struct ktermios &k) {
			k.c_iflag |= c.iset;
			k.c_lflag &= ~NOFLSH;
		});
		n.feed(c.in);
		KT_EXPECT_MSG(t, n.tty->stopped == c.stopped && swlog.stops == 1 && swlog.starts == c.starts, "%s",
			      c.what);
	}

	/* Clearing IXON lets stopped output go again. */
	ntty n(t);
	KT_ASSERT(t, n.ok());
	n.feed("\x13");
	set_modes(n.tty, [](struct ktermios &k) { k.c_iflag &= ~IXON; });
	KT_EXPECT(t, !n.tty->stopped && swlog.starts == 1);
}

namespace {

struct writer {
	ntty *n;
	const char *s;
	ssize_t ret;
	bool done;
	struct completion finished;
};

int write_fn(void *arg)
{
	auto *w = static_cast<writer *>(arg);
	w->ret = w->n->write(w->s, strlen(w->s));
	__atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
	complete(&w->finished);
	return 0;
}

} // namespace

KTEST(n_tty, a_writer_waits_for_room_until_the_driver_wakes_it, KTEST_STAGE_LATE)
{
	ntty n(t);
	KT_ASSERT(t, n.ok());
	swlog.room = 3;

	KT_EXPECT_EQ(t, n.write("abcdef", 6, true), 3);
	KT_EXPECT_EQ(t, n.write("gh", 2, true), -EAGAIN);

	static writer w;
	w = writer{ .n = &n, .s = "ghij" };
	init_completion(&w.finished);
	struct task_struct *k = kthread_run(write_fn, &w, "ntty-write");
	KT_ASSERT(t, !IS_ERR(k));
	msleep(100);
	KT_EXPECT(t, !__atomic_load_n(&w.done, __ATOMIC_ACQUIRE));

	swlog.room = 100;
	tty_wakeup(n.tty);
	wait_for_completion(&w.finished);
	KT_EXPECT_EQ(t, w.ret, 4);
	KT_EXPECT(t, out_is(B("abcghij")));
}

KTEST(n_tty, echoes_the_driver_cannot_take_are_given_up_oldest_first, KTEST_STAGE_LATE)
{
	static unsigned char in[4000];
	ntty n(t);
	KT_ASSERT(t, n.ok());
	swlog.room = 0;
	memset(in, 'a', sizeof(in));
	in[sizeof(in) - 1] = 'z';
	KT_EXPECT_EQ(t, n.feed(in, sizeof(in)), (int)sizeof(in));
	KT_EXPECT_EQ(t, swlog.n, 0);

	/* The next write replays what is left: at most the last 3808 bytes, ending with the newest. */
	swlog.room = -1;
	KT_EXPECT_EQ(t, n.write("", 0), 0);
	KT_EXPECT(t, swlog.n > 3500 && swlog.n < 3808);
	KT_EXPECT(t, swlog.n > 0 && swlog.out[swlog.n - 1] == 'z');
	bool only_text = true;
	for (int i = 0; i < swlog.n - 1; i++)
		only_text &= swlog.out[i] == 'a';
	KT_EXPECT(t, only_text);
}

KTEST(n_tty, poll_readiness, KTEST_STAGE_LATE)
{
	ntty n(t);
	KT_ASSERT(t, n.ok());

	KT_EXPECT_EQ(t, n.poll(), (unsigned int)POLLOUT);
	n.feed("ab");
	KT_EXPECT_EQ(t, n.poll(), (unsigned int)POLLOUT);          /* half a line */
	n.feed("\n");
	KT_EXPECT_EQ(t, n.poll(), (unsigned int)(POLLIN | POLLRDNORM | POLLOUT));
	(void)n.read(100);

	/* Non-canonical with VMIN 3 and no timer: readable at three bytes. */
	set_modes(n.tty, [](struct ktermios &k) {
		k.c_lflag = 0;
		k.c_cc[VMIN] = 3;
		k.c_cc[VTIME] = 0;
	});
	n.feed("xy");
	KT_EXPECT_EQ(t, n.poll() & POLLIN, 0u);
	n.feed("z");
	KT_EXPECT_EQ(t, n.poll() & POLLIN, (unsigned int)POLLIN);

	/* A driver with 256 queued characters is not writable; a closed peer hangs up. */
	swlog.queued = 256;
	KT_EXPECT_EQ(t, n.poll() & POLLOUT, 0u);
	swlog.queued = 0;
	set_bit(TTY_OTHER_DONE, &n.tty->flags);
	KT_EXPECT(t, n.poll() & POLLHUP);
	(void)n.read(100);
	KT_EXPECT_EQ(t, n.read(100), -EIO);
	clear_bit(TTY_OTHER_DONE, &n.tty->flags);
}
