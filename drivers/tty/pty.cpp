/*
 * Pseudo terminals: pairs of terminal records joined by their link
 * fields, so that what one side writes becomes input of the other side's
 * discipline.  Opening /dev/ptmx (5:2) makes a pair and returns its master;
 * the slave appears as /dev/pts/<index> in devpts and is opened through
 * that node once the master's owner has unlocked it.  The master can read
 * in packet mode, where a status byte ahead of each read reports flushes
 * and flow-control changes on the slave.
 *
 * Lock order: tty_mutex, the master's tty_lock, the slave's, then
 * devpts_mutex; packet and packet_status change under the ctrl_lock of
 * the side that owns them.
 */
#include <vexor/bug.h>
#include <vexor/cdev.h>
#include <vexor/device.h>
#include <vexor/devpts_fs.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/lockdep.h>
#include <vexor/mutex.h>
#include <vexor/namei.h>
#include <vexor/panic.h>
#include <vexor/pid.h>
#include <vexor/printk.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/tty.h>
#include <vexor/tty_flip.h>
#include <vexor/tty_port.h>
#include <asm/uaccess.h>


extern "C" {

/* The module loader's pin, as tty_io.cpp declares it; null owners are built in. */
bool try_module_get(struct module *module);
void module_put(struct module *module);

/* Serialises this driver's calls into devpts. */
DEFINE_MUTEX(devpts_mutex);

}

namespace {

constexpr int UNIX98_PTY_MASTER_MAJOR = 128;
constexpr int UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr unsigned int NR_UNIX98_PTY_MAX = 1 << 20;
constexpr int PTY_MEM_LIMIT = 8192;	/* flip-buffer memory of each side's port */
constexpr unsigned long PTY_DRIVER_FLAGS = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
					   TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
					   TTY_DRIVER_DYNAMIC_ALLOC;

constinit struct tty_driver *ptm_driver;
constinit struct tty_driver *pts_driver;
struct file_operations ptmx_fops;
struct cdev ptmx_cdev;

bool is_master(const struct tty_struct *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

/* Flow control counts as on when IXON is set with the usual ^S and ^Q. */
bool ixon_flow(const struct ktermios *t)
{
	return (t->c_iflag & IXON) && t->c_cc[VSTOP] == '\023' && t->c_cc[VSTART] == '\021';
}

void pty_close(struct tty_struct *tty, struct file *)
{
	if (is_master(tty)) {
		if (tty->count > 1)
			pr_warn("master pty_close: count = %d!!\n", tty->count);
	} else {
		if (test_bit(TTY_IO_ERROR, &tty->flags))
			return;
		/* The master's reference and this file: other openers remain above 2. */
		if (tty->count > 2)
			return;
	}
	set_bit(TTY_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	spin_lock_irq(&tty->ctrl_lock);
	tty->packet = 0;
	spin_unlock_irq(&tty->ctrl_lock);

	if (!tty->link)
		return;
	set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	/* The push runs the closed-peer check, so the reader learns its data is all there. */
	tty_flip_buffer_push(tty->link->port);
	wake_up_interruptible(&tty->link->write_wait);
	if (is_master(tty)) {
		set_bit(TTY_OTHER_CLOSED, &tty->flags);
		mutex_lock(&devpts_mutex);
		if (tty->link->driver_data)
			devpts_pty_kill(static_cast<struct inode *>(tty->link->driver_data));
		mutex_unlock(&devpts_mutex);
		tty_vhangup(tty->link);
	}
}

/* The writer on the other side may continue; the next unthrottle must reach here again. */
void pty_unthrottle(struct tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTY_THROTTLED, &tty->flags);
}

int pty_write(struct tty_struct *tty, const unsigned char *buf, int c)
{
	struct tty_struct *to = tty->link;

	if (tty->stopped)
		return 0;
	if (c > 0) {
		c = tty_insert_flip_string(to->port, buf, (size_t)c);
		if (c)
			tty_flip_buffer_push(to->port);
	}
	return c;
}

int pty_write_room(struct tty_struct *tty)
{
	if (tty->stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

int pty_chars_in_buffer(struct tty_struct *) { return 0; }

/* This side's output is discarded: so is the peer's pending input. */
void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;

	if (!to)
		return;
	tty_buffer_flush(to, nullptr);
	if (to->packet) {
		spin_lock_irq(&tty->ctrl_lock);
		tty->packet_status |= TIOCPKT_FLUSHWRITE;
		wake_up_interruptible(&to->read_wait);
		spin_unlock_irq(&tty->ctrl_lock);
	}
}

int pty_open(struct tty_struct *tty, struct file *)
{
	if (!tty || !tty->link)
		return -ENODEV;

	if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || test_bit(TTY_PTY_LOCK, &tty->link->flags) ||
	    (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)) {
		/*
		 * Only a side nobody else has open is marked closed: a refused
		 * open must not fail the files already open on a slave (whose
		 * count holds the master's reference and this open besides).
		 */
		if (tty->count <= (tty->driver->subtype == PTY_TYPE_SLAVE ? 2 : 1))
			set_bit(TTY_IO_ERROR, &tty->flags);
		return -EIO;
	}
	clear_bit(TTY_IO_ERROR, &tty->flags);
	clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
	clear_bit(TTY_OTHER_DONE, &tty->link->flags);
	set_bit(TTY_THROTTLED, &tty->flags);
	return 0;
}

/* Called with the slave's termios_rwsem held for writing. */
void pty_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	if (tty->link && tty->link->packet) {
		bool extproc = (old->c_lflag & EXTPROC) || (tty->termios.c_lflag & EXTPROC);
		bool old_flow = ixon_flow(old);
		bool new_flow = ixon_flow(&tty->termios);

		if (old_flow != new_flow || extproc) {
			spin_lock_irq(&tty->ctrl_lock);
			if (old_flow != new_flow) {
				tty->packet_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
				tty->packet_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			}
			if (extproc)
				tty->packet_status |= TIOCPKT_IOCTL;
			spin_unlock_irq(&tty->ctrl_lock);
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	tty->termios.c_cflag &= ~(CSIZE | PARENB);
	tty->termios.c_cflag |= CS8 | CREAD;
}

/* Called with flow_lock held, interrupts off. */
void pty_stop(struct tty_struct *tty)
{
	if (tty->link && tty->link->packet) {
		unsigned long flags;

		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->packet_status &= ~TIOCPKT_START;
		tty->packet_status |= TIOCPKT_STOP;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
	}
}

/* Called with flow_lock held, interrupts off. */
void pty_start(struct tty_struct *tty)
{
	if (tty->link && tty->link->packet) {
		unsigned long flags;

		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->packet_status &= ~TIOCPKT_STOP;
		tty->packet_status |= TIOCPKT_START;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
	}
}

/* A new window size for both sides; both foreground groups hear of it, a shared one once. */
int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct tty_struct *pty = tty->link;

	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
		struct pid *pgrp = tty_get_pgrp(tty);
		struct pid *rpgrp = tty_get_pgrp(pty);

		if (pgrp)
			(void)kill_pgrp(pgrp, SIGWINCH, 1);
		if (rpgrp && rpgrp != pgrp)
			(void)kill_pgrp(rpgrp, SIGWINCH, 1);
		put_pid(pgrp);
		put_pid(rpgrp);
		tty->winsize = *ws;
		pty->winsize = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

int pty_set_lock(struct tty_struct *tty, user_ptr<int> arg)
{
	int val;

	if (copy_from_user(&val, arg, sizeof(val)))
		return -EFAULT;
	if (val)
		set_bit(TTY_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTY_PTY_LOCK, &tty->flags);
	return 0;
}

int pty_get_lock(struct tty_struct *tty, user_ptr<int> arg)
{
	int locked = test_bit(TTY_PTY_LOCK, &tty->flags) ? 1 : 0;

	return copy_to_user(arg, &locked, sizeof(locked)) ? -EFAULT : 0;
}

int pty_set_pktmode(struct tty_struct *tty, user_ptr<int> arg)
{
	int pktmode;

	if (copy_from_user(&pktmode, arg, sizeof(pktmode)))
		return -EFAULT;
	spin_lock_irq(&tty->ctrl_lock);
	if (pktmode) {
		if (!tty->packet) {
			tty->link->packet_status = 0;
			/* A reader that sees packet set must see the status cleared. */
			smp_mb();
			tty->packet = 1;
		}
	} else {
		tty->packet = 0;
	}
	spin_unlock_irq(&tty->ctrl_lock);
	return 0;
}

int pty_get_pktmode(struct tty_struct *tty, user_ptr<int> arg)
{
	int pktmode = tty->packet;

	return copy_to_user(arg, &pktmode, sizeof(pktmode)) ? -EFAULT : 0;
}

int pty_signal(struct tty_struct *tty, int sig)
{
	if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;
	if (tty->link) {
		struct pid *pgrp = tty_get_pgrp(tty->link);
		if (pgrp)
			(void)kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
	return 0;
}

int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	user_ptr<> p(arg);

	switch (cmd) {
	case TIOCSPTLCK:
		return pty_set_lock(tty, p.cast<int>());
	case TIOCGPTLCK:
		return pty_get_lock(tty, p.cast<int>());
	case TIOCPKT:
		return pty_set_pktmode(tty, p.cast<int>());
	case TIOCGPKT:
		return pty_get_pktmode(tty, p.cast<int>());
	case TIOCGPTN: {
		unsigned int index = (unsigned int)tty->index;
		return copy_to_user(p.cast<unsigned int>(), &index, sizeof(index)) ? -EFAULT : 0;
	}
	case TIOCSIG:
		return pty_signal(tty, (int)arg);
	}
	return -ENOIOCTLCMD;
}

/* A master is reached through /dev/ptmx only, never through its own number. */
struct tty_struct *ptm_unix98_lookup(struct tty_driver *, struct inode *, int)
{
	return ERR_PTR<struct tty_struct>(-EIO);
}

/* Called with tty_mutex held. */
struct tty_struct *pts_unix98_lookup(struct tty_driver *, struct inode *pts_inode, int)
{
	mutex_lock(&devpts_mutex);
	auto *tty = static_cast<struct tty_struct *>(devpts_get_priv(pts_inode));
	mutex_unlock(&devpts_mutex);
	if (!tty)
		return ERR_PTR<struct tty_struct>(-EIO);
	return tty;
}

/* Both records of a pair, made when the master is; called with tty_mutex held, the master locked. */
int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct tty_port *ports[2] = {};
	struct tty_struct *o_tty;
	int idx = tty->index;

	/* A slave is never created first. */
	if (driver->subtype != PTY_TYPE_MASTER)
		return -EIO;

	ports[0] = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
	ports[1] = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
	if (!ports[0] || !ports[1])
		goto err;
	if (driver->other->owner && !try_module_get(driver->other->owner))
		goto err;
	o_tty = alloc_tty_struct(driver->other, idx);
	if (!o_tty)
		goto err_put_module;

	/* The slave's locks nest inside the master's: a class of their own. */
	lockdep_set_class_named(&o_tty->legacy_mutex, "&tty->legacy_mutex/slave");
	lockdep_set_class_named(&o_tty->termios_rwsem, "&tty->termios_rwsem/slave");
	tty_set_lock_subclass(o_tty);

	memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
	memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
	tty->termios = driver->init_termios;
	o_tty->termios = driver->other->init_termios;

	(void)tty_driver_kref_get(driver->other);
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(ports[0]);
	tty_port_init(ports[1]);
	(void)tty_buffer_set_limit(ports[0], PTY_MEM_LIMIT);
	(void)tty_buffer_set_limit(ports[1], PTY_MEM_LIMIT);
	lockdep_set_class_named(&ports[0]->buf.lock, "&buf->lock/slave");
	o_tty->port = ports[0];
	tty->port = ports[1];
	o_tty->port->internal_tty = o_tty;
	tty_buffer_set_lock_subclass(o_tty->port);

	(void)tty_driver_kref_get(driver);
	tty->count++;
	o_tty->count++;
	return 0;

err_put_module:
	if (driver->other->owner)
		module_put(driver->other->owner);
err:
	kfree(ports[0]);
	kfree(ports[1]);
	return -ENOMEM;
}

/* No ttys table: the records are found through devpts. */
void pty_unix98_remove(struct tty_driver *, struct tty_struct *) {}

/*
 * The pair's index goes back to devpts.  Only a pair that ptmx_open
 * finished making has its inode set; the failure paths before that free
 * the index themselves.
 */
void pty_unix98_shutdown(struct tty_struct *tty)
{
	if (!tty->driver_data)
		return;
	devpts_kill_index(static_cast<struct inode *>(tty->driver_data), tty->index);
}

void pty_cleanup(struct tty_struct *tty)
{
	tty_port_put(tty->port);
}

constexpr struct tty_ops ptm_unix98_ops = {
	.lookup = ptm_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.shutdown = pty_unix98_shutdown,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.ioctl = pty_unix98_ioctl,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
};

constexpr struct tty_ops pty_unix98_ops = {
	.lookup = pts_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.shutdown = pty_unix98_shutdown,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.chars_in_buffer = pty_chars_in_buffer,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.flush_buffer = pty_flush_buffer,
};

/* A new pair; the file gets its master.  The slave stays locked until TIOCSPTLCK 0. */
int ptmx_open(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty;
	struct inode *slave_inode;
	int retval, index;

	(void)nonseekable_open(inode, filp);
	filp->f_mode |= FM_NONOTIFY;

	retval = tty_alloc_file(filp);
	if (retval)
		return retval;

	mutex_lock(&devpts_mutex);
	index = devpts_new_index(inode);
	mutex_unlock(&devpts_mutex);
	if (index < 0) {
		retval = index;
		goto out;
	}

	mutex_lock(&tty_mutex);
	tty = tty_init_dev(ptm_driver, index);
	mutex_unlock(&tty_mutex);
	if (IS_ERR(tty)) {
		retval = (int)PTR_ERR(tty);
		goto out_index;
	}

	/* tty_init_dev returns the master locked. */
	set_bit(TTY_PTY_LOCK, &tty->flags);
	tty->driver_data = inode;
	tty_add_file(tty, filp);

	slave_inode = devpts_pty_new(inode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index), index, tty->link);
	if (IS_ERR(slave_inode)) {
		retval = (int)PTR_ERR(slave_inode);
		goto err_release;
	}
	tty->link->driver_data = slave_inode;

	retval = ptm_driver->ops->open(tty, filp);
	if (retval)
		goto err_release;

	tty_unlock(tty);
	return 0;

err_release:
	tty_unlock(tty);
	/* The final release frees the index through the shutdown. */
	(void)tty_release(inode, filp);
	return retval;
out_index:
	mutex_lock(&devpts_mutex);
	devpts_kill_index(inode, index);
	mutex_unlock(&devpts_mutex);
out:
	tty_free_file(filp);
	return retval;
}

void unix98_pty_init()
{
	ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, PTY_DRIVER_FLAGS);
	if (IS_ERR(ptm_driver))
		panic("Couldn't allocate Unix98 ptm driver");
	pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, PTY_DRIVER_FLAGS);
	if (IS_ERR(pts_driver))
		panic("Couldn't allocate Unix98 pts driver");

	ptm_driver->driver_name = "pty_master";
	ptm_driver->name = "ptm";
	ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
	ptm_driver->minor_start = 0;
	ptm_driver->type = TTY_DRIVER_TYPE_PTY;
	ptm_driver->subtype = PTY_TYPE_MASTER;
	ptm_driver->init_termios = tty_std_termios;
	ptm_driver->init_termios.c_iflag = 0;
	ptm_driver->init_termios.c_oflag = 0;
	ptm_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
	ptm_driver->init_termios.c_lflag = 0;
	ptm_driver->init_termios.c_ispeed = 38400;
	ptm_driver->init_termios.c_ospeed = 38400;
	ptm_driver->other = pts_driver;
	tty_set_operations(ptm_driver, &ptm_unix98_ops);

	pts_driver->driver_name = "pty_slave";
	pts_driver->name = "pts";
	pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
	pts_driver->minor_start = 0;
	pts_driver->type = TTY_DRIVER_TYPE_PTY;
	pts_driver->subtype = PTY_TYPE_SLAVE;
	pts_driver->init_termios = tty_std_termios;
	pts_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
	pts_driver->init_termios.c_ispeed = 38400;
	pts_driver->init_termios.c_ospeed = 38400;
	pts_driver->other = ptm_driver;
	tty_set_operations(pts_driver, &pty_unix98_ops);

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	tty_default_fops(&ptmx_fops);
	ptmx_fops.open = ptmx_open;

	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, PTMX_MINOR), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, PTMX_MINOR), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	/* Only the listing of the class lacks it when the class is missing. */
	(void)device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, PTMX_MINOR), nullptr, "ptmx");
}

} // namespace

extern "C" {

int __init pty_init(void)
{
	unix98_pty_init();
	return 0;
}
device_initcall(pty_init);

}
