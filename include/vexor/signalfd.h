/*
 * Signal files (fs/signalfd.cpp): the system calls, and the hook the
 * signal code calls before it frees a handler record, whose wait queue
 * the files' pollers may still hold.
 */
#pragma once

struct sighand_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* Wakes the record's signal-file pollers with hang-up and free, so that they let go of its queue. */
void signalfd_cleanup(struct sighand_struct *sighand);

long SyS_signalfd4(int ufd, unsigned long user_mask, unsigned long sizemask, int flags);
long sys_signalfd(int ufd, unsigned long user_mask, unsigned long sizemask);

#ifdef __cplusplus
}
#endif
