/* /proc/loadavg: the three load averages, runnable and all threads, the last process id. */
#include <vexor/proc_fs.h>

#include <vexor/fork.h>
#include <vexor/init.h>
#include <vexor/loadavg.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>

namespace {

constexpr unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
constexpr unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

int loadavg_proc_show(struct seq_file *m, void *)
{
	unsigned long avnrun[3];
	/* Half of one hundredth, so that the hundredths round. */
	get_avenrun(avnrun, FIXED_1 / 200, 0);
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(avnrun[0]), load_frac(avnrun[0]),
		   load_int(avnrun[1]), load_frac(avnrun[1]), load_int(avnrun[2]), load_frac(avnrun[2]),
		   (long)nr_running(), nr_threads, task_active_pid_ns(current)->last_pid);
	return 0;
}

int __init proc_loadavg_init(void)
{
	(void)proc_create_single("loadavg", 0, nullptr, loadavg_proc_show);
	return 0;
}
fs_initcall(proc_loadavg_init);

} // namespace
