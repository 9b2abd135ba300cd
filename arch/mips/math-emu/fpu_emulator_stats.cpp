/*
 * The FPU emulator's counters as totals over the online CPUs.  Each CPU
 * bumps its own record without locks, and a thread may be counted on one
 * CPU and move to another, so only the sum means anything; a sum taken
 * while threads run is a snapshot.
 *
 * FIXME: the statistics directory "fpuemustats" under the processor's
 * debugfs directory, one read-only file per counter read through
 * fpuemu_stat_get, once debugfs and its simple attribute files exist.
 */
#include <asm/fpu_emulator.h>
#include <vexor/cpumask.h>
#include <vexor/percpu.h>

extern "C" int fpuemu_stat_get(void *data, u64 *val)
{
	unsigned long offset = (unsigned long)data;
	u64 sum = 0;
	unsigned int cpu;

	for_each_online_cpu(cpu) {
		const char *rec = reinterpret_cast<const char *>(per_cpu_ptr(&fpuemustats, cpu));
		sum += *reinterpret_cast<const u32 *>(rec + offset);
	}
	*val = sum;
	return 0;
}
