/* Panic: the end of the running system, and its settings. */
#pragma once

#include <vexor/compiler.h>
#include <vexor/notifier.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern long (*panic_blink)(int state);
extern struct atomic_notifier_head panic_notifier_list;

[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;
[[noreturn]] void panic_smp_self_stop(void);

#ifdef __cplusplus
}
#endif
