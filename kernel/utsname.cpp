/* The initial UTS namespace: the names uname reports until they are set. */
#include <vexor/utsname.h>

#include <vexor/nsproxy.h>
#include <vexor/sched.h>
#include <generated/compile.h>

extern "C" {

constinit struct uts_namespace init_uts_ns = {
	.count = ATOMIC_INIT(2),
	.name = {
		.sysname = "Vexor",
		.nodename = "(none)",
		.release = "4.2.1",
		.version = "#1 SMP " VEXOR_COMPILE_TIME,
		.machine = "mips",
		.domainname = "(none)",
	},
};

constinit DECLARE_RWSEM(uts_sem);

struct new_utsname *utsname(void)
{
	return &current->nsproxy->uts_ns->name;
}

} // extern "C"
