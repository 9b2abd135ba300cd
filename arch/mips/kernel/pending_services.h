/*
 * The processor code's stand-ins for services whose owners are not built
 * yet (pending_services.cpp): forced signals until the signal layer sends
 * them.  The test image lets tests catch the signals the emulators send
 * through pending_force_sig_hook instead of stopping.
 */
#pragma once

#include <vexor/signal.h>

#ifdef CONFIG_KTEST
#ifdef __cplusplus
extern "C" {
#endif
extern void (*pending_force_sig_hook)(int sig, struct task_struct *task);
#ifdef __cplusplus
}
#endif
#endif
