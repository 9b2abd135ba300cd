/* The early serial console's device, its driver table and the 8250 entry. */
#pragma once

#include <vexor/serial_core.h>

struct early_uart_device {
	struct console *con;
	struct uart_port port;
	char options[16];
	unsigned int baud;
};

struct earlycon_match_entry {
	char name[16];
	int (*setup)(struct early_uart_device *, const char *options);
};

extern "C" {
extern struct early_uart_device early_console_dev;
extern struct console early_con;
extern const struct earlycon_match_entry earlycon_table[];
int setup_earlycon(char *buf);
int param_setup_earlycon(char *buf);
int of_setup_earlycon(unsigned long addr, int (*setup)(struct early_uart_device *, const char *));
void *earlycon_map(unsigned long paddr, size_t size);
int early_serial8250_setup(struct early_uart_device *device, const char *options);
void early_serial8250_write(struct console *console, const char *s, unsigned int count);
unsigned int serial8250_early_in(struct uart_port *port, int offset);
void serial8250_early_out(struct uart_port *port, int offset, int value);
}
