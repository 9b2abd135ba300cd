/*
 * System-call handlers visible to the rest of the kernel.  Each takes its
 * arguments as plain words and returns a word, negative for an error; the
 * processor's entry code (and its table) turns that into the user-visible
 * result and error flag.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The entry of every call that this kernel does not provide: -ENOSYS. */
long sys_ni_syscall(void);

/* Handler addresses for numbers 4000 .. 4356 (o32). */
extern const unsigned long sys_call_table[];

#ifdef __cplusplus
}
#endif
