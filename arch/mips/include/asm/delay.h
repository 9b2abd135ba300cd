/*
 * Calibrated busy-wait delays.  The loop count per tick (udelay_val of this
 * CPU's cpu_data, calibrated at start-up) converts micro- and nanoseconds
 * into loops of __delay; the tick rate is 1000 Hz.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* A two-instruction loop run loops + 1 times. */
void __delay(unsigned long loops);
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);
#ifdef __cplusplus
}
#endif

#define udelay(us) __udelay(us)
#define ndelay(ns) __ndelay(ns)
