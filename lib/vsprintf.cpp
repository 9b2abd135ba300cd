/*
 * The formatting engine: printf-style formats into a buffer of known size.
 * Every text the kernel makes passes through here, so it never writes past
 * the buffer, always terminates it (when it has any room), returns the
 * length the whole text would have had, and allocates nothing.  Besides
 * the standard conversions, %p followed by letters prints kernel objects
 * by reference (symbols, resources, addresses, UUIDs, escaped buffers,
 * bitmaps, nested formats).
 *
 * Relies on the escaping engine (string_helpers.cpp), the symbol table
 * (kallsyms), the warning report (panic.cpp) and the clock service for
 * %pCr.
 */
#include <vexor/kernel.h>
#include <vexor/bug.h>
#include <vexor/hexdump.h>
#include <vexor/ioport.h>
#include <vexor/kallsyms.h>
#include <vexor/string_helpers.h>

struct clk;

extern "C" unsigned long clk_get_rate(struct clk *clk);

int kptr_restrict;

/* Digit tables, shared with the hex helpers and dumps. */
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

namespace {

/* What format_decode found; a signed integer kind is its unsigned kind + 1. */
enum : u8 {
	SPEC_LITERAL = 0,
	SPEC_WIDTH,
	SPEC_PRECISION,
	SPEC_CHAR,
	SPEC_STRING,
	SPEC_POINTER,
	SPEC_PERCENT,
	SPEC_INVALID,
	SPEC_LONGLONG,
	SPEC_ULONG,
	SPEC_LONG,
	SPEC_UBYTE,
	SPEC_BYTE,
	SPEC_USHORT,
	SPEC_SHORT,
	SPEC_UINT,
	SPEC_INT,
	SPEC_SIZE,
	SPEC_PTRDIFF,
};

enum : u8 {
	F_SIGNED = 0x01,
	F_LEFT = 0x02,
	F_PLUS = 0x04,
	F_SPACE = 0x08,
	F_ZEROPAD = 0x10,
	F_LOWER = 0x20,
	F_ALT = 0x40,
};

constexpr u8 QUALIFIER_NONE = 0xFF;

struct format_spec {
	u8 kind;
	u8 flags;
	u8 base;
	u8 qualifier;
	s16 field_width;   /* -1: not given */
	s16 precision;     /* -1: not given */
};

/*
 * The output: a position that keeps counting past the end of the buffer,
 * so that measuring and formatting are one algorithm.  Positions are
 * indices, never pointers past the buffer.
 */
struct out {
	char *buf;
	size_t size;
	size_t pos;

	void put(char c)
	{
		if (pos < size)
			buf[pos] = c;
		pos++;
	}
	void pad(char c, int n)
	{
		while (n-- > 0)
			put(c);
	}
	void put_mem(const char *s, size_t n)
	{
		for (size_t i = 0; i < n; i++)
			put(s[i]);
	}
	size_t room() const { return pos < size ? size - pos : 0; }
};

/* A scratch text for the printers that assemble before padding; cut at its size. */
template <size_t N>
struct scratch {
	char text[N];
	out o;

	scratch() : text{}, o{text, N - 1, 0} {}
	const char *str()
	{
		text[o.pos < N - 1 ? o.pos : N - 1] = '\0';
		return text;
	}
};

/* Pairs "00".."99", each low digit first: the converters emit digits backwards. */
constexpr struct decpair_table {
	char d[100][2];
	constexpr decpair_table() : d{}
	{
		for (int i = 0; i < 100; i++) {
			d[i][0] = char('0' + i % 10);
			d[i][1] = char('0' + i / 10);
		}
	}
} decpair;

inline char *put_pair(char *buf, u32 r)
{
	buf[0] = decpair.d[r][0];
	buf[1] = decpair.d[r][1];
	return buf + 2;
}

/*
 * Decimal digits of r < 10^8, least significant first.  Division by 100 is
 * a multiply and shift: 0x28F5C29 / 2^32 is close enough to 1/100 for
 * r < 10^8, and 0x147B / 2^19 for r < 10^4.
 */
char *put_dec_trunc8(char *buf, u32 r)
{
	u32 q;

	if (r < 100)
		goto out_r;
	q = (u32)((r * (u64)0x28F5C29) >> 32);
	buf = put_pair(buf, r - 100 * q);
	if (q < 100)
		goto out_q;
	r = (u32)((q * (u64)0x28F5C29) >> 32);
	buf = put_pair(buf, q - 100 * r);
	if (r < 100)
		goto out_r;
	q = (r * 0x147B) >> 19;
	buf = put_pair(buf, r - 100 * q);
out_q:
	r = q;
out_r:
	put_pair(buf, r);
	return buf + (r < 10 ? 1 : 2);
}

/* Four digits of x mod 10000 (with leading zeros); returns x / 10000. */
u32 put_dec_helper4(char *buf, u32 x)
{
	u32 q = (u32)((x * (u64)879609303) >> 43);
	u32 r = x - q * 10000;
	u32 hi = (r * 0x147B) >> 19;

	put_pair(buf, r - 100 * hi);
	put_pair(buf + 2, hi);
	return q;
}

/*
 * Decimal digits of any 64-bit n, least significant first, with no 64-bit
 * division: n is taken as four 16-bit parts, and 2^16, 2^32, 2^48 in
 * base 10000 give the coefficients of each group of four digits.
 */
char *put_dec(char *buf, u64 n)
{
	if (n < 100000000)
		return put_dec_trunc8(buf, (u32)n);

	u32 d0 = (u32)n & 0xFFFF;
	u32 d1 = (u32)n >> 16;
	u32 h = (u32)(n >> 32);
	u32 d2 = h & 0xFFFF;
	u32 d3 = h >> 16;
	u32 q;

	q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
	q = put_dec_helper4(buf, q);
	q += 7671 * d3 + 9496 * d2 + 6 * d1;
	q = put_dec_helper4(buf + 4, q);
	q += 4749 * d3 + 42 * d2;
	q = put_dec_helper4(buf + 8, q);
	q += 281 * d3;
	buf += 12;
	if (q)
		return put_dec_trunc8(buf, q);
	while (buf[-1] == '0')
		--buf;
	return buf;
}

void number(out &o, u64 num, format_spec spec)
{
	char tmp[24];
	char sign = 0;
	const u8 locase = spec.flags & F_LOWER;
	const bool need_pfx = (spec.flags & F_ALT) && spec.base != 10;
	const bool is_zero = num == 0;
	int field_width = spec.field_width;
	int precision = spec.precision;
	int i;

	if (spec.flags & F_LEFT)
		spec.flags &= u8(~F_ZEROPAD);
	if (spec.flags & F_SIGNED) {
		if ((s64)num < 0) {
			sign = '-';
			num = 0 - num;
			field_width--;
		} else if (spec.flags & F_PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & F_SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	if (num < spec.base) {
		tmp[0] = hex_asc_upper[num] | locase;
		i = 1;
	} else if (spec.base != 10) {
		const unsigned int shift = spec.base == 16 ? 4 : 3;
		const unsigned int mask = spec.base - 1;
		i = 0;
		do {
			tmp[i++] = hex_asc_upper[num & mask] | locase;
			num >>= shift;
		} while (num);
	} else {
		i = (int)(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;
	if (!(spec.flags & (F_ZEROPAD | F_LEFT))) {
		o.pad(' ', field_width);
		field_width = 0;
	}
	if (sign)
		o.put(sign);
	if (need_pfx) {
		if (spec.base == 16 || !is_zero)
			o.put('0');
		if (spec.base == 16)
			o.put('X' | locase);
	}
	if (!(spec.flags & F_LEFT)) {
		o.pad((spec.flags & F_ZEROPAD) ? '0' : ' ', field_width);
		field_width = 0;
	}
	o.pad('0', precision - i);
	while (--i >= 0)
		o.put(tmp[i]);
	o.pad(' ', field_width);
}

/* Addresses in the first page are taken as bad pointers rather than faulted on. */
inline bool bad_ptr(const void *p, uintptr_t limit)
{
	return (uintptr_t)p < limit;
}

void string(out &o, const char *s, format_spec spec)
{
	if (bad_ptr(s, 4096))
		s = "(null)";
	size_t len = 0;
	const size_t lim = spec.precision < 0 ? (size_t)-1 : (size_t)spec.precision;
	while (len < lim && s[len])
		len++;
	const int pad = spec.field_width > 0 && (size_t)spec.field_width > len
				? spec.field_width - (int)len : 0;
	if (!(spec.flags & F_LEFT))
		o.pad(' ', pad);
	o.put_mem(s, len);
	if (spec.flags & F_LEFT)
		o.pad(' ', pad);
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr int default_ptr_width = 2 * sizeof(void *);

/* Hex of a whole word, zero-padded: "0x" and two digits per byte. */
void special_hex(out &o, unsigned long long num, int bytes)
{
	format_spec spec = {.kind = 0, .flags = F_ALT | F_LOWER | F_ZEROPAD, .base = 16,
			    .qualifier = 0, .field_width = s16(2 + 2 * bytes), .precision = -1};
	number(o, num, spec);
}

void symbol_string(out &o, const char *fmt, unsigned long value, format_spec spec)
{
	char sym[KSYM_SYMBOL_LEN];
	int (*print)(char *, unsigned long);

	if (fmt[1] == 'R')
		value &= ~1UL;
	if (*fmt == 'B')
		print = sprint_backtrace;
	else if (*fmt == 'S' || *fmt == 'F')
		print = sprint_symbol;
	else
		print = sprint_symbol_no_offset;
	print(sym, value);
	string(o, sym, spec);
}

void resource_string(out &o, const struct resource *res, format_spec spec, const char *fmt)
{
	static constexpr format_spec io_spec = {.kind = 0, .flags = F_ALT | F_LOWER | F_ZEROPAD,
		.base = 16, .qualifier = 0, .field_width = 6, .precision = -1};
	static constexpr format_spec mem_spec = {.kind = 0, .flags = F_ALT | F_LOWER | F_ZEROPAD,
		.base = 16, .qualifier = 0, .field_width = 10, .precision = -1};
	static constexpr format_spec bus_spec = {.kind = 0, .flags = F_LOWER | F_ZEROPAD,
		.base = 16, .qualifier = 0, .field_width = 2, .precision = -1};
	static constexpr format_spec dec_spec = {.kind = 0, .flags = 0,
		.base = 10, .qualifier = 0, .field_width = 0, .precision = -1};
	static constexpr format_spec str_spec = {.kind = 0, .flags = F_LEFT,
		.base = 0, .qualifier = 0, .field_width = -1, .precision = 10};
	static constexpr format_spec flag_spec = {.kind = 0, .flags = F_ALT | F_LOWER,
		.base = 16, .qualifier = 0, .field_width = 0, .precision = -1};

	scratch<59> s;
	const format_spec *specp;
	bool decode = fmt[0] == 'R';

	s.o.put('[');
	if (res->flags & IORESOURCE_IO) {
		string(s.o, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		string(s.o, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		string(s.o, "irq ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		string(s.o, "dma ", str_spec);
		specp = &dec_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		string(s.o, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		string(s.o, "??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}
	if (decode && (res->flags & IORESOURCE_UNSET)) {
		string(s.o, "size ", str_spec);
		number(s.o, (u64)(res->end - res->start + 1), *specp);
	} else {
		number(s.o, (u64)res->start, *specp);
		if (res->start != res->end) {
			s.o.put('-');
			number(s.o, (u64)res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			string(s.o, " 64bit", str_spec);
		if (res->flags & IORESOURCE_PREFETCH)
			string(s.o, " pref", str_spec);
		if (res->flags & IORESOURCE_WINDOW)
			string(s.o, " window", str_spec);
		if (res->flags & IORESOURCE_DISABLED)
			string(s.o, " disabled", str_spec);
	} else {
		string(s.o, " flags ", str_spec);
		number(s.o, (u64)res->flags, flag_spec);
	}
	s.o.put(']');
	string(o, s.str(), spec);
}

void hex_string(out &o, const u8 *addr, format_spec spec, const char *fmt)
{
	if (spec.field_width == 0)
		return;
	if (bad_ptr(addr, 17)) {
		string(o, "(null)", spec);
		return;
	}
	char sep;
	switch (fmt[1]) {
	case 'C': sep = ':'; break;
	case 'D': sep = '-'; break;
	case 'N': sep = 0; break;
	default: sep = ' '; break;
	}
	int len = spec.field_width < 0 ? 1 : spec.field_width;
	if (len > 64)
		len = 64;
	for (int i = 0; i < len; i++) {
		o.put(hex_asc_hi(addr[i]));
		o.put(hex_asc_lo(addr[i]));
		if (sep && i != len - 1)
			o.put(sep);
	}
}

constexpr unsigned int bits_per_long = 8 * sizeof(unsigned long);

inline bool test_bit_at(const unsigned long *bitmap, unsigned int bit)
{
	return (bitmap[bit / bits_per_long] >> (bit % bits_per_long)) & 1;
}

/* Bits [bit, bit + 32) of the bitmap (fewer at its end are the caller's to mask). */
inline u32 bitmap_chunk(const unsigned long *bitmap, unsigned int bit)
{
	return (u32)(bitmap[bit / bits_per_long] >> (bit % bits_per_long));
}

void bitmap_string(out &o, const unsigned long *bitmap, format_spec spec)
{
	const unsigned int nr_bits = spec.field_width > 0 ? (unsigned int)spec.field_width : 0;
	if (!nr_bits)
		return;
	if (bad_ptr(bitmap, 17)) {
		string(o, "(null)", spec);
		return;
	}
	/* The top chunk may be partial: it gets only as many digits as it has nibbles. */
	unsigned int chunk_bits = nr_bits % 32 ? nr_bits % 32 : 32;
	bool first = true;
	for (int start = (int)((nr_bits - 1) & ~31u); start >= 0; start -= 32) {
		u32 val = bitmap_chunk(bitmap, (unsigned int)start);
		if (chunk_bits < 32)
			val &= (1u << chunk_bits) - 1;
		format_spec hex = {.kind = 0, .flags = F_LOWER | F_ZEROPAD, .base = 16,
				   .qualifier = 0, .field_width = s16((chunk_bits + 3) / 4),
				   .precision = -1};
		if (!first)
			o.put(',');
		number(o, val, hex);
		first = false;
		chunk_bits = 32;
	}
}

void bitmap_list_string(out &o, const unsigned long *bitmap, format_spec spec)
{
	const unsigned int nr_bits = spec.field_width > 0 ? (unsigned int)spec.field_width : 0;
	if (!nr_bits)
		return;
	if (bad_ptr(bitmap, 17)) {
		string(o, "(null)", spec);
		return;
	}
	static constexpr format_spec dec = {.kind = 0, .flags = 0, .base = 10,
					    .qualifier = 0, .field_width = -1, .precision = -1};
	bool first = true;
	for (unsigned int bit = 0; bit < nr_bits; bit++) {
		if (!test_bit_at(bitmap, bit))
			continue;
		unsigned int last = bit;
		while (last + 1 < nr_bits && test_bit_at(bitmap, last + 1))
			last++;
		if (!first)
			o.put(',');
		first = false;
		number(o, bit, dec);
		if (last != bit) {
			o.put('-');
			number(o, last, dec);
		}
		bit = last;
	}
}

void mac_address_string(out &o, const u8 *addr, format_spec spec, const char *fmt)
{
	scratch<18> s;
	char sep = fmt[0] == 'M' ? ':' : 0;
	const bool reversed = fmt[1] == 'R';

	if (fmt[0] == 'M' && fmt[1] == 'F')
		sep = '-';
	for (int i = 0; i < 6; i++) {
		const u8 b = reversed ? addr[5 - i] : addr[i];
		s.o.put(hex_asc_hi(b));
		s.o.put(hex_asc_lo(b));
		if (sep && i != 5)
			s.o.put(sep);
	}
	string(o, s.str(), spec);
}

/* Dotted decimal; leading_zeros pads each part to three digits. */
void ip4_text(out &o, const u8 *addr, bool leading_zeros, char order)
{
	const bool reversed = order == 'h' || order == 'l';
	for (int i = 0; i < 4; i++) {
		const u8 b = addr[reversed ? 3 - i : i];
		char digits[4];   /* the converter stores whole pairs */
		const int n = (int)(put_dec_trunc8(digits, b) - digits);
		if (leading_zeros)
			o.pad('0', 3 - n);
		for (int d = n - 1; d >= 0; d--)
			o.put(digits[d]);
		if (i != 3)
			o.put('.');
	}
}

void ip6_word_hex(out &o, u16 word)
{
	bool started = false;
	for (int shift = 12; shift >= 0; shift -= 4) {
		const unsigned int nib = (word >> shift) & 0xF;
		if (nib || started || shift == 0) {
			o.put(hex_asc[nib]);
			started = true;
		}
	}
}

void ip6_compressed(out &o, const u8 *addr)
{
	u16 word[8];
	for (int i = 0; i < 8; i++)
		word[i] = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);

	bool v4mapped = word[5] == 0xFFFF;
	for (int i = 0; i < 5; i++)
		if (word[i])
			v4mapped = false;
	const bool isatap = (addr[8] == 0x00 || addr[8] == 0x02) && addr[9] == 0x00 &&
			    addr[10] == 0x5E && addr[11] == 0xFE;
	const bool with_ipv4 = v4mapped || isatap;
	const int range = with_ipv4 ? 6 : 8;

	/* The first longest run of zero words; a single zero word stays. */
	int colonpos = -1, longest = 1;
	for (int i = 0; i < range; i++) {
		int j = i;
		while (j < range && word[j] == 0)
			j++;
		if (j - i > longest) {
			longest = j - i;
			colonpos = i;
		}
	}

	bool needcolon = false;
	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			if (needcolon || i == 0)
				o.put(':');
			o.put(':');
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon)
			o.put(':');
		ip6_word_hex(o, word[i]);
		needcolon = true;
	}
	if (with_ipv4) {
		if (needcolon)
			o.put(':');
		ip4_text(o, addr + 12, false, 0);
	}
}

void ip6_text(out &o, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		o.put(hex_asc_hi(addr[2 * i]));
		o.put(hex_asc_lo(addr[2 * i]));
		o.put(hex_asc_hi(addr[2 * i + 1]));
		o.put(hex_asc_lo(addr[2 * i + 1]));
		if (fmt[0] == 'I' && i != 7)
			o.put(':');
	}
}

/* Socket addresses as they lie in memory: family in host order, the rest in network order. */
struct sockaddr_in_layout {
	u16 family;
	u8 port[2];
	u8 addr[4];
	u8 zero[8];
};
static_assert(sizeof(sockaddr_in_layout) == 16);

struct sockaddr_in6_layout {
	u16 family;
	u8 port[2];
	u8 flowinfo[4];
	u8 addr[16];
	u32 scope_id;
};
static_assert(sizeof(sockaddr_in6_layout) == 28);

constexpr u16 family_inet = 2;
constexpr u16 family_inet6 = 10;

inline u32 be_bytes(const u8 *p, int n)
{
	u32 v = 0;
	for (int i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

void ip4_addr_string(out &o, const u8 *addr, format_spec spec, const char *fmt)
{
	scratch<16> s;
	ip4_text(s.o, addr, fmt[0] == 'i', fmt[2]);
	string(o, s.str(), spec);
}

void ip6_addr_string(out &o, const u8 *addr, format_spec spec, const char *fmt)
{
	scratch<40> s;
	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed(s.o, addr);
	else
		ip6_text(s.o, addr, fmt);
	string(o, s.str(), spec);
}

void ip_sockaddr_string(out &o, const void *ptr, format_spec spec, const char *fmt)
{
	u16 family;
	__builtin_memcpy(&family, ptr, sizeof(family));
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char order = 0;

	for (const char *p = fmt + 2; is_alnum(*p); p++) {
		switch (*p) {
		case 'p': have_p = true; break;
		case 's': have_s = true; break;
		case 'f': have_f = true; break;
		case 'c': have_c = true; break;
		case 'h': case 'l': case 'n': case 'b': order = *p; break;
		}
	}
	format_spec num_spec = spec;
	num_spec.base = 10;

	if (family == family_inet) {
		sockaddr_in_layout sa;
		__builtin_memcpy(&sa, ptr, sizeof(sa));
		scratch<23> s;
		ip4_text(s.o, sa.addr, fmt[0] == 'i', order);
		if (have_p) {
			s.o.put(':');
			number(s.o, be_bytes(sa.port, 2), num_spec);
		}
		string(o, s.str(), spec);
	} else if (family == family_inet6) {
		sockaddr_in6_layout sa;
		__builtin_memcpy(&sa, ptr, sizeof(sa));
		scratch<78> s;
		const bool bracket = have_p || have_s || have_f;
		if (bracket)
			s.o.put('[');
		if (fmt[0] == 'I' && have_c)
			ip6_compressed(s.o, sa.addr);
		else
			ip6_text(s.o, sa.addr, fmt);
		if (bracket)
			s.o.put(']');
		if (have_p) {
			s.o.put(':');
			number(s.o, be_bytes(sa.port, 2), num_spec);
		}
		if (have_f) {
			s.o.put('/');
			number(s.o, be_bytes(sa.flowinfo, 4) & 0x0FFFFFFF, num_spec);
		}
		if (have_s) {
			s.o.put('%');
			number(s.o, sa.scope_id, num_spec);
		}
		string(o, s.str(), spec);
	} else {
		string(o, "(invalid address)", spec);
	}
}

void ip_addr_string(out &o, const void *ptr, format_spec spec, const char *fmt)
{
	switch (fmt[1]) {
	case '6':
		ip6_addr_string(o, static_cast<const u8 *>(ptr), spec, fmt);
		return;
	case '4':
		ip4_addr_string(o, static_cast<const u8 *>(ptr), spec, fmt);
		return;
	case 'S':
		ip_sockaddr_string(o, ptr, spec, fmt);
		return;
	}
	/* Not an address form: print the pointer itself. */
	spec.flags |= F_LOWER;
	spec.base = 16;
	if (spec.field_width == -1) {
		spec.field_width = default_ptr_width;
		spec.flags |= F_ZEROPAD;
	}
	number(o, (uintptr_t)ptr, spec);
}

void escaped_string(out &o, const char *addr, format_spec spec, const char *fmt)
{
	if (spec.field_width == 0)
		return;
	if (bad_ptr(addr, 17)) {
		string(o, "(null)", spec);
		return;
	}
	unsigned int flags = 0;
	for (const char *p = fmt + 1; is_alnum(*p); p++) {
		switch (*p) {
		case 'a': flags |= ESC_ANY; break;
		case 'c': flags |= ESC_SPECIAL; break;
		case 'h': flags |= ESC_HEX; break;
		case 'n': flags |= ESC_NULL; break;
		case 'o': flags |= ESC_OCTAL; break;
		case 'p': flags |= ESC_NP; break;
		case 's': flags |= ESC_SPACE; break;
		}
	}
	if (!flags)
		flags = ESC_ANY_NP;
	const size_t len = spec.field_width < 0 ? 1 : (size_t)spec.field_width;
	const size_t room = o.room();
	o.pos += (size_t)string_escape_mem(addr, len, room ? o.buf + o.pos : nullptr, room,
					   flags, nullptr);
}

void uuid_string(out &o, const u8 *addr, format_spec spec, const char *fmt)
{
	static constexpr u8 index_be[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	static constexpr u8 index_le[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	const u8 *index = index_be;
	bool upper = false;

	switch (fmt[1]) {
	case 'L': upper = true; [[fallthrough]];
	case 'l': index = index_le; break;
	case 'B': upper = true; break;
	}
	scratch<37> s;
	for (int i = 0; i < 16; i++) {
		const u8 b = addr[index[i]];
		s.o.put(upper ? hex_asc_upper_hi(b) : hex_asc_hi(b));
		s.o.put(upper ? hex_asc_upper_lo(b) : hex_asc_lo(b));
		if (i == 3 || i == 5 || i == 7 || i == 9)
			s.o.put('-');
	}
	string(o, s.str(), spec);
}

void va_format_string(out &o, const struct va_format *vf)
{
	va_list va;
	va_copy(va, *vf->va);
	const size_t room = o.room();
	o.pos += (size_t)vsnprintf(room ? o.buf + o.pos : nullptr, room, vf->fmt, va);
	va_end(va);
}

void restricted_pointer(out &o, const void *ptr, format_spec spec)
{
	if (kptr_restrict != 0) {
		const enum kptr_context ctx = kptr_reader_context();
		if (ctx == KPTR_CONTEXT_ATOMIC) {
			/* Nobody to judge in interrupt context: say so rather than guess. */
			if (spec.field_width == -1)
				spec.field_width = default_ptr_width;
			string(o, "pK-error", spec);
			return;
		}
		if (kptr_restrict != 1 || ctx != KPTR_CONTEXT_PRIVILEGED)
			ptr = nullptr;
	}
	spec.flags |= F_LOWER;
	spec.base = 16;
	if (spec.field_width == -1) {
		spec.field_width = default_ptr_width;
		spec.flags |= F_ZEROPAD;
	}
	number(o, (uintptr_t)ptr, spec);
}

void pointer(out &o, const char *fmt, const void *ptr, format_spec spec)
{
	const int default_width = default_ptr_width + ((spec.flags & F_ALT) ? 2 : 0);

	if (!ptr && *fmt != 'K') {
		if (spec.field_width == -1)
			spec.field_width = (s16)default_width;
		string(o, "(null)", spec);
		return;
	}

	switch (*fmt) {
	case 'F': case 'f': case 'S': case 's': case 'B':
		symbol_string(o, fmt, (unsigned long)(uintptr_t)ptr, spec);
		return;
	case 'R': case 'r':
		resource_string(o, static_cast<const struct resource *>(ptr), spec, fmt);
		return;
	case 'h':
		hex_string(o, static_cast<const u8 *>(ptr), spec, fmt);
		return;
	case 'b':
		if (fmt[1] == 'l')
			bitmap_list_string(o, static_cast<const unsigned long *>(ptr), spec);
		else
			bitmap_string(o, static_cast<const unsigned long *>(ptr), spec);
		return;
	case 'M': case 'm':
		mac_address_string(o, static_cast<const u8 *>(ptr), spec, fmt);
		return;
	case 'I': case 'i':
		ip_addr_string(o, ptr, spec, fmt);
		return;
	case 'E':
		escaped_string(o, static_cast<const char *>(ptr), spec, fmt);
		return;
	case 'U':
		uuid_string(o, static_cast<const u8 *>(ptr), spec, fmt);
		return;
	case 'V':
		va_format_string(o, static_cast<const struct va_format *>(ptr));
		return;
	case 'K':
		restricted_pointer(o, ptr, spec);
		return;
	case 'N':
		if (fmt[1] == 'F') {
			u64 features;
			__builtin_memcpy(&features, ptr, sizeof(features));
			spec.flags = F_ALT | F_LOWER | F_ZEROPAD;
			spec.base = 16;
			if (spec.field_width == -1)
				spec.field_width = 2 + 2 * sizeof(features);
			number(o, features, spec);
			return;
		}
		break;
	case 'a': {
		phys_addr_t addr;
		__builtin_memcpy(&addr, ptr, sizeof(addr));
		special_hex(o, addr, sizeof(addr));
		return;
	}
	case 'C':
		if (fmt[1] == 'r') {
			spec.base = 10;
			number(o, clk_get_rate((struct clk *)ptr), spec);
			return;
		}
		special_hex(o, (uintptr_t)ptr, sizeof(ptr));
		return;
	}

	spec.flags |= F_LOWER;
	spec.base = 16;
	if (spec.field_width == -1) {
		spec.field_width = (s16)default_width;
		spec.flags |= F_ZEROPAD;
	}
	number(o, (uintptr_t)ptr, spec);
}

bool warned_percent_n, warned_size;

/*
 * Decodes the next piece of fmt into spec and returns how many format
 * characters it took.  After a "*" it returns early; the caller stores the
 * argument and calls again with the same record to finish the conversion.
 */
int format_decode(const char *fmt, format_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	if (spec->kind == SPEC_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = (s16)-spec->field_width;
			spec->flags |= F_LEFT;
		}
		spec->kind = SPEC_LITERAL;
		goto precision;
	}
	if (spec->kind == SPEC_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->kind = SPEC_LITERAL;
		goto qualifier;
	}

	spec->kind = SPEC_LITERAL;
	for (; *fmt; ++fmt)
		if (*fmt == '%')
			break;
	if (fmt != start || !*fmt)
		return (int)(fmt - start);

	spec->flags = 0;
	for (;;) {
		++fmt;
		switch (*fmt) {
		case '-': spec->flags |= F_LEFT; continue;
		case '+': spec->flags |= F_PLUS; continue;
		case ' ': spec->flags |= F_SPACE; continue;
		case '#': spec->flags |= F_ALT; continue;
		case '0': spec->flags |= F_ZEROPAD; continue;
		}
		break;
	}

	spec->field_width = -1;
	if (is_digit(*fmt)) {
		int w = 0;
		while (is_digit(*fmt))
			w = w * 10 + (*fmt++ - '0');
		spec->field_width = (s16)w;
	} else if (*fmt == '*') {
		spec->kind = SPEC_WIDTH;
		return (int)(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (is_digit(*fmt)) {
			int p = 0;
			while (is_digit(*fmt))
				p = p * 10 + (*fmt++ - '0');
			spec->precision = (s16)p;
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->kind = SPEC_PRECISION;
			return (int)(++fmt - start);
		}
	}

qualifier:
	spec->qualifier = QUALIFIER_NONE;
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' ||
	    *fmt == 't') {
		spec->qualifier = (u8)*fmt++;
		if (spec->qualifier == (u8)*fmt) {
			if (spec->qualifier == 'l') {
				spec->qualifier = 'L';
				++fmt;
			} else if (spec->qualifier == 'h') {
				spec->qualifier = 'H';
				++fmt;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->kind = SPEC_CHAR;
		return (int)(++fmt - start);
	case 's':
		spec->kind = SPEC_STRING;
		return (int)(++fmt - start);
	case 'p':
		spec->kind = SPEC_POINTER;
		return (int)(++fmt - start);
	case '%':
		spec->kind = SPEC_PERCENT;
		return (int)(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= F_LOWER;
		[[fallthrough]];
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= F_SIGNED;
		break;
	case 'u':
		break;
	case 'n':
		/* Writing through an argument is refused: it is how format bugs become exploits. */
		if (!warned_percent_n) {
			warned_percent_n = true;
			warn_slowpath_fmt(__FILE__, __LINE__, "Please remove ignored %%n in '%s'\n", fmt);
		}
		[[fallthrough]];
	default:
		spec->kind = SPEC_INVALID;
		return (int)(fmt - start);
	}

	qualifier = (char)spec->qualifier;
	const u8 is_signed = spec->flags & F_SIGNED;
	if (qualifier == 'L')
		spec->kind = SPEC_LONGLONG;
	else if (qualifier == 'l')
		spec->kind = u8(SPEC_ULONG + is_signed);
	else if (qualifier == 'z' || qualifier == 'Z')
		spec->kind = SPEC_SIZE;
	else if (qualifier == 't')
		spec->kind = SPEC_PTRDIFF;
	else if (qualifier == 'H')
		spec->kind = u8(SPEC_UBYTE + is_signed);
	else if (qualifier == 'h')
		spec->kind = u8(SPEC_USHORT + is_signed);
	else
		spec->kind = u8(SPEC_UINT + is_signed);
	return (int)(++fmt - start);
}

} // namespace

extern "C" {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (size > (size_t)INT_MAX) {
		if (!warned_size) {
			warned_size = true;
			warn_slowpath_null(__FILE__, __LINE__);
		}
		return 0;
	}
	/* A buffer that would run past the top of memory ends at the last address. */
	const uintptr_t start = (uintptr_t)buf;
	if (start + size < start)
		size = UINTPTR_MAX - start;

	out o{buf, size, 0};
	format_spec spec = {.kind = SPEC_LITERAL, .flags = 0, .base = 10,
			    .qualifier = QUALIFIER_NONE, .field_width = -1, .precision = -1};

	while (*fmt) {
		const char *old_fmt = fmt;
		const int read = format_decode(fmt, &spec);
		u64 num;

		fmt += read;
		switch (spec.kind) {
		case SPEC_LITERAL:
			o.put_mem(old_fmt, (size_t)read);
			continue;
		case SPEC_WIDTH:
			spec.field_width = (s16)va_arg(args, int);
			continue;
		case SPEC_PRECISION:
			spec.precision = (s16)va_arg(args, int);
			continue;
		case SPEC_CHAR: {
			const char c = (char)va_arg(args, int);
			if (!(spec.flags & F_LEFT))
				o.pad(' ', spec.field_width - 1);
			o.put(c);
			if (spec.flags & F_LEFT)
				o.pad(' ', spec.field_width - 1);
			continue;
		}
		case SPEC_STRING:
			string(o, va_arg(args, const char *), spec);
			continue;
		case SPEC_POINTER:
			pointer(o, fmt, va_arg(args, const void *), spec);
			while (is_alnum(*fmt))
				fmt++;
			continue;
		case SPEC_PERCENT:
		case SPEC_INVALID:
			o.put('%');
			continue;
		case SPEC_LONGLONG:
			num = va_arg(args, unsigned long long);
			break;
		case SPEC_ULONG:
			num = va_arg(args, unsigned long);
			break;
		case SPEC_LONG:
			num = (u64)(s64)va_arg(args, long);
			break;
		case SPEC_UBYTE:
			num = (u8)va_arg(args, int);
			break;
		case SPEC_BYTE:
			num = (u64)(s64)(s8)va_arg(args, int);
			break;
		case SPEC_USHORT:
			num = (u16)va_arg(args, int);
			break;
		case SPEC_SHORT:
			num = (u64)(s64)(s16)va_arg(args, int);
			break;
		case SPEC_SIZE:
			if (spec.flags & F_SIGNED)
				num = (u64)(s64)va_arg(args, ssize_t);
			else
				num = va_arg(args, size_t);
			break;
		case SPEC_PTRDIFF:
			num = (u64)(s64)va_arg(args, ptrdiff_t);
			break;
		case SPEC_INT:
			num = (u64)(s64)va_arg(args, int);
			break;
		default:
			num = va_arg(args, unsigned int);
			break;
		}
		number(o, num, spec);
	}

	if (size > 0)
		buf[o.pos < size ? o.pos : size - 1] = '\0';
	return (int)o.pos;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	const int len = vsnprintf(buf, size, fmt, args);
	if ((size_t)len < size)
		return len;
	return size ? (int)(size - 1) : 0;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int len = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return len;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int len = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return len;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int len = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return len;
}

int num_to_str(char *buf, int size, unsigned long long num)
{
	char tmp[24];
	int len;

	if (num <= 9) {
		tmp[0] = char('0' + num);
		len = 1;
	} else {
		len = (int)(put_dec(tmp, num) - tmp);
	}
	if (len > size)
		return 0;
	for (int i = 0; i < len; i++)
		buf[i] = tmp[len - i - 1];
	return len;
}

} // extern "C"
