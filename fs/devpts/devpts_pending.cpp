/*
 * Least path of the sysctl registry for devpts's limits: until /proc/sys
 * exists nothing can show the files, so a registration answers none and
 * the limits keep their defaults.
 */
#include <vexor/standin.h>

#include "devpts_pending.h"

extern "C" {

__attribute__((weak)) struct sysctl_table_header *register_sysctl_table(struct ctl_table *)
{
	return nullptr;
}
STANDIN(register_sysctl_table);

__attribute__((weak)) void unregister_sysctl_table(struct sysctl_table_header *) {}
STANDIN(unregister_sysctl_table);

}
