/*
 * System-core operations: suspend, resume and shutdown callbacks of core
 * components that are not devices (interrupt controllers, timekeeping,
 * the scheduler clock).  They run last on suspend and first on resume, on
 * one CPU with interrupts disabled.
 */
#pragma once

#include <vexor/list.h>

/*
 * Every slot may be null.  suspend and resume are called on one CPU with
 * interrupts disabled and must neither sleep nor enable interrupts;
 * suspend returns 0 or a negative error, which undoes the suspends done so
 * far.  shutdown is called at restart, halt and power-off with
 * syscore_ops_lock held.
 */
struct syscore_ops {
	struct list_head node;
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

#ifdef __cplusplus
extern "C" {
#endif

/* Registration may sleep; it must not race with suspend. */
void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
[[nodiscard]] int syscore_suspend(void);
void syscore_resume(void);
void syscore_shutdown(void);

/* True when a wake-up event arrived that should end a suspend under way. */
bool pm_wakeup_pending(void);

#ifdef __cplusplus
}
#endif
