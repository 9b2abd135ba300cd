/*
 * Calibrated busy-wait delays.  The loop count per tick (udelay_val of this
 * CPU's cpu_data, calibrated at start-up) converts micro- and nanoseconds
 * into loops of __delay; the tick rate is 1000 Hz.  Also the calibration
 * itself (init/calibrate.cpp).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* A two-instruction loop run loops + 1 times. */
void __delay(unsigned long loops);
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);

/* Loops of __delay per tick, calibrated on the CPU that calibrated last. */
extern unsigned long loops_per_jiffy;
/* Value of "lpj=", 0 when not given. */
extern unsigned long preset_lpj;
/* Sets loops_per_jiffy for the calling CPU; needs the tick running. */
void calibrate_delay(void);
#ifdef __cplusplus
}
#endif

#define udelay(us) __udelay(us)
#define ndelay(ns) __ndelay(ns)
