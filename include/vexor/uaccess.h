/*
 * Page-fault disabling for the current task: while the count is non-zero
 * the fault path must not sleep or take the address-space lock, and a
 * fault on a user address resolves through the exception table alone.
 * Used around temporary kernel mappings that a sleeping fault would
 * outlive.  Nests.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/sched.h>

static inline void pagefault_disable(void)
{
	current->pagefault_disabled++;
	/* The count must be visible before any access it covers. */
	barrier();
}

static inline void pagefault_enable(void)
{
	barrier();
	current->pagefault_disabled--;
}

static inline bool pagefault_disabled(void)
{
	return current->pagefault_disabled != 0;
}
