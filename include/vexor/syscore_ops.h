/*
 * System-core operations: suspend, resume and shutdown callbacks of core
 * components that are not devices (interrupt controllers, timekeeping,
 * the scheduler clock).  They run last on suspend and first on resume, on
 * one CPU with interrupts disabled.  Each component's table is a
 * `static constexpr` object in read-only data; the registry keeps the
 * order of registration in a table of its own (drivers/base/syscore.cpp).
 */
#pragma once

/*
 * Every slot may be null, and a null slot is skipped.
 *	suspend:  called on one CPU with interrupts disabled, no lock held; must
 *		  neither sleep nor enable interrupts.  Returns 0 or a negative
 *		  error; an error stops the suspend, and the tables registered
 *		  after this one (suspended already) get their resume.
 *	resume:   as suspend, in registration order; cannot fail.
 *	shutdown: called at restart, halt and power-off, last registered
 *		  first, with syscore_ops_lock held, so it must not register or
 *		  unregister.
 */
struct syscore_ops {
	int (*suspend)(void);
	void (*resume)(void);
	void (*shutdown)(void);
};

/* How many tables can be registered at once. */
#define SYSCORE_OPS_MAX 16

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Registration may sleep; it must not race with suspend.  A table is
 * registered at most once and stays valid until it is unregistered.
 */
void register_syscore_ops(const struct syscore_ops *ops);
void unregister_syscore_ops(const struct syscore_ops *ops);
[[nodiscard]] int syscore_suspend(void);
void syscore_resume(void);
void syscore_shutdown(void);

/* True when a wake-up event arrived that should end a suspend under way. */
bool pm_wakeup_pending(void);

#ifdef __cplusplus
}
#endif
