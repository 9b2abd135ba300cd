/*
 * Stopping the core's other virtual processors around a change that must
 * not race them (a read-modify-write of Cause that the other processor may
 * write through mttc0, or a write into the other processor's registers).
 * Interrupts are off around the pair; nothing inside may wait for the
 * other processor.  On the emulator board, whose DVPE stops nothing, the
 * pair is a lock that the users on both processors share instead.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Stops the other virtual processors; returns MVPControl as it was. */
unsigned int mips_mt_stop_other_vpes(void);
/* Restarts them if they ran before the matching stop (prev is its result). */
void mips_mt_restart_vpes(unsigned int prev);

#ifdef __cplusplus
}
#endif
