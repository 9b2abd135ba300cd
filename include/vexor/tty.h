/*
 * The terminal core: one tty_struct per open terminal line, the per-line
 * tty_port that outlives the opens and carries the flip buffers, and the
 * services drivers and disciplines call around the line settings.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/llist.h>
#include <vexor/mutex.h>
#include <vexor/rwsem.h>
#include <vexor/spinlock.h>
#include <vexor/tty_driver.h>
#include <vexor/tty_ldisc.h>
#include <vexor/types.h>
#include <vexor/wait.h>
#include <vexor/workqueue.h>
#include <uapi/ioctls.h>
#include <uapi/termbits.h>

struct device;
struct fasync_struct;
struct file;
struct inode;
struct pid;
struct tty_port;

/* Poll events carried as wake-up keys. */
#ifndef POLLIN
#define POLLIN		0x0001
#define POLLOUT		0x0004
#endif

#define TTYAUX_MAJOR 5           /* /dev/tty (5:0) and /dev/console (5:1) */

#define TTY_MAGIC 0x5401
#define TTY_FREED_MAGIC 0xDEADDEAD

/*
 * One buffer of a port's flip-buffer chain: size characters followed,
 * unless TTYB_NORMAL, by size flag bytes, right after the header.  A
 * TTYB_NORMAL buffer uses the flag half for characters too and holds up
 * to 2 * size of them.  The producer (the driver) writes used and
 * publishes commit before next; the consumer (the worker) reads next
 * before commit and owns read.
 */
struct tty_buffer {
	union {
		struct tty_buffer *next;
		struct llist_node free;     /* on the port's list of spares */
	};
	int used;
	int size;
	int commit;
	int read;
	int flags;
};

#define TTYB_NORMAL 1           /* no flag array */

static inline unsigned char *char_buf_ptr(struct tty_buffer *b, int ofs)
{
	return reinterpret_cast<unsigned char *>(b + 1) + ofs;
}

static inline char *flag_buf_ptr(struct tty_buffer *b, int ofs)
{
	return reinterpret_cast<char *>(char_buf_ptr(b, ofs)) + b->size;
}

/*
 * A port's flip buffers.  lock is held by the worker while it feeds the
 * discipline and by flush and exclusive users; priority counts those
 * waiting for it, and while it is non-zero the worker yields between
 * chunks.  head belongs to the consumer, tail to the producer.
 */
struct tty_bufhead {
	struct tty_buffer *head;
	struct work_item work;
	struct mutex lock;
	atomic_t priority;
	struct tty_buffer sentinel;
	struct llist_head free;
	atomic_t mem_used;
	int mem_limit;
	struct tty_buffer *tail;
};

#define TTYB_DEFAULT_MEM_LIMIT 65536
#define TTY_BUFFER_PAGE 1792    /* characters of one insert step: with flags, one buffer stays within a page */
#define TTYB_ALIGN 256
#define TTYB_SMALL 256          /* buffers up to this size are recycled through the free list */

struct tty_port_ops {
	int (*carrier_raised)(struct tty_port *port);
	void (*dtr_rts)(struct tty_port *port, int on);
	void (*shutdown)(struct tty_port *port);
	int (*activate)(struct tty_port *port, struct tty_struct *tty);
	void (*destruct)(struct tty_port *port);
};

/*
 * The part of a terminal line that outlives individual opens.  Locks:
 * (l) lock (interrupts off), (m) mutex, (b) buf_mutex.
 */
struct tty_port {
	struct tty_bufhead buf;                 /* first member */
	struct tty_struct *tty;                 /* (l) attached terminal, counted */
	struct tty_struct *internal_tty;        /* set at install, cleared at release; not counted */
	const struct tty_port_ops *ops;
	spinlock_t lock;
	int blocked_open;                       /* (l) */
	int count;                              /* (l) */
	struct waitqueue_head open_wait;
	struct waitqueue_head close_wait;
	struct waitqueue_head delta_msr_wait;
	unsigned long flags;                    /* ASYNC_ bits, atomic */
	unsigned char console : 1, low_latency : 1;
	struct mutex mutex;                     /* serialises activation and shutdown */
	struct mutex buf_mutex;
	unsigned char *xmit_buf;                /* (b) */
	unsigned int close_delay;
	unsigned int closing_wait;
	int drain_delay;
	atomic_t refcount;
};

/* Bits of tty_struct.flags. */
#define TTY_THROTTLED		0
#define TTY_IO_ERROR		1
#define TTY_OTHER_CLOSED	2
#define TTY_EXCLUSIVE		3
#define TTY_DO_WRITE_WAKEUP	5
#define TTY_OTHER_DONE		6
#define TTY_LDISC_OPEN		11
#define TTY_PTY_LOCK		16
#define TTY_NO_WRITE_SPLIT	17
#define TTY_HUPPED		18
#define TTY_LDISC_HALTED	22

/* tty_struct.flow_change */
#define TTY_FLOW_NO_CHANGE	0
#define TTY_THROTTLE_SAFE	1
#define TTY_UNTHROTTLE_SAFE	2

#define TTY_NAME_LEN 64

/*
 * One open terminal line.  Locks, outermost first: legacy_mutex
 * (tty_lock), ldisc_sem, atomic_write_lock, termios_rwsem; then the spin
 * locks (c) ctrl_lock and (f) flow_lock.  (t) termios_rwsem, (w)
 * winsize_mutex, (a) atomic_write_lock, (L) tty_lock, (F)
 * tty_files_lock; (r) ldisc_sem written to change.
 */
struct tty_struct {
	int magic;                              /* TTY_MAGIC while alive */
	atomic_t refcount;
	struct device *dev;
	struct tty_driver *driver;
	const struct tty_ops *ops;
	int index;

	struct ldsem ldisc_sem;
	struct tty_ldisc *ldisc;                /* (r) */

	struct mutex atomic_write_lock;
	struct mutex legacy_mutex;
	struct mutex throttle_mutex;
	struct rw_semaphore termios_rwsem;
	struct mutex winsize_mutex;
	spinlock_t ctrl_lock;
	spinlock_t flow_lock;

	struct ktermios termios;                /* (t) */
	struct ktermios termios_locked;         /* (t) */
	void *reserved_ptr;
	char name[TTY_NAME_LEN];
	struct pid *pgrp;                       /* (c) */
	struct pid *session;                    /* (c) */
	unsigned long flags;                    /* TTY_ bits, atomic bit operations */
	int count;                              /* (L) opens */
	struct winsize winsize;                 /* (w) */
	unsigned long stopped : 1,              /* (f) */
		flow_stopped : 1;               /* (f) */
	int hw_stopped;
	unsigned char packet_status;            /* (c) */
	unsigned char packet : 1;               /* (c) */
	unsigned int receive_space;
	int flow_change;

	struct tty_struct *link;
	struct fasync_struct *fasync_list;
	int reserved_int;
	struct waitqueue_head write_wait;
	struct waitqueue_head read_wait;
	struct work_item hangup_work;
	void *ldisc_data;
	void *driver_data;
	struct list_head files;                 /* (F) tty_file_entry records */
	int closing;
	unsigned char *write_buf;               /* (a) */
	int write_cnt;                          /* (a) */
	struct work_item sak_work;
	struct tty_port *port;
};

/* One open file of a terminal; the file's private data points to it. */
struct tty_file_entry {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list;                  /* (F) in tty->files */
};

#define C_BAUD(tty)	((tty)->termios.c_cflag & CBAUD)
#define C_CLOCAL(tty)	((tty)->termios.c_cflag & CLOCAL)
#define C_HUPCL(tty)	((tty)->termios.c_cflag & HUPCL)
#define C_CREAD(tty)	((tty)->termios.c_cflag & CREAD)
#define L_ICANON(tty)	((tty)->termios.c_lflag & ICANON)
#define L_ISIG(tty)	((tty)->termios.c_lflag & ISIG)
#define L_ECHO(tty)	((tty)->termios.c_lflag & ECHO)
#define I_IXON(tty)	((tty)->termios.c_iflag & IXON)
#define START_CHAR(tty)	((tty)->termios.c_cc[VSTART])
#define STOP_CHAR(tty)	((tty)->termios.c_cc[VSTOP])

#ifdef __cplusplus
extern "C" {
#endif

extern struct mutex tty_mutex;          /* guards tty_drivers, the ttys tables, creation and release */
extern spinlock_t tty_files_lock;
extern struct list_head tty_drivers;
extern struct device_class *tty_class;
extern const struct ktermios tty_std_termios;

/* Records (tty_io.cpp). */
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
void free_tty_struct(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
static inline struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		atomic_inc(&tty->refcount);
	return tty;
}
[[nodiscard]] int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
void tty_free_termios(struct tty_struct *tty);
void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty);
dev_t tty_devnum(struct tty_struct *tty);
const char *tty_name(const struct tty_struct *tty);
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine);
int check_tty_count(struct tty_struct *tty, const char *routine);
void tty_lock(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);
void tty_set_lock_subclass(struct tty_struct *tty);
int tty_class_init(void);
int tty_init(void);
void console_init(void);
void console_sysfs_notify(void);

/*
 * Open, release and hangup (tty_io.cpp).  tty_fops is the table of every
 * terminal node; a hung-up line's files get a table that reads end of
 * file and fails the rest with EIO.  tty_init_dev and release_tty are
 * called with tty_mutex held; tty_init_dev returns the record locked.
 */
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
void tty_default_fops(struct file_operations *fops);
/*
 * A terminal file's entry: allocated into the file's private data (0 or
 * -ENOMEM), put on the line's files once the line is known, freed again
 * if the open fails before that.
 */
[[nodiscard]] int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
int tty_hung_up_p(struct file *filp);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
void release_tty(struct tty_struct *tty, int idx);
/* Hang the line up from the system work queue, or at once in the caller. */
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void do_tty_hangup(struct work_item *work);
void do_SAK_work(struct work_item *work);
/* Secure attention: SIGKILL to the terminal's session and to every holder of it; may sleep. */
void __do_SAK(struct tty_struct *tty);
/* Queues the secure-attention walk; callable from interrupt context. */
void do_SAK(struct tty_struct *tty);
/* The foreground process group with a reference, or null. */
struct pid *tty_get_pgrp(struct tty_struct *tty);

/* Line settings (tty_ioctl.cpp). */
speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
static inline speed_t tty_get_baud_rate(struct tty_struct *tty)
{
	return tty_termios_baud_rate(&tty->termios);
}
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old);
int tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios);
[[nodiscard]] int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
[[nodiscard]] int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
[[nodiscard]] int __tty_perform_flush(struct tty_struct *tty, unsigned long arg);
[[nodiscard]] int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
int tty_chars_in_buffer(struct tty_struct *tty);
int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_throttle(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
int tty_throttle_safe(struct tty_struct *tty);
int tty_unthrottle_safe(struct tty_struct *tty);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);

/*
 * Controlling terminals (tty_jobctrl.cpp).  The process side is in the
 * thread group's signal_struct under its siglock; the terminal side is
 * session and pgrp under ctrl_lock.  tty_check_change: 0, -EIO for an
 * orphaned background group, -ERESTARTSYS after SIGTTOU went to it.
 */
[[nodiscard]] int tty_check_change(struct tty_struct *tty);
/* The caller's controlling terminal with a reference, or null. */
struct tty_struct *get_current_tty(void);
/* Called with tasklist_lock read and the caller's siglock held. */
void __proc_set_tty(struct tty_struct *tty);
void proc_clear_tty(struct task_struct *p);
/* Every task of the session loses its terminal; tasklist_lock held for reading. */
void session_clear_tty(struct pid *session);
/* A session leader lets go of its terminal: on_exit 1 from exit, 0 from TIOCNOTTY. */
void disassociate_ctty(int on_exit);
void no_tty(void);
void tty_vhangup_self(void);
/* The ioctls of job control, for the dispatcher; -ENOIOCTLCMD for the rest. */
[[nodiscard]] long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
				     unsigned int cmd, unsigned long arg);

/*
 * Output flow and single characters (tty_io.cpp).  __stop_tty and
 * __start_tty expect flow_lock held; the others take it, and may be
 * called from interrupt context.
 */
void __stop_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
[[nodiscard]] int tty_send_xchar(struct tty_struct *tty, char ch);
int tty_put_char(struct tty_struct *tty, unsigned char c);
void tty_wakeup(struct tty_struct *tty);
/* SIGWINCH to the foreground group if the window size changed; 0. */
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
void tty_write_message(struct tty_struct *tty, char *msg);
/* 0, -EAGAIN (ndelay and held) or -ERESTARTSYS. */
[[nodiscard]] int tty_write_lock(struct tty_struct *tty, int ndelay);
void tty_write_unlock(struct tty_struct *tty);
static inline bool tty_is_writelocked(struct tty_struct *tty)
{
	return mutex_is_locked(&tty->atomic_write_lock);
}
/* The write of /dev/console: to the redirection target if one is set, else as tty_write. */
ssize_t redirected_tty_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *ppos);

/* N_TTY (n_tty.cpp): a copy of its table for disciplines built on it. */
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);

/* Flip buffers (tty_buffer.cpp); the insertion calls are in tty_flip.h. */
void tty_buffer_init(struct tty_port *port);
[[nodiscard]] int tty_buffer_set_limit(struct tty_port *port, int limit);
int tty_buffer_space_avail(struct tty_port *port);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
void tty_buffer_free_all(struct tty_port *port);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
void tty_buffer_set_lock_subclass(struct tty_port *port);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);

#ifdef __cplusplus
}
#endif
