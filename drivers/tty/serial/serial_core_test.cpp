/*
 * Tests of the serial core's helpers: rate choice with its fall-backs and
 * clipping, divisor rounding, the drain time-out, console options and
 * their line settings, and the early-console address syntax.
 */
#include <vexor/ktest.h>
#include <vexor/serial_core.h>
#include <vexor/string.h>

namespace {

struct ktermios last_termios;
int set_termios_calls;

void record_termios(struct uart_port *, struct ktermios *nw, struct ktermios *)
{
	last_termios = *nw;
	set_termios_calls++;
}

constexpr uart_hw_ops recording_ops = {
	.set_termios = record_termios,
};

} // namespace

KTEST(serial_core, baud_falls_back_and_clips, KTEST_STAGE_LATE)
{
	static constexpr struct {
		tcflag_t cbaud;
		tcflag_t old_cbaud;                 /* 0: no old record */
		u32 flags;
		unsigned int min, max;
		unsigned int baud;                  /* chosen */
		speed_t rate_after;                 /* what the record says afterwards */
	} cases[] = {
		{ B9600, 0, 0, 2, 115200, 9600, 9600 },
		{ B0, 0, 0, 2, 115200, 9600, 0 },               /* hang-up: 9600, bits kept */
		{ B38400, 0, UPF_SPD_VHI, 2, 115200, 115200, 38400 },  /* speed selector */
		{ B38400, 0, UPF_SPD_WARP, 2, 115200, 115200, 115200 },  /* alternative too fast: max - 1, nearest code */
		{ B230400, B19200, 0, 2, 115200, 19200, 19200 },  /* too fast: the old rate */
		{ B230400, 0, 0, 2, 115200, 115200, 115200 },    /* no old rate: max - 1, nearest code */
		{ B50, 0, 0, 100, 115200, 101, 101 },            /* too slow: min + 1 */
	};
	for (const auto &c : cases) {
		struct uart_port port = {};
		struct ktermios k = {}, old = {};
		port.flags = c.flags;
		k.c_cflag = c.cbaud | CS8 | CREAD;
		old.c_cflag = c.old_cbaud | CS8 | CREAD;
		unsigned int baud = uart_get_baud_rate(&port, &k, c.old_cbaud ? &old : nullptr, c.min, c.max);
		KT_EXPECT_EQ(t, baud, c.baud);
		KT_EXPECT_EQ(t, tty_termios_baud_rate(&k), c.rate_after);
	}
}

KTEST(serial_core, divisor_rounds_to_nearest, KTEST_STAGE_LATE)
{
	static constexpr struct {
		unsigned int uartclk, baud;
		u32 flags;
		unsigned int custom, divisor;
	} cases[] = {
		{ 1843200, 115200, 0, 0, 1 },
		{ 1843200, 9600, 0, 0, 12 },
		{ 81000000, 115200, 0, 0, 44 },     /* 43.95 */
		{ 81000000, 9600, 0, 0, 527 },      /* 527.34 */
		{ 1843200, 7200, 0, 0, 16 },        /* exactly 16 */
		{ 1843200, 6982, 0, 0, 16 },        /* 16.499: down */
		{ 1843200, 6981, 0, 0, 17 },        /* 16.502: up */
		{ 1843200, 38400, UPF_SPD_CUST, 77, 77 },
		{ 1843200, 19200, UPF_SPD_CUST, 77, 6 },  /* custom only replaces 38400 */
	};
	for (const auto &c : cases) {
		struct uart_port port = {};
		port.uartclk = c.uartclk;
		port.flags = c.flags;
		port.custom_divisor = c.custom;
		KT_EXPECT_EQ(t, uart_get_divisor(&port, c.baud), c.divisor);
	}
}

KTEST(serial_core, timeout_covers_a_full_fifo_plus_20, KTEST_STAGE_LATE)
{
	static constexpr struct {
		tcflag_t cflag;
		unsigned int fifosize, baud, timeout;
	} cases[] = {
		{ CS8, 16, 115200, 21 },                /* 1000*10*16/115200 = 1 */
		{ CS8, 16, 9600, 36 },
		{ CS5, 1, 300, 43 },                    /* 7 bits */
		{ CS7 | PARENB, 64, 9600, 86 },         /* 10 bits */
		{ CS8 | CSTOPB | PARENB, 16, 1200, 180 },  /* 12 bits */
	};
	for (const auto &c : cases) {
		struct uart_port port = {};
		port.fifosize = c.fifosize;
		uart_update_timeout(&port, c.cflag, c.baud);
		KT_EXPECT_EQ(t, port.timeout, c.timeout);
	}
}

KTEST(serial_core, console_options_give_line_settings, KTEST_STAGE_LATE)
{
	static const struct {
		const char *options;
		tcflag_t cflag;
	} cases[] = {
		{ "115200n8", B115200 | CS8 },
		{ "115200", B115200 | CS8 },            /* only a rate: n, 8, no flow */
		{ "", B38400 | CS8 },                   /* rate 0: the table's last row */
		{ "9600e7r", B9600 | CS7 | PARENB | CRTSCTS },
		{ "57600o8", B57600 | CS8 | PARENB | PARODD },
		{ "100000n8", B57600 | CS8 },           /* the first row not above it */
		{ "1000000", B921600 | CS8 },
		{ "300n8", B38400 | CS8 },              /* below every row */
	};
	for (const auto &c : cases) {
		struct uart_port port = {};
		struct console con = {};
		int baud = 9600, parity = 'n', bits = 8, flow = 'n';
		port.ops = &recording_ops;
		uart_parse_options(c.options, &baud, &parity, &bits, &flow);
		set_termios_calls = 0;
		KT_EXPECT_EQ(t, uart_set_options(&port, &con, baud, parity, bits, flow), 0);
		KT_EXPECT_EQ(t, set_termios_calls, 1);
		KT_EXPECT_EQ(t, last_termios.c_cflag, c.cflag | CREAD | HUPCL | CLOCAL);
		KT_EXPECT_EQ(t, (tcflag_t)con.cflag, last_termios.c_cflag);
		KT_EXPECT(t, port.mctrl & TIOCM_DTR);
	}
}

KTEST(serial_core, earlycon_address_syntax, KTEST_STAGE_LATE)
{
	static const struct {
		const char *text;
		int ret;
		unsigned char iotype;
		u32 addr;
		const char *rest;                   /* null: none */
	} cases[] = {
		{ "mmio32,0x10406800,115200n8", 0, UPIO_MEM32, 0x10406800, "115200n8" },
		{ "mmio,0x1f000900", 0, UPIO_MEM, 0x1f000900, nullptr },
		{ "mmio32be,4096,9600", 0, UPIO_MEM32BE, 4096, "9600" },
		{ "io,0x3f8", 0, UPIO_PORT, 0x3f8, nullptr },
		{ "io,01770,38400", 0, UPIO_PORT, 01770, "38400" },   /* octal */
		{ "0xb80003f8,115200", 0, UPIO_MEM, 0xb80003f8, "115200" },
		{ "pci,0x3f8", -EINVAL, 0, 0, nullptr },
	};
	for (const auto &c : cases) {
		char buf[64];
		unsigned char iotype = 0xee;
		u32 addr = 0;
		char *rest = buf;
		strlcpy(buf, c.text, sizeof(buf));
		KT_EXPECT_EQ(t, uart_parse_earlycon(buf, &iotype, &addr, &rest), c.ret);
		if (c.ret)
			continue;
		KT_EXPECT_EQ(t, iotype, c.iotype);
		KT_EXPECT_EQ(t, addr, c.addr);
		if (c.rest)
			KT_EXPECT(t, rest && strcmp(rest, c.rest) == 0);
		else
			KT_EXPECT(t, rest == nullptr);
	}
}
