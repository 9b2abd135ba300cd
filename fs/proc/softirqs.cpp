/* /proc/softirqs: each softirq's count per possible CPU. */
#include <vexor/proc_fs.h>

#include <vexor/cpumask.h>
#include <vexor/init.h>
#include <vexor/kernel_stat.h>
#include <vexor/seq_file.h>
#include <vexor/softirq.h>

namespace {

int show_softirqs(struct seq_file *p, void *)
{
	int i, j;
	seq_puts(p, "                    ");
	for_each_possible_cpu(i)
		seq_printf(p, "CPU%-8d", i);
	seq_putc(p, '\n');
	for (i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%12s:", softirq_to_name[i]);
		for_each_possible_cpu(j)
			seq_printf(p, " %10u", kstat_cpu(j).softirqs[i]);
		seq_putc(p, '\n');
	}
	return 0;
}

int __init proc_softirqs_init(void)
{
	(void)proc_create_single("softirqs", 0, nullptr, show_softirqs);
	return 0;
}
fs_initcall(proc_softirqs_init);

} // namespace
