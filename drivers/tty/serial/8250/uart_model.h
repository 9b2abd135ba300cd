/*
 * Tests only: a software UART behind a port's serial_in/serial_out hooks.
 * Registers live in memory; the chip kind decides what the FIFO control,
 * scratch and interrupt-identification registers answer, so detection
 * can be driven through every answer; carrier and CTS change on demand;
 * an absent chip reads 0xFF everywhere.
 */
#pragma once

#include <vexor/serial_8250.h>
#include <vexor/string.h>

namespace uart_model {

enum class chip { absent, i8250, i16450, i16550, i16550a, i16750 };

struct model {
	chip kind;
	unsigned int fifo_depth;            /* what a loop-back fill measures */
	unsigned char ier, lcr, mcr, scr, fcr, dll, dlm, msr_in;
	unsigned char rx[256];
	unsigned int rx_count;
	unsigned char tx[512];
	unsigned int tx_count;
	bool thre_pending;                  /* THRE interrupt waiting */
	bool fifo64;                        /* 16750: 64-byte mode selected */
};

inline model *of(struct uart_port *p) { return static_cast<model *>(p->private_data); }

inline unsigned char msr_lines(model *m)
{
	if (m->mcr & UART_MCR_LOOP) {
		unsigned char v = 0;
		if (m->mcr & UART_MCR_RTS) v |= UART_MSR_CTS;
		if (m->mcr & UART_MCR_DTR) v |= UART_MSR_DSR;
		if (m->mcr & UART_MCR_OUT1) v |= UART_MSR_RI;
		if (m->mcr & UART_MCR_OUT2) v |= UART_MSR_DCD;
		return v;
	}
	return m->msr_in;
}

inline unsigned int in(struct uart_port *p, int reg)
{
	model *m = of(p);
	if (m->kind == chip::absent)
		return 0xff;
	bool dlab = m->lcr & UART_LCR_DLAB;
	switch (reg) {
	case 0:
		if (dlab)
			return m->dll;
		if (m->rx_count) {
			unsigned char c = m->rx[0];
			memmove(m->rx, m->rx + 1, --m->rx_count);
			return c;
		}
		return 0;
	case 1:
		return dlab ? m->dlm : m->ier;
	case 2: {
		unsigned char v = (m->ier & UART_IER_THRI) && m->thre_pending ? 0x02 : UART_IIR_NO_INT;
		if (m->fcr & UART_FCR_ENABLE_FIFO) {
			if (m->kind == chip::i16550)
				v |= 0x80;
			else if (m->kind == chip::i16550a || m->kind == chip::i16750)
				v |= 0xc0;
			if (m->kind == chip::i16750 && m->fifo64)
				v |= 0x20;
		}
		if (m->ier & UART_IER_THRI)
			m->thre_pending = false;
		return v;
	}
	case 3:
		return m->lcr;
	case 4:
		return m->mcr;
	case 5:
		return UART_LSR_THRE | UART_LSR_TEMT | (m->rx_count ? UART_LSR_DR : 0);
	case 6:
		return msr_lines(m);
	case 7:
		return m->kind == chip::i8250 ? 0xff : m->scr;
	}
	return 0;
}

inline void out(struct uart_port *p, int reg, int value)
{
	model *m = of(p);
	unsigned char v = (unsigned char)value;
	bool dlab = m->lcr & UART_LCR_DLAB;
	switch (reg) {
	case 0:
		if (dlab) {
			m->dll = v;
		} else if (m->mcr & UART_MCR_LOOP) {
			unsigned int depth = m->fifo_depth ? m->fifo_depth : 1;
			if (m->rx_count < depth)
				m->rx[m->rx_count++] = v;
		} else if (m->tx_count < sizeof(m->tx)) {
			m->tx[m->tx_count++] = v;
		}
		break;
	case 1:
		if (dlab) {
			m->dlm = v;
		} else {
			if ((v & UART_IER_THRI) && !(m->ier & UART_IER_THRI))
				m->thre_pending = true;
			m->ier = v & 0x0f;
		}
		break;
	case 2:
		if (m->kind == chip::i16750 && dlab)
			m->fifo64 = v & UART_FCR7_64BYTE;
		if (v & UART_FCR_CLEAR_RCVR)
			m->rx_count = 0;
		m->fcr = v;
		break;
	case 3:
		m->lcr = v;
		break;
	case 4:
		m->mcr = v;
		break;
	case 7:
		m->scr = v;
		break;
	}
}

/* A free-standing port record driven by m, not on any line. */
inline void attach(struct uart8250_port *up, model *m)
{
	memset(up, 0, sizeof(*up));
	spin_lock_init(&up->port.lock);
	up->port.private_data = m;
	up->port.serial_in = in;
	up->port.serial_out = out;
	up->port.iotype = UPIO_MEM;
	up->port.mapbase = 0x1000;              /* any address: the hooks do the access */
	up->port.uartclk = 1843200;
	up->port.ops = &serial8250_pops;
	up->cur_iotype = UPIO_MEM;
	up->mcr_mask = 0xff;
	up->dl_read = [](struct uart8250_port *u) { return (int)(serial_in(u, 0) | serial_in(u, 1) << 8); };
	up->dl_write = [](struct uart8250_port *u, int v) {
		serial_out(u, 0, v & 0xff);
		serial_out(u, 1, v >> 8 & 0xff);
	};
}

} // namespace uart_model
