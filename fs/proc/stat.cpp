/*
 * /proc/stat: CPU time in clock ticks of 1/100 s, interrupt, context
 * switch, fork and softirq counts, the boot time and the runnable and
 * blocked tasks.  The buffer is sized up front so that one pass fits.
 */
#include <vexor/proc_fs.h>

#include <vexor/cpumask.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/init.h>
#include <vexor/irqnr.h>
#include <vexor/jiffies.h>
#include <vexor/kernel_stat.h>
#include <vexor/math64.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/softirq.h>
#include <vexor/tick.h>
#include <vexor/time.h>
#include <vexor/timekeeping.h>

namespace {

constexpr u64 NO_IDLE_ACCOUNTING = ~0ull;

/* Microseconds to ticks of 1 ms. */
u64 usecs_to_ticks(u64 us) { return div_u64(us, 1000); }

u64 get_idle_time(int cpu)
{
	u64 idle_us = cpu_online((unsigned int)cpu) ? get_cpu_idle_time_us(cpu, nullptr) : NO_IDLE_ACCOUNTING;
	if (idle_us == NO_IDLE_ACCOUNTING)
		return kcpustat_cpu(cpu).cpustat[CPUTIME_IDLE];
	return usecs_to_ticks(idle_us);
}

u64 get_iowait_time(int cpu)
{
	u64 iowait_us = cpu_online((unsigned int)cpu) ? get_cpu_iowait_time_us(cpu, nullptr) : NO_IDLE_ACCOUNTING;
	if (iowait_us == NO_IDLE_ACCOUNTING)
		return kcpustat_cpu(cpu).cpustat[CPUTIME_IOWAIT];
	return usecs_to_ticks(iowait_us);
}

struct cpu_times {
	u64 v[10];
};

cpu_times times_of(int cpu)
{
	const u64 *s = kcpustat_cpu(cpu).cpustat;
	return { { s[CPUTIME_USER], s[CPUTIME_NICE], s[CPUTIME_SYSTEM], get_idle_time(cpu), get_iowait_time(cpu),
		   s[CPUTIME_IRQ], s[CPUTIME_SOFTIRQ], s[CPUTIME_STEAL], s[CPUTIME_GUEST], s[CPUTIME_GUEST_NICE] } };
}

void put_times(struct seq_file *p, const cpu_times &t)
{
	for (u64 v : t.v)
		seq_put_decimal_ull(p, ' ', jiffies_64_to_clock_t(v));
	seq_putc(p, '\n');
}

int show_stat(struct seq_file *p, void *)
{
	cpu_times sum = {};
	u64 sum_irqs = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	int i;
	for_each_possible_cpu(i) {
		cpu_times t = times_of(i);
		for (int k = 0; k < 10; k++)
			sum.v[k] += t.v[k];
		sum_irqs += kstat_cpu(i).irqs_sum;
		for (int j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = kstat_cpu(i).softirqs[j];
			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	seq_puts(p, "cpu ");
	put_times(p, sum);
	for_each_online_cpu(i) {
		seq_printf(p, "cpu%d", i);
		put_times(p, times_of(i));
	}
	seq_printf(p, "intr %llu", (unsigned long long)sum_irqs);
	for (int j = 0; j < nr_irqs; j++)
		seq_put_decimal_ull(p, ' ', kstat_irqs_usr((unsigned int)j));

	struct timespec64 boottime;
	getboottime64(&boottime);
	seq_printf(p, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		   nr_context_switches(), (unsigned long)boottime.tv_sec, total_forks, nr_running(), nr_iowait());
	seq_printf(p, "softirq %llu", (unsigned long long)sum_softirq);
	for (unsigned int s : per_softirq_sums)
		seq_put_decimal_ull(p, ' ', s);
	seq_putc(p, '\n');
	return 0;
}

int stat_open(struct inode *, struct file *file)
{
	size_t size = 1024 + 128 * num_online_cpus() + 2 * (size_t)nr_irqs;
	return single_open_size(file, show_stat, nullptr, size);
}

constexpr file_operations proc_stat_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stat_open,
	.release = single_release,
};

int __init proc_stat_init(void)
{
	(void)proc_create("stat", 0, nullptr, &proc_stat_operations);
	return 0;
}
fs_initcall(proc_stat_init);

} // namespace
