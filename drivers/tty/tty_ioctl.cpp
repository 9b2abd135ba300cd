/*
 * Line settings: the termios record's speed codes, setting it with the
 * locked bits kept, the mode requests in their user layouts, and the thin
 * wrappers disciplines use to ask the driver about queued output and to
 * throttle input.
 */
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/tty.h>

#include <asm/uaccess.h>

#include "tty_pending.h"

namespace {

constexpr speed_t baud_table[] = {
	0,      50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
	2400,   4800,   9600,   19200,   38400,   57600,   115200,  230400,  460800,  500000,  576000,
	921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

constexpr tcflag_t baud_bits[] = {
	B0,      B50,     B75,      B110,     B134,     B150,     B200,     B300,
	B600,    B1200,   B1800,    B2400,    B4800,    B9600,    B19200,   B38400,
	B57600,  B115200, B230400,  B460800,  B500000,  B576000,  B921600,  B1000000,
	B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000,
};

constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == 31 && sizeof(baud_bits) / sizeof(baud_bits[0]) == 31);

/* The rate of a speed code other than BOTHER (output position). */
speed_t baud_of_code(tcflag_t cbaud)
{
	if (cbaud & CBAUDEX)
		cbaud = (cbaud & ~CBAUDEX) + 15;
	return baud_table[cbaud];
}

/* set_termios options */
constexpr int TERMIOS_FLUSH = 1;
constexpr int TERMIOS_WAIT = 2;
constexpr int TERMIOS_TERMIO = 4;
constexpr int TERMIOS_OLD = 8;

constexpr size_t TERMIOS_OLD_SIZE = sizeof(struct termios);     /* 40 bytes */
static_assert(TERMIOS_OLD_SIZE == 40);

/* The locked record's non-zero bits and characters keep their old values. */
void unset_locked_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct ktermios *termios = &tty->termios;
	const struct ktermios *locked = &tty->termios_locked;

	auto noset = [](tcflag_t &x, tcflag_t y, tcflag_t z) { x = (x & ~z) | (y & z); };
	noset(termios->c_iflag, old->c_iflag, locked->c_iflag);
	noset(termios->c_oflag, old->c_oflag, locked->c_oflag);
	noset(termios->c_cflag, old->c_cflag, locked->c_cflag);
	noset(termios->c_lflag, old->c_lflag, locked->c_lflag);
	termios->c_line = locked->c_line ? old->c_line : termios->c_line;
	for (int i = 0; i < NCCS; i++)
		termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
	/* The speed fields are not locked. */
}

template <typename T>
int get_user_val(T *val, unsigned long arg)
{
	return copy_from_user(val, user_ptr<T>(arg), sizeof(*val)) ? -EFAULT : 0;
}

template <typename T>
int put_user_val(const T &val, unsigned long arg)
{
	return copy_to_user(user_ptr<T>(arg), &val, sizeof(val)) ? -EFAULT : 0;
}

/* termio: only the low 16 bits of each flag word and the first NCC characters. */
int user_termio_to_kernel_termios(struct ktermios *termios, unsigned long arg)
{
	struct termio v;

	if (copy_from_user(&v, user_ptr<struct termio>(arg), sizeof(v)))
		return -EFAULT;
	termios->c_iflag = (termios->c_iflag & 0xffff0000) | v.c_iflag;
	termios->c_oflag = (termios->c_oflag & 0xffff0000) | v.c_oflag;
	termios->c_cflag = (termios->c_cflag & 0xffff0000) | v.c_cflag;
	termios->c_lflag = (termios->c_lflag & 0xffff0000) | v.c_lflag;
	termios->c_line = (cc_t)v.c_line;
	memcpy(termios->c_cc, v.c_cc, NCC);
	return 0;
}

int kernel_termios_to_user_termio(unsigned long arg, const struct ktermios *termios)
{
	struct termio v;

	v.c_iflag = (unsigned short)termios->c_iflag;
	v.c_oflag = (unsigned short)termios->c_oflag;
	v.c_cflag = (unsigned short)termios->c_cflag;
	v.c_lflag = (unsigned short)termios->c_lflag;
	v.c_line = (char)termios->c_line;
	memcpy(v.c_cc, termios->c_cc, NCC);
	/* The characters past NCC are the caller's own. */
	return copy_to_user(user_ptr<struct termio>(arg), &v, __builtin_offsetof(struct termio, c_cc) + NCC)
		       ? -EFAULT
		       : 0;
}

int set_termios(struct tty_struct *tty, unsigned long arg, int opt)
{
	struct ktermios tmp;
	struct tty_ldisc *ld;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;

	down_read(&tty->termios_rwsem);
	tmp = tty->termios;
	up_read(&tty->termios_rwsem);

	if (opt & TERMIOS_TERMIO) {
		if (user_termio_to_kernel_termios(&tmp, arg))
			return -EFAULT;
	} else {
		size_t size = (opt & TERMIOS_OLD) ? TERMIOS_OLD_SIZE : sizeof(tmp);

		if (copy_from_user(&tmp, user_ptr<void>(arg), size))
			return -EFAULT;
	}

	/* Old-style speed codes carry real rates from here on. */
	tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
	tmp.c_ospeed = tty_termios_baud_rate(&tmp);

	ld = tty_ldisc_ref(tty);
	if (ld) {
		if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_ldisc_deref(ld);
	}

	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tty, 0);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}

	tty_set_termios(tty, &tmp);
	return 0;
}

int copy_termios_out(struct tty_struct *tty, unsigned long arg, const struct ktermios *src, size_t size)
{
	struct ktermios kterm;

	down_read(&tty->termios_rwsem);
	kterm = *src;
	up_read(&tty->termios_rwsem);
	return copy_to_user(user_ptr<void>(arg), &kterm, size) ? -EFAULT : 0;
}

int get_sgflags(struct tty_struct *tty)
{
	int flags = 0;

	if (!L_ICANON(tty)) {
		if (L_ISIG(tty))
			flags |= 0x02;          /* cbreak */
		else
			flags |= 0x20;          /* raw */
	}
	if (L_ECHO(tty))
		flags |= 0x08;                  /* echo */
	if ((tty->termios.c_oflag & OPOST) && (tty->termios.c_oflag & ONLCR))
		flags |= 0x10;                  /* crmod */
	return flags;
}

int get_sgttyb(struct tty_struct *tty, unsigned long arg)
{
	struct sgttyb tmp;

	down_read(&tty->termios_rwsem);
	tmp.sg_ispeed = (char)tty->termios.c_ispeed;
	tmp.sg_ospeed = (char)tty->termios.c_ospeed;
	tmp.sg_erase = (char)tty->termios.c_cc[VERASE];
	tmp.sg_kill = (char)tty->termios.c_cc[VKILL];
	tmp.sg_flags = get_sgflags(tty);
	up_read(&tty->termios_rwsem);
	return put_user_val(tmp, arg);
}

void set_sgflags(struct ktermios *termios, int flags)
{
	termios->c_iflag = ICRNL | IXON;
	termios->c_oflag = 0;
	termios->c_lflag = ISIG | ICANON;
	if (flags & 0x02) {             /* cbreak */
		termios->c_iflag = 0;
		termios->c_lflag &= ~ICANON;
	}
	if (flags & 0x08)               /* echo */
		termios->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	if (flags & 0x10)               /* crmod */
		termios->c_oflag |= OPOST | ONLCR;
	if (flags & 0x20) {             /* raw */
		termios->c_iflag = 0;
		termios->c_lflag &= ~(ISIG | ICANON);
	}
	if (!(termios->c_lflag & ICANON)) {
		termios->c_cc[VMIN] = 1;
		termios->c_cc[VTIME] = 0;
	}
}

int set_sgttyb(struct tty_struct *tty, unsigned long arg)
{
	struct sgttyb tmp;
	struct ktermios termios;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;
	if (get_user_val(&tmp, arg))
		return -EFAULT;

	down_write(&tty->termios_rwsem);
	termios = tty->termios;
	termios.c_cc[VERASE] = (cc_t)tmp.sg_erase;
	termios.c_cc[VKILL] = (cc_t)tmp.sg_kill;
	set_sgflags(&termios, tmp.sg_flags);
	tty_termios_encode_baud_rate(&termios, termios.c_ispeed, termios.c_ospeed);
	up_write(&tty->termios_rwsem);
	tty_set_termios(tty, &termios);
	return 0;
}

int get_ltchars(struct tty_struct *tty, unsigned long arg)
{
	struct ltchars tmp;

	down_read(&tty->termios_rwsem);
	tmp.t_suspc = (char)tty->termios.c_cc[VSUSP];
	tmp.t_dsuspc = (char)tty->termios.c_cc[VSUSP];
	tmp.t_rprntc = (char)tty->termios.c_cc[VREPRINT];
	tmp.t_flushc = (char)tty->termios.c_cc[VEOL2];
	tmp.t_werasc = (char)tty->termios.c_cc[VWERASE];
	tmp.t_lnextc = (char)tty->termios.c_cc[VLNEXT];
	up_read(&tty->termios_rwsem);
	return put_user_val(tmp, arg);
}

int set_ltchars(struct tty_struct *tty, unsigned long arg)
{
	struct ltchars tmp;

	if (get_user_val(&tmp, arg))
		return -EFAULT;
	down_write(&tty->termios_rwsem);
	tty->termios.c_cc[VSUSP] = (cc_t)tmp.t_suspc;
	/* The delayed-suspend character has no place in the record. */
	tty->termios.c_cc[VEOL2] = (cc_t)tmp.t_flushc;
	tty->termios.c_cc[VREPRINT] = (cc_t)tmp.t_rprntc;
	tty->termios.c_cc[VWERASE] = (cc_t)tmp.t_werasc;
	tty->termios.c_cc[VLNEXT] = (cc_t)tmp.t_lnextc;
	up_write(&tty->termios_rwsem);
	return 0;
}

int tty_change_softcar(struct tty_struct *tty, int arg)
{
	tcflag_t bit = arg ? CLOCAL : 0;
	struct ktermios old;
	int ret = 0;

	down_write(&tty->termios_rwsem);
	old = tty->termios;
	tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | bit;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	if (C_CLOCAL(tty) != bit)
		ret = -EINVAL;
	up_write(&tty->termios_rwsem);
	return ret;
}

bool tty_is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

} // namespace

extern "C" {

const struct ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	.c_line = N_TTY,
	.c_cc = {
		[VINTR] = 3, [VQUIT] = 28, [VERASE] = 127, [VKILL] = 21, [VMIN] = 1, [VTIME] = 0,
		[VEOL2] = 0, [VSWTC] = 0, [VSTART] = 17, [VSTOP] = 19, [VSUSP] = 26, [VDSUSP] = 0,
		[VREPRINT] = 18, [VDISCARD] = 15, [VWERASE] = 23, [VLNEXT] = 22, [VEOF] = 4, [VEOL] = 0,
	},
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

speed_t tty_termios_baud_rate(const struct ktermios *termios)
{
	tcflag_t cbaud = termios->c_cflag & CBAUD;

	if (cbaud == BOTHER)
		return termios->c_ospeed;
	return baud_of_code(cbaud);
}

speed_t tty_termios_input_baud_rate(const struct ktermios *termios)
{
	tcflag_t cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;

	if (cbaud == B0)
		return tty_termios_baud_rate(termios);
	if (cbaud == BOTHER)
		return termios->c_ispeed;
	return baud_of_code(cbaud);
}

void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	int ifound = -1, ofound = -1;
	bool ibinput = false;

	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	/* Taken after the hang-up's input rate of 0, which must match code 0 alone. */
	long iclose = ibaud / 50, oclose = obaud / 50;

	if ((termios->c_cflag >> IBSHIFT) & CBAUD)
		ibinput = true;         /* an input speed was specified */
	/*
	 * A precise odd speed asked for gets a precise answer; table codes a
	 * fuzzy one.  An input that follows a precise output is as precise:
	 * a fuzzy code of its own would decode to another rate.
	 */
	if ((termios->c_cflag & CBAUD) == BOTHER) {
		oclose = 0;
		if (!ibinput)
			iclose = 0;
	}
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;

	/* Both codes are rebuilt: an old input code left in place would mix with the new. */
	termios->c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));

	for (int i = 0; i < n_baud_table; i++) {
		long rate = baud_table[i];

		if ((long)obaud - oclose <= rate && (long)obaud + oclose >= rate) {
			termios->c_cflag |= baud_bits[i];
			ofound = i;
		}
		if ((long)ibaud - iclose <= rate && (long)ibaud + iclose >= rate) {
			/* The same code as the output with no input speed asked for: leave the input code 0. */
			if (ofound == i && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag |= baud_bits[i] << IBSHIFT;
			}
		}
	}
	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old)
{
	constexpr tcflag_t soft = HUPCL | CREAD | CLOCAL;

	new_termios->c_cflag = (new_termios->c_cflag & soft) | (old->c_cflag & ~soft);
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}

int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return 1;
	if ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL))
		return 1;
	return 0;
}

int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	struct ktermios old_termios;
	struct tty_ldisc *ld;

	WARN_ON(tty_is_pty_master(tty));

	down_write(&tty->termios_rwsem);
	old_termios = tty->termios;
	tty->termios = *new_termios;
	unset_locked_termios(tty, &old_termios);

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old_termios);
	else
		tty_termios_copy_hw(&tty->termios, &old_termios);

	ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old_termios);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

int tty_chars_in_buffer(struct tty_struct *tty)
{
	if (tty->ops->chars_in_buffer)
		return tty->ops->chars_in_buffer(tty);
	return 0;
}

int tty_write_room(struct tty_struct *tty)
{
	if (tty->ops->write_room)
		return tty->ops->write_room(tty);
	return 2048;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

void tty_throttle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
		tty->ops->throttle(tty);
	tty->flow_change = TTY_FLOW_NO_CHANGE;
	up_write(&tty->termios_rwsem);
}

void tty_unthrottle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_change = TTY_FLOW_NO_CHANGE;
	up_write(&tty->termios_rwsem);
}

int tty_throttle_safe(struct tty_struct *tty)
{
	int ret = 0;

	mutex_lock(&tty->throttle_mutex);
	if (!test_bit(TTY_THROTTLED, &tty->flags)) {
		if (tty->flow_change != TTY_THROTTLE_SAFE) {
			ret = 1;
		} else {
			set_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->throttle)
				tty->ops->throttle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

int tty_unthrottle_safe(struct tty_struct *tty)
{
	int ret = 0;

	mutex_lock(&tty->throttle_mutex);
	if (test_bit(TTY_THROTTLED, &tty->flags)) {
		if (tty->flow_change != TTY_UNTHROTTLE_SAFE) {
			ret = 1;
		} else {
			clear_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->unthrottle)
				tty->ops->unthrottle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;

	timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
	if (timeout <= 0)
		return;
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, (int)timeout);
}

int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty->ldisc;

	switch (arg) {
	case TCIFLUSH:
		if (ld && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_unthrottle(tty);
		break;
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_unthrottle(tty);
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;

	ld = tty_ldisc_ref_wait(tty);
	retval = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty = tty_is_pty_master(tty) ? tty->link : tty;
	int ret;

	switch (cmd) {
	case TIOCGETP:
		return get_sgttyb(real_tty, arg);
	case TIOCSETP:
	case TIOCSETN:
		return set_sgttyb(real_tty, arg);
	case TIOCGLTC:
		return get_ltchars(real_tty, arg);
	case TIOCSLTC:
		return set_ltchars(real_tty, arg);
	case TCSETSF:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, arg, TERMIOS_OLD);
	case TCGETS:
		return copy_termios_out(real_tty, arg, &real_tty->termios, TERMIOS_OLD_SIZE);
	case TCGETS2:
		return copy_termios_out(real_tty, arg, &real_tty->termios, sizeof(struct termios2));
	case TCSETSF2:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, arg, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, arg, 0);
	case TCGETA: {
		struct ktermios kterm;

		down_read(&real_tty->termios_rwsem);
		kterm = real_tty->termios;
		up_read(&real_tty->termios_rwsem);
		return kernel_termios_to_user_termio(arg, &kterm);
	}
	case TCSETAF:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, arg, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS:
		return copy_termios_out(real_tty, arg, &real_tty->termios_locked, TERMIOS_OLD_SIZE);
	case TIOCSLCKTRMIOS: {
		struct ktermios kterm;

		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		down_read(&real_tty->termios_rwsem);
		kterm = real_tty->termios_locked;
		up_read(&real_tty->termios_rwsem);
		if (copy_from_user(&kterm, user_ptr<void>(arg), TERMIOS_OLD_SIZE))
			return -EFAULT;
		down_write(&real_tty->termios_rwsem);
		real_tty->termios_locked = kterm;
		up_write(&real_tty->termios_rwsem);
		return 0;
	}
	case TIOCGSOFTCAR: {
		int v;

		down_read(&real_tty->termios_rwsem);
		v = C_CLOCAL(real_tty) ? 1 : 0;
		up_read(&real_tty->termios_rwsem);
		return put_user_val(v, arg);
	}
	case TIOCSSOFTCAR: {
		int v;

		if (get_user_val(&v, arg))
			return -EFAULT;
		return tty_change_softcar(real_tty, v);
	}
	default:
		ret = -ENOIOCTLCMD;
		break;
	}
	return ret;
}

int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	int retval;

	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF:
			spin_lock_irq(&tty->flow_lock);
			if (!tty->flow_stopped) {
				tty->flow_stopped = 1;
				__stop_tty(tty);
			}
			spin_unlock_irq(&tty->flow_lock);
			break;
		case TCOON:
			spin_lock_irq(&tty->flow_lock);
			if (tty->flow_stopped) {
				tty->flow_stopped = 0;
				__start_tty(tty);
			}
			spin_unlock_irq(&tty->flow_lock);
			break;
		case TCIOFF:
		case TCION: {
			cc_t ch;

			down_read(&tty->termios_rwsem);
			ch = arg == TCIOFF ? STOP_CHAR(tty) : START_CHAR(tty);
			up_read(&tty->termios_rwsem);
			if (ch)
				retval = tty_send_xchar(tty, (char)ch);
			break;
		}
		default:
			return -EINVAL;
		}
		return retval;
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		return __tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, file, cmd, arg);
	}
}

}
