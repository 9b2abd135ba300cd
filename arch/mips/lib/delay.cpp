/*
 * Delay loops.  __udelay and __ndelay scale by this CPU's loops per tick:
 * loops = (t * udelay_val * C) >> 32 with C = 4295 * 1000 for microseconds
 * (2^32 / 10^6 ~ 4295) and 5 * 1000 for nanoseconds (2^32 / 10^9 ~ 5),
 * computed from the two halves of t * udelay_val so that long delays do not
 * overflow.  Relies on cpu_data and the thread_info cpu number.
 */
#include <asm/delay.h>
#include <asm/cpu-info.h>

namespace {

/* This CPU's number, from thread_info (kept in gp in the kernel). */
unsigned int this_cpu()
{
	unsigned int cpu;
	__asm__("lw\t%0, 12($28)" : "=r"(cpu));
	return cpu < NR_CPU_DATA ? cpu : 0;
}

unsigned long scale(unsigned long t, u32 c)
{
	u64 p = (u64)t * cpu_data[this_cpu()].udelay_val;
	u32 lo = (u32)p, hi = (u32)(p >> 32);
	return (u32)(((u64)lo * c) >> 32) + hi * c;
}

} // namespace

extern "C" {

void __delay(unsigned long loops)
{
	__asm__ __volatile__(
		"	.set	push\n"
		"	.set	noreorder\n"
		"1:	bnez	%0, 1b\n"
		"	 subu	%0, 1\n"
		"	.set	pop\n"
		: "+r"(loops));
}

void __udelay(unsigned long us)
{
	__delay(scale(us, 4295 * 1000));
}

void __ndelay(unsigned long ns)
{
	__delay(scale(ns, 5 * 1000));
}

} // extern "C"
