/*
 * Stand-ins for what the terminal core calls before its owners exist: a
 * call reports itself and stops the system, since none of them can be
 * done in part.  tty_check_change is the one fast path: no task can hold
 * a controlling terminal yet, so no caller is ever in a terminal's
 * background group.
 */
#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/standin.h>
#include <vexor/tty.h>

#include "tty_pending.h"

extern "C" {

#define TTY_STANDIN_STOP(what)                                                      \
	do {                                                                            \
		pr_emerg("%s: called, but %s does not exist yet\n", __func__, what);     \
		BUG();                                                                  \
	} while (0)

__attribute__((weak)) void proc_tty_register_driver(struct tty_driver *driver)
{
	TTY_STANDIN_STOP("/proc");
}
STANDIN(proc_tty_register_driver);

__attribute__((weak)) void proc_tty_unregister_driver(struct tty_driver *driver)
{
	TTY_STANDIN_STOP("/proc");
}
STANDIN(proc_tty_unregister_driver);

__attribute__((weak)) void tty_wakeup(struct tty_struct *tty)
{
	TTY_STANDIN_STOP("the terminal write path");
}
STANDIN(tty_wakeup);

__attribute__((weak)) void __stop_tty(struct tty_struct *tty)
{
	TTY_STANDIN_STOP("the terminal write path");
}
STANDIN(__stop_tty);

__attribute__((weak)) void __start_tty(struct tty_struct *tty)
{
	TTY_STANDIN_STOP("the terminal write path");
}
STANDIN(__start_tty);

__attribute__((weak)) int tty_send_xchar(struct tty_struct *tty, char ch)
{
	TTY_STANDIN_STOP("the terminal write path");
}
STANDIN(tty_send_xchar);

__attribute__((weak)) void do_SAK_work(struct work_item *work)
{
	TTY_STANDIN_STOP("the terminal hangup");
}
STANDIN(do_SAK_work);

__attribute__((weak)) ssize_t tty_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	TTY_STANDIN_STOP("the terminal read path");
}
STANDIN(tty_read);

__attribute__((weak)) ssize_t tty_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *ppos)
{
	TTY_STANDIN_STOP("the terminal write path");
}
STANDIN(tty_write);

__attribute__((weak)) unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	TTY_STANDIN_STOP("the terminal poll");
}
STANDIN(tty_poll);

__attribute__((weak)) long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	TTY_STANDIN_STOP("the ioctl dispatcher");
}
STANDIN(tty_ioctl);

__attribute__((weak)) long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	TTY_STANDIN_STOP("the ioctl dispatcher");
}
STANDIN(tty_compat_ioctl);

__attribute__((weak)) int tty_fasync(int fd, struct file *filp, int on)
{
	TTY_STANDIN_STOP("the ioctl dispatcher");
}
STANDIN(tty_fasync);

/* No file of a terminal can be on a SIGIO list before the dispatcher exists: nothing to take off. */
__attribute__((weak)) int __tty_fasync(int fd, struct file *filp, int on)
{
	return 0;
}

/* Without controlling terminals every caller may change any terminal. */
__attribute__((weak)) int tty_check_change(struct tty_struct *tty)
{
	return 0;
}

static int n_tty_standin_open(struct tty_struct *tty)
{
	TTY_STANDIN_STOP("N_TTY");
}

/* N_TTY's table: registered as discipline 0, it can be found but not opened. */
__attribute__((weak)) struct tty_ldisc_ops tty_ldisc_N_TTY = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.open = n_tty_standin_open,
};
STANDIN(tty_ldisc_N_TTY);

}
