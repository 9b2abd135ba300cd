/*
 * The board's hooks for the end of a restart or halt sequence: set by the
 * board set-up, called by machine_restart and machine_halt (reset.cpp).
 * A hook that works does not return.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern void (*_machine_restart)(char *command);
extern void (*_machine_halt)(void);

#ifdef __cplusplus
}
#endif
