/*
 * Tests only: the board's three UARTs as the board support will describe
 * them (platform device "serial8250" id 0), registered early in the test
 * image so that the driver takes them over during start-up and the
 * "ttyS" console replaces the boot console.  The test checks that hand-
 * over: the console is the real one, every boot console is gone and the
 * port got its fixed type.
 */
#include <vexor/ktest.h>
#include <vexor/init.h>
#include <vexor/platform_device.h>
#include <vexor/printk.h>
#include <vexor/serial_8250.h>

namespace {

/* Registers 4 bytes apart, 32-bit access, fixed 16550A, mapped by the driver. */
constexpr u32 BOARD_UART_FLAGS = UPF_IOREMAP | UPF_FIXED_TYPE | UPF_SKIP_TEST;
constexpr unsigned int BOARD_UARTCLK = 16 * 5062500;

constinit struct serial8250_platform_port board_uarts[] = {
	{ .iobase = 0, .membase = nullptr, .mapbase = 0x10406800, .irq = 62, .irqflags = 0, .uartclk = BOARD_UARTCLK,
	  .private_data = nullptr, .regshift = 2, .iotype = UPIO_MEM32, .hub6 = 0, .flags = BOARD_UART_FLAGS,
	  .type = PORT_16550A, .serial_in = nullptr, .serial_out = nullptr, .set_termios = nullptr,
	  .handle_irq = nullptr, .pm = nullptr, .handle_break = nullptr },
	{ .iobase = 0, .membase = nullptr, .mapbase = 0x10406840, .irq = 63, .irqflags = 0, .uartclk = BOARD_UARTCLK,
	  .private_data = nullptr, .regshift = 2, .iotype = UPIO_MEM32, .hub6 = 0, .flags = BOARD_UART_FLAGS,
	  .type = PORT_16550A, .serial_in = nullptr, .serial_out = nullptr, .set_termios = nullptr,
	  .handle_irq = nullptr, .pm = nullptr, .handle_break = nullptr },
	{ .iobase = 0, .membase = nullptr, .mapbase = 0x10406880, .irq = 64, .irqflags = 0, .uartclk = BOARD_UARTCLK,
	  .private_data = nullptr, .regshift = 2, .iotype = UPIO_MEM32, .hub6 = 0, .flags = BOARD_UART_FLAGS,
	  .type = PORT_16550A, .serial_in = nullptr, .serial_out = nullptr, .set_termios = nullptr,
	  .handle_irq = nullptr, .pm = nullptr, .handle_break = nullptr },
	{},
};

struct platform_device *board_uart_dev;

int __init register_board_uarts()
{
	struct platform_device_info info = {};
	info.name = "serial8250";
	info.id = 0;
	info.data = board_uarts;
	info.size_data = sizeof(board_uarts);
	board_uart_dev = platform_device_register_full(&info);
	if (IS_ERR(board_uart_dev)) {
		int err = PTR_ERR(board_uart_dev);
		board_uart_dev = nullptr;
		return err;
	}
	return 0;
}

} // namespace

arch_initcall(register_board_uarts);

KTEST(serial8250, board_ports_take_over_the_console, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, board_uart_dev != nullptr);
	for (int line = 0; line < 3; line++) {
		struct uart8250_port *up = serial8250_get_port(line);
		KT_EXPECT_EQ(t, up->port.type, (unsigned int)PORT_16550A);
		KT_EXPECT_EQ(t, up->port.mapbase, board_uarts[line].mapbase);
		KT_EXPECT_EQ(t, up->port.fifosize, 16u);
		KT_EXPECT_EQ(t, (unsigned int)up->fcr, 0x81u);
		KT_EXPECT(t, up->port.dev == &board_uart_dev->dev);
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
