/*
 * Inside the terminal core: what its files share and the tests use.
 */
#pragma once

#include <vexor/tty.h>

extern "C" {

/*
 * The second half of registration, once the numbers and character devices
 * exist: list the driver, make its devices unless the driver makes them,
 * create its /proc entry and mark it installed.  0 or an error, with the
 * driver unlisted again.
 */
[[nodiscard]] int tty_driver_publish(struct tty_driver *driver);
/* Take the driver off tty_drivers. */
void tty_driver_unpublish(struct tty_driver *driver);

/* The record's release, run from its hangup_work after the last reference. */
void release_one_tty(struct work_item *work);

/* The file operations of every terminal node after open, which tty_fops names. */
ssize_t tty_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos);
ssize_t tty_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *ppos);
unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int tty_fasync(int fd, struct file *filp, int on);
/* tty_fasync with tty_lock already held: fasync_helper's result, 0 on a registration. */
int __tty_fasync(int fd, struct file *filp, int on);

/*
 * A hangup in the caller's context.  exit_session: the session leader is
 * leaving, so the foreground group gets SIGHUP too.
 */
void __tty_hangup(struct tty_struct *tty, int exit_session);

/* The file /dev/console writes go to instead (TIOCCONS), counted; under redirect_lock. */
extern spinlock_t redirect_lock;
extern struct file *redirect;

/* A discipline instance of number disc for tty, or an error pointer. */
struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc);
void tty_ldisc_put(struct tty_ldisc *ld);

}
