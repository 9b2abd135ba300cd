/*
 * The tick counter.  jiffies_64 starts five minutes short of the 32-bit wrap
 * so that code comparing tick values wrongly fails early; jiffies names its
 * low word (the processor is little-endian), which is what most code reads,
 * in one load and without locking.
 */
#include <vexor/jiffies.h>

extern "C" {

__attribute__((aligned(8))) u64 jiffies_64 = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));

} // extern "C"
