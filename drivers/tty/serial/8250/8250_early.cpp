/*
 * The 8250 entry of the early console: polled register access and a
 * write routine that needs neither interrupts nor the driver's records.
 */
#include <vexor/errno.h>
#include <uapi/serial_reg.h>
#include <asm/io.h>
#include "../earlycon.h"

extern "C" {

unsigned int serial8250_early_in(struct uart_port *port, int offset)
{
	switch (port->iotype) {
	case UPIO_MEM:
		return ioread8(port->membase + offset);
	case UPIO_MEM32:
		return ioread32(port->membase + (offset << 2));
	case UPIO_MEM32BE:
		return ioread32be(port->membase + (offset << 2));
	case UPIO_PORT:
		return ioread8(reinterpret_cast<volatile void *>(mips_io_port_base + port->iobase + offset));
	default:
		return 0;
	}
}

void serial8250_early_out(struct uart_port *port, int offset, int value)
{
	switch (port->iotype) {
	case UPIO_MEM:
		iowrite8((u8)value, port->membase + offset);
		break;
	case UPIO_MEM32:
		iowrite32((u32)value, port->membase + (offset << 2));
		break;
	case UPIO_MEM32BE:
		iowrite32be((u32)value, port->membase + (offset << 2));
		break;
	case UPIO_PORT:
		iowrite8((u8)value, reinterpret_cast<volatile void *>(mips_io_port_base + port->iobase + offset));
		break;
	default:
		break;
	}
}

} // extern "C"

namespace {

void serial_putc(struct uart_port *port, int c)
{
	while ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
		;
	serial8250_early_out(port, UART_TX, c);
}

void init_port(struct early_uart_device *device)
{
	struct uart_port *port = &device->port;
	serial8250_early_out(port, UART_LCR, 0x3);
	serial8250_early_out(port, UART_IER, (int)(serial8250_early_in(port, UART_IER) & UART_IER_UUE));
	serial8250_early_out(port, UART_FCR, 0);
	serial8250_early_out(port, UART_MCR, 0x3);
	unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
	unsigned int c = serial8250_early_in(port, UART_LCR) & 0x7f;
	serial8250_early_out(port, UART_LCR, (int)(c | UART_LCR_DLAB));
	serial8250_early_out(port, UART_DLL, (int)(divisor & 0xff));
	serial8250_early_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
	serial8250_early_out(port, UART_LCR, (int)c);
}

} // namespace

extern "C" {

void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
	struct early_uart_device *device = (struct early_uart_device *)console->data;
	struct uart_port *port = &device->port;
	unsigned int ier = serial8250_early_in(port, UART_IER);
	if (ier)
		serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
	uart_console_write(port, s, count, serial_putc);
	while ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
		;
	if (ier)
		serial8250_early_out(port, UART_IER, (int)ier);
}

int early_serial8250_setup(struct early_uart_device *device, const char *)
{
	if (!device->port.membase && !device->port.iobase)
		return -ENODEV;
	if (!device->baud) {
		/* The firmware set the line up: only mask the interrupts. */
		struct uart_port *port = &device->port;
		serial8250_early_out(port, UART_IER, (int)(serial8250_early_in(port, UART_IER) & UART_IER_UUE));
	} else {
		init_port(device);
	}
	device->con->write = early_serial8250_write;
	return 0;
}

} // extern "C"
