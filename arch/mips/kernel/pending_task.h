/*
 * Services of the task and signal layer that the processor code is written
 * against but that are not in the tree yet: sending a forced signal, the
 * current task, its command name and its saved FP status.  Declared with
 * the interfaces their owner provides; each declaration goes when the real
 * header lands.  pending_services.cpp holds weak definitions that report
 * the call and stop the system (no user task exists yet, so a signal for
 * one is a kernel fault); the real definitions replace them at link time.
 */
#pragma once

#include <vexor/types.h>
#include <asm/thread_info.h>

/* Signal numbers of this processor family. */
#define SIGILL		4
#define SIGBUS		10
#define SIGSEGV		11

#ifdef __cplusplus
extern "C" {
#endif

/* Delivers sig to task as a forced, synchronous signal, even if blocked or ignored. */
void force_sig(int sig, struct task_struct *task);
/* FIXME: the task record's comm (16-byte command name) once task_struct exists. */
const char *pending_task_comm(struct task_struct *task);
/* FIXME: the FCSR of the task's saved FP context (thread state) once it exists. */
u32 pending_task_saved_fcsr(struct task_struct *task);
/*
 * Until the task layer exists, tests see the signals the stand-ins are
 * asked to send, and supply the saved FCSR, through these (null: stop).
 */
extern void (*pending_force_sig_hook)(int sig, struct task_struct *task);
extern u32 (*pending_saved_fcsr_hook)(struct task_struct *task);

#ifdef __cplusplus
}

static inline struct task_struct *pending_current(void)
{
	return current_thread_info()->task;
}
#endif
