/*
 * The interrupt layer in /proc: /proc/interrupts, one line per used
 * interrupt number, and /proc/irq with the default affinity and a
 * directory per started line holding its affinity (writable), affinity
 * hint, memory node and spurious-detector counters, plus an empty
 * directory per handler.
 */
#include "internals.h"

#include <vexor/bitmap.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/interrupt.h>
#include <vexor/irq.h>
#include <vexor/irqdesc.h>
#include <vexor/irqdomain.h>
#include <vexor/irqnr.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/kernel_stat.h>
#include <vexor/proc_fs.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/irq.h>

namespace {

constexpr size_t MAX_NAMELEN = 128;
/* Lines that get a directory at start-up. */
constexpr unsigned int INIT_LINES = 160;

struct proc_dir_entry *root_irq_dir;
/* Set by a platform whose lines cannot be moved. */
int no_irq_affinity;
/* First column of /proc/interrupts; recomputed with the header. */
int prec = 3;

/* The interrupt number a line's file carries. */
unsigned int irq_of(const struct file *f) { return (unsigned int)(unsigned long)PDE_DATA(file_inode(f)); }

int show_irq_affinity(int type, struct seq_file *m)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->private_data);
	const struct cpumask *mask = &desc->irq_data.affinity;
	if (type)
		seq_printf(m, "%*pbl\n", (int)nr_cpu_ids, cpumask_bits(mask));
	else
		seq_printf(m, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(mask));
	return 0;
}

int irq_affinity_hint_proc_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->private_data);
	struct cpumask mask;
	cpumask_clear(&mask);
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	if (desc->affinity_hint)
		cpumask_copy(&mask, desc->affinity_hint);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	seq_printf(m, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&mask));
	return 0;
}

int irq_affinity_proc_show(struct seq_file *m, void *) { return show_irq_affinity(0, m); }
int irq_affinity_list_proc_show(struct seq_file *m, void *) { return show_irq_affinity(1, m); }

/* The written text, copied in and terminated; none with *err set on failure. */
char *copy_text(user_ptr<const void> buffer, size_t count, int *err)
{
	char *text = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!text) {
		*err = -ENOMEM;
		return nullptr;
	}
	if (copy_from_user(text, buffer, count)) {
		kfree(text);
		*err = -EFAULT;
		return nullptr;
	}
	text[count] = 0;
	return text;
}

ssize_t write_irq_affinity(int type, struct file *file, user_ptr<const void> buffer, size_t count)
{
	unsigned int irq = irq_of(file);
	if (!irq_can_set_affinity(irq) || no_irq_affinity)
		return -EIO;
	int err = 0;
	char *text = copy_text(buffer, count, &err);
	if (!text)
		return err;
	struct cpumask new_value;
	cpumask_clear(&new_value);
	if (type)
		err = __bitmap_parselist(text, (unsigned int)count, 0, cpumask_bits(&new_value), (int)nr_cpu_ids);
	else
		err = __bitmap_parse(text, (unsigned int)count, 0, cpumask_bits(&new_value), (int)nr_cpu_ids);
	kfree(text);
	if (err)
		return err;
	/* No online CPU in the mask: the line takes its default rather than failing. */
	if (!cpumask_intersects(&new_value, cpu_online_mask))
		return irq_select_affinity_usr(irq, &new_value) ? -EINVAL : (ssize_t)count;
	(void)__irq_set_affinity(irq, &new_value, false);
	return (ssize_t)count;
}

ssize_t irq_affinity_proc_write(struct file *file, user_ptr<const void> buffer, size_t count, loff_t *)
{
	return write_irq_affinity(0, file, buffer, count);
}

ssize_t irq_affinity_list_proc_write(struct file *file, user_ptr<const void> buffer, size_t count, loff_t *)
{
	return write_irq_affinity(1, file, buffer, count);
}

int irq_affinity_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_affinity_proc_show, PDE_DATA(inode));
}

int irq_affinity_list_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_affinity_list_proc_show, PDE_DATA(inode));
}

int irq_affinity_hint_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_affinity_hint_proc_show, PDE_DATA(inode));
}

constexpr file_operations irq_affinity_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = irq_affinity_proc_write,
	.open = irq_affinity_proc_open,
	.release = single_release,
};

constexpr file_operations irq_affinity_hint_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = irq_affinity_hint_proc_open,
	.release = single_release,
};

constexpr file_operations irq_affinity_list_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = irq_affinity_list_proc_write,
	.open = irq_affinity_list_proc_open,
	.release = single_release,
};

int default_affinity_show(struct seq_file *m, void *)
{
	seq_printf(m, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&irq_default_affinity));
	return 0;
}

ssize_t default_affinity_write(struct file *, user_ptr<const void> buffer, size_t count, loff_t *)
{
	int err = 0;
	char *text = copy_text(buffer, count, &err);
	if (!text)
		return err;
	struct cpumask new_value;
	cpumask_clear(&new_value);
	err = __bitmap_parse(text, (unsigned int)count, 0, cpumask_bits(&new_value), (int)nr_cpu_ids);
	kfree(text);
	if (err)
		return err;
	/* The default must hold an online CPU, or lines set up later would have none. */
	if (!cpumask_intersects(&new_value, cpu_online_mask))
		return -EINVAL;
	cpumask_copy(&irq_default_affinity, &new_value);
	return (ssize_t)count;
}

int default_affinity_open(struct inode *inode, struct file *file)
{
	return single_open(file, default_affinity_show, PDE_DATA(inode));
}

constexpr file_operations default_affinity_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = default_affinity_write,
	.open = default_affinity_open,
	.release = single_release,
};

int irq_node_proc_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->private_data);
	seq_printf(m, "%d\n", desc->irq_data.node);
	return 0;
}

int irq_node_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_node_proc_show, PDE_DATA(inode));
}

constexpr file_operations irq_node_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = irq_node_proc_open,
	.release = single_release,
};

int irq_spurious_proc_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->private_data);
	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count, desc->irqs_unhandled,
		   jiffies_to_msecs(desc->last_unhandled));
	return 0;
}

int irq_spurious_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_spurious_proc_show, PDE_DATA(inode));
}

constexpr file_operations irq_spurious_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = irq_spurious_proc_open,
	.release = single_release,
};

/* Whether no other action of the line has this name (compared under the descriptor lock). */
bool name_unique(unsigned int irq, struct irqaction *new_action)
{
	struct irq_desc *desc = irq_to_desc(irq);
	bool ret = true;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action != new_action && action->name && !strcmp(new_action->name, action->name)) {
			ret = false;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

} // namespace

extern "C" {

void register_handler_proc(unsigned int irq, struct irqaction *action)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc->dir || action->dir || !action->name || !name_unique(irq, action))
		return;
	char name[MAX_NAMELEN];
	snprintf(name, MAX_NAMELEN, "%s", action->name);
	action->dir = proc_mkdir(name, desc->dir);
}

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip || desc->dir)
		return;
	char name[MAX_NAMELEN];
	snprintf(name, MAX_NAMELEN, "%d", irq);
	desc->dir = proc_mkdir(name, root_irq_dir);
	if (!desc->dir)
		return;
	void *data = reinterpret_cast<void *>((unsigned long)irq);
	(void)proc_create_data("smp_affinity", 0644, desc->dir, &irq_affinity_proc_fops, data);
	(void)proc_create_data("affinity_hint", 0444, desc->dir, &irq_affinity_hint_proc_fops, data);
	(void)proc_create_data("smp_affinity_list", 0644, desc->dir, &irq_affinity_list_proc_fops, data);
	(void)proc_create_data("node", 0444, desc->dir, &irq_node_proc_fops, data);
	(void)proc_create_data("spurious", 0444, desc->dir, &irq_spurious_proc_fops, data);
}

void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	if (!root_irq_dir || !desc->dir)
		return;
	remove_proc_entry("affinity_hint", desc->dir);
	remove_proc_entry("smp_affinity", desc->dir);
	remove_proc_entry("smp_affinity_list", desc->dir);
	remove_proc_entry("node", desc->dir);
	remove_proc_entry("spurious", desc->dir);
	char name[MAX_NAMELEN];
	snprintf(name, MAX_NAMELEN, "%u", irq);
	remove_proc_entry(name, root_irq_dir);
	desc->dir = nullptr;
}

void unregister_handler_proc(unsigned int, struct irqaction *action)
{
	proc_remove(action->dir);
	action->dir = nullptr;
}

void __init init_irq_proc(void)
{
	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;
	(void)proc_create("irq/default_smp_affinity", 0644, nullptr, &default_affinity_proc_fops);
	for (unsigned int irq = 0; irq < INIT_LINES; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc)
			register_irq_proc(irq, desc);
	}
}

int show_interrupts(struct seq_file *p, void *v)
{
	int i = *static_cast<loff_t *>(v), j;
	if (i > nr_irqs)
		return 0;
	if (i == nr_irqs) {
		seq_printf(p, "%*s: %10u\n", prec, "ERR", (unsigned int)atomic_read(&irq_err_count));
		return 0;
	}
	if (i == 0) {
		for (prec = 3, j = 1000; prec < 10 && j <= nr_irqs; ++prec)
			j *= 10;
		seq_printf(p, "%*s", prec + 8, "");
		for_each_online_cpu(j)
			seq_printf(p, "CPU%-8d", j);
		seq_putc(p, '\n');
	}
	struct irq_desc *desc = irq_to_desc((unsigned int)i);
	if (!desc)
		return 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	unsigned int any_count = 0;
	for_each_online_cpu(j)
		any_count |= kstat_irqs_cpu((unsigned int)i, j);
	struct irqaction *action = desc->action;
	if (action || any_count) {
		seq_printf(p, "%*d: ", prec, i);
		for_each_online_cpu(j)
			seq_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)i, j));
		const struct irq_chip *chip = desc->irq_data.chip;
		if (chip) {
			if (chip->irq_print_chip)
				chip->irq_print_chip(&desc->irq_data, p);
			else if (chip->name)
				seq_printf(p, " %8s", chip->name);
			else
				seq_printf(p, " %8s", "-");
		} else {
			seq_printf(p, " %8s", "None");
		}
		if (desc->irq_data.domain)
			seq_printf(p, " %*d", prec, (int)desc->irq_data.hwirq);
		if (desc->name)
			seq_printf(p, "-%-8s", desc->name);
		if (action) {
			seq_printf(p, "  %s", action->name);
			while ((action = action->next) != nullptr)
				seq_printf(p, ", %s", action->name);
		}
		seq_putc(p, '\n');
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

} // extern "C"
