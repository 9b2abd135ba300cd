/*
 * What the exception entry and return paths call that is not in the tree
 * yet: the system-call tracing hooks.  pending_entry.cpp
 * holds weak definitions that report the call and stop: the flags that
 * lead to them are never set before their owners exist, so reaching one
 * is a kernel fault.
 */
#pragma once

struct pt_regs;

#ifdef __cplusplus
extern "C" {
#endif

long syscall_trace_enter(struct pt_regs *regs, long syscall);
void syscall_trace_leave(struct pt_regs *regs);

#ifdef __cplusplus
}
#endif
