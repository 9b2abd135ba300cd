/*
 * User-mode helpers: programs the kernel starts as children of a worker of
 * the "khelper" workqueue.  What is here so far: the workqueue, made at
 * start-up, and the disabled state that suspend, restart and power-off set
 * so that no helper starts while they run.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/rwsem.h>
#include <vexor/spinlock.h>
#include <vexor/wait.h>

#define KMOD_PATH_LEN 256

/* States of usermodehelper_disabled. */
enum umh_disable_depth {
	UMH_ENABLED = 0,
	UMH_FREEZING,
	UMH_DISABLED,
};

/* Wait modes of call_usermodehelper_exec. */
#define UMH_NO_WAIT	0	/* do not wait */
#define UMH_WAIT_EXEC	1	/* until the program has been executed, or failed to */
#define UMH_WAIT_PROC	2	/* until the program has exited */
#define UMH_KILLABLE	4	/* a fatal signal ends the caller's wait */

#ifdef __cplusplus
extern "C" {
#endif

struct workqueue;
struct cred;
struct subprocess_info;

extern struct workqueue *khelper_wq;
/* Written when the disabled state changes; read-held by users of helpers. */
extern struct rw_semaphore umhelper_sem;
extern int usermodehelper_disabled;
extern struct waitqueue_head usermodehelper_disabled_waitq;
extern atomic_t running_helpers;
extern struct waitqueue_head running_helpers_waitq;
/* Guarded by umh_sysctl_lock: capabilities that helpers may keep, as two words. */
extern spinlock_t umh_sysctl_lock;
extern u32 usermodehelper_bset[2];
extern u32 usermodehelper_inheritable[2];
extern char modprobe_path[KMOD_PATH_LEN];
extern atomic_t kmod_concurrent;
extern int kmod_loop_msg;

/*
 * Starts path as a user program with argv and envp (kernel strings, both
 * null-terminated) and waits as wait says.  0, the exec error (UMH_WAIT_EXEC),
 * the program's wait status (UMH_WAIT_PROC), -ENOMEM, -EBUSY while helpers
 * are disabled, or -ERESTARTSYS when a killable wait was interrupted.
 * May sleep unless wait is UMH_NO_WAIT.
 */
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

/* Start-up: makes khelper_wq; the system cannot run without it. */
void usermodehelper_init(void);

/* 0, or -EAGAIN when helpers are disabled; on 0 the read lock is held. May sleep. */
[[nodiscard]] int usermodehelper_read_trylock(void) __try_acquires_shared(0, umhelper_sem);
/* The ticks left with the read lock held, 0 on time-out (no lock), -EINVAL for a negative time-out. */
[[nodiscard]] long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void) __releases_shared(umhelper_sem);

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
/* 0, -EINVAL for UMH_ENABLED, -EAGAIN when running helpers did not finish in time. May sleep. */
[[nodiscard]] int __usermodehelper_disable(enum umh_disable_depth depth);

#ifdef __cplusplus
}
#endif

static inline void usermodehelper_enable(void)
{
	__usermodehelper_set_disable_depth(UMH_ENABLED);
}

static inline int usermodehelper_disable(void)
{
	return __usermodehelper_disable(UMH_DISABLED);
}
