/*
 * Resource records: a range of physical addresses, I/O ports, bus numbers,
 * interrupt lines or DMA channels, with a name and the flag bits that say
 * what kind of range it is.  The formatting engine prints them with %pR.
 */
#pragma once

#include <vexor/types.h>

struct resource {
	resource_size_t start;
	resource_size_t end;       /* inclusive */
	const char *name;
	unsigned long flags;
};

#define IORESOURCE_IO       0x00000100
#define IORESOURCE_MEM      0x00000200
#define IORESOURCE_IRQ      0x00000400
#define IORESOURCE_DMA      0x00000800
#define IORESOURCE_BUS      0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_MEM_64   0x00100000
#define IORESOURCE_WINDOW   0x00200000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET    0x20000000
