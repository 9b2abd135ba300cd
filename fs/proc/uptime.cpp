/* /proc/uptime: time since boot (suspend included) and the CPUs' summed idle time. */
#include <vexor/proc_fs.h>

#include <vexor/cpumask.h>
#include <vexor/init.h>
#include <vexor/kernel_stat.h>
#include <vexor/math64.h>
#include <vexor/seq_file.h>
#include <vexor/timekeeping.h>

namespace {

constexpr u64 NSEC_PER_TICK = 1000000;

int uptime_proc_show(struct seq_file *m, void *)
{
	u64 uptime = (u64)ktime_get_boottime();
	u64 idle_ticks = 0;
	int i;
	for_each_possible_cpu(i)
		idle_ticks += kcpustat_cpu(i).cpustat[CPUTIME_IDLE];
	u64 idle = idle_ticks * NSEC_PER_TICK;
	u32 up_rem, idle_rem;
	u64 up_sec = div_u64_rem(uptime, 1000000000u, &up_rem);
	u64 idle_sec = div_u64_rem(idle, 1000000000u, &idle_rem);
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)up_sec, (unsigned long)(up_rem / 10000000u),
		   (unsigned long)idle_sec, (unsigned long)(idle_rem / 10000000u));
	return 0;
}

int __init proc_uptime_init(void)
{
	(void)proc_create_single("uptime", 0, nullptr, uptime_proc_show);
	return 0;
}
fs_initcall(proc_uptime_init);

} // namespace
