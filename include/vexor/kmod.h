/*
 * User-mode helpers: programs the kernel starts as children of a worker of
 * the "khelper" workqueue, with fresh kernel credentials limited by the
 * two capability masks; module requests through "modprobe"; and the
 * disabled state that suspend, restart and power-off set so that no
 * helper starts while they run.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/rwsem.h>
#include <vexor/spinlock.h>
#include <vexor/wait.h>
#include <vexor/workqueue.h>
#include <vexor/gfp.h>
#include <asm/uaccess.h>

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
struct ctl_table;

/* One helper request; see call_usermodehelper_exec for who frees it. */
struct usermodehelper_info {
	struct work_item work;
	struct completion *complete;   /* of the waiting caller; none once handed over or given up */
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;   /* the exec error, the program's wait status, or the fork error */
	/* In the new thread before the exec; may change the credentials. */
	int (*init)(struct usermodehelper_info *info, struct cred *new_cred);
	/* When the request is freed. */
	void (*cleanup)(struct usermodehelper_info *info);
	void *data;
};

/* What the "bset" and "inheritable" sysctl rows carry as data: which set they show. */
extern char usermodehelper_cap_tags[2];
#define UMH_CAP_BSET		((void *)&usermodehelper_cap_tags[0])
#define UMH_CAP_INHERITABLE	((void *)&usermodehelper_cap_tags[1])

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
/* Null when out of memory. */
struct usermodehelper_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp,
						      int (*init)(struct usermodehelper_info *info, struct cred *new_cred),
						      void (*cleanup)(struct usermodehelper_info *info), void *data);
/* Always consumes info.  -EINVAL without a path; otherwise as call_usermodehelper. */
int call_usermodehelper_exec(struct usermodehelper_info *info, int wait);
/* Runs "modprobe" for the formatted module name; -ENAMETOOLONG, -ENOMEM, or its result. */
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
#define request_module(...) __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)
int proc_cap_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos);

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
