/*
 * SoC register window of the emulator board.  An access through the
 * register window reaches the model of the block that owns the address:
 * C++ models for blocks QEMU lacks, or QEMU's own device of the same kind
 * for the standard blocks (the UARTs are 16550s on both).  An address that
 * no block owns reads 0 and ignores writes, as unassigned SoC addresses do.
 */
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <asm/qfw.h>
#include "emu.h"

namespace {

/*
 * A register value that a test may set through a firmware environment
 * variable (hexadecimal, "0x" optional).  The variable is read on first
 * use once the firmware answers: before qfw_init nothing answers (the
 * request comes back with an empty value), so the built-in value stands
 * and the variable is asked again on the next access.
 */
struct env_override {
	const char *name;
	u32 value;          /* the built-in value until the variable is read */
	bool latched;
};

bool parse_hex(const char *s, u32 *v)
{
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
		s += 2;
	if (!*s)
		return false;
	u32 r = 0;
	for (; *s; s++) {
		unsigned int d;
		if (*s >= '0' && *s <= '9')
			d = *s - '0';
		else if (*s >= 'a' && *s <= 'f')
			d = *s - 'a' + 10;
		else if (*s >= 'A' && *s <= 'F')
			d = *s - 'A' + 10;
		else
			return false;
		r = r << 4 | d;
	}
	*v = r;
	return true;
}

u32 override_value(env_override &o)
{
	if (!o.latched) {
		char buf[24];
		int status = qfw_getenv(o.name, buf, sizeof(buf));
		if (status != 0 || buf[0]) {   /* the firmware answered */
			u32 v;
			if (status == 0 && parse_hex(buf, &v))
				o.value = v;
			o.latched = true;
		}
	}
	return o.value;
}

/* CHIP_FAMILY_ID (+0x00) and the product-option status (+0x30: nothing disabled). */
constinit env_override chip_family_id = { "EMU_CHIP_FAMILY_ID", EMU_CHIP_FAMILY_ID, false };
constinit env_override product_options = { "EMU_PRODUCT_OPTIONS", 0, false };

u32 chip_read(const emu_block *, unsigned long off, unsigned int)
{
	switch (off) {
	case 0x00: return override_value(chip_family_id);
	case 0x30: return override_value(product_options);
	default: return 0;
	}
}

void ignore_write(const emu_block *, unsigned long, u32, unsigned int) {}

/*
 * Wake-up timer: a seconds counter and a 27 MHz prescaler that counts each
 * second down from its reload value, kept running from CP0 Count (which
 * QEMU steps every EMU_COUNT_NS on both CPUs from the same clock).  Count wraps
 * after about 25 s, so the model must be read at least every half of that
 * (when the reading CPU changes) to keep time; the clocksource reads it
 * every tick, and a deferred tick comes within 0x7fffffff counts.  The alarm is stored,
 * its event is not raised.  Both CPUs may read it: a small lock with
 * interrupts off guards the state.
 */
struct wktmr_model {
	u32 sec;          /* seconds counter */
	u32 sub;          /* ticks into the current second */
	u32 reload;       /* prescaler register (bits 24..0: ticks per second) */
	u32 alarm;
	u32 event;
	u32 last_count;   /* CP0 Count at the last update */
	u32 frac;         /* remainder of the Count-to-tick conversion */
	unsigned int last_cpu;   /* whose Count last_count is */
	bool started;
	int lock;
	u32 count_skew[2];   /* per CPU: what writes to Count took off it */
};

constinit wktmr_model wktmr = { .sec = 0, .sub = 0, .reload = 27000000, .alarm = 0, .event = 0,
				.last_count = 0, .frac = 0, .last_cpu = 0, .started = false, .lock = 0,
				.count_skew = { 0, 0 } };

/* Timer ticks per Count: 27 MHz x the Count period, as a reduced fraction. */
constexpr u32 gcd(u32 a, u32 b) { return b ? gcd(b, a % b) : a; }
constexpr u32 tick_g = gcd(27u * EMU_COUNT_NS, 1000u);
constexpr u32 tick_num = 27u * EMU_COUNT_NS / tick_g;
constexpr u32 tick_den = 1000u / tick_g;
static_assert((u64)tick_den * tick_num < 0x100000000ull, "conversion must fit 32 bits");

unsigned long wktmr_lock()
{
	unsigned long flags;
	__asm__ __volatile__("di %0\n\tehb" : "=r"(flags) : : "memory");
	while (__atomic_exchange_n(&wktmr.lock, 1, __ATOMIC_ACQUIRE))
		;
	return flags & 1;
}

void wktmr_unlock(unsigned long flags)
{
	__atomic_store_n(&wktmr.lock, 0, __ATOMIC_RELEASE);
	if (flags)
		__asm__ __volatile__("ei\n\tehb" : : : "memory");
}

/* Count as if nobody had written it: both CPUs' values then agree. */
u32 unwritten_count()
{
	return read_c0_count() + wktmr.count_skew[read_c0_ebase() & 1];
}

} // namespace

extern "C" u32 emu_unwritten_count(void)
{
	return unwritten_count();
}

extern "C" u32 emu_count_skew(void)
{
	return __atomic_load_n(&wktmr.count_skew[read_c0_ebase() & 1], __ATOMIC_RELAXED);
}

namespace {

void wktmr_advance()
{
	u32 now = unwritten_count();
	const unsigned int cpu = read_c0_ebase() & 1;
	if (!wktmr.started) {
		wktmr.started = true;
		wktmr.last_count = now;
		wktmr.last_cpu = cpu;
		return;
	}
	/*
	 * The CPU's own Count only runs forwards; the other CPU's may lag
	 * behind it, by what the host held a CPU between the read and the
	 * write of a Count write took off it (100 ms and more on a loaded
	 * host), and then the model waits for it.  Read as a wrapped-around
	 * forward step, such a lag once made the clock jump by a Count wrap
	 * at each change of CPU.
	 */
	u32 delta = now - wktmr.last_count;
	if (delta == 0 || (cpu != wktmr.last_cpu && (s32)delta < 0))
		return;
	wktmr.last_count = now;
	wktmr.last_cpu = cpu;
	u32 r = delta % tick_den;
	u32 part = r * tick_num + wktmr.frac;
	u32 ticks = (delta / tick_den) * tick_num + part / tick_den;
	wktmr.frac = part % tick_den;
	u32 per_sec = wktmr.reload & 0x1ffffff;
	if (!per_sec)
		return;
	u32 sub = wktmr.sub + ticks;   /* below 2^31 + 2^25: no overflow */
	wktmr.sec += sub / per_sec;
	wktmr.sub = sub % per_sec;
}

u32 wktmr_model_read(const emu_block *, unsigned long off, unsigned int)
{
	unsigned long flags = wktmr_lock();
	wktmr_advance();
	u32 v = 0;
	switch (off) {
	case 0x00: v = wktmr.event; break;
	case 0x04: v = wktmr.sec; break;
	case 0x08: v = wktmr.alarm; break;
	case 0x0c: v = wktmr.reload; break;
	/* Counts down; shows the reload value itself for the tick that starts a second. */
	case 0x10: v = (wktmr.reload & 0x1ffffff) - wktmr.sub; break;
	}
	wktmr_unlock(flags);
	return v;
}

void wktmr_model_write(const emu_block *, unsigned long off, u32 v, unsigned int)
{
	unsigned long flags = wktmr_lock();
	wktmr_advance();
	switch (off) {
	case 0x00: wktmr.event &= ~v; break;
	case 0x04: wktmr.sec = v; break;
	case 0x08: wktmr.alarm = v; break;
	case 0x0c:
		wktmr.reload = v;
		if (v & 0x1ffffff)
			wktmr.sub %= v & 0x1ffffff;
		break;
	}
	wktmr_unlock(flags);
}

/*
 * SoC UART n: 16550 registers 4 bytes apart.  Malta's UARTs have them 1
 * byte apart (COM1, COM2) or 8 bytes apart (the CBUS UART); `arg` holds the
 * malta base and `shift` the spacing.
 */
u32 uart_read(const emu_block *b, unsigned long off, unsigned int)
{
	unsigned long base = b->arg;
	unsigned int shift = b->shift;
	return *(volatile u8 *)(base + ((off >> 2) << shift));
}

void uart_write(const emu_block *b, unsigned long off, u32 v, unsigned int)
{
	unsigned long base = b->arg;
	unsigned int shift = b->shift;
	*(volatile u8 *)(base + ((off >> 2) << shift)) = (u8)v;
}

/*
 * The core's register block (CP0 22 select 6 gives its base): the
 * prefetch control register at +0; the other words just hold their value.
 * Writing bit 8 discards the prefetch buffer; the bit reads back clear once
 * the discard is done, which on the model is at once.  The discards are
 * counted for the tests.
 */
constinit u32 prefetch_ctrl = 0;
constinit unsigned int prefetch_discards = 0;

/* The block's other words are plain registers that keep what is written. */
constinit u32 core_block_words[0x100 / 4];
static_assert((EMU_CORE_BLOCK_BASE & 0xfffc0000u) == 0x11f00000u,
	      "asm/io.h routes the block's uncached alias at 0xb1f00000");

u32 core_block_read(const emu_block *, unsigned long off, unsigned int)
{
	return off == 0 ? prefetch_ctrl : core_block_words[(off & 0xff) / 4];
}

void core_block_write(const emu_block *, unsigned long off, u32 v, unsigned int)
{
	if (off != 0) {
		core_block_words[(off & 0xff) / 4] = v;
		return;
	}
	if (v & 0x100)
		__atomic_fetch_add(&prefetch_discards, 1, __ATOMIC_RELAXED);
	prefetch_ctrl = v & ~0x100u;
}

/*
 * The pin-multiplexing registers of the top-level control block and of the
 * always-on block: plain words that keep what the board set-up wrote.
 */
constinit u32 pinmux_words[2][0x100 / 4];

u32 pinmux_read(const emu_block *b, unsigned long off, unsigned int)
{
	return pinmux_words[b->arg][(off & 0xff) / 4];
}

void pinmux_write(const emu_block *b, unsigned long off, u32 v, unsigned int)
{
	pinmux_words[b->arg][(off & 0xff) / 4] = v;
}

constexpr emu_block blocks[] = {
	{ .start = EMU_CORE_BLOCK_BASE, .size = 0x100, .read = core_block_read, .write = core_block_write, .arg = 0, .shift = 0 },
	{ .start = 0x10404000, .size = 0x100, .read = chip_read, .write = ignore_write, .arg = 0, .shift = 0 },
	{ .start = 0x10408E80, .size = 0x14, .read = wktmr_model_read, .write = wktmr_model_write, .arg = 0, .shift = 0 },
	{ .start = 0x10404100, .size = 0x100, .read = pinmux_read, .write = pinmux_write, .arg = 0, .shift = 0 },
	{ .start = 0x10408500, .size = 0x20, .read = pinmux_read, .write = pinmux_write, .arg = 1, .shift = 0 },
	{ .start = 0x10406800, .size = 0x20, .read = uart_read, .write = uart_write, .arg = MALTA_COM1, .shift = 0 },
	{ .start = 0x10406840, .size = 0x20, .read = uart_read, .write = uart_write, .arg = MALTA_COM2, .shift = 0 },
	{ .start = 0x10406880, .size = 0x20, .read = uart_read, .write = uart_write, .arg = MALTA_CBUS_UART, .shift = 3 },
};

const emu_block *find_block(unsigned long phys)
{
	for (const emu_block &b : blocks)
		if (phys - b.start < b.size)
			return &b;
	if (const emu_block *b = emu_power_find_block(phys))
		return b;
	return emu_intc_find_block(phys);
}

} // namespace

extern "C" u32 emu_soc_read(unsigned long phys, unsigned int width)
{
	const emu_block *b = find_block(phys);
	return b ? b->read(b, phys - b->start, width) : 0;
}

extern "C" void emu_soc_write(unsigned long phys, u32 value, unsigned int width)
{
	const emu_block *b = find_block(phys);
	if (b)
		b->write(b, phys - b->start, value, width);
}

extern "C" unsigned int emu_prefetch_discards(void)
{
	return __atomic_load_n(&prefetch_discards, __ATOMIC_RELAXED);
}

/*
 * A write to CP0 Count (the counter-frequency measurement writes 0) would
 * make the wake-up timer jump: the model keeps time from the value Count
 * would have had.
 */
extern "C" void emu_write_c0_count(u32 value)
{
	unsigned long flags = wktmr_lock();
	u32 old = read_c0_count();
	__write_32bit_c0_register(9, 0, value);
	wktmr.count_skew[read_c0_ebase() & 1] += old - value;
	wktmr_unlock(flags);
}
