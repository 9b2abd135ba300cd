/* /proc/cpuinfo: the processor description of each online CPU. */
#include <vexor/proc_fs.h>

#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/seq_file.h>
#include <asm/cpu-info.h>

namespace {

int cpuinfo_open(struct inode *, struct file *file) { return seq_open(file, &cpuinfo_op); }

constexpr file_operations proc_cpuinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cpuinfo_open,
	.release = seq_release,
};

int __init proc_cpuinfo_init(void)
{
	(void)proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
	return 0;
}
fs_initcall(proc_cpuinfo_init);

} // namespace
