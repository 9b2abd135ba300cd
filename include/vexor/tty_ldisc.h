/*
 * Line disciplines: the operation table a discipline registers under its
 * number, the per-terminal instance, and the discipline semaphore every
 * user of a terminal's discipline holds for reading while a switch, a
 * hangup or the final release holds it for writing.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>
#include <asm/uaccess.h>

struct file;
struct module;
struct poll_table_struct;
struct tty_struct;
struct ktermios;

#define TTY_LDISC_MAGIC 0x5403

/*
 * A discipline's operations.  The terminal core calls them with a read
 * hold of the terminal's ldisc_sem (a discipline reference), except open
 * and close, which run with the semaphore held for writing (halted) or
 * before the terminal is visible.  A missing slot means "not supported":
 * the caller skips it or fails as its own contract says.
 */
struct tty_ldisc_ops {
	int magic;                  /* TTY_LDISC_MAGIC */
	const char *name;           /* shown in /proc/tty/ldiscs */
	int num;                    /* set by tty_register_ldisc */
	int flags;                  /* not interpreted by the core */

	/* Allocates the discipline's data; may sleep.  0 or an error. */
	int (*open)(struct tty_struct *tty);
	void (*close)(struct tty_struct *tty);
	/* Discards buffered input. */
	void (*flush_buffer)(struct tty_struct *tty);
	ssize_t (*chars_in_buffer)(struct tty_struct *tty);
	ssize_t (*read)(struct tty_struct *tty, struct file *file, user_ptr<unsigned char> buf, size_t nr);
	ssize_t (*write)(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr);
	/* The result, or -ENOIOCTLCMD for a request the discipline does not know. */
	int (*ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg);
	/* After every settings change, under termios_rwsem written: must not take it. */
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	unsigned int (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
	int (*hangup)(struct tty_struct *tty);

	/*
	 * Input from the flip-buffer worker, in order; fp is the flag byte of
	 * each character or none (all normal).  receive_buf must take up to
	 * the terminal's receive_space; receive_buf2 returns how many it took
	 * and is preferred.  Called from process context, may not sleep long.
	 */
	void (*receive_buf)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);
	void (*write_wakeup)(struct tty_struct *tty);
	void (*dcd_change)(struct tty_struct *tty, unsigned int status);
	void (*fasync)(struct tty_struct *tty, int on);
	int (*receive_buf2)(struct tty_struct *tty, const unsigned char *cp, char *fp, int count);

	struct module *owner;
	int refcount;               /* instances and look-ups holding it; under tty_ldiscs_lock */
};

/* One terminal's instance of a discipline. */
struct tty_ldisc {
	struct tty_ldisc_ops *ops;
	struct tty_struct *tty;
};

/*
 * The discipline semaphore: a reader-writer lock whose waits time out.
 * count's low 16 bits count active holders; each waiter adds
 * LDSEM_WAIT_BIAS, so a waiting writer makes it negative and new readers
 * queue behind it.  Waiters are granted by the releaser: a writer is
 * woken to take the lock itself, readers are granted in one batch.
 */
struct ldsem {
	atomic_t count;
	raw_spinlock_t wait_lock;              /* guards the waiter lists and queued_readers */
	unsigned int queued_readers;
	struct list_head read_waiters;
	struct list_head write_waiters;
};

#define LDSEM_ACTIVE_MASK 0x0000ffffL
#define LDSEM_UNLOCKED 0L
#define LDSEM_ACTIVE_BIAS 1L
#define LDSEM_WAIT_BIAS (-0x10000L)
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

/* No time limit for ldsem_down_read and ldsem_down_write. */
#define LDSEM_NO_TIMEOUT 0x7fffffffL

#ifdef __cplusplus
extern "C" {
#endif

void __init_ldsem(struct ldsem *sem);
/* 1 when acquired, 0 when timeout jiffies passed first. */
[[nodiscard]] int ldsem_down_read(struct ldsem *sem, long timeout);
[[nodiscard]] int ldsem_down_write(struct ldsem *sem, long timeout);
[[nodiscard]] int ldsem_down_read_trylock(struct ldsem *sem);
[[nodiscard]] int ldsem_down_write_trylock(struct ldsem *sem);
void ldsem_up_read(struct ldsem *sem);
void ldsem_up_write(struct ldsem *sem);

/* The registry: numbers 0 .. NR_LDISCS-1. */
[[nodiscard]] int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc);
[[nodiscard]] int tty_unregister_ldisc(int disc);
void tty_ldisc_begin(void);

/*
 * References: a read hold of the terminal's ldisc_sem.  tty_ldisc_ref_wait
 * waits as long as it takes; tty_ldisc_ref returns none while the
 * discipline is halted or missing.  Both are dropped with tty_ldisc_deref.
 */
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);

void tty_ldisc_flush(struct tty_struct *tty);
/* Switch the terminal to discipline disc: 0, -EINVAL, -EBUSY (5 s halt), -EIO (hung up) or the open's error. */
[[nodiscard]] int tty_set_ldisc(struct tty_struct *tty, int disc);
void tty_ldisc_hangup(struct tty_struct *tty);
[[nodiscard]] int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
void tty_ldisc_release(struct tty_struct *tty);
void tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
void deinitialize_tty_struct(struct tty_struct *tty);
/* Halting: ldisc_sem written within timeout jiffies and TTY_LDISC_HALTED set; -EBUSY on time-out. */
[[nodiscard]] int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(struct tty_struct *tty);

/* N_TTY's table, registered as discipline 0 by tty_ldisc_begin. */
extern struct tty_ldisc_ops tty_ldisc_N_TTY;

#ifdef __cplusplus
}
#endif
