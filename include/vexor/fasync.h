/*
 * Signal-driven I/O: the owner an open file signals and the lists of files
 * that asked to be told when an object becomes ready.
 */
#pragma once

#include <vexor/rcupdate.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>

struct file;
struct fown_struct;
struct pid;

#define FASYNC_MAGIC	0x4601

/* One entry of a notification list; the head is a single pointer of the notifying object. */
struct fasync_struct {
	spinlock_t fa_lock;
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file;		/* (fa_lock) null once the entry is going */
	struct rcu_head fa_rcu;
};

/* Reason codes of the poll class of signal codes. */
#define POLL_IN		0x20001
#define POLL_OUT	0x20002
#define POLL_MSG	0x20003
#define POLL_ERR	0x20004
#define POLL_PRI	0x20005
#define POLL_HUP	0x20006

/* Owner types: the pid types of a process and a group, and a single thread. */
#define F_OWNER_PID_TYPE_THREAD	3

/* fcntl commands of this processor family. */
#define F_DUPFD		0
#define F_GETFD		1
#define F_SETFD		2
#define F_GETFL		3
#define F_SETFL		4
#define F_SETLK		6
#define F_SETLKW	7
#define F_SETSIG	10
#define F_GETSIG	11
#define F_GETLK		14
#define F_SETOWN_EX	15
#define F_GETOWN_EX	16
#define F_GETOWN	23
#define F_SETOWN	24
#define F_GETLK64	33
#define F_SETLK64	34
#define F_SETLKW64	35
#define F_OFD_GETLK	36
#define F_OFD_SETLK	37
#define F_OFD_SETLKW	38
#define F_LINUX_SPECIFIC_BASE	1024
#define F_SETLEASE	(F_LINUX_SPECIFIC_BASE + 0)
#define F_GETLEASE	(F_LINUX_SPECIFIC_BASE + 1)
#define F_NOTIFY	(F_LINUX_SPECIFIC_BASE + 2)
#define F_DUPFD_CLOEXEC	(F_LINUX_SPECIFIC_BASE + 6)
#define F_ADD_SEALS	(F_LINUX_SPECIFIC_BASE + 9)
#define F_GET_SEALS	(F_LINUX_SPECIFIC_BASE + 10)
#define FD_CLOEXEC	1

/* F_GETOWN_EX and F_SETOWN_EX's record in user memory. */
#define F_OWNER_TID	0
#define F_OWNER_PID	1
#define F_OWNER_PGRP	2
struct f_owner_ex {
	int type;
	int pid;
};
static_assert(sizeof(struct f_owner_ex) == 8);

extern "C" {

[[nodiscard]] int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *entry);
void kill_fasync(struct fasync_struct **fp, int sig, int band);

void f_modown(struct file *filp, struct pid *pid, int type, int force);
void __f_setown(struct file *filp, struct pid *pid, int type, int force);
void f_setown(struct file *filp, unsigned long arg, int force);
void f_delown(struct file *filp);
pid_t f_getown(struct file *filp);
void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);

} // extern "C"
