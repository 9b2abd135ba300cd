#include <vexor/proc_fs.h>
#include <vexor/errno.h>
extern "C" {
int proc_sys_init(void) { return proc_mkdir("sys", nullptr) ? 0 : -ENOMEM; }
void sysctl_head_put(struct sysctl_table_header *) {}
}
