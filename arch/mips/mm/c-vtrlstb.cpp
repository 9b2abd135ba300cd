/*
 * The cache operations of the vmips cores: primary instruction and data
 * caches, handled with a fixed line size of 64 bytes; the way size, number
 * of ways and way bit come from the cache descriptions in cpu_data.  So far
 * only the instruction-range flush and the whole-cache blasts it falls back
 * on.
 */
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/extable.h>
#include <vexor/types.h>

namespace {

constexpr unsigned long line = 64;
constexpr unsigned long index_base = 0x80000000ul;

/* Cache operation codes. */
constexpr unsigned int index_invalidate_i = 0x00;
constexpr unsigned int index_writeback_inv_d = 0x01;
constexpr unsigned int hit_invalidate_i = 0x10;
constexpr unsigned int hit_writeback_inv_d = 0x15;

/* 32 index operations at 64-byte steps from the address in %0; %1 is the operation. */
#define CACHE_OP(off) "cache\t%1, (" #off ")(%0)\n\t"
#define CACHE_4(o) CACHE_OP(o) CACHE_OP(o + 64) CACHE_OP(o + 128) CACHE_OP(o + 192)
#define CACHE_32 CACHE_4(0) CACHE_4(256) CACHE_4(512) CACHE_4(768) \
	CACHE_4(1024) CACHE_4(1280) CACHE_4(1536) CACHE_4(1792)

/* Every index of every way, 32 lines per iteration. */
template <unsigned int op>
void blast_by_index(const cache_desc &c)
{
	for (unsigned int w = 0; w < c.ways; w++) {
		unsigned long way = (unsigned long)w << c.waybit;
		for (unsigned long a = index_base; a < index_base + c.waysize; a += 32 * line)
			__asm__ __volatile__(CACHE_32 : : "r"(a | way), "i"(op) : "memory");
	}
}

void blast_dcache64()
{
	blast_by_index<index_writeback_inv_d>(cpu_data[0].dcache);
}

void blast_icache64()
{
	blast_by_index<index_invalidate_i>(cpu_data[0].icache);
}

/* A line whose address faults is skipped: the fix-up is the next instruction. */
template <unsigned int op>
void protected_range(unsigned long start, unsigned long end)
{
	unsigned long a = start & ~(line - 1);
	unsigned long lines = (((end - 1) & ~(line - 1)) - a) / line + 1;
	for (; lines--; a += line)
		__asm__ __volatile__("1:\tcache\t%0, 0(%1)\n2:\n\t" EX_TABLE_ENTRY(1b, 2b)
				     : : "i"(op), "r"(a) : "memory");
}

unsigned long cache_size(const cache_desc &c)
{
	return (unsigned long)c.waysize * c.ways;
}

} // namespace

extern "C" void local_r4k_flush_icache_range(unsigned long start, unsigned long end)
{
	if (end <= start)
		return;
	const cpuinfo_mips &c = cpu_data[0];
	if (end - start < cache_size(c.dcache))
		protected_range<hit_writeback_inv_d>(start, end);
	else
		blast_dcache64();
	if (end - start > cache_size(c.icache))
		blast_icache64();
	else
		protected_range<hit_invalidate_i>(start, end);
}
