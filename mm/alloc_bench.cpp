/*
 * Benchmarks of the allocators' fast paths: a kmalloc(64)/kfree pair on
 * the per-CPU slab and a single-page allocation and free through the
 * per-CPU page lists, in guest instructions per pair.
 */
#include <vexor/bench.h>
#include <vexor/gfp.h>
#include <vexor/slab.h>
#include <asm/mipsregs.h>

namespace {

constexpr int ROUNDS = 256;

template <typename Fn>
void measure(const char *name, Fn fn)
{
	fn(); /* warm the per-CPU caches first */
	u32 start = read_c0_count();
	for (int i = 0; i < ROUNDS; i++)
		fn();
	u32 ticks = read_c0_count() - start;
	bench_report(name, bench_ticks_to_insns(ticks) / ROUNDS, "insns/pair");
}

} // namespace

BENCH(alloc_fast_paths)
{
	measure("kmalloc64_kfree", [] { kfree(kmalloc(64, GFP_KERNEL)); });
	measure("page_alloc_free", [] { free_pages(__get_free_pages(GFP_KERNEL, 0), 0); });
}
