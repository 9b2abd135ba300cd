/*
 * The 8250/16550-family UART driver: its port record, the chip-type
 * table, the platform data that boards hand over and the operations
 * other drivers and board code use.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/serial_core.h>
#include <vexor/timer.h>
#include <uapi/serial_reg.h>

/* uart8250_port.capabilities */
#define UART_CAP_EFR	0x0200u
#define UART_CAP_FIFO	0x0100u
#define UART_CAP_SLEEP	0x0400u
#define UART_CAP_AFE	0x0800u
#define UART_CAP_UUE	0x1000u
#define UART_CAP_RTOIE	0x2000u
#define UART_CAP_HFIFO	0x4000u
#define UART_CAP_RPM	0x8000u
#define UART_NATSEMI	0x0008u

/* uart8250_port.quirks */
#define UART_BUG_QUOT	0x01u
#define UART_BUG_TXEN	0x02u
#define UART_BUG_NOMSR	0x04u
#define UART_BUG_THRE	0x08u
#define UART_BUG_PARITY	0x10u

struct uart8250_port;

struct uart_8250_ops {
	int (*setup_irq)(struct uart8250_port *);
	void (*release_irq)(struct uart8250_port *);
};

struct uart8250_type_info {
	const char *name;
	unsigned short fifo_size;
	unsigned short tx_loadsz;
	unsigned char fcr;
	unsigned char rxtrig_bytes[4];
	unsigned int flags;
};

/* One port of the driver.  Shadows and quirks change under port.lock. */
struct uart8250_port {
	struct uart_port port;
	struct timer_list timer;            /* polling, or the THRE backup */
	struct list_head list;              /* in the chain of its interrupt line */
	unsigned short capabilities;
	unsigned short quirks;
	bool parity_fifo_quirk;
	unsigned int tx_loadsz;
	unsigned char acr, fcr, ier, lcr, mcr, mcr_mask, mcr_force, cur_iotype;
	unsigned int rpm_tx_active;
	unsigned char canary;
	unsigned char unused;
	unsigned char lsr_saved_flags;
	unsigned char msr_saved_flags;
	void *dma;                          /* never set up: no DMA */
	const struct uart_8250_ops *ops;
	int (*dl_read)(struct uart8250_port *);
	void (*dl_write)(struct uart8250_port *, int);
	struct resource *res;               /* the claimed registers */
};

static inline struct uart8250_port *up_to_u8250p(struct uart_port *p)
{
	return reinterpret_cast<struct uart8250_port *>(p);
}

/* What a board describes a port with; an entry with flags 0 ends the array. */
struct serial8250_platform_port {
	unsigned long iobase;
	void *membase;
	u32 mapbase;
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	void *private_data;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char hub6;
	u32 flags;
	unsigned int type;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	void (*set_termios)(struct uart_port *, struct ktermios *, struct ktermios *);
	int (*handle_irq)(struct uart_port *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned old);
	void (*handle_break)(struct uart_port *);
};

#define UART_NR 4

/* One interrupt line's ports.  (c) lock guards head's ring; the hash is under hash_mutex. */
struct uart8250_irq_chain {
	struct hlist_node node;
	int irq;
	spinlock_t lock;
	struct list_head *head;
};

static inline unsigned int serial_in(struct uart8250_port *up, int offset)
{
	return up->port.serial_in(&up->port, offset);
}
static inline void serial_out(struct uart8250_port *up, int offset, int value)
{
	up->port.serial_out(&up->port, offset, value);
}

#ifdef __cplusplus
extern "C" {
#endif

extern const struct uart8250_type_info uart_config[PORT_MAX_8250 + 1];
extern const struct uart_hw_ops serial8250_pops;
extern unsigned int nr_uarts;
extern unsigned int share_irqs;
extern unsigned int skip_txen_test;
extern struct uart_driver serial8250_reg;
extern struct console univ8250_console;

[[nodiscard]] int serial8250_register_8250_port(struct uart8250_port *up);
void serial8250_unregister_port(int line);
struct uart8250_port *serial8250_get_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
[[nodiscard]] int early_serial_setup(struct uart_port *port);

void serial8250_set_defaults(struct uart8250_port *up);
void serial8250_init_port(struct uart8250_port *up);
int serial8250_do_startup(struct uart_port *port);
void serial8250_do_shutdown(struct uart_port *port);
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old);
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
int serial8250_default_handle_irq(struct uart_port *port);
unsigned char serial8250_rx_chars(struct uart8250_port *up, unsigned char lsr) __requires(up->port.lock);
void serial8250_tx_chars(struct uart8250_port *up);
unsigned int serial8250_modem_status(struct uart8250_port *up);
void serial8250_clear_and_reinit_fifos(struct uart8250_port *p);
void serial8250_rpm_get(struct uart8250_port *p);
void serial8250_rpm_put(struct uart8250_port *p);
void serial8250_console_write(struct uart8250_port *up, const char *s, unsigned int count);
int serial8250_console_setup(struct uart_port *port, char *options, bool probe);
/* Chip-type and interrupt-line detection, called with the registers claimed. */
void serial8250_autoconfig(struct uart8250_port *up);
void serial8250_autoconfig_irq(struct uart8250_port *up);
/* The interrupt handler of one line's chain (dev_id: its uart8250_irq_chain). */
int serial8250_interrupt(int irq, void *dev_id);
/* The THRE backup timer's function (data: the port). */
void serial8250_backup_timeout(unsigned long data);

#ifdef __cplusplus
}
#endif
