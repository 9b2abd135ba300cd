/*
 * The 8250 driver's frame: the table of four port records that become
 * ttyS0 to ttyS3, the chains of ports sharing an interrupt line, the
 * polling and THRE backup timers, port registration, the "ttyS" console
 * and the platform driver "serial8250" through which boards hand over
 * their UARTs.  Port operations are in 8250_port.cpp.
 */
#define MODULE_PARAM_PREFIX "8250."

#include <vexor/serial_8250.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/interrupt.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/moduleparam.h>
#include <vexor/mutex.h>
#include <vexor/platform_device.h>
#include <vexor/printk.h>
#include <vexor/ratelimit.h>
#include <vexor/slab.h>
#include <vexor/string.h>

extern "C" {
unsigned int nr_uarts = UART_NR;
unsigned int share_irqs;
unsigned int skip_txen_test;
}

module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);

namespace {

constexpr int PASS_LIMIT = 512;

using irq_info = struct uart8250_irq_chain;

constexpr unsigned int NR_IRQ_HASH = 32;
struct hlist_head irq_lists[NR_IRQ_HASH];
DEFINE_MUTEX(hash_mutex);
DEFINE_MUTEX(serial_mutex);
DEFINE_RATELIMIT_STATE(too_much_work_rs, 5 * HZ, 10);

struct uart8250_port serial8250_ports[UART_NR];
struct platform_device *serial8250_isa_devs;
bool ports_initialised;

irqreturn_t serial8250_irq(int irq, void *dev_id)
{
	return serial8250_interrupt(irq, dev_id) ? IRQ_CLAIMED : IRQ_UNHANDLED;
}

void serial_do_unlink(irq_info *i, struct uart8250_port *up)
{
	spin_lock_irq(&i->lock);
	if (!list_empty(i->head)) {
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		i->head = nullptr;
	}
	spin_unlock_irq(&i->lock);
	if (!i->head) {
		hlist_del(&i->node);
		kfree(i);
	}
}

int serial_link_irq_chain(struct uart8250_port *up)
{
	struct hlist_head *h = &irq_lists[up->port.irq % NR_IRQ_HASH];
	irq_info *i = nullptr;
	unsigned long irq_flags = (up->port.flags & UPF_SHARE_IRQ) ? IRQ_REQ_SHARED : 0;
	int ret;

	mutex_lock(&hash_mutex);
	for (struct hlist_node *n = h->first; n; n = n->next) {
		irq_info *c = hlist_entry(n, irq_info, node);
		if (c->irq == (int)up->port.irq) {
			i = c;
			break;
		}
	}
	if (!i) {
		i = (irq_info *)kzalloc(sizeof(*i), GFP_KERNEL);
		if (!i) {
			mutex_unlock(&hash_mutex);
			return -ENOMEM;
		}
		spin_lock_init(&i->lock);
		i->irq = (int)up->port.irq;
		hlist_add_head(&i->node, h);
	}
	mutex_unlock(&hash_mutex);

	spin_lock_irq(&i->lock);
	if (i->head) {
		list_add(&up->list, i->head);
		spin_unlock_irq(&i->lock);
		ret = 0;
	} else {
		INIT_LIST_HEAD(&up->list);
		i->head = &up->list;
		spin_unlock_irq(&i->lock);
		irq_flags |= up->port.irqflags;
		ret = request_irq(up->port.irq, serial8250_irq, irq_flags, "serial", i);
		if (ret < 0) {
			mutex_lock(&hash_mutex);
			serial_do_unlink(i, up);
			mutex_unlock(&hash_mutex);
		}
	}
	return ret;
}

void serial_unlink_irq_chain(struct uart8250_port *up)
{
	struct hlist_head *h = &irq_lists[up->port.irq % NR_IRQ_HASH];
	irq_info *i = nullptr;

	mutex_lock(&hash_mutex);
	for (struct hlist_node *n = h->first; n; n = n->next) {
		irq_info *c = hlist_entry(n, irq_info, node);
		if (c->irq == (int)up->port.irq) {
			i = c;
			break;
		}
	}
	BUG_ON(!i);
	if (list_empty(i->head))
		free_irq(up->port.irq, i);
	serial_do_unlink(i, up);
	mutex_unlock(&hash_mutex);
}

unsigned long uart_poll_timeout(struct uart_port *port)
{
	unsigned long timeout = port->timeout;
	return timeout > 6 ? (timeout / 2 - 2) : 1;
}

void serial8250_timeout(unsigned long data)
{
	struct uart8250_port *up = (struct uart8250_port *)data;
	up->port.handle_irq(&up->port);
	mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

/*
 * Some chips do not raise THRE again when it is re-enabled: when the chip
 * shows an empty holding register with data queued and no interrupt
 * pending, act as if it had interrupted.
 */
} // namespace

extern "C" void serial8250_backup_timeout(unsigned long data)
{
	struct uart8250_port *up = (struct uart8250_port *)data;
	unsigned long flags;
	unsigned int ier = 0;

	spin_lock_irqsave(&up->port.lock, flags);
	if (up->port.irq) {
		ier = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
	}
	unsigned int iir = serial_in(up, UART_IIR);
	unsigned int lsr = serial_in(up, UART_LSR);
	up->lsr_saved_flags |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
	struct uart_line_state *state = up->port.state;
	if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
	    ((state && !uart_circ_empty(state)) || up->port.x_char) && (lsr & UART_LSR_THRE)) {
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= 0x02; /* transmit holding empty */
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_tx_chars(up);
	if (up->port.irq)
		serial_out(up, UART_IER, (int)ier);
	spin_unlock_irqrestore(&up->port.lock, flags);
	mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port) + HZ / 5);
}

namespace {

int univ8250_setup_irq(struct uart8250_port *up)
{
	struct uart_port *port = &up->port;
	if (up->quirks & UART_BUG_THRE) {
		up->timer.function = serial8250_backup_timeout;
		up->timer.data = (unsigned long)up;
		mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + HZ / 5);
	}
	if (!port->irq) {
		up->timer.data = (unsigned long)up;
		mod_timer(&up->timer, jiffies + uart_poll_timeout(port));
		return 0;
	}
	return serial_link_irq_chain(up);
}

void univ8250_release_irq(struct uart8250_port *up)
{
	struct uart_port *port = &up->port;
	del_timer_sync(&up->timer);
	up->timer.function = serial8250_timeout;
	if (port->irq)
		serial_unlink_irq_chain(up);
}

constexpr uart_8250_ops univ8250_driver_ops = {
	.setup_irq = univ8250_setup_irq,
	.release_irq = univ8250_release_irq,
};

void serial8250_init_ports()
{
	if (ports_initialised)
		return;
	ports_initialised = true;
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;
		port->line = i;
		serial8250_init_port(up);
		init_timer_key(&up->timer, 0, "serial8250.timer", nullptr);
		up->timer.function = serial8250_timeout;
		up->timer.data = (unsigned long)up;
		up->ops = &univ8250_driver_ops;
		up->mcr_mask = 0xff;
		up->mcr_force = 0;
	}
}

void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
	serial8250_console_write(&serial8250_ports[co->index], s, count);
}

int univ8250_console_setup(struct console *co, char *options)
{
	if ((unsigned int)co->index >= nr_uarts)
		co->index = 0;
	struct uart_port *port = &serial8250_ports[co->index].port;
	port->cons = co;
	return serial8250_console_setup(port, options, false);
}

int univ8250_console_match(struct console *co, char *name, int, char *options)
{
	unsigned char iotype;
	u32 addr;
	if (strncmp(name, "uart", 4) != 0)
		return -ENODEV;
	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -ENODEV;
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_port *port = &serial8250_ports[i].port;
		if (port->iotype != iotype)
			continue;
		if ((iotype == UPIO_MEM || iotype == UPIO_MEM32) && port->mapbase != addr)
			continue;
		if (iotype == UPIO_PORT && port->iobase != addr)
			continue;
		co->index = (short)i;
		port->cons = co;
		return serial8250_console_setup(port, options, true);
	}
	return -ENODEV;
}

struct uart8250_port *serial8250_find_match_or_unused(struct uart_port *port)
{
	unsigned int i;
	for (i = 0; i < nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];
	i = port->line;
	if (i < nr_uarts && serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
		return &serial8250_ports[i];
	for (i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
			return &serial8250_ports[i];
	for (i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];
	return nullptr;
}

int serial8250_probe(struct platform_device *dev)
{
	const struct serial8250_platform_port *p =
		(const struct serial8250_platform_port *)dev->dev.platform_data;
	struct uart8250_port uart;
	int irqflag = share_irqs ? (int)IRQF_SHARED_SERIAL : 0;

	for (int i = 0; p && p->flags != 0; p++, i++) {
		memset(&uart, 0, sizeof(uart));
		uart.port.iobase = p->iobase;
		uart.port.membase = (unsigned char *)p->membase;
		uart.port.irq = p->irq;
		uart.port.irqflags = p->irqflags | (unsigned long)irqflag;
		uart.port.uartclk = p->uartclk;
		uart.port.regshift = p->regshift;
		uart.port.iotype = p->iotype;
		uart.port.flags = p->flags;
		uart.port.mapbase = p->mapbase;
		uart.port.hub6 = p->hub6;
		uart.port.private_data = p->private_data;
		uart.port.type = p->type;
		uart.port.serial_in = p->serial_in;
		uart.port.serial_out = p->serial_out;
		uart.port.handle_irq = p->handle_irq;
		uart.port.handle_break = p->handle_break;
		uart.port.set_termios = p->set_termios;
		uart.port.pm = p->pm;
		uart.port.dev = &dev->dev;
		int ret = serial8250_register_8250_port(&uart);
		if (ret < 0)
			pr_err("unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i, p->iobase,
			       (unsigned long long)p->mapbase, (int)p->irq, ret);
	}
	return 0;
}

int serial8250_remove(struct platform_device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.dev == &dev->dev)
			serial8250_unregister_port((int)i);
	return 0;
}

int serial8250_suspend(struct platform_device *dev, u32)
{
	for (unsigned int i = 0; i < UART_NR; i++) {
		struct uart8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			(void)uart_suspend_port(&serial8250_reg, &up->port);
	}
	return 0;
}

int serial8250_resume(struct platform_device *dev)
{
	for (unsigned int i = 0; i < UART_NR; i++) {
		struct uart8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port((int)i);
	}
	return 0;
}

struct platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.shutdown = nullptr,
	.suspend = serial8250_suspend,
	.resume = serial8250_resume,
	.driver = { .name = "serial8250" },
	.id_table = nullptr,
	.prevent_deferred_probe = false,
};

void serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart8250_port *up = &serial8250_ports[i];
		if (up->port.dev)
			continue;
		up->port.dev = dev;
		if (skip_txen_test)
			up->port.flags |= UPF_NO_TXEN_TEST;
		if (uart_add_one_port(drv, &up->port))
			pr_err("serial8250: line %u not added\n", i);
	}
}

int univ8250_console_init()
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_init_ports();
	register_console(&univ8250_console);
	return 0;
}

int serial8250_init()
{
	int ret;
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_init_ports();
	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts, share_irqs ? "en" : "dis");
	serial8250_reg.nr = UART_NR;
	ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;
	serial8250_isa_devs = platform_device_alloc("serial8250", PLATFORM_DEVID_NONE);
	if (!serial8250_isa_devs) {
		ret = -ENOMEM;
		goto unreg_uart_drv;
	}
	ret = platform_device_add(serial8250_isa_devs);
	if (ret)
		goto put_dev;
	serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);
	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret == 0)
		return 0;
	platform_device_del(serial8250_isa_devs);
put_dev:
	platform_device_put(serial8250_isa_devs);
	serial8250_isa_devs = nullptr;
unreg_uart_drv:
	uart_unregister_driver(&serial8250_reg);
	return ret;
}

} // namespace

extern "C" {

struct uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = &univ8250_console,
	.state = nullptr,
	.tty_driver = nullptr,
};

struct console univ8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.read = nullptr,
	.device = uart_console_device,
	.unblank = nullptr,
	.setup = univ8250_console_setup,
	.match = univ8250_console_match,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
	.cflag = 0,
	.data = &serial8250_reg,
	.next = nullptr,
};

/*
 * The shared-interrupt chain: each port's handler in turn until a whole
 * round finds nothing to do, bounded so that a stuck chip cannot hold
 * the CPU.
 */
int serial8250_interrupt(int irq, void *dev_id)
{
	irq_info *i = (irq_info *)dev_id;
	struct list_head *l, *end = nullptr;
	int pass_counter = 0, handled = 0;

	spin_lock(&i->lock);
	l = i->head;
	do {
		struct uart8250_port *up = list_entry(l, struct uart8250_port, list);
		if (up->port.handle_irq(&up->port)) {
			handled = 1;
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}
		l = l->next;
		if (l == i->head && pass_counter++ > PASS_LIMIT) {
			if (__ratelimit(&too_much_work_rs))
				pr_err("serial8250: too much work for irq%d\n", irq);
			break;
		}
	} while (l != end);
	spin_unlock(&i->lock);
	return handled;
}

struct uart8250_port *serial8250_get_port(int line)
{
	return &serial8250_ports[line];
}

int early_serial_setup(struct uart_port *port)
{
	if (port->line >= UART_NR || nr_uarts == 0)
		return -ENODEV;
	serial8250_init_ports();
	struct uart8250_port *up = &serial8250_ports[port->line];
	struct uart_port *p = &up->port;
	p->iobase = port->iobase;
	p->membase = port->membase;
	p->irq = port->irq;
	p->irqflags = port->irqflags;
	p->uartclk = port->uartclk;
	p->fifosize = port->fifosize;
	p->regshift = port->regshift;
	p->iotype = port->iotype;
	p->flags = port->flags;
	p->mapbase = port->mapbase;
	p->mapsize = port->mapsize;
	p->private_data = port->private_data;
	p->type = port->type;
	p->line = port->line;
	serial8250_set_defaults(up);
	if (port->serial_in)
		p->serial_in = port->serial_in;
	if (port->serial_out)
		p->serial_out = port->serial_out;
	if (port->handle_irq)
		p->handle_irq = port->handle_irq;
	return 0;
}

int serial8250_register_8250_port(struct uart8250_port *up)
{
	struct uart8250_port *uart;
	int ret = -ENOSPC;

	if (up->port.uartclk == 0)
		return -EINVAL;
	serial8250_init_ports();
	mutex_lock(&serial_mutex);
	uart = serial8250_find_match_or_unused(&up->port);
	if (uart && uart->port.type != PORT_8250_CIR) {
		if (uart->port.dev)
			(void)uart_remove_one_port(&serial8250_reg, &uart->port);
		uart->port.iobase = up->port.iobase;
		uart->port.membase = up->port.membase;
		uart->port.irq = up->port.irq;
		uart->port.irqflags = up->port.irqflags;
		uart->port.uartclk = up->port.uartclk;
		uart->port.fifosize = up->port.fifosize;
		uart->port.regshift = up->port.regshift;
		uart->port.iotype = up->port.iotype;
		uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
		uart->quirks = up->quirks;
		uart->port.mapbase = up->port.mapbase;
		uart->port.mapsize = up->port.mapsize;
		uart->port.private_data = up->port.private_data;
		uart->tx_loadsz = up->tx_loadsz;
		uart->capabilities = up->capabilities;
		uart->port.throttle = up->port.throttle;
		uart->port.unthrottle = up->port.unthrottle;
		uart->port.rs485_config = up->port.rs485_config;
		uart->port.rs485 = up->port.rs485;
		uart->dma = up->dma;
		if (uart->port.fifosize && !uart->tx_loadsz)
			uart->tx_loadsz = uart->port.fifosize;
		if (up->port.dev)
			uart->port.dev = up->port.dev;
		if (skip_txen_test)
			uart->port.flags |= UPF_NO_TXEN_TEST;
		if (up->port.flags & UPF_FIXED_TYPE)
			uart->port.type = up->port.type;
		serial8250_set_defaults(uart);
		if (up->port.serial_in)
			uart->port.serial_in = up->port.serial_in;
		if (up->port.serial_out)
			uart->port.serial_out = up->port.serial_out;
		if (up->port.handle_irq)
			uart->port.handle_irq = up->port.handle_irq;
		if (up->port.set_termios)
			uart->port.set_termios = up->port.set_termios;
		if (up->port.set_mctrl)
			uart->port.set_mctrl = up->port.set_mctrl;
		if (up->port.startup)
			uart->port.startup = up->port.startup;
		if (up->port.shutdown)
			uart->port.shutdown = up->port.shutdown;
		if (up->port.pm)
			uart->port.pm = up->port.pm;
		if (up->port.handle_break)
			uart->port.handle_break = up->port.handle_break;
		if (up->dl_read)
			uart->dl_read = up->dl_read;
		if (up->dl_write)
			uart->dl_write = up->dl_write;
		ret = uart_add_one_port(&serial8250_reg, &uart->port);
		if (ret == 0)
			ret = (int)uart->port.line;
	}
	mutex_unlock(&serial_mutex);
	return ret;
}

void serial8250_unregister_port(int line)
{
	struct uart8250_port *uart = &serial8250_ports[line];
	mutex_lock(&serial_mutex);
	(void)uart_remove_one_port(&serial8250_reg, &uart->port);
	if (serial8250_isa_devs) {
		uart->port.flags &= ~UPF_BOOT_AUTOCONF;
		if (skip_txen_test)
			uart->port.flags |= UPF_NO_TXEN_TEST;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		uart->capabilities = 0;
		if (uart_add_one_port(&serial8250_reg, &uart->port))
			pr_err("serial8250: line %d not re-added\n", line);
	} else {
		uart->port.dev = nullptr;
	}
	mutex_unlock(&serial_mutex);
}

void serial8250_suspend_port(int line)
{
	struct uart8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;
	if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
		unsigned char canary = 0xa5;
		serial_out(up, UART_SCR, canary);
		if (serial_in(up, UART_SCR) == canary)
			up->canary = canary;
	}
	(void)uart_suspend_port(&serial8250_reg, port);
}

void serial8250_resume_port(int line)
{
	struct uart8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;
	up->canary = 0;
	if (up->capabilities & UART_NATSEMI) {
		serial_out(up, UART_LCR, 0xE0);
		unsigned int tmp = serial_in(up, 0x04);
		if ((tmp & 0x30) != 0x10)
			serial_out(up, 0x04, (int)((tmp & 0x4f) | 0x10));
		serial_out(up, UART_LCR, 0);
		port->uartclk = 921600 * 16;
	}
	(void)uart_resume_port(&serial8250_reg, port);
}

} // extern "C"

/* No console start-up table yet: the earliest initcall level stands in for it. */
console_initcall(univ8250_console_init);
device_initcall(serial8250_init);
