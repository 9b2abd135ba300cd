/*
 * Kernel copies of user memory (general kernel allocation, may sleep): an
 * error pointer for a fault (-EFAULT) or no memory (-ENOMEM).
 * strndup_user copies a string of at most n bytes with its terminator
 * (-EINVAL when longer).  Free with kfree.
 */
#pragma once

#include <vexor/types.h>
#include <asm/uaccess.h>

struct task_struct;

extern "C" {
void *memdup_user(user_ptr<const void> src, size_t len);
char *strndup_user(user_ptr<const char> s, long n);
/* Up to buflen bytes of task's command line (the environment after it, once rewritten); the count. */
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
}
