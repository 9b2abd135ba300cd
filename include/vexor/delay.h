/*
 * Waiting for a while: busy-waits of a few micro- or nanoseconds
 * (asm/delay.h) and sleeps of milliseconds and microsecond ranges, which
 * need process context and no spin lock held.
 */
#pragma once

#include <asm/delay.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sleeps uninterruptibly at least ms milliseconds. */
void msleep(unsigned int msecs);
/* The milliseconds left when a signal ended the sleep early, else 0. */
unsigned long msleep_interruptible(unsigned int msecs);
/* Sleeps uninterruptibly between min and max microseconds. */
void usleep_range(unsigned long min, unsigned long max);

#ifdef __cplusplus
}
#endif
