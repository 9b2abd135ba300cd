/*
 * Tests of the line settings: the speed codes both ways, setting the
 * record with locked bits and the notifications that follow, the mode
 * requests in their user layouts, draining before a change, and the
 * throttle wrappers.
 */
#include <vexor/ktest.h>
#include <vexor/smp.h>
#include <asm/ktest_user_window.h>

#include "tty_test.h"

using namespace tty_test;

namespace {

/* Settings records shown to the requests as user memory. */
alignas(4096) unsigned char user_buf[256];

unsigned long user_arg()
{
	return ktest_user_window::user_addr(user_buf);
}

} // namespace

KTEST(tty_ioctl, speed_codes_decode_to_rates, KTEST_STAGE_LATE)
{
	static constexpr struct {
		tcflag_t cflag;
		speed_t ispeed, ospeed;         /* the speed fields */
		speed_t in, out;                /* the rates expected */
	} cases[] = {
		{ B0, 0, 0, 0, 0 },
		{ B50, 0, 0, 50, 50 },
		{ B9600, 0, 0, 9600, 9600 },
		{ B38400, 0, 0, 38400, 38400 },
		{ B57600, 0, 0, 57600, 57600 },
		{ B921600, 0, 0, 921600, 921600 },
		{ B4000000, 0, 0, 4000000, 4000000 },
		{ BOTHER, 0, 12345, 12345, 12345 },             /* input code 0: the output rate */
		{ B115200 | (B1200 << IBSHIFT), 0, 0, 1200, 115200 },
		{ B9600 | (B4000000 << IBSHIFT), 0, 0, 4000000, 9600 },
		{ B9600 | (BOTHER << IBSHIFT), 777, 0, 777, 9600 },
		{ BOTHER | (BOTHER << IBSHIFT), 31250, 250000, 31250, 250000 },
	};

	for (const auto &c : cases) {
		struct ktermios k = {};

		k.c_cflag = c.cflag | CS8 | CREAD;
		k.c_ispeed = c.ispeed;
		k.c_ospeed = c.ospeed;
		KT_EXPECT_EQ(t, tty_termios_baud_rate(&k), c.out);
		KT_EXPECT_EQ(t, tty_termios_input_baud_rate(&k), c.in);
	}
}

KTEST(tty_ioctl, rates_encode_to_the_nearest_code, KTEST_STAGE_LATE)
{
	static constexpr struct {
		tcflag_t before;                /* speed codes before */
		speed_t in, out;
		tcflag_t codes;                 /* speed codes after */
		speed_t ispeed, ospeed;
	} cases[] = {
		{ B38400, 115200, 115200, B115200, 115200, 115200 },
		{ B38400, 9600, 115200, B115200 | (B9600 << IBSHIFT), 9600, 115200 },
		/* No code within 2000 of 100000. */
		{ B38400, 100000, 100000, BOTHER, 100000, 100000 },
		/* Within the 2 % tolerance: the code, with the rate kept. */
		{ B38400, 9650, 9650, B9600, 9650, 9650 },
		/* A precise speed asked for before gets a precise answer. */
		{ BOTHER, 9650, 9650, BOTHER, 9650, 9650 },
		/* Output 0 hangs up and takes the input rate with it. */
		{ B38400, 9600, 0, B0, 0, 0 },
		/* An input code given keeps an input code even for the same rate. */
		{ B38400 | (B2400 << IBSHIFT), 19200, 19200, B19200 | (B19200 << IBSHIFT), 19200, 19200 },
		{ B38400 | (B2400 << IBSHIFT), 100000, 57600, B57600 | (BOTHER << IBSHIFT), 100000, 57600 },
	};

	for (const auto &c : cases) {
		struct ktermios k = {};

		k.c_cflag = c.before | CS8 | HUPCL;
		tty_termios_encode_baud_rate(&k, c.in, c.out);
		KT_EXPECT_EQ(t, k.c_cflag & (CBAUD | CIBAUD), c.codes);
		KT_EXPECT_EQ(t, k.c_cflag & ~(CBAUD | CIBAUD), (tcflag_t)(CS8 | HUPCL));
		KT_EXPECT_EQ(t, k.c_ispeed, c.ispeed);
		KT_EXPECT_EQ(t, k.c_ospeed, c.ospeed);
	}
}

/*
 * Two faults of the tolerance: the input rate of a hang-up (output 0)
 * was matched with the tolerance of the rate asked for, OR-ing the codes
 * of 50 to 150 into the input code; and a precise output speed left the
 * input that follows it a fuzzy code that decodes to another rate.
 */
KTEST(tty_ioctl, hang_up_and_precise_speeds_decode_to_the_rates_encoded, KTEST_STAGE_LATE)
{
	static constexpr struct {
		tcflag_t before;
		speed_t in, out;
	} cases[] = {
		{ B38400, 9600, 0 },
		{ BOTHER, 9650, 9650 },
		{ BOTHER, 100000, 100000 },
		{ B38400, 115200, 115200 },
		{ B38400, 100000, 57600 },
	};

	for (const auto &c : cases) {
		struct ktermios k = {};

		k.c_cflag = c.before;
		tty_termios_encode_baud_rate(&k, c.in, c.out);
		KT_EXPECT_EQ(t, tty_termios_baud_rate(&k), c.out);
		KT_EXPECT_EQ(t, tty_termios_input_baud_rate(&k), c.out ? c.in : 0);
	}
}

/* The old input code used to stay in the word and mix with the new one. */
KTEST(tty_ioctl, encode_replaces_an_old_input_code, KTEST_STAGE_LATE)
{
	struct ktermios k = {};

	k.c_cflag = B9600 | (B9600 << IBSHIFT);
	tty_termios_encode_baud_rate(&k, 115200, 115200);
	KT_EXPECT_EQ(t, k.c_cflag & CIBAUD, (tcflag_t)(B115200 << IBSHIFT));
	KT_EXPECT_EQ(t, tty_termios_input_baud_rate(&k), 115200u);
}

KTEST(tty_ioctl, set_termios_keeps_locked_bits_and_tells_driver_and_discipline, KTEST_STAGE_LATE)
{
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_struct *tty = f.make_tty(0);
	KT_ASSERT(t, tty);
	struct ktermios before = tty->termios;

	tty->termios_locked.c_lflag = ECHO;
	tty->termios_locked.c_cc[VINTR] = 1;
	struct ktermios k = tty->termios;
	k.c_lflag &= ~(ECHO | ICANON);
	k.c_cc[VINTR] = 7;
	k.c_cc[VQUIT] = 8;
	k.c_cflag = (k.c_cflag & ~CSIZE) | CS7;
	KT_EXPECT_EQ(t, tty_set_termios(tty, &k), 0);

	KT_EXPECT(t, tty->termios.c_lflag & ECHO);
	KT_EXPECT(t, !(tty->termios.c_lflag & ICANON));
	KT_EXPECT_EQ(t, tty->termios.c_cc[VINTR], before.c_cc[VINTR]);
	KT_EXPECT_EQ(t, tty->termios.c_cc[VQUIT], 8);
	/* The driver has set_termios: it takes the hardware change. */
	KT_EXPECT_EQ(t, tty->termios.c_cflag & CSIZE, (tcflag_t)CS7);
	KT_EXPECT_EQ(t, dlog.set_termios, 1);
	KT_EXPECT_EQ(t, log.set_termios, 1);
	KT_EXPECT_EQ(t, log.old.c_lflag, before.c_lflag);
	KT_EXPECT_EQ(t, log.old.c_cc[VQUIT], before.c_cc[VQUIT]);
	f.release_tty(tty);
}

KTEST(tty_ioctl, driver_without_set_termios_refuses_hardware_changes, KTEST_STAGE_LATE)
{
	fixture f(t, 1, &plain_tty_ops);
	KT_ASSERT(t, f.ok());
	struct tty_struct *tty = f.make_tty(0);
	KT_ASSERT(t, tty);

	struct ktermios k = tty->termios;
	k.c_cflag = (k.c_cflag & ~(CSIZE | CBAUD | HUPCL)) | CS7 | B9600 | CLOCAL;
	k.c_ospeed = k.c_ispeed = 9600;
	k.c_lflag &= ~ECHO;
	KT_EXPECT_EQ(t, tty_termios_hw_change(&k, &tty->termios), 1);
	KT_EXPECT_EQ(t, tty_set_termios(tty, &k), 0);
	KT_EXPECT_EQ(t, tty->termios.c_cflag & (CSIZE | CBAUD), (tcflag_t)(CS8 | B38400));
	KT_EXPECT_EQ(t, tty->termios.c_ospeed, 38400u);
	/* The soft bits and the other words change. */
	KT_EXPECT_EQ(t, tty->termios.c_cflag & (HUPCL | CLOCAL), (tcflag_t)CLOCAL);
	KT_EXPECT(t, !(tty->termios.c_lflag & ECHO));
	struct ktermios same = tty->termios;
	same.c_cflag ^= HUPCL | CREAD | CLOCAL;
	KT_EXPECT_EQ(t, tty_termios_hw_change(&same, &tty->termios), 0);
	f.release_tty(tty);
}

KTEST(tty_ioctl, mode_requests_copy_their_layouts, KTEST_STAGE_LATE)
{
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_struct *tty = f.make_tty(0);
	KT_ASSERT(t, tty);
	ktest_user_window window(user_buf, sizeof(user_buf));
	const unsigned long arg = user_arg();

	/* termios: 40 bytes, nothing past them. */
	memset(user_buf, 0xa5, sizeof(user_buf));
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TCGETS, arg) == 0);
	KT_EXPECT_EQ(t, memcmp(user_buf, &tty->termios, 40), 0);
	KT_EXPECT_EQ(t, user_buf[40], 0xa5);
	/* termios2: the speeds too. */
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TCGETS2, arg) == 0);
	KT_EXPECT_EQ(t, memcmp(user_buf, &tty->termios, 48), 0);

	/* termio: the low halves and the first 8 characters; setting keeps the high halves. */
	memset(user_buf, 0xa5, sizeof(user_buf));
	tty->termios.c_lflag |= EXTPROC;
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TCGETA, arg) == 0);
	auto *tio = reinterpret_cast<struct termio *>(user_buf);
	KT_EXPECT_EQ(t, tio->c_lflag, (unsigned short)tty->termios.c_lflag);
	KT_EXPECT_EQ(t, tio->c_cc[VERASE], 127);
	KT_EXPECT_EQ(t, tio->c_cc[VSTART], 0xa5);
	tio->c_lflag &= ~ECHO;
	tio->c_cc[VSTART] = 1;
	tio->c_cc[VERASE] = 8;
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TCSETA, arg) == 0);
	KT_EXPECT(t, tty->termios.c_lflag & EXTPROC);
	KT_EXPECT(t, !(tty->termios.c_lflag & ECHO));
	KT_EXPECT_EQ(t, tty->termios.c_cc[VERASE], 8);
	KT_EXPECT_EQ(t, tty->termios.c_cc[VSTART], 17);

	/* Setting with an old-style code fills in the rate. */
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TCGETS, arg) == 0);
	auto *tios = reinterpret_cast<struct termios *>(user_buf);
	tios->c_cflag = (tios->c_cflag & ~CBAUD) | B115200;
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TCSETS, arg) == 0);
	KT_EXPECT_EQ(t, tty->termios.c_ospeed, 115200u);
	KT_EXPECT_EQ(t, tty->termios.c_ispeed, 115200u);

	/* BSD records. */
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TIOCGETP, arg) == 0);
	auto *sg = reinterpret_cast<struct sgttyb *>(user_buf);
	KT_EXPECT_EQ(t, sg->sg_erase, 8);
	KT_EXPECT_EQ(t, sg->sg_flags, 0x10);                   /* canonical, no echo, CR mapped */
	sg->sg_flags = 0x20 | 0x08;                             /* raw with echo */
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TIOCSETP, arg) == 0);
	KT_EXPECT_EQ(t, tty->termios.c_lflag & (ISIG | ICANON | ECHO), (tcflag_t)ECHO);
	KT_EXPECT_EQ(t, tty->termios.c_iflag, 0u);
	KT_EXPECT_EQ(t, tty->termios.c_cc[VMIN], 1);
	KT_EXPECT_EQ(t, tty->termios.c_ospeed, 115200u);

	/* Soft carrier, against a driver that cannot ignore it. */
	*reinterpret_cast<int *>(user_buf) = 1;
	KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TIOCSSOFTCAR, arg), 0);
	KT_EXPECT(t, tty->termios.c_cflag & CLOCAL);
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TIOCGSOFTCAR, arg) == 0);
	KT_EXPECT_EQ(t, *reinterpret_cast<int *>(user_buf), 1);
	dlog.refuse_clocal = true;
	KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TIOCSSOFTCAR, arg), -EINVAL);

	/* A locked record is stored whole and acts on the next change. */
	memset(user_buf, 0, 40);
	reinterpret_cast<struct termios *>(user_buf)->c_lflag = ECHO;
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TIOCSLCKTRMIOS, arg) == 0);
	KT_EXPECT_EQ(t, tty->termios_locked.c_lflag, (tcflag_t)ECHO);

	KT_EXPECT_EQ(t, n_tty_ioctl_helper(tty, nullptr, TCFLSH, 3), -EINVAL);
	KT_EXPECT_EQ(t, n_tty_ioctl_helper(tty, nullptr, TCXONC, 7), -EINVAL);
	KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TIOCGWINSZ, arg), -ENOIOCTLCMD);
	/* A bad address fails the copy. */
	KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TCSETS, 0x7ffffff0), -EFAULT);
	f.release_tty(tty);
}

namespace {

struct drainer {
	struct tty_struct *tty;
	int drained;
	struct completion done;
};

/* On CPU 1: empties the driver's queue after a while and wakes the writers. */
int drain_output(void *data)
{
	auto *d = static_cast<drainer *>(data);

	msleep(30);
	__atomic_store_n(&d->drained, 1, __ATOMIC_RELEASE);
	__atomic_store_n(&dlog.queued, 0, __ATOMIC_RELEASE);
	wake_up_interruptible_poll(&d->tty->write_wait, POLLOUT);
	complete(&d->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(tty_ioctl, tcsetsw_waits_for_the_output_to_drain, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_struct *tty = f.make_tty(0);
	KT_ASSERT(t, tty);
	ktest_user_window window(user_buf, sizeof(user_buf));
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TCGETS, user_arg()) == 0);
	auto *tios = reinterpret_cast<struct termios *>(user_buf);

	/* TCSETS does not wait for queued output. */
	dlog.queued = 100;
	tios->c_lflag &= ~ECHO;
	KT_ASSERT(t, tty_mode_ioctl(tty, nullptr, TCSETS, user_arg()) == 0);
	KT_EXPECT_EQ(t, dlog.wait_until_sent, 0);
	KT_EXPECT(t, !(tty->termios.c_lflag & ECHO));

	static drainer d;
	d.tty = tty;
	d.drained = 0;
	init_completion(&d.done);
	tios->c_lflag |= ECHO;
	struct task_struct *k = ktest_kthread_on(drain_output, &d, 1, "tty-drain");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TCSETSW, user_arg()), 0);
	/* Only once the queue was empty: then the driver's own wait, without a limit. */
	KT_EXPECT_EQ(t, __atomic_load_n(&d.drained, __ATOMIC_ACQUIRE), 1);
	KT_EXPECT_EQ(t, dlog.wait_until_sent, 1);
	KT_EXPECT_EQ(t, dlog.wait_timeout, 0);
	KT_EXPECT(t, tty->termios.c_lflag & ECHO);
	KT_EXPECT(t, wait_for_completion_timeout(&d.done, 5 * HZ) != 0);
	(void)kthread_stop(k);

	/* With the flush as well: the discipline's input is discarded first. */
	KT_EXPECT_EQ(t, tty_mode_ioctl(tty, nullptr, TCSETSF, user_arg()), 0);
	KT_EXPECT_EQ(t, log.flushes, 1);
	KT_EXPECT_EQ(t, dlog.wait_until_sent, 2);
	f.release_tty(tty);
}

KTEST(tty_ioctl, throttle_calls_the_driver_on_changes_only, KTEST_STAGE_LATE)
{
	fixture f(t);
	KT_ASSERT(t, f.ok());
	struct tty_struct *tty = f.make_tty(0);
	KT_ASSERT(t, tty);

	tty->flow_change = TTY_THROTTLE_SAFE;
	tty_throttle(tty);
	tty_throttle(tty);
	KT_EXPECT_EQ(t, dlog.throttles, 1);
	KT_EXPECT(t, test_bit(TTY_THROTTLED, &tty->flags));
	KT_EXPECT_EQ(t, tty->flow_change, TTY_FLOW_NO_CHANGE);
	tty_unthrottle(tty);
	tty_unthrottle(tty);
	KT_EXPECT_EQ(t, dlog.unthrottles, 1);

	/* The safe forms act only for the change they were set up for. */
	KT_EXPECT_EQ(t, tty_throttle_safe(tty), 1);
	KT_EXPECT(t, !test_bit(TTY_THROTTLED, &tty->flags));
	tty->flow_change = TTY_THROTTLE_SAFE;
	KT_EXPECT_EQ(t, tty_throttle_safe(tty), 0);
	KT_EXPECT_EQ(t, dlog.throttles, 2);
	KT_EXPECT_EQ(t, tty_throttle_safe(tty), 0);
	KT_EXPECT_EQ(t, dlog.throttles, 2);
	KT_EXPECT_EQ(t, tty_unthrottle_safe(tty), 1);
	KT_EXPECT(t, test_bit(TTY_THROTTLED, &tty->flags));
	tty->flow_change = TTY_UNTHROTTLE_SAFE;
	KT_EXPECT_EQ(t, tty_unthrottle_safe(tty), 0);
	KT_EXPECT_EQ(t, dlog.unthrottles, 2);
	KT_EXPECT(t, !test_bit(TTY_THROTTLED, &tty->flags));

	/* An input flush unthrottles. */
	set_bit(TTY_THROTTLED, &tty->flags);
	KT_EXPECT_EQ(t, tty_perform_flush(tty, TCIFLUSH), 0);
	KT_EXPECT_EQ(t, log.flushes, 1);
	KT_EXPECT_EQ(t, dlog.unthrottles, 3);
	KT_EXPECT_EQ(t, tty_perform_flush(tty, 3), -EINVAL);
	f.release_tty(tty);
}
