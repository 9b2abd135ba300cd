/*
 * Turning bottom halves (softirq processing) off and on for this CPU.
 * Off adds 0x200 to the preempt count; on removes it again through
 * __local_bh_enable_ip, which runs pending softirqs when the count allows.
 * Relies on the preemption word of vexor/preempt.h.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/preempt.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ends a section that added cnt to the preempt count; ip names the caller. */
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
/* Removes 0x200 without running softirqs; called with interrupts disabled. */
void _local_bh_enable(void);

#ifdef __cplusplus
}
#endif

#if !defined(VEXOR_HOST_TEST)
static __always_inline void local_bh_disable(void)
{
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	barrier();
}

static __always_inline void local_bh_enable_ip(unsigned long ip)
{
	__local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET);
}

static __always_inline void local_bh_enable(void)
{
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}
#endif
