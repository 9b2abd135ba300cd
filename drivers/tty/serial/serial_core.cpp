/*
 * The serial core: one terminal driver per UART driver, one line per
 * port, a 4096-byte transmit ring per line, and the terminal operations
 * mapped onto the driver's uart_hw_ops.  Beside them the helpers UART
 * drivers share (rate, divisor and time-out choice, received characters,
 * modem-status changes, console output and options) and the serial
 * ioctls.  Relies on the terminal core (drivers/tty), the console layer
 * and the page allocator.
 */
#include <vexor/serial_core.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/device.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/gfp.h>
#include <vexor/hardirq.h>
#include <vexor/irqnr.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/proc_fs.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/uaccess.h>
#include <vexor/wait.h>
#include <asm/page.h>

extern "C" void uart_wait_until_sent(struct tty_struct *tty, int timeout);

namespace {

DEFINE_MUTEX(port_mutex);

struct uart_port *uart_port_of(struct uart_line_state *state)
{
	return state ? state->uart_port : nullptr;
}

void uart_port_dtr_rts(struct uart_port *uport, bool raise)
{
	unsigned long flags;
	spin_lock_irqsave(&uport->lock, flags);
	unsigned int old = uport->mctrl;
	uport->mctrl = raise ? old | TIOCM_DTR | TIOCM_RTS : old & ~(TIOCM_DTR | TIOCM_RTS);
	if (old != uport->mctrl && uport->ops->set_mctrl)
		uport->ops->set_mctrl(uport, uport->mctrl);
	spin_unlock_irqrestore(&uport->lock, flags);
}

void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl && port->ops->set_mctrl)
		port->ops->set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
}

void uart_change_pm(struct uart_line_state *state, unsigned int pm_state)
{
	struct uart_port *port = state->uart_port;
	if (state->pm_state != pm_state) {
		if (port && port->ops->pm)
			port->ops->pm(port, pm_state, state->pm_state);
		state->pm_state = pm_state;
	}
}

/* Called with the port lock held. */
void __uart_start(struct tty_struct *tty)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;
	if (port && !uart_tx_stopped(port) && port->ops->start_tx)
		port->ops->start_tx(port);
}

void uart_start(struct tty_struct *tty)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;
	unsigned long flags;
	if (!port)
		return;
	spin_lock_irqsave(&port->lock, flags);
	__uart_start(tty);
	spin_unlock_irqrestore(&port->lock, flags);
}

/* Called with the line mutex held. */
void uart_change_speed(struct tty_struct *tty, struct uart_line_state *state, struct ktermios *old)
{
	struct uart_port *uport = state->uart_port;
	if (!tty || !uport || uport->type == PORT_UNKNOWN)
		return;
	struct ktermios *termios = &tty->termios;
	if (uport->ops->set_termios)
		uport->ops->set_termios(uport, termios, old);

	unsigned long flags;
	spin_lock_irqsave(&uport->lock, flags);
	if (termios->c_cflag & CRTSCTS)
		uport->status |= UPSTAT_CTS_ENABLE;
	else
		uport->status &= ~UPSTAT_CTS_ENABLE;
	if (termios->c_cflag & CLOCAL)
		uport->status &= ~UPSTAT_DCD_ENABLE;
	else
		uport->status |= UPSTAT_DCD_ENABLE;
	int hw_stopped = uport->hw_stopped;
	uport->hw_stopped = uart_softcts_mode(uport) && uport->ops->get_mctrl &&
			    !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
	if (uport->hw_stopped && !hw_stopped) {
		if (uport->ops->stop_tx)
			uport->ops->stop_tx(uport);
	} else if (!uport->hw_stopped && hw_stopped) {
		__uart_start(tty);
	}
	spin_unlock_irqrestore(&uport->lock, flags);
}

/* Called with the line mutex held. */
int uart_port_startup(struct tty_struct *tty, struct uart_line_state *state, bool init_hw)
{
	struct uart_port *uport = state->uart_port;
	int retval;

	if (uport->type == PORT_UNKNOWN)
		return 1;
	uart_change_pm(state, UART_PM_STATE_ON);
	if (!state->xmit_buf) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		unsigned long flags;
		spin_lock_irqsave(&uport->lock, flags);
		if (state->xmit_buf)
			free_page(page);
		else
			state->xmit_buf = (unsigned char *)page;
		state->head = state->tail = 0;
		spin_unlock_irqrestore(&uport->lock, flags);
	}
	retval = uport->ops->startup ? uport->ops->startup(uport) : 0;
	if (retval == 0) {
		if (uart_console(uport) && uport->cons->cflag) {
			tty->termios.c_cflag = uport->cons->cflag;
			uport->cons->cflag = 0;
		}
		uart_change_speed(tty, state, nullptr);
		if (init_hw && C_BAUD(tty))
			uart_port_dtr_rts(uport, true);
	}
	/* An administrator may still reconfigure a port whose start failed. */
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

int uart_startup(struct tty_struct *tty, struct uart_line_state *state, bool init_hw)
{
	struct tty_port *port = &state->port;
	if (port->flags & ASYNC_INITIALIZED)
		return 0;
	set_bit(TTY_IO_ERROR, &tty->flags);
	int retval = uart_port_startup(tty, state, init_hw);
	if (retval == 0) {
		set_bit(ASYNCB_INITIALIZED, &port->flags);
		clear_bit(TTY_IO_ERROR, &tty->flags);
	} else if (retval > 0) {
		retval = 0;
	}
	return retval;
}

/* Called with the line mutex held. */
void uart_shutdown(struct tty_struct *tty, struct uart_line_state *state)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;

	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
		if (uart_console(uport) && tty)
			uport->cons->cflag = (int)tty->termios.c_cflag;
		if (!tty || C_HUPCL(tty))
			uart_port_dtr_rts(uport, false);
		wake_up_interruptible(&port->delta_msr_wait);
		if (uport->ops->shutdown)
			uport->ops->shutdown(uport);
		synchronize_irq(uport->irq);
	}
	uport->suspended = 0;
	unsigned long flags;
	spin_lock_irqsave(&uport->lock, flags);
	unsigned char *buf = state->xmit_buf;
	state->xmit_buf = nullptr;
	spin_unlock_irqrestore(&uport->lock, flags);
	if (buf)
		free_page((unsigned long)buf);
}

/* The terminal port's operations. */
int uart_carrier_raised(struct tty_port *port)
{
	struct uart_line_state *state = container_of(port, struct uart_line_state, port);
	struct uart_port *uport = state->uart_port;
	unsigned long flags;
	if (!uport)
		return 1;
	spin_lock_irqsave(&uport->lock, flags);
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	unsigned int mctrl = uport->ops->get_mctrl ? uport->ops->get_mctrl(uport) : TIOCM_CAR;
	spin_unlock_irqrestore(&uport->lock, flags);
	return (mctrl & TIOCM_CAR) ? 1 : 0;
}

void uart_dtr_rts(struct tty_port *port, int onoff)
{
	struct uart_line_state *state = container_of(port, struct uart_line_state, port);
	if (state->uart_port)
		uart_port_dtr_rts(state->uart_port, onoff != 0);
}

void uart_port_shutdown(struct tty_port *port)
{
	struct uart_line_state *state = container_of(port, struct uart_line_state, port);
	struct uart_port *uport = state->uart_port;
	wake_up_interruptible(&port->delta_msr_wait);
	if (uport) {
		if (uport->ops->shutdown)
			uport->ops->shutdown(uport);
		synchronize_irq(uport->irq);
	}
}

int uart_port_activate(struct tty_port *, struct tty_struct *) { return 0; }

constexpr tty_port_ops uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_port_shutdown,
	.activate = uart_port_activate,
};

/* Terminal operations. */
int uart_open(struct tty_struct *tty, struct file *filp)
{
	struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
	struct uart_line_state *state = drv->state + tty->index;
	struct tty_port *port = &state->port;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	++port->count;
	spin_unlock_irqrestore(&port->lock, flags);

	if (mutex_lock_interruptible(&port->mutex))
		return -ERESTARTSYS;
	struct uart_port *uport = state->uart_port;
	if (!uport || (uport->flags & UPF_DEAD)) {
		mutex_unlock(&port->mutex);
		return -ENXIO;
	}
	tty->driver_data = state;
	uport->state = state;
	port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;
	tty_port_tty_set(port, tty);
	int retval = uart_startup(tty, state, false);
	mutex_unlock(&port->mutex);
	if (retval == 0)
		retval = tty_port_block_til_ready(port, tty, filp);
	return retval;
}

void uart_close(struct tty_struct *tty, struct file *filp)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	unsigned long flags;

	if (!state) {
		struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
		struct tty_port *port = &drv->state[tty->index].port;
		spin_lock_irqsave(&port->lock, flags);
		--port->count;
		spin_unlock_irqrestore(&port->lock, flags);
		return;
	}
	struct tty_port *port = &state->port;
	struct uart_port *uport = state->uart_port;
	if (!port->count || tty_port_close_start(port, tty, filp) == 0)
		return;

	if (port->flags & ASYNC_INITIALIZED) {
		spin_lock_irqsave(&uport->lock, flags);
		if (uport->ops->stop_rx)
			uport->ops->stop_rx(uport);
		spin_unlock_irqrestore(&uport->lock, flags);
		uart_wait_until_sent(tty, (int)uport->timeout);
	}

	mutex_lock(&port->mutex);
	uart_shutdown(tty, state);
	tty_port_tty_set(port, nullptr);
	spin_lock_irqsave(&port->lock, flags);
	if (port->blocked_open) {
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->close_delay)
			schedule_timeout_interruptible(port->close_delay);
		spin_lock_irqsave(&port->lock, flags);
	} else if (!uart_console(uport)) {
		spin_unlock_irqrestore(&port->lock, flags);
		uart_change_pm(state, UART_PM_STATE_OFF);
		spin_lock_irqsave(&port->lock, flags);
	}
	clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
	clear_bit(ASYNCB_CLOSING, &port->flags);
	spin_unlock_irqrestore(&port->lock, flags);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->close_wait);
	mutex_unlock(&port->mutex);
	tty_ldisc_flush(tty);
	tty->closing = 0;
}

int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	if (!state) {
		WARN_ON(1);
		return -EL3HLT;
	}
	struct uart_port *port = state->uart_port;
	unsigned long flags;
	int ret = 0;
	if (!port)
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	if (!state->xmit_buf) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}
	while (count > 0) {
		int c = (int)((UART_XMIT_SIZE - state->head) < uart_circ_chars_free(state)
				      ? UART_XMIT_SIZE - state->head
				      : uart_circ_chars_free(state));
		if (count < c)
			c = count;
		if (c <= 0)
			break;
		memcpy(state->xmit_buf + state->head, buf, (size_t)c);
		state->head = (state->head + (unsigned int)c) & UART_RING_MASK;
		buf += c;
		count -= c;
		ret += c;
	}
	__uart_start(tty);
	spin_unlock_irqrestore(&port->lock, flags);
	return ret;
}

int uart_put_char(struct tty_struct *tty, unsigned char c)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *port = uart_port_of(state);
	unsigned long flags;
	int ret = 0;
	if (!port)
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	if (state->xmit_buf && uart_circ_chars_free(state) != 0) {
		state->xmit_buf[state->head] = c;
		state->head = (state->head + 1) & UART_RING_MASK;
		ret = 1;
	}
	spin_unlock_irqrestore(&port->lock, flags);
	return ret;
}

void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

int uart_write_room(struct tty_struct *tty)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *port = uart_port_of(state);
	unsigned long flags;
	if (!port)
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	int ret = (int)uart_circ_chars_free(state);
	spin_unlock_irqrestore(&port->lock, flags);
	return ret;
}

int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *port = uart_port_of(state);
	unsigned long flags;
	if (!port)
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	int ret = (int)uart_circ_chars_pending(state);
	spin_unlock_irqrestore(&port->lock, flags);
	return ret;
}

void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	if (!state) {
		WARN_ON(1);
		return;
	}
	struct uart_port *port = state->uart_port;
	unsigned long flags;
	if (!port)
		return;
	spin_lock_irqsave(&port->lock, flags);
	state->head = state->tail = 0;
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	spin_unlock_irqrestore(&port->lock, flags);
	tty_port_tty_wakeup(&state->port);
}

void uart_send_xchar(struct tty_struct *tty, char ch)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *port = uart_port_of(state);
	unsigned long flags;
	if (!port)
		return;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
		return;
	}
	spin_lock_irqsave(&port->lock, flags);
	port->x_char = (unsigned char)ch;
	if (ch && port->ops->start_tx)
		port->ops->start_tx(port);
	spin_unlock_irqrestore(&port->lock, flags);
}

void uart_throttle_common(struct tty_struct *tty, bool throttle)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *port = uart_port_of(state);
	u32 mask = 0;
	if (!port)
		return;
	if (tty->termios.c_iflag & IXOFF)
		mask |= UPSTAT_AUTOXOFF;
	if (tty->termios.c_cflag & CRTSCTS)
		mask |= UPSTAT_AUTORTS;
	if (port->status & mask) {
		if (throttle ? port->ops->throttle : port->ops->unthrottle)
			(throttle ? port->ops->throttle : port->ops->unthrottle)(port);
		mask &= ~port->status;
	}
	if (mask & UPSTAT_AUTOXOFF)
		uart_send_xchar(tty, (char)(throttle ? STOP_CHAR(tty) : START_CHAR(tty)));
	if (mask & UPSTAT_AUTORTS)
		uart_update_mctrl(port, throttle ? 0 : TIOCM_RTS, throttle ? TIOCM_RTS : 0);
}

void uart_throttle(struct tty_struct *tty) { uart_throttle_common(tty, true); }
void uart_unthrottle(struct tty_struct *tty) { uart_throttle_common(tty, false); }

void uart_stop(struct tty_struct *tty)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *port = uart_port_of(state);
	unsigned long flags;
	if (!port)
		return;
	spin_lock_irqsave(&port->lock, flags);
	if (port->ops->stop_tx)
		port->ops->stop_tx(port);
	spin_unlock_irqrestore(&port->lock, flags);
}

int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport && uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
		uport->ops->break_ctl(uport, break_state);
	mutex_unlock(&port->mutex);
	return 0;
}

void uart_set_ldisc(struct tty_struct *tty)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport && uport->ops->set_ldisc)
		uport->ops->set_ldisc(uport, &tty->termios);
	mutex_unlock(&port->mutex);
}

int uart_tiocmget(struct tty_struct *tty)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	int result = -EIO;
	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport && !test_bit(TTY_IO_ERROR, &tty->flags)) {
		unsigned long flags;
		result = (int)uport->mctrl;
		spin_lock_irqsave(&uport->lock, flags);
		if (uport->ops->get_mctrl)
			result |= (int)uport->ops->get_mctrl(uport);
		spin_unlock_irqrestore(&uport->lock, flags);
	}
	mutex_unlock(&port->mutex);
	return result;
}

int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	int ret = -EIO;
	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport && !test_bit(TTY_IO_ERROR, &tty->flags)) {
		uart_update_mctrl(uport, set, clear);
		ret = 0;
	}
	mutex_unlock(&port->mutex);
	return ret;
}

int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *uport = uart_port_of(state);
	struct uart_counters cnow;
	unsigned long flags;
	if (!uport)
		return -EIO;
	spin_lock_irqsave(&uport->lock, flags);
	cnow = uport->icount;
	spin_unlock_irqrestore(&uport->lock, flags);
	/* The first eleven words of the 80-byte record, in the counters' order. */
	memcpy(icount, &cnow, sizeof(cnow));
	return 0;
}

void uart_hangup(struct tty_struct *tty)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport = state->uart_port;
	unsigned long flags;

	mutex_lock(&port->mutex);
	if (port->flags & ASYNC_NORMAL_ACTIVE) {
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		spin_lock_irqsave(&port->lock, flags);
		port->count = 0;
		clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
		spin_unlock_irqrestore(&port->lock, flags);
		tty_port_tty_set(port, nullptr);
		if (uport && !uart_console(uport))
			uart_change_pm(state, UART_PM_STATE_OFF);
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
	mutex_unlock(&port->mutex);
}

void uart_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *uport = uart_port_of(state);
	unsigned int cflag = tty->termios.c_cflag;
	unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	bool sw_changed = false;

	if (!uport)
		return;
	if (uport->flags & UPF_SOFT_FLOW) {
		iflag_mask |= IXANY | IXON | IXOFF;
		sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
			     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
	}
	if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
	    tty->termios.c_ispeed == old_termios->c_ispeed &&
	    ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
		return;

	mutex_lock(&state->port.mutex);
	uart_change_speed(tty, state, old_termios);
	mutex_unlock(&state->port.mutex);
	cflag = tty->termios.c_cflag;

	if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
		uart_update_mctrl(uport, 0, TIOCM_RTS | TIOCM_DTR);
	} else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
			mask |= TIOCM_RTS;
		uart_update_mctrl(uport, mask, 0);
	}
}

/* The serial-settings record of a line; called with the line mutex held. */
void uart_get_info(struct tty_port *port, struct serial_struct *retinfo)
{
	struct uart_line_state *state = container_of(port, struct uart_line_state, port);
	struct uart_port *uport = state->uart_port;
	memset(retinfo, 0, sizeof(*retinfo));
	if (!uport)
		return;
	retinfo->type = (int)uport->type;
	retinfo->line = (int)uport->line;
	retinfo->port = (unsigned int)uport->iobase;
	retinfo->irq = (int)uport->irq;
	retinfo->flags = (int)uport->flags;
	retinfo->xmit_fifo_size = (int)uport->fifosize;
	retinfo->baud_base = (int)(uport->uartclk / 16);
	retinfo->close_delay = (unsigned short)(jiffies_to_msecs(port->close_delay) / 10);
	retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
					? (unsigned short)ASYNC_CLOSING_WAIT_NONE
					: (unsigned short)(jiffies_to_msecs(port->closing_wait) / 10);
	retinfo->custom_divisor = (int)uport->custom_divisor;
	retinfo->hub6 = uport->hub6;
	retinfo->io_type = (char)uport->iotype;
	retinfo->iomem_reg_shift = uport->regshift;
	retinfo->iomem_base = uport->mapbase;
}

/* Called with the line mutex held. */
int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_line_state *state,
		  struct serial_struct *new_info)
{
	struct uart_port *uport = state->uart_port;
	if (!uport)
		return -EIO;
	unsigned int new_port = new_info->port;
	u32 new_flags = (u32)new_info->flags;
	unsigned int close_delay = msecs_to_jiffies(new_info->close_delay * 10u);
	unsigned int closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
					    ? ASYNC_CLOSING_WAIT_NONE
					    : msecs_to_jiffies(new_info->closing_wait * 10u);
	bool change_irq = !(uport->flags & UPF_FIXED_PORT) && new_info->irq != (int)uport->irq;
	bool change_port = !(uport->flags & UPF_FIXED_PORT) &&
			   (new_port != uport->iobase || new_info->iomem_base != uport->mapbase ||
			    new_info->hub6 != uport->hub6 || (unsigned char)new_info->io_type != uport->iotype ||
			    new_info->iomem_reg_shift != uport->regshift ||
			    (unsigned int)new_info->type != uport->type);
	u32 old_flags = uport->flags;
	unsigned int old_custom_divisor = uport->custom_divisor;
	int retval;

	if (!capable(CAP_SYS_ADMIN)) {
		if (change_irq || change_port || new_info->baud_base != (int)(uport->uartclk / 16) ||
		    close_delay != port->close_delay || closing_wait != port->closing_wait ||
		    (new_info->xmit_fifo_size && new_info->xmit_fifo_size != (int)uport->fifosize) ||
		    ((new_flags ^ old_flags) & ~UPF_USR_MASK))
			return -EPERM;
		uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
		uport->custom_divisor = (unsigned int)new_info->custom_divisor;
		goto check_and_exit;
	}

	if (uport->ops->verify_port) {
		retval = uport->ops->verify_port(uport, new_info);
		if (retval)
			return retval;
	}
	if (new_info->irq < 0 || new_info->irq >= nr_irqs || new_info->baud_base < 9600)
		return -EINVAL;

	if (change_port || change_irq) {
		if (port->count > 1)
			return -EBUSY;
		uart_shutdown(tty, state);
	}
	if (change_port) {
		unsigned long old_iobase = uport->iobase;
		u32 old_mapbase = uport->mapbase;
		unsigned int old_type = uport->type;
		unsigned char old_hub6 = uport->hub6, old_iotype = uport->iotype, old_shift = uport->regshift;

		if (old_type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);
		uport->iobase = new_port;
		uport->type = (unsigned int)new_info->type;
		uport->hub6 = (unsigned char)new_info->hub6;
		uport->iotype = (unsigned char)new_info->io_type;
		uport->regshift = (unsigned char)new_info->iomem_reg_shift;
		uport->mapbase = new_info->iomem_base;
		if (uport->type != PORT_UNKNOWN && uport->ops->request_port) {
			retval = uport->ops->request_port(uport);
			if (retval) {
				uport->iobase = old_iobase;
				uport->type = old_type;
				uport->hub6 = old_hub6;
				uport->iotype = old_iotype;
				uport->regshift = old_shift;
				uport->mapbase = old_mapbase;
				if (old_type != PORT_UNKNOWN) {
					if (uport->ops->request_port(uport))
						uport->type = PORT_UNKNOWN;
					retval = -EBUSY;
				}
				return retval;
			}
		}
	}
	if (change_irq)
		uport->irq = (unsigned int)new_info->irq;
	if (!(uport->flags & UPF_FIXED_PORT))
		uport->uartclk = (unsigned int)new_info->baud_base * 16;
	uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
	uport->custom_divisor = (unsigned int)new_info->custom_divisor;
	port->close_delay = close_delay;
	port->closing_wait = closing_wait;
	if (new_info->xmit_fifo_size)
		uport->fifosize = (unsigned int)new_info->xmit_fifo_size;
	port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
	if (uport->type == PORT_UNKNOWN)
		return 0;
	if (port->flags & ASYNC_INITIALIZED) {
		if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
			if (uport->flags & UPF_SPD_MASK)
				pr_notice("%s sets custom speed on %s. This is deprecated.\n", current->comm,
					  tty_name(tty));
			uart_change_speed(tty, state, nullptr);
		}
		return 0;
	}
	return uart_startup(tty, state, true);
}

int uart_get_lsr_info(struct tty_struct *tty, struct uart_line_state *state, unsigned long arg)
{
	struct uart_port *uport = state->uart_port;
	unsigned int result = uport->ops->tx_empty ? uport->ops->tx_empty(uport) : 1;
	/* Data still queued counts as "not empty" unless output is stopped. */
	if (uport->x_char || (uart_circ_chars_pending(state) > 0 && !uart_tx_stopped(uport)))
		result &= ~1u;
	return copy_to_user(user_ptr<unsigned int>(arg), &result, sizeof(result)) ? -EFAULT : 0;
}

int uart_do_autoconfig(struct tty_struct *tty, struct uart_line_state *state)
{
	struct tty_port *port = &state->port;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (mutex_lock_interruptible(&port->mutex))
		return -ERESTARTSYS;
	struct uart_port *uport = state->uart_port;
	int ret = -EBUSY;
	if (uport && port->count + port->blocked_open == 1) {
		uart_shutdown(tty, state);
		if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);
		int flags = UART_CONFIG_TYPE;
		if (uport->flags & UPF_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		if (uport->ops->config_port)
			uport->ops->config_port(uport, flags);
		ret = uart_startup(tty, state, true);
	}
	mutex_unlock(&port->mutex);
	return ret;
}

int uart_wait_modem_status(struct uart_line_state *state, unsigned long arg)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;
	struct uart_counters cprev, cnow;
	unsigned long flags;
	DEFINE_WAIT(wait);
	int ret;

	spin_lock_irqsave(&uport->lock, flags);
	cprev = uport->icount;
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	spin_unlock_irqrestore(&uport->lock, flags);

	for (;;) {
		prepare_to_wait(&port->delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
		spin_lock_irqsave(&uport->lock, flags);
		cnow = uport->icount;
		spin_unlock_irqrestore(&uport->lock, flags);
		if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
		    ((arg & TIOCM_CD) && cnow.dcd != cprev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
			ret = 0;
			break;
		}
		schedule();
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		cprev = cnow;
	}
	finish_wait(&port->delta_msr_wait, &wait);
	return ret;
}

int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct serial_struct ss;
	int ret = -ENOIOCTLCMD;

	switch (cmd) {
	case TIOCGSERIAL:
		mutex_lock(&port->mutex);
		uart_get_info(port, &ss);
		mutex_unlock(&port->mutex);
		return copy_to_user(user_ptr<void>(arg), &ss, sizeof(ss)) ? -EFAULT : 0;
	case TIOCSSERIAL:
		if (copy_from_user(&ss, user_ptr<const void>(arg), sizeof(ss)))
			return -EFAULT;
		down_write(&tty->termios_rwsem);
		mutex_lock(&port->mutex);
		ret = uart_set_info(tty, port, state, &ss);
		mutex_unlock(&port->mutex);
		up_write(&tty->termios_rwsem);
		return ret;
	case TIOCSERCONFIG:
		down_write(&tty->termios_rwsem);
		ret = uart_do_autoconfig(tty, state);
		up_write(&tty->termios_rwsem);
		return ret;
	case TIOCSERGWILD:
	case TIOCSERSWILD:
		return 0;
	}

	if (test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	if (cmd == TIOCMIWAIT)
		return state->uart_port ? uart_wait_modem_status(state, arg) : -EIO;

	mutex_lock(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport || test_bit(TTY_IO_ERROR, &tty->flags)) {
		ret = -EIO;
		goto out;
	}
	switch (cmd) {
	case TIOCSERGETLSR:
		ret = uart_get_lsr_info(tty, state, arg);
		break;
	case TIOCGRS485: {
		struct serial_rs485 rs;
		unsigned long flags;
		spin_lock_irqsave(&uport->lock, flags);
		rs = uport->rs485;
		spin_unlock_irqrestore(&uport->lock, flags);
		ret = copy_to_user(user_ptr<void>(arg), &rs, sizeof(rs)) ? -EFAULT : 0;
		break;
	}
	case TIOCSRS485: {
		struct serial_rs485 rs;
		unsigned long flags;
		if (!uport->rs485_config)
			break;
		if (copy_from_user(&rs, user_ptr<const void>(arg), sizeof(rs))) {
			ret = -EFAULT;
			break;
		}
		spin_lock_irqsave(&uport->lock, flags);
		ret = uport->rs485_config(uport, &rs);
		spin_unlock_irqrestore(&uport->lock, flags);
		if (!ret)
			ret = copy_to_user(user_ptr<void>(arg), &uport->rs485, sizeof(rs)) ? -EFAULT : 0;
		break;
	}
	default:
		if (uport->ops->ioctl)
			ret = uport->ops->ioctl(uport, cmd, arg);
		break;
	}
out:
	mutex_unlock(&port->mutex);
	return ret;
}

/* One line of /proc/tty/driver/<name>; modem and counter details need the administration capability. */
void uart_line_info(struct seq_file *m, struct uart_driver *drv, int i)
{
	struct uart_line_state *state = drv->state + i;
	struct uart_port *uport = state->uart_port;

	if (!uport)
		return;
	const char *type_name = uport->ops->type ? uport->ops->type(uport) : nullptr;
	bool mmio = uport->iotype >= UPIO_MEM;
	seq_printf(m, "%d: uart:%s %s%08llX irq:%d", (int)uport->line, type_name ? type_name : "unknown",
		   mmio ? "mmio:0x" : "port:", mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase,
		   (int)uport->irq);
	if (uport->type == PORT_UNKNOWN) {
		seq_putc(m, '\n');
		return;
	}
	if (capable(CAP_SYS_ADMIN)) {
		unsigned int pm_state = state->pm_state;
		if (pm_state != UART_PM_STATE_ON)
			uart_change_pm(state, UART_PM_STATE_ON);
		unsigned long flags;
		spin_lock_irqsave(&uport->lock, flags);
		unsigned int status = uport->ops->get_mctrl ? uport->ops->get_mctrl(uport) : 0;
		spin_unlock_irqrestore(&uport->lock, flags);
		if (pm_state != UART_PM_STATE_ON)
			uart_change_pm(state, pm_state);

		seq_printf(m, " tx:%d rx:%d", (int)uport->icount.tx, (int)uport->icount.rx);
		if (uport->icount.frame)
			seq_printf(m, " fe:%d", (int)uport->icount.frame);
		if (uport->icount.parity)
			seq_printf(m, " pe:%d", (int)uport->icount.parity);
		if (uport->icount.brk)
			seq_printf(m, " brk:%d", (int)uport->icount.brk);
		if (uport->icount.overrun)
			seq_printf(m, " oe:%d", (int)uport->icount.overrun);

		char stat_buf[32] = "";
		const struct {
			unsigned int bit;
			bool from_mctrl;
			const char *text;
		} lines[] = {
			{ TIOCM_RTS, true, "|RTS" }, { TIOCM_CTS, false, "|CTS" }, { TIOCM_DTR, true, "|DTR" },
			{ TIOCM_DSR, false, "|DSR" }, { TIOCM_CAR, false, "|CD" }, { TIOCM_RNG, false, "|RI" },
		};
		for (const auto &l : lines) {
			unsigned int have = l.from_mctrl ? uport->mctrl : status;
			if ((have & l.bit) && strlen(stat_buf) + strlen(l.text) < 30)
				strcat(stat_buf, l.text);
		}
		if (stat_buf[0])
			stat_buf[0] = ' ';
		seq_puts(m, stat_buf);
	}
	seq_putc(m, '\n');
}

int uart_proc_show(struct seq_file *m, void *)
{
	struct tty_driver *ttydrv = static_cast<struct tty_driver *>(m->private_data);
	struct uart_driver *drv = static_cast<struct uart_driver *>(ttydrv->driver_state);

	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->nr; i++) {
		struct tty_port *port = &drv->state[i].port;
		mutex_lock(&port->mutex);
		uart_line_info(m, drv, i);
		mutex_unlock(&port->mutex);
	}
	return 0;
}

int uart_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, uart_proc_show, PDE_DATA(inode));
}

constexpr file_operations uart_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = uart_proc_open,
	.release = single_release,
};

/* The settings record of the line behind a serial terminal device, read under its line mutex. */
void uart_get_info_of(struct device *dev, struct serial_struct *ss)
{
	struct tty_port *port = static_cast<struct tty_port *>(dev_get_drvdata(dev));
	mutex_lock(&port->mutex);
	uart_get_info(port, ss);
	mutex_unlock(&port->mutex);
}

/* Each attribute prints one field of the settings record. */
#define UART_INFO_ATTR(_name, _fmt, _expr)                                                     \
	ssize_t _name##_show(struct device *dev, struct device_attribute *, char *buf)         \
	{                                                                                      \
		struct serial_struct ss;                                                       \
		uart_get_info_of(dev, &ss);                                                    \
		return snprintf(buf, PAGE_SIZE, _fmt, _expr);                                  \
	}                                                                                      \
	struct device_attribute dev_attr_##_name = __ATTR(_name, 0440, _name##_show, nullptr)

UART_INFO_ATTR(type, "%d\n", ss.type);
UART_INFO_ATTR(line, "%d\n", ss.line);
UART_INFO_ATTR(port, "0x%lX\n", (unsigned long)ss.port);
UART_INFO_ATTR(irq, "%d\n", ss.irq);
UART_INFO_ATTR(flags, "0x%X\n", (unsigned int)ss.flags);
UART_INFO_ATTR(xmit_fifo_size, "%d\n", ss.xmit_fifo_size);
UART_INFO_ATTR(uartclk, "%d\n", ss.baud_base * 16);
UART_INFO_ATTR(close_delay, "%d\n", (int)ss.close_delay);
UART_INFO_ATTR(closing_wait, "%d\n", (int)ss.closing_wait);
UART_INFO_ATTR(custom_divisor, "%d\n", ss.custom_divisor);
UART_INFO_ATTR(io_type, "%d\n", (int)ss.io_type);
UART_INFO_ATTR(iomem_base, "0x%lX\n", (unsigned long)ss.iomem_base);
UART_INFO_ATTR(iomem_reg_shift, "%d\n", (int)ss.iomem_reg_shift);

#undef UART_INFO_ATTR

struct attribute *tty_dev_attrs[] = {
	&dev_attr_type.attr,
	&dev_attr_line.attr,
	&dev_attr_port.attr,
	&dev_attr_irq.attr,
	&dev_attr_flags.attr,
	&dev_attr_xmit_fifo_size.attr,
	&dev_attr_uartclk.attr,
	&dev_attr_close_delay.attr,
	&dev_attr_closing_wait.attr,
	&dev_attr_custom_divisor.attr,
	&dev_attr_io_type.attr,
	&dev_attr_iomem_base.attr,
	&dev_attr_iomem_reg_shift.attr,
	nullptr,
};

const struct attribute_group tty_dev_attr_group = {
	.attrs = tty_dev_attrs,
};

constexpr tty_ops uart_ops = {
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.get_icount = uart_get_icount,
	.proc_fops = &uart_proc_fops,
};

void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
	char address[64];
	switch (port->iotype) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
		break;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32BE:
		snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
		break;
	default:
		strlcpy(address, "*unknown*", sizeof(address));
		break;
	}
	pr_info("%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
		port->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + (int)port->line, address,
		(int)port->irq, (int)(port->uartclk / 16), port->ops->type ? port->ops->type(port) : "unknown");
}

/* Called with the line mutex held. */
void uart_configure_port(struct uart_driver *drv, struct uart_line_state *state, struct uart_port *port)
{
	if (!port->iobase && !port->mapbase && !port->membase)
		return;
	int flags = 0;
	if (port->flags & UPF_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	if (port->flags & UPF_BOOT_AUTOCONF) {
		if (!(port->flags & UPF_FIXED_TYPE)) {
			port->type = PORT_UNKNOWN;
			flags |= UART_CONFIG_TYPE;
		}
		if (port->ops->config_port)
			port->ops->config_port(port, flags);
	}
	if (port->type != PORT_UNKNOWN) {
		unsigned long lflags;
		uart_report_port(drv, port);
		uart_change_pm(state, UART_PM_STATE_ON);
		spin_lock_irqsave(&port->lock, lflags);
		if (port->ops->set_mctrl)
			port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
		spin_unlock_irqrestore(&port->lock, lflags);
		/* A console registered before its port had an address is set up now. */
		if (port->cons && !(port->cons->flags & CON_ENABLED))
			register_console(port->cons);
		if (!uart_console(port))
			uart_change_pm(state, UART_PM_STATE_OFF);
	}
}

bool uart_console_enabled(const struct uart_port *port)
{
	return uart_console(port) && (port->cons->flags & CON_ENABLED);
}

} // namespace

extern "C" {

void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	struct uart_line_state *state = (struct uart_line_state *)tty->driver_data;
	struct uart_port *port = uart_port_of(state);
	if (!port || port->type == PORT_UNKNOWN || port->fifosize == 0)
		return;
	unsigned long char_time = ((port->timeout - 20) / port->fifosize) / 5;
	if (char_time == 0)
		char_time = 1;
	if (timeout && (unsigned long)timeout < char_time)
		char_time = (unsigned long)timeout;
	if (timeout == 0 || (unsigned long)timeout > 2 * port->timeout)
		timeout = (int)(2 * port->timeout);
	unsigned long expire = jiffies + (unsigned long)timeout;
	while (port->ops->tx_empty && !port->ops->tx_empty(port)) {
		schedule_timeout_interruptible((long)char_time);
		if (signal_pending(current))
			break;
		if (time_after(jiffies, expire))
			break;
	}
}

int uart_register_driver(struct uart_driver *drv)
{
	if (drv->state)
		return -EBUSY;
	drv->state = (struct uart_line_state *)kzalloc(sizeof(struct uart_line_state) * (size_t)drv->nr, GFP_KERNEL);
	if (!drv->state)
		return -ENOMEM;
	struct tty_driver *normal = tty_alloc_driver((unsigned int)drv->nr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
	if (IS_ERR(normal)) {
		kfree(drv->state);
		drv->state = nullptr;
		return -ENOMEM;
	}
	drv->tty_driver = normal;
	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = 1;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);

	for (int i = 0; i < drv->nr; i++) {
		struct tty_port *port = &drv->state[i].port;
		tty_port_init(port);
		port->ops = &uart_port_ops;
	}
	if (tty_register_driver(normal) >= 0)
		return 0;
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	put_tty_driver(normal);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
	return -ENOMEM;
}

void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;
	tty_unregister_driver(p);
	put_tty_driver(p);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

struct tty_driver *uart_console_device(struct console *co, int *index)
{
	struct uart_driver *p = (struct uart_driver *)co->data;
	*index = co->index;
	return p->tty_driver;
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	BUG_ON(in_interrupt());
	if (uport->line >= (unsigned int)drv->nr)
		return -EINVAL;
	struct uart_line_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	int ret = 0;

	mutex_lock(&port_mutex);
	mutex_lock(&port->mutex);
	if (state->uart_port) {
		ret = -EINVAL;
		goto out;
	}
	/* The line's attribute groups: the settings files, then the driver's own. */
	if (!uport->tty_groups) {
		int num_groups = uport->attr_group ? 3 : 2;
		const struct attribute_group **groups = static_cast<const struct attribute_group **>(
			kzalloc((size_t)num_groups * sizeof(struct attribute_group *), GFP_KERNEL));
		if (!groups) {
			ret = -ENOMEM;
			goto out;
		}
		groups[0] = &tty_dev_attr_group;
		if (uport->attr_group)
			groups[1] = uport->attr_group;
		uport->tty_groups = groups;
	}
	state->uart_port = uport;
	uport->state = state;
	state->pm_state = UART_PM_STATE_UNDEFINED;
	uport->cons = drv->cons;
	uport->minor = (unsigned int)drv->tty_driver->minor_start + uport->line;
	/* A console already printing through this port keeps its lock. */
	if (!uart_console_enabled(uport))
		spin_lock_init(&uport->lock);
	tty_port_link_device(port, drv->tty_driver, uport->line);
	uart_configure_port(drv, state, uport);
	/*
	 * Until the driver model has device classes the line has no device
	 * node; it is reached through the core (and its console) only.
	 */
	if (tty_class) {
		struct device *tty_dev = tty_port_register_device_attr(port, drv->tty_driver, uport->line, uport->dev,
								       port, uport->tty_groups);
		if (IS_ERR(tty_dev))
			pr_err("Cannot register tty device on line %d\n", (int)uport->line);
	}
	uport->flags &= ~UPF_DEAD;
out:
	mutex_unlock(&port->mutex);
	mutex_unlock(&port_mutex);
	return ret;
}

int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_line_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	int ret = 0;

	BUG_ON(in_interrupt());
	if (state->uart_port != uport)
		pr_alert("Removing wrong port: %p != %p\n", state->uart_port, uport);
	mutex_lock(&port_mutex);
	mutex_lock(&port->mutex);
	if (!state->uart_port) {
		mutex_unlock(&port->mutex);
		ret = -EINVAL;
		goto out;
	}
	uport->flags |= UPF_DEAD;
	mutex_unlock(&port->mutex);

	if (tty_class)
		tty_unregister_device(drv->tty_driver, uport->line);
	{
		struct tty_struct *tty = tty_port_tty_get(port);
		if (tty) {
			tty_vhangup(tty);
			tty_kref_put(tty);
		}
	}
	/* A console that never came up on this port is not on the list. */
	if (uart_console(uport) && (uport->cons->flags & CON_ENABLED))
		unregister_console(uport->cons);
	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	uport->type = PORT_UNKNOWN;
	kfree(uport->tty_groups);
	uport->tty_groups = nullptr;
	state->uart_port = nullptr;
out:
	mutex_unlock(&port_mutex);
	return ret;
}

bool uart_match_port(const struct uart_port *a, const struct uart_port *b)
{
	if (a->iotype != b->iotype)
		return false;
	switch (a->iotype) {
	case UPIO_PORT:
		return a->iobase == b->iobase;
	case UPIO_HUB6:
		return a->iobase == b->iobase && a->hub6 == b->hub6;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		return a->mapbase == b->mapbase;
	}
	return false;
}

unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
				unsigned int min, unsigned int max)
{
	unsigned int altbaud;
	switch (port->flags & UPF_SPD_MASK) {
	case UPF_SPD_HI:
		altbaud = 57600;
		break;
	case UPF_SPD_VHI:
		altbaud = 115200;
		break;
	case UPF_SPD_SHI:
		altbaud = 230400;
		break;
	case UPF_SPD_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}
	for (int try_ = 0; try_ < 2; try_++) {
		unsigned int baud = tty_termios_baud_rate(termios);
		if (try_ == 0 && baud == 38400)
			baud = altbaud;
		bool hung_up = baud == 0;
		if (hung_up)
			baud = 9600;
		if (baud >= min && baud <= max)
			return baud;
		/* Out of range: fall back to the old rate, else to the nearer limit. */
		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	WARN_ON(1);
	return 0;
}

unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	unsigned int bits;
	switch (cflag & CSIZE) {
	case CS5:
		bits = 7;
		break;
	case CS6:
		bits = 8;
		break;
	case CS7:
		bits = 9;
		break;
	default:
		bits = 10;
		break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	bits = bits * port->fifosize;
	port->timeout = (HZ * bits) / baud + HZ / 50;
}

void uart_write_wakeup(struct uart_port *port)
{
	BUG_ON(!port->state);
	tty_port_tty_wakeup(&port->state->port);
}

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
		      unsigned int flag)
{
	struct tty_port *tport = &port->state->port;
	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, (unsigned char)ch, (char)flag) == 0)
			++port->icount.buf_overrun;
	/* An overrun is reported after the character, which is still good. */
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
}

void uart_handle_dcd_change(struct uart_port *uport, unsigned int status)
{
	struct tty_port *port = &uport->state->port;
	struct tty_struct *tty = port->tty;
	struct tty_ldisc *ld = tty ? tty_ldisc_ref(tty) : nullptr;
	if (ld) {
		if (ld->ops->dcd_change)
			ld->ops->dcd_change(tty, status);
		tty_ldisc_deref(ld);
	}
	uport->icount.dcd++;
	if (uport->status & UPSTAT_DCD_ENABLE) {
		if (status)
			wake_up_interruptible(&port->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}

void uart_handle_cts_change(struct uart_port *uport, unsigned int status)
{
	uport->icount.cts++;
	if (uart_softcts_mode(uport)) {
		if (uport->hw_stopped) {
			if (status) {
				uport->hw_stopped = 0;
				if (uport->ops->start_tx)
					uport->ops->start_tx(uport);
				uart_write_wakeup(uport);
			}
		} else if (!status) {
			uport->hw_stopped = 1;
			if (uport->ops->stop_tx)
				uport->ops->stop_tx(uport);
		}
	}
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, (unsigned char)*s);
	}
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	const char *s = options;
	*baud = (int)simple_strtoul(s, nullptr, 10);
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
	static constexpr struct {
		unsigned int rate;
		unsigned int cflag;
	} baud_rates[] = {
		{ 921600, B921600 }, { 460800, B460800 }, { 230400, B230400 }, { 115200, B115200 },
		{ 57600, B57600 },   { 38400, B38400 },   { 19200, B19200 },   { 9600, B9600 },
		{ 4800, B4800 },     { 2400, B2400 },     { 1200, B1200 },     { 0, B38400 },
	};
	/* Lines of the zeroed old record the driver compares against. */
	static struct ktermios dummy;
	struct ktermios termios = {};
	unsigned int i;

	if (!(uart_console(port) && (port->cons->flags & CON_ENABLED)))
		spin_lock_init(&port->lock);

	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	for (i = 0; baud_rates[i].rate; i++)
		if (baud_rates[i].rate <= (unsigned int)baud)
			break;
	termios.c_cflag |= baud_rates[i].cflag;
	termios.c_cflag |= bits == 7 ? CS7 : CS8;
	switch (parity) {
	case 'o':
	case 'O':
		termios.c_cflag |= PARODD;
		[[fallthrough]];
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;
	port->mctrl |= TIOCM_DTR;
	if (port->ops->set_termios)
		port->ops->set_termios(port, &termios, &dummy);
	if (co)
		co->cflag = (int)termios.c_cflag;
	return 0;
}

int uart_parse_earlycon(char *p, unsigned char *iotype, u32 *addr, char **options)
{
	if (strncmp(p, "mmio,", 5) == 0) {
		*iotype = UPIO_MEM;
		p += 5;
	} else if (strncmp(p, "mmio32,", 7) == 0) {
		*iotype = UPIO_MEM32;
		p += 7;
	} else if (strncmp(p, "mmio32be,", 9) == 0) {
		*iotype = UPIO_MEM32BE;
		p += 9;
	} else if (strncmp(p, "io,", 3) == 0) {
		*iotype = UPIO_PORT;
		p += 3;
	} else if (strncmp(p, "0x", 2) == 0) {
		*iotype = UPIO_MEM;
	} else {
		return -EINVAL;
	}
	*addr = (u32)simple_strtoul(p, nullptr, 0);
	p = strchr(p, ',');
	*options = p ? p + 1 : nullptr;
	return 0;
}

struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co)
{
	int idx = co->index;
	if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == nullptr))
		for (idx = 0; idx < nr; idx++)
			if (ports[idx].iobase != 0 || ports[idx].membase != nullptr)
				break;
	co->index = (short)idx;
	return ports + idx;
}

int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_line_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	unsigned long flags;

	mutex_lock(&port->mutex);
	if (!console_suspend_enabled && uart_console(uport))
		goto unlock;
	uport->suspended = 1;
	if (port->flags & ASYNC_INITIALIZED) {
		const struct uart_hw_ops *ops = uport->ops;
		set_bit(ASYNCB_SUSPENDED, &port->flags);
		clear_bit(ASYNCB_INITIALIZED, &port->flags);
		spin_lock_irqsave(&uport->lock, flags);
		if (ops->stop_tx)
			ops->stop_tx(uport);
		if (ops->set_mctrl)
			ops->set_mctrl(uport, 0);
		if (ops->stop_rx)
			ops->stop_rx(uport);
		spin_unlock_irqrestore(&uport->lock, flags);
		int tries;
		for (tries = 3; ops->tx_empty && !ops->tx_empty(uport) && tries; tries--)
			msleep(10);
		if (!tries)
			pr_err("%s%d: Unable to drain transmitter\n", drv->dev_name,
			       drv->tty_driver->name_base + (int)uport->line);
		if (ops->shutdown)
			ops->shutdown(uport);
	}
	if (uart_console(uport))
		console_stop(uport->cons);
	uart_change_pm(state, UART_PM_STATE_OFF);
unlock:
	mutex_unlock(&port->mutex);
	return 0;
}

int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_line_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	unsigned long flags;

	mutex_lock(&port->mutex);
	uport->suspended = 0;
	if (uart_console(uport)) {
		struct ktermios termios = {};
		termios.c_cflag = (tcflag_t)uport->cons->cflag;
		if (port->tty && termios.c_cflag == 0)
			termios = port->tty->termios;
		if (console_suspend_enabled)
			uart_change_pm(state, UART_PM_STATE_ON);
		if (uport->ops->set_termios)
			uport->ops->set_termios(uport, &termios, nullptr);
		if (console_suspend_enabled)
			console_start(uport->cons);
	}
	if (test_bit(ASYNCB_SUSPENDED, &port->flags)) {
		const struct uart_hw_ops *ops = uport->ops;
		uart_change_pm(state, UART_PM_STATE_ON);
		spin_lock_irqsave(&uport->lock, flags);
		if (ops->set_mctrl)
			ops->set_mctrl(uport, 0);
		spin_unlock_irqrestore(&uport->lock, flags);
		if (console_suspend_enabled || !uart_console(uport)) {
			struct tty_struct *tty = port->tty;
			int ret = ops->startup ? ops->startup(uport) : 0;
			if (ret == 0) {
				if (tty)
					uart_change_speed(tty, state, nullptr);
				spin_lock_irqsave(&uport->lock, flags);
				if (ops->set_mctrl)
					ops->set_mctrl(uport, uport->mctrl);
				if (ops->start_tx)
					ops->start_tx(uport);
				spin_unlock_irqrestore(&uport->lock, flags);
				set_bit(ASYNCB_INITIALIZED, &port->flags);
			} else {
				uart_shutdown(tty, state);
			}
		}
		clear_bit(ASYNCB_SUSPENDED, &port->flags);
	}
	mutex_unlock(&port->mutex);
	return 0;
}

} // extern "C"
