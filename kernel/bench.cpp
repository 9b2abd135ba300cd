/*
 * Runner of the benchmarks of the benchmark image: the early ones at the
 * end of start_kernel, the late ones (threads, sleeping) in process 1
 * after the initcalls; then process 1 runs the user-space benchmarks
 * (usr/bench.cpp), which end the run.  Figures are guest instructions: the Count
 * register's rate under QEMU's instruction counting is measured once
 * against a loop of known length.
 */
#include <vexor/bench.h>
#include <vexor/ktest.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>
#include <asm/qfw.h>
#include <vexor/math64.h>

extern "C" {
__attribute__((section(".data"))) u32 bench_entry_count;
}

namespace {

constexpr u32 calib_loops = 1u << 20;
constexpr u32 calib_insns_per_loop = 2;   /* addiu + bnez; the delay slot holds the addiu */
u64 calib_ticks;

/* Count ticks for a loop of exactly calib_loops * 2 instructions. */
u32 measure_loop()
{
	u32 n = calib_loops, start, end;
	start = read_c0_count();
	__asm__ __volatile__(
		".set push\n.set noreorder\n"
		"1:	bnez	%0, 1b\n"
		"	 addiu	%0, %0, -1\n"
		".set pop\n"
		: "+r"(n));
	end = read_c0_count();
	return end - start;
}

} // namespace

extern "C" void bench_report(const char *name, unsigned long long value, const char *unit)
{
	ktest_printf("bench: %s: %llu %s\n", name, value, unit);
}

extern "C" unsigned long long bench_ticks_to_insns(u32 ticks)
{
	if (!calib_ticks)
		return 0;
	return div64_u64((u64)ticks * calib_loops * calib_insns_per_loop, calib_ticks);
}

namespace {

/* Runs the benchmarks of one stage; tells whether any of the other stage exist. */
bool run_stage(bool late)
{
	bool other = false;
	for (const bench_case *b = __bench_start; b < __bench_end; b++) {
		if (b->late == late)
			b->fn();
		else
			other = true;
	}
	return other;
}

} // namespace

extern "C" void bench_run_all(void)
{
	u32 boot_ticks = read_c0_count() - bench_entry_count;
	calib_ticks = measure_loop();
	bench_report("boot_entry_to_end_of_start_kernel", bench_ticks_to_insns(boot_ticks), "insns");
	(void)run_stage(false);
}

/* The system benchmarks of the first user program follow; it ends the run. */
extern "C" void bench_run_late(void)
{
	(void)run_stage(true);
}
