/*
 * The register frame of the interrupt being served: the interrupt entry
 * records its frame in the interrupted thread's record (and puts back the
 * outer one on return), so nested interrupts each see their own.
 */
#pragma once

#include <asm/ptrace.h>
#include <asm/thread_info.h>

static inline struct pt_regs *get_irq_regs(void)
{
	return current_thread_info()->regs;
}
