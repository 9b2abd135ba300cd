/*
 * The "earlycon" boot option: kernel messages on a UART before the serial
 * drivers and the driver model exist.  The option names an entry of a
 * small table and the UART's address, access width and line settings;
 * the console registered is a boot console, retired when a real console
 * arrives.  Relies on the console layer and the uncached mappings.
 */
#include <vexor/serial_core.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <asm/ioremap.h>
#include "earlycon.h"

extern "C" {

struct early_uart_device early_console_dev;

struct console early_con = {
	.name = "uart",
	.write = nullptr,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.match = nullptr,
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

const struct earlycon_match_entry earlycon_table[] = {
	{ "uart", early_serial8250_setup },
	{ "uart8250", early_serial8250_setup },
	{ "", nullptr },
};

void *earlycon_map(unsigned long paddr, size_t size)
{
	void *base = ioremap_nocache(paddr, size);
	if (!base)
		pr_err("earlycon: %s: Couldn't map 0x%llx\n", "earlycon_map", (unsigned long long)paddr);
	return base;
}

} // extern "C"

namespace {

int parse_options(struct early_uart_device *device, char *options)
{
	struct uart_port *port = &device->port;
	u32 addr;

	if (uart_parse_earlycon(options, &port->iotype, &addr, &options))
		return -EINVAL;
	switch (port->iotype) {
	case UPIO_MEM32:
	case UPIO_MEM32BE:
		port->regshift = 2;
		[[fallthrough]];
	case UPIO_MEM:
		port->mapbase = addr;
		break;
	case UPIO_PORT:
		port->iobase = addr;
		break;
	default:
		return -EINVAL;
	}
	if (options) {
		device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		size_t length = strcspn(options, " ");
		if (length > sizeof(device->options) - 1)
			length = sizeof(device->options) - 1;
		memcpy(device->options, options, length);
		device->options[length] = 0;
	}
	if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM32 || port->iotype == UPIO_MEM32BE)
		pr_info("earlycon: Early serial console at MMIO%s 0x%llx (options '%s')\n",
			port->iotype == UPIO_MEM ? "" : port->iotype == UPIO_MEM32 ? "32" : "32be",
			(unsigned long long)port->mapbase, device->options);
	else
		pr_info("earlycon: Early serial console at I/O port 0x%lx (options '%s')\n", port->iobase,
			device->options);
	return 0;
}

int register_earlycon(char *buf, const struct earlycon_match_entry *match)
{
	struct uart_port *port = &early_console_dev.port;
	if (buf && !parse_options(&early_console_dev, buf))
		buf = nullptr;
	port->uartclk = 1843200;
	if (port->mapbase)
		port->membase = (unsigned char *)earlycon_map(port->mapbase, 64);
	early_console_dev.con = &early_con;
	early_con.data = &early_console_dev;
	int err = match->setup(&early_console_dev, buf);
	if (err < 0)
		return err;
	if (!early_console_dev.con->write)
		return -ENODEV;
	/*
	 * Asked for by name, it prints whatever "console=" chose: the choice
	 * names the real console, which retires this one when it arrives.
	 */
	early_console_dev.con->flags |= CON_ENABLED;
	register_console(early_console_dev.con);
	return 0;
}

} // namespace

extern "C" {

int setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return -EINVAL;
	if (early_con.flags & CON_ENABLED)
		return -EALREADY;
	for (const struct earlycon_match_entry *match = earlycon_table; match->name[0]; match++) {
		size_t len = strlen(match->name);
		if (strncmp(buf, match->name, len))
			continue;
		if (buf[len]) {
			if (buf[len] != ',')
				continue;
			buf += len + 1;
		} else {
			buf = nullptr;
		}
		return register_earlycon(buf, match);
	}
	return -ENOENT;
}

int of_setup_earlycon(unsigned long addr, int (*setup)(struct early_uart_device *, const char *))
{
	struct uart_port *port = &early_console_dev.port;
	port->iotype = UPIO_MEM;
	port->mapbase = (u32)addr;
	port->uartclk = 1843200;
	port->membase = (unsigned char *)earlycon_map(addr, 4096);
	early_console_dev.con = &early_con;
	early_con.data = &early_console_dev;
	int err = setup(&early_console_dev, nullptr);
	if (err < 0)
		return err;
	if (!early_console_dev.con->write)
		return -ENODEV;
	register_console(early_console_dev.con);
	return 0;
}

int param_setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return 0;
	int err = setup_earlycon(buf);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}

} // extern "C"

early_param("earlycon", param_setup_earlycon);
