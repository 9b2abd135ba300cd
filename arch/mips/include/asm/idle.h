/*
 * The idle wait of a CPU: the wait routine chosen at boot (cpu_wait, or
 * none with "nowait"), the WAIT-based routine of this processor family and
 * its 32-byte rollback block (__r4k_wait, in genex.S), and the idle step
 * the scheduler's idle loop calls.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The wait routine, or null: the idle loop then spins with interrupts on. */
extern void (*cpu_wait)(void);
/* Set by the "nowait" boot option. */
extern bool nowait;

void r4k_wait(void);
void __r4k_wait(void);
void check_wait(void);
/* Waits for an interrupt, if the CPU can; returns with interrupts enabled. */
void arch_cpu_idle(void);

#ifdef __cplusplus
}
#endif
