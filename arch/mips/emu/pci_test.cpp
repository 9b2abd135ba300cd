/*
 * What the firmware stand-in publishes about malta's PCI devices, read back
 * through the firmware environment: the board's own functions, the devices
 * a test put on QEMU's command line (named in KTEST_PCI_EXPECT), and the
 * consistency of every assignment (windows, alignment, overlap, routes).
 */
#include <vexor/ktest.h>
#include <asm/qfw.h>

namespace {

constexpr u32 io_start = 0x18001000, io_end = 0x18010000;     /* ports 0x1000..0xffff */
constexpr u32 mem_start = 0x10000000, mem_end = 0x18000000;   /* PCI mem0 */

struct pci_bar {
	char kind;     /* 'i', 'm', 'p'; 0 without a BAR */
	u32 addr, size;
};

struct pci_fn {
	char name[32];
	char value[160];
	unsigned int dev, fn;
	int irq;       /* -1 without an interrupt pin */
	pci_bar bars[6];
};

int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/* Reads exactly `digits` hex digits (any number when 0); false on junk. */
bool hex(const char **p, int digits, u32 *out)
{
	u32 v = 0;
	int n = 0;
	while (hexval(**p) >= 0 && (digits == 0 || n < digits)) {
		v = v << 4 | (u32)hexval(**p);
		(*p)++;
		n++;
	}
	*out = v;
	return n > 0 && n <= 8 && (digits == 0 || n == digits);
}

bool expect_char(const char **p, char c)
{
	if (**p != c)
		return false;
	(*p)++;
	return true;
}

/* "EMU_PCI_00_dd_f" and "vvvv:dddd cccccc irq bar0 .. bar5". */
bool parse(pci_fn *f)
{
	const char *n = f->name;
	for (const char *q = "EMU_PCI_00_"; *q; q++)
		if (!expect_char(&n, *q))
			return false;
	u32 dev, fn;
	if (!hex(&n, 2, &dev) || !expect_char(&n, '_') || !hex(&n, 1, &fn) || *n || dev > 31 || fn > 7)
		return false;
	f->dev = dev;
	f->fn = fn;

	const char *p = f->value;
	u32 x;
	if (!hex(&p, 4, &x) || !expect_char(&p, ':') || !hex(&p, 4, &x) || !expect_char(&p, ' ') ||
	    !hex(&p, 6, &x) || !expect_char(&p, ' '))
		return false;
	if (*p == '-') {
		f->irq = -1;
		p++;
	} else {
		int irq = 0;
		if (*p < '0' || *p > '9')
			return false;
		while (*p >= '0' && *p <= '9')
			irq = irq * 10 + (*p++ - '0');
		f->irq = irq;
	}
	for (pci_bar &b : f->bars) {
		b = {};
		if (!expect_char(&p, ' '))
			return false;
		if (expect_char(&p, '-'))
			continue;
		b.kind = *p;
		if (b.kind != 'i' && b.kind != 'm' && b.kind != 'p')
			return false;
		p++;
		if (!hex(&p, 8, &b.addr) || !expect_char(&p, '+') || !hex(&p, 0, &b.size))
			return false;
	}
	return *p == 0;
}

/* The value with every BAR address dropped: "... m+1000 -". */
void masked(const char *value, char *out, unsigned int size)
{
	unsigned int o = 0;
	for (const char *p = value; *p && o + 1 < size; p++) {
		out[o++] = *p;
		if ((*p == 'i' || *p == 'm' || *p == 'p') && p > value && p[-1] == ' ')
			while (hexval(p[1]) >= 0)
				p++;
	}
	out[o] = 0;
}

void copy(char *dst, const char *src, unsigned int size)
{
	unsigned int i = 0;
	for (; src[i] && i + 1 < size; i++)
		dst[i] = src[i];
	dst[i] = 0;
}

bool starts_with(const char *s, const char *prefix)
{
	while (*prefix)
		if (*s++ != *prefix++)
			return false;
	return true;
}

pci_fn fns[64];

/* Every published function; -1 when a variable does not parse. */
int collect(struct ktest *t)
{
	int n = 0;
	static char name[64], value[256];
	for (int i = 0; qfw_enumenv(i, name, sizeof(name), value, sizeof(value)) == 0; i++) {
		if (!starts_with(name, "EMU_PCI_00_"))
			continue;
		if (n == (int)ARRAY_SIZE(fns))
			return -1;
		pci_fn &f = fns[n++];
		copy(f.name, name, sizeof(f.name));
		copy(f.value, value, sizeof(f.value));
		if (!parse(&f)) {
			ktest_fail(t, __FILE__, __LINE__, "%s=\"%s\" does not parse", name, value);
			return -1;
		}
	}
	return n;
}

/* The published value of `name`, addresses dropped, against `want`. */
void expect_function(struct ktest *t, const char *name, const char *want)
{
	static char value[256], got[256];
	if (qfw_getenv(name, value, sizeof(value)) != 0) {
		ktest_fail(t, __FILE__, __LINE__, "%s is not published", name);
		return;
	}
	masked(value, got, sizeof(got));
	if (!ktest_streq(got, want))
		ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", expected \"%s\"", name, got, want);
}

} // namespace

/* The host bridge and the PIIX4's four functions are on every malta. */
KTEST(emu_pci, board_functions_published, KTEST_STAGE_EARLY)
{
	expect_function(t, "EMU_PCI_00_00_0", "11ab:4620 060000 - - - - - - -");
	expect_function(t, "EMU_PCI_00_0a_0", "8086:7110 060100 - - - - - - -");
	expect_function(t, "EMU_PCI_00_0a_1", "8086:7111 010180 - - - - - i+10 -");
	expect_function(t, "EMU_PCI_00_0a_2", "8086:7112 0c0300 11 - - - - i+20 -");
	expect_function(t, "EMU_PCI_00_0a_3", "8086:7113 068000 9 - - - - - -");
	char buf[8];
	KT_EXPECT(t, qfw_getenv("EMU_PCI_00_0b_0", buf, sizeof(buf)) < 0);
}

/* Windows, natural alignment, whole pages for memory, no overlap, and
 * interrupt lines only where the PIRQs were routed. */
KTEST(emu_pci, assignments_are_consistent, KTEST_STAGE_EARLY)
{
	int n = collect(t);
	KT_ASSERT(t, n >= 5);
	for (int i = 0; i < n; i++) {
		const pci_fn &f = fns[i];
		bool pm = ktest_streq(f.name, "EMU_PCI_00_0a_3");   /* its SCI */
		if (f.irq >= 0 && f.irq != 10 && f.irq != 11 && !(pm && f.irq == 9))
			ktest_fail(t, __FILE__, __LINE__, "%s: irq %d", f.name, f.irq);
		for (const pci_bar &b : f.bars) {
			if (!b.kind)
				continue;
			bool io = b.kind == 'i';
			u32 lo = io ? io_start : mem_start, hi = io ? io_end : mem_end;
			bool sized = b.size && !(b.size & (b.size - 1)) && (io || b.size >= 0x1000);
			if (!sized || b.addr & (b.size - 1) || b.addr < lo || b.addr + b.size > hi ||
			    b.addr + b.size < b.addr)
				ktest_fail(t, __FILE__, __LINE__, "%s: BAR %c%x+%x misplaced", f.name,
					   b.kind, b.addr, b.size);
			for (int j = 0; j <= i; j++)
				for (const pci_bar &c : fns[j].bars) {
					if (&c == &b)
						break;
					if (c.kind && (c.kind == 'i') == io && c.addr < b.addr + b.size &&
					    b.addr < c.addr + c.size)
						ktest_fail(t, __FILE__, __LINE__, "%s: BAR at %x overlaps one of %s",
							   f.name, b.addr, fns[j].name);
				}
		}
	}
}

/*
 * The devices the test put on QEMU's command line, given in KTEST_PCI_EXPECT
 * as "NAME=value without addresses" entries separated by ','.
 */
KTEST_MANUAL(emu_pci, command_line_devices, KTEST_STAGE_EARLY)
{
	static char list[1024], name[32], want[160];
	KT_ASSERT(t, qfw_getenv("KTEST_PCI_EXPECT", list, sizeof(list)) == 0);
	int checked = 0;
	for (const char *p = list; *p;) {
		unsigned int i = 0;
		while (*p && *p != '=' && i + 1 < sizeof(name))
			name[i++] = *p++;
		name[i] = 0;
		KT_ASSERT(t, *p == '=');
		p++;
		i = 0;
		while (*p && *p != ',' && i + 1 < sizeof(want))
			want[i++] = *p++;
		want[i] = 0;
		if (*p == ',')
			p++;
		expect_function(t, name, want);
		checked++;
	}
	KT_EXPECT(t, checked > 0);
}
