/*
 * N_TTY, the default line discipline: canonical line editing, echo
 * through an encoded echo buffer, signal characters, software flow
 * control and input translations on the way in; whole lines or VMIN/VTIME
 * reads, output processing and the replay of echoes on the way out.
 *
 * The input side runs in the flip-buffer worker under termios_rwsem read
 * and is the only writer of read_head, canon_head, commit_head and the
 * echo_head; the reader owns read_tail.  They publish with release and
 * load with acquire ordering, so neither takes a lock for the ring.
 */
#include <vexor/bitmap.h>
#include <vexor/bug.h>
#include <vexor/ctype.h>
#include <vexor/errno.h>
#include <vexor/fasync.h>
#include <vexor/fs.h>
#include <vexor/file.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/pid.h>
#include <vexor/poll.h>
#include <vexor/printk.h>
#include <vexor/ratelimit.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/tty.h>
#include <vexor/tty_flip.h>
#include <vexor/vmalloc.h>
#include <vexor/workqueue.h>

#include "tty.h"
#include "tty_pending.h"

namespace {

constexpr unsigned int N_TTY_BUF_SIZE = 4096;
constexpr unsigned int TTY_THRESHOLD_THROTTLE = 128;    /* throttle below this much room */
constexpr unsigned int TTY_THRESHOLD_UNTHROTTLE = 128;  /* unthrottle at this much left */
constexpr unsigned int ECHO_COMMIT_WATERMARK = 256;
constexpr unsigned int ECHO_BLOCK = 256;
constexpr unsigned int ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
constexpr unsigned int WAKEUP_CHARS = 256;

constexpr unsigned char ECHO_OP_START = 0xff;
constexpr unsigned char ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned char ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned char ECHO_OP_ERASE_TAB = 0x82;

constexpr unsigned int LONG_BITS = 8 * sizeof(unsigned long);

/*
 * The discipline's data.  (p) written by input processing only, (r)
 * written by the reader only, (o) output_lock.  Indices run free and
 * wrap; a position is an index mod 4096.
 */
struct n_tty_data {
	size_t read_head;               /* (p) */
	size_t commit_head;             /* (p) published to non-canonical readers */
	size_t canon_head;              /* (p) end of the last complete line */
	size_t echo_head;               /* (p) */
	size_t echo_commit;             /* (o) */
	size_t echo_mark;               /* (p) */
	unsigned long char_map[256 / LONG_BITS];
	unsigned long overrun_time;
	int num_overrun;
	bool no_room;                   /* the worker was refused: the reader restarts it */
	unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1, push : 1;
	unsigned char read_buf[N_TTY_BUF_SIZE];
	unsigned long read_flags[N_TTY_BUF_SIZE / LONG_BITS];
	unsigned char echo_buf[N_TTY_BUF_SIZE];
	int minimum_to_wake;
	size_t read_tail;               /* (r) */
	size_t line_start;              /* (r) */
	unsigned int column;            /* (o) */
	unsigned int canon_column;      /* (o) */
	size_t echo_tail;               /* (o) */
	struct mutex atomic_read_lock;
	struct mutex output_lock;
};

inline n_tty_data *ldata_of(struct tty_struct *tty) { return static_cast<n_tty_data *>(tty->ldisc_data); }

inline size_t read_cnt(const n_tty_data *ld) { return ld->read_head - ld->read_tail; }
inline unsigned char read_buf(const n_tty_data *ld, size_t i) { return ld->read_buf[i & (N_TTY_BUF_SIZE - 1)]; }
inline unsigned char *read_buf_addr(n_tty_data *ld, size_t i) { return &ld->read_buf[i & (N_TTY_BUF_SIZE - 1)]; }
inline unsigned char echo_buf(const n_tty_data *ld, size_t i) { return ld->echo_buf[i & (N_TTY_BUF_SIZE - 1)]; }

template <typename T> inline T load_acquire(const T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> inline void store_release(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

inline bool map_test(const unsigned long *map, unsigned int c) { return (map[c / LONG_BITS] >> (c % LONG_BITS)) & 1; }
inline void map_set(unsigned long *map, unsigned int c) { map[c / LONG_BITS] |= 1UL << (c % LONG_BITS); }
inline void map_clear(unsigned long *map, unsigned int c) { map[c / LONG_BITS] &= ~(1UL << (c % LONG_BITS)); }

/* Termios shorthands. */
inline tcflag_t I(struct tty_struct *tty, tcflag_t f) { return tty->termios.c_iflag & f; }
inline tcflag_t O(struct tty_struct *tty, tcflag_t f) { return tty->termios.c_oflag & f; }
inline tcflag_t L(struct tty_struct *tty, tcflag_t f) { return tty->termios.c_lflag & f; }
inline unsigned char CC(struct tty_struct *tty, int i) { return tty->termios.c_cc[i]; }

inline bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }
inline bool is_continuation(unsigned char c, struct tty_struct *tty) { return I(tty, IUTF8) && is_utf8_continuation(c); }

inline void put_tty_queue(unsigned char c, n_tty_data *ld)
{
	*read_buf_addr(ld, ld->read_head) = c;
	ld->read_head++;
}

inline void add_echo_byte(unsigned char c, n_tty_data *ld)
{
	ld->echo_buf[ld->echo_head & (N_TTY_BUF_SIZE - 1)] = c;
	/* Output reads echo_head without the producer's locks. */
	store_release(&ld->echo_head, ld->echo_head + 1);
}

bool sig_ignored_or_blocked(int sig)
{
	return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].sa_handler == SIG_IGN;
}

/* ---- The worker's room and the driver's throttle ---- */

void n_tty_kick_worker(struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);

	if (!ld->no_room)
		return;
	ld->no_room = false;
	static DEFINE_RATELIMIT_STATE(itty_rs, 5 * HZ, 10);
	static DEFINE_RATELIMIT_STATE(halted_rs, 5 * HZ, 10);
	if (!tty->port->internal_tty && __ratelimit(&itty_rs))
		pr_warn("scheduling with invalid itty\n");
	if (test_bit(TTY_LDISC_HALTED, &tty->flags) && __ratelimit(&halted_rs))
		pr_warn("scheduling buffer work for halted ldisc\n");
	(void)queue_work(system_unbound_wq, &tty->port->buf.work);
}

ssize_t chars_in_buffer(struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);

	if (ld->icanon && !L(tty, EXTPROC))
		return ld->canon_head - ld->read_tail;
	return ld->commit_head - ld->read_tail;
}

void n_tty_check_throttle(struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);

	/* A pty's writer must never block behind a full line: its peer is throttled only by room. */
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY)
		return;
	for (;;) {
		tty->flow_change = TTY_THROTTLE_SAFE;
		if (N_TTY_BUF_SIZE - read_cnt(ld) >= TTY_THRESHOLD_THROTTLE)
			break;
		if (!tty_throttle_safe(tty))
			break;
	}
	tty->flow_change = TTY_FLOW_NO_CHANGE;
}

void n_tty_write_wakeup(struct tty_struct *tty);

void n_tty_check_unthrottle(struct tty_struct *tty)
{
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		if (chars_in_buffer(tty) > (ssize_t)TTY_THRESHOLD_UNTHROTTLE)
			return;
		if (!tty->count)
			return;
		n_tty_kick_worker(tty);
		struct tty_struct *peer = tty->link;
		if (peer) {
			if (peer->ldisc && peer->ldisc->ops == &tty_ldisc_N_TTY)
				n_tty_write_wakeup(peer);
			wake_up_poll(&peer->write_wait, POLLOUT);
		}
		return;
	}
	for (;;) {
		tty->flow_change = TTY_UNTHROTTLE_SAFE;
		if (chars_in_buffer(tty) > (ssize_t)TTY_THRESHOLD_UNTHROTTLE)
			break;
		if (!tty->count)
			break;
		n_tty_kick_worker(tty);
		if (!tty_unthrottle_safe(tty))
			break;
	}
	tty->flow_change = TTY_FLOW_NO_CHANGE;
}

/* ---- Buffers ---- */

void reset_buffer_flags(n_tty_data *ld)
{
	ld->read_head = ld->canon_head = ld->read_tail = 0;
	ld->commit_head = 0;
	ld->echo_head = ld->echo_tail = ld->echo_commit = ld->echo_mark = 0;
	ld->line_start = 0;
	ld->erasing = 0;
	bitmap_zero(ld->read_flags, N_TTY_BUF_SIZE);
	ld->push = 0;
}

void n_tty_packet_mode_flush(struct tty_struct *tty)
{
	unsigned long flags;

	if (tty->link && tty->link->packet) {
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->packet_status |= TIOCPKT_FLUSHREAD;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		if (waitqueue_active(&tty->link->read_wait))
			wake_up_interruptible(&tty->link->read_wait);
	}
}

void n_tty_flush_buffer(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	reset_buffer_flags(ldata_of(tty));
	n_tty_kick_worker(tty);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
}

/* ---- Output processing ---- */

/* Bytes used, or -1 when space does not suffice. */
int do_output_char(unsigned char c, struct tty_struct *tty, int space)
{
	n_tty_data *ld = ldata_of(tty);

	if (!space)
		return -1;
	switch (c) {
	case '\n':
		if (O(tty, ONLRET))
			ld->column = 0;
		if (O(tty, ONLCR)) {
			if (space < 2)
				return -1;
			ld->canon_column = ld->column = 0;
			(void)tty->ops->write(tty, reinterpret_cast<const unsigned char *>("\r\n"), 2);
			return 2;
		}
		ld->canon_column = ld->column;
		break;
	case '\r':
		if (O(tty, ONOCR) && ld->column == 0)
			return 0;
		if (O(tty, OCRNL)) {
			c = '\n';
			if (O(tty, ONLRET))
				ld->canon_column = ld->column = 0;
			break;
		}
		ld->canon_column = ld->column = 0;
		break;
	case '\t': {
		int spaces = 8 - (ld->column & 7);
		if (O(tty, TABDLY) == XTABS) {
			if (space < spaces)
				return -1;
			ld->column += spaces;
			(void)tty->ops->write(tty, reinterpret_cast<const unsigned char *>("        "), spaces);
			return spaces;
		}
		ld->column += spaces;
		break;
	}
	case '\b':
		if (ld->column > 0)
			ld->column--;
		break;
	default:
		if (!iscntrl(c)) {
			if (O(tty, OLCUC))
				c = toupper(c);
			if (!is_continuation(c, tty))
				ld->column++;
		}
		break;
	}
	(void)tty_put_char(tty, c);
	return 1;
}

int process_output(unsigned char c, struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);

	mutex_lock(&ld->output_lock);
	int retval = do_output_char(c, tty, tty_write_room(tty));
	mutex_unlock(&ld->output_lock);
	return retval < 0 ? -1 : 0;
}

/* Writes the longest run that needs no translation; the driver's result. */
ssize_t process_output_block(struct tty_struct *tty, const unsigned char *buf, unsigned int nr)
{
	n_tty_data *ld = ldata_of(tty);
	ssize_t i;

	mutex_lock(&ld->output_lock);
	int space = tty_write_room(tty);
	if (space <= 0) {
		mutex_unlock(&ld->output_lock);
		return space;
	}
	if (nr > (unsigned int)space)
		nr = space;

	for (i = 0; i < (ssize_t)nr; i++) {
		unsigned char c = buf[i];

		switch (c) {
		case '\n':
			if (O(tty, ONLRET))
				ld->column = 0;
			if (O(tty, ONLCR))
				goto break_out;
			ld->canon_column = ld->column;
			break;
		case '\r':
			if (O(tty, ONOCR) && ld->column == 0)
				goto break_out;
			if (O(tty, OCRNL))
				goto break_out;
			ld->canon_column = ld->column = 0;
			break;
		case '\t':
			goto break_out;
		case '\b':
			if (ld->column > 0)
				ld->column--;
			break;
		default:
			if (!iscntrl(c)) {
				if (O(tty, OLCUC))
					goto break_out;
				if (!is_continuation(c, tty))
					ld->column++;
			}
			break;
		}
	}
break_out:
	i = tty->ops->write(tty, buf, (int)i);
	mutex_unlock(&ld->output_lock);
	return i;
}

/* Replays echo operations from echo_tail to echo_commit; the bytes output.  Under output_lock. */
size_t __process_echoes(struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);
	int space, old_space;
	size_t tail;

	old_space = space = tty_write_room(tty);
	tail = ld->echo_tail;
	while (ld->echo_commit - tail) {
		unsigned char c = echo_buf(ld, tail);

		if (c == ECHO_OP_START) {
			unsigned char op = echo_buf(ld, tail + 1);

			switch (op) {
			case ECHO_OP_ERASE_TAB: {
				unsigned int num_chars = echo_buf(ld, tail + 2), num_bs;

				if (!(num_chars & 0x80))
					num_chars += ld->canon_column;
				num_bs = 8 - (num_chars & 7);
				if ((int)num_bs > space)
					goto not_yet_stored;
				space -= num_bs;
				while (num_bs--) {
					(void)tty_put_char(tty, '\b');
					if (ld->column > 0)
						ld->column--;
				}
				tail += 3;
				break;
			}
			case ECHO_OP_SET_CANON_COL:
				ld->canon_column = ld->column;
				tail += 2;
				break;
			case ECHO_OP_MOVE_BACK_COL:
				if (ld->column > 0)
					ld->column--;
				tail += 2;
				break;
			case ECHO_OP_START:
				if (space < 1)
					goto not_yet_stored;
				(void)tty_put_char(tty, ECHO_OP_START);
				ld->column++;
				space--;
				tail += 2;
				break;
			default:
				if (space < 2)
					goto not_yet_stored;
				(void)tty_put_char(tty, '^');
				(void)tty_put_char(tty, op ^ 0100);
				ld->column += 2;
				space -= 2;
				tail += 2;
				break;
			}
		} else {
			if (O(tty, OPOST)) {
				int retval = do_output_char(c, tty, space);
				if (retval < 0)
					break;
				space -= retval;
			} else {
				if (!space)
					break;
				(void)tty_put_char(tty, c);
				space -= 1;
			}
			tail += 1;
		}
	}

not_yet_stored:
	/* What the driver never took is given up once it nearly fills the ring: new echoes win. */
	while (ld->echo_commit > tail && ld->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_buf(ld, tail) == ECHO_OP_START) {
			if (echo_buf(ld, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}
	ld->echo_tail = tail;
	return old_space - space;
}

void commit_echoes(struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);
	size_t nr, old, echoed, head;

	mutex_lock(&ld->output_lock);
	head = ld->echo_head;
	ld->echo_mark = head;
	old = ld->echo_commit - ld->echo_tail;
	/* Only a completed block of 256 goes out from here; the end of the chunk flushes the rest. */
	nr = head - ld->echo_tail;
	if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
		mutex_unlock(&ld->output_lock);
		return;
	}
	ld->echo_commit = head;
	echoed = __process_echoes(tty);
	mutex_unlock(&ld->output_lock);
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

void process_echoes(struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);
	size_t echoed;

	if (ld->echo_mark == ld->echo_tail)
		return;
	mutex_lock(&ld->output_lock);
	ld->echo_commit = ld->echo_mark;
	echoed = __process_echoes(tty);
	mutex_unlock(&ld->output_lock);
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

void flush_echoes(struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);

	if ((!L(tty, ECHO) && !L(tty, ECHONL)) || ld->echo_commit == ld->echo_head)
		return;
	mutex_lock(&ld->output_lock);
	ld->echo_commit = ld->echo_head;
	(void)__process_echoes(tty);
	mutex_unlock(&ld->output_lock);
}

/* ---- Echo stores ---- */

void echo_move_back_col(n_tty_data *ld)
{
	add_echo_byte(ECHO_OP_START, ld);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}

void echo_set_canon_col(n_tty_data *ld)
{
	add_echo_byte(ECHO_OP_START, ld);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}

void echo_erase_tab(unsigned int num_chars, int after_tab, n_tty_data *ld)
{
	add_echo_byte(ECHO_OP_START, ld);
	add_echo_byte(ECHO_OP_ERASE_TAB, ld);
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte((unsigned char)num_chars, ld);
}

void echo_char_raw(unsigned char c, n_tty_data *ld)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ld);
		add_echo_byte(ECHO_OP_START, ld);
	} else {
		add_echo_byte(c, ld);
	}
}

void echo_char(unsigned char c, struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);

	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ld);
		add_echo_byte(ECHO_OP_START, ld);
	} else {
		if (L(tty, ECHOCTL) && iscntrl(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, ld);
		add_echo_byte(c, ld);
	}
}

void finish_erasing(n_tty_data *ld)
{
	if (ld->erasing) {
		echo_char_raw('/', ld);
		ld->erasing = 0;
	}
}

/* ---- Line editing ---- */

void eraser(unsigned char c, struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);
	enum { ERASE, WERASE, KILL } kind;
	int seen_alnums, cnt;
	size_t head;

	if (ld->read_head == ld->canon_head)
		return;
	if (c == CC(tty, VERASE)) {
		kind = ERASE;
	} else if (c == CC(tty, VWERASE)) {
		kind = WERASE;
	} else {
		if (!L(tty, ECHO)) {
			ld->read_head = ld->canon_head;
			return;
		}
		if (!L(tty, ECHOK) || !L(tty, ECHOKE) || !L(tty, ECHOE)) {
			ld->read_head = ld->canon_head;
			finish_erasing(ld);
			echo_char(CC(tty, VKILL), tty);
			if (L(tty, ECHOK))
				echo_char_raw('\n', ld);
			return;
		}
		kind = KILL;
	}

	seen_alnums = 0;
	while (ld->read_head != ld->canon_head) {
		head = ld->read_head;

		/* Back over one whole character, never into the last line. */
		do {
			head--;
			c = read_buf(ld, head);
		} while (is_continuation(c, tty) && head != ld->canon_head);

		/* A continuation byte at the line start: half a character is never erased. */
		if (is_continuation(c, tty))
			break;

		if (kind == WERASE) {
			if (isalnum(c) || c == '_')
				seen_alnums++;
			else if (seen_alnums)
				break;
		}
		cnt = (int)(ld->read_head - head);
		ld->read_head = head;
		if (L(tty, ECHO)) {
			if (L(tty, ECHOPRT)) {
				if (!ld->erasing) {
					echo_char_raw('\\', ld);
					ld->erasing = 1;
				}
				echo_char(c, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(read_buf(ld, head), ld);
					echo_move_back_col(ld);
				}
			} else if (kind == ERASE && !L(tty, ECHOE)) {
				echo_char(CC(tty, VERASE), tty);
			} else if (c == '\t') {
				unsigned int num_chars = 0;
				int after_tab = 0;
				size_t tail = ld->read_head;

				/* Columns back to the previous tab or the line start decide the width of this one. */
				while (tail != ld->canon_head) {
					tail--;
					c = read_buf(ld, tail);
					if (c == '\t') {
						after_tab = 1;
						break;
					} else if (iscntrl(c)) {
						if (L(tty, ECHOCTL))
							num_chars += 2;
					} else if (!is_continuation(c, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ld);
			} else {
				if (iscntrl(c) && L(tty, ECHOCTL)) {
					echo_char_raw('\b', ld);
					echo_char_raw(' ', ld);
					echo_char_raw('\b', ld);
				}
				if (!iscntrl(c) || L(tty, ECHOCTL)) {
					echo_char_raw('\b', ld);
					echo_char_raw(' ', ld);
					echo_char_raw('\b', ld);
				}
			}
		}
		if (kind == ERASE)
			break;
	}
	if (ld->read_head == ld->canon_head && L(tty, ECHO))
		finish_erasing(ld);
}

/* ---- Signals ---- */

void __isig(int sig, struct tty_struct *tty)
{
	struct pid *tty_pgrp = tty_get_pgrp(tty);

	if (tty_pgrp) {
		(void)kill_pgrp(tty_pgrp, sig, 1);
		put_pid(tty_pgrp);
	}
}

void isig(int sig, struct tty_struct *tty) __no_thread_safety_because("termios_rwsem held for reading by the caller, upgraded here")
{
	n_tty_data *ld = ldata_of(tty);

	if (L(tty, NOFLSH)) {
		__isig(sig, tty);
		return;
	}
	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);

	__isig(sig, tty);

	/* Pending echoes and output go with the input: the user asked to start over. */
	mutex_lock(&ld->output_lock);
	ld->echo_head = ld->echo_tail = 0;
	ld->echo_mark = ld->echo_commit = 0;
	mutex_unlock(&ld->output_lock);
	tty_driver_flush_buffer(tty);
	reset_buffer_flags(ld);
	if (tty->link)
		n_tty_packet_mode_flush(tty);

	up_write(&tty->termios_rwsem);
	down_read(&tty->termios_rwsem);
}

void n_tty_receive_signal_char(struct tty_struct *tty, int signal, unsigned char c)
{
	isig(signal, tty);
	if (I(tty, IXON))
		start_tty(tty);
	if (L(tty, ECHO)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
}

/* ---- Flagged characters ---- */

void n_tty_receive_break(struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);

	if (I(tty, IGNBRK))
		return;
	if (I(tty, BRKINT)) {
		isig(SIGINT, tty);
		return;
	}
	if (I(tty, PARMRK)) {
		put_tty_queue('\377', ld);
		put_tty_queue('\0', ld);
	}
	put_tty_queue('\0', ld);
	if (waitqueue_active(&tty->read_wait))
		wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

void n_tty_receive_overrun(struct tty_struct *tty)
{
	n_tty_data *ld = ldata_of(tty);

	ld->num_overrun++;
	if (time_after(jiffies, ld->overrun_time + HZ) || time_after(ld->overrun_time, jiffies)) {
		pr_warn("%s: %d input overrun(s)\n", tty_name(tty), ld->num_overrun);
		ld->overrun_time = jiffies;
		ld->num_overrun = 0;
	}
}

void n_tty_receive_parity_error(struct tty_struct *tty, unsigned char c)
{
	n_tty_data *ld = ldata_of(tty);

	if (I(tty, INPCK)) {
		if (I(tty, IGNPAR))
			return;
		if (I(tty, PARMRK)) {
			put_tty_queue('\377', ld);
			put_tty_queue('\0', ld);
			put_tty_queue(c, ld);
		} else {
			put_tty_queue('\0', ld);
		}
	} else {
		put_tty_queue(c, ld);
	}
	if (waitqueue_active(&tty->read_wait))
		wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

void n_tty_receive_char_flagged(struct tty_struct *tty, unsigned char c, char flag)
{
	switch (flag) {
	case TTY_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_PARITY:
	case TTY_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		pr_err("%s: unknown flag %d\n", tty_name(tty), flag);
		break;
	}
}

/* ---- Ordinary and special characters ---- */

inline bool stopped_by_flow(struct tty_struct *tty)
{
	return tty->stopped && !tty->flow_stopped;
}

void n_tty_receive_char_inline(struct tty_struct *tty, unsigned char c, bool parmrk)
{
	n_tty_data *ld = ldata_of(tty);

	if (stopped_by_flow(tty) && I(tty, IXON) && I(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}
	if (L(tty, ECHO)) {
		finish_erasing(ld);
		/* The first character of a line fixes where its tabs are counted from. */
		if (ld->canon_head == ld->read_head)
			echo_set_canon_col(ld);
		echo_char(c, tty);
		commit_echoes(tty);
	}
	if (parmrk && c == (unsigned char)'\377')
		put_tty_queue(c, ld);
	put_tty_queue(c, ld);
}

void end_line(struct tty_struct *tty, unsigned char c)
{
	n_tty_data *ld = ldata_of(tty);

	set_bit(ld->read_head & (N_TTY_BUF_SIZE - 1), ld->read_flags);
	put_tty_queue(c, ld);
	store_release(&ld->canon_head, ld->read_head);
	kill_fasync(&tty->fasync_list, SIGIO, POLL_IN);
	if (waitqueue_active(&tty->read_wait))
		wake_up_interruptible_poll(&tty->read_wait, POLLIN);
}

/* 1 when the next character is to be taken literally. */
int n_tty_receive_char_special(struct tty_struct *tty, unsigned char c)
{
	n_tty_data *ld = ldata_of(tty);

	if (I(tty, IXON)) {
		if (c == CC(tty, VSTART)) {
			start_tty(tty);
			process_echoes(tty);
			return 0;
		}
		if (c == CC(tty, VSTOP)) {
			stop_tty(tty);
			return 0;
		}
	}

	if (L(tty, ISIG)) {
		if (c == CC(tty, VINTR)) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return 0;
		} else if (c == CC(tty, VQUIT)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return 0;
		} else if (c == CC(tty, VSUSP)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return 0;
		}
	}

	if (stopped_by_flow(tty) && I(tty, IXON) && I(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}

	if (c == '\r') {
		if (I(tty, IGNCR))
			return 0;
		if (I(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && I(tty, INLCR)) {
		c = '\r';
	}

	if (ld->icanon) {
		if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && L(tty, IEXTEN))) {
			eraser(c, tty);
			commit_echoes(tty);
			return 0;
		}
		if (c == CC(tty, VLNEXT) && L(tty, IEXTEN)) {
			ld->lnext = 1;
			if (L(tty, ECHO)) {
				finish_erasing(ld);
				if (L(tty, ECHOCTL)) {
					echo_char_raw('^', ld);
					echo_char_raw('\b', ld);
					commit_echoes(tty);
				}
			}
			return 1;
		}
		if (c == CC(tty, VREPRINT) && L(tty, ECHO) && L(tty, IEXTEN)) {
			size_t tail = ld->canon_head;

			finish_erasing(ld);
			echo_char(c, tty);
			echo_char_raw('\n', ld);
			while (tail != ld->read_head) {
				echo_char(read_buf(ld, tail), tty);
				tail++;
			}
			commit_echoes(tty);
			return 0;
		}
		if (c == '\n') {
			if (L(tty, ECHO) || L(tty, ECHONL)) {
				echo_char_raw('\n', ld);
				commit_echoes(tty);
			}
			end_line(tty, c);
			return 0;
		}
		if (c == CC(tty, VEOF)) {
			c = __DISABLED_CHAR;
			end_line(tty, c);
			return 0;
		}
		if (c == CC(tty, VEOL) || (c == CC(tty, VEOL2) && L(tty, IEXTEN))) {
			if (L(tty, ECHO)) {
				if (ld->canon_head == ld->read_head)
					echo_set_canon_col(ld);
				echo_char(c, tty);
				commit_echoes(tty);
			}
			if (c == (unsigned char)'\377' && I(tty, PARMRK))
				put_tty_queue(c, ld);
			end_line(tty, c);
			return 0;
		}
	}

	if (L(tty, ECHO)) {
		finish_erasing(ld);
		if (c == '\n') {
			echo_char_raw('\n', ld);
		} else {
			if (ld->canon_head == ld->read_head)
				echo_set_canon_col(ld);
			echo_char(c, tty);
		}
		commit_echoes(tty);
	}
	if (c == (unsigned char)'\377' && I(tty, PARMRK))
		put_tty_queue(c, ld);
	put_tty_queue(c, ld);
	return 0;
}

inline unsigned char preprocess(struct tty_struct *tty, unsigned char c)
{
	if (I(tty, ISTRIP))
		c &= 0x7f;
	if (I(tty, IUCLC) && L(tty, IEXTEN))
		c = tolower(c);
	return c;
}

void n_tty_receive_char_closing(struct tty_struct *tty, unsigned char c)
{
	c = preprocess(tty, c);
	if (I(tty, IXON)) {
		if (c == CC(tty, VSTOP)) {
			stop_tty(tty);
		} else if (c == CC(tty, VSTART) ||
			   (stopped_by_flow(tty) && I(tty, IXANY) && c != CC(tty, VINTR) && c != CC(tty, VQUIT) &&
			    c != CC(tty, VSUSP))) {
			start_tty(tty);
			process_echoes(tty);
		}
	}
}

void n_tty_receive_char_lnext(struct tty_struct *tty, unsigned char c, char flag)
{
	n_tty_data *ld = ldata_of(tty);

	ld->lnext = 0;
	if (flag == TTY_NORMAL) {
		c = preprocess(tty, c);
		n_tty_receive_char_inline(tty, c, I(tty, PARMRK));
	} else {
		n_tty_receive_char_flagged(tty, c, flag);
	}
}

void n_tty_receive_buf_real_raw(struct tty_struct *tty, const unsigned char *cp, int count)
{
	n_tty_data *ld = ldata_of(tty);
	size_t n, head;

	head = ld->read_head & (N_TTY_BUF_SIZE - 1);
	n = min<size_t>(count, N_TTY_BUF_SIZE - head);
	memcpy(read_buf_addr(ld, head), cp, n);
	ld->read_head += n;
	cp += n;
	count -= (int)n;

	head = ld->read_head & (N_TTY_BUF_SIZE - 1);
	n = min<size_t>(count, N_TTY_BUF_SIZE - head);
	memcpy(read_buf_addr(ld, head), cp, n);
	ld->read_head += n;
}

void n_tty_receive_buf_raw(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	n_tty_data *ld = ldata_of(tty);
	char flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (flag == TTY_NORMAL)
			put_tty_queue(*cp++, ld);
		else
			n_tty_receive_char_flagged(tty, *cp++, flag);
	}
}

void n_tty_receive_buf_closing(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	char flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (flag == TTY_NORMAL)
			n_tty_receive_char_closing(tty, *cp++);
		else
			n_tty_receive_char_flagged(tty, *cp++, flag);
	}
}

/* The standard path (preprocessing or PARMRK) and the fast one share this loop. */
void n_tty_receive_buf_chars(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count,
			     bool standard)
{
	n_tty_data *ld = ldata_of(tty);
	char flag = TTY_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		unsigned char c = *cp++;
		if (flag != TTY_NORMAL) {
			n_tty_receive_char_flagged(tty, c, flag);
			continue;
		}
		if (standard) {
			c = preprocess(tty, c);
			if (L(tty, EXTPROC)) {
				put_tty_queue(c, ld);
				continue;
			}
		}
		if (!map_test(ld->char_map, c)) {
			n_tty_receive_char_inline(tty, c, standard && I(tty, PARMRK));
		} else if (n_tty_receive_char_special(tty, c) && count) {
			if (fp)
				flag = *fp++;
			n_tty_receive_char_lnext(tty, *cp++, flag);
			count--;
		}
	}
}

void __receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	n_tty_data *ld = ldata_of(tty);
	bool preops = I(tty, ISTRIP) || (I(tty, IUCLC) && L(tty, IEXTEN));

	if (ld->real_raw) {
		n_tty_receive_buf_real_raw(tty, cp, count);
	} else if (ld->raw || (L(tty, EXTPROC) && !preops)) {
		n_tty_receive_buf_raw(tty, cp, fp, count);
	} else if (tty->closing && !L(tty, EXTPROC)) {
		n_tty_receive_buf_closing(tty, cp, fp, count);
	} else {
		if (ld->lnext) {
			char flag = TTY_NORMAL;

			if (fp)
				flag = *fp++;
			n_tty_receive_char_lnext(tty, *cp++, flag);
			count--;
		}
		n_tty_receive_buf_chars(tty, cp, fp, count, preops || I(tty, PARMRK));
		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}

	if (ld->icanon && !L(tty, EXTPROC))
		return;

	/* Non-canonical input is readable as soon as it is stored. */
	store_release(&ld->commit_head, ld->read_head);
	if (read_cnt(ld) >= (size_t)ld->minimum_to_wake || L(tty, EXTPROC)) {
		kill_fasync(&tty->fasync_list, SIGIO, POLL_IN);
		if (waitqueue_active(&tty->read_wait))
			wake_up_interruptible_poll(&tty->read_wait, POLLIN);
	}
}

int n_tty_receive_buf_common(struct tty_struct *tty, const unsigned char *cp, char *fp, int count, int flow)
{
	n_tty_data *ld = ldata_of(tty);
	int room, n, rcvd = 0, overflow;

	down_read(&tty->termios_rwsem);
	for (;;) {
		size_t tail = load_acquire(&ld->read_tail);

		room = (int)(N_TTY_BUF_SIZE - (ld->read_head - tail));
		if (I(tty, PARMRK))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			/*
			 * A full buffer holding one unfinished line would never
			 * take its newline: the last byte gives way instead.
			 */
			overflow = ld->icanon && ld->canon_head == tail;
			if (overflow && room < 0)
				ld->read_head--;
			room = overflow;
			ld->no_room = flow && !room;
		} else {
			overflow = 0;
		}

		n = min(count, room);
		if (!n)
			break;

		/* In overflow a character with a parity error is dropped. */
		if (!overflow || !fp || *fp != TTY_PARITY)
			__receive_buf(tty, cp, fp, n);

		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	}

	tty->receive_space = room;

	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		if (overflow) {
			tty->flow_change = TTY_UNTHROTTLE_SAFE;
			(void)tty_unthrottle_safe(tty);
			tty->flow_change = TTY_FLOW_NO_CHANGE;
		}
	} else {
		if (ld->icanon && ld->canon_head == ld->read_tail) {
			/* A line still being typed holds nothing for the reader: throttling would deadlock it. */
		} else {
			n_tty_check_throttle(tty);
		}
	}
	up_read(&tty->termios_rwsem);
	return rcvd;
}

void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
	(void)n_tty_receive_buf_common(tty, cp, fp, count, 0);
}

int n_tty_receive_buf2(struct tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
	return n_tty_receive_buf_common(tty, cp, fp, count, 1);
}

/* ---- Settings, open and close ---- */

void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	n_tty_data *ld = ldata_of(tty);

	if (!old || (old->c_lflag ^ tty->termios.c_lflag) & ICANON) {
		bitmap_zero(ld->read_flags, N_TTY_BUF_SIZE);
		ld->line_start = ld->read_tail;
		if (!L(tty, ICANON) || !read_cnt(ld)) {
			ld->canon_head = ld->read_tail;
			ld->push = 0;
		} else {
			/* Input typed before the switch reads as one line. */
			set_bit((ld->read_head - 1) & (N_TTY_BUF_SIZE - 1), ld->read_flags);
			ld->canon_head = ld->read_head;
			ld->push = 1;
		}
		ld->commit_head = ld->read_head;
		ld->erasing = 0;
		ld->lnext = 0;
	}

	ld->icanon = L(tty, ICANON) != 0;

	if (I(tty, ISTRIP) || I(tty, IUCLC) || I(tty, IGNCR) || I(tty, ICRNL) || I(tty, INLCR) || L(tty, ICANON) ||
	    I(tty, IXON) || L(tty, ISIG) || L(tty, ECHO) || I(tty, PARMRK)) {
		bitmap_zero(ld->char_map, 256);

		if (I(tty, IGNCR) || I(tty, ICRNL))
			map_set(ld->char_map, '\r');
		if (I(tty, INLCR))
			map_set(ld->char_map, '\n');
		if (L(tty, ICANON)) {
			map_set(ld->char_map, CC(tty, VERASE));
			map_set(ld->char_map, CC(tty, VKILL));
			map_set(ld->char_map, CC(tty, VEOF));
			map_set(ld->char_map, '\n');
			map_set(ld->char_map, CC(tty, VEOL));
			if (L(tty, IEXTEN)) {
				map_set(ld->char_map, CC(tty, VWERASE));
				map_set(ld->char_map, CC(tty, VLNEXT));
				map_set(ld->char_map, CC(tty, VEOL2));
				if (L(tty, ECHO))
					map_set(ld->char_map, CC(tty, VREPRINT));
			}
		}
		if (I(tty, IXON)) {
			map_set(ld->char_map, CC(tty, VSTART));
			map_set(ld->char_map, CC(tty, VSTOP));
		}
		if (L(tty, ISIG)) {
			map_set(ld->char_map, CC(tty, VINTR));
			map_set(ld->char_map, CC(tty, VQUIT));
			map_set(ld->char_map, CC(tty, VSUSP));
		}
		/* A disabled control character (0) never matches. */
		map_clear(ld->char_map, __DISABLED_CHAR);
		ld->raw = 0;
		ld->real_raw = 0;
	} else {
		ld->raw = 1;
		ld->real_raw = (I(tty, IGNBRK) || (!I(tty, BRKINT) && !I(tty, PARMRK))) &&
			       (I(tty, IGNPAR) || !I(tty, INPCK)) && (tty->driver->flags & TTY_DRIVER_REAL_RAW);
	}

	if (old && !I(tty, IXON) && (old->c_iflag & IXON) && !tty->flow_stopped) {
		start_tty(tty);
		process_echoes(tty);
	}

	if (waitqueue_active(&tty->write_wait))
		wake_up_interruptible(&tty->write_wait);
	if (waitqueue_active(&tty->read_wait))
		wake_up_interruptible(&tty->read_wait);
}

int n_tty_open(struct tty_struct *tty)
{
	auto *ld = static_cast<n_tty_data *>(vzalloc(sizeof(n_tty_data)));

	if (!ld)
		return -ENOMEM;
	ld->overrun_time = jiffies;
	mutex_init(&ld->atomic_read_lock);
	mutex_init(&ld->output_lock);

	tty->ldisc_data = ld;
	reset_buffer_flags(ld);
	ld->column = 0;
	ld->canon_column = 0;
	ld->minimum_to_wake = 1;
	ld->num_overrun = 0;
	ld->no_room = false;
	ld->lnext = 0;
	tty->closing = 0;
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

void n_tty_close(struct tty_struct *tty)
{
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	vfree(tty->ldisc_data);
	tty->ldisc_data = nullptr;
}

ssize_t n_tty_chars_in_buffer(struct tty_struct *tty)
{
	static bool warned;

	if (!warned) {
		warned = true;
		pr_warn("%s is deprecated and scheduled for removal.\n", __func__);
	}
	down_write(&tty->termios_rwsem);
	ssize_t n = chars_in_buffer(tty);
	up_write(&tty->termios_rwsem);
	return n;
}

/* ---- Reading ---- */

/*
 * An interruptible sleep on an entry with woken_wake_function: a wake-up
 * between the caller's test and the sleep is not lost.  The time left.
 * (wait_woken would also ask kthread_should_stop of every kernel thread,
 * and a kernel_thread task such as process 1 before exec has no kthread
 * record to ask.)
 */
long wait_for_wakeup(struct wait_queue_entry *wait, long timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	if (!(wait->flags & WQ_FLAG_WOKEN))
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	/* Clearing the flag is ordered after the caller's next test of its condition. */
	__atomic_fetch_and(&wait->flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
	return timeout;
}

/*
 * The background-reader check: 0 to read, else -EIO or -ERESTARTSYS
 * after SIGTTIN went to the caller's group.
 */
int job_control(struct tty_struct *tty, struct file *file)
{
	/* A /dev/console file reads whatever group it is in. */
	if (file->f_op->write == redirected_tty_write)
		return 0;
	if (current->signal->tty != tty)
		return 0;

	spin_lock_irq(&tty->ctrl_lock);
	if (!tty->pgrp) {
		pr_err("n_tty_read: no tty->pgrp!\n");
	} else if (task_pgrp(current) != tty->pgrp) {
		spin_unlock_irq(&tty->ctrl_lock);
		if (sig_ignored_or_blocked(SIGTTIN) || is_current_pgrp_orphaned())
			return -EIO;
		(void)kill_pgrp(task_pgrp(current), SIGTTIN, 1);
		set_tsk_thread_flag(current, TIF_SIGPENDING);
		return -ERESTARTSYS;
	}
	spin_unlock_irq(&tty->ctrl_lock);
	return 0;
}

inline bool input_available_p(struct tty_struct *tty, int poll)
{
	n_tty_data *ld = ldata_of(tty);
	int amt = poll && !CC(tty, VTIME) && CC(tty, VMIN) ? CC(tty, VMIN) : 1;

	if (ld->icanon && !L(tty, EXTPROC))
		return load_acquire(&ld->canon_head) != ld->read_tail;
	return load_acquire(&ld->commit_head) - ld->read_tail >= (size_t)amt;
}

/* Copies up to *nr raw bytes in one piece; -EFAULT when the user buffer faults. */
int copy_from_read_buf(struct tty_struct *tty, user_ptr<unsigned char> *b, size_t *nr)
{
	n_tty_data *ld = ldata_of(tty);
	size_t head = load_acquire(&ld->commit_head);
	size_t tail = ld->read_tail & (N_TTY_BUF_SIZE - 1);
	size_t n = min(head - ld->read_tail, N_TTY_BUF_SIZE - tail);

	n = min(*nr, n);
	if (!n)
		return 0;
	const unsigned char *from = read_buf_addr(ld, tail);
	size_t uncopied = copy_to_user(*b, from, n);
	n -= uncopied;
	bool is_eof = n == 1 && *from == CC(tty, VEOF);
	store_release(&ld->read_tail, ld->read_tail + n);
	/* With EXTPROC a lone VEOF that empties the buffer reads as end of file. */
	if (L(tty, EXTPROC) && ld->icanon && is_eof && head == ld->read_tail)
		n = 0;
	*b = *b + n;
	*nr -= n;
	return uncopied ? -EFAULT : 0;
}

/*
 * Copies at most one line.  1 when an end-of-file mark was consumed whose
 * line was already returned (the caller reads on), 0, or -EFAULT.
 */
int canon_copy_from_read_buf(struct tty_struct *tty, user_ptr<unsigned char> *b, size_t *nr)
{
	n_tty_data *ld = ldata_of(tty);
	size_t n, size, more, c, eol, eof, tail;
	bool found = false;

	n = min(*nr, load_acquire(&ld->canon_head) - ld->read_tail);
	if (!n)
		return 0;

	tail = ld->read_tail & (N_TTY_BUF_SIZE - 1);
	size = min<size_t>(tail + n, N_TTY_BUF_SIZE);

	eol = find_next_bit(ld->read_flags, size, tail);
	more = n - (size - tail);
	if (eol == N_TTY_BUF_SIZE && more) {
		/* The line wraps: look on from the start. */
		eol = find_next_bit(ld->read_flags, more, 0);
		found = eol != more;
	} else {
		found = eol != size;
	}

	n = eol - tail;
	if (n > N_TTY_BUF_SIZE)
		n += N_TTY_BUF_SIZE;
	c = n + found;

	eof = 0;
	n = c;
	/* An end-of-file mark is not copied. */
	if (found && !ld->push && read_buf(ld, eol) == __DISABLED_CHAR) {
		n--;
		if (!n && ld->read_tail != ld->line_start)
			eof = 1;
	}

	/* Two pieces around the wrap. */
	size_t first = min(n, N_TTY_BUF_SIZE - tail);
	if (copy_to_user(*b, read_buf_addr(ld, tail), first))
		return -EFAULT;
	if (n > first && copy_to_user(*b + first, read_buf_addr(ld, 0), n - first))
		return -EFAULT;
	*b = *b + n;
	*nr -= n;

	if (found)
		clear_bit(eol, ld->read_flags);
	store_release(&ld->read_tail, ld->read_tail + c);

	if (found) {
		if (!ld->push)
			ld->line_start = ld->read_tail;
		else
			ld->push = 0;
	}
	return (int)eof;
}

ssize_t n_tty_read(struct tty_struct *tty, struct file *file, user_ptr<unsigned char> buf, size_t nr)
	__no_thread_safety_because("termios_rwsem dropped and retaken around the sleep")
{
	n_tty_data *ld = ldata_of(tty);
	user_ptr<unsigned char> b = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	int c, minimum, time;
	ssize_t retval = 0;
	long timeout;
	bool packet;
	size_t tail;

	c = job_control(tty, file);
	if (c < 0)
		return c;

	if (file->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&ld->atomic_read_lock))
			return -EAGAIN;
	} else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
		return -ERESTARTSYS;
	}

	down_read(&tty->termios_rwsem);

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!ld->icanon) {
		minimum = CC(tty, VMIN);
		if (minimum) {
			time = (HZ / 10) * CC(tty, VTIME);
			if (time)
				ld->minimum_to_wake = 1;
			else if (!waitqueue_active(&tty->read_wait) || ld->minimum_to_wake > minimum)
				ld->minimum_to_wake = minimum;
		} else {
			timeout = (HZ / 10) * CC(tty, VTIME);
			ld->minimum_to_wake = minimum = 1;
		}
	}

	packet = tty->packet;
	tail = ld->read_tail;

	/* Bytes copied so far. */
	auto copied = [&] { return (ssize_t)(b.uaddr() - buf.uaddr()); };

	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		if (packet && tty->link->packet_status) {
			unsigned char cs;

			if (copied())
				break;
			spin_lock_irq(&tty->link->ctrl_lock);
			cs = tty->link->packet_status;
			tty->link->packet_status = 0;
			spin_unlock_irq(&tty->link->ctrl_lock);
			if (copy_to_user(b, &cs, 1)) {
				retval = -EFAULT;
				break;
			}
			b = b + 1;
			nr--;
			break;
		}

		if (minimum - copied() < ld->minimum_to_wake && minimum - copied() >= 1)
			ld->minimum_to_wake = (int)(minimum - copied());

		bool done = test_bit(TTY_OTHER_DONE, &tty->flags);

		if (!input_available_p(tty, 0)) {
			if (done) {
				retval = -EIO;
				break;
			}
			if (tty_hung_up_p(file))
				break;
			if (!timeout)
				break;
			if (file->f_flags & O_NONBLOCK) {
				retval = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				retval = -ERESTARTSYS;
				break;
			}
			up_read(&tty->termios_rwsem);
			timeout = wait_for_wakeup(&wait, timeout);
			down_read(&tty->termios_rwsem);
			continue;
		}

		if (ld->icanon && !L(tty, EXTPROC)) {
			retval = canon_copy_from_read_buf(tty, &b, &nr);
			if (retval < 0)
				break;
			if (retval) {
				retval = 0;
				continue;
			}
		} else {
			/* The packet marker of plain data. */
			if (packet && !copied()) {
				unsigned char zero = TIOCPKT_DATA;
				if (copy_to_user(b, &zero, 1)) {
					retval = -EFAULT;
					break;
				}
				b = b + 1;
				nr--;
			}
			retval = copy_from_read_buf(tty, &b, &nr);
			if (!retval)
				retval = copy_from_read_buf(tty, &b, &nr);
			if (retval < 0)
				break;
		}

		n_tty_check_unthrottle(tty);

		if (copied() >= minimum)
			break;
		if (time)
			timeout = time;
	}
	if (tail != ld->read_tail)
		n_tty_kick_worker(tty);
	up_read(&tty->termios_rwsem);

	remove_wait_queue(&tty->read_wait, &wait);
	if (!waitqueue_active(&tty->read_wait))
		ld->minimum_to_wake = minimum;

	mutex_unlock(&ld->atomic_read_lock);

	if (copied())
		retval = copied();
	return retval;
}

/* ---- Writing ---- */

ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr)
	__no_thread_safety_because("termios_rwsem dropped and retaken around the sleep")
{
	const unsigned char *b = buf;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	ssize_t retval = 0;

	if (L(tty, TOSTOP) && file->f_op->write != redirected_tty_write) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);
	process_echoes(tty);

	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (O(tty, OPOST)) {
			while (nr > 0) {
				ssize_t num = process_output_block(tty, b, (unsigned int)nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= num;
				if (nr == 0)
					break;
				if (process_output(*b, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			n_tty_data *ld = ldata_of(tty);

			while (nr > 0) {
				mutex_lock(&ld->output_lock);
				int c = tty->ops->write(tty, b, (int)nr);
				mutex_unlock(&ld->output_lock);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= c;
			}
		}
		if (!nr)
			break;
		if (file->f_flags & O_NONBLOCK) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);
		(void)wait_for_wakeup(&wait, MAX_SCHEDULE_TIMEOUT);
		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	if ((size_t)(b - buf) != nr && tty->fasync_list)
		set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

void n_tty_write_wakeup(struct tty_struct *tty)
{
	if (tty->fasync_list && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags))
		kill_fasync(&tty->fasync_list, SIGIO, POLL_OUT);
}

unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, poll_table *wait)
{
	unsigned int mask = 0;

	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (test_bit(TTY_OTHER_DONE, &tty->flags))
		mask |= POLLHUP;
	if (input_available_p(tty, 1))
		mask |= POLLIN | POLLRDNORM;
	if (tty->packet && tty->link->packet_status)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (tty_hung_up_p(file))
		mask |= POLLHUP;
	if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
		n_tty_data *ld = ldata_of(tty);

		if (CC(tty, VMIN) && !CC(tty, VTIME))
			ld->minimum_to_wake = CC(tty, VMIN);
		else
			ld->minimum_to_wake = 1;
	}
	if (tty->ops->write && !tty_is_writelocked(tty) && tty_chars_in_buffer(tty) < (int)WAKEUP_CHARS &&
	    tty_write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

unsigned long inq_canon(n_tty_data *ld)
{
	size_t nr, head, tail;

	if (ld->canon_head == ld->read_tail)
		return 0;
	head = ld->canon_head;
	tail = ld->read_tail;
	nr = head - tail;
	/* End-of-file marks are not characters. */
	while (head != tail) {
		if (test_bit(tail & (N_TTY_BUF_SIZE - 1), ld->read_flags) && read_buf(ld, tail) == __DISABLED_CHAR)
			nr--;
		tail++;
	}
	return nr;
}

int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	n_tty_data *ld = ldata_of(tty);
	int retval;

	switch (cmd) {
	case TIOCOUTQ: {
		int n = tty_chars_in_buffer(tty);
		return copy_to_user(user_ptr<int>(arg), &n, sizeof(n)) ? -EFAULT : 0;
	}
	case TIOCINQ:
		down_write(&tty->termios_rwsem);
		if (L(tty, ICANON))
			retval = (int)inq_canon(ld);
		else
			retval = (int)read_cnt(ld);
		up_write(&tty->termios_rwsem);
		return copy_to_user(user_ptr<int>(arg), &retval, sizeof(retval)) ? -EFAULT : 0;
	default:
		return n_tty_ioctl_helper(tty, file, cmd, arg);
	}
}

void n_tty_fasync(struct tty_struct *tty, int on)
{
	n_tty_data *ld = ldata_of(tty);

	if (!waitqueue_active(&tty->read_wait)) {
		if (on)
			ld->minimum_to_wake = 1;
		else if (!tty->fasync_list)
			ld->minimum_to_wake = N_TTY_BUF_SIZE;
	}
}

} // namespace

extern "C" {

struct tty_ldisc_ops tty_ldisc_N_TTY = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.chars_in_buffer = n_tty_chars_in_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.fasync = n_tty_fasync,
	.receive_buf2 = n_tty_receive_buf2,
};

void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
	*ops = tty_ldisc_N_TTY;
	ops->owner = nullptr;
	ops->refcount = ops->flags = 0;
}

} // extern "C"
