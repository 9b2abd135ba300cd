/* /proc/version: the version banner with the system's name strings. */
#include <vexor/proc_fs.h>

#include <vexor/init.h>
#include <vexor/seq_file.h>
#include <vexor/start.h>
#include <vexor/utsname.h>

namespace {

int version_proc_show(struct seq_file *m, void *)
{
	const struct new_utsname *name = &init_uts_ns.name;
	seq_printf(m, vexor_proc_banner, name->sysname, name->release, name->version);
	return 0;
}

int __init proc_version_init(void)
{
	(void)proc_create_single("version", 0, nullptr, version_proc_show);
	return 0;
}
fs_initcall(proc_version_init);

} // namespace
