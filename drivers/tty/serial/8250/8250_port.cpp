/*
 * The 8250/16550 port operations: register access by access method, the
 * chip-type table and detection, start-up with its transmit-interrupt
 * tests, line settings, the receive and transmit paths run from the
 * interrupt, modem status and the polled console output.  The interrupt
 * chains, the port table and registration are in 8250_core.cpp.
 */
#include <vexor/serial_8250.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/interrupt.h>
#include <vexor/ioport.h>
#include <vexor/irqnr.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/ratelimit.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/workqueue.h>
#include <asm/io.h>
#include <asm/ioremap.h>

extern "C" {

const struct uart8250_type_info uart_config[PORT_MAX_8250 + 1] = {
	[0] = { .name = "unknown", .fifo_size = 1, .tx_loadsz = 1, .fcr = 0, .rxtrig_bytes = {}, .flags = 0 },
	[1] = { .name = "8250", .fifo_size = 1, .tx_loadsz = 1, .fcr = 0, .rxtrig_bytes = {}, .flags = 0 },
	[2] = { .name = "16450", .fifo_size = 1, .tx_loadsz = 1, .fcr = 0, .rxtrig_bytes = {}, .flags = 0 },
	[3] = { .name = "16550", .fifo_size = 1, .tx_loadsz = 1, .fcr = 0, .rxtrig_bytes = {}, .flags = 0 },
	[4] = { .name = "16550A", .fifo_size = 16, .tx_loadsz = 16, .fcr = 0x81, .rxtrig_bytes = { 1, 4, 8, 14 }, .flags = 0x100 },
	[5] = { .name = "Cirrus", .fifo_size = 1, .tx_loadsz = 1, .fcr = 0, .rxtrig_bytes = {}, .flags = 0 },
	[6] = { .name = "ST16650", .fifo_size = 1, .tx_loadsz = 1, .fcr = 0, .rxtrig_bytes = {}, .flags = 0x700 },
	[7] = { .name = "ST16650V2", .fifo_size = 32, .tx_loadsz = 16, .fcr = 0x41, .rxtrig_bytes = { 8, 16, 24, 28 }, .flags = 0x700 },
	[8] = { .name = "TI16750", .fifo_size = 64, .tx_loadsz = 64, .fcr = 0xa1, .rxtrig_bytes = { 1, 16, 32, 56 }, .flags = 0xd00 },
	[9] = { .name = "Startech", .fifo_size = 1, .tx_loadsz = 1, .fcr = 0, .rxtrig_bytes = {}, .flags = 0 },
	[10] = { .name = "16C950/954", .fifo_size = 128, .tx_loadsz = 128, .fcr = 0x81, .rxtrig_bytes = {}, .flags = 0x500 },
	[11] = { .name = "ST16654", .fifo_size = 64, .tx_loadsz = 32, .fcr = 0x61, .rxtrig_bytes = { 8, 16, 56, 60 }, .flags = 0x700 },
	[12] = { .name = "XR16850", .fifo_size = 128, .tx_loadsz = 128, .fcr = 0x81, .rxtrig_bytes = {}, .flags = 0x700 },
	[13] = { .name = "RSA", .fifo_size = 2048, .tx_loadsz = 2048, .fcr = 0xc1, .rxtrig_bytes = {}, .flags = 0x100 },
	[14] = { .name = "NS16550A", .fifo_size = 16, .tx_loadsz = 16, .fcr = 0x81, .rxtrig_bytes = {}, .flags = 0x108 },
	[15] = { .name = "XScale", .fifo_size = 32, .tx_loadsz = 32, .fcr = 0x81, .rxtrig_bytes = {}, .flags = 0x3100 },
	[16] = { .name = nullptr, .fifo_size = 0, .tx_loadsz = 0, .fcr = 0, .rxtrig_bytes = {}, .flags = 0 },
	[17] = { .name = "OCTEON", .fifo_size = 64, .tx_loadsz = 64, .fcr = 0x81, .rxtrig_bytes = {}, .flags = 0x100 },
	[18] = { .name = "AR7", .fifo_size = 16, .tx_loadsz = 16, .fcr = 0x01, .rxtrig_bytes = {}, .flags = 0x900 },
	[19] = { .name = "U6_16550A", .fifo_size = 64, .tx_loadsz = 64, .fcr = 0x81, .rxtrig_bytes = {}, .flags = 0x900 },
	[20] = { .name = "Tegra", .fifo_size = 32, .tx_loadsz = 8, .fcr = 0x51, .rxtrig_bytes = { 1, 4, 8, 14 }, .flags = 0x2100 },
	[21] = { .name = "XR17D15X", .fifo_size = 64, .tx_loadsz = 64, .fcr = 0x81, .rxtrig_bytes = {}, .flags = 0xf00 },
	[22] = { .name = "LPC3220", .fifo_size = 64, .tx_loadsz = 32, .fcr = 0x09, .rxtrig_bytes = {}, .flags = 0x100 },
	[23] = { .name = "CIR port", .fifo_size = 0, .tx_loadsz = 0, .fcr = 0, .rxtrig_bytes = {}, .flags = 0 },
	[24] = { .name = "XR17V35X", .fifo_size = 256, .tx_loadsz = 256, .fcr = 0xf1, .rxtrig_bytes = {}, .flags = 0xf00 },
	[25] = { .name = "Lodesvane", .fifo_size = 1, .tx_loadsz = 1024, .fcr = 0, .rxtrig_bytes = {}, .flags = 0x4000 },
	[26] = { .name = "Altera 16550 FIFO32", .fifo_size = 32, .tx_loadsz = 32, .fcr = 0x81, .rxtrig_bytes = {}, .flags = 0x900 },
	[27] = { .name = "Altera 16550 FIFO64", .fifo_size = 64, .tx_loadsz = 64, .fcr = 0x81, .rxtrig_bytes = {}, .flags = 0x900 },
	[28] = { .name = "Altera 16550 FIFO128", .fifo_size = 128, .tx_loadsz = 128, .fcr = 0x81, .rxtrig_bytes = {}, .flags = 0x900 },
	[29] = { .name = nullptr, .fifo_size = 0, .tx_loadsz = 0, .fcr = 0, .rxtrig_bytes = {}, .flags = 0 },
	[30] = { .name = "16550A_FSL64", .fifo_size = 64, .tx_loadsz = 63, .fcr = 0xa1, .rxtrig_bytes = {}, .flags = 0x100 },
};

} // extern "C"

namespace {

DEFINE_RATELIMIT_STATE(lsr_safety_rs, 5 * HZ, 10);

/* I/O ports go through the platform's I/O window: none on this system. */
volatile void *port_addr(struct uart_port *p, int offset)
{
	return reinterpret_cast<volatile void *>(mips_io_port_base + p->iobase + ((unsigned long)offset << p->regshift));
}

unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	iowrite8((u8)(p->hub6 - 1 + offset), reinterpret_cast<volatile void *>(mips_io_port_base + p->iobase));
	return ioread8(reinterpret_cast<volatile void *>(mips_io_port_base + p->iobase + 1));
}
void hub6_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	iowrite8((u8)(p->hub6 - 1 + offset), reinterpret_cast<volatile void *>(mips_io_port_base + p->iobase));
	iowrite8((u8)value, reinterpret_cast<volatile void *>(mips_io_port_base + p->iobase + 1));
}
unsigned int mem_serial_in(struct uart_port *p, int offset) { return ioread8(p->membase + (offset << p->regshift)); }
void mem_serial_out(struct uart_port *p, int offset, int value) { iowrite8((u8)value, p->membase + (offset << p->regshift)); }
unsigned int mem32_serial_in(struct uart_port *p, int offset) { return ioread32(p->membase + (offset << p->regshift)); }
void mem32_serial_out(struct uart_port *p, int offset, int value) { iowrite32((u32)value, p->membase + (offset << p->regshift)); }
unsigned int mem32be_serial_in(struct uart_port *p, int offset) { return ioread32be(p->membase + (offset << p->regshift)); }
void mem32be_serial_out(struct uart_port *p, int offset, int value) { iowrite32be((u32)value, p->membase + (offset << p->regshift)); }
unsigned int io_serial_in(struct uart_port *p, int offset) { return ioread8(port_addr(p, offset)); }
void io_serial_out(struct uart_port *p, int offset, int value) { iowrite8((u8)value, port_addr(p, offset)); }

int default_serial_dl_read(struct uart8250_port *up)
{
	return (int)(serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8);
}
void default_serial_dl_write(struct uart8250_port *up, int value)
{
	serial_out(up, UART_DLL, value & 0xff);
	serial_out(up, UART_DLM, value >> 8 & 0xff);
}

void set_io_from_upio(struct uart_port *p)
{
	struct uart8250_port *up = up_to_u8250p(p);
	up->dl_read = default_serial_dl_read;
	up->dl_write = default_serial_dl_write;
	switch (p->iotype) {
	case UPIO_HUB6:
		p->serial_in = hub6_serial_in;
		p->serial_out = hub6_serial_out;
		break;
	case UPIO_MEM:
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
		break;
	case UPIO_MEM32:
		p->serial_in = mem32_serial_in;
		p->serial_out = mem32_serial_out;
		break;
	case UPIO_MEM32BE:
		p->serial_in = mem32be_serial_in;
		p->serial_out = mem32be_serial_out;
		break;
	default:
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
		break;
	}
	up->cur_iotype = p->iotype;
	p->handle_irq = serial8250_default_handle_irq;
}

int serial_dl_read(struct uart8250_port *up) { return up->dl_read(up); }
void serial_dl_write(struct uart8250_port *up, int value) { up->dl_write(up, value); }

void serial_icr_write(struct uart8250_port *up, int offset, int value)
{
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}

unsigned int serial_icr_read(struct uart8250_port *up, int offset)
{
	serial_icr_write(up, 0, up->acr | 0x40);
	serial_out(up, UART_SCR, offset);
	unsigned int value = serial_in(up, UART_ICR);
	serial_icr_write(up, 0, up->acr);
	return value;
}

void serial8250_clear_fifos(struct uart8250_port *p)
{
	if (p->capabilities & UART_CAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

/* Chip-type detection helpers. */
int size_fifo(struct uart8250_port *up)
{
	unsigned char old_lcr = (unsigned char)serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, 0);
	unsigned char old_fcr = (unsigned char)serial_in(up, UART_FCR);
	unsigned char old_mcr = (unsigned char)serial_in(up, UART_MCR);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	int old_dl = serial_dl_read(up);
	serial_dl_write(up, 0x0001);
	serial_out(up, UART_LCR, 0x03);
	for (int count = 0; count < 256; count++)
		serial_out(up, UART_TX, count);
	for (int ms = 0; ms < 20; ms++)
		udelay(1000);
	int count;
	for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++)
		serial_in(up, UART_RX);
	serial_out(up, UART_FCR, old_fcr);
	serial_out(up, UART_MCR, old_mcr);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, old_lcr);
	return count;
}

unsigned int autoconfig_read_divisor_id(struct uart8250_port *p)
{
	unsigned char old_lcr = (unsigned char)serial_in(p, UART_LCR);
	serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
	unsigned char old_dll = (unsigned char)serial_in(p, UART_DLL);
	unsigned char old_dlm = (unsigned char)serial_in(p, UART_DLM);
	serial_out(p, UART_DLL, 0);
	serial_out(p, UART_DLM, 0);
	unsigned int id = serial_in(p, UART_DLL) | serial_in(p, UART_DLM) << 8;
	serial_out(p, UART_DLL, old_dll);
	serial_out(p, UART_DLM, old_dlm);
	serial_out(p, UART_LCR, old_lcr);
	return id;
}

void autoconfig_has_efr(struct uart8250_port *up)
{
	up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
	up->acr = 0;
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_LCR, 0x00);
	unsigned int id1 = serial_icr_read(up, 8);
	unsigned int id2 = serial_icr_read(up, 9);
	unsigned int id3 = serial_icr_read(up, 10);
	unsigned int rev = serial_icr_read(up, 11);
	if (id1 == 0x16 && id2 == 0xC9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		if (id3 == 0x52 && rev == 0x01)
			up->quirks |= UART_BUG_QUOT;
		return;
	}
	unsigned int id = autoconfig_read_divisor_id(up);
	id >>= 8;
	if (id == 0x10 || id == 0x12 || id == 0x14) {
		up->port.type = PORT_16850;
		return;
	}
	up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

void autoconfig_8250(struct uart8250_port *up)
{
	up->port.type = PORT_8250;
	unsigned char scratch = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0xa5);
	unsigned char status1 = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0x5a);
	unsigned char status2 = (unsigned char)serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, scratch);
	if (status1 == 0xa5 && status2 == 0x5a)
		up->port.type = PORT_16450;
}

bool broken_efr(struct uart8250_port *up)
{
	/* An Exar part with this divisor id and a 16-byte FIFO has a broken EFR. */
	return autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16;
}

void autoconfig_16550a(struct uart8250_port *up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UART_CAP_FIFO;

	if (up->port.flags & UPF_EXAR_EFR) {
		unsigned int id = serial_in(up, UART_EXAR_DVID);
		if (id == 0x82 || id == 0x84 || id == 0x88) {
			up->port.type = PORT_XR17V35X;
			up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
			return;
		}
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	if (serial_in(up, UART_EFR) == 0) {
		serial_out(up, UART_EFR, 0xA8);
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
		} else {
			serial_out(up, UART_LCR, 0);
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
			unsigned int status1 = serial_in(up, UART_IIR) >> 5;
			serial_out(up, UART_FCR, 0);
			serial_out(up, UART_LCR, 0);
			if (status1 == 7)
				up->port.type = PORT_16550A_FSL64;
		}
		serial_out(up, UART_EFR, 0);
		return;
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
		autoconfig_has_efr(up);
		return;
	}

	serial_out(up, UART_LCR, 0);
	unsigned int status1 = serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, 0xE0);
	unsigned int status2 = serial_in(up, 0x02);
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, (int)(status1 ^ UART_MCR_LOOP));
		serial_out(up, UART_LCR, 0xE0);
		status2 = serial_in(up, 0x02);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, (int)status1);
		if ((status2 ^ status1) & UART_MCR_LOOP) {
			serial_out(up, UART_LCR, 0xE0);
			int quot = serial_dl_read(up);
			quot <<= 3;
			unsigned int mode = serial_in(up, 0x04);
			if ((mode & 0x30) != 0x10) {
				serial_out(up, 0x04, (int)((mode & 0x4f) | 0x10));
				serial_dl_write(up, quot & (0x1fff << 3));
			}
			serial_out(up, UART_LCR, 0);
			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			up->capabilities |= UART_NATSEMI;
			return;
		}
	}

	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	unsigned int s1 = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	unsigned int s2 = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	if (s1 == 6 && s2 == 7) {
		up->port.type = PORT_16750;
		up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
		return;
	}

	unsigned int iersave = serial_in(up, UART_IER);
	serial_out(up, UART_IER, (int)(iersave & ~UART_IER_UUE));
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, (int)(iersave | UART_IER_UUE));
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
			return;
		}
	}
	serial_out(up, UART_IER, (int)iersave);

	if (up->port.flags & UPF_EXAR_EFR) {
		up->port.type = PORT_XR17D15X;
		up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
		return;
	}
	if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
		up->port.type = PORT_U6_16550A;
		up->capabilities |= UART_CAP_AFE;
	}
}

void serial8250_set_sleep(struct uart8250_port *p, int sleep)
{
	if (p->capabilities & UART_CAP_SLEEP) {
		unsigned char lcr = 0, efr = 0;
		if (p->capabilities & UART_CAP_EFR) {
			lcr = (unsigned char)serial_in(p, UART_LCR);
			efr = (unsigned char)serial_in(p, UART_EFR);
			serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
			serial_out(p, UART_EFR, UART_EFR_ECB);
			serial_out(p, UART_LCR, 0);
		}
		serial_out(p, UART_IER, sleep ? UART_IER_SLEEP : 0);
		if (p->capabilities & UART_CAP_EFR) {
			serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
			serial_out(p, UART_EFR, efr);
			serial_out(p, UART_LCR, lcr);
		}
	}
}

void __stop_tx(struct uart8250_port *p)
{
	if (p->ier & UART_IER_THRI) {
		p->ier &= (unsigned char)~UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
	}
}

void serial8250_stop_tx(struct uart_port *port)
{
	struct uart8250_port *up = up_to_u8250p(port);
	__stop_tx(up);
	if (port->type == PORT_16C950) {
		up->acr |= 0x02;
		serial_icr_write(up, 0, up->acr);
	}
}

void serial8250_start_tx(struct uart_port *port)
{
	struct uart8250_port *up = up_to_u8250p(port);
	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
		if (up->quirks & UART_BUG_TXEN) {
			unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);
			up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
			if (lsr & UART_LSR_THRE)
				serial8250_tx_chars(up);
		}
	}
	if (port->type == PORT_16C950 && (up->acr & 0x02)) {
		up->acr &= (unsigned char)~0x02;
		serial_icr_write(up, 0, up->acr);
	}
}

void serial8250_throttle(struct uart_port *port)
{
	if (port->throttle)
		port->throttle(port);
}
void serial8250_unthrottle(struct uart_port *port)
{
	if (port->unthrottle)
		port->unthrottle(port);
}

void serial8250_stop_rx(struct uart_port *port)
{
	struct uart8250_port *up = up_to_u8250p(port);
	up->ier &= (unsigned char)~(UART_IER_RLSI | UART_IER_RDI);
	up->port.read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
}

void serial8250_enable_ms(struct uart_port *port)
{
	struct uart8250_port *up = up_to_u8250p(port);
	if (up->quirks & UART_BUG_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int lsr = serial_in(up, UART_LSR);
	up->lsr_saved_flags |= (unsigned char)(lsr & UART_LSR_BRK_ERROR_BITS);
	spin_unlock_irqrestore(&port->lock, flags);
	return (lsr & BOTH_EMPTY) == BOTH_EMPTY ? 1 : 0;
}

unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	struct uart8250_port *up = up_to_u8250p(port);
	unsigned int status = serial8250_modem_status(up);
	unsigned int ret = 0;
	if (status & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	if (port->set_mctrl)
		port->set_mctrl(port, mctrl);
	else
		serial8250_do_set_mctrl(port, mctrl);
}

void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= (unsigned char)~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	spin_unlock_irqrestore(&port->lock, flags);
}

/* Waits for both transmitter bits, then for CTS when console flow is on.  Port lock held. */
void wait_for_xmitr(struct uart8250_port *up, unsigned int bits)
{
	unsigned int tmout = 10000;
	for (;;) {
		unsigned int status = serial_in(up, UART_LSR);
		up->lsr_saved_flags |= (unsigned char)(status & UART_LSR_BRK_ERROR_BITS);
		if ((status & bits) == bits)
			break;
		if (--tmout == 0)
			break;
		udelay(1);
	}
	if (up->port.flags & UPF_CONS_FLOW) {
		for (tmout = 1000000; tmout; tmout--) {
			unsigned int msr = serial_in(up, UART_MSR);
			up->msr_saved_flags |= (unsigned char)(msr & UART_MSR_ANY_DELTA);
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
		}
	}
}

void serial8250_console_putchar(struct uart_port *port, int ch)
{
	struct uart8250_port *up = up_to_u8250p(port);
	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

unsigned int serial8250_get_divisor(struct uart_port *port, unsigned int baud, unsigned int *frac)
{
	struct uart8250_port *up = up_to_u8250p(port);
	unsigned int quot;
	if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 4)
		quot = 0x8001;
	else if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 8)
		quot = 0x8002;
	else if (port->type == PORT_XR17V35X) {
		unsigned int q = (port->uartclk + baud / 2) / baud;
		*frac = q & 0xf;
		quot = q >> 4;
	} else
		quot = uart_get_divisor(port, baud);
	if ((up->quirks & UART_BUG_QUOT) && (quot & 0xff) == 0)
		quot++;
	return quot;
}

void serial8250_set_divisor(struct uart_port *port, unsigned int quot, unsigned int frac)
{
	struct uart8250_port *up = up_to_u8250p(port);
	if (up->capabilities & UART_NATSEMI)
		serial_out(up, UART_LCR, 0xe0);
	else
		serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_dl_write(up, (int)quot);
	if (port->type == PORT_XR17V35X)
		serial_out(up, 0x02, (int)frac);
}

void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
	if (port->pm)
		port->pm(port, state, oldstate);
	else
		serial8250_do_pm(port, state, oldstate);
}

int serial8250_startup(struct uart_port *port)
{
	return port->startup ? port->startup(port) : serial8250_do_startup(port);
}

void serial8250_shutdown(struct uart_port *port)
{
	if (port->shutdown)
		port->shutdown(port);
	else
		serial8250_do_shutdown(port);
}

void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
	if (port->set_termios)
		port->set_termios(port, termios, old);
	else
		serial8250_do_set_termios(port, termios, old);
}

void serial8250_set_ldisc(struct uart_port *port, struct ktermios *termios)
{
	if (termios->c_line == 18) {
		port->flags |= UPF_HARDPPS_CD;
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		serial8250_enable_ms(port);
		spin_unlock_irqrestore(&port->lock, flags);
	} else {
		port->flags &= ~UPF_HARDPPS_CD;
		if (!(termios->c_cflag & CRTSCTS) && (termios->c_cflag & CLOCAL)) {
			struct uart8250_port *up = up_to_u8250p(port);
			unsigned long flags;
			spin_lock_irqsave(&port->lock, flags);
			if (!(up->quirks & UART_BUG_NOMSR)) {
				up->ier &= (unsigned char)~UART_IER_MSI;
				serial_out(up, UART_IER, up->ier);
			}
			spin_unlock_irqrestore(&port->lock, flags);
		}
	}
}

unsigned int serial8250_port_size(struct uart8250_port *pt)
{
	if (pt->port.mapsize)
		return pt->port.mapsize;
	if (pt->port.iotype == UPIO_AU)
		return pt->port.type == 29 ? 0x100 : 0x1000;
	return 8u << pt->port.regshift;
}

int serial8250_request_std_resource(struct uart8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	switch (port->iotype) {
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_MEM:
		if (!port->mapbase)
			return 0;
		up->res = (struct resource *)kzalloc(sizeof(struct resource), GFP_KERNEL);
		if (!up->res)
			return -ENOMEM;
		up->res->name = "serial";
		up->res->start = port->mapbase;
		up->res->end = port->mapbase + size - 1;
		up->res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
		if (insert_resource(&iomem_resource, up->res)) {
			kfree(up->res);
			up->res = nullptr;
			return -EBUSY;
		}
		if (port->flags & UPF_IOREMAP) {
			port->membase = (unsigned char *)ioremap_nocache(port->mapbase, size);
			if (!port->membase) {
				release_resource(up->res);
				kfree(up->res);
				up->res = nullptr;
				return -ENOMEM;
			}
		}
		return 0;
	case UPIO_HUB6:
	case UPIO_PORT:
		up->res = (struct resource *)kzalloc(sizeof(struct resource), GFP_KERNEL);
		if (!up->res)
			return -ENOMEM;
		up->res->name = "serial";
		up->res->start = port->iobase;
		up->res->end = port->iobase + size - 1;
		up->res->flags = IORESOURCE_IO | IORESOURCE_BUSY;
		if (request_resource(&ioport_resource, up->res)) {
			kfree(up->res);
			up->res = nullptr;
			return -EBUSY;
		}
		return 0;
	}
	return 0;
}

void serial8250_release_std_resource(struct uart8250_port *up)
{
	struct uart_port *port = &up->port;
	if ((port->flags & UPF_IOREMAP) && port->membase && port->iotype != UPIO_PORT && port->iotype != UPIO_HUB6) {
		iounmap(port->membase);
		port->membase = nullptr;
	}
	if (up->res) {
		release_resource(up->res);
		kfree(up->res);
		up->res = nullptr;
	}
}

void serial8250_release_port(struct uart_port *port)
{
	serial8250_release_std_resource(up_to_u8250p(port));
}

int serial8250_request_port(struct uart_port *port)
{
	if (port->type == PORT_8250_CIR)
		return -ENODEV;
	return serial8250_request_std_resource(up_to_u8250p(port));
}

void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart8250_port *up = up_to_u8250p(port);
	if (port->type == PORT_8250_CIR)
		return;
	if (serial8250_request_std_resource(up) < 0)
		return;
	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);
	if (flags & UART_CONFIG_TYPE)
		serial8250_autoconfig(up);
	if ((port->type == PORT_16550A && port->iotype == UPIO_AU) || port->type == 20)
		up->quirks |= UART_BUG_NOMSR;
	if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
		serial8250_autoconfig_irq(up);
	if (port->type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);
	up->fcr = uart_config[port->type].fcr;
}

int serial8250_verify_port(struct uart_port *, struct serial_struct *ser)
{
	if (ser->irq >= nr_irqs || ser->irq < 0 || ser->baud_base < 9600 || ser->type < PORT_UNKNOWN ||
	    ser->type > PORT_MAX_8250 || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
		return -EINVAL;
	return 0;
}

const char *serial8250_type(struct uart_port *port)
{
	unsigned int type = port->type;
	if (type >= ARRAY_SIZE(uart_config))
		type = 0;
	return uart_config[type].name;
}

} // namespace

extern "C" {

const struct uart_hw_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.throttle = serial8250_throttle,
	.unthrottle = serial8250_unthrottle,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.set_termios = serial8250_set_termios,
	.set_ldisc = serial8250_set_ldisc,
	.pm = serial8250_pm,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
};

void serial8250_init_port(struct uart8250_port *up)
{
	struct uart_port *port = &up->port;
	spin_lock_init(&port->lock);
	port->ops = &serial8250_pops;
	up->cur_iotype = 0xFF;
}

void serial8250_set_defaults(struct uart8250_port *up)
{
	struct uart_port *port = &up->port;
	if (up->port.flags & UPF_FIXED_TYPE) {
		unsigned int type = up->port.type;
		if (!up->port.fifosize)
			up->port.fifosize = uart_config[type].fifo_size;
		if (!up->tx_loadsz)
			up->tx_loadsz = uart_config[type].tx_loadsz;
		if (!up->capabilities)
			up->capabilities = (unsigned short)uart_config[type].flags;
	}
	set_io_from_upio(port);
}

void serial8250_clear_and_reinit_fifos(struct uart8250_port *p)
{
	serial8250_clear_fifos(p);
	serial_out(p, UART_FCR, p->fcr);
}

void serial8250_rpm_get(struct uart8250_port *) {}
void serial8250_rpm_put(struct uart8250_port *) {}

void serial8250_autoconfig(struct uart8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned long flags;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;
	spin_lock_irqsave(&port->lock, flags);
	up->capabilities = 0;
	up->quirks = 0;

	if (!(port->flags & UPF_BUGGY_UART)) {
		unsigned int scratch = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		unsigned int scratch2 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, 0x0F);
		unsigned int scratch3 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, (int)scratch);
		if (scratch2 != 0 || scratch3 != 0x0F)
			goto out;
	}

	{
		unsigned char save_mcr = (unsigned char)serial_in(up, UART_MCR);
		unsigned char save_lcr = (unsigned char)serial_in(up, UART_LCR);

		if (!(port->flags & UPF_SKIP_TEST)) {
			serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
			unsigned int status1 = serial_in(up, UART_MSR) & 0xF0;
			serial_out(up, UART_MCR, save_mcr);
			if (status1 != 0x90)
				goto out;
		}

		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, 0);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		switch (serial_in(up, UART_IIR) >> 6) {
		case 0:
			autoconfig_8250(up);
			break;
		case 1:
			port->type = PORT_UNKNOWN;
			break;
		case 2:
			port->type = PORT_16550;
			break;
		case 3:
			autoconfig_16550a(up);
			break;
		}

		serial_out(up, UART_LCR, save_lcr);
		unsigned int detected = up->capabilities;
		port->fifosize = uart_config[port->type].fifo_size;
		up->capabilities = (unsigned short)uart_config[port->type].flags;
		up->tx_loadsz = uart_config[port->type].tx_loadsz;
		if (port->type != PORT_UNKNOWN) {
			serial_out(up, UART_MCR, save_mcr);
			serial8250_clear_fifos(up);
			serial_in(up, UART_RX);
			serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
		}
		spin_unlock_irqrestore(&port->lock, flags);
		if (detected != up->capabilities)
			pr_warn("ttyS%d: detected caps %08x should be %08x\n", (int)port->minor - 64, detected,
				(unsigned int)up->capabilities);
		return;
	}
out:
	spin_unlock_irqrestore(&port->lock, flags);
}

void serial8250_autoconfig_irq(struct uart8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned char save_mcr, save_ier;
	unsigned char save_ICP = 0;
	unsigned long ICP = 0;

	if (port->flags & UPF_FOURPORT) {
		ICP = (port->iobase & 0xfe0) | 0x1f;
		save_ICP = ioread8(reinterpret_cast<volatile void *>(mips_io_port_base + ICP));
		iowrite8(0x80, reinterpret_cast<volatile void *>(mips_io_port_base + ICP));
		ioread8(reinterpret_cast<volatile void *>(mips_io_port_base + ICP));
	}
	probe_irq_off(probe_irq_on());
	save_mcr = (unsigned char)serial_in(up, UART_MCR);
	save_ier = (unsigned char)serial_in(up, UART_IER);
	serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
	unsigned long irqs = probe_irq_on();
	serial_out(up, UART_MCR, 0);
	udelay(10);
	if (port->flags & UPF_FOURPORT)
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	else
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
	serial_out(up, UART_IER, 0x0f);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	serial_out(up, UART_TX, 0xFF);
	udelay(20);
	int irq = probe_irq_off(irqs);
	serial_out(up, UART_MCR, save_mcr);
	serial_out(up, UART_IER, save_ier);
	if (port->flags & UPF_FOURPORT)
		iowrite8(save_ICP, reinterpret_cast<volatile void *>(mips_io_port_base + ICP));
	port->irq = irq > 0 ? (unsigned int)irq : 0;
}

void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart8250_port *up = up_to_u8250p(port);
	unsigned char mcr = 0;
	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	mcr = (unsigned char)((mcr & up->mcr_mask) | up->mcr_force | up->mcr);
	serial_out(up, UART_MCR, mcr);
}

int serial8250_do_startup(struct uart_port *port)
{
	struct uart8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned char lsr, iir;
	int retval;

	if (port->type == PORT_8250_CIR)
		return -ENODEV;
	if (!port->fifosize)
		port->fifosize = uart_config[port->type].fifo_size;
	if (!up->tx_loadsz)
		up->tx_loadsz = uart_config[port->type].tx_loadsz;
	if (!up->capabilities)
		up->capabilities = (unsigned short)uart_config[port->type].flags;
	up->mcr = 0;
	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);

	if (port->type == PORT_16C950) {
		up->acr = 0;
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_LCR, 0);
		serial_icr_write(up, 0x0c, 0);
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_LCR, 0);
	}

	serial8250_clear_fifos(up);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);

	/* Nothing is there: a bus that floats reads all ones. */
	if (!(port->flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
		if (__ratelimit(&lsr_safety_rs))
			pr_info("ttyS%d: LSR safety check engaged!\n", (int)port->line);
		return -ENODEV;
	}

	if (port->type == PORT_16850) {
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		unsigned char fctr = (unsigned char)(serial_in(up, UART_FCR) & ~0x30 & 0x7f);
		serial_out(up, UART_IER, fctr | 0x30);
		serial_out(up, UART_TX, 0x60);
		serial_out(up, UART_IER, fctr | 0xb0);
		serial_out(up, UART_TX, 0x60);
		serial_out(up, UART_LCR, 0);
	}

	if (port->irq) {
		unsigned char iir1;
		/* Does the chip re-assert THRE when the interrupt is enabled again? */
		spin_lock_irqsave(&port->lock, flags);
		if (port->irqflags & IRQF_SHARED_SERIAL)
			disable_irq_nosync(port->irq);
		wait_for_xmitr(up, UART_LSR_THRE);
		serial_out(up, UART_IER, UART_IER_THRI);
		if (port->iotype >= UPIO_MEM)
			serial_in(up, UART_LCR);
		udelay(1);
		iir1 = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_IER, UART_IER_THRI);
		udelay(1);
		iir = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		if (port->irqflags & IRQF_SHARED_SERIAL)
			enable_irq(port->irq);
		spin_unlock_irqrestore(&port->lock, flags);
		if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || (port->flags & UPF_BUG_THRE))
			up->quirks |= UART_BUG_THRE;
	}

	retval = up->ops->setup_irq(up);
	if (retval)
		return retval;

	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UPF_FOURPORT) {
		if (!port->irq)
			port->mctrl |= TIOCM_OUT1;
	} else if (port->irq) {
		port->mctrl |= TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);
	if (!(port->flags & UPF_NO_TXEN_TEST)) {
		serial_out(up, UART_IER, UART_IER_THRI);
		lsr = (unsigned char)serial_in(up, UART_LSR);
		iir = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
			up->quirks |= UART_BUG_TXEN;
		else
			up->quirks &= (unsigned short)~UART_BUG_TXEN;
	}
	spin_unlock_irqrestore(&port->lock, flags);

	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;

	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_out(up, UART_IER, up->ier);
	if (port->flags & UPF_FOURPORT) {
		unsigned long icp = (port->iobase & 0xfe0) | 0x01f;
		iowrite8(0x80, reinterpret_cast<volatile void *>(mips_io_port_base + icp));
	}
	return 0;
}

void serial8250_do_shutdown(struct uart_port *port)
{
	struct uart8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	spin_unlock_irqrestore(&port->lock, flags);

	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UPF_FOURPORT) {
		port->mctrl |= TIOCM_OUT1;
	} else {
		port->mctrl &= ~TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);

	serial_out(up, UART_LCR, (int)(serial_in(up, UART_LCR) & ~UART_LCR_SBC));
	serial8250_clear_fifos(up);
	serial_in(up, UART_RX);
	up->ops->release_irq(up);
}

void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
	struct uart8250_port *up = up_to_u8250p(port);
	unsigned char cval;
	unsigned long flags;
	unsigned int baud, quot, frac = 0;

	switch (termios->c_cflag & CSIZE) {
	case CS5:
		cval = UART_LCR_WLEN5;
		break;
	case CS6:
		cval = 1;
		break;
	case CS7:
		cval = 2;
		break;
	default:
		cval = UART_LCR_WLEN8;
		break;
	}
	if (termios->c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (termios->c_cflag & PARENB) {
		cval |= UART_LCR_PARITY;
		if (up->quirks & UART_BUG_PARITY)
			up->parity_fifo_quirk = true;
	}
	if (!(termios->c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (termios->c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;

	baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
	if (!baud)
		baud = 9600;
	quot = serial8250_get_divisor(port, baud, &frac);

	if ((up->capabilities & UART_CAP_FIFO) && port->fifosize > 1) {
		if ((baud < 2400 && !up->dma) || up->parity_fifo_quirk)
			up->fcr &= (unsigned char)~UART_FCR_TRIGGER_MASK;
	}
	if ((up->capabilities & UART_CAP_AFE) && port->fifosize >= 32) {
		up->mcr &= (unsigned char)~UART_MCR_AFE;
		if (termios->c_cflag & CRTSCTS)
			up->mcr |= UART_MCR_AFE;
	}

	spin_lock_irqsave(&port->lock, flags);
	uart_update_timeout(port, termios->c_cflag, baud);
	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART_LSR_BI;
	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART_LSR_BI;
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	if (!(termios->c_cflag & CREAD))
		port->ignore_status_mask |= UART_LSR_DR;

	up->ier &= (unsigned char)~UART_IER_MSI;
	if (!(up->quirks & UART_BUG_NOMSR) &&
	    ((port->flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & UART_CAP_UUE)
		up->ier |= UART_IER_UUE;
	if (up->capabilities & UART_CAP_RTOIE)
		up->ier |= UART_IER_RTOIE;
	serial_out(up, UART_IER, up->ier);

	if (up->capabilities & UART_CAP_EFR) {
		unsigned char efr = (termios->c_cflag & CRTSCTS) ? UART_EFR_CTS : 0;
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, (port->flags & UPF_EXAR_EFR) ? 0x09 : UART_EFR, efr);
	}
	up->lcr = cval;
	serial8250_set_divisor(port, quot, frac);
	if (port->type == PORT_16750)
		serial_out(up, UART_FCR, up->fcr);
	serial_out(up, UART_LCR, up->lcr);
	if (port->type != PORT_16750) {
		if (up->fcr & UART_FCR_ENABLE_FIFO)
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, up->fcr);
	}
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int)
{
	struct uart8250_port *p = up_to_u8250p(port);
	if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X)
		serial_out(p, 0x8B, state ? 0xff : 0);
	serial8250_set_sleep(p, state != 0);
}

/* Called with the port lock held, which is dropped while the flip buffer is pushed. */
unsigned char serial8250_rx_chars(struct uart8250_port *up, unsigned char lsr) __requires(up->port.lock)
{
	struct uart_port *port = &up->port;
	int max_count = 256;
	do {
		unsigned char ch = 0;
		unsigned int flag = TTY_NORMAL;
		if (lsr & UART_LSR_DR)
			ch = (unsigned char)serial_in(up, UART_RX);
		port->icount.rx++;
		lsr |= up->lsr_saved_flags;
		up->lsr_saved_flags = 0;
		if (lsr & UART_LSR_BRK_ERROR_BITS) {
			if (lsr & UART_LSR_BI) {
				lsr &= (unsigned char)~(UART_LSR_FE | UART_LSR_PE);
				port->icount.brk++;
				if (port->handle_break)
					port->handle_break(port);
				if ((port->flags & UPF_SAK) && port->state)
					do_SAK(port->state->port.tty);
			} else if (lsr & UART_LSR_PE) {
				port->icount.parity++;
			} else if (lsr & UART_LSR_FE) {
				port->icount.frame++;
			}
			if (lsr & UART_LSR_OE)
				port->icount.overrun++;
			lsr &= (unsigned char)port->read_status_mask;
			if (lsr & UART_LSR_BI)
				flag = TTY_BREAK;
			else if (lsr & UART_LSR_PE)
				flag = TTY_PARITY;
			else if (lsr & UART_LSR_FE)
				flag = TTY_FRAME;
		}
		uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
		lsr = (unsigned char)serial_in(up, UART_LSR);
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && --max_count > 0);
	spin_unlock(&up->port.lock);
	tty_flip_buffer_push(&port->state->port);
	spin_lock(&up->port.lock);
	return lsr;
}

void serial8250_tx_chars(struct uart8250_port *up)
{
	struct uart_port *port = &up->port;
	struct uart_line_state *state = port->state;
	if (port->x_char) {
		serial_out(up, UART_TX, port->x_char);
		port->icount.tx++;
		port->x_char = 0;
		return;
	}
	if (uart_tx_stopped(port)) {
		serial8250_stop_tx(port);
		return;
	}
	if (!state->xmit_buf || uart_circ_empty(state)) {
		__stop_tx(up);
		return;
	}
	int count = (int)up->tx_loadsz;
	do {
		serial_out(up, UART_TX, state->xmit_buf[state->tail]);
		state->tail = (state->tail + 1) & UART_RING_MASK;
		port->icount.tx++;
		if (uart_circ_empty(state))
			break;
		if ((up->capabilities & UART_CAP_HFIFO) && (serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
			break;
	} while (--count > 0);
	if (uart_circ_chars_pending(state) < WAKEUP_CHARS)
		uart_write_wakeup(port);
	if (uart_circ_empty(state) && !(up->capabilities & UART_CAP_RPM))
		__stop_tx(up);
}

unsigned int serial8250_modem_status(struct uart8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = serial_in(up, UART_MSR);
	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
	struct uart8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	if (iir & UART_IIR_NO_INT)
		return 0;
	spin_lock_irqsave(&up->port.lock, flags);
	unsigned char status = (unsigned char)serial_in(up, UART_LSR);
	if (status & (UART_LSR_DR | UART_LSR_BI))
		status = serial8250_rx_chars(up, status);
	serial8250_modem_status(up);
	if (status & UART_LSR_THRE)
		serial8250_tx_chars(up);
	spin_unlock_irqrestore(&up->port.lock, flags);
	return 1;
}

int serial8250_default_handle_irq(struct uart_port *port)
{
	return serial8250_handle_irq(port, serial_in(up_to_u8250p(port), UART_IIR));
}

void serial8250_console_write(struct uart8250_port *up, const char *s, unsigned int count)
	__no_thread_safety_because("the lock is taken, only tried, or skipped, by the printing context")
{
	struct uart_port *port = &up->port;
	unsigned long flags;
	bool locked = true;

	if (port->sysrq) {
		locked = false;
		local_irq_save(flags);
	}
	else if (oops_in_progress) {
		local_irq_save(flags);
		locked = spin_trylock(&port->lock);
		if (!locked)
			local_irq_restore(flags);
	}
	else
		spin_lock_irqsave(&port->lock, flags);

	unsigned int ier = serial_in(up, UART_IER);
	serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);

	/* The UART lost its power over sleep: program it again before printing. */
	if (up->canary && up->canary != serial_in(up, UART_SCR)) {
		struct ktermios termios = {};
		termios.c_cflag = (tcflag_t)(port->cons ? port->cons->cflag : 0);
		if (!termios.c_cflag && port->state && port->state->port.tty)
			termios.c_cflag = port->state->port.tty->termios.c_cflag;
		unsigned int baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / 0xffff,
						       port->uartclk / 16);
		unsigned int frac = 0;
		unsigned int quot = serial8250_get_divisor(port, baud ? baud : 9600, &frac);
		serial8250_set_divisor(port, quot, frac);
		serial_out(up, UART_LCR, up->lcr);
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
		up->canary = 0;
	}

	uart_console_write(port, s, count, serial8250_console_putchar);
	wait_for_xmitr(up, BOTH_EMPTY);
	serial_out(up, UART_IER, (int)ier);
	if (up->msr_saved_flags)
		serial8250_modem_status(up);

	if (port->sysrq)
		local_irq_restore(flags);
	else if (locked)
		spin_unlock_irqrestore(&port->lock, flags);
}

int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';
	if (!port->iobase && !port->membase)
		return -ENODEV;
	if (options) {
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	} else if (probe) {
		/* Keep the rate the firmware left in the divisor. */
		struct uart8250_port *up = up_to_u8250p(port);
		unsigned int lcr = serial_in(up, UART_LCR);
		serial_out(up, UART_LCR, (int)(lcr | UART_LCR_DLAB));
		unsigned int quot = (unsigned int)serial_dl_read(up);
		serial_out(up, UART_LCR, (int)lcr);
		/* A divisor of 0 tells nothing: keep the default. */
		if (quot)
			baud = (int)(port->uartclk / 16 / quot);
	}
	return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

} // extern "C"
