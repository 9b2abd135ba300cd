/*
 * Event counters: a 64-bit counter behind a file descriptor, which kernel
 * code may also signal without the file (asynchronous I/O completions).
 */
#pragma once

#include <vexor/types.h>

struct eventfd_ctx;
struct file;
struct wait_queue_entry;

#define EFD_SEMAPHORE	0x1
#define EFD_CLOEXEC	0x80000		/* O_CLOEXEC */
#define EFD_NONBLOCK	0x80		/* O_NONBLOCK */

#ifdef __cplusplus
extern "C" {
#endif

/* A new file (no descriptor) or an error pointer. */
struct file *eventfd_file_create(unsigned int count, int flags);
/* Adds n, cut so that the counter never reaches all ones; the amount added.  Any context. */
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n);
/* 0 with the value taken in *cnt, -EAGAIN (no_wait and nothing to take) or -ERESTARTSYS. */
[[nodiscard]] ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt);
/* Unlinks a poller's entry and takes the counter as a read would: 0, or -EAGAIN when it was 0. */
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_queue_entry *wait, u64 *cnt);
struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx);
void eventfd_ctx_put(struct eventfd_ctx *ctx);
/* A referenced context, or -EINVAL (not an eventfd) / -EBADF as an error pointer. */
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct file *eventfd_fget(int fd);

long sys_eventfd2(unsigned int count, int flags);
long SyS_eventfd(unsigned int count);

#ifdef __cplusplus
}
#endif
