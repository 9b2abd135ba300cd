/*
 * The board's three UARTs (platform device "serial8250" id 0, registered
 * by the board set-up) taken over by the driver during start-up, and the
 * "ttyS" console replacing the boot console: the console is the real one,
 * every boot console is gone and each port got its fixed type.
 */
#include <vexor/ktest.h>
#include <vexor/init.h>
#include <vexor/platform_device.h>
#include <vexor/printk.h>
#include <vexor/serial_8250.h>
#include <vexor/string.h>

namespace {

constexpr u32 board_uart_base[3] = { 0x10406800, 0x10406840, 0x10406880 };

} // namespace

KTEST(serial8250, board_ports_take_over_the_console, KTEST_STAGE_LATE)
{
	for (int line = 0; line < 3; line++) {
		struct uart8250_port *up = serial8250_get_port(line);
		KT_EXPECT_EQ(t, up->port.type, (unsigned int)PORT_16550A);
		KT_EXPECT_EQ(t, up->port.mapbase, board_uart_base[line]);
		KT_EXPECT_EQ(t, up->port.fifosize, 16u);
		KT_EXPECT_EQ(t, (unsigned int)up->fcr, 0x81u);
		KT_EXPECT(t, up->port.dev && !strcmp(dev_name(up->port.dev), "serial8250.0"));
	}
	/* The fourth record stays a legacy line without an address. */
	KT_EXPECT_EQ(t, serial8250_get_port(3)->port.type, (unsigned int)PORT_UNKNOWN);

	/* When "console=ttyS0" was given: the real console leads, no boot console is left. */
	if (univ8250_console.flags & CON_ENABLED) {
		KT_EXPECT(t, univ8250_console.flags & CON_CONSDEV);
		KT_EXPECT(t, console_drivers == &univ8250_console);
		for (struct console *c = console_drivers; c; c = c->next)
			KT_EXPECT(t, !(c->flags & CON_BOOT));
	}
	pr_info("serial8250: this line reaches the console after the hand-over\n");
}
