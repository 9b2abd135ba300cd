/*
 * Stand-ins (vexor/standin.h) for the services in pending_entry.h.  Each
 * reports what was reached and stops the system instead of pretending to
 * act; the real definitions replace them at link time.
 */
#include "pending_entry.h"
#include <asm/ptrace.h>
#include <vexor/panic.h>
#include <vexor/standin.h>

extern "C" {

/* Stand in for system-call tracing. */
__attribute__((weak)) long syscall_trace_enter(struct pt_regs *regs, long syscall)
{
	panic("syscall_trace_enter: system call %ld traced, but there is no tracing", syscall);
}
STANDIN(syscall_trace_enter);

__attribute__((weak)) void syscall_trace_leave(struct pt_regs *regs)
{
	panic("syscall_trace_leave: system call traced, but there is no tracing");
}
STANDIN(syscall_trace_leave);

} // extern "C"
