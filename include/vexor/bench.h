/*
 * Benchmarks, built into the benchmark image only (VEXOR_BENCH).  A
 * benchmark is a function in a link-time table; the image runs them after
 * the in-kernel start-up it measures (BENCH), or in process 1 after the
 * initcalls when they need threads (BENCH_LATE), and prints one line per figure,
 * "bench: <name>: <value> <unit>".  The runner boots QEMU with instruction
 * counting, so the processor's Count register advances with the guest's
 * instructions and figures repeat on a noisy host.  Benchmarks report;
 * they never fail.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct bench_case {
	const char *name;
	void (*fn)(void);
	bool late; /* runs in process 1, where threads can be created and sleep */
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct bench_case __bench_start[], __bench_end[];
extern u32 bench_entry_count;   /* CP0 Count at kernel entry */

void bench_report(const char *name, unsigned long long value, const char *unit);
/* Guest instructions that `count_ticks` Count ticks stand for. */
unsigned long long bench_ticks_to_insns(u32 count_ticks);
/* The early benchmarks; powers the board off unless late ones exist. */
void bench_run_all(void);
/* The late benchmarks, then the board is powered off. */
void bench_run_late(void);

#ifdef __cplusplus
}
#endif

#ifdef CONFIG_BENCH
#define __BENCH(name_, late_)                                                 \
	static void bench_fn_##name_(void);                                      \
	static const struct bench_case bench_rec_##name_ __used                  \
		__section(".bench." #name_) __aligned(4) = {                          \
			.name = #name_, .fn = bench_fn_##name_, .late = (late_) };        \
	static void bench_fn_##name_(void)
#else
#define __BENCH(name_, late_) [[maybe_unused]] static void bench_fn_##name_(void)
#endif
#define BENCH(name_) __BENCH(name_, false)
#define BENCH_LATE(name_) __BENCH(name_, true)
