/*
 * The serial core: UART drivers describe their ports as uart_port records
 * grouped under one uart_driver; the core makes the group one terminal
 * driver with a transmit ring per line and maps the terminal operations
 * onto the driver's uart_hw_ops.  It also gives drivers the helpers every
 * UART needs: rate and divisor choice, received-character insertion,
 * modem-status changes, console output and option parsing.
 *
 * Locks: port_mutex (global) orders port addition and removal before a
 * line's tty_port mutex, which serialises open, close, hangup and
 * configuration of that line; uart_port.lock (interrupts off) guards the
 * registers, the ring, mctrl, status, hw_stopped and the counters.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/console.h>
#include <vexor/spinlock.h>
#include <vexor/tty.h>
#include <vexor/tty_port.h>
#include <vexor/tty_flip.h>
#include <vexor/types.h>
#include <uapi/serial.h>

struct uart_port;
struct device;
struct attribute_group;
struct module;

/* uart_port.flags */
#define UPF_FOURPORT		0x2u
#define UPF_SAK			0x4u
#define UPF_SPD_HI		0x10u
#define UPF_SPD_VHI		0x20u
#define UPF_SPD_CUST		0x30u
#define UPF_SPD_SHI		0x1000u
#define UPF_SPD_WARP		0x1010u
#define UPF_SPD_MASK		0x1030u
#define UPF_SKIP_TEST		0x40u
#define UPF_AUTO_IRQ		0x80u
#define UPF_HARDPPS_CD		0x800u
#define UPF_LOW_LATENCY		0x2000u
#define UPF_BUGGY_UART		0x4000u
#define UPF_NO_TXEN_TEST	0x8000u
#define UPF_MAGIC_MULTIPLIER	0x10000u
#define UPF_SOFT_FLOW		0x400000u
#define UPF_CONS_FLOW		0x800000u
#define UPF_SHARE_IRQ		0x1000000u
#define UPF_EXAR_EFR		0x2000000u
#define UPF_BUG_THRE		0x4000000u
#define UPF_FIXED_TYPE		0x8000000u
#define UPF_BOOT_AUTOCONF	0x10000000u
#define UPF_FIXED_PORT		0x20000000u
#define UPF_DEAD		0x40000000u
#define UPF_IOREMAP		0x80000000u
#define UPF_USR_MASK		0x3030u
#define UPF_CHANGE_MASK		0x17fffu

/* uart_port.status */
#define UPSTAT_CTS_ENABLE	0x1u
#define UPSTAT_DCD_ENABLE	0x2u
#define UPSTAT_AUTORTS		0x4u
#define UPSTAT_AUTOCTS		0x8u
#define UPSTAT_AUTOXOFF		0x10u

/* config_port flags */
#define UART_CONFIG_TYPE	0x1
#define UART_CONFIG_IRQ		0x2

/* Power states. */
#define UART_PM_STATE_ON	0u
#define UART_PM_STATE_OFF	3u
#define UART_PM_STATE_UNDEFINED	4u

#define ASYNCB_SUSPENDED	30	/* the line was suspended while initialised */
#define TIOCGRS485	0x4020542e
#define TIOCSRS485	0xc020542f

#define UART_XMIT_SIZE		4096u
#define WAKEUP_CHARS		256

#define IRQF_SHARED_SERIAL	0x80ul

struct uart_counters {
	u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

/*
 * A UART driver's hardware operations.  Called with the port lock held
 * (interrupts off): tx_empty is not; set_mctrl, stop_tx, start_tx,
 * send_xchar, stop_rx, enable_ms are.  startup, shutdown, set_termios,
 * pm, config_port, request_port, release_port, verify_port and ioctl run
 * in process context with the line mutex held and may sleep.  A missing
 * slot is skipped (the core treats it as "not supported").
 */
struct uart_hw_ops {
	unsigned int (*tx_empty)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*stop_tx)(struct uart_port *);
	void (*start_tx)(struct uart_port *);
	void (*throttle)(struct uart_port *);
	void (*unthrottle)(struct uart_port *);
	void (*send_xchar)(struct uart_port *, char ch);
	void (*stop_rx)(struct uart_port *);
	void (*enable_ms)(struct uart_port *);
	void (*break_ctl)(struct uart_port *, int ctl);
	int (*startup)(struct uart_port *);
	void (*shutdown)(struct uart_port *);
	void (*flush_buffer)(struct uart_port *);
	void (*set_termios)(struct uart_port *, struct ktermios *nw, struct ktermios *old);
	void (*set_ldisc)(struct uart_port *, struct ktermios *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate);
	const char *(*type)(struct uart_port *);
	void (*release_port)(struct uart_port *);
	int (*request_port)(struct uart_port *);
	void (*config_port)(struct uart_port *, int flags);
	int (*verify_port)(struct uart_port *, struct serial_struct *);
	int (*ioctl)(struct uart_port *, unsigned int cmd, unsigned long arg);
};

struct uart_line_state;

/* One UART.  (p) port lock. */
struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char *membase;
	unsigned int (*serial_in)(struct uart_port *, int offset);
	void (*serial_out)(struct uart_port *, int offset, int value);
	void (*set_termios)(struct uart_port *, struct ktermios *nw, struct ktermios *old);
	void (*set_mctrl)(struct uart_port *, unsigned int);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	int (*handle_irq)(struct uart_port *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *);
	int (*rs485_config)(struct uart_port *, struct serial_rs485 *rs485);
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	unsigned char x_char;               /* (p) */
	unsigned char regshift;
	unsigned char iotype;
	unsigned char unused1;
	unsigned int read_status_mask;      /* (p) */
	unsigned int ignore_status_mask;    /* (p) */
	struct uart_line_state *state;
	struct uart_counters icount;        /* (p) */
	struct console *cons;
	unsigned long sysrq;
	u32 flags;
	u32 status;                         /* (p) UPSTAT_ bits */
	int hw_stopped;                     /* (p) */
	unsigned int mctrl;                 /* (p) */
	unsigned int timeout;
	unsigned int type;
	const struct uart_hw_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	unsigned int minor;
	u32 mapbase;
	u32 mapsize;
	struct device *dev;
	unsigned char hub6;
	unsigned char suspended;
	unsigned char irq_wake;
	unsigned char unused[2];
	const struct attribute_group *attr_group;
	const struct attribute_group **tty_groups;
	struct serial_rs485 rs485;
	void *private_data;
};

/* One line of a uart_driver; port first, so the tty_port leads to it. */
struct uart_line_state {
	struct tty_port port;
	unsigned int pm_state;
	unsigned char *xmit_buf;            /* (p) the ring */
	unsigned int head, tail;            /* (p) */
	struct uart_port *uart_port;
};

#define UART_RING_MASK (UART_XMIT_SIZE - 1)

static inline unsigned int uart_circ_chars_pending(const struct uart_line_state *s)
{
	return (s->head - s->tail) & UART_RING_MASK;
}
static inline unsigned int uart_circ_chars_free(const struct uart_line_state *s)
{
	return (s->tail - s->head - 1) & UART_RING_MASK;
}
static inline bool uart_circ_empty(const struct uart_line_state *s) { return s->head == s->tail; }

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_line_state *state;
	struct tty_driver *tty_driver;
};

static inline int uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state ? port->state->port.tty : nullptr;
	return (tty && tty->stopped) || port->hw_stopped;
}

static inline bool uart_console(const struct uart_port *port)
{
	return port->cons && port->cons->index == (short)port->line;
}

static inline bool uart_cts_enabled(const struct uart_port *p) { return p->status & UPSTAT_CTS_ENABLE; }
static inline bool uart_softcts_mode(const struct uart_port *p)
{
	return (p->status & (UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS)) == UPSTAT_CTS_ENABLE;
}

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
[[nodiscard]] int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
bool uart_match_port(const struct uart_port *a, const struct uart_port *b);

unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
				unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
void uart_write_wakeup(struct uart_port *port);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
		      unsigned int flag);
void uart_handle_dcd_change(struct uart_port *port, unsigned int status);
void uart_handle_cts_change(struct uart_port *port, unsigned int status);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, int));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow);
[[nodiscard]] int uart_parse_earlycon(char *p, unsigned char *iotype, u32 *addr, char **options);
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *c);
struct tty_driver *uart_console_device(struct console *co, int *index);
int uart_suspend_port(struct uart_driver *drv, struct uart_port *port);
int uart_resume_port(struct uart_driver *drv, struct uart_port *port);

#ifdef __cplusplus
}
#endif
