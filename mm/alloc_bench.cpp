/*
 * Benchmarks of the allocators' fast paths: a kmalloc(64)/kfree pair on
 * the per-CPU slab and a single-page allocation and free, in guest
 * instructions per pair.  The page pair runs late too: until the per-CPU
 * page sets are set up, the boot's sets keep no pages and every pair
 * goes through the buddy lists.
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

void page_pair()
{
	free_pages(__get_free_pages(GFP_KERNEL, 0), 0);
}

} // namespace

BENCH(alloc_fast_paths)
{
	measure("kmalloc64_kfree", [] { kfree(kmalloc(64, GFP_KERNEL)); });
	measure("page_alloc_free_boot_pagesets", page_pair);
}

BENCH_LATE(page_alloc_per_cpu_lists)
{
	measure("page_alloc_free", page_pair);
}
