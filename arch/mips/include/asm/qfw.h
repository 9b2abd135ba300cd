/*
 * Wrappers of the boot firmware's call interface.  Usable from qfw_init
 * until the kernel takes over the firmware's memory; single-threaded use
 * on the boot CPU during start-up.
 */
#pragma once

#include <vexor/types.h>
#include <asm/qfw_iocb.h>

#ifdef __cplusplus
extern "C" {
#endif

extern u32 qfw_handle, qfw_entry, qfw_seal;   /* saved by the kernel entry */

int qfw_init(u64 handle, u64 entry);
int qfw_iocb_dispatch(qfw_iocb *iocb);

int qfw_getenv(const char *name, char *dest, int dest_size);
int qfw_setenv(const char *name, const char *value);
int qfw_enumenv(int index, char *name, int name_size, char *value, int value_size);
int qfw_enummem(int index, int flags, u64 *start, u64 *size, u64 *type);
int qfw_getfwinfo(u64 *info);
s64 qfw_getticks(void);
int qfw_exit(int warm, int status);
int qfw_flushcache(int flags);
int qfw_getstdhandle(int which);
int qfw_open(const char *name);
int qfw_close(int handle);
int qfw_inpstat(int handle);
int qfw_readblk(int handle, s64 offset, void *buffer, int length);
int qfw_read(int handle, void *buffer, int length);
int qfw_writeblk(int handle, s64 offset, const void *buffer, int length);
int qfw_write(int handle, const void *buffer, int length);
int qfw_ioctl(int handle, unsigned int command, void *buffer, int length, int *retlen, s64 offset);
int qfw_getdevinfo(const char *name);
int qfw_cpu_start(int cpu, void (*start)(void), long sp, long gp, long a1);
int qfw_cpu_stop(int cpu);

#ifdef __cplusplus
}
#endif
