/*
 * Wound/wait mutexes: mutexes of one class that a caller may take several
 * of in any order without deadlock.  Each acquisition round carries a
 * context with a stamp from the class's counter; a younger context (later
 * stamp) that already holds locks of the class and meets a lock held by an
 * older one backs off with -EDEADLK, releases what it holds and retries,
 * while an older one waits.  Meeting its own context gives -EALREADY.
 * Relies on the mutex (vexor/mutex.h).
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/mutex.h>

struct task_struct;

/* A lock class: the counter its contexts draw their stamps from. */
struct ww_class {
	atomic_t stamp;
#ifdef CONFIG_LOCKDEP
	struct lock_class_key mutex_key;	/* the lock class of every mutex of the class */
#endif
};

#ifdef CONFIG_LOCKDEP
#define DEFINE_WW_CLASS(classname) \
	struct ww_class classname = { .stamp = ATOMIC_INIT(0), .mutex_key = { .name = #classname, .id = 0 } }
#define __ww_class_key(c) (&(c)->mutex_key)
#else
#define DEFINE_WW_CLASS(classname) struct ww_class classname = { .stamp = ATOMIC_INIT(0) }
#define __ww_class_key(c) ((struct lock_class_key *)nullptr)
#endif

/* One acquisition round; owned by its task, normally on its stack. */
struct ww_acquire_ctx {
	struct task_struct *task;
	unsigned int stamp;	/* smaller, compared with wrap-around: older */
	unsigned int acquired;	/* locks of the class held through this context */
};

/* ctx is written by the holder under the mutex, read by contenders under wait_lock. */
struct ww_mutex {
	struct mutex base;
	struct ww_acquire_ctx *ctx;
};

#define __WW_MUTEX_INITIALIZER(lockname, classname) \
	{ .base = __MUTEX_INITIALIZER_KEY(lockname.base, __ww_class_key(&classname)), .ctx = nullptr }
#define DEFINE_WW_MUTEX(mutexname, classname) \
	struct ww_mutex mutexname = __WW_MUTEX_INITIALIZER(mutexname, classname)

#ifdef __cplusplus
extern "C" {
#endif

/* 0, -EDEADLK (back off), -EALREADY (ctx holds it), or -EINTR for the interruptible form. */
[[nodiscard]] int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
[[nodiscard]] int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);

#ifdef __cplusplus
}
#endif

static inline void __ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class,
				     struct task_struct *task)
{
	ctx->task = task;
	ctx->stamp = (unsigned int)atomic_inc_return(&ww_class->stamp);
	ctx->acquired = 0;
}

/* A new round for the current task (the caller includes vexor/sched.h). */
#define ww_acquire_init(ctx, ww_class) __ww_acquire_init((ctx), (ww_class), get_current())

/* The round is over: every lock of it has been released. */
static inline void ww_acquire_fini(struct ww_acquire_ctx *) {}

/* The locks of one wound/wait class share one lock class: with a context they nest in any order. */
static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
	__mutex_init(&lock->base, "ww_mutex", __ww_class_key(ww_class));
	lock->ctx = nullptr;
}

/* Without a context the lock is a plain mutex: no back-off. */
[[nodiscard]] static inline int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
	__no_thread_safety_because("the context form's result decides whether the lock is held")
{
	if (ctx)
		return __ww_mutex_lock(lock, ctx);
	mutex_lock(&lock->base);
	return 0;
}

[[nodiscard]] static inline int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (ctx)
		return __ww_mutex_lock_interruptible(lock, ctx);
	return mutex_lock_interruptible(&lock->base);
}

[[nodiscard]] static inline int ww_mutex_trylock(struct ww_mutex *lock)
{
	return mutex_trylock(&lock->base);
}

static inline bool ww_mutex_is_locked(struct ww_mutex *lock)
{
	return mutex_is_locked(&lock->base);
}
