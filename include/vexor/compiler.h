/*
 * Compiler attributes and small helpers used everywhere in the kernel:
 * section placement, branch hints, barriers, thread-safety annotations and
 * the type-safe container_of.  Kept free of any kernel dependency so that
 * host tests of pure code can include it too.
 */
#pragma once

#define __used          __attribute__((used))
#define __unused        __attribute__((unused))
#define __section(s)    __attribute__((section(s)))
#define __aligned(n)    __attribute__((aligned(n)))
#define __packed        __attribute__((packed))
#define __noreturn      __attribute__((noreturn))
#define __noinline      __attribute__((noinline))
#undef __always_inline   /* the host C library may have its own */
#define __always_inline inline __attribute__((always_inline))
#define __weak          __attribute__((weak))
#define __printf(a, b)  __attribute__((format(printf, a, b)))
#define __maybe_unused  __attribute__((unused))
#define __cold          __attribute__((cold))
/* The scheduling section: functions that sleep on behalf of their caller (wchan skips them). */
#define __sched         __section(".sched.text")

#define likely(x)   __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() __asm__ __volatile__("" ::: "memory")

#define __stringify_1(x) #x
#define __stringify(x)   __stringify_1(x)
#define ___PASTE(a, b) a##b
#define __PASTE(a, b)  ___PASTE(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

/* Thread-safety analysis: clang checks lock discipline at compile time. */
#if defined(__clang__)
#define __capability(x)        __attribute__((capability(x)))
#define __guarded_by(x)        __attribute__((guarded_by(x)))
#define __pt_guarded_by(x)     __attribute__((pt_guarded_by(x)))
#define __requires(...)        __attribute__((requires_capability(__VA_ARGS__)))
#define __acquires(...)        __attribute__((acquire_capability(__VA_ARGS__)))
#define __releases(...)        __attribute__((release_capability(__VA_ARGS__)))
#define __try_acquires(...)    __attribute__((try_acquire_capability(__VA_ARGS__)))
#define __acquires_shared(...)     __attribute__((acquire_shared_capability(__VA_ARGS__)))
#define __releases_shared(...)     __attribute__((release_shared_capability(__VA_ARGS__)))
#define __try_acquires_shared(...) __attribute__((try_acquire_shared_capability(__VA_ARGS__)))
#define __excludes(...)        __attribute__((locks_excluded(__VA_ARGS__)))
#define __no_thread_safety     __attribute__((no_thread_safety_analysis))
/* The rare true exception to the analysis; the reason is part of the code. */
#define __no_thread_safety_because(reason) __attribute__((no_thread_safety_analysis))
#else
#define __capability(x)
#define __guarded_by(x)
#define __pt_guarded_by(x)
#define __requires(...)
#define __acquires(...)
#define __releases(...)
#define __try_acquires(...)
#define __acquires_shared(...)
#define __releases_shared(...)
#define __try_acquires_shared(...)
#define __excludes(...)
#define __no_thread_safety
#define __no_thread_safety_because(reason)
#endif

#ifdef __cplusplus
#include <stddef.h>
/* The object of type T whose member M lies at ptr. */
template <typename T, typename M>
static inline T *container_of_impl(M *ptr, size_t offset)
{
	return reinterpret_cast<T *>(reinterpret_cast<char *>(ptr) - offset);
}
#define container_of(ptr, type, member) \
	container_of_impl<type>((ptr), offsetof(type, member))
#endif
