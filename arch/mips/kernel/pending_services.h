/*
 * Services that the unaligned-access emulation is written against but that
 * are not in the tree yet: the exception-table fix-up of the user-copy
 * layer and the SoC's unaligned FP hook.  Declared with their owners'
 * interfaces; each declaration goes when the real header lands.  The
 * weak definitions in pending_services.cpp report the call instead of
 * acting.
 */
#pragma once

#include "pending_task.h"

struct pt_regs;

#ifdef __cplusplus
extern "C" {
#endif

/* Moves EPC to the recovery point of the faulting kernel instruction: 1, or 0 if none. */

/* Misaligned LWC1/LDC1/SWC1/SDC1: 0, -EINVAL (refused) or -EFAULT; EPC untouched. */
int vtrl_unaligned_fp(unsigned long addr, unsigned long pc, struct pt_regs *regs);

#ifdef __cplusplus
}
#endif
