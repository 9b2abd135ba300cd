/*
 * Restarting the machine.  emergency_restart is the panic path's restart:
 * no notifiers and no device shutdown, straight to the platform.  cad_pid
 * is the process told of Ctrl-Alt-Del (process 1 once start-up has made it).
 */
#pragma once

#include <vexor/compiler.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pid;

extern struct pid *cad_pid;
void emergency_restart(void);

#ifdef __cplusplus
}
#endif
