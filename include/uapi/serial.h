/*
 * The serial-settings record of TIOCGSERIAL and TIOCSSERIAL, the
 * RS-485 settings record, and the port types and flags they carry.
 */
#pragma once

#include <stdint.h>

struct serial_struct {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;	/* hundredths of a second */
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait;	/* hundredths of a second; 65535: no waiting */
	unsigned short closing_wait2;
	uint32_t iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	uint32_t iomap_base;
};
static_assert(sizeof(struct serial_struct) == 60);
static_assert(__builtin_offsetof(struct serial_struct, close_delay) == 32);
static_assert(__builtin_offsetof(struct serial_struct, io_type) == 34);
static_assert(__builtin_offsetof(struct serial_struct, hub6) == 36);
static_assert(__builtin_offsetof(struct serial_struct, closing_wait) == 40);
static_assert(__builtin_offsetof(struct serial_struct, closing_wait2) == 42);
static_assert(__builtin_offsetof(struct serial_struct, iomem_base) == 44);
static_assert(__builtin_offsetof(struct serial_struct, iomem_reg_shift) == 48);
static_assert(__builtin_offsetof(struct serial_struct, port_high) == 52);
static_assert(__builtin_offsetof(struct serial_struct, iomap_base) == 56);

struct serial_rs485 {
	uint32_t flags;
	uint32_t delay_rts_before_send;
	uint32_t delay_rts_after_send;
	uint32_t padding[5];
};
static_assert(sizeof(struct serial_rs485) == 32);


#define PORT_UNKNOWN	0
#define PORT_8250	1
#define PORT_16450	2
#define PORT_16550	3
#define PORT_16550A	4
#define PORT_CIRRUS	5
#define PORT_16650	6
#define PORT_16650V2	7
#define PORT_16750	8
#define PORT_STARTECH	9
#define PORT_16C950	10
#define PORT_16654	11
#define PORT_16850	12
#define PORT_RSA	13
#define PORT_NS16550A	14
#define PORT_XSCALE	15
#define PORT_U6_16550A	19
#define PORT_XR17D15X	21
#define PORT_8250_CIR	23
#define PORT_XR17V35X	24
#define PORT_16550A_FSL64 30
#define PORT_MAX_8250	30

#define UPIO_PORT	0
#define UPIO_HUB6	1
#define UPIO_MEM	2
#define UPIO_MEM32	3
#define UPIO_AU		4
#define UPIO_TSI	5
#define UPIO_MEM32BE	6
