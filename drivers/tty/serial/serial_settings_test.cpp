/*
 * Tests of the serial core's terminal side over the software UART: the
 * transmit ring's 4095-byte limit, the hangup when carrier goes while it
 * is watched, the serial-settings requests with and without the
 * administration capability, and a driver's report file and attributes.
 */
#include <vexor/ktest.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/device.h>
#include <vexor/file.h>
#include <vexor/gfp.h>
#include <vexor/kdev_t.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/pid_namespace.h>
#include <vexor/proc_fs.h>
#include <vexor/serial_8250.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>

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

namespace {

constexpr unsigned long REPORT_UAREA = 0x2b600000;
alignas(4096) unsigned char report_buf[4096];

/* The driver's report file through the internal proc mount, whole. */
ssize_t read_report(const char *name, char *out, size_t size)
{
	struct vfsmount *mnt = init_pid_ns.proc_mnt;
	struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ktest_user_pages pages(REPORT_UAREA, report_buf, 1);
	ssize_t got = vfs_read(f, user_ptr<>(REPORT_UAREA), size - 1, &f->f_pos);
	if (got > 0)
		memcpy(out, report_buf, (size_t)got);
	out[got > 0 ? got : 0] = 0;
	fput(f);
	flush_delayed_fput();
	return got;
}

/* One settings attribute of the line's terminal device, by name. */
ssize_t read_attribute(struct uart_port *port, struct device *dev, const char *name, char *buf)
{
	for (const struct attribute_group **g = port->tty_groups; g && *g; g++)
		for (struct attribute **a = (*g)->attrs; *a; a++)
			if (!strcmp((*a)->name, name)) {
				if ((*a)->mode != 0440)
					return -EPERM;
				auto *da = container_of(*a, struct device_attribute, attr);
				return da->show(dev, da, buf);
			}
	return -ENOENT;
}

} // namespace

/*
 * A driver of two lines with a model port on line 0: the report lists only
 * that line, with counters and modem lines for an administrator; the
 * line's device carries the settings as attribute files.
 */
KTEST(serial_core, report_file_and_settings_attributes, KTEST_STAGE_LATE)
{
	static struct uart_driver drv;
	memset(&drv, 0, sizeof(drv));
	drv.driver_name = "ktser";
	drv.dev_name = "ktS";
	drv.nr = 2;
	KT_ASSERT(t, uart_register_driver(&drv) == 0);
	static model m;
	static struct uart8250_port up;
	memset(&m, 0, sizeof(m));
	m.kind = chip::i16550a;
	m.fifo_depth = 16;
	attach(&up, &m);
	up.port.type = PORT_16550A;
	up.port.fifosize = 16;
	up.port.uartclk = 81000000;
	up.port.irq = 9;
	up.port.line = 0;
	up.port.mapbase = 0x10406840;
	up.port.regshift = 2;
	KT_ASSERT(t, uart_add_one_port(&drv, &up.port) == 0);
	up.port.mctrl = TIOCM_RTS | TIOCM_DTR;
	m.msr_in = UART_MSR_CTS | UART_MSR_DCD;
	up.port.icount.tx = 5;
	up.port.icount.rx = 7;
	up.port.icount.frame = 2;
	up.port.icount.brk = 1;

	static char text[1024];
	KT_EXPECT(t, read_report("tty/driver/ktser", text, sizeof(text)) > 0);
	KT_EXPECT_STREQ(t, text,
			"serinfo:1.0 driver revision:\n"
			"0: uart:16550A mmio:0x10406840 irq:9 tx:5 rx:7 fe:2 brk:1 RTS|CTS|DTR|CD\n");
	{
		without_sys_admin plain;
		KT_EXPECT(t, read_report("tty/driver/ktser", text, sizeof(text)) > 0);
		KT_EXPECT_STREQ(t, text, "serinfo:1.0 driver revision:\n0: uart:16550A mmio:0x10406840 irq:9\n");
	}

	struct device *dev = tty_class ? class_find_device_by_devt(tty_class, MKDEV(drv.tty_driver->major,
										      drv.tty_driver->minor_start))
				       : nullptr;
	KT_ASSERT(t, dev != nullptr);
	static const struct {
		const char *name, *want;
	} rows[] = {
		{ "type", "4\n" },
		{ "line", "0\n" },
		{ "port", "0x0\n" },
		{ "irq", "9\n" },
		{ "flags", "0x0\n" },
		{ "xmit_fifo_size", "16\n" },
		{ "uartclk", "81000000\n" },
		{ "io_type", "2\n" },
		{ "iomem_base", "0x10406840\n" },
		{ "iomem_reg_shift", "2\n" },
		{ "custom_divisor", "0\n" },
	};
	static char page[4096];
	for (const auto &r : rows) {
		memset(page, 0, sizeof(page));
		ssize_t n = read_attribute(&up.port, dev, r.name, page);
		if (n != (ssize_t)strlen(r.want) || strcmp(page, r.want))
			ktest_fail(t, __FILE__, __LINE__, "%s: %d \"%s\", want \"%s\"", r.name, (int)n, page, r.want);
	}
	put_device(dev);

	KT_EXPECT_EQ(t, uart_remove_one_port(&drv, &up.port), 0);
	KT_EXPECT(t, up.port.tty_groups == nullptr);
	KT_EXPECT(t, read_report("tty/driver/ktser", text, sizeof(text)) > 0);
	KT_EXPECT_STREQ(t, text, "serinfo:1.0 driver revision:\n");
	uart_unregister_driver(&drv);
}
