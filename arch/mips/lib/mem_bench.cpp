/*
 * Benchmarks of the block primitives: guest instructions per 4 KiB for
 * aligned and unaligned copies, clearing, and the checksum.
 */
#include <vexor/bench.h>
#include <asm/mipsregs.h>
#include <asm/checksum.h>

extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
}

namespace {

constexpr int ROUNDS = 16;
constexpr size_t SIZE = 4096;

u8 src[SIZE + 8] __aligned(8);
u8 dst[SIZE + 8] __aligned(8);
volatile u32 csum_sink;	/* keeps the checksum from being optimised away */

template <typename Fn>
void measure(const char *name, Fn fn)
{
	u32 start = read_c0_count();
	for (int i = 0; i < ROUNDS; i++)
		fn();
	u32 ticks = read_c0_count() - start;
	bench_report(name, bench_ticks_to_insns(ticks) / ROUNDS, "insns/4KiB");
}

} // namespace

BENCH(memcpy_4k)
{
	measure("memcpy_aligned", [] { memcpy(dst, src, SIZE); });
	measure("memcpy_src_unaligned", [] { memcpy(dst, src + 1, SIZE); });
	measure("memcpy_dst_unaligned", [] { memcpy(dst + 3, src, SIZE); });
	measure("memset_zero", [] { memset(dst, 0, SIZE); });
	measure("csum_partial", [] { csum_sink = csum_partial(src, SIZE, 0); });
}
