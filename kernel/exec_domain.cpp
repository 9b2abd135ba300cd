/*
 * Execution domains: only the native one exists.  The personality word is
 * stored for whoever asks and interpreted by nobody; the listing shows the
 * one domain.
 */
#include <vexor/fs.h>
#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/proc_fs.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>

extern "C" {

int execdomains_proc_show(struct seq_file *m, void *)
{
	seq_puts(m, "0-0\tVexor           \t[kernel]\n");
	return 0;
}

int execdomains_proc_open(struct inode *, struct file *file)
{
	return single_open(file, execdomains_proc_show, nullptr);
}

/* 0xffffffff only asks. */
long sys_personality(unsigned int personality)
{
	unsigned int old = current->personality;
	if (personality != 0xffffffffu)
		current->personality = personality;
	return (long)old;
}

} // extern "C"

namespace {

constexpr file_operations execdomains_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = execdomains_proc_open,
	.release = single_release,
};

int __init proc_execdomains_init(void)
{
	(void)proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
	return 0;
}
device_initcall(proc_execdomains_init);

} // namespace
