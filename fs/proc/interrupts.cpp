/* /proc/interrupts: positions 0 to nr_irqs, each shown by the interrupt layer. */
#include <vexor/proc_fs.h>

#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/interrupt.h>
#include <vexor/irqnr.h>
#include <vexor/seq_file.h>

namespace {

void *int_seq_start(struct seq_file *, loff_t *pos) { return *pos <= nr_irqs ? pos : nullptr; }

void *int_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos <= nr_irqs ? pos : nullptr;
}

void int_seq_stop(struct seq_file *, void *) {}

constexpr seq_operations int_seq_ops = {
	.start = int_seq_start,
	.stop = int_seq_stop,
	.next = int_seq_next,
	.show = show_interrupts,
};

int interrupts_open(struct inode *, struct file *filp) { return seq_open(filp, &int_seq_ops); }

constexpr file_operations proc_interrupts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = interrupts_open,
	.release = seq_release,
};

int __init proc_interrupts_init(void)
{
	(void)proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
	return 0;
}
fs_initcall(proc_interrupts_init);

} // namespace
