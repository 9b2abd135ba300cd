/*
 * Tests of the serial core's terminal side over the software UART: the
 * transmit ring's 4095-byte limit, the hangup when carrier goes while it
 * is watched, and the serial-settings requests with and without the
 * administration capability.
 */
#include <vexor/ktest.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/gfp.h>
#include <vexor/serial_8250.h>
#include <asm/ktest_user_window.h>

#include "../tty_test.h"
#include "8250/uart_model.h"

using namespace uart_model;

namespace {

/* A model port on a line state of its own, not on any driver line. */
struct line {
	model m;
	struct uart8250_port up;
	struct uart_line_state state;

	void init(chip kind)
	{
		memset(&m, 0, sizeof(m));
		m.kind = kind;
		m.fifo_depth = 16;
		attach(&up, &m);
		memset(&state, 0, sizeof(state));
		tty_port_init(&state.port);
		state.uart_port = &up.port;
		up.port.state = &state;
		up.port.type = PORT_16550A;
		up.port.fifosize = 16;
		up.tx_loadsz = 16;
		up.capabilities = UART_CAP_FIFO;
		up.fcr = 0x81;
	}
	void fini()
	{
		if (state.xmit_buf)
			free_page((unsigned long)state.xmit_buf);
		state.xmit_buf = nullptr;
		tty_port_destroy(&state.port);
	}
};

const struct tty_ops *uart_tty_ops() { return serial8250_reg.tty_driver->ops; }

class without_sys_admin {
public:
	without_sys_admin()
	{
		struct cred *c = prepare_creds();
		BUG_ON(!c);
		cap_lower(&c->cap_effective, CAP_SYS_ADMIN);
		new_ = c;
		old_ = override_creds(c);
	}
	~without_sys_admin()
	{
		revert_creds(old_);
		put_cred(new_);
	}

private:
	const struct cred *new_;
	const struct cred *old_;
};

alignas(4096) unsigned char user_buf[4096];

} // namespace

KTEST(serial_core, write_keeps_at_most_4095_bytes_pending, KTEST_STAGE_LATE)
{
	static line l;
	static struct tty_struct tty;
	static unsigned char data[5000];
	l.init(chip::i16550a);
	memset(&tty, 0, sizeof(tty));
	tty.driver_data = &l.state;
	l.state.xmit_buf = (unsigned char *)get_zeroed_page(GFP_KERNEL);
	KT_ASSERT(t, l.state.xmit_buf);
	for (unsigned int i = 0; i < sizeof(data); i++)
		data[i] = (unsigned char)i;
	tty.stopped = 1;                        /* nothing drains the ring meanwhile */
	l.state.head = l.state.tail = 4000;     /* empty, near the end: the writes wrap */

	static constexpr struct {
		int count, written, pending, room;
	} steps[] = {
		{ 1000, 1000, 1000, 3095 },
		{ 5000, 3095, 4095, 0 },
		{ 1, 0, 4095, 0 },
	};
	for (const auto &s : steps) {
		KT_EXPECT_EQ(t, uart_tty_ops()->write(&tty, data, s.count), s.written);
		KT_EXPECT_EQ(t, uart_tty_ops()->chars_in_buffer(&tty), s.pending);
		KT_EXPECT_EQ(t, uart_tty_ops()->write_room(&tty), s.room);
	}
	KT_EXPECT_EQ(t, uart_tty_ops()->put_char(&tty, 'x'), 0);
	/* The first write wrapped: its bytes go on in order at the ring's start. */
	KT_EXPECT_EQ(t, l.state.xmit_buf[4095], (unsigned char)95);
	KT_EXPECT_EQ(t, l.state.xmit_buf[0], (unsigned char)96);
	uart_tty_ops()->flush_buffer(&tty);
	KT_EXPECT_EQ(t, uart_tty_ops()->chars_in_buffer(&tty), 0);
	l.fini();
}

KTEST(serial_core, carrier_loss_hangs_up_only_when_watched, KTEST_STAGE_LATE)
{
	static constexpr struct {
		bool watched;                       /* CLOCAL clear */
		unsigned int status;                /* DCD after the change */
		bool hung_up;
	} cases[] = {
		{ true, 0, true },
		{ true, UART_MSR_DCD, false },
		{ false, 0, false },
	};
	for (const auto &c : cases) {
		tty_test::fixture f(t);
		KT_ASSERT(t, f.ok());
		static line l;
		l.init(chip::i16550a);
		struct tty_struct *tty = f.make_tty(0, &l.state.port);
		KT_ASSERT(t, tty);
		tty_port_tty_set(&l.state.port, tty);
		l.up.port.status = c.watched ? UPSTAT_DCD_ENABLE : 0;
		unsigned long flags;
		spin_lock_irqsave(&l.up.port.lock, flags);
		uart_handle_dcd_change(&l.up.port, c.status);
		spin_unlock_irqrestore(&l.up.port.lock, flags);
		flush_scheduled_work();
		KT_EXPECT_EQ(t, test_bit(TTY_HUPPED, &tty->flags), c.hung_up);
		KT_EXPECT_EQ(t, l.up.port.icount.dcd, 1u);
		tty_port_tty_set(&l.state.port, nullptr);
		f.release_tty(tty);
		l.fini();
	}
}

KTEST(serial_core, serial_settings_requests_check_privilege, KTEST_STAGE_LATE)
{
	tty_test::fixture f(t);
	KT_ASSERT(t, f.ok());
	static line l;
	l.init(chip::i16550a);
	l.up.port.line = 1;
	l.up.port.irq = 5;
	l.up.port.mapbase = 0x10406840;
	l.up.port.iotype = UPIO_MEM32;
	l.up.port.regshift = 2;
	l.up.port.uartclk = 1843200;
	struct tty_struct *tty = f.make_tty(0, &l.state.port);
	KT_ASSERT(t, tty);
	tty->driver_data = &l.state;
	/* An open line: changes of speed reprogram it, nothing starts it. */
	set_bit(ASYNCB_INITIALIZED, &l.state.port.flags);
	ktest_user_window window(user_buf, sizeof(user_buf));
	unsigned long arg = ktest_user_window::user_addr(user_buf);

	struct serial_struct ss;
	KT_EXPECT_EQ(t, uart_tty_ops()->ioctl(tty, TIOCGSERIAL, arg), 0);
	memcpy(&ss, user_buf, sizeof(ss));
	KT_EXPECT_EQ(t, ss.type, PORT_16550A);
	KT_EXPECT_EQ(t, ss.line, 1);
	KT_EXPECT_EQ(t, ss.irq, 5);
	KT_EXPECT_EQ(t, ss.baud_base, 115200);
	KT_EXPECT_EQ(t, ss.xmit_fifo_size, 16);
	KT_EXPECT_EQ(t, ss.io_type, (char)UPIO_MEM32);
	KT_EXPECT_EQ(t, ss.iomem_base, 0x10406840u);
	KT_EXPECT_EQ(t, ss.iomem_reg_shift, 2);
	KT_EXPECT_EQ(t, ss.closing_wait2, 0);
	const struct serial_struct base = ss;

	enum field { none, flags_user, flags_admin, close_delay, irq, baud_base, fifo };
	static constexpr struct {
		bool admin;
		field what;
		int value;
		int ret;
	} cases[] = {
		{ false, flags_user, UPF_SPD_VHI, 0 },      /* speed selector and divisor: allowed */
		{ false, flags_admin, UPF_SKIP_TEST, -EPERM },
		{ false, close_delay, 100, -EPERM },
		{ false, irq, 6, -EPERM },
		{ false, baud_base, 230400, -EPERM },
		{ false, fifo, 64, -EPERM },
		{ false, fifo, 0, 0 },                      /* 0: keep the FIFO size */
		{ true, baud_base, 4800, -EINVAL },
		{ true, irq, 100000, -EINVAL },      /* beyond every interrupt line */
		{ true, baud_base, 230400, 0 },
		{ true, flags_admin, UPF_SKIP_TEST, 0 },
		{ true, close_delay, 100, 0 },
	};
	for (const auto &c : cases) {
		ss = base;
		switch (c.what) {
		case flags_user:
		case flags_admin:
			ss.flags |= c.value;
			ss.custom_divisor = 7;
			break;
		case close_delay:
			ss.close_delay = (unsigned short)c.value;
			break;
		case irq:
			ss.irq = c.value;
			break;
		case baud_base:
			ss.baud_base = c.value;
			break;
		case fifo:
			ss.xmit_fifo_size = c.value;
			break;
		case none:
			break;
		}
		u32 flags_before = l.up.port.flags;
		unsigned int clk_before = l.up.port.uartclk;
		memcpy(user_buf, &ss, sizeof(ss));
		int ret;
		if (c.admin) {
			ret = uart_tty_ops()->ioctl(tty, TIOCSSERIAL, arg);
		} else {
			without_sys_admin drop;
			ret = uart_tty_ops()->ioctl(tty, TIOCSSERIAL, arg);
		}
		KT_EXPECT_EQ(t, ret, c.ret);
		if (ret) {
			KT_EXPECT_EQ(t, l.up.port.flags, flags_before);
			KT_EXPECT_EQ(t, l.up.port.uartclk, clk_before);
			continue;
		}
		if (c.what == flags_user || c.what == flags_admin) {
			KT_EXPECT(t, (l.up.port.flags & (u32)c.value) == (u32)c.value);
			KT_EXPECT_EQ(t, l.up.port.custom_divisor, 7u);
		}
		if (c.what == baud_base)
			KT_EXPECT_EQ(t, l.up.port.uartclk, (unsigned int)c.value * 16);
		if (c.what == close_delay)
			KT_EXPECT_EQ(t, l.state.port.close_delay, msecs_to_jiffies(1000));
	}
	/* Reconfiguring needs the capability. */
	{
		without_sys_admin drop;
		KT_EXPECT_EQ(t, uart_tty_ops()->ioctl(tty, TIOCSERCONFIG, 0), -EPERM);
	}
	KT_EXPECT_EQ(t, uart_tty_ops()->ioctl(tty, TIOCSERGWILD, 0), 0);
	/* Transmitter empty and nothing queued. */
	KT_EXPECT_EQ(t, uart_tty_ops()->ioctl(tty, TIOCSERGETLSR, arg), 0);
	KT_EXPECT_EQ(t, *(unsigned int *)user_buf, 1u);

	tty->driver_data = nullptr;
	f.release_tty(tty);
	l.fini();
}
