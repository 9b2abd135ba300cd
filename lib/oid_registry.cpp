/*
 * The object-identifier registry.  Its three tables (the concatenated BER
 * encodings, the start index of each, and the search table sorted by hash,
 * encoded length and the encoded bytes from the last backwards) are
 * computed at compile time from the dotted identifiers, so the registry
 * cannot drift from its list.  Relies on snprintf for printing.
 */
#include <vexor/oid_registry.h>
#include <vexor/kernel.h>
#include <vexor/errno.h>
#include <vexor/bug.h>

namespace {

/* In registry order: the number of an identifier is its position. */
constexpr const char *oid_dotted[OID__NR] = {
	"1.2.840.10030.4.3", "1.2.840.10040.4.1", "1.2.840.10045.4.1", "1.2.840.10045.2.1",
	"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.3",
	"1.2.840.113549.1.1.4", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11",
	"1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.840.113549.1.1.14",
	"1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.9.1",
	"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4", "1.2.840.113549.1.9.5",
	"1.2.840.113549.1.9.15", "1.2.840.113549.1.9.16.2.11", "1.2.840.113549.2.2",
	"1.2.840.113549.2.4", "1.2.840.113549.2.5", "1.3.6.1.4.1.311.2.1.4",
	"1.3.6.1.4.1.311.2.1.15", "1.3.6.1.4.1.311.2.1.21", "1.3.6.1.4.1.311.16.4",
	"1.3.6.1.5.5.7.1.1", "1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1", "2.5.4.3", "2.5.4.4",
	"2.5.4.6", "2.5.4.7", "2.5.4.8", "2.5.4.10", "2.5.4.11", "2.5.4.12", "2.5.4.13",
	"2.5.4.41", "2.5.4.42", "2.5.4.43", "2.5.4.44", "2.5.29.14", "2.5.29.15", "2.5.29.17",
	"2.5.29.18", "2.5.29.19", "2.5.29.31", "2.5.29.32", "2.5.29.35", "2.5.29.37",
};

constexpr size_t OID_DATA_SIZE = 334;

struct oid_search_entry {
	u8 hash;
	u8 oid;
};

struct oid_tables {
	u8 data[OID_DATA_SIZE];
	u16 index[OID__NR + 1];
	oid_search_entry search[OID__NR];
};

constexpr u8 oid_hash(const u8 *p, size_t len)
{
	u32 hash = (u32)len - 1;
	for (size_t i = 0; i < len; i++)
		hash += p[i] * 33u;
	hash = (hash >> 24) ^ (hash >> 16) ^ (hash >> 8) ^ hash;
	return (u8)hash;
}

/* Order of the search table: hash, then length, then bytes from the end. */
constexpr int compare(u8 ha, const u8 *a, size_t la, u8 hb, const u8 *b, size_t lb)
{
	if (ha != hb)
		return ha < hb ? -1 : 1;
	if (la != lb)
		return la < lb ? -1 : 1;
	while (la > 0) {
		la--;
		if (a[la] != b[la])
			return a[la] < b[la] ? -1 : 1;
	}
	return 0;
}

constexpr size_t encode_one(const char *s, u8 *out)
{
	u32 arcs[16] = {};
	size_t n = 0;
	for (; *s; s++) {
		if (*s == '.')
			n++;
		else
			arcs[n] = arcs[n] * 10 + (u32)(*s - '0');
	}
	n++;
	size_t len = 0;
	out[len++] = (u8)(arcs[0] * 40 + arcs[1]);
	for (size_t i = 2; i < n; i++) {
		u8 tmp[5];
		size_t k = 0;
		u32 v = arcs[i];
		do {
			tmp[k++] = (u8)(v & 0x7f);
			v >>= 7;
		} while (v);
		while (k--)
			out[len++] = (u8)(tmp[k] | (k ? 0x80 : 0));
	}
	return len;
}

constexpr oid_tables build_tables()
{
	oid_tables t = {};
	size_t pos = 0;
	for (int i = 0; i < OID__NR; i++) {
		u8 buf[32] = {};
		size_t len = encode_one(oid_dotted[i], buf);
		t.index[i] = (u16)pos;
		for (size_t k = 0; k < len; k++)
			t.data[pos++] = buf[k];	/* overflowing the table fails the compilation */
	}
	t.index[OID__NR] = (u16)pos;

	for (int i = 0; i < OID__NR; i++) {
		const u8 *p = t.data + t.index[i];
		oid_search_entry e = { oid_hash(p, t.index[i + 1] - t.index[i]), (u8)i };
		int j = i;
		for (; j > 0; j--) {
			const oid_search_entry &prev = t.search[j - 1];
			const u8 *q = t.data + t.index[prev.oid];
			if (compare(prev.hash, q, t.index[prev.oid + 1] - t.index[prev.oid], e.hash, p,
				    t.index[i + 1] - t.index[i]) <= 0)
				break;
			t.search[j] = prev;
		}
		t.search[j] = e;
	}
	return t;
}

constexpr oid_tables tables = build_tables();
static_assert(tables.index[OID__NR] == OID_DATA_SIZE, "the registry's encodings fill its data table");

} // namespace

extern "C" {

enum OID look_up_OID(const void *data, size_t datasize)
{
	const u8 *octets = static_cast<const u8 *>(data);
	u8 hash = oid_hash(octets, datasize);
	size_t i = 0, j = OID__NR;
	while (i < j) {
		size_t k = (i + j) / 2;
		const oid_search_entry &e = tables.search[k];
		size_t len = tables.index[e.oid + 1] - tables.index[e.oid];
		int c = compare(e.hash, tables.data + tables.index[e.oid], len, hash, octets, datasize);
		if (c > 0)
			j = k;
		else if (c < 0)
			i = k + 1;
		else
			return (enum OID)e.oid;
	}
	return OID__NR;
}

int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize)
{
	const u8 *v = static_cast<const u8 *>(data), *end = v + datasize;
	if (v >= end)
		return -EBADMSG;

	u8 n = *v++;
	int count = snprintf(buffer, bufsize, "%u.%u", n / 40, n % 40);
	if ((size_t)count >= bufsize)
		return -ENOBUFS;
	size_t ret = (size_t)count;
	buffer += count;
	bufsize -= (size_t)count;

	while (v < end) {
		unsigned long num = 0;
		do {
			if (v >= end)
				return -EBADMSG;
			n = *v++;
			num = (num << 7) | (n & 0x7f);
		} while (n & 0x80);
		count = snprintf(buffer, bufsize, ".%lu", num);
		if ((size_t)count >= bufsize)
			return -ENOBUFS;
		ret += (size_t)count;
		buffer += count;
		bufsize -= (size_t)count;
	}
	return (int)ret;
}

int sprint_OID(enum OID oid, char *buffer, size_t bufsize)
{
	BUG_ON(oid >= OID__NR);
	int ret = sprint_oid(tables.data + tables.index[oid],
			     tables.index[oid + 1] - tables.index[oid], buffer, bufsize);
	BUG_ON(ret == -EBADMSG);
	return ret;
}

} // extern "C"
