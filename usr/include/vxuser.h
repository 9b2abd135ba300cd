/*
 * The small system-call library of Vexor's own user programs: o32 system
 * calls (number 4000 + index in v0, arguments in a0..a3 and on the stack,
 * error flag in a3), a few wrappers, and printing to a descriptor.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

#define __NR_exit      4001
#define __NR_read      4003
#define __NR_write     4004
#define __NR_open      4005
#define __NR_close     4006
#define __NR_getpid    4020
#define __NR_reboot    4088
#define __NR_exit_group 4246

#ifdef __cplusplus
extern "C" {
#endif

/* Raw call: returns the result, or -errno when the kernel flags an error. */
long vx_syscall(long nr, long a0, long a1, long a2, long a3, long a4, long a5);

[[noreturn]] void vx_exit(int status);
long vx_write(int fd, const void *buf, size_t n);
long vx_read(int fd, void *buf, size_t n);
long vx_open(const char *path, int flags, int mode);
long vx_close(int fd);
long vx_getpid(void);

size_t vx_strlen(const char *s);
int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int vx_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

int main(int argc, char **argv, char **envp);

#ifdef __cplusplus
}
#endif
