/*
 * PCI set-up of the firmware stand-in.  Malta's devices come up with
 * unassigned BARs and interrupt lines, so, as the box's firmware would,
 * this walks bus 0 through the GT-64120's configuration registers, sizes
 * and places every BAR, routes the PIIX4's PIRQ lines to the i8259, writes
 * each function's interrupt line, turns decoding and bus mastering on, and
 * publishes the result in the firmware environment.  It relies on QEMU's
 * boot stub having moved the GT-64120 and its PCI windows (see below).
 *
 * One variable per function found:
 *
 *	EMU_PCI_<bb>_<dd>_<f> = "<vvvv>:<dddd> <cccccc> <irq> <bar0> ... <bar5>"
 *
 *   bb, dd, f  bus, device and function, hex (bus 2 digits, device 2, f 1),
 *              e.g. EMU_PCI_00_12_0 is device 18 function 0 on bus 0.
 *   vvvv:dddd  vendor and device id, 4 hex digits each.
 *   cccccc     class code: base class, subclass, programming interface.
 *   irq        i8259 input (decimal) that the function interrupts on, also
 *              written to its interrupt-line register; "-" when the
 *              function has no interrupt pin.
 *   barN       "-" when there is no BAR (also the upper half of a 64-bit
 *              BAR, every BAR of the host bridge, and a BAR that found no
 *              room, which the console reports), otherwise a kind
 *              letter, the CPU physical address and the size, both hex:
 *              "i18002000+20" I/O (port 0x2000), "m10000000+1000" memory,
 *              "p10000000+2000000" prefetchable memory.  The size is the
 *              room the BAR was given (memory: at least 4 KiB).
 *
 *	EMU_PCI_00_12_0=8086:24cd 0c0320 11 m10000000+1000 - - - - -
 *
 * Memory BARs live in the PCI memory window mem0 (bus and CPU addresses are
 * the same there), each at least one 4 KiB page so that the kernel can map
 * it alone; I/O BARs live above the ISA ports and clear of the PIIX4's
 * fixed blocks.  PCI interrupts are level-triggered and shared: PIRQ A and
 * B go to IRQ 10, C and D to IRQ 11, and both are set level-sensitive in
 * the i8259's edge/level registers.  The PIIX4's power management function
 * raises its SCI on IRQ 9 instead of a PIRQ.
 * Expansion ROMs stay disabled.
 */
#include "fw.h"

namespace {

/* Addresses as QEMU's boot stub leaves them, through KSEG1. */
constexpr uintptr_t gt_regs = 0xbbe00000;          /* GT-64120 internal registers */
constexpr u32 gt_cfg_address = 0xcf8;
constexpr u32 gt_cfg_data = 0xcfc;
constexpr u32 io_window_cpu = 0x18000000;          /* CPU address of I/O port 0 */
constexpr uintptr_t io_window_kseg1 = 0xa0000000 + io_window_cpu;
constexpr u32 mem_window_start = 0x10000000;       /* mem0 */
constexpr u32 mem_window_end = 0x18000000;
constexpr u32 io_alloc_start = 0x1000;
constexpr u32 io_alloc_end = 0x10000;              /* 16-bit decoders must reach it */
constexpr u32 mem_min_size = 0x1000;

/* I/O ports the PIIX4 decodes itself: SMBus and the ACPI GPE block. */
struct io_range {
	u32 start, end;
};
constexpr io_range io_reserved[] = {
	{ 0x1100, 0x1140 },
	{ 0xafe0, 0xafe4 },
};

/* The PIIX4's ISA bridge: function 0 of device 10. */
constexpr unsigned int piix4_dev = 10;
constexpr unsigned int piix4_pirq_route = 0x60;    /* PIRQ A..D, one byte each */
constexpr u8 pirq_irq[4] = { 10, 10, 11, 11 };
constexpr uintptr_t elcr1 = io_window_kseg1 + 0x4d0;
constexpr uintptr_t elcr2 = io_window_kseg1 + 0x4d1;
constexpr u32 piix4_pm_id = 0x71138086;
constexpr int piix4_sci_irq = 9;

/*
 * Malta's wiring of slot and pin to PIRQ: the PIIX4's own functions (device
 * 10) share PIRQ D, the on-board Ethernet (11) has B, the audio (12) C, and
 * the four slots 18..21 rotate A..D by pin.  Other devices pass their pin
 * straight through.
 */
unsigned int slot_pirq(unsigned int dev, unsigned int pin)
{
	switch (dev) {
	case 10:
		return 3;
	case 11:
		return 1;
	case 12:
		return 2;
	default:
		if (dev >= 18 && dev <= 21)
			return (dev - 18 + pin - 1) & 3;
		return (pin - 1) & 3;
	}
}

enum : u32 {
	PCI_VENDOR_ID = 0x00,
	PCI_COMMAND = 0x04,
	PCI_CLASS_REVISION = 0x08,
	PCI_HEADER = 0x0c,
	PCI_BAR0 = 0x10,
	PCI_ROM = 0x30,
	PCI_INTERRUPT = 0x3c,
	CMD_IO = 1u << 0,
	CMD_MEMORY = 1u << 1,
	CMD_MASTER = 1u << 2,
	BAR_IO = 1u << 0,
	BAR_TYPE_MASK = 3u << 1,
	BAR_TYPE_64 = 2u << 1,
	BAR_PREFETCH = 1u << 3,
};

volatile u32 &gt(u32 off) { return *(volatile u32 *)(gt_regs + off); }

u32 cfg_read(unsigned int dev, unsigned int fn, u32 reg)
{
	gt(gt_cfg_address) = 0x80000000u | dev << 11 | fn << 8 | (reg & 0xfc);
	return gt(gt_cfg_data);
}

void cfg_write(unsigned int dev, unsigned int fn, u32 reg, u32 v)
{
	gt(gt_cfg_address) = 0x80000000u | dev << 11 | fn << 8 | (reg & 0xfc);
	gt(gt_cfg_data) = v;
}

/* The controller moves whole words only; the status half of the command
 * word is write-one-to-clear, so it is written as zeros. */
void cfg_write_command(unsigned int dev, unsigned int fn, u32 cmd)
{
	cfg_write(dev, fn, PCI_COMMAND, cmd & 0xffff);
}

struct bar {
	unsigned int dev, fn, index;
	u32 size;
	bool io, prefetch, is64;
	u32 cpu_addr;      /* 0 until placed */
};

constexpr unsigned int max_functions = 32 * 8;
constexpr unsigned int max_bars = 64;

struct function {
	unsigned int dev, fn;
	u32 id, class_rev;
	u8 pin;
	bool host_bridge;
};

function functions[max_functions];
unsigned int nr_functions;
bar bars[max_bars];
unsigned int nr_bars;

/* Sizes the BARs of one function with decoding off, restoring nothing:
 * every BAR is placed afresh. */
void size_bars(const function &f)
{
	u32 cmd = cfg_read(f.dev, f.fn, PCI_COMMAND) & 0xffff;
	cfg_write_command(f.dev, f.fn, cmd & ~(CMD_IO | CMD_MEMORY));
	for (unsigned int i = 0; i < 6; i++) {
		u32 reg = PCI_BAR0 + 4 * i;
		cfg_write(f.dev, f.fn, reg, 0xffffffff);
		u32 v = cfg_read(f.dev, f.fn, reg);
		if (v == 0 || v == 0xffffffff)
			continue;
		bar b = { .dev = f.dev, .fn = f.fn, .index = i, .size = 0,
			  .io = (v & BAR_IO) != 0, .prefetch = false, .is64 = false, .cpu_addr = 0 };
		if (b.io) {
			b.size = ~(v & ~3u) + 1;
			if (b.size > 0x10000)          /* upper bits not decoded: 16-bit BAR */
				b.size &= 0xffff;
		} else {
			b.size = ~(v & ~0xfu) + 1;
			b.prefetch = (v & BAR_PREFETCH) != 0;
			b.is64 = (v & BAR_TYPE_MASK) == BAR_TYPE_64 && i < 5;
			if (b.size < mem_min_size)
				b.size = mem_min_size;
		}
		if (b.is64) {
			/* Placed below 4 GiB: the upper half stays zero. */
			cfg_write(f.dev, f.fn, reg + 4, 0);
			i++;
		}
		if (b.size == 0 || (b.size & (b.size - 1)) != 0)
			continue;
		if (nr_bars == max_bars) {
			fw_puts("qfw: pci: too many BARs\n");
			break;
		}
		bars[nr_bars++] = b;
	}
	/* Expansion ROMs stay off. */
	cfg_write(f.dev, f.fn, PCI_ROM, 0);
}

u32 align_up(u32 v, u32 a) { return (v + a - 1) & ~(a - 1); }

/* First naturally aligned place of `size` at or above `*next` that avoids
 * the reserved I/O ranges; 0 when nothing fits below `end`. */
u32 place(u32 *next, u32 size, u32 end, bool io)
{
	u32 at = align_up(*next, size);
	bool moved = io;
	while (moved) {
		moved = false;
		for (const io_range &r : io_reserved)
			if (at < r.end && at + size > r.start) {
				at = align_up(r.end, size);
				moved = true;
			}
	}
	if (at < *next || at + size > end || at + size < at)
		return 0;
	*next = at + size;
	return at;
}

/* Largest first, so that natural alignment wastes nothing. */
void sort_bars()
{
	for (unsigned int i = 1; i < nr_bars; i++) {
		bar b = bars[i];
		unsigned int j = i;
		for (; j > 0 && bars[j - 1].size < b.size; j--)
			bars[j] = bars[j - 1];
		bars[j] = b;
	}
}

void assign_bars()
{
	sort_bars();
	u32 next_io = io_alloc_start, next_mem = mem_window_start;
	for (unsigned int i = 0; i < nr_bars; i++) {
		bar &b = bars[i];
		u32 at = b.io ? place(&next_io, b.size, io_alloc_end, true)
			      : place(&next_mem, b.size, mem_window_end, false);
		if (!at) {
			fw_puts("qfw: pci: no room for a BAR of device ");
			fw_put_dec(b.dev);
			fw_puts("\n");
			continue;
		}
		cfg_write(b.dev, b.fn, PCI_BAR0 + 4 * b.index, at);
		b.cpu_addr = b.io ? io_window_cpu + at : at;
	}
}

/* Decoding of the kinds the function's placed BARs need, and mastering. */
void enable(const function &f)
{
	u32 cmd = cfg_read(f.dev, f.fn, PCI_COMMAND) & 0xffff;
	u32 want = 0;
	for (unsigned int i = 0; i < nr_bars; i++)
		if (bars[i].dev == f.dev && bars[i].fn == f.fn && bars[i].cpu_addr)
			want |= bars[i].io ? CMD_IO : CMD_MEMORY;
	if (want)
		cfg_write_command(f.dev, f.fn, cmd | want | CMD_MASTER);
}

void route_pirqs()
{
	u32 route = 0;
	u8 level1 = 0, level2 = 0;
	for (unsigned int i = 0; i < 4; i++) {
		route |= (u32)pirq_irq[i] << (8 * i);
		if (pirq_irq[i] < 8)
			level1 |= (u8)(1u << pirq_irq[i]);
		else
			level2 |= (u8)(1u << (pirq_irq[i] - 8));
	}
	cfg_write(piix4_dev, 0, piix4_pirq_route, route);
	*(volatile u8 *)elcr1 = (u8)(*(volatile u8 *)elcr1 | level1);
	*(volatile u8 *)elcr2 = (u8)(*(volatile u8 *)elcr2 | level2);
}

/* The i8259 input of the function's pin, also written to its interrupt
 * line; -1 without a pin. */
int route_interrupt(const function &f)
{
	if (f.pin < 1 || f.pin > 4 || f.host_bridge)
		return -1;
	int irq = f.id == piix4_pm_id ? piix4_sci_irq : pirq_irq[slot_pirq(f.dev, f.pin)];
	u32 v = cfg_read(f.dev, f.fn, PCI_INTERRUPT);
	cfg_write(f.dev, f.fn, PCI_INTERRUPT, (v & ~0xffu) | (u32)irq);
	return irq;
}

/* --- publishing --- */
struct text {
	char buf[160];
	unsigned long len;

	void put(char c)
	{
		if (len < sizeof(buf) - 1)
			buf[len++] = c;
	}
	void hex(u32 v, int digits)
	{
		for (int i = digits - 1; i >= 0; i--)
			put("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
	}
	void hex(u32 v)
	{
		int digits = 1;
		while (digits < 8 && (v >> (4 * digits)))
			digits++;
		hex(v, digits);
	}
	void dec(u32 v)
	{
		char tmp[12];
		int n = 0;
		do {
			tmp[n++] = (char)('0' + v % 10);
			v /= 10;
		} while (v);
		while (n)
			put(tmp[--n]);
	}
};

void publish(const function &f, int irq)
{
	text name = {};
	for (const char *p = "EMU_PCI_00_"; *p; p++)
		name.put(*p);
	name.hex(f.dev, 2);
	name.put('_');
	name.hex(f.fn, 1);

	text v = {};
	v.hex(f.id & 0xffff, 4);
	v.put(':');
	v.hex(f.id >> 16, 4);
	v.put(' ');
	v.hex(f.class_rev >> 8, 6);
	v.put(' ');
	if (irq < 0)
		v.put('-');
	else
		v.dec((u32)irq);
	for (unsigned int i = 0; i < 6; i++) {
		v.put(' ');
		const bar *b = nullptr;
		for (unsigned int j = 0; j < nr_bars; j++)
			if (bars[j].dev == f.dev && bars[j].fn == f.fn && bars[j].index == i)
				b = &bars[j];
		if (!b || !b->cpu_addr) {
			v.put('-');
			continue;
		}
		v.put(b->io ? 'i' : b->prefetch ? 'p' : 'm');
		v.hex(b->cpu_addr, 8);
		v.put('+');
		v.hex(b->size);
	}
	if (fw_env_set(name.buf, name.len, v.buf, v.len) != 0)
		fw_puts("qfw: pci: environment full\n");
}

void scan()
{
	for (unsigned int dev = 0; dev < 32; dev++) {
		for (unsigned int fn = 0; fn < 8; fn++) {
			u32 id = cfg_read(dev, fn, PCI_VENDOR_ID);
			if ((id & 0xffff) == 0xffff || (id & 0xffff) == 0) {
				if (fn == 0)
					break;
				continue;
			}
			u32 header = cfg_read(dev, fn, PCI_HEADER) >> 16 & 0xff;
			function &f = functions[nr_functions++];
			f.dev = dev;
			f.fn = fn;
			f.id = id;
			f.class_rev = cfg_read(dev, fn, PCI_CLASS_REVISION);
			f.pin = (u8)(cfg_read(dev, fn, PCI_INTERRUPT) >> 8);
			/* The host bridge's BARs describe the controller's own
			 * windows; bridges to further buses are not expected. */
			f.host_bridge = (f.class_rev >> 16) == 0x0600;
			if (!f.host_bridge && (header & 0x7f) == 0)
				size_bars(f);
			if (fn == 0 && !(header & 0x80))
				break;
		}
	}
}

} // namespace

void fw_pci_setup()
{
	nr_functions = 0;
	nr_bars = 0;
	scan();
	assign_bars();
	route_pirqs();
	for (unsigned int i = 0; i < nr_functions; i++) {
		const function &f = functions[i];
		int irq = route_interrupt(f);
		enable(f);
		publish(f, irq);
	}
}
