/* /proc/cmdline: the saved boot command line. */
#include <vexor/proc_fs.h>

#include <vexor/init.h>
#include <vexor/seq_file.h>
#include <vexor/start.h>

namespace {

int cmdline_proc_show(struct seq_file *m, void *)
{
	seq_printf(m, "%s\n", saved_command_line);
	return 0;
}

int __init proc_cmdline_init(void)
{
	(void)proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
	return 0;
}
fs_initcall(proc_cmdline_init);

} // namespace
