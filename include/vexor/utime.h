/* The calls that set a file's access and modification times. */
#pragma once

#include <vexor/types.h>
#include <vexor/time.h>
#include <vexor/kernel.h>

struct path;

/* The nanoseconds that mean "the current time" and "leave it". */
#define UTIME_NOW	((1l << 30) - 1l)
#define UTIME_OMIT	((1l << 30) - 2l)

#ifdef __cplusplus
extern "C" {
#endif

/* times null: both now.  flags: AT_SYMLINK_NOFOLLOW only. */
[[nodiscard]] long do_utimes(int dfd, user_ptr<const char> filename, struct timespec *times, int flags);

long sys_utime(unsigned long filename, unsigned long times);
long sys_utimes(unsigned long filename, unsigned long utimes);
long sys_futimesat(int dfd, unsigned long filename, unsigned long utimes);
long sys_utimensat(int dfd, unsigned long filename, unsigned long utimes, int flags);
long SyS_utime(unsigned long filename, unsigned long times);
long SyS_utimes(unsigned long filename, unsigned long utimes);
long SyS_futimesat(int dfd, unsigned long filename, unsigned long utimes);
long SyS_utimensat(int dfd, unsigned long filename, unsigned long utimes, int flags);

#ifdef __cplusplus
}
#endif
