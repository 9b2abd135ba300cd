/*
 * Restarting the machine.  emergency_restart is the panic path's restart:
 * no notifiers and no device shutdown, straight to the platform.
 */
#pragma once

#include <vexor/compiler.h>

#ifdef __cplusplus
extern "C" {
#endif

void emergency_restart(void);

#ifdef __cplusplus
}
#endif
