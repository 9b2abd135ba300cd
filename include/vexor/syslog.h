/*
 * The syslog actions, shared by the syslog call (source 0) and /proc/kmsg
 * (source 1), and the permission rule they follow.
 */
#pragma once

#include <vexor/types.h>
#ifdef __cplusplus
#include <asm/uaccess.h>
#endif

#define SYSLOG_ACTION_CLOSE		0
#define SYSLOG_ACTION_OPEN		1
#define SYSLOG_ACTION_READ		2
#define SYSLOG_ACTION_READ_ALL		3
#define SYSLOG_ACTION_READ_CLEAR	4
#define SYSLOG_ACTION_CLEAR		5
#define SYSLOG_ACTION_CONSOLE_OFF	6
#define SYSLOG_ACTION_CONSOLE_ON	7
#define SYSLOG_ACTION_CONSOLE_LEVEL	8
#define SYSLOG_ACTION_SIZE_UNREAD	9
#define SYSLOG_ACTION_SIZE_BUFFER	10

#define SYSLOG_FROM_READER	0
#define SYSLOG_FROM_PROC	1

#ifdef __cplusplus
extern "C" {

/* 1: every action needs privilege (sysctl "dmesg_restrict"). */
extern int dmesg_restrict;
/* The console level that action 6 saved; -1 when none is saved. */
extern int saved_console_loglevel;

[[nodiscard]] int check_syslog_permissions(int type, int source);
/* A count or a negative error; action 2 may sleep. */
[[nodiscard]] int do_syslog(int type, user_ptr<char> buf, int len, int source);
long sys_syslog(int type, unsigned long buf, int len);

/* The log readers sleep here; the store path wakes them. */
struct waitqueue_head;
extern struct waitqueue_head log_wait;

struct file_operations;
/* /dev/kmsg (kernel/printk/devkmsg.cpp), a memory device. */
extern const struct file_operations kmsg_fops;

}
#endif
