/* Host stand-in: busy-wait delays are recorded calls of __udelay, which the test defines. */
#pragma once

extern "C" void __udelay(unsigned long us);
#define udelay(us) __udelay(us)
