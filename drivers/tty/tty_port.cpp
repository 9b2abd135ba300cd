/*
 * Terminal ports: the per-line state that outlives the opens, and the
 * generic open, close and hangup sequences that call the driver back
 * through tty_port_ops for the hardware steps.  count, blocked_open, tty
 * and the open and close flag changes are under lock (interrupts off);
 * activation and shutdown under mutex; blocking waits drop tty_lock while
 * asleep so a hangup or close can get in.
 */
#include <vexor/bug.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/gfp.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/tty.h>
#include <vexor/tty_port.h>

#include "tty_pending.h"

namespace {

void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
	mutex_lock(&port->mutex);
	if (port->console)
		goto out;
	if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
		if (tty && C_HUPCL(tty))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
out:
	mutex_unlock(&port->mutex);
}

int blocked_open_result(struct tty_port *port)
{
	return (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
}

} // namespace

extern "C" {

void tty_port_init(struct tty_port *port)
{
	memset(port, 0, sizeof(*port));
	tty_buffer_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->close_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->lock);
	port->close_delay = (50 * HZ) / 100;
	port->closing_wait = (3000 * HZ) / 100;
	atomic_set(&port->refcount, 1);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index)
{
	if (WARN_ON(index >= driver->num))
		return;
	driver->ports[index] = port;
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned int index,
					struct device *parent)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device(driver, index, parent);
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned int index,
					     struct device *parent, void *drvdata,
					     const struct attribute_group **attr_grp)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device_attr(driver, index, parent, drvdata, attr_grp);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

int tty_port_alloc_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	if (!port->xmit_buf)
		port->xmit_buf = reinterpret_cast<unsigned char *>(get_zeroed_page(GFP_KERNEL));
	mutex_unlock(&port->buf_mutex);
	return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	if (port->xmit_buf) {
		free_pages(reinterpret_cast<unsigned long>(port->xmit_buf), 0);
		port->xmit_buf = nullptr;
	}
	mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(struct tty_port *port)
{
	(void)tty_buffer_cancel_work(port);
	tty_buffer_free_all(port);
}

void tty_port_put(struct tty_port *port)
{
	if (!port || !atomic_dec_and_test(&port->refcount))
		return;
	/* Still the back pointer of a live terminal: leak it rather than free it under the terminal. */
	if (WARN_ON(port->internal_tty))
		return;
	tty_port_free_xmit_buf(port);
	tty_port_destroy(port);
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	struct tty_struct *tty = tty_kref_get(port->tty);
	spin_unlock_irqrestore(&port->lock, flags);
	return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	struct tty_struct *old = port->tty;
	port->tty = tty_kref_get(tty);
	spin_unlock_irqrestore(&port->lock, flags);
	tty_kref_put(old);
}

int tty_port_carrier_raised(struct tty_port *port)
{
	if (!port->ops || !port->ops->carrier_raised)
		return 1;
	return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, 0);
}

void tty_port_hangup(struct tty_port *port)
{
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	port->count = 0;
	clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
	struct tty_struct *tty = port->tty;
	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	port->tty = nullptr;
	spin_unlock_irqrestore(&port->lock, flags);
	tty_port_shutdown(port, tty);
	tty_kref_put(tty);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
	struct tty_struct *tty = tty_port_tty_get(port);

	if (tty && (!check_clocal || !C_CLOCAL(tty)))
		tty_hangup(tty);
	tty_kref_put(tty);
}

void tty_port_tty_wakeup(struct tty_port *port)
{
	struct tty_struct *tty = tty_port_tty_get(port);

	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}

int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	int do_clocal = 0, retval;
	unsigned long flags;

	/* A last close under way: wait for it, then let the open start over. */
	if (port->flags & ASYNC_CLOSING) {
		tty_unlock(tty);
		(void)wait_event_interruptible(port->close_wait, !(port->flags & ASYNC_CLOSING));
		tty_lock(tty);
		return blocked_open_result(port);
	}

	if (test_bit(TTY_IO_ERROR, &tty->flags)) {
		set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		return 0;
	}
	if (filp->f_flags & O_NONBLOCK) {
		if (C_BAUD(tty))
			tty_port_raise_dtr_rts(port);
		set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		return 0;
	}

	if (C_CLOCAL(tty))
		do_clocal = 1;

	retval = 0;
	spin_lock_irqsave(&port->lock, flags);
	port->count--;
	port->blocked_open++;
	spin_unlock_irqrestore(&port->lock, flags);

	DEFINE_WAIT(wait);
	for (;;) {
		if (C_BAUD(tty) && test_bit(ASYNCB_INITIALIZED, &port->flags))
			tty_port_raise_dtr_rts(port);
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !(port->flags & ASYNC_INITIALIZED)) {
			retval = blocked_open_result(port);
			break;
		}
		if (!(port->flags & ASYNC_CLOSING) && (do_clocal || tty_port_carrier_raised(port)))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);

	spin_lock_irqsave(&port->lock, flags);
	/* A hangup took the count to 0 meanwhile: this open is not counted back in. */
	if (!tty_hung_up_p(filp))
		port->count++;
	port->blocked_open--;
	if (retval == 0)
		set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
	spin_unlock_irqrestore(&port->lock, flags);
	return retval;
}

int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	unsigned long flags;

	if (tty_hung_up_p(filp))
		return 0;

	spin_lock_irqsave(&port->lock, flags);
	if (tty->count == 1 && port->count != 1) {
		pr_warn("tty_port_close_start: tty->count = 1 port count = %d.\n", port->count);
		port->count = 1;
	}
	if (--port->count < 0) {
		pr_warn("tty_port_close_start: count = %d\n", port->count);
		port->count = 0;
	}
	if (port->count) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}
	set_bit(ASYNCB_CLOSING, &port->flags);
	spin_unlock_irqrestore(&port->lock, flags);
	tty->closing = 1;

	if (test_bit(ASYNCB_INITIALIZED, &port->flags)) {
		/* A stopped line never drains: do not wait on it. */
		if (tty->flow_stopped)
			tty_driver_flush_buffer(tty);
		if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE) {
			tty_unlock(tty);
			tty_wait_until_sent(tty, port->closing_wait);
			tty_lock(tty);
		}
		if (port->drain_delay) {
			unsigned int bps = tty_get_baud_rate(tty);
			long timeout;

			if (bps > 1200)
				timeout = max_t(long, (HZ * 10 * port->drain_delay) / bps, HZ / 10);
			else
				timeout = 2 * HZ;
			schedule_timeout_interruptible(timeout);
		}
	}
	tty_ldisc_flush(tty);
	return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;

	tty_ldisc_flush(tty);
	tty->closing = 0;

	spin_lock_irqsave(&port->lock, flags);
	if (port->blocked_open) {
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		spin_lock_irqsave(&port->lock, flags);
		wake_up_interruptible(&port->open_wait);
	}
	port->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CLOSING);
	spin_unlock_irqrestore(&port->lock, flags);
	wake_up_interruptible(&port->close_wait);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port, tty);
	set_bit(TTY_IO_ERROR, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	spin_lock_irq(&port->lock);
	++port->count;
	spin_unlock_irq(&port->lock);
	tty_port_tty_set(port, tty);

	mutex_lock(&port->mutex);
	if (!test_bit(ASYNCB_INITIALIZED, &port->flags)) {
		clear_bit(TTY_IO_ERROR, &tty->flags);
		if (port->ops && port->ops->activate) {
			int retval = port->ops->activate(port, tty);
			if (retval) {
				mutex_unlock(&port->mutex);
				return retval;
			}
		}
		set_bit(ASYNCB_INITIALIZED, &port->flags);
	}
	mutex_unlock(&port->mutex);
	return tty_port_block_til_ready(port, tty, filp);
}

} // extern "C"
